/* The environment functions used from C, as an application would. */
#define _POSIX_C_SOURCE 200809L
#include <stdlib.h>
#include <string.h>

#include "ldap.h"

/* Returns 0, or the number of the first step that went wrong. */
int quarn_env_capi_steps(void) {
  static char entry[] = "QUARN_ENV_C=c1";
  char* value;
  unsetenv("QUARN_ENV_C");
  if (ldap_chkenv("QUARN_ENV_C") != 0) return 1;
  if (ldap_putenv(entry) != 0) return 2;
  if (ldap_chkenv("QUARN_ENV_C") != 1) return 3;
  if (ldap_change_env_var(LDAP_ENV_APPEND, "QUARN_ENV_C", ':', "c2") != 0) return 4;
  if (ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_C", ':', "C1") != 0) return 5;
  value = ldap_getenv("QUARN_ENV_C");
  if (value == NULL) return 6;
  if (strcmp(value, "c1:c2") != 0) {
    free(value);
    return 7;
  }
  free(value);
  if (ldap_change_env_var(LDAP_ENV_APPEND, NULL, ':', "x") != 89) return 8;
  unsetenv("QUARN_ENV_C");
  return 0;
}
