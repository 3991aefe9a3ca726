// Searches against the fixture's slapd: the filter forms return exactly the
// expected entries, the accessors read real entries, URL searches, paged
// results and server-side sorting.
#include <gtest/gtest.h>
#include <sys/time.h>

#include <algorithm>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "ldap.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Searches a real directory server shared by the tests, and compares the results with entries
// known in advance. Each test opens its own session in SetUp(); People() and PeopleRange() build
// the expected DNs, while Search() runs a query and Dns() reduces its result to a set of names.
// Tests that look at controls, values or order call the library directly and free what it returns.
// The expectations depend on the fixture's data, so a change to its users or certificates has to
// be followed here.
constexpr char kBase[] = "dc=example,dc=com";
// Doubles as a search base and as an expected DN, so its spelling has to match what the server
// returns to the letter.
constexpr char kPeople[] = "ou=People,dc=example,dc=com";

// The number is padded to two digits, so People(7) gives "uid=user07,ou=People,dc=example,dc=com".
// That is 38 characters, well within the buffer.
std::string People(int n) {
  char buf[64];
  snprintf(buf, sizeof buf, "uid=user%02d,ou=People,dc=example,dc=com", n);
  return buf;
}

// Both ends are included: PeopleRange(10, 19) holds ten DNs. A range whose start lies above its
// end is empty.
std::set<std::string> PeopleRange(int from, int to) {
  std::set<std::string> out;
  for (int i = from; i <= to; ++i) out.insert(People(i));
  return out;
}

class SearchSlapd : public ::testing::Test {
 protected:
  void SetUp() override {
    Slapd& s = Slapd::Shared();
    ld_ = NewHandle(s.host().c_str(), s.port(), kInitVersion);
    // A fatal failure in SetUp() keeps the test body from running, so the tests can use ld_
    // without checking it.
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ld_.reset(); }

  // DNs of the entries a search returns; the code goes to *rc.
  std::set<std::string> Dns(LDAPMessage* res) {
    // A set forgets order and duplicates. An entry returned twice would go unnoticed here, which
    // is why the paged test counts DNs in a map instead.
    std::set<std::string> out;
    for (LDAPMessage* e = ldap_first_entry(ld_.get(), res); e != nullptr;
         e = ldap_next_entry(ld_.get(), e)) {
      char* dn = ldap_get_dn(ld_.get(), e);
      if (dn != nullptr) out.insert(dn);
      ldap_memfree(dn);
    }
    return out;
  }

  std::set<std::string> Search(const char* base, int scope, const char* filter, int* rc,
                               char** attrs = nullptr) {
    // Starts as null, so a search that fails without storing a result does not leave a wild
    // pointer for the two calls below.
    LDAPMessage* res = nullptr;
    *rc = ldap_search_s(ld_.get(), base, scope, filter, attrs, 0, &res);
    // The names are copied into strings before the result is freed. This also runs after a failed
    // search, so callers have to look at *rc to tell failure from no match.
    std::set<std::string> dns = Dns(res);
    ldap_msgfree(res);
    return dns;
  }

  Handle ld_;
};

