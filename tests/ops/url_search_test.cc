// Searches by LDAP URL against the fixture's slapd.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "ldap.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Runs searches whose base, attributes, scope and filter come from an LDAP URL, against the shared
// directory server. HostUrl() builds URLs that name the server, while URLs without a host rely on
// the host list of the session they are used with. Entries() turns a result into DNs with their
// attribute names, so that a test can see which fields of the URL took effect. The synchronous,
// timed and asynchronous calls are covered, along with URLs that are refused.
class UrlSearchSlapd : public ::testing::Test {
 protected:
  void SetUp() override {
    server_ = &Slapd::Shared();
    // The session's default host is the fixture: host-less URLs go there.
    ld_ = NewHandle(server_->host().c_str(), server_->port(), kInitVersion);
    ASSERT_NE(ld_, nullptr);
  }
  void TearDown() override { ld_.reset(); }
  // Adds the slash after the port, so `rest` starts with the DN.
  std::string HostUrl(const std::string& rest) {
    return "ldap://127.0.0.1:" + std::to_string(server_->port()) + "/" + rest;
  }
  // DN -> sorted attribute names of every entry.
  std::vector<std::pair<std::string, std::set<std::string>>> Entries(LDAPMessage* res) {
    // A vector keeps the order of arrival, so the first element is the first entry the server
    // sent.
    std::vector<std::pair<std::string, std::set<std::string>>> out;
    for (LDAPMessage* e = ldap_first_entry(ld_.get(), res); e != nullptr;
         e = ldap_next_entry(ld_.get(), e)) {
      char* dn = ldap_get_dn(ld_.get(), e);
      std::set<std::string> names;
      BerElement* it = nullptr;
      for (char* a = ldap_first_attribute(ld_.get(), e, &it); a != nullptr;
           a = ldap_next_attribute(ld_.get(), e, it)) {
        // The set keeps its own copy, so the name can be freed right away; the same goes for dn
        // below.
        names.insert(a);
        ldap_memfree(a);
      }
      // Freed once per entry, as the next entry starts an iterator of its own.
      ldap_ber_free(it, 0);
      out.emplace_back(dn, names);
      ldap_memfree(dn);
    }
    return out;
  }
  Slapd* server_ = nullptr;
  Handle ld_;
};

TEST_F(UrlSearchSlapd, UrlFieldsDriveTheSearch) {
  struct Row {
    std::string url;
    int entries;
    std::set<std::string> attrs;  // of the first entry; empty: not checked
  };
  // Fields left out take defaults. "uid=user05,...?sn" has no scope and reads that one entry, and
  // an empty attribute field asks for no particular attributes. "%20" is decoded before the filter
  // is used, so "User%204*" searches for "User 4*" and finds user40 to user49.
  const Row rows[] = {
      {HostUrl("ou=People,dc=example,dc=com?uid,mail?one?(uid=user1*)"), 10, {"uid", "mail"}},
      {HostUrl("uid=user05,ou=People,dc=example,dc=com?sn"), 1, {"sn"}},
      {HostUrl("ou=People,dc=example,dc=com??sub?(|(uid=user01)(uid=user02))"), 2, {}},
      {HostUrl("ou=People,dc=example,dc=com??one?uid=user44"), 1, {}},
      {HostUrl("ou=People,dc=example,dc=com?cn?base"), 1, {}},
      {HostUrl("ou=People,dc=example,dc=com?cn?sub?(cn=User%204*)"), 10, {"cn"}},
      {"ldap:///ou=People,dc=example,dc=com?uid?one?(uid=user2*)", 10, {"uid"}},
      {"ldap:///cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?"
       "certificateRevocationList;binary",
       1,
       {"certificateRevocationList;binary"}},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    LDAPMessage* res = nullptr;
    EXPECT_EQ(ldap_url_search_s(ld_.get(), r.url.c_str(), 0, &res), 0);
    auto entries = Entries(res);
    EXPECT_EQ(static_cast<int>(entries.size()), r.entries);
    // The emptiness check on entries keeps a search that found nothing from reading past the end;
    // the count above has already reported it.
    if (!r.attrs.empty() && !entries.empty()) {
      EXPECT_EQ(entries[0].second, r.attrs);
    }
    ldap_msgfree(res);
  }
}

TEST_F(UrlSearchSlapd, HostLessUrlUsesTheDefaultHostList) {
  // A default host written as a list with ports: the first entry is down.
  std::string hosts = "127.0.0.1:1 127.0.0.1:" + std::to_string(server_->port());
  // Uses a session of its own, because the one from SetUp() knows a single host. The ports are
  // part of the list, so the second argument is 0.
  LDAP* ld = ldap_init(hosts.c_str(), 0);
  ASSERT_NE(ld, nullptr);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(
      ldap_url_search_s(ld, "ldap:///ou=People,dc=example,dc=com?uid?one?(uid=user4*)", 0, &res),
      0);
  EXPECT_EQ(ldap_count_entries(ld, res), 10);
  ldap_msgfree(res);
  ldap_unbind(ld);
}

TEST_F(UrlSearchSlapd, CrlDistributionPointOfACertificate) {
  LDAPMessage* res = nullptr;
  // The URL is used just as the fixture gives it, with a null time-out.
  ASSERT_EQ(ldap_url_search_st(ld_.get(), pki::kAliceCrlDpUrl, 0, nullptr, &res), 0);
  LDAPMessage* e = ldap_first_entry(ld_.get(), res);
  ASSERT_NE(e, nullptr);
  struct berval** v = ldap_get_values_len(ld_.get(), e, "certificateRevocationList;binary");
  ASSERT_EQ(ldap_count_values_len(v), 1);
  std::vector<uint8_t> crl = Pki().Read("issuing-crl.der");
  // The bytes must equal the CRL file, so the value passes through without being re-encoded.
  EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), std::string(crl.begin(), crl.end()));
  ldap_value_free_len(v);
  ldap_msgfree(res);
}

TEST_F(UrlSearchSlapd, AsynchronousFormAndErrors) {
  std::string url = HostUrl("ou=People,dc=example,dc=com?uid?one?(uid=user3*)");
  // The 1 asks for names only; the entries still arrive and are counted below.
  int msgid = ldap_url_search(ld_.get(), url.c_str(), 1);
  ASSERT_GT(msgid, 0);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_.get(), msgid, 1, nullptr, &res), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ldap_count_entries(ld_.get(), res), 10);
  ldap_msgfree(res);

  // Not an LDAP scheme. This form returns a message id, so the reason for the -1 has to be fetched
  // from the session.
  EXPECT_EQ(ldap_url_search(ld_.get(), "http://h/o=x", 0), -1);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_PARAM_ERROR);
  // "bogus" stands in the scope field, after the empty attribute field, and is not a scope.
  EXPECT_EQ(ldap_url_search_s(ld_.get(), "ldap://h/o=a??bogus", 0, &res), LDAP_PARAM_ERROR);
  // The URL itself is well formed; its filter goes through the same check as one passed directly
  // and fails on "\zz".
  EXPECT_EQ(ldap_url_search_s(ld_.get(), HostUrl("o=x??sub?(cn=\\zz)").c_str(), 0, &res),
            LDAP_FILTER_ERROR);
  EXPECT_EQ(ldap_url_search_s(ld_.get(), nullptr, 0, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_url_search_s(ld_.get(), url.c_str(), 0, nullptr), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_url_search_st(nullptr, url.c_str(), 0, nullptr, &res), LDAP_PARAM_ERROR);
}

}  // namespace
}  // namespace quarn::test
