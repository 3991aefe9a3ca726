// DN strings split into RDNs and assertions, the user-friendly form, and DNs
// as structures (ldap_str2dn, ldap_dn2str, ldap_dnfree).
#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libenv/alloc.h"

namespace quarn::test {
namespace {

// Takes over the array and frees it. Null and an empty array both turn into an empty vector, so a
// test that must tell them apart has to check the pointer first.
std::vector<std::string> Take(char** v) {
  std::vector<std::string> out;
  if (v == nullptr) return out;
  for (int i = 0; v[i] != nullptr; ++i) out.push_back(v[i]);
  ldap_value_free(v);
  return out;
}

// Rows with valid false leave both lists empty and unused. A null ufn in a valid row means that
// the user-friendly form is not compared.
struct DnCase {
  const char* dn;
  bool valid;
  std::vector<std::string> rdns;    // ldap_explode_dn(dn, 0)
  std::vector<std::string> values;  // ldap_explode_dn(dn, 1)
  const char* ufn;
};

TEST(DnExplode, TableOfDns) {
  // Some rules the rows pin down: spaces around types, values and separators go, but an escaped
  // trailing space stays. Escapes and quotes are kept as written, so "\2C" is not turned into a
  // comma. For "cn=a+sn=b" the value form is "a+b", one string per RDN. The first "=" ends the
  // type, so "cn=a=b" has the value "a=b". Refused are an empty RDN at either end, numeric OIDs
  // with an empty or zero-padded part ("1..2", "01.2"), and "#" without whole hex pairs.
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
      // Both functions must refuse the same strings, so a change to what one accepts has to reach
      // the other.
      EXPECT_EQ(rdns, nullptr);
      EXPECT_EQ(ldap_dn2ufn(c.dn), nullptr);
      ldap_value_free(rdns);
      continue;
    }
    // The empty DN is valid and must give an empty array rather than null; Take would hide that
    // difference.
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
  EXPECT_EQ(Take(ldap_explode_rdn("cn=a + sn=b", 1)), (std::vector<std::string>{"a", "b"}));
  // The comma makes this a DN of two RDNs, which is refused instead of being cut after the first.
  EXPECT_EQ(ldap_explode_rdn("cn=a,o=b", 0), nullptr) << "two RDNs";
  // Unlike ldap_explode_dn, which accepts the empty string as a DN without RDNs, this call needs
  // one RDN to split.
  EXPECT_EQ(ldap_explode_rdn("", 0), nullptr);
  EXPECT_EQ(ldap_explode_rdn("cn", 0), nullptr);
}

// ---- DNs as structures ----------------------------------------------------

// One AVA as "type=value" with the value's bytes in hex brackets when they
// are not printable, and a mark for binary ones: a compact picture of what
// ldap_str2dn built.
std::string Picture(LDAPDN dn) {
  std::string out;
  // A null dn is drawn as an empty string, the picture expected for the empty DN.
  for (int i = 0; dn != nullptr && dn[i] != nullptr; ++i) {
    if (i > 0) out += " | ";
    for (int k = 0; dn[i][k] != nullptr; ++k) {
      const LDAPAVA* a = dn[i][k];
      if (k > 0) out += " & ";
      out.append(a->la_attr.bv_val, a->la_attr.bv_len);
      out += (a->la_flags & LDAP_AVA_BINARY) != 0 ? "=#" : "=";
      // Runs to bv_len and not to a zero byte, so a zero inside a value shows up as "<00>".
      for (unsigned long n = 0; n < a->la_value.bv_len; ++n) {
        // Where char is signed, a byte such as 0xC3 would be negative and print as "ffffffc3"; as
        // unsigned it prints as "<c3>".
        unsigned char c = static_cast<unsigned char>(a->la_value.bv_val[n]);
        // Binary values are drawn in hex throughout, even where a byte is printable: 0x48 appears
        // as "<48>" and not as "H".
        if (c >= 0x20 && c < 0x7F && (a->la_flags & LDAP_AVA_BINARY) == 0) {
          out += static_cast<char>(c);
        } else {
          char hex[8];
          snprintf(hex, sizeof hex, "<%02x>", c);
          out += hex;
        }
      }
      if ((a->la_flags & LDAP_AVA_NONPRINTABLE) != 0) out += " (np)";
      // Reads the byte just past the value, so this function suits structures from ldap_str2dn,
      // which must end every value with a zero byte, an empty value included. A structure built by
      // hand would need the same.
      if (a->la_value.bv_val[a->la_value.bv_len] != '\0') out += " (unterminated)";
    }
  }
  return out;
}

// Frees the written text and returns a copy. "(null)" stands for no text at all, which keeps a
// failure apart from the empty string written for the empty DN. The return code is lost unless the
// caller passes rc.
std::string Write(LDAPDN dn, unsigned flags, int* rc = nullptr) {
  char* text = nullptr;
  int r = ldap_dn2str(dn, &text, flags);
  if (rc != nullptr) *rc = r;
  std::string out = text != nullptr ? text : "(null)";
  ldap_memfree(text);
  return out;
}

// Failing rows have null for all three strings, because the loop stops at the null check for them.
// A null v2 means that both formats give the same text.
struct Str2DnCase {
  const char* text;
  unsigned flags;
  int rc;
  const char* picture;  // of the structure
  const char* v3;       // ldap_dn2str with LDAP_DN_FORMAT_LDAPV3
  const char* v2;       // with LDAP_DN_FORMAT_LDAPV2 (null: as v3)
};

constexpr unsigned kV3 = LDAP_DN_FORMAT_LDAPV3;
constexpr unsigned kStrict = LDAP_DN_FORMAT_LDAPV3 | LDAP_DN_PEDANTIC;

TEST(DnStructure, ParseAndWriteBack) {
  // One row traced: "\2C" in "o=An Example\2C Inc." is stored as a plain comma; version 3 then
  // writes it as "\," and version 2 puts the whole value in quotes. In the "\E4\C3" row, E4 opens
  // a three-byte UTF-8 sequence that C3 cannot continue, so the value is marked non-printable and
  // written back in hex, while the valid pair C3 BC is written raw.
  const Str2DnCase cases[] = {
      {"cn=Babs Jensen,o=Acme,c=US", kV3, 0, "cn=Babs Jensen | o=Acme | c=US",
       "cn=Babs Jensen,o=Acme,c=US", nullptr},
      {"", kV3, 0, "", "", nullptr},
      {"cn=a+sn=b,o=c", kV3, 0, "cn=a & sn=b | o=c", "cn=a+sn=b,o=c", nullptr},
      // Escapes undone in the structure, written again where RFC 4514
      // wants them; RFC 1779 quotes instead.
      {"o=An Example\\2C Inc.,c=US", kV3, 0, "o=An Example, Inc. | c=US",
       "o=An Example\\, Inc.,c=US", "o=\"An Example, Inc.\",c=US"},
      {"cn=trailing\\ ,o=x", kV3, 0, "cn=trailing  | o=x", "cn=trailing\\ ,o=x",
       "cn=\"trailing \",o=x"},
      {"cn=\\#start", kV3, 0, "cn=#start", "cn=\\#start", "cn=\"#start\""},
      {"cn=a=b", kV3, 0, "cn=a=b", "cn=a\\=b", "cn=\"a=b\""},
      {"cn=say \\\"hi\\\"", kV3, 0, "cn=say \"hi\"", "cn=say \\\"hi\\\"", "cn=\"say \\\"hi\\\"\""},
      {"cn=", kV3, 0, "cn=", "cn=", nullptr},
      // A "#hex" value is the bytes of its BER encoding.
      {"1.3.6.1.4.1.1466.0=#04024869,o=Test", kV3, 0,
       "1.3.6.1.4.1.1466.0=#<04><02><48><69> | o=Test", "1.3.6.1.4.1.1466.0=#04024869,o=Test",
       nullptr},
      // UTF-8 stays as it is; other bytes are marked and escaped.
      {"cn=J\\C3\\BCrgen", kV3, 0, "cn=J<c3><bc>rgen", "cn=J\xC3\xBCrgen", nullptr},
      {"cn=\\E4\\C3", kV3, 0, "cn=<e4><c3> (np)", "cn=\\E4\\C3", nullptr},
      {"cn=a\\00b", kV3, 0, "cn=a<00>b (np)", "cn=a\\00b", nullptr},
      // What RFC 1779 allowed, unless pedantic.
      {"  cn = a ,  o=b  ", kV3, 0, "cn=a | o=b", "cn=a,o=b", nullptr},
      {"cn=a;o=b", LDAP_DN_FORMAT_LDAPV2, 0, "cn=a | o=b", "cn=a,o=b", nullptr},
      {"OID.2.5.4.3=x", LDAP_DN_FORMAT_LDAP, 0, "2.5.4.3=x", "2.5.4.3=x", nullptr},
      {"cn=\"a, b\",o=c", kV3, 0, "cn=a, b | o=c", "cn=a\\, b,o=c", "cn=\"a, b\",o=c"},
      {"cn = a", kStrict, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn=a ", kStrict, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn= a", kStrict, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn=a;o=b", kStrict, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"OID.2.5.4.3=x", kStrict, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn=\"a\"", kStrict, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn=a\\ ,o=b", kStrict, 0, "cn=a  | o=b", "cn=a\\ ,o=b", "cn=\"a \",o=b"},
      // No DN at all.
      {"cn=a,", kV3, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn", kV3, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn=a\\zz", kV3, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn=#0g", kV3, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      {"cn=a<b", kV3, LDAP_DECODING_ERROR, nullptr, nullptr, nullptr},
      // Formats that are written, not read.
      {"cn=a", LDAP_DN_FORMAT_UFN, LDAP_PARAM_ERROR, nullptr, nullptr, nullptr},
      {"cn=a", LDAP_DN_FORMAT_DCE, LDAP_PARAM_ERROR, nullptr, nullptr, nullptr},
  };
  for (const Str2DnCase& c : cases) {
    SCOPED_TRACE(std::string(c.text) + " flags " + std::to_string(c.flags));
    // A bogus start value, so that null after a failure must have been stored by the call.
    LDAPDN dn = reinterpret_cast<LDAPDN>(0x1);
    ASSERT_EQ(c.rc, ldap_str2dn(c.text, &dn, c.flags));
    if (c.rc != 0) {
      EXPECT_EQ(nullptr, dn) << "null after a failure";
      continue;
    }
    EXPECT_EQ(c.picture, Picture(dn));
    std::string v3 = Write(dn, LDAP_DN_FORMAT_LDAPV3);
    EXPECT_EQ(c.v3, v3);
    // The general format has to write the same text as version 3.
    EXPECT_EQ(v3, Write(dn, LDAP_DN_FORMAT_LDAP));
    std::string v2 = Write(dn, LDAP_DN_FORMAT_LDAPV2);
    EXPECT_EQ(c.v2 != nullptr ? c.v2 : c.v3, v2);
    // Both written forms read back into the same structure.
    for (const std::string& again : {v3, v2}) {
      LDAPDN back = nullptr;
      // Read without the pedantic flag, even for rows parsed with it: the version 2 text may hold
      // quoted values, which pedantic parsing refuses.
      ASSERT_EQ(0, ldap_str2dn(again.c_str(), &back, LDAP_DN_FORMAT_LDAP)) << again;
      // The pictures are compared rather than the texts, since the two written forms differ while
      // the structure behind them must not.
      EXPECT_EQ(Picture(dn), Picture(back)) << again;
      ldap_dnfree(back);
    }
    ldap_dnfree(dn);
  }
}

TEST(DnStructure, WrittenFormats) {
  LDAPDN dn = nullptr;
  // The "+" and the "/" are there for the formats below, which join assertions differently and
  // have to escape a slash where it is their separator.
  ASSERT_EQ(0, ldap_str2dn("cn=Babs Jensen+uid=babs,ou=People/Staff,dc=example,dc=com", &dn,
                           LDAP_DN_FORMAT_LDAPV3));
  // Drops the types and keeps the order; the slash needs no escape here because commas separate
  // the RDNs.
  EXPECT_EQ("Babs Jensen + babs, People/Staff, example, com", Write(dn, LDAP_DN_FORMAT_UFN));
  // Runs from the root down, the reverse of the input, with a slash before each RDN and a comma
  // between the assertions of one RDN.
  EXPECT_EQ("/dc=com/dc=example/ou=People\\/Staff/cn=Babs Jensen,uid=babs",
            Write(dn, LDAP_DN_FORMAT_DCE));
  // The dc values become a dotted domain name, and the other RDNs follow from the root down
  // without their types.
  EXPECT_EQ("example.com/People\\/Staff/Babs Jensen+babs", Write(dn, LDAP_DN_FORMAT_AD_CANONICAL));
  int rc = 0;
  EXPECT_EQ("(null)", Write(dn, 0x0060, &rc));
  EXPECT_EQ(LDAP_PARAM_ERROR, rc) << "no such format";
  ldap_dnfree(dn);

  ASSERT_EQ(0, ldap_str2dn("dc=example,dc=com", &dn, kV3));
  // A DN made of dc parts alone still ends in the slash that closes the domain.
  EXPECT_EQ("example.com/", Write(dn, LDAP_DN_FORMAT_AD_CANONICAL));
  ldap_dnfree(dn);
  ASSERT_EQ(0, ldap_str2dn("cn=x,o=y", &dn, kV3));
  Write(dn, LDAP_DN_FORMAT_AD_CANONICAL, &rc);
  EXPECT_EQ(LDAP_PARAM_ERROR, rc) << "no domain to name";
  ldap_dnfree(dn);

  // A null structure can be written, as the empty DN. A null output pointer or a null input string
  // is a parameter error.
  EXPECT_EQ("", Write(nullptr, kV3)) << "the empty DN";
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_dn2str(nullptr, nullptr, kV3));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_str2dn("cn=a", nullptr, kV3));
  dn = reinterpret_cast<LDAPDN>(0x1);
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_str2dn(nullptr, &dn, kV3));
  EXPECT_EQ(nullptr, dn);
  ldap_dnfree(nullptr);
}

