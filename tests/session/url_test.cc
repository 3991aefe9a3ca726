// LDAP URL parsing: ldap_url_parse, its defaults, and ldap_free_urldesc.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Marks a text field that must be absent, that is, a null pointer and not an empty string.
constexpr const char* kNone = nullptr;

// One URL with the expected return code and fields. The initialisers let a failure row name just
// the URL and the code, because its other members are not compared.
struct UrlCase {
  const char* url = nullptr;
  int rc = 0;
  const char* scheme = nullptr;
  const char* host = nullptr;
  int port = 0;
  const char* dn = nullptr;
  // An empty list demands a null lud_attrs. An empty name between commas still counts as an entry:
  // "cn,,sn" gives three.
  std::vector<std::string> attrs = {};  // empty: no attribute array
  // 0 is base, 1 is one and 2 is sub; a URL without a scope ends up with 0.
  int scope = 0;
  const char* filter = nullptr;
};

// The quotes keep an empty string distinguishable from an absent one in failure messages.
std::string Show(const char* s) { return s == nullptr ? "(absent)" : std::string("'") + s + "'"; }

void ExpectText(const char* expected, const char* actual, const char* what) {
  SCOPED_TRACE(what);
  if (expected == nullptr) {
    EXPECT_EQ(actual, nullptr) << "got " << Show(actual);
  } else {
    // Ends this helper only; the caller goes on to compare the remaining fields.
    ASSERT_NE(actual, nullptr);
    EXPECT_STREQ(expected, actual);
  }
}

// Compares each field of a successfully parsed record with its row. The record stays the caller's
// to free.
void ExpectDesc(const UrlCase& c, const LDAPURLDesc* lud) {
  ExpectText(c.scheme, lud->lud_scheme, "scheme");
  ExpectText(c.host, lud->lud_host, "host");
  EXPECT_EQ(c.port, lud->lud_port);
  ExpectText(c.dn, lud->lud_dn, "dn");
  if (c.attrs.empty()) {
    EXPECT_EQ(lud->lud_attrs, nullptr);
  } else {
    ASSERT_NE(lud->lud_attrs, nullptr);
    // The array ends with a null pointer, so its length has to be counted first.
    size_t n = 0;
    while (lud->lud_attrs[n] != nullptr) ++n;
    // Stops here on a mismatch, because the loop below indexes both lists up to n.
    ASSERT_EQ(c.attrs.size(), n);
    for (size_t i = 0; i < n; ++i) EXPECT_EQ(c.attrs[i], lud->lud_attrs[i]) << "attr " << i;
  }
  EXPECT_EQ(c.scope, lud->lud_scope);
  ExpectText(c.filter, lud->lud_filter, "filter");
  EXPECT_EQ(lud->lud_string, nullptr) << "working copy must be released";
}

// The filter that ldap_url_parse fills in when the URL has none. ldap_url_parse_internal leaves
// the filter null instead.
const char kAny[] = "(objectClass=*)";

