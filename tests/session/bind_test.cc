// Binds: simple binds against slapd, method checks, SASL argument checks,
// and the bind-response parser over hand-made responses.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/session/session_test_util.h"
#include "tests/support/slapd_fixture.h"

namespace {

using namespace quarn::test;

// Checks the library's bind calls in three ways: against a live slapd, on handles where an
// argument, lock or memory failure stops the call before anything is sent, and by feeding
// hand-built response bytes to the SASL result parser. Besides return values, the tests read
// session fields directly, and these build up over the calls on one handle, so the order of binds
// within a test matters. The switches that make locks or allocations fail take no handle, so a
// test that sets one must put it back to 0 before it ends.
Handle SlapdHandle() {
  Slapd& slapd = Slapd::Shared();
  return NewHandle("127.0.0.1", slapd.port(), kInitVersion);
}

TEST(BindSimple, AnonymousAndRootAgainstSlapd) {
  Slapd& slapd = Slapd::Shared();
  Handle ld = SlapdHandle();
  ASSERT_TRUE(ld);
  // Null and empty strings are two spellings of the same anonymous bind. Creating the handle does
  // not connect; this first request does.
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_EQ(1, ld->ld_connected) << "the first request opened the connection";
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), "", ""));
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
  EXPECT_EQ(
      0, ldap_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str(), LDAP_AUTH_SIMPLE));
  EXPECT_EQ(0, ldap_get_errno(ld.get()));
  // Four binds were sent on a new handle: null, empty, root through the simple call and root
  // through ldap_bind_s. Ids start at 1, so the last is 4.
  EXPECT_EQ(4, ld->ld_msgid) << "each request takes the next message id";
}

TEST(BindSimple, Version2SessionSendsVersion2) {
  // The fixture's slapd does not allow version 2 binds: its refusal shows
  // that the session's version went into the request, and its text lands in
  // the session.
  Slapd& slapd = Slapd::Shared();
  Handle ld = SlapdHandle();
  int v2 = 2;
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v2));
  EXPECT_EQ(LDAP_PROTOCOL_ERROR,
            ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
  // Fatal on null, because strstr below must not be given a null pointer.
  ASSERT_NE(nullptr, ld->ld_error);
  EXPECT_NE(nullptr, strstr(ld->ld_error, "LDAPv3")) << ld->ld_error;
  int v3 = 3;
  // The same handle is switched back, which shows that the version is read anew for each request
  // and that the refusal does not spoil the session.
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &v3));
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
}

TEST(BindSimple, WrongPasswordIsInvalidCredentials) {
  Slapd& slapd = Slapd::Shared();
  Handle ld = SlapdHandle();
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS,
            ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), "not-the-password"));
  // The code is read in two ways, through ldap_get_errno and through the option, and both must
  // agree with the return value.
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_get_errno(ld.get()));
  int number = 0;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_ERROR_NUMBER, &number));
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS, number);
  // The server's matched DN and text replaced those of the last result.
  EXPECT_NE(nullptr, ld->ld_matched);
  EXPECT_NE(nullptr, ld->ld_error);

  // A user entry with a wrong password, and an unknown DN, are refused alike.
  std::string user = "uid=user01,ou=People,dc=example,dc=com";
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_simple_bind_s(ld.get(), user.c_str(), "x"));
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS,
            ldap_simple_bind_s(ld.get(), "cn=nobody,dc=example,dc=com", "x"));
  // The session is still usable.
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
}

