// Helpers of the referral tests: the DNs and codes a search delivers.
#ifndef QUARN_TESTS_REFERRAL_REFERRAL_TEST_UTIL_H_
#define QUARN_TESTS_REFERRAL_REFERRAL_TEST_UTIL_H_

#include <sys/time.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "tests/support/ldap_owners.h"

namespace quarn::test {

// The DNs of the entries of a chain, in order.
inline std::vector<std::string> EntryDns(LDAP* ld, LDAPMessage* chain) {
  std::vector<std::string> dns;
  for (LDAPMessage* e = ldap_first_entry(ld, chain); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    dns.push_back(dn != nullptr ? dn : "");
    ldap_memfree(dn);
  }
  return dns;
}

// Code and error text of the result in a chain.
struct Outcome {
  int code = -1;
  std::string matched;
  std::string text;
};
inline Outcome Parse(LDAP* ld, LDAPMessage* chain) {
  Outcome o;
  char* matched = nullptr;
  char* text = nullptr;
  if (ldap_parse_result(ld, chain, &o.code, &matched, &text, nullptr, nullptr, 0) != 0) return o;
  o.matched = matched != nullptr ? matched : "";
  o.text = text != nullptr ? text : "";
  free(matched);
  free(text);
  return o;
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_REFERRAL_REFERRAL_TEST_UTIL_H_
