// Real LDAP responses from the test slapd, captured byte for byte.
//
// The requests are encoded with ber_printf and sent with ber_flush; the
// responses are read with recv() and cut into messages by a framing of this
// file's own (not by the code under test), so that what is captured is
// exactly what the server sent, length encodings included.
#ifndef QUARN_TESTS_LBER_SLAPD_CAPTURE_H
#define QUARN_TESTS_LBER_SLAPD_CAPTURE_H

#include <string>
#include <vector>

#include "tests/lber/lber_test_util.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {

// The referral object the capture expects the server to hold (load it with
// SlapdOptions::extra_ldif), and the URL it refers to.
extern const char kCaptureReferralDn[];
extern const char kCaptureReferralUrl[];
std::string CaptureReferralLdif();

struct CapturedMessage {
  std::string name;  // e.g. "bind_success", "search_entry_alice"
  unsigned char op;  // protocolOp tag (0x61 BindResponse, 0x64 entry, ...)
  Bytes bytes;       // the whole LDAPMessage as sent
};

struct Capture {
  std::vector<CapturedMessage> messages;
  // Every response of one subtree search of ou=People, back to back as they
  // arrived (for stream tests and the ber_get_next corpus).
  Bytes people_stream;
  std::string error;  // empty when the whole script ran
};

// Connects to the server on 127.0.0.1 and runs the script: failed and
// successful simple binds, an unsupported SASL mechanism, base and subtree
// searches (certificates, a referral object, a missing base, a size limit,
// paged results), a compare, a supported and an unsupported extended
// operation, and an unbind.
Capture CaptureSlapdResponses(const quarn::test::Slapd& slapd);

}  // namespace quarn::test

#endif  // QUARN_TESTS_LBER_SLAPD_CAPTURE_H
