// The compare operation against slapd, and the walk over every message of a
// result.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Checks the compare calls and the message walk against the shared slapd, with a new version 3
// session for each test. The compare table sends every row through the blocking, asynchronous and
// string forms and expects one result code from all of them. A second test leaves out one argument
// at a time, then sends a critical control the server refuses. The last counts and walks the
// messages of a search and compares them with the entry walk.
class Compat : public ::testing::Test {
 protected:
  // A failed ASSERT here makes gtest skip the test body, so the tests can use ld_ without checking
  // it.
  void SetUp() override {
    LDAP* raw = nullptr;
    ASSERT_EQ(ldap_initialize(&raw, Slapd::Shared().url().c_str()), 0);
    ld_.reset(raw);
    int version = LDAP_VERSION3;
    ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &version), 0);
  }
  Handle ld_;
};

// rc is the code expected from every form of the call. value is a std::string so that its length,
// not a NUL byte, sets bv_len.
struct CompareRow {
  const char* note;
  std::string dn;
  const char* attr;
  std::string value;
  int rc;
};

TEST_F(Compat, CompareAnswersInTheResultCode) {
  const CompareRow rows[] = {
      {"equal", pki::kCarolDn, "cn", "Carol Cole", LDAP_COMPARE_TRUE},
      {"matching rule ignores case", pki::kCarolDn, "cn", "carol COLE", LDAP_COMPARE_TRUE},
      {"different", pki::kCarolDn, "cn", "Carol Cola", LDAP_COMPARE_FALSE},
      {"UTF-8 text", pki::kCarolDn, "cn", "Carol C\xc3\xb6le", LDAP_COMPARE_FALSE},
      {"missing entry", "cn=Nobody,ou=PKI,dc=example,dc=com", "cn", "x", LDAP_NO_SUCH_OBJECT},
      {"unknown attribute", pki::kCarolDn, "quarnNoSuchType", "x", LDAP_UNDEFINED_TYPE},
  };
  for (const CompareRow& row : rows) {
    SCOPED_TRACE(row.note);
    // bv only borrows the row's bytes; the const_cast is there because bv_val is not a const
    // pointer.
    struct berval bv = {static_cast<ber_len_t>(row.value.size()),
                        const_cast<char*>(row.value.data())};
    EXPECT_EQ(ldap_compare_ext_s(ld_.get(), row.dn.c_str(), row.attr, &bv, nullptr, nullptr),
              row.rc);
    // Asynchronously: the result arrives as a compare response.
    int msgid = -1;
    // Here 0 only says that the request was sent; the outcome, such as LDAP_COMPARE_FALSE, comes
    // with the response to msgid.
    ASSERT_EQ(ldap_compare_ext(ld_.get(), row.dn.c_str(), row.attr, &bv, nullptr, nullptr, &msgid),
              0);
    LDAPMessage* res = nullptr;
    EXPECT_EQ(ldap_result(ld_.get(), msgid, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_COMPARE);
    // The 1 frees res, so nothing else may release it.
    EXPECT_EQ(ldap_result2error(ld_.get(), res, 1), row.rc);
    // The string forms take the value's length from its terminating NUL, so a value with a NUL
    // inside would be cut short and could give another code.
    if (row.value.find('\0') == std::string::npos) {
      // The string forms.
      EXPECT_EQ(ldap_compare_s(ld_.get(), row.dn.c_str(), row.attr, row.value.c_str()), row.rc);
      int id = ldap_compare(ld_.get(), row.dn.c_str(), row.attr, row.value.c_str());
      // ldap_compare returns the message id itself, or -1 on failure, so a positive id is needed
      // before waiting for it.
      ASSERT_GT(id, 0);
      Message done;
      EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 10000, &done), LDAP_RES_COMPARE);
      // Here the 0 leaves the message to done, which still owns it.
      EXPECT_EQ(ldap_result2error(ld_.get(), done.get(), 0), row.rc);
    }
  }
}

TEST_F(Compat, CompareRefusesMissingArguments) {
  struct berval bv = {1, const_cast<char*>("x")};
  // A length of 3 with no bytes behind it must be refused, not read.
  struct berval broken = {3, nullptr};
  int msgid = 0;
  EXPECT_EQ(ldap_compare_ext_s(ld_.get(), nullptr, "cn", &bv, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare_ext_s(ld_.get(), pki::kCarolDn, nullptr, &bv, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare_ext_s(ld_.get(), pki::kCarolDn, "cn", nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare_ext_s(ld_.get(), pki::kCarolDn, "cn", &broken, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare_ext(ld_.get(), pki::kCarolDn, "cn", &bv, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare_ext(nullptr, pki::kCarolDn, "cn", &bv, nullptr, nullptr, &msgid),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare_s(ld_.get(), pki::kCarolDn, "cn", nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare(ld_.get(), pki::kCarolDn, "cn", nullptr), -1);
  // ldap_compare can only return -1, so the reason is read from the handle, before another call on
  // it can replace the code. With a null handle, as in the next check, -1 is all there is.
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_compare(nullptr, pki::kCarolDn, "cn", "x"), -1);
  // A critical control the server does not know fails the compare.
  char oid[] = "1.3.6.1.4.1.99999.1";
  // The last member, 1, marks the control critical: the server must then refuse the operation
  // instead of ignoring the unknown OID.
  LDAPControl critical = {oid, {0, nullptr}, 1};
  LDAPControl* controls[] = {&critical, nullptr};
  EXPECT_EQ(ldap_compare_ext_s(ld_.get(), pki::kCarolDn, "cn", &bv, controls, nullptr),
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
}

TEST_F(Compat, MessageWalkSeesEveryMessageInOrder) {
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_ext_s(ld_.get(), pki::kIssuingCaDn, LDAP_SCOPE_ONELEVEL, "(cn=*)", nullptr,
                              0, nullptr, nullptr, nullptr, 0, &res),
            0);
  Message owned(res);
  const int entries = ldap_count_entries(ld_.get(), res);
  // With a single entry the walk would say little about order.
  ASSERT_GT(entries, 1);
  // The extra message is the search result that closes the chain: 3 entries make 4 messages.
  EXPECT_EQ(ldap_count_messages(ld_.get(), res), entries + 1);
  std::vector<int> types;
  for (LDAPMessage* m = ldap_first_message(ld_.get(), res); m != nullptr;
       m = ldap_next_message(ld_.get(), m)) {
    types.push_back(ldap_msgtype(m));
  }
  std::vector<int> want(entries, LDAP_RES_SEARCH_ENTRY);
  want.push_back(LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(types, want);
  // The entries among them are those the entry walk finds.
  EXPECT_EQ(ldap_first_message(ld_.get(), res), ldap_first_entry(ld_.get(), res));

  // A null message is an empty chain, giving null or 0, while a null handle is an error, which the
  // count reports as -1.
  EXPECT_EQ(ldap_first_message(ld_.get(), nullptr), nullptr);
  EXPECT_EQ(ldap_next_message(ld_.get(), nullptr), nullptr);
  EXPECT_EQ(ldap_count_messages(ld_.get(), nullptr), 0);
  EXPECT_EQ(ldap_count_messages(nullptr, res), -1);
  EXPECT_EQ(ldap_first_message(nullptr, res), nullptr);
}

}  // namespace
}  // namespace quarn::test
