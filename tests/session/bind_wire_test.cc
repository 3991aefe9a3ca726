// Binds against the scripted server: the bytes each bind form puts on the
// wire (RFC 4511 section 4.2), and what the session keeps of the answers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/session/session_test_util.h"
#include "tests/support/hex.h"
#include "tests/support/scripted_server.h"

namespace {

using namespace quarn::test;
namespace bb = quarn::test::ber_bytes;

// Runs LDAP client calls against a scripted server and checks both directions: the request bytes
// the library sends and what the session holds after the answer. The fixture owns the server. A
// test scripts one connection, starts the server, connects a session and binds, then compares the
// recorded requests with messages put together by SimpleBind or SaslBind. Message IDs start at 1
// in a new session while request and reply indexes start at 0, so Request(1) is compared with
// message 2. Script errors are checked once the test body has ended.
constexpr uint32_t kBindResponse = 0x61;

// BindRequest ::= [APPLICATION 0] SEQUENCE { version, name, authentication }
Bytes SimpleBind(int msgid, int version, const std::string& dn, const std::string& pw,
                 const Bytes& controls = {}) {
  // Tag 0x60 is the [APPLICATION 0] of the request, and 0x80 is the primitive context tag 0 that
  // marks the simple choice. The password therefore differs from the DN only in its tag, and an
  // empty password still takes two bytes, 80 00.
  return bb::Message(msgid, bb::Seq({bb::Int(version), bb::Str(dn), bb::Str(pw, 0x80)}, 0x60),
                     controls);
}

Bytes SaslBind(int msgid, const std::string& dn, const std::string& mech, const Bytes& creds,
               bool with_creds) {
  // The SASL choice is the constructed context tag 3, 0xa3. Credentials are optional inside it, so
  // "none" means the octet string is absent, which is not the same as one of length zero;
  // with_creds keeps the two cases apart.
  Bytes sasl = with_creds ? bb::Seq({bb::Str(mech), bb::Tlv(0x04, creds)}, 0xa3)
                          : bb::Seq({bb::Str(mech)}, 0xa3);
  return bb::Message(msgid, bb::Seq({bb::Int(3), bb::Str(dn), sasl}, 0x60));
}

class BindWire : public ::testing::Test {
 protected:
  void StartServer() { ASSERT_TRUE(server_.Start()); }
  Handle Connect() { return Handle(ldap_init(server_.hostport().c_str(), 0)); }
  // Works on a local copy of the recorded requests. An index past the end gives empty bytes, so a
  // bind that never reached the server shows up as a hex mismatch instead of an access out of
  // range.
  Bytes Request(size_t i) {
    auto got = server_.Received();
    return i < got.size() ? got[i].bytes : Bytes{};
  }
  // Handles are locals of the test body, so they are gone before the server stops here. The
  // streamed front() is evaluated only when the expectation fails, that is, when the error list
  // has an entry.
  void TearDown() override {
    server_.Stop();
    EXPECT_TRUE(server_.Errors().empty()) << server_.Errors().front();
  }
  ScriptedServer server_;
};

TEST_F(BindWire, SimpleBindLayouts) {
  // Four binds share one connection, and each reply waits for its own Expect, so the script also
  // fixes the order of the requests.
  server_.OnConnection()
      .Expect(kOpBind)
      .Reply(0, kBindResponse, 0)
      .Expect(kOpBind)
      .Reply(1, kBindResponse, 0)
      .Expect(kOpBind)
      .Reply(2, kBindResponse, 0)
      .Expect(kOpBind)
      .Reply(3, kBindResponse, 0);
  StartServer();
  Handle ld = Connect();
  ASSERT_TRUE(ld);
  // Missing DN and password go out as two empty strings.
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  ASSERT_EQ(0, ldap_bind_s(ld.get(), "cn=a,o=b", "secret", LDAP_AUTH_SIMPLE));
  // The simple branch of the SASL entry, with the session's server controls.
  LDAPControl manage = {const_cast<char*>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 1};
  // The list ends with a null pointer. The control is critical and has no value, so its encoding
  // holds just the OID and a true Boolean.
  LDAPControl* sctrls[] = {&manage, nullptr};
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, sctrls));
  berval pw = {2, const_cast<char*>("pw")};
  // An empty mechanism selects the simple form. Both control arguments are null, yet the expected
  // message 3 carries the control set on the session.
  ASSERT_EQ(0, ldap_sasl_bind_s(ld.get(), "cn=c", "", &pw, nullptr, nullptr, nullptr));
  int v2 = 2;
  // The session's server controls are still set, but the expected version 2 request has none:
  // controls belong to LDAP version 3.
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v2));
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), "cn=d", "x"));

  Bytes controls = bb::Seq({bb::Seq({bb::Str("2.16.840.1.113730.3.4.2"), bb::Bool(true)})}, 0xa0);
  const Bytes expected[] = {
      SimpleBind(1, 3, "", ""),
      SimpleBind(2, 3, "cn=a,o=b", "secret"),
      SimpleBind(3, 3, "cn=c", "pw", controls),
      SimpleBind(4, 2, "cn=d", "x"),
  };
  for (size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(ToHex(expected[i]), ToHex(Request(i)));
  }
}

