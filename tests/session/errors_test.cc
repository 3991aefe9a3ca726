// Result codes: texts, ldap_result2error, ldap_perror, ldap_get_errno.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/session/session_test_util.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace quarn::test;

// Checks how result codes turn into texts and how a result message becomes the session's last
// error. Messages are built from literal BER bytes, so no server is needed. ldap_result2error
// decodes the last message of a chain and stores code, matched DN and text in the session, where
// ldap_get_errno, ldap_get_option and ldap_perror read them back. The final group decodes password
// policy controls into an index for ldap_pwdpolicy_err2string. The trace mask and the lock failure
// switch outlive a handle, so the test that changes them puts them back.
struct CodeText {
  int code;
  const char* text;
};

// The whole table: a typo in a text or a lost row shows here.
const CodeText kTable[] = {
    {0, "Success"},
    {1, "Operations error"},
    {2, "Protocol error"},
    {3, "Timelimit exceeded"},
    {4, "Sizelimit exceeded"},
    {5, "Compare false"},
    {6, "Compare true"},
    {7, "Strong authentication not supported"},
    {8, "Strong authentication required"},
    {9, "Partial results and referral received"},
    {10, "Referral returned"},
    {11, "Administration limit exceeded"},
    {12, "Critical extension not supported"},
    {13, "Confidentiality is required"},
    {14, "SASL Bind in progress"},
    {16, "No such attribute"},
    {17, "Undefined attribute type"},
    {18, "Inappropriate matching"},
    {19, "Constraint violation"},
    {20, "Type or value exists"},
    {21, "Invalid syntax"},
    {32, "No such object"},
    {33, "Alias problem"},
    {34, "Invalid DN syntax"},
    {35, "Object is a leaf"},
    {36, "Alias dereferencing problem"},
    {48, "Inappropriate authentication"},
    {49, "Invalid credentials"},
    {50, "Insufficient access"},
    {51, "DSA is busy"},
    {52, "DSA is unavailable"},
    {53, "DSA is unwilling to perform"},
    {54, "Loop detected"},
    {64, "Naming violation"},
    {65, "Object class violation"},
    {66, "Operation not allowed on nonleaf"},
    {67, "Operation not allowed on RDN"},
    {68, "Already exists"},
    {69, "Cannot modify object class"},
    {70, "Results too large"},
    {71, "Affects multiple DSAS"},
    {80, "Unknown error"},
    {81, "Can't contact LDAP server"},
    {82, "Local error"},
    {83, "Encoding error"},
    {84, "Decoding error"},
    {85, "Timed out"},
    {86, "Unknown authentication method"},
    {87, "Bad search filter"},
    {88, "User cancelled operation"},
    {89, "Bad parameter to an ldap routine"},
    {90, "Out of memory"},
    {91, "Connection error"},
    {92, "Not Supported"},
    {93, "Control not found"},
    {94, "No results returned"},
    {95, "More result to return"},
    {96, "URL doesn't begin with ldap://"},
    {97, "URL has no DN (required)"},
    {98, "URL scope string is invalid"},
    {99, "can't allocate memory space"},
    {100, "Client loop"},
    {101, "Referral limit exceeded"},
    {112, "ldap_ssl_client_init successfully called previously in this process."},
    {113, "SSL initialization call failed"},
    {114, "Call ldap_ssl_client_init before attempting to use an ssl connection"},
    {115, "An invalid ssl parameter was previously specified."},
    {116, "Failed to connect to ssl server."},
    {117, "Failed to identify the maximum SSL encryption level for this host."},
    {118, "The SSL library cannot be loaded."},
    {119, "SSL Keyring file not found"},
    {120, "SSL password not specified"},
    {128, "No explicit owner found"},
    {129, "Could not obtain lock"},
    {133, "LDAP servers found"},
    {134, "Truncated DNS results"},
    {135, "Invalid DNS data"},
    {136, "Can't resolve system domain or nameserver"},
    {137, "DNS Configuration file error"},
    {160, "Output buffer overflow"},
    {161, "Input buffer truncated"},
    {162, "Unusable input character"},
    {163, "No codeset point to map to"},
    {176, "NT Registry file not found"},
    {177, "Cannot open NT Registry"},
    {178, "Cannot find NT Registry entry"},
    {192, "Plugin configuration file not opened"},
    {193, "Plugin library not loaded"},
    {194, "Plugin function not resolved"},
    {195, "Plugin library not initialized"},
    {196, "Plugin function could not bind"},
    {208, "gss_init_sec_context failed"},
};