TEST_F(SearchSlapd, FilterFormsReturnTheExpectedEntries) {
  using pki::kAliceDn;
  using pki::kBobDn;
  using pki::kCarolDn;
  using pki::kDaveDn;
  struct Row {
    const char* base;
    int scope;
    const char* filter;
    std::set<std::string> expected;
  };
  // The fixture's numbered users run from user01 to user50.
  std::set<std::string> all_people = PeopleRange(1, 50);
  std::set<std::string> people_and_ou = all_people;
  // Besides the 50 users, the filters that match on DN components or on a creation time also find
  // the ou=People entry itself, which makes 51.
  people_and_ou.insert(kPeople);
  // Some rows turn on one detail. "(cn=User 1*)" finds 10 to 19 but not user01, whose cn is "User
  // 01". "\2a" is an escaped star, so "(uid=user0\2a)" looks for a literal "*" and finds nothing,
  // whereas "\75" is just "u". With ":dn:" the components of the DN count as well, so
  // "(ou:dn:=People)" finds every user below ou=People; without it only the ou entry matches.
  const Row rows[] = {
      {kBase, LDAP_SCOPE_SUBTREE, "(uid=user07)", {People(7)}},
      {kBase, LDAP_SCOPE_SUBTREE, "uid=user07", {People(7)}},
      {kBase, LDAP_SCOPE_SUBTREE, "  ( uid = user07 )  ", {}},  // attribute "uid " unknown
      {kBase, LDAP_SCOPE_SUBTREE, "(UID=USER07)", {People(7)}},
      {kBase,
       LDAP_SCOPE_SUBTREE,
       "(&(objectClass=inetOrgPerson)(|(uid=user01)(uid=user02)))",
       {People(1), People(2)}},
      {kBase, LDAP_SCOPE_SUBTREE, "(cn=User 1*)", PeopleRange(10, 19)},
      {kBase, LDAP_SCOPE_SUBTREE, "(sn=*ber0*)", PeopleRange(1, 9)},
      {kBase,
       LDAP_SCOPE_SUBTREE,
       "(cn=User*2*)",
       {People(2), People(12), People(20), People(21), People(22), People(23), People(24),
        People(25), People(26), People(27), People(28), People(29), People(32), People(42)}},
      {kBase, LDAP_SCOPE_SUBTREE, "(sn=*er50)", {People(50)}},
      {kBase, LDAP_SCOPE_SUBTREE, "(uid=user0\\2a)", {}},
      {kBase, LDAP_SCOPE_SUBTREE, "(uid=\\75ser33)", {People(33)}},
      {kPeople, LDAP_SCOPE_ONELEVEL, "(uid=*)", all_people},
      {kPeople, LDAP_SCOPE_SUBTREE, "(!(objectClass=inetOrgPerson))", {kPeople}},
      {kBase, LDAP_SCOPE_SUBTREE, "(&(uid=user4*)(!(uid=user40)))", PeopleRange(41, 49)},
      {kBase, LDAP_SCOPE_SUBTREE, "(|(cn=Alice Able)(cn=Bob Baker))", {kAliceDn, kBobDn}},
      {kBase, LDAP_SCOPE_SUBTREE, "(userCertificate;binary=*)", {kAliceDn, kBobDn, kCarolDn}},
      {kBase, LDAP_SCOPE_SUBTREE, "(&(cn=*)(telephoneNumber=*))", {kDaveDn}},
      {kPeople, LDAP_SCOPE_SUBTREE, "(createTimestamp>=19700101000000Z)", people_and_ou},
      {kPeople, LDAP_SCOPE_SUBTREE, "(createTimestamp<=19700101000000Z)", {}},
      {kBase, LDAP_SCOPE_SUBTREE, "(cn:caseExactMatch:=User 01)", {People(1)}},
      {kBase, LDAP_SCOPE_SUBTREE, "(cn:caseExactMatch:=user 01)", {}},
      {kBase, LDAP_SCOPE_SUBTREE, "(cn:2.5.13.5:=User 02)", {People(2)}},
      {kBase, LDAP_SCOPE_SUBTREE, "(cn:2.5.13.2:=user 03)", {People(3)}},
      {kPeople, LDAP_SCOPE_SUBTREE, "(ou:dn:caseIgnoreMatch:=people)", people_and_ou},
      {kPeople, LDAP_SCOPE_SUBTREE, "(ou:caseIgnoreMatch:=people)", {kPeople}},
      {kPeople, LDAP_SCOPE_SUBTREE, "(:dn:2.5.13.2:=People)", people_and_ou},
      // As people write them: DN components without a rule, a type alone.
      {kPeople, LDAP_SCOPE_SUBTREE, "(ou:dn:=People)", people_and_ou},
      {kPeople, LDAP_SCOPE_SUBTREE, "(ou:=people)", {kPeople}},
      {kBase, LDAP_SCOPE_SUBTREE, "(uid:=user07)", {People(7)}},
  };
  for (const Row& r : rows) {
    // Names the filter in a failure message, since the checks below are shared by the rows.
    SCOPED_TRACE(r.filter);
    int rc = -1;
    std::set<std::string> got = Search(r.base, r.scope, r.filter, &rc);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    EXPECT_EQ(got, r.expected);
  }
}