// A DN built by the caller: a type that would change how the string reads,
// or an RDN without assertions, is refused rather than written.
TEST(DnStructure, CallerBuiltDnsAreChecked) {
  char type[] = "c n";
  char value[] = "x";
  // The whole DN lives on the stack and must not go to ldap_dnfree. Its type "c n" contains a
  // space.
  LDAPAVA ava = {{3, type}, {1, value}, LDAP_AVA_STRING, nullptr};
  LDAPAVA* rdn[] = {&ava, nullptr};
  LDAPRDN rdns[] = {rdn, nullptr};
  int rc = 0;
  Write(rdns, kV3, &rc);
  EXPECT_EQ(LDAP_PARAM_ERROR, rc);
  // Cuts the type to "c" with a space, not a zero byte, behind it, so the writer must go by
  // bv_len.
  ava.la_attr.bv_len = 1;  // "c"
  EXPECT_EQ("c=x", Write(rdns, kV3));
  LDAPAVA* empty[] = {nullptr};
  // The first RDN is the one just written with success, so the error comes from the empty second
  // one.
  LDAPRDN with_empty[] = {rdn, empty, nullptr};
  Write(with_empty, kV3, &rc);
  EXPECT_EQ(LDAP_PARAM_ERROR, rc);
}

// Real DNs: every entry of the NIST PKITS directory data reads and writes
// back as it was written, and agrees with ldap_explode_dn on its RDNs.
TEST(DnStructure, PkitsDirectoryDnsRoundTrip) {
  std::ifstream in(std::string(QUARN_SOURCE_DIR) + "/tests/ops/data/pkits-dns.txt");
  ASSERT_TRUE(in) << "the PKITS DNs";
  int seen = 0;
  for (std::string text; std::getline(in, text);) {
    SCOPED_TRACE(text);
    LDAPDN dn = nullptr;
    // Parsed pedantically, so the data has none of the older spacing or quoting and can be
    // expected back byte for byte.
    ASSERT_EQ(0, ldap_str2dn(text.c_str(), &dn, kStrict));
    EXPECT_EQ(text, Write(dn, kV3));
    char** rdns = ldap_explode_dn(text.c_str(), 0);
    int count = 0;
    while (dn[count] != nullptr) ++count;
    // The two parsers are compared by number of RDNs, not by content.
    EXPECT_EQ(static_cast<int>(Take(rdns).size()), count);
    ldap_dnfree(dn);
    ++seen;
  }
  // Ties the test to the number of lines in the data file, so a cut or missing part of it does not
  // pass unnoticed; adding DNs means changing this number.
  EXPECT_EQ(425, seen);
}