// Linear search with a fallback, so codes without a row need no entry: 15 matches nothing and
// gives "Unknown error", the same text that 80 has as a row of its own.
const char* Expected(int code) {
  for (const CodeText& row : kTable) {
    if (row.code == code) return row.text;
  }
  return "Unknown error";
}

TEST(ErrorsText, WholeRangeMatchesTable) {
  // Every code from -5 to 300: the table's text, or "Unknown error" (which
  // covers the gaps 15, 22-31, 37-47, ..., above 208 and negatives).
  for (int code = -5; code <= 300; ++code) {
    SCOPED_TRACE(code);
    const char* text = ldap_err2string(code);
    ASSERT_NE(text, nullptr);
    EXPECT_STREQ(Expected(code), text);
  }
  EXPECT_STREQ("Unknown error", ldap_err2string(-1));
  EXPECT_STREQ("Unknown error", ldap_err2string(0x7fffffff));
  // The smallest int. It is written as a subtraction because 0x80000000 does not fit a 32-bit int
  // and would be an unsigned literal.
  EXPECT_STREQ("Unknown error", ldap_err2string(-0x7fffffff - 1));
}

TEST(ErrorsText, ConstantsMatchCodes) {
  // Spot checks of the public names against the numbers callers compare with.
  EXPECT_EQ(49, LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(81, LDAP_SERVER_DOWN);
  EXPECT_EQ(85, LDAP_TIMEOUT);
  EXPECT_EQ(89, LDAP_PARAM_ERROR);
  EXPECT_EQ(90, LDAP_NO_MEMORY);
  EXPECT_EQ(129, LDAP_NO_LOCK);
  EXPECT_EQ(208, LDAP_SASL_GSS_INIT_SEC_CONTEXT_FAILED);
}

TEST(ErrorsText, PasswordPolicyTexts) {
  EXPECT_STREQ("Success", ldap_pwdpolicy_err2string(0));
  // This text is a format string: the lookup returns it with %ld in place, and the caller fills in
  // the count that ldap_parse_pwdpolicy_control delivers.
  EXPECT_STREQ("Warning, %ld grace logins remain", ldap_pwdpolicy_err2string(2));
  EXPECT_STREQ("Error, Password in History", ldap_pwdpolicy_err2string(11));
  // 11 is the last index with a text, so 12 probes the first one past the end.
  EXPECT_STREQ("Unknown error", ldap_pwdpolicy_err2string(12));
  EXPECT_STREQ("Unknown error", ldap_pwdpolicy_err2string(-1));
}

TEST(ErrorsGetErrno, NullHandleAndLastResult) {
  EXPECT_EQ(-1, ldap_get_errno(nullptr));
  auto ld = NewHandle();
  ASSERT_TRUE(ld);
  EXPECT_EQ(0, ldap_get_errno(ld.get()));
  // An unknown option fails, and the failure is also stored in the session, which is what the next
  // check reads.
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), 12345, nullptr));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_errno(ld.get()));
}

class ErrorsResult2Error : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so tests can use ld_ without checking
  // it.
  void SetUp() override {
    ld_ = NewHandle();
    ASSERT_TRUE(ld_);
  }
  // The option hands out a string that the caller must free, so it is copied before the release. A
  // null pointer becomes "(null)" to keep it distinct from an empty text.
  std::string ErrorString() {
    char* text = nullptr;
    EXPECT_EQ(0, ldap_get_option(ld_.get(), LDAP_OPT_ERROR_STRING, &text));
    std::string out = text != nullptr ? text : "(null)";
    free(text);
    return out;
  }
  quarn::test::Handle ld_;
};

TEST_F(ErrorsResult2Error, TakesCodeMatchedAndTextOfLastMessage) {
  // An entry followed by the search result: the result's fields count.
  LDAPMessage* chain = MakeMessage(0x64, {0x64, 0x02, 0x04, 0x00});
  // The new message is linked to the chain passed as the last argument, so its return value is not
  // needed and one FreeMessages call releases both.
  MakeMessage(0x65, ResultBytes(0x65, 32, "dc=example,dc=com", "no such entry"), chain);
  // A zero last argument leaves the chain with the caller, which allows the second pass below.
  EXPECT_EQ(32, ldap_result2error(ld_.get(), chain, 0));
  EXPECT_EQ(32, ldap_get_errno(ld_.get()));
  EXPECT_STREQ("dc=example,dc=com", ld_->ld_matched);
  EXPECT_EQ("no such entry", ErrorString());

  // The message was read from a copy: a second pass reads the same.
  EXPECT_EQ(32, ldap_result2error(ld_.get(), chain, 0));
  EXPECT_STREQ("dc=example,dc=com", ld_->ld_matched);
  FreeMessages(chain);
}

