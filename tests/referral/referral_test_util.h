// Helpers of the referral tests: owned handles and messages, and the DNs and
// codes a search delivers.
#ifndef QUARN_TESTS_REFERRAL_REFERRAL_TEST_UTIL_H_
#define QUARN_TESTS_REFERRAL_REFERRAL_TEST_UTIL_H_

#include <sys/time.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"

namespace quarn_referral_test {

struct HandleDeleter {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, HandleDeleter>;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageDeleter>;

// A handle for `hosts` (not connected yet) with the given version.
inline Handle NewHandle(const std::string& hosts, int port = 0, int version = LDAP_VERSION3) {
  LDAP* ld = ldap_init(hosts.c_str(), port);
  if (ld != nullptr) ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  return Handle(ld);
}

inline struct timeval Millis(long ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// ldap_result with a time-out in milliseconds (negative: none).
inline int Result(LDAP* ld, int msgid, int all, long timeout_ms, Message* out) {
  LDAPMessage* m = nullptr;
  struct timeval tv = Millis(timeout_ms);
  int rc = ldap_result(ld, msgid, all, timeout_ms < 0 ? nullptr : &tv, &m);
  out->reset(m);
  return rc;
}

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

}  // namespace quarn_referral_test

#endif  // QUARN_TESTS_REFERRAL_REFERRAL_TEST_UTIL_H_