TEST_F(BindWire, SaslLayoutsAndServerCredentials) {
  server_.OnConnection()
      .Expect(kOpBind)
      .SendFor(0,
               [](int id) {
                 // saslBindInProgress with a challenge in serverSaslCreds [7].
                 return bb::Message(id, bb::Seq({bb::Enum(14), bb::Str(""), bb::Str(""),
                                                 bb::Str("chal\x01lenge", 0x87)},
                                                0x61));
               })
      .Expect(kOpBind)
      .Reply(1, kBindResponse, 0);
  StartServer();
  Handle ld = Connect();
  // The zero and 0xff bytes show that credentials are sent by length: code that stopped at the
  // zero would send four bytes instead of six.
  Bytes creds = {'u', 's', 'e', 'r', 0x00, 0xff};
  berval cred = {creds.size(), reinterpret_cast<char*>(creds.data())};
  struct berval* server_creds = nullptr;
  // In progress is a result code of its own, not a success, and the server's challenge must still
  // be handed out with it. The caller releases it with ber_bvfree.
  EXPECT_EQ(LDAP_SASL_BIND_IN_PROGRESS,
            ldap_sasl_bind_s(ld.get(), "cn=u", "CRAM-MD5", &cred, nullptr, nullptr, &server_creds));
  ASSERT_NE(nullptr, server_creds);
  EXPECT_EQ(std::string("chal\x01lenge"), std::string(server_creds->bv_val, server_creds->bv_len));
  ber_bvfree(server_creds);
  // No credentials: the SaslCredentials sequence holds the mechanism only.
  server_creds = reinterpret_cast<struct berval*>(0x1);
  EXPECT_EQ(
      0, ldap_sasl_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr, nullptr, &server_creds));
  EXPECT_EQ(nullptr, server_creds) << "no credentials sent, none returned";

  EXPECT_EQ(ToHex(SaslBind(1, "cn=u", "CRAM-MD5", creds, true)), ToHex(Request(0)));
  EXPECT_EQ(ToHex(SaslBind(2, "", "GSSAPI", {}, false)), ToHex(Request(1)));
}

TEST_F(BindWire, RefusalKeepsMatchedDnAndText) {
  server_.OnConnection()
      .Expect(kOpBind)
      .Reply(0, kBindResponse, LDAP_INVALID_CREDENTIALS, "ou=People,o=x", "bad password")
      .Expect(kOpBind)
      .Reply(1, kBindResponse, 0);
  StartServer();
  Handle ld = Connect();
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_simple_bind_s(ld.get(), "uid=a,ou=People,o=x", "p"));
  ASSERT_NE(nullptr, ld->ld_matched);
  EXPECT_STREQ("ou=People,o=x", ld->ld_matched);
  ASSERT_NE(nullptr, ld->ld_error);
  EXPECT_STREQ("bad password", ld->ld_error);
  {
    // The capture lives only in this block, so it holds the output of this one call.
    StderrCapture capture;
    ldap_perror(ld.get(), "login");
    EXPECT_EQ(
        "login: Invalid credentials\n"
        "login: matched: ou=People,o=x\n"
        "login: additional info: bad password\n",
        capture.Text());
  }
  // The next result replaces both.
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  // The second answer has an empty matched DN and text. Either a null pointer or an empty string
  // is accepted, as long as the refusal's strings are gone.
  EXPECT_TRUE(ld->ld_matched == nullptr || ld->ld_matched[0] == '\0');
  EXPECT_TRUE(ld->ld_error == nullptr || ld->ld_error[0] == '\0');
}

// A bind response with a password-policy control (grace logins left) and
// one without controls.
Bytes BindResultWithPolicy(int id) {
  // PasswordPolicyResponseValue: warning [0] { graceAuthNsRemaining [1] 2 }
  Bytes policy = bb::Seq({bb::Seq({bb::Int(2, 0x81)}, 0xa0)});
  // The control value is an octet string wrapping its own BER, here the seven bytes 30 05 a0 03 81
  // 01 02. Criticality is left out, which means false.
  Bytes ctrl = bb::Seq({bb::Seq({bb::Str(LDAP_CONTROL_PWDPOLICY),
                                 bb::Str(std::string(policy.begin(), policy.end()))})},
                       0xa0);
  return bb::Message(id, bb::Seq({bb::Enum(0), bb::Str(""), bb::Str("")}, 0x61), ctrl);
}

