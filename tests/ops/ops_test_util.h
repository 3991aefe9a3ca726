// Helpers shared by the operations tests: hex text, BER built in memory, and
// result messages made without a server.
#ifndef QUARN_TESTS_OPS_OPS_TEST_UTIL_H_
#define QUARN_TESTS_OPS_OPS_TEST_UTIL_H_

#include <string>

#include "lber.h"
#include "ldap.h"

namespace quarn::test {

// Lower-case hex of the bytes.
std::string ToHex(const char* data, size_t len);
std::string ToHex(const std::string& bytes);
// Bytes of a hex text (blanks ignored).
std::string FromHex(const std::string& hex);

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

// Links messages into one chain (msg_chain) and returns the head.
LDAPMessage* Chain(std::initializer_list<LDAPMessage*> msgs);

}  // namespace quarn::test

#endif  // QUARN_TESTS_OPS_OPS_TEST_UTIL_H_