// Rows after the defaults of ldap_url_parse.  Rows marked uNN come from the
// RFC 4516 and real-certificate vectors in the shared test data; where a
// vector's verdict differs, the row says why this parser does what it does.
const UrlCase kParseCases[] = {
    {"ldap://host.example:1389/o=a?cn,mail?sub?(cn=x)",
     0,
     "ldap",
     "host.example",
     1389,
     "o=a",
     {"cn", "mail"},
     2,
     "(cn=x)"},
    {"LDAPS://h", 0, "LDAPS", "h", 636, kNone, {}, 0, kAny},
    {"<URL:ldap://h/o=a>", 0, "ldap", "h", 389, "o=a", {}, 0, kAny},
    {"<url:ldap://h/o=a>", 0, "ldap", "h", 389, "o=a", {}, 0, kAny},
    {"ldap:///o=a", 0, "ldap", kNone, 389, "o=a", {}, 0, kAny},
    {"ldap://[::1]:389/", 0, "ldap", "::1", 389, kNone, {}, 0, kAny},
    {"ldap://[::1]/", 0, "ldap", "::1", 389, kNone, {}, 0, kAny},
    {"ldaps://[fe80::1]/", 0, "ldaps", "fe80::1", 636, kNone, {}, 0, kAny},
    {"ldap://h:/", 0, "ldap", "h", 0, kNone, {}, 0, kAny},
    {"ldap://h/o=a??", 0, "ldap", "h", 389, "o=a", {}, 0, kAny},
    // Extensions are not recognised: everything after the third '?' is the filter.
    {"ldap://h/o=a?cn?"
     "?(cn=x)?ext",
     0,
     "ldap",
     "h",
     389,
     "o=a",
     {"cn"},
     0,
     "(cn=x)?ext"},
    {"ldap://h/o=%41", 0, "ldap", "h", 389, "o=A", {}, 0, kAny},
    {"ldap://h/o=a%4", 0, "ldap", "h", 389, "o=a", {}, 0, kAny},
    {"ldap://h/o=a%", 0, "ldap", "h", 389, "o=a", {}, 0, kAny},
    {"ldap://h/o=%4a%4A", 0, "ldap", "h", 389, "o=JJ", {}, 0, kAny},
    {"ldap://h/o=a?cn,,sn", 0, "ldap", "h", 389, "o=a", {"cn", "", "sn"}, 0, kAny},
    {"ldap://h/o=a?c%6e", 0, "ldap", "h", 389, "o=a", {"cn"}, 0, kAny},
    {"ldap://h%41/", 0, "ldap", "hA", 389, kNone, {}, 0, kAny},
    {"ldap://h/o=a?cn?SUB", 0, "ldap", "h", 389, "o=a", {"cn"}, 2, kAny},
    {"ldap://h/o=a?cn?One", 0, "ldap", "h", 389, "o=a", {"cn"}, 1, kAny},
    {"ldap://h/o=a?cn?base?%28cn%3dx%29", 0, "ldap", "h", 389, "o=a", {"cn"}, 0, "(cn=x)"},
    {"ldap://h", 0, "ldap", "h", 389, kNone, {}, 0, kAny},
    // u01, u04, u05, u06, u07, u09-u11
    {"ldap:///o=University%20of%20Michigan,c=US",
     0,
     "ldap",
     kNone,
     389,
     "o=University of Michigan,c=US",
     {},
     0,
     kAny},
    {"ldap://ldap1.example.net:6666/o=University%20of%20Michigan,c=US?"
     "?sub?(cn=Babs%20Jensen)",
     0,
     "ldap",
     "ldap1.example.net",
     6666,
     "o=University of Michigan,c=US",
     {},
     2,
     "(cn=Babs Jensen)"},
    {"LDAP://ldap1.example.com/c=GB?objectClass?ONE",
     0,
     "LDAP",
     "ldap1.example.com",
     389,
     "c=GB",
     {"objectClass"},
     1,
     kAny},
    {"ldap://ldap2.example.com/o=Question%3f,c=US?mail",
     0,
     "ldap",
     "ldap2.example.com",
     389,
     "o=Question?,c=US",
     {"mail"},
     0,
     kAny},
    {"ldap://ldap3.example.com/o=Babsco,c=US??"
     "?(four-octet=%5c00%5c00%5c00%5c04)",
     0,
     "ldap",
     "ldap3.example.com",
     389,
     "o=Babsco,c=US",
     {},
     0,
     "(four-octet=\\00\\00\\00\\04)"},
    {"ldap://ldap.example.net", 0, "ldap", "ldap.example.net", 389, kNone, {}, 0, kAny},
    {"ldap://ldap.example.net/?", 0, "ldap", "ldap.example.net", 389, kNone, {}, 0, kAny},
    // u12: the extension field becomes part of the filter (see above).
    {"ldap:///??sub??e-bindname=cn=Manager%2cdc=example%2cdc=com",
     0,
     "ldap",
     kNone,
     389,
     kNone,
     {},
     2,
     "?e-bindname=cn=Manager,dc=example,dc=com"},
    // u14: an Active Directory CRL distribution point, filter without parentheses.
    {"ldap:///CN=ad-WIN-PPK015F9MDQ-CA,CN=WIN-PPK015F9MDQ,CN=CDP,CN=Public%20Key%20Services,"
     "CN=Services,CN=Configuration,DC=ad,DC=local?certificateRevocationList?base?"
     "objectClass=cRLDistributionPoint",
     0,
     "ldap",
     kNone,
     389,
     "CN=ad-WIN-PPK015F9MDQ-CA,CN=WIN-PPK015F9MDQ,CN=CDP,CN=Public Key Services,CN=Services,"
     "CN=Configuration,DC=ad,DC=local",
     {"certificateRevocationList"},
     0,
     "objectClass=cRLDistributionPoint"},
    // u16
    {"ldap://certrep.pki.state.gov/cn=U.S.%20Department%20of%20State%20AD%20Root%20CA,cn=AIA,"
     "cn=Public%20Key%20Services,cn=Services,cn=Configuration,dc=state,dc=sbu?cACertificate;binary,"
     "crossCertificatePair;binary",
     0,
     "ldap",
     "certrep.pki.state.gov",
     389,
     "cn=U.S. Department of State AD Root CA,cn=AIA,cn=Public Key Services,cn=Services,"
     "cn=Configuration,dc=state,dc=sbu",
     {"cACertificate;binary", "crossCertificatePair;binary"},
     0,
     kAny},
    // u18, u19 (an empty port is port 0 here, not the default); u20 is refused below
    {"ldap://[::1]:3890/dc=example,dc=com",
     0,
     "ldap",
     "::1",
     3890,
     "dc=example,dc=com",
     {},
     0,
     kAny},
    {"ldap://host.example:/dc=example,dc=com",
     0,
     "ldap",
     "host.example",
     0,
     "dc=example,dc=com",
     {},
     0,
     kAny},
    {"ldap://host.example:65535/", 0, "ldap", "host.example", 65535, kNone, {}, 0, kAny},
    // u28, u31
    {"ldap://host.example/dc=example,dc=com?*,+",
     0,
     "ldap",
     "host.example",
     389,
     "dc=example,dc=com",
     {"*", "+"},
     0,
     kAny},
    {"ldap://host.example/dc=example,dc=com??"
     "?(cn=Babs Jensen)",
     0,
     "ldap",
     "host.example",
     389,
     "dc=example,dc=com",
     {},
     0,
     "(cn=Babs Jensen)"},
    // u30: ldaps is accepted, on port 636.
    {"ldaps://host.example/dc=example,dc=com",
     0,
     "ldaps",
     "host.example",
     636,
     "dc=example,dc=com",
     {},
     0,
     kAny},

    // Failures.
    {"ldap://h:12x/", LDAP_INVALID_SYNTAX},
    // u20: no TCP port above 65535; reduced modulo 65536 it would reach port 389.
    {"ldap://host.example:65536/", LDAP_INVALID_SYNTAX},
    {"ldap://h:65925/", LDAP_INVALID_SYNTAX},
    {"ldap://[::1]:4294967685/", LDAP_INVALID_SYNTAX},
    // A zero byte from %00 would cut the field short without anyone noticing.
    {"ldap://h/cn=evil%00,dc=example,dc=com", LDAP_INVALID_SYNTAX},
    {"ldap://h/dc=example?cn?sub?(cn=a%00b)", LDAP_INVALID_SYNTAX},
    {"ldap://h/dc=example?c%00n?sub", LDAP_INVALID_SYNTAX},
    {"ldap://h%00.evil/dc=example", LDAP_INVALID_SYNTAX},
    {"ldap://h:-1/", LDAP_INVALID_SYNTAX},
    {"ldap://h:99999999999999999999/", LDAP_INVALID_SYNTAX},
    {"ldap://[::1]:x/", LDAP_INVALID_SYNTAX},
    {"ldap://h/o=a??bogus", LDAP_URL_ERR_BADSCOPE},
    {"ldap://host.example/dc=example?cn?subtree", LDAP_URL_ERR_BADSCOPE},  // u21
    {"ldap:///CN=A,OU=B,dc=C,DC=D?E?F?G?H=I", LDAP_URL_ERR_BADSCOPE},      // u17
    {"http://host.example/dc=example", LDAP_URL_ERR_NOTLDAP},              // u32
    {"ldap:/h", LDAP_URL_ERR_NOTLDAP},
    {"ldapx://h", LDAP_URL_ERR_NOTLDAP},
    {"h:389", LDAP_URL_ERR_NOTLDAP},
    {"", LDAP_URL_ERR_NOTLDAP},
    {"<", LDAP_URL_ERR_NOTLDAP},
    {"URL:", LDAP_URL_ERR_NOTLDAP},
    {" ldap://h", LDAP_URL_ERR_NOTLDAP},
};

