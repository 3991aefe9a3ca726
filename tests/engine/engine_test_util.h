// Helpers of the connection, dispatch and result tests.
#ifndef QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_
#define QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_

#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>

#include "ldap.h"

namespace quarn_engine_test {

struct HandleDeleter {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Handle = std::unique_ptr<LDAP, HandleDeleter>;

struct MessageDeleter {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using Message = std::unique_ptr<LDAPMessage, MessageDeleter>;

// A version 3 handle for `hosts` (not connected yet).
Handle NewHandle(const std::string& hosts, int port = 0);

// A time-out of `ms` milliseconds for ldap_result.
struct timeval Millis(long ms);

// ldap_result into an owned message; returns the type (0, -1 as ldap_result).
int Result(LDAP* ld, int msgid, int all, long timeout_ms, Message* out);

// Number of messages in a chain, and of those of type `type`.
int ChainLength(LDAPMessage* m);
int ChainCount(LDAPMessage* m, int type);

// The host string option (LDAP_OPT_HOST_NAME) as a std::string.
std::string HostOption(LDAP* ld);

// Seconds elapsed since construction.
class Stopwatch {
 public:
  Stopwatch() : start_(std::chrono::steady_clock::now()) {}
  double Seconds() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start_).count();
  }

 private:
  std::chrono::steady_clock::time_point start_;
};

}  // namespace quarn_engine_test

#endif  // QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_