// The response controls of ldap_sasl_bind_s reach the caller through
// ldap_get_bind_controls, and the next such bind replaces them.
TEST_F(BindWire, SaslResponseControlsReachTheCaller) {
  server_.OnConnection()
      .Expect(kOpBind)
      .SendFor(0, BindResultWithPolicy)
      .Expect(kOpBind)
      .SendFor(1, BindResultWithPolicy)
      .Expect(kOpBind)
      .Reply(2, kBindResponse, 0)
      .Expect(kOpBind)
      .Reply(3, kBindResponse, LDAP_INVALID_CREDENTIALS);
  StartServer();
  Handle ld = Connect();
  // The marker address shows that the call writes null when there are no controls, rather than
  // leaving the output alone.
  LDAPControl** ctrls = reinterpret_cast<LDAPControl**>(8);
  EXPECT_EQ(0, ldap_get_bind_controls(ld.get(), &ctrls));
  EXPECT_EQ(nullptr, ctrls) << "no bind yet";

  // A protocol SASL bind, then the simple form of the same call.
  berval pw = {2, const_cast<char*>("pw")};
  // The password is passed only for the empty mechanism; EXTERNAL runs without credentials. The
  // two rounds use up scripted answers 0 and 1.
  for (const char* mech : {"EXTERNAL", LDAP_SASL_SIMPLE}) {
    SCOPED_TRACE(mech);
    ASSERT_EQ(0, ldap_sasl_bind_s(ld.get(), "", mech, mech[0] != '\0' ? nullptr : &pw, nullptr,
                                  nullptr, nullptr));
    ASSERT_EQ(0, ldap_get_bind_controls(ld.get(), &ctrls));
    ASSERT_NE(nullptr, ctrls);
    EXPECT_EQ(nullptr, ctrls[1]) << "one control";
    ldap_controls_free(ctrls);
    // Reading hands out copies: the session keeps its own.
    long number = 0;
    // Runs after the caller's list has been freed, so a list shared with the session would show
    // here. The text keeps its %ld, and the count 2 comes back separately.
    EXPECT_EQ("Warning, %ld grace logins remain", BindPolicyState(ld.get(), &number));
    EXPECT_EQ(2, number);
  }
  // A response without controls, and a refused bind, leave none.
  for (int rc : {0, LDAP_INVALID_CREDENTIALS}) {
    SCOPED_TRACE(rc);
    EXPECT_EQ(rc, ldap_sasl_bind_s(ld.get(), "", "EXTERNAL", nullptr, nullptr, nullptr, nullptr));
    ctrls = reinterpret_cast<LDAPControl**>(8);
    EXPECT_EQ(0, ldap_get_bind_controls(ld.get(), &ctrls));
    EXPECT_EQ(nullptr, ctrls);
  }
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_bind_controls(ld.get(), nullptr));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_bind_controls(nullptr, &ctrls));
}

TEST_F(BindWire, UndecodableBindResponse) {
  // The first element of the response must be the enumerated result code; a string in its place
  // makes the whole answer undecodable.
  server_.OnConnection().Expect(kOpBind).SendFor(
      0, [](int id) { return bb::Message(id, bb::Seq({bb::Str("not an enum")}, 0x61)); });
  StartServer();
  Handle ld = Connect();
  EXPECT_EQ(LDAP_DECODING_ERROR, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_EQ(LDAP_DECODING_ERROR, ldap_get_errno(ld.get()));
}

TEST_F(BindWire, AsynchronousSaslBindAndParse) {
  server_.OnConnection().Expect(kOpBind).SendFor(0, [](int id) {
    return bb::Message(id,
                       bb::Seq({bb::Enum(0), bb::Str(""), bb::Str(""), bb::Str("ok", 0x87)}, 0x61));
  });
  StartServer();
  Handle ld = Connect();
  berval cred = {5, const_cast<char*>("token")};
  int msgid = 0;
  ASSERT_EQ(0, ldap_sasl_bind(ld.get(), "cn=u", "PLAIN", &cred, nullptr, nullptr, &msgid));
  EXPECT_EQ(1, msgid);
  LDAPMessage* res = nullptr;
  // ldap_result returns the type of the message it received, so success here is 0x61 and not 0.
  // The null timeout waits without a limit.
  ASSERT_EQ(kBindResponse, static_cast<uint32_t>(ldap_result(ld.get(), msgid, 1, nullptr, &res)));
  struct berval* server_creds = nullptr;
  // Frees the message (leak checking shows it otherwise).
  EXPECT_EQ(0, ldap_parse_sasl_bind_result(ld.get(), res, &server_creds, 1));
  // Read after the message was freed, so the credentials must be memory of their own, with a
  // separate release.
  ASSERT_NE(nullptr, server_creds);
  EXPECT_EQ("ok", std::string(server_creds->bv_val, server_creds->bv_len));
  ber_bvfree(server_creds);
  EXPECT_EQ(ToHex(SaslBind(1, "cn=u", "PLAIN", {'t', 'o', 'k', 'e', 'n'}, true)),
            ToHex(Request(0)));
}

TEST_F(BindWire, ServerClosesBeforeAnswering) {
  // Closing only after the bind has arrived puts the loss between request and answer, not at
  // connect time.
  server_.OnConnection().Expect(kOpBind).Close();
  StartServer();
  Handle ld = Connect();
  EXPECT_EQ(LDAP_SERVER_DOWN, ldap_simple_bind_s(ld.get(), "cn=a", "b"));
  EXPECT_EQ(LDAP_SERVER_DOWN, ldap_get_errno(ld.get()));
}

}  // namespace