// Runs every row through the public parser. Successful rows have all their fields compared and the
// record freed; failed ones must leave no record behind.
TEST(UrlParse, Table) {
  for (const UrlCase& c : kParseCases) {
    SCOPED_TRACE(c.url);
    // Starts from a non-null marker, so the null check after a failure proves that the parser
    // itself cleared the pointer.
    LDAPURLDesc* lud = reinterpret_cast<LDAPURLDesc*>(0x1);
    int rc = ldap_url_parse(c.url, &lud);
    // A wrong return code ends the test, since it would no longer be clear whether lud holds a
    // record to read or free.
    ASSERT_EQ(c.rc, rc);
    if (rc != 0) {
      EXPECT_EQ(lud, nullptr) << "the out record is null after a failure";
      continue;
    }
    ASSERT_NE(lud, nullptr);
    ExpectDesc(c, lud);
    ldap_free_urldesc(lud);
  }
}

// Without the defaults an absent port, scope and filter stay visible, so the
// referral code can apply its own.
TEST(UrlParse, InternalLeavesMarkers) {
  // Expected values before defaults are applied. A missing port is -1 for ldap and -2 for ldaps,
  // which keeps the two apart; ldap_url_parse reports 389 and 636 for them. A missing scope is -1,
  // while values present in the URL, such as 7 and one, come through unchanged.
  struct Row {
    const char* url;
    int port;
    int scope;
  } rows[] = {
      {"ldap://h/o=a", -1, -1},
      {"ldaps://h/o=a", -2, -1},
      {"ldaps://[::1]/o=a", -2, -1},
      {"ldap://h:7/o=a??one", 7, 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.url);
    LDAPURLDesc* lud = nullptr;
    // A failure ends the test, because lud would still be null and the next lines read through it.
    ASSERT_EQ(0, ldap_url_parse_internal(r.url, &lud));
    EXPECT_EQ(r.port, lud->lud_port);
    EXPECT_EQ(r.scope, lud->lud_scope);
    // None of the rows has a filter, so null is expected even where port and scope are given.
    EXPECT_EQ(nullptr, lud->lud_filter);
    ldap_free_urldesc(lud);
  }
}