TEST_F(SearchSlapd, BadFiltersAndParametersSendNothing) {
  // Not null, so that the check below proves a refused search clears the caller's pointer.
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(1);
  EXPECT_EQ(ldap_search_s(ld_.get(), kBase, LDAP_SCOPE_SUBTREE, "(cn=\\zz)", nullptr, 0, &res),
            LDAP_FILTER_ERROR);
  EXPECT_EQ(res, nullptr);
  // One above and, in the next call, one below the valid scopes 0 to 2.
  EXPECT_EQ(ldap_search_s(ld_.get(), kBase, 3, "(cn=*)", nullptr, 0, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_s(ld_.get(), kBase, -1, "(cn=*)", nullptr, 0, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_s(ld_.get(), kBase, 0, nullptr, nullptr, 0, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_s(ld_.get(), kBase, 0, "(cn=*)", nullptr, 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_s(nullptr, kBase, 0, "(cn=*)", nullptr, 0, &res), LDAP_PARAM_ERROR);
  // The asynchronous form returns a message id, so a failure shows as -1 and its cause has to be
  // read from the session.
  EXPECT_EQ(ldap_search(ld_.get(), kBase, 0, "(&(cn=x)", nullptr, 0), -1);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_FILTER_ERROR);
  // After the refusals the session still works.
  int rc = -1;
  EXPECT_EQ(Search(kBase, LDAP_SCOPE_SUBTREE, "(uid=user05)", &rc),
            (std::set<std::string>{People(5)}));
  EXPECT_EQ(rc, 0);
}

TEST_F(SearchSlapd, ErrorResultsComeWithTheirChain) {
  LDAPMessage* res = nullptr;
  // The server itself answers this one, so unlike a refusal by the library there is a result
  // message to hand back along with the error code.
  EXPECT_EQ(ldap_search_s(ld_.get(), "ou=Nowhere,dc=example,dc=com", LDAP_SCOPE_BASE,
                          "(objectClass=*)", nullptr, 0, &res),
            LDAP_NO_SUCH_OBJECT);
  ASSERT_NE(res, nullptr) << "the result stays with the caller";
  // The chain holds just the final result message, which does not count as an entry.
  EXPECT_EQ(ldap_count_entries(ld_.get(), res), 0);
  ldap_msgfree(res);

  // A size limit below the number of matches: 4 with the entries sent.
  res = nullptr;
  // 50 users match, but the limit of 5 travels with the request: the server sends five entries and
  // then ends the search with the error.
  EXPECT_EQ(ldap_search_ext_s(ld_.get(), kPeople, LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0,
                              nullptr, nullptr, nullptr, 5, &res),
            LDAP_SIZELIMIT_EXCEEDED);
  EXPECT_EQ(ldap_count_entries(ld_.get(), res), 5);
  ldap_msgfree(res);
}

TEST_F(SearchSlapd, AccessorsOverRealEntries) {
  const PkiFiles& files = Pki();
  // Asking for one attribute makes the iteration predictable: one name, then null.
  char attr[] = "userCertificate;binary";
  char* attrs[] = {attr, nullptr};
  LDAPMessage* res = nullptr;
  ASSERT_EQ(
      ldap_search_s(ld_.get(), pki::kCarolDn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &res),
      0);
  LDAPMessage* e = ldap_first_entry(ld_.get(), res);
  ASSERT_NE(e, nullptr);
  BerElement* it = nullptr;
  char* name = ldap_first_attribute(ld_.get(), e, &it);
  ASSERT_NE(name, nullptr);
  EXPECT_STREQ(name, "userCertificate;binary");
  ldap_memfree(name);
  EXPECT_EQ(ldap_next_attribute(ld_.get(), e, it), nullptr);
  ldap_ber_free(it, 0);
  // The lookup ignores case in the option after the semicolon as well as in the name.
  struct berval** v = ldap_get_values_len(ld_.get(), e, "USERCERTIFICATE;BINARY");
  ASSERT_EQ(ldap_count_values_len(v), 2);
  // Compared as sets, since LDAP gives the values of an attribute no order.
  std::set<std::string> got, want;
  // Copied by length, because DER may contain zero bytes at which a C string would end.
  for (int i = 0; i < 2; ++i) got.insert(std::string(v[i]->bv_val, v[i]->bv_len));
  for (const char* f : {"carol-1.der", "carol-2.der"}) {
    std::vector<uint8_t> der = files.Read(f);
    want.insert(std::string(der.begin(), der.end()));
  }
  EXPECT_EQ(got, want);
  ldap_value_free_len(v);
  ldap_msgfree(res);

  // Binary value that is no DER, with its exact length.
  char photo[] = "jpegPhoto";
  char* pattrs[] = {photo, nullptr};
  ASSERT_EQ(ldap_search_s(ld_.get(), pki::kBrokenValueDn, LDAP_SCOPE_BASE, "(objectClass=*)",
                          pattrs, 0, &res),
            0);
  // The value is returned as it was stored; reading it does not involve parsing its content.
  v = ldap_get_values_len(ld_.get(), ldap_first_entry(ld_.get(), res), "jpegphoto");
  ASSERT_EQ(ldap_count_values_len(v), 1);
  std::vector<uint8_t> raw = files.Read("not-der.bin");
  EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), std::string(raw.begin(), raw.end()));
  ldap_value_free_len(v);
  ldap_msgfree(res);

  // Attributes only: names without values.
  ASSERT_EQ(ldap_search_st(ld_.get(), People(9).c_str(), LDAP_SCOPE_BASE, "(objectClass=*)",
                           nullptr, 1, nullptr, &res),
            0);
  e = ldap_first_entry(ld_.get(), res);
  // With names only, the attribute is present in the entry but brings no values.
  char** mail = ldap_get_values(ld_.get(), e, "mail");
  EXPECT_EQ(ldap_count_values(mail), 0);
  ldap_value_free(mail);
  // A lower bound is enough: the names must still arrive when the values are left out.
  EXPECT_GE(ldap_count_attributes(ld_.get(), e), 4);
  ldap_msgfree(res);
}

TEST_F(SearchSlapd, TimeLimitGivenToTheWait) {
  // A limit that does not run out must leave the result untouched: user10 to user19, ten entries.
  struct timeval tv = {10, 0};
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_st(ld_.get(), kPeople, LDAP_SCOPE_ONELEVEL, "(uid=user1*)", nullptr, 0, &tv,
                           &res),
            0);
  EXPECT_EQ(ldap_count_entries(ld_.get(), res), 10);
  ldap_msgfree(res);
}

