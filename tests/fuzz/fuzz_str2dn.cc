// Fuzz target: DN texts through ldap_str2dn, with round trips: a text that
// parses is written with ldap_dn2str as RFC 4514 and as RFC 1779, both forms
// must read back into the same structure, writing is stable, the strict
// parser takes the RFC 4514 form, and ldap_explode_dn agrees on the RDNs.
// The first byte picks the parsing flags; the rest is the text.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <string>

#include "ldap.h"

namespace {

void Check(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameBytes(const struct berval& a, const struct berval& b) {
  return a.bv_len == b.bv_len && memcmp(a.bv_val, b.bv_val, a.bv_len) == 0 &&
         a.bv_val[a.bv_len] == '\0';
}

bool SameDn(LDAPDN a, LDAPDN b) {
  if (a == nullptr || b == nullptr) return a == b;
  int i = 0;
  for (; a[i] != nullptr && b[i] != nullptr; ++i) {
    int k = 0;
    for (; a[i][k] != nullptr && b[i][k] != nullptr; ++k) {
      const LDAPAVA* x = a[i][k];
      const LDAPAVA* y = b[i][k];
      if (!SameBytes(x->la_attr, y->la_attr) || !SameBytes(x->la_value, y->la_value)) return false;
      if ((x->la_flags & LDAP_AVA_BINARY) != (y->la_flags & LDAP_AVA_BINARY)) return false;
    }
    if (a[i][k] != b[i][k]) return false;
  }
  return a[i] == b[i];
}

std::string Write(LDAPDN dn, unsigned flags) {
  char* text = nullptr;
  Check(ldap_dn2str(dn, &text, flags) == LDAP_SUCCESS && text != nullptr);
  std::string out = text;
  ldap_memfree(text);
  return out;
}

int CountRdns(LDAPDN dn) {
  int n = 0;
  while (dn != nullptr && dn[n] != nullptr) ++n;
  return n;
}

void RoundTrip(LDAPDN dn) {
  std::string v3 = Write(dn, LDAP_DN_FORMAT_LDAPV3);
  for (unsigned format : {LDAP_DN_FORMAT_LDAPV3, LDAP_DN_FORMAT_LDAPV2}) {
    std::string text = format == LDAP_DN_FORMAT_LDAPV3 ? v3 : Write(dn, format);
    LDAPDN back = nullptr;
    Check(ldap_str2dn(text.c_str(), &back, LDAP_DN_FORMAT_LDAP) == LDAP_SUCCESS);
    Check(SameDn(dn, back));
    Check(Write(back, format) == text);
    ldap_dnfree(back);
  }
  LDAPDN strict = nullptr;
  Check(ldap_str2dn(v3.c_str(), &strict, LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PEDANTIC) == LDAP_SUCCESS);
  Check(SameDn(dn, strict));
  ldap_dnfree(strict);
  char** rdns = ldap_explode_dn(v3.c_str(), 0);
  Check(rdns != nullptr || dn == nullptr);
  Check(ldap_count_values(rdns) == CountRdns(dn));
  ldap_value_free(rdns);
  // The other forms are written for every DN they can show.
  for (unsigned format : {LDAP_DN_FORMAT_UFN, LDAP_DN_FORMAT_DCE, LDAP_DN_FORMAT_AD_CANONICAL}) {
    char* text = nullptr;
    int rc = ldap_dn2str(dn, &text, format);
    Check(rc == LDAP_SUCCESS || (rc == LDAP_PARAM_ERROR && format == LDAP_DN_FORMAT_AD_CANONICAL));
    ldap_memfree(text);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string text(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (text.find('\0') != std::string::npos) return 0;
  static const unsigned kFlags[] = {LDAP_DN_FORMAT_LDAP, LDAP_DN_FORMAT_LDAPV3,
                                    LDAP_DN_FORMAT_LDAPV2,
                                    LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PEDANTIC};
  unsigned flags = kFlags[data[0] % 4];
  LDAPDN dn = reinterpret_cast<LDAPDN>(0x1);
  int rc = ldap_str2dn(text.c_str(), &dn, flags);
  Check(rc == LDAP_SUCCESS || rc == LDAP_DECODING_ERROR);
  if (rc != LDAP_SUCCESS) {
    Check(dn == nullptr);
    return 0;
  }
  RoundTrip(dn);
  ldap_dnfree(dn);
  return 0;
}