TEST_F(ErrorsResult2Error, IncompleteChainIsParamErrorAndClearsLastResult) {
  LDAPMessage* done = MakeMessage(0x65, ResultBytes(0x65, 10, "o=m", "referral"));
  ASSERT_EQ(10, ldap_result2error(ld_.get(), done, 0));
  // A search entry (0x64) and a search reference (0x73) announce more messages, so a chain ending
  // in either has no final result yet.
  for (int type : {0x64, 0x73}) {
    SCOPED_TRACE(type);
    // Loads the session with "o=m" and "referral" again in each round. Without this the second
    // round would find the fields already null and prove nothing.
    ASSERT_EQ(10, ldap_result2error(ld_.get(), done, 0));
    LDAPMessage* partial = MakeMessage(type, {static_cast<uint8_t>(type), 0x00});
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_result2error(ld_.get(), partial, 0));
    EXPECT_EQ(nullptr, ld_->ld_matched);
    EXPECT_EQ(nullptr, ld_->ld_error);
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_errno(ld_.get()));
    FreeMessages(partial);
  }
  FreeMessages(done);
}

TEST_F(ErrorsResult2Error, UndecodableResultIsDecodingError) {
  // The first row claims three content bytes but has two; the third announces a five-byte string
  // and then ends; the last has not even a tag. The sizes 4, 5, 7 and 0 all differ, so the size in
  // the trace identifies the row.
  const std::vector<std::vector<uint8_t>> bad = {
      {0x65, 0x03, 0x0a, 0x01},                    // cut short
      {0x65, 0x03, 0x04, 0x01, 0x41},              // code is not an integer
      {0x65, 0x05, 0x0a, 0x01, 0x00, 0x04, 0x05},  // string longer than the data
      {},
  };
  for (const auto& bytes : bad) {
    SCOPED_TRACE(bytes.size());
    LDAPMessage* msg = MakeMessage(0x65, bytes);
    EXPECT_EQ(LDAP_DECODING_ERROR, ldap_result2error(ld_.get(), msg, 0));
    EXPECT_EQ(LDAP_DECODING_ERROR, ldap_get_errno(ld_.get()));
    // A failed decode must not leave a partly read matched DN behind.
    EXPECT_EQ(nullptr, ld_->ld_matched);
    FreeMessages(msg);
  }
}

TEST_F(ErrorsResult2Error, FreeFlagReleasesChainEvenWhenUndecodable) {
  // Leak checking (ASan) shows a chain that is not freed.
  LDAPMessage* chain = MakeMessage(0x64, {0x64, 0x00});
  // The length byte promises one byte and none follows, so decoding fails after the chain has been
  // accepted as complete.
  MakeMessage(0x65, {0x65, 0x01}, chain);
  // With the flag set the chain belongs to the call even on failure, so it is neither read nor
  // freed afterwards.
  EXPECT_EQ(LDAP_DECODING_ERROR, ldap_result2error(ld_.get(), chain, 1));
  // A bind response, 0x61, is accepted as a final result just like the search result 0x65.
  LDAPMessage* ok = MakeMessage(0x61, ResultBytes(0x61, 0, "", ""));
  EXPECT_EQ(0, ldap_result2error(ld_.get(), ok, 1));
}

TEST_F(ErrorsResult2Error, PublicEntryRejectsMissingArguments) {
  LDAPMessage* msg = MakeMessage(0x65, ResultBytes(0x65, 0, "", ""));
  // Rejected calls do not take the message over; it is released at the end of the test.
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_result2error(nullptr, msg, 0));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_result2error(ld_.get(), nullptr, 0));
  FreeMessages(msg);
}

