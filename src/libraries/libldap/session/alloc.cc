// Helpers for strings, built on the library's allocator.
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"

int ldap_replace_string(char** target, const char* value) {
  char* copy = nullptr;
  if (value != nullptr && (copy = ldap_int_strdup(value)) == nullptr) return LDAP_NO_MEMORY;
  free(*target);
  *target = copy;
  return 0;
}
