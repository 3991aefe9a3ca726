// Fuzz target: the value of an entry change notification control, as a
// server attaches it to the entries of a persistent search.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "ldap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LDAP* ld = ldap_init("127.0.0.1", 9);  // never connected
  if (ld == nullptr) return 0;
  // An exact-size heap copy so that reads past the value are seen.
  char* copy = static_cast<char*>(malloc(size > 0 ? size : 1));
  if (copy == nullptr) return 0;
  if (size > 0) memcpy(copy, data, size);
  LDAPControl ctrl;
  ctrl.ldctl_oid = const_cast<char*>(LDAP_CONTROL_ENTRYCHANGE);
  ctrl.ldctl_value.bv_len = size;
  ctrl.ldctl_value.bv_val = copy;
  ctrl.ldctl_iscritical = 0;
  LDAPControl* ctrls[] = {&ctrl, nullptr};
  int type = 0, have_number = 0;
  long number = 0;
  char* prevdn = nullptr;
  if (ldap_parse_entrychange_control(ld, ctrls, &type, &prevdn, &have_number, &number) == 0) {
    // A notification names exactly one change; a change number is reported
    // only when present.
    if (type != LDAP_CHANGETYPE_ADD && type != LDAP_CHANGETYPE_DELETE &&
        type != LDAP_CHANGETYPE_MODIFY && type != LDAP_CHANGETYPE_MODDN) {
      __builtin_trap();
    }
    if (have_number == 0 && number != 0) __builtin_trap();
    if (prevdn != nullptr && strlen(prevdn) > size) __builtin_trap();
    ldap_memfree(prevdn);
  } else if (prevdn != nullptr) {
    __builtin_trap();  // nothing is handed out on failure
  }
  free(copy);
  return 0;
}