TEST_F(SearchSlapd, PagedSearchReturnsEveryEntryOnce) {
  std::map<std::string, int> seen;
  // Null asks for the first page; afterwards it carries the server's position from one round to
  // the next.
  struct berval* cookie = nullptr;
  int pages = 0;
  for (;;) {
    LDAPControl* page = nullptr;
    // Asks for pages of 7 entries and marks the control critical, so a server without paging has
    // to refuse instead of sending everything at once.
    ASSERT_EQ(ldap_create_page_control(ld_.get(), 7, cookie, 1, &page), 0);
    // The old cookie is freed before the control is sent, so the control must already hold its own
    // encoding of it.
    ber_bvfree(cookie);
    cookie = nullptr;
    LDAPControl* sctrls[] = {page, nullptr};
    int msgid = -1;
    ASSERT_EQ(ldap_search_ext(ld_.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                              sctrls, nullptr, nullptr, 0, &msgid),
              0);
    // The request has gone out by now, so the control is no longer needed.
    ldap_control_free(page);
    LDAPMessage* res = nullptr;
    // The 1 waits for the complete answer to this request, so the page's entries and its final
    // result arrive as one chain.
    ASSERT_EQ(ldap_result(ld_.get(), msgid, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
    int n = 0;
    for (LDAPMessage* e = ldap_first_entry(ld_.get(), res); e != nullptr;
         e = ldap_next_entry(ld_.get(), e)) {
      char* dn = ldap_get_dn(ld_.get(), e);
      // A new DN starts at zero, so an entry sent on two pages ends up with a count of 2 and fails
      // the check after the loop.
      ++seen[dn];
      ldap_memfree(dn);
      ++n;
    }
    EXPECT_LE(n, 7);
    int code = -1;
    LDAPControl** rctrls = nullptr;
    // The last argument makes this call free res, so the entries have to be read before it and
    // there is no ldap_msgfree() afterwards.
    ASSERT_EQ(ldap_parse_result(ld_.get(), res, &code, nullptr, nullptr, nullptr, &rctrls, 1), 0);
    ASSERT_EQ(code, 0);
    unsigned long total = 0;
    ASSERT_EQ(ldap_parse_page_control(ld_.get(), rctrls, &total, &cookie), 0);
    ldap_controls_free(rctrls);
    ++pages;
    // Ends the test if the server's cookie never becomes empty, which would otherwise loop
    // forever.
    ASSERT_LT(pages, 100);
    // An empty cookie marks the last page. It is still an allocated value, hence the free after
    // the loop.
    if (cookie == nullptr || cookie->bv_len == 0) break;
  }
  ber_bvfree(cookie);
  // Adding 6 before dividing by 7 rounds up: 14 entries need 20 / 7 = 2 pages, 15 need 21 / 7 = 3.
  EXPECT_EQ(pages, (pki::kEntryCount + 6) / 7);
  EXPECT_EQ(static_cast<int>(seen.size()), pki::kEntryCount);
  for (const auto& [dn, count] : seen) EXPECT_EQ(count, 1) << dn;
  EXPECT_EQ(seen.count(People(50)), 1u);
}

TEST_F(SearchSlapd, ServerSideSortInReverse) {
  LDAPSortKey** keys = nullptr;
  // The leading "-" reverses the order, and the name after the colon is the matching rule to sort
  // by.
  ASSERT_EQ(ldap_create_sort_keylist(&keys, "-sn:caseIgnoreOrderingMatch"), 0);
  LDAPControl* sort = nullptr;
  ASSERT_EQ(ldap_create_sort_control(ld_.get(), keys, 1, &sort), 0);
  // The key list may go once the control has been made from it.
  ldap_free_sort_keylist(keys);
  LDAPControl* sctrls[] = {sort, nullptr};
  LDAPMessage* res = nullptr;
  char sn[] = "sn";
  char* attrs[] = {sn, nullptr};
  int rc = ldap_search_ext_s(ld_.get(), kPeople, LDAP_SCOPE_ONELEVEL, "(uid=user1*)", attrs, 0,
                             sctrls, nullptr, nullptr, 0, &res);
  // Freed before the assertion on rc, which would leave the function and skip any clean-up after
  // it.
  ldap_control_free(sort);
  if (rc != 0) ldap_msgfree(res);
  ASSERT_EQ(rc, 0);
  std::vector<std::string> order;
  for (LDAPMessage* e = ldap_first_entry(ld_.get(), res); e != nullptr;
       e = ldap_next_entry(ld_.get(), e)) {
    char** v = ldap_get_values(ld_.get(), e, "sn");
    ASSERT_EQ(ldap_count_values(v), 1);
    order.push_back(v[0]);
    ldap_value_free(v);
  }
  std::vector<std::string> want;
  // Counts down from Number19 to Number10. The comparison is of vectors, so it checks the order as
  // well as the content.
  for (int i = 19; i >= 10; --i) want.push_back("Number" + std::to_string(i));
  EXPECT_EQ(order, want);
  int code = -1;
  LDAPControl** rctrls = nullptr;
  // Frees res through its last argument, which is why the surnames were collected first.
  ASSERT_EQ(ldap_parse_result(ld_.get(), res, &code, nullptr, nullptr, nullptr, &rctrls, 1), 0);
  EXPECT_EQ(code, 0);
  // Starts at a value other than 0, so the check below shows that the server's sort result was
  // really read.
  unsigned long sort_result = 99;
  char* bad_attr = nullptr;
  ASSERT_EQ(ldap_parse_sort_control(ld_.get(), rctrls, &sort_result, &bad_attr), 0);
  EXPECT_EQ(sort_result, 0u);
  EXPECT_EQ(bad_attr, nullptr);
  ldap_controls_free(rctrls);
}

TEST_F(SearchSlapd, CriticalClientControlRefused) {
  // The last argument marks the control critical. Client controls are meant for the library
  // itself, which has to refuse a critical one it does not know.
  LDAPControl* c = ldap_alloc_control("1.2.3.4", 0, nullptr, 1);
  LDAPControl* cctrls[] = {c, nullptr};
  int msgid = 0;
  EXPECT_EQ(ldap_search_ext(ld_.get(), kBase, 0, "(objectClass=*)", nullptr, 0, nullptr, cctrls,
                            nullptr, 0, &msgid),
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  ldap_control_free(c);
}

}  // namespace
}  // namespace quarn::test