TEST(BindSimple, ServerTextLandsInSession) {
  Handle ld = SlapdHandle();
  // slapd rejects the name for its syntax, so the password plays no part in the outcome.
  int rc = ldap_simple_bind_s(ld.get(), "this is not a DN", "pw");
  EXPECT_EQ(LDAP_INVALID_DN_SYNTAX, rc);
  ASSERT_NE(nullptr, ld->ld_error);
  EXPECT_NE('\0', ld->ld_error[0]) << "slapd explains a bad DN";
  char* text = nullptr;
  // The option hands out a copy that the caller frees. The session's own string stays in place and
  // is printed by ldap_perror below.
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_ERROR_STRING, &text));
  ASSERT_NE(nullptr, text);
  EXPECT_STREQ(ld->ld_error, text);
  free(text);

  ld->ld_errno = rc;  // ldap_get_option reset it
  // The capture must be in place before ldap_perror writes to stderr.
  StderrCapture capture;
  ldap_perror(ld.get(), "bind");
  std::string out = capture.Text();
  // Position 0 requires the line with the code's description to come first. The server's own text
  // follows under "additional info", with the same prefix.
  EXPECT_EQ(0u, out.find("bind: Invalid DN syntax\n")) << out;
  EXPECT_NE(std::string::npos, out.find("bind: additional info: ")) << out;
}

TEST(BindSimple, AsynchronousBindResult) {
  Slapd& slapd = Slapd::Shared();
  Handle ld = SlapdHandle();
  int msgid = ldap_simple_bind(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str());
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  // 0x61 is the tag of a bind response: application class 0x40, constructed 0x20, number 1. A null
  // timeout waits without limit.
  ASSERT_EQ(0x61, ldap_result(ld.get(), msgid, 1, nullptr, &res));
  ASSERT_NE(nullptr, res);
  // The final 1 frees res, which lets the second bind reuse the pointer. The synchronous calls
  // return this code directly; the asynchronous form delivers it through the result message.
  EXPECT_EQ(0, ldap_result2error(ld.get(), res, 1));

  msgid = ldap_bind(ld.get(), slapd.root_dn().c_str(), "wrong", LDAP_AUTH_SIMPLE);
  ASSERT_GT(msgid, 0);
  ASSERT_EQ(0x61, ldap_result(ld.get(), msgid, 1, nullptr, &res));
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_result2error(ld.get(), res, 1));
}

TEST(BindSimple, UnreachableServerIsServerDown) {
  // Relies on nothing listening on port 9 of the loopback address.
  Handle ld = NewHandle("127.0.0.1", 9, kInitVersion);
  EXPECT_EQ(LDAP_SERVER_DOWN, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  // The asynchronous call returns a message id or -1, so the reason has to be read from the
  // session. A failed first attempt does not change how the next one is reported.
  EXPECT_EQ(-1, ldap_simple_bind(ld.get(), nullptr, nullptr));
  EXPECT_EQ(LDAP_SERVER_DOWN, ldap_get_errno(ld.get()));
}

TEST(BindMethod, OnlySimpleMethodAccepted) {
  Handle ld = NewHandle();
  // LDAP_AUTH_SASL is refused as well, since these calls carry just a name and a password; SASL
  // has its own entry points. One handle serves the whole loop, and each call must set the error
  // again.
  for (int method : {0, 0x81, LDAP_AUTH_SASL, -1}) {
    SCOPED_TRACE(method);
    EXPECT_EQ(-1, ldap_bind(ld.get(), "cn=x", "pw", method));
    EXPECT_EQ(LDAP_AUTH_UNKNOWN, ldap_get_errno(ld.get()));
    EXPECT_EQ(LDAP_AUTH_UNKNOWN, ldap_bind_s(ld.get(), "cn=x", "pw", method));
    EXPECT_EQ(LDAP_AUTH_UNKNOWN, ldap_get_errno(ld.get()));
  }
  // Eight refused calls, two for each of the four methods, have not used up a single message id.
  EXPECT_EQ(0, ld->ld_msgid) << "nothing was encoded";
  EXPECT_EQ(0, ld->ld_connected);
}

TEST(BindFrame, FailureValuesByKind) {
  // Without a session there is nowhere to store an error. The calls that yield a message id return
  // -1, while the synchronous simple forms and the parser return the code itself. ldap_sasl_bind_s
  // is the exception: it is synchronous and still returns -1.
  EXPECT_EQ(-1, ldap_simple_bind(nullptr, nullptr, nullptr));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_simple_bind_s(nullptr, nullptr, nullptr));
  EXPECT_EQ(-1, ldap_bind(nullptr, nullptr, nullptr, LDAP_AUTH_SIMPLE));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_bind_s(nullptr, nullptr, nullptr, LDAP_AUTH_SIMPLE));
  int msgid = 0;
  EXPECT_EQ(-1, ldap_sasl_bind(nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, &msgid));
  EXPECT_EQ(-1, ldap_sasl_bind_s(nullptr, nullptr, "PLAIN", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_parse_sasl_bind_result(nullptr, nullptr, nullptr, 0));

  Handle ld = NewHandle();
  // While the switch is on, the calls run and their results are kept. The checks follow after it
  // is back at 0, so none of them runs with locks failing.
  ldap_lock_fail_for_testing(1);
  int simple = ldap_simple_bind(ld.get(), nullptr, nullptr);
  int simple_s = ldap_simple_bind_s(ld.get(), nullptr, nullptr);
  // Read straight from the field, and before the SASL calls can overwrite it. The synchronous bind
  // returns LDAP_LOCAL_ERROR while the session records the more exact LDAP_NO_LOCK.
  int lock_errno = ld->ld_errno;
  int sasl = ldap_sasl_bind(ld.get(), nullptr, nullptr, nullptr, nullptr, nullptr, &msgid);
  int sasl_s = ldap_sasl_bind_s(ld.get(), nullptr, "PLAIN", nullptr, nullptr, nullptr, nullptr);
  ldap_lock_fail_for_testing(0);
  EXPECT_EQ(-1, simple);
  EXPECT_EQ(LDAP_LOCAL_ERROR, simple_s);
  EXPECT_EQ(LDAP_NO_LOCK, lock_errno);
  EXPECT_EQ(-1, sasl);
  EXPECT_EQ(-1, sasl_s);
}

