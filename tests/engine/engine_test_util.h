// Helpers of the connection, dispatch and result tests.
#ifndef QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_
#define QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_

#include <sys/time.h>

#include <chrono>
#include <memory>
#include <string>

#include "ldap.h"
#include "tests/support/ldap_owners.h"

namespace quarn::test {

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

}  // namespace quarn::test

#endif  // QUARN_TESTS_ENGINE_ENGINE_TEST_UTIL_H_