TEST_F(ErrorsResult2Error, PerrorPrintsCodeMatchedAndInfo) {
  LDAPMessage* msg = MakeMessage(0x65, ResultBytes(0x65, 32, "o=base", "entry missing"));
  ASSERT_EQ(32, ldap_result2error(ld_.get(), msg, 0));
  // Freed before printing, so ldap_perror has to work from the session's own copies of the matched
  // DN and text.
  FreeMessages(msg);
  std::string text;
  {
    StderrCapture capture;
    ldap_perror(ld_.get(), "search");
    text = capture.Text();
  }
  EXPECT_EQ(
      "search: No such object\n"
      "search: matched: o=base\n"
      "search: additional info: entry missing\n",
      text);
  // The frame does not disturb the code being reported.
  EXPECT_EQ(32, ldap_get_errno(ld_.get()));
}

TEST_F(ErrorsResult2Error, PerrorOnlyCodeLineWhenNoMatchedOrInfo) {
  // Empty matched DN and text count as missing: their lines are dropped rather than printed with
  // nothing after the label.
  LDAPMessage* msg = MakeMessage(0x65, ResultBytes(0x65, 49, "", ""));
  ASSERT_EQ(49, ldap_result2error(ld_.get(), msg, 0));
  FreeMessages(msg);
  StderrCapture capture;
  ldap_perror(ld_.get(), "bind");
  EXPECT_EQ("bind: Invalid credentials\n", capture.Text());
}

TEST_F(ErrorsResult2Error, PerrorUnknownCodeAndBadArguments) {
  // 15 is a gap in the code table. For such a code ldap_perror prints its own wording with the
  // number, and leaves out "o=x" and "text" although the message had both.
  LDAPMessage* msg = MakeMessage(0x65, ResultBytes(0x65, 15, "o=x", "text"));
  ASSERT_EQ(15, ldap_result2error(ld_.get(), msg, 0));
  FreeMessages(msg);
  StderrCapture capture;
  ldap_perror(ld_.get(), "op");
  ldap_perror(ld_.get(), nullptr);
  ldap_perror(nullptr, "op");
  // Spoils the marker at the start of the handle so that it no longer passes as a session. Exactly
  // four bytes are replaced and later put back, because the fixture still has to release this
  // handle.
  memcpy(ld_->ld_eyecatcher, "XXXX", 4);
  ldap_perror(ld_.get(), "damaged");
  memcpy(ld_->ld_eyecatcher, "LDAP", 4);
  // Read after all four calls, so a single line also proves that the null prefix, the null handle
  // and the damaged handle printed nothing.
  EXPECT_EQ("op: Not an LDAP errno 15\n", capture.Text());
}

// A lock failure prints nothing, traces the prefix, and leaves the code being
// reported in place of the frame's 129; so does ldap_result2error.
TEST_F(ErrorsResult2Error, PerrorLockFailureKeepsReportedCode) {
  LDAPMessage* msg = MakeMessage(0x65, ResultBytes(0x65, 49, "", ""));
  ASSERT_EQ(49, ldap_result2error(ld_.get(), msg, 0));
  FreeMessages(msg);
  // The mask is process state and is restored right after the call, or later tests would trace as
  // well.
  uint32_t saved_mask = ldap_trace_mask();
  std::string printed;
  std::string traced;
  {
    quarn::test::TraceCapture trace;
    StderrCapture capture;
    ldap_trace_set_mask(0xFFFF);
    // Locking fails from here until the switch is set back to 0, so only the call under test is
    // placed in between.
    ldap_lock_fail_for_testing(1);
    ldap_perror(ld_.get(), "locked-out");
    ldap_lock_fail_for_testing(0);
    ldap_trace_set_mask(saved_mask);
    // Both texts are copied out while the capture objects still exist; the checks run after they
    // are gone.
    printed = capture.Text();
    traced = trace.Text();
  }
  EXPECT_EQ("", printed);
  // Searches for the line instead of comparing the whole text, since the full mask lets other
  // trace lines through.
  EXPECT_NE(std::string::npos, traced.find("ldap_perror: locked-out\n"));
  EXPECT_EQ(49, ldap_get_errno(ld_.get()));

  // ldap_result2error reports the lock failure by its result alone.
  LDAPMessage* other = MakeMessage(0x65, ResultBytes(0x65, 32, "", ""));
  ldap_lock_fail_for_testing(1);
  int rc = ldap_result2error(ld_.get(), other, 0);
  ldap_lock_fail_for_testing(0);
  FreeMessages(other);
  // The caller gets the local error, not the 32 in the message, which was never evaluated. The
  // session still holds 49 from the earlier result.
  EXPECT_EQ(LDAP_LOCAL_ERROR, rc);
  EXPECT_EQ(49, ldap_get_errno(ld_.get()));
}

}  // namespace