TEST(BindSasl, ArgumentChecksBeforeSending) {
  Handle ld = NewHandle();
  berval cred = {3, const_cast<char*>("abc")};
  int msgid = 5;
  // EXTERNAL takes its identity from outside the bind, so credentials passed with it are an error.
  // The three spellings show that case is ignored when the mechanism is matched.
  for (const char* mech : {"EXTERNAL", "external", "ExTeRnAl"}) {
    SCOPED_TRACE(mech);
    EXPECT_EQ(LDAP_PARAM_ERROR,
              ldap_sasl_bind(ld.get(), nullptr, mech, &cred, nullptr, nullptr, &msgid));
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_errno(ld.get()));
  }
  // With no place to store the message id, the caller could never collect the result, so the call
  // is refused.
  EXPECT_EQ(LDAP_PARAM_ERROR,
            ldap_sasl_bind(ld.get(), nullptr, "PLAIN", &cred, nullptr, nullptr, nullptr));

  // The last member marks the control as critical. A client control is addressed to the library
  // itself, so one that is critical and not supported must fail the call and can't be ignored.
  LDAPControl critical = {const_cast<char*>("1.2.3"), {0, nullptr}, 1};
  LDAPControl* cctrls[] = {&critical, nullptr};
  EXPECT_EQ(LDAP_PARAM_ERROR,
            ldap_sasl_bind(ld.get(), nullptr, "PLAIN", &cred, nullptr, cctrls, &msgid));
  EXPECT_EQ(0, ld->ld_msgid) << "nothing was encoded";
  EXPECT_EQ(0, ld->ld_connected) << "nothing was sent";
}

TEST(BindSasl, EmptyMechanismIsSimpleBindWithControls) {
  Slapd& slapd = Slapd::Shared();
  Handle ld = SlapdHandle();
  std::string pw = slapd.root_pw();
  // A berval carries its length, so the password needs no terminating NUL. The buffer belongs to
  // pw, which must outlive the binds.
  berval cred = {pw.size(), pw.data()};
  EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), slapd.root_dn().c_str(), nullptr, &cred, nullptr, nullptr,
                                nullptr));
  EXPECT_EQ(
      0, ldap_sasl_bind_s(ld.get(), slapd.root_dn().c_str(), "", &cred, nullptr, nullptr, nullptr));
  // A wrong password through the same path shows that the credentials are really checked and that
  // the successes above are not anonymous binds.
  berval wrong = {5, const_cast<char*>("wrong")};
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_sasl_bind_s(ld.get(), slapd.root_dn().c_str(), "",
                                                       &wrong, nullptr, nullptr, nullptr));
  // A non-critical server control (ManageDsaIT, RFC 3296) goes with the bind.
  LDAPControl manage = {const_cast<char*>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 0};
  LDAPControl* sctrls[] = {&manage, nullptr};
  EXPECT_EQ(
      0, ldap_sasl_bind_s(ld.get(), slapd.root_dn().c_str(), "", &cred, sctrls, nullptr, nullptr));
  // Anonymous through the SASL entry.
  EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), nullptr, nullptr, nullptr, nullptr, nullptr, nullptr));
}