// Null is tolerated in each position: as the URL it counts as not LDAP, and as the place for the
// result it is an error.
TEST(UrlParse, NullArguments) {
  LDAPURLDesc* lud = nullptr;
  EXPECT_EQ(LDAP_URL_ERR_NOTLDAP, ldap_url_parse(nullptr, &lud));
  EXPECT_EQ(lud, nullptr);
  // Any non-zero code will do here; the test does not fix which one.
  EXPECT_NE(0, ldap_url_parse("ldap://h", nullptr));
  ldap_free_urldesc(nullptr);  // ignored
}

TEST(UrlParse, IsLdapUrl) {
  struct Row {
    const char* text;
    int expected;
  } rows[] = {
      {"ldap://h", 1},   {"LDAPS://h", 1}, {"<URL:ldap://h>", 1},
      {"ldap:///", 1},   {"http://h", 0},  {"ldap:/", 0},
      {"", 0},           {nullptr, 0},     {"URL:ldaps://", 1},
      {"<ldap://h>", 1},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text == nullptr ? "(null)" : r.text);
    EXPECT_EQ(r.expected, ldap_is_ldap_url(r.text));
  }
}

// The caller's text is never changed by parsing (decoding works on a copy).
TEST(UrlParse, InputUntouched) {
  // A writable array, so that decoding in place would show up as a changed text and not as a crash
  // on a literal. Host, DN, attribute and filter each contain an escape, so each of these fields
  // needs decoding.
  char url[] = "ldap://h%41:389/o=%41?c%6e?sub?(cn=%41)";
  const std::string before = url;
  LDAPURLDesc* lud = nullptr;
  ASSERT_EQ(0, ldap_url_parse(url, &lud));
  EXPECT_EQ(before, url);
  // %41 is "A", so decoding did take place although the input stayed as it was.
  EXPECT_STREQ("hA", lud->lud_host);
  EXPECT_STREQ("(cn=A)", lud->lud_filter);
  ldap_free_urldesc(lud);
}

}  // namespace

namespace {

// Every allocation of the parser fails in turn: each failure is reported as
// 99 with no record and nothing left allocated (leak checking shows it).
TEST(UrlParse, AllocationFailureSweep) {
  // The URLs differ in what has to be allocated: one has all its fields including an empty
  // attribute, one has the wrapper and an escape, and one has nothing after the slashes.
  const char* urls[] = {
      "ldap://host.example:1389/o=a?cn,mail,,sn?sub?(cn=x)",
      "<URL:ldaps://[::1]/o=%41>",
      "ldap:///",
  };
  for (const char* url : urls) {
    SCOPED_TRACE(url);
    int failures = 0;
    for (int n = 1; n < 100; ++n) {
      // Makes the n-th allocation fail, with n rising until a parse succeeds. If a URL needed five
      // allocations, n = 1 to 5 would fail and n = 6 would end the loop with failures at 5.
      ldap_alloc_fail_after_for_testing(n);
      LDAPURLDesc* lud = nullptr;
      int rc = ldap_url_parse(url, &lud);
      // Turned off before the result is looked at, so that neither the checks nor the release run
      // with a pending failure.
      ldap_alloc_fail_after_for_testing(0);
      if (rc == 0) {
        ASSERT_NE(nullptr, lud);
        ldap_free_urldesc(lud);
        // The first success means that n lies beyond the last allocation, so larger values would
        // add nothing.
        break;
      }
      ++failures;
      EXPECT_EQ(LDAP_URL_ERR_MEM, rc) << "allocation " << n;
      // Even a failure late in the parse, with most fields already built, must not hand out a
      // partial record.
      EXPECT_EQ(nullptr, lud);
    }
    EXPECT_GT(failures, 2);
  }
}

}  // namespace
