// Helpers shared by the operations tests: BER built in memory, and
// result messages made without a server.
#ifndef QUARN_TESTS_OPS_OPS_TEST_UTIL_H_
#define QUARN_TESTS_OPS_OPS_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "lber.h"
#include "ldap.h"
#include "tests/support/hex.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/scripted_server.h"

namespace quarn::test {

// The bytes written into an element so far (as ber_flatten sees them).
std::string Written(BerElement* ber);

// Encodes a filter text into a fresh element: {rc, hex}.
struct FilterResult {
  int rc;
  std::string hex;
};
FilterResult EncodeFilter(const std::string& filter, int is_utf8 = 1);

// A received message (type and the BER bytes from its protocol operation
// on), as the result reader hands them out; free with ldap_msgfree.
LDAPMessage* MakeMessage(int type, const std::string& ber_bytes, int msgid = 1);
// Frees a chain made by MakeMessage/Chain (without the result reader).
void FreeChain(LDAPMessage* chain);

// A session record for the accessors, which use the handle only for its
// last error and its BER settings: never connected, no locks.
struct FakeSession {
  FakeSession();
  ~FakeSession();
  LDAP* ld;
};

// A response's controls holding one control of `oid` whose value is the
// bytes of the hex text `hex` (null: a control without a value).
struct ResponseControls {
  ResponseControls(const char* oid, const char* hex);
  ~ResponseControls() { ldap_control_free(ctrl); }
  ResponseControls(const ResponseControls&) = delete;
  ResponseControls& operator=(const ResponseControls&) = delete;
  LDAPControl* ctrl;
  LDAPControl* list[2];
};

// Links messages into one chain (msg_chain) and returns the head.
LDAPMessage* Chain(std::initializer_list<LDAPMessage*> msgs);

// A session on a scripted server: the test writes the script on server_,
// then calls Connect(); the session is unbound and the server stopped (and
// checked for script errors) after the test.
class ScriptedSessionTest : public ::testing::Test {
 protected:
  void TearDown() override {
    ld_.reset();
    server_.Stop();
    EXPECT_TRUE(server_.Errors().empty()) << server_.Errors().front();
  }
  void Connect() {
    ASSERT_TRUE(server_.Start());
    ld_ = NewHandle(server_.host().c_str(), server_.port(), kInitVersion);
    ASSERT_NE(ld_, nullptr);
  }
  ScriptedServer server_;
  Handle ld_;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_OPS_OPS_TEST_UTIL_H_
