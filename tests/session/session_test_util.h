// Helpers of the session tests: the environment, captured standard error and
// hand-made response messages.
#ifndef QUARN_TESTS_SESSION_SESSION_TEST_UTIL_H_
#define QUARN_TESTS_SESSION_SESSION_TEST_UTIL_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "tests/support/ldap_owners.h"

namespace quarn::test {

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // null value unsets
  ~ScopedEnv();
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  bool had_ = false;
  std::string old_;
};

// Collects what is written to the standard error stream while alive.
class StderrCapture {
 public:
  StderrCapture();
  ~StderrCapture();
  std::string Text();

 private:
  int saved_fd_ = -1;
  std::FILE* file_ = nullptr;
};

// A heap message of type `type` whose element reads `bytes` (the protocol
// operation, as the reader leaves it), chained after `prev` when given.
// Free the chain with FreeMessages.
LDAPMessage* MakeMessage(int type, const std::vector<uint8_t>& bytes, LDAPMessage* prev = nullptr);
void FreeMessages(LDAPMessage* chain);

// The BER bytes of an LDAPResult with the given application tag.
std::vector<uint8_t> ResultBytes(uint8_t tag, int code, const std::string& matched,
                                 const std::string& error);

}  // namespace quarn::test

#endif  // QUARN_TESTS_SESSION_SESSION_TEST_UTIL_H_
