// Owners for the C handles of the LDAP library in tests, and the few helpers
// every test of a session needs: a time-out for ldap_result and a result
// taken into an owned message.
#ifndef QUARN_TESTS_SUPPORT_LDAP_OWNERS_H_
#define QUARN_TESTS_SUPPORT_LDAP_OWNERS_H_

#include <sys/time.h>

#include <memory>

#include "ldap.h"

namespace quarn::test {

struct HandleDeleter {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, HandleDeleter>;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageDeleter>;

// A time-out of `ms` milliseconds for ldap_result.
inline struct timeval Millis(long ms) {
  struct timeval tv;
  tv.tv_sec = ms / 1000;
  tv.tv_usec = (ms % 1000) * 1000;
  return tv;
}

// ldap_result into an owned message, with a time-out in milliseconds
// (negative: wait without limit); returns what ldap_result returns.
inline int Result(LDAP* ld, int msgid, int all, long timeout_ms, Message* out) {
  LDAPMessage* m = nullptr;
  struct timeval tv = Millis(timeout_ms);
  int rc = ldap_result(ld, msgid, all, timeout_ms < 0 ? nullptr : &tv, &m);
  out->reset(m);
  return rc;
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_LDAP_OWNERS_H_