// slapd's password-policy overlay answers a bind that asks for the policy
// state with the response control; it reaches the caller through
// ldap_get_bind_controls.  The account's password was reset by an
// administrator and must be changed.
TEST(BindSasl, PasswordPolicyStateOfTheBindReachesTheCaller) {
  const std::string user = "uid=reset,ou=People," + std::string(pki::kSuffix);
  const std::string pw = SaslUserPassword();
  SlapdOptions o;
  o.ppolicy = true;
  // Both attributes are needed: pwdReset on the account says that its password was reset, and
  // pwdMustChange in the policy turns that into a duty to change it. The policy entry is a device
  // because pwdPolicy is an auxiliary class and needs a structural one beside it.
  o.extra_ldif = {"dn: cn=policy," + std::string(pki::kSuffix) +
                      "\nobjectClass: device\nobjectClass: pwdPolicy\ncn: policy\n"
                      "pwdAttribute: userPassword\npwdMustChange: TRUE\n",
                  "dn: " + user +
                      "\nobjectClass: inetOrgPerson\nuid: reset\ncn: reset\nsn: reset\n" +
                      "userPassword: " + pw + "\npwdReset: TRUE\n"};
  // The account names no policy of its own, so the policy has to be made the default to apply to
  // it.
  o.extra_config = {"ppolicy_default \"cn=policy," + std::string(pki::kSuffix) + "\""};
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start());
  Handle ld = NewHandle("127.0.0.1", slapd.port(), LDAP_VERSION3);
  // The request control has no value and is not critical; its presence alone asks the server for
  // the policy state.
  LDAPControl request = {const_cast<char*>(LDAP_CONTROL_PWDPOLICY), {0, nullptr}, 0};
  LDAPControl* sctrls[] = {&request, nullptr};
  berval cred = {pw.size(), const_cast<char*>(pw.data())};
  // The bind itself succeeds although the password must be changed. A caller that looks at the
  // return code alone would miss the state read below.
  ASSERT_EQ(0, ldap_sasl_bind_s(ld.get(), user.c_str(), LDAP_SASL_SIMPLE, &cred, sctrls, nullptr,
                                nullptr));
  EXPECT_EQ("Error, Password must be changed after reset", BindPolicyState(ld.get()));
}

TEST(BindSasl, MechanismWithoutPluginGoesToServerAndIsRecorded) {
  Handle ld = SlapdHandle();
  berval cred = {4, const_cast<char*>("user")};
  struct berval* servercred = nullptr;
  // No plug-in serves CRAM-MD5: the bind is sent to slapd as a protocol SASL
  // bind, which answers with a server code (not a local one).
  int rc = ldap_sasl_bind_s(ld.get(), "", "CRAM-MD5", &cred, nullptr, nullptr, &servercred);
  EXPECT_NE(0, rc);
  // The library's own error codes start at LDAP_SERVER_DOWN, so a smaller code came out of the
  // server's response.
  EXPECT_LT(rc, LDAP_SERVER_DOWN) << ldap_err2string(rc);
  ASSERT_NE(nullptr, ld->ld_sasl_mech);
  EXPECT_STREQ("CRAM-MD5", ld->ld_sasl_mech);
  EXPECT_EQ(LDAP_AUTH_METHOD_SASL, ld->ld_auth_method);
  // The recorded credentials are compared by length and bytes, because a berval need not end in
  // NUL.
  ASSERT_EQ(4u, ld->ld_sasl_cred.bv_len);
  EXPECT_EQ(0, memcmp("user", ld->ld_sasl_cred.bv_val, 4));
  EXPECT_EQ(nullptr, ld->ld_requests) << "nothing of the bind is left behind";
  ber_bvfree(servercred);

  // Later SASL binds do not replace the record.
  rc = ldap_sasl_bind_s(ld.get(), "", "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(0, rc);
  EXPECT_STREQ("CRAM-MD5", ld->ld_sasl_mech);
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr)) << "session still usable";
}