TEST(DnStructure, EveryAllocationFailsCleanly) {
  const char* text = "cn=Babs Jensen+uid=babs,o=An Example\\2C Inc.,c=US";
  // Makes allocation n fail, for n = 1, 2, 3 and so on, until both calls get through. If the pair
  // needs ten allocations, rounds 1 to 10 fail and round 11 ends the loop.
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    ldap_alloc_fail_after_for_testing(n);
    LDAPDN dn = nullptr;
    int rc = ldap_str2dn(text, &dn, kV3);
    char* out = nullptr;
    // After a failed parse there is nothing to write; LDAP_NO_MEMORY is then a filler that keeps
    // the round out of the success branch.
    int wrc = rc == 0 ? ldap_dn2str(dn, &out, kV3) : LDAP_NO_MEMORY;
    // Passing 0 switches the failures off and returns the number of allocations made. It comes
    // before the frees and checks so that they run with a normal allocator.
    long made = ldap_alloc_fail_after_for_testing(0);
    // If just the write failed, dn is still a full structure owned by this test; after a failed
    // parse it is null.
    ldap_dnfree(dn);
    ldap_memfree(out);
    if (rc == 0 && wrc == 0) {
      EXPECT_GE(made, n - 1) << "no allocation failed: the sweep is done";
      break;
    }
    EXPECT_EQ(LDAP_NO_MEMORY, rc != 0 ? rc : wrc);
    // Checks the output of whichever call failed; the casts give both branches one type.
    EXPECT_EQ(nullptr, rc != 0 ? static_cast<void*>(dn) : static_cast<void*>(out));
  }
}

}  // namespace
}  // namespace quarn::test
