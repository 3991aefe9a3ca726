// The values of one attribute of an entry, text or binary.
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" {

LDAP_API struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* type) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_values_len\n");
  if (ld == nullptr) return nullptr;
  if (entry == nullptr || entry->msg_ber == nullptr || type == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  LdapAttribute a;
  struct berval** values = nullptr;
  if (ldap_find_attribute(entry, type, &a) != 1) {
    ldap_accessor_errno(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  // The values as raw bytes, in one block with their array.
  BerCursor set(a.base, a.values, a.end);
  if (ber_get_value_block(&set, &values) == LBER_ERROR) {
    ldap_accessor_errno(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  ldap_accessor_errno(ld, 0);
  return values;
}

LDAP_API char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* type) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_values\n");
  if (ld == nullptr) return nullptr;
  if (entry == nullptr || entry->msg_ber == nullptr || type == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  LdapAttribute a;
  char** values = nullptr;
  // Text values are converted as every string of the session: "[v]" on a
  // reading copy at the value set.
  bool found = ldap_find_attribute(entry, type, &a) == 1 &&
               ber_peek(entry->msg_ber, [&](BerElement* tmp) {
                 ber_set_position(tmp, a.values);
                 return ber_scanf(tmp, "[v]", &values) != LBER_ERROR ? 1 : 0;
               }) == 1;
  if (!found) {
    ldap_value_free(values);
    ldap_accessor_errno(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  ldap_accessor_errno(ld, 0);
  return values;
}

LDAP_API int ldap_count_values(char** values) {
  int n = 0;
  if (values != nullptr) {
    while (values[n] != nullptr) ++n;
  }
  return n;
}

LDAP_API int ldap_count_values_len(struct berval** values) {
  int n = 0;
  if (values != nullptr) {
    while (values[n] != nullptr) ++n;
  }
  return n;
}

LDAP_API void ldap_value_free(char** values) {
  if (values == nullptr) return;
  for (int i = 0; values[i] != nullptr; ++i) free(values[i]);
  free(values);
}

LDAP_API void ldap_value_free_len(struct berval** values) {
  // One block from ldap_get_values_len, or separate values from 'V'.
  ber_bvecfree(values);
}

}  // extern "C"