// The re-bind record of the first SASL bind: CRAM-MD5 and GSSAPI make the
// bind's server controls the session's (an absent list clears them);
// EXTERNAL records the mechanism only; other mechanisms record nothing.
TEST(BindSasl, RecordTakesServerControlsByMechanism) {
  // The two controls have different OIDs, so the one found in the session afterwards tells which
  // list it came from.
  LDAPControl session_ctrl = {const_cast<char*>("2.16.840.1.113730.3.4.2"), {0, nullptr}, 0};
  LDAPControl bind_ctrl = {const_cast<char*>("1.3.6.1.4.1.4203.1.10.2"), {0, nullptr}, 0};
  LDAPControl* session_ctrls[] = {&session_ctrl, nullptr};
  LDAPControl* bind_ctrls[] = {&bind_ctrl, nullptr};
  struct Row {
    const char* mech;
    bool give_ctrls;
    const char* recorded;  // null: nothing recorded
    const char* ctrl_oid;  // the session's server control afterwards, null: none
  };
  // For gssapi the bind's control replaces the session's, and for CRAM-MD5 without a list the
  // session ends up with none. External and PLAIN are given the bind's control too, yet the
  // session's own survives. The mechanism is recorded in the caller's spelling, while matching
  // ignores case.
  const Row rows[] = {
      {"gssapi", true, "gssapi", "1.3.6.1.4.1.4203.1.10.2"},
      {"CRAM-MD5", false, "CRAM-MD5", nullptr},
      {"External", true, "External", "2.16.840.1.113730.3.4.2"},
      {"PLAIN", true, nullptr, "2.16.840.1.113730.3.4.2"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.mech);
    // A new handle for each row, because the first recorded SASL bind stays and would hide what
    // later rows do.
    Handle ld = SlapdHandle();
    ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, session_ctrls));
    // The return value is not looked at: these binds need not succeed, and the subject is what the
    // session keeps.
    ldap_sasl_bind_s(ld.get(), "", r.mech, nullptr, r.give_ctrls ? bind_ctrls : nullptr, nullptr,
                     nullptr);
    if (r.recorded == nullptr) {
      EXPECT_EQ(nullptr, ld->ld_sasl_mech);
      EXPECT_EQ(0, ld->ld_auth_method);
    } else {
      EXPECT_STREQ(r.recorded, ld->ld_sasl_mech);
      EXPECT_EQ(LDAP_AUTH_METHOD_SASL, ld->ld_auth_method);
    }
    if (r.ctrl_oid == nullptr) {
      EXPECT_EQ(nullptr, ld->ld_server_ctrls);
    } else {
      ASSERT_NE(nullptr, ld->ld_server_ctrls);
      EXPECT_STREQ(r.ctrl_oid, ld->ld_server_ctrls[0]->ldctl_oid);
      // The control passed in lives in this test's frame, so a session that kept the pointer would
      // depend on the caller's storage.
      EXPECT_NE(&bind_ctrl, ld->ld_server_ctrls[0]) << "a copy, not the caller's control";
      EXPECT_EQ(nullptr, ld->ld_server_ctrls[1]);
    }
  }
}

TEST(BindSasl, UnknownMechanismIsNotRecorded) {
  Handle ld = SlapdHandle();
  // The handle is new, so a null mechanism afterwards means that this bind recorded nothing, not
  // that an earlier record was kept.
  int rc = ldap_sasl_bind_s(ld.get(), "", "X-NONE", nullptr, nullptr, nullptr, nullptr);
  EXPECT_NE(0, rc);
  EXPECT_EQ(nullptr, ld->ld_sasl_mech);
}

