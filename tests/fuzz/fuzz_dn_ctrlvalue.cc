// Fuzz target: texts and values a server hands over that the accessors parse
// after the message itself was decoded: DNs of entries (explode_dn,
// explode_rdn, dn2ufn) and the values of the paged-results and sort
// response controls.  The first byte picks the parser; the rest is input.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "lber.h"
#include "ldap.h"

namespace {

LDAP* Session() {
  static LDAP* ld = ldap_init("127.0.0.1", 389);  // never connected
  return ld;
}

void Dn(const std::string& text) {
  for (int notypes = 0; notypes < 2; ++notypes) {
    char** parts = ldap_explode_dn(text.c_str(), notypes);
    if (parts != nullptr) {
      // Every RDN of a valid DN is a valid RDN again.
      for (char** p = parts; *p != nullptr && notypes == 0; ++p) {
        char** rdn = ldap_explode_rdn(*p, 0);
        if (rdn == nullptr) __builtin_trap();
        ldap_value_free(rdn);
      }
      ldap_value_free(parts);
    }
    char** rdn = ldap_explode_rdn(text.c_str(), notypes);
    if (rdn != nullptr) ldap_value_free(rdn);
  }
  char* ufn = ldap_dn2ufn(text.c_str());
  if (ufn != nullptr) ldap_memfree(ufn);
}

void Control(const char* oid, const std::string& value, bool paged) {
  LDAPControl ctrl;
  ctrl.ldctl_oid = const_cast<char*>(oid);
  ctrl.ldctl_value.bv_len = value.size();
  ctrl.ldctl_value.bv_val = const_cast<char*>(value.data());
  ctrl.ldctl_iscritical = 0;
  LDAPControl* ctrls[] = {&ctrl, nullptr};
  if (paged) {
    unsigned long total = 0;
    struct berval* cookie = nullptr;
    if (ldap_parse_page_control(Session(), ctrls, &total, &cookie) == 0) ber_bvfree(cookie);
  } else {
    unsigned long result = 0;
    char* attr = nullptr;
    if (ldap_parse_sort_control(Session(), ctrls, &result, &attr) == 0 && attr != nullptr) {
      ldap_memfree(attr);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  switch (data[0] % 3) {
    case 0:
      if (rest.find('\0') == std::string::npos) Dn(rest);
      break;
    case 1:
      Control("1.2.840.113556.1.4.319", rest, true);
      break;
    default:
      Control("1.2.840.113556.1.4.474", rest, false);
      break;
  }
  return 0;
}
