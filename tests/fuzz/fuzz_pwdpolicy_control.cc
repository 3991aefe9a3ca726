// Fuzz target: the value of a password-policy response control, as a server
// sends it.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "ldap.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static LDAP* ld = ldap_init("127.0.0.1", 9);
  if (ld == nullptr) return 0;
  // An exact-size heap copy so that reads past the value are seen.
  char* copy = static_cast<char*>(malloc(size > 0 ? size : 1));
  if (copy == nullptr) return 0;
  for (size_t i = 0; i < size; ++i) copy[i] = static_cast<char>(data[i]);
  LDAPControl ctrl;
  ctrl.ldctl_oid = const_cast<char*>(LDAP_CONTROL_PWDPOLICY);
  ctrl.ldctl_value.bv_len = size;
  ctrl.ldctl_value.bv_val = copy;
  ctrl.ldctl_iscritical = 0;
  LDAPControl* ctrls[] = {&ctrl, nullptr};
  int index = 0;
  long number = 0;
  if (ldap_parse_pwdpolicy_control(ld, ctrls, &index, &number) == 0) {
    (void)ldap_pwdpolicy_err2string(index);
  }
  free(copy);
  return 0;
}
