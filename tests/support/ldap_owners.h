// Owners for the C handles of the LDAP library in tests, and the few helpers
// every test of a session needs: a new handle, a time-out for ldap_result and
// a result taken into an owned message.
#ifndef QUARN_TESTS_SUPPORT_LDAP_OWNERS_H_
#define QUARN_TESTS_SUPPORT_LDAP_OWNERS_H_

#include <sys/time.h>

#include <memory>
#include <string>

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

// As the `version` of NewHandle: the protocol version is left as ldap_init
// chose it (from LDAP_VERSION in the environment).
inline constexpr int kInitVersion = 0;

// ldap_init(hosts, port) (port 0: 389 for hosts without one), not connected
// yet, with `version` set as its protocol version.
inline Handle NewHandle(const std::string& hosts, int port = 0, int version = LDAP_VERSION3) {
  LDAP* ld = ldap_init(hosts.c_str(), port);
  if (ld != nullptr && version != kInitVersion) {
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  }
  return Handle(ld);
}

// A handle on an address nothing listens on (127.0.0.1, the discard port 9),
// its version as ldap_init chose it: it never connects.
inline Handle NewHandle() { return NewHandle("127.0.0.1", 9, kInitVersion); }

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

// The password-policy state that the session's last ldap_sasl_bind_s
// brought back among its response controls, as ldap_pwdpolicy_err2string
// names it; "" when it brought none.  Its number (grace logins, seconds
// left) goes to *number when asked for.
inline std::string BindPolicyState(LDAP* ld, long* number = nullptr) {
  LDAPControl** ctrls = nullptr;
  if (ldap_get_bind_controls(ld, &ctrls) != LDAP_SUCCESS) return "";
  int index = 0;
  long n = 0;
  int rc = ldap_parse_pwdpolicy_control(ld, ctrls, &index, &n);
  ldap_controls_free(ctrls);
  if (rc != LDAP_SUCCESS) return "";
  if (number != nullptr) *number = n;
  return ldap_pwdpolicy_err2string(index);
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_LDAP_OWNERS_H_