// BindResponse ::= [APPLICATION 1] SEQUENCE { COMPONENTS OF LDAPResult,
//                                             serverSaslCreds [7] OCTET STRING OPTIONAL }
std::vector<uint8_t> BindResponse(int code, bool referral, const char* creds) {
  // Seven bytes: the result code as an ENUMERATED, then an empty matched DN and an empty error
  // text. Lengths here are written as a single byte, which is valid BER only below 128, so the
  // strings passed in must stay short.
  std::vector<uint8_t> body = {0x0a, 0x01, static_cast<uint8_t>(code), 0x04, 0x00, 0x04, 0x00};
  if (referral) {
    const char url[] = "ldap://h/";
    // The referral is element [3] and wraps a list of strings. For the nine-character URL the
    // bytes are a3 0b 04 09 and then the text, 0b being 9 plus the inner tag and length.
    body.push_back(0xa3);
    body.push_back(static_cast<uint8_t>(2 + strlen(url)));
    body.push_back(0x04);
    body.push_back(static_cast<uint8_t>(strlen(url)));
    body.insert(body.end(), url, url + strlen(url));
  }
  if (creds != nullptr) {
    // Context tag 7, primitive: 0x80 plus 7. "srv" becomes 87 03 73 72 76.
    body.push_back(0x87);
    body.push_back(static_cast<uint8_t>(strlen(creds)));
    body.insert(body.end(), creds, creds + strlen(creds));
  }
  // The size is known once the optional parts are in, so the outer header is made last. With "srv"
  // and no referral the body has 7 + 5 = 12 bytes, and the message starts 61 0c.
  std::vector<uint8_t> out = {0x61, static_cast<uint8_t>(body.size())};
  out.insert(out.end(), body.begin(), body.end());
  return out;
}

TEST(BindParse, SaslBindResults) {
  struct Row {
    const char* name;
    int code;
    bool referral;
    const char* creds;  // sent by the "server"
    int rc;
  } rows[] = {
      {"success with credentials", 0, false, "srv", 0},
      {"success without credentials", 0, false, nullptr, 0},
      {"in progress with challenge", 14, false, "challenge", 14},
      {"referral skipped before credentials", 10, true, "r", 10},
      {"failure without credentials", 49, false, nullptr, 49},
  };
  // One handle serves the rows in turn, so the session's error must be set anew by each parse,
  // including back to 0 after success.
  Handle ld = NewHandle();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    LDAPMessage* msg = MakeMessage(0x61, BindResponse(r.code, r.referral, r.creds));
    // A marker that is not null: if the parser left the pointer alone when there are no
    // credentials, the null check below would fail.
    struct berval* creds = reinterpret_cast<struct berval*>(0x1);
    EXPECT_EQ(r.rc, ldap_parse_sasl_bind_result(ld.get(), msg, &creds, 0));
    EXPECT_EQ(r.rc, ldap_get_errno(ld.get()));
    if (r.creds == nullptr) {
      EXPECT_EQ(nullptr, creds);
    } else {
      ASSERT_NE(nullptr, creds);
      EXPECT_EQ(std::string(r.creds), std::string(creds->bv_val, creds->bv_len));
    }
    // The marker is not a real allocation and must never be passed to ber_bvfree.
    ber_bvfree(creds == reinterpret_cast<struct berval*>(0x1) ? nullptr : creds);
    // Not advanced: the message reads the same again, also without asking
    // for credentials.
    EXPECT_EQ(r.rc, ldap_parse_sasl_bind_result(ld.get(), msg, nullptr, 0));
    FreeMessages(msg);
  }
}

