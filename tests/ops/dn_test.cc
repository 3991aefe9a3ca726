// DN strings split into RDNs and assertions, and the user-friendly form.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "ldap.h"

namespace quarn::test {
namespace {

// Takes ownership: the strings are copied out and the array is freed. Null and an empty array both
// give an empty vector, so a caller who needs to tell them apart has to check first.
std::vector<std::string> Take(char** v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (int i = 0; v[i] != nullptr; ++i) out.push_back(v[i]);
  ldap_value_free(v);
  return out;
}

struct DnCase {
  const char* dn;
  bool valid;
  std::vector<std::string> rdns;    // ldap_explode_dn(dn, 0)
  std::vector<std::string> values;  // ldap_explode_dn(dn, 1)
  // Null means the friendly form is not compared for this row, not that the call should fail.
  const char* ufn;
};

TEST(DnExplode, TableOfDns) {
  // Spaces around separators and "=" are dropped, and ";" separates like ",". Escapes and quotes
  // are kept as written, so "\\2C" stays undecoded in the values. Only the first "=" splits, which
  // turns "cn=a=b" into the value "a=b". For "cn=a+sn=b" the values are joined as "a+b", while the
  // friendly form writes "a + b".
  const DnCase cases[] = {
      {"cn=Babs Jensen,o=Acme,c=US",
       true,
       {"cn=Babs Jensen", "o=Acme", "c=US"},
       {"Babs Jensen", "Acme", "US"},
       "Babs Jensen, Acme, US"},
      {"", true, {}, {}, ""},
      {"  cn = a ,  o=b  ", true, {"cn=a", "o=b"}, {"a", "b"}, "a, b"},
      {"cn=a;o=b", true, {"cn=a", "o=b"}, {"a", "b"}, "a, b"},
      {"cn=a+sn=b,o=c", true, {"cn=a+sn=b", "o=c"}, {"a+b", "c"}, "a + b, c"},
      {"CN=Steve Kille,O=Isode Limited,C=GB",
       true,
       {"CN=Steve Kille", "O=Isode Limited", "C=GB"},
       {"Steve Kille", "Isode Limited", "GB"},
       "Steve Kille, Isode Limited, GB"},
      {"o=An Example\\2C Inc.,c=US",
       true,
       {"o=An Example\\2C Inc.", "c=US"},
       {"An Example\\2C Inc.", "US"},
       "An Example\\2C Inc., US"},
      {"cn=L. Eagle,o=Sue\\, Grabbit and Runn,c=GB",
       true,
       {"cn=L. Eagle", "o=Sue\\, Grabbit and Runn", "c=GB"},
       {"L. Eagle", "Sue\\, Grabbit and Runn", "GB"},
       nullptr},
      {"1.3.6.1.4.1.1466.0=#04024869,o=Test",
       true,
       {"1.3.6.1.4.1.1466.0=#04024869", "o=Test"},
       {"#04024869", "Test"},
       nullptr},
      {"OID.2.5.4.3=x", true, {"OID.2.5.4.3=x"}, {"x"}, nullptr},
      {"cn=\"a, b\",o=c", true, {"cn=\"a, b\"", "o=c"}, {"\"a, b\"", "c"}, nullptr},
      {"cn=trailing\\ ,o=x", true, {"cn=trailing\\ ", "o=x"}, {"trailing\\ ", "x"}, nullptr},
      {"cn=a=b", true, {"cn=a=b"}, {"a=b"}, nullptr},
      {"cn=", true, {"cn="}, {""}, nullptr},
      {"cn=a,", false, {}, {}, nullptr},
      {",cn=a", false, {}, {}, nullptr},
      {"cn", false, {}, {}, nullptr},
      {"=a", false, {}, {}, nullptr},
      {"c n=a", false, {}, {}, nullptr},
      {"1cn=a", false, {}, {}, nullptr},
      {"1..2=a", false, {}, {}, nullptr},
      {"01.2=a", false, {}, {}, nullptr},
      {"cn=a\\zz", false, {}, {}, nullptr},
      {"cn=a\\", false, {}, {}, nullptr},
      {"cn=#", false, {}, {}, nullptr},
      {"cn=#0g", false, {}, {}, nullptr},
      {"cn=\"open", false, {}, {}, nullptr},
      {"cn=a<b", false, {}, {}, nullptr},
      {"cn=a\"b", false, {}, {}, nullptr},
      {"cn=a+", false, {}, {}, nullptr},
  };
  for (const DnCase& c : cases) {
    SCOPED_TRACE(c.dn);
    char** rdns = ldap_explode_dn(c.dn, 0);
    if (!c.valid) {
      EXPECT_EQ(rdns, nullptr);
      EXPECT_EQ(ldap_dn2ufn(c.dn), nullptr);
      // Null is expected here, but the check above is not fatal, so an array returned by mistake
      // is still released.
      ldap_value_free(rdns);
      continue;
    }
    // Needed before Take, which would turn null into an empty vector and let the empty DN row
    // pass. An empty DN is valid and gives an array with no entries.
    ASSERT_NE(rdns, nullptr);
    EXPECT_EQ(Take(rdns), c.rdns);
    EXPECT_EQ(Take(ldap_explode_dn(c.dn, 1)), c.values);
    if (c.ufn != nullptr) {
      char* ufn = ldap_dn2ufn(c.dn);
      ASSERT_NE(ufn, nullptr);
      EXPECT_STREQ(ufn, c.ufn);
      ldap_memfree(ufn);
    }
  }
  EXPECT_EQ(ldap_explode_dn(nullptr, 0), nullptr);
  EXPECT_EQ(ldap_dn2ufn(nullptr), nullptr);
}

TEST(DnExplode, RdnIntoAssertions) {
  EXPECT_EQ(Take(ldap_explode_rdn("cn=a+sn=b+uid=c", 0)),
            (std::vector<std::string>{"cn=a", "sn=b", "uid=c"}));
  // Spaces around "+" are trimmed just as around commas, and the flag 1 drops the attribute types.
  EXPECT_EQ(Take(ldap_explode_rdn("cn=a + sn=b", 1)), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(ldap_explode_rdn("cn=a,o=b", 0), nullptr) << "two RDNs";
  // Unlike ldap_explode_dn, which accepts an empty string, this call needs exactly one RDN, so
  // both none and two give null.
  EXPECT_EQ(ldap_explode_rdn("", 0), nullptr);
  EXPECT_EQ(ldap_explode_rdn("cn", 0), nullptr);
}

}  // namespace
}  // namespace quarn::test
