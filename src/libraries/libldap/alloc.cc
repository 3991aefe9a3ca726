// Helpers for strings and secrets, built on the library's allocator.
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "src/libraries/libldap/ldap-int.h"

void ldap_int_wipe(void* p, size_t len) {
  if (p == nullptr) return;
  // Volatile stores: a plain memset right before free() may be elided.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < len; ++i) b[i] = 0;
}

int ldap_replace_string(char** target, const char* value) {
  char* copy = nullptr;
  if (value != nullptr && (copy = ldap_int_strdup(value)) == nullptr) return LDAP_NO_MEMORY;
  free(*target);
  *target = copy;
  return 0;
}