namespace {

// Fills the struct with pointers to the given strings and allocates nothing, so the result must
// not go to ldap_controls_free. The length comes from size(), so zero bytes inside the value
// count.
LDAPControl PwdControl(const std::string& value, const char* oid = LDAP_CONTROL_PWDPOLICY) {
  LDAPControl c;
  c.ldctl_oid = const_cast<char*>(oid);
  c.ldctl_value.bv_len = value.size();
  c.ldctl_value.bv_val = const_cast<char*>(value.data());
  c.ldctl_iscritical = 0;
  return c;
}

TEST(ErrorsPwdPolicy, ControlToTableIndex) {
  struct Row {
    const char* name;
    // Rows give the byte count explicitly, because a plain literal would end at the first zero
    // byte: 30 00 would shrink to one byte.
    std::string value;
    int rc;
    // Index into the policy texts. Warnings take 1 and 2, and errors follow from 3, so error 0
    // gives 3, error 1 gives 4 and error 8 gives 11.
    int index;
    // The warning's value: in the expiration row the bytes 01 2c are 1 * 256 + 44 = 300. It is 0
    // when an error decides the index, even if a warning of 5 came along.
    long number;
  } rows[] = {
      {"nothing to say", std::string("\x30\x00", 2), 0, 0, 0},
      {"time before expiration", std::string("\x30\x06\xa0\x04\x80\x02\x01\x2c", 8), 0, 1, 300},
      {"grace logins", std::string("\x30\x05\xa0\x03\x81\x01\x02", 7), 0, 2, 2},
      {"password expired", std::string("\x30\x03\x81\x01\x00", 5), 0, 3, 0},
      {"in history", std::string("\x30\x03\x81\x01\x08", 5), 0, 11, 0},
      {"warning and error: error wins", std::string("\x30\x08\xa0\x03\x81\x01\x05\x81\x01\x01", 10),
       0, 4, 0},
      {"unknown warning choice", std::string("\x30\x05\xa0\x03\x82\x01\x02", 7),
       LDAP_DECODING_ERROR, -7, -7},
      {"not a sequence", std::string("\x04\x00", 2), LDAP_DECODING_ERROR, -7, -7},
      {"negative error", std::string("\x30\x03\x81\x01\xff", 5), LDAP_DECODING_ERROR, -7, -7},
      {"cut short", std::string("\x30\x05\xa0\x03\x80\x02", 6), LDAP_DECODING_ERROR, -7, -7},
      {"empty value", std::string(), LDAP_DECODING_ERROR, -7, -7},
  };
  auto ld = NewHandle();
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    // A foreign control comes first, so the parser must select by OID and not by position.
    LDAPControl other = PwdControl("x", "1.2.3");
    LDAPControl pwd = PwdControl(r.value);
    LDAPControl* ctrls[] = {&other, &pwd, nullptr};
    // The markers match the -7 in the failing rows, which shows that a decoding error leaves both
    // outputs untouched. For the successful rows they prove that the outputs were written, zeros
    // included.
    int index = -7;
    long number = -7;
    EXPECT_EQ(r.rc, ldap_parse_pwdpolicy_control(ld.get(), ctrls, &index, &number));
    EXPECT_EQ(r.index, index);
    EXPECT_EQ(r.number, number);
  }
  // The index leads to the message.
  EXPECT_STREQ("Error, Password in History", ldap_pwdpolicy_err2string(11));
}

TEST(ErrorsPwdPolicy, MissingControlOrArguments) {
  auto ld = NewHandle();
  LDAPControl other = PwdControl("x", "1.2.3");
  LDAPControl* ctrls[] = {&other, nullptr};
  int index = 0;
  long number = 0;
  // A list without the policy control and a null list give the same answer: the server sent no
  // policy information, which is not a misuse of the call.
  EXPECT_EQ(LDAP_CONTROL_NOT_FOUND, ldap_parse_pwdpolicy_control(ld.get(), ctrls, &index, &number));
  EXPECT_EQ(LDAP_CONTROL_NOT_FOUND,
            ldap_parse_pwdpolicy_control(ld.get(), nullptr, &index, &number));
  // This list lacks the control as well, so the result shows that arguments are checked before the
  // search begins.
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_parse_pwdpolicy_control(ld.get(), ctrls, nullptr, &number));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_parse_pwdpolicy_control(nullptr, ctrls, &index, &number));
}

}  // namespace
