// Helpers of the connection, dispatch and result tests.
#ifndef QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_
#define QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_

#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>

#include "ldap.h"
#include "tests/support/ldap_owners.h"

namespace quarn_engine_test {

using quarn::test::Handle;
using quarn::test::Message;
using quarn::test::Millis;
using quarn::test::Result;

// A version 3 handle for `hosts` (not connected yet).
Handle NewHandle(const std::string& hosts, int port = 0);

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