// Response controls follow the protocol operation in the message (RFC 4511
// section 4.1.1): a bind response without serverSaslCreds must not hand the
// controls element back as the server's credentials.
TEST(BindParse, ControlsAfterResponseAreNoCredentials) {
  struct Row {
    const char* name;
    const char* creds;
  } rows[] = {
      {"without credentials", nullptr},
      {"with credentials", "srv"},
  };
  Handle ld = NewHandle();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    std::vector<uint8_t> bytes = BindResponse(0, false, r.creds);
    // controls [0] { Control { controlType "1.2" } }
    const uint8_t controls[] = {0xa0, 0x07, 0x30, 0x05, 0x04, 0x03, '1', '.', '2'};
    // Appended after the finished response, so the length behind 0x61 does not cover these bytes.
    // A parser that looks for credentials has to stop at the end of that element.
    bytes.insert(bytes.end(), controls, controls + sizeof controls);
    LDAPMessage* msg = MakeMessage(0x61, bytes);
    struct berval* creds = nullptr;
    EXPECT_EQ(0, ldap_parse_sasl_bind_result(ld.get(), msg, &creds, 0));
    if (r.creds == nullptr) {
      EXPECT_EQ(nullptr, creds);
    } else {
      ASSERT_NE(nullptr, creds);
      EXPECT_EQ(std::string(r.creds), std::string(creds->bv_val, creds->bv_len));
    }
    ber_bvfree(creds);
    FreeMessages(msg);
  }
}

TEST(BindParse, WrongTypeOrUndecodable) {
  Handle ld = NewHandle();
  // The body is a complete, valid result with code 0, so the refusal can only be due to the
  // message type.
  LDAPMessage* search_done =
      MakeMessage(0x65, {0x65, 0x07, 0x0a, 0x01, 0x00, 0x04, 0x00, 0x04, 0x00});
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_parse_sasl_bind_result(ld.get(), search_done, nullptr, 0));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_parse_sasl_bind_result(ld.get(), nullptr, nullptr, 0));
  FreeMessages(search_done);

  // The header promises five bytes and four follow, and the last of them is a string tag with no
  // length. The type is right this time, so the failure comes from decoding.
  LDAPMessage* cut = MakeMessage(0x61, {0x61, 0x05, 0x0a, 0x01, 0x00, 0x04});
  EXPECT_EQ(LDAP_DECODING_ERROR, ldap_parse_sasl_bind_result(ld.get(), cut, nullptr, 0));
  EXPECT_EQ(LDAP_DECODING_ERROR, ldap_get_errno(ld.get()));
  FreeMessages(cut);
}

}  // namespace

namespace {

// The request element cannot be had: nothing is sent, and the session says
// why (90).
TEST(BindSimple, NoMemoryForRequest) {
  Handle ld = NewHandle();
  // The argument says which of the coming allocations fails, counting from 1. It is set again
  // before each call under test.
  ldap_alloc_fail_after_for_testing(1);
  EXPECT_EQ(-1, ldap_simple_bind(ld.get(), "cn=a", "b"));
  EXPECT_EQ(LDAP_NO_MEMORY, ldap_get_errno(ld.get()));
  ldap_alloc_fail_after_for_testing(1);
  EXPECT_EQ(LDAP_NO_MEMORY, ldap_simple_bind_s(ld.get(), "cn=a", "b"));
  int msgid = 0;
  berval cred = {1, const_cast<char*>("x")};
  // For the empty mechanism n = 1 fails the password copy and n = 2 the request element. PLAIN
  // makes no such copy, so n = 1 already hits the element.
  for (const char* mech : {"", "PLAIN"}) {
    SCOPED_TRACE(mech);
    // The simple branch copies the password first, then allocates the element.
    for (int n = 1; n <= (mech[0] == '\0' ? 2 : 1); ++n) {
      ldap_alloc_fail_after_for_testing(n);
      EXPECT_EQ(LDAP_NO_MEMORY,
                ldap_sasl_bind(ld.get(), "cn=a", mech, &cred, nullptr, nullptr, &msgid));
      EXPECT_EQ(LDAP_NO_MEMORY, ldap_get_errno(ld.get()));
    }
  }
  // Must be back at 0 before the test ends, or allocations in later tests of this process could
  // fail.
  ldap_alloc_fail_after_for_testing(0);
  EXPECT_EQ(0, ld->ld_connected);
  // No message id was taken by any of the failed calls, so the next request on this session would
  // still be number 1.
  EXPECT_EQ(0, ld->ld_msgid);
}

}  // namespace
