// The paged-results (RFC 2696) and server-side sort (RFC 2891) control
// builders and parsers, byte for byte.
#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "ldap.h"
#include "tests/ops/ops_test_util.h"

namespace quarn::test {
namespace {

// Goes by bv_len, since the encoded values contain zero bytes that would end a C string early.
std::string Value(const LDAPControl* c) {
  return ToHex(c->ldctl_value.bv_val, c->ldctl_value.bv_len);
}

TEST(PagedControl, BuildsAndParses) {
  FakeSession s;
  LDAPControl* c = nullptr;
  // A null cookie, as for a first page, is written as an empty OCTET STRING (0400) and not left
  // out: 3 bytes of size and 2 of cookie give the length 05.
  ASSERT_EQ(ldap_create_page_control(s.ld, 7, nullptr, 1, &c), 0);
  EXPECT_STREQ(c->ldctl_oid, LDAP_CONTROL_PAGEDRESULTS);
  EXPECT_EQ(c->ldctl_iscritical, 1);
  EXPECT_EQ(Value(c),
            "3005020107"
            "0400");
  ldap_control_free(c);
  // The second cookie byte is zero, so the builder has to copy by length. The size 1000 is 0x03e8
  // and needs two content bytes, which gives 4 + 6 = 10 (0x0a) in all.
  struct berval cookie = {4, const_cast<char*>("\x01\x00\x02\x03")};
  ASSERT_EQ(ldap_create_page_control(s.ld, 1000, &cookie, 0, &c), 0);
  EXPECT_EQ(Value(c), "300a020203e8040401000203");
  ldap_control_free(c);
  EXPECT_EQ(ldap_create_page_control(s.ld, 7, nullptr, 0, nullptr), LDAP_PARAM_ERROR);

  // The total and the cookie are compared just for rows with rc 0, so failing rows leave them at 0
  // and null.
  struct Row {
    const char* hex;
    int rc;
    unsigned long total;
    const char* cookie_hex;
  } rows[] = {
      {"300a020201000404 61626364", 0, 256, "61626364"},
      {"30050201000400", 0, 0, ""},
      {"3003020100", LDAP_DECODING_ERROR, 0, nullptr},
      {"0400", LDAP_DECODING_ERROR, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    ResponseControls rc(LDAP_CONTROL_PAGEDRESULTS, r.hex);
    // No row expects 99, so a match proves that the parser wrote the total.
    unsigned long total = 99;
    struct berval* got = nullptr;
    EXPECT_EQ(ldap_parse_page_control(s.ld, rc.list, &total, &got), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(total, r.total);
      // An empty cookie still comes back as an allocated berval, with length 0; callers tell the
      // last page by the length and not by a null pointer.
      ASSERT_NE(got, nullptr);
      EXPECT_EQ(ToHex(got->bv_val, got->bv_len), r.cookie_hex);
    } else {
      EXPECT_EQ(got, nullptr);
    }
    ber_bvfree(got);
  }
  // The value is the same as in the second row, which parses, so the OID alone makes this control
  // go unfound.
  ResponseControls other("1.2.3", "30050201000400");
  unsigned long total = 0;
  struct berval* got = nullptr;
  EXPECT_EQ(ldap_parse_page_control(s.ld, other.list, &total, &got), LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_page_control(s.ld, nullptr, &total, &got), LDAP_CONTROL_NOT_FOUND);
}

TEST(SortControl, KeyListsAndTheRequestValue) {
  FakeSession s;
  LDAPSortKey** keys = nullptr;
  // Runs of spaces separate keys and are dropped at both ends. In "-sn:1.2" the minus sets the
  // reverse flag, "sn" is the attribute and "1.2" the matching rule.
  ASSERT_EQ(ldap_create_sort_keylist(&keys, "  cn -sn:1.2  uid:caseExactOrderingMatch "), 0);
  ASSERT_NE(keys, nullptr);
  EXPECT_STREQ(keys[0]->sk_attrtype, "cn");
  EXPECT_EQ(keys[0]->sk_matchruleoid, nullptr);
  EXPECT_EQ(keys[0]->sk_reverseorder, 0);
  EXPECT_STREQ(keys[1]->sk_attrtype, "sn");
  EXPECT_STREQ(keys[1]->sk_matchruleoid, "1.2");
  EXPECT_EQ(keys[1]->sk_reverseorder, 1);
  EXPECT_STREQ(keys[2]->sk_matchruleoid, "caseExactOrderingMatch");
  EXPECT_EQ(keys[3], nullptr);

  LDAPControl* c = nullptr;
  // Borrows two keys from the list, which keeps ownership; they are released once, through keys.
  LDAPSortKey* two[] = {keys[0], keys[1], nullptr};
  // The "cn" key takes 6 bytes and the "sn" key 14, hence 0x14 for the outer length. A key without
  // a rule or reverse order omits those members.
  ASSERT_EQ(ldap_create_sort_control(s.ld, two, 0, &c), 0);
  EXPECT_STREQ(c->ldctl_oid, LDAP_CONTROL_SORTREQUEST);
  // SEQUENCE { SEQUENCE { "cn" } SEQUENCE { "sn" [0] "1.2" [1] TRUE } }
  EXPECT_EQ(Value(c),
            "3014"
            "30040402636e"
            "300c0402736e8003312e328101ff");
  ldap_control_free(c);
  ldap_free_sort_keylist(keys);

  // Blank strings name no key, "-" and ":1.2" lack an attribute, "cn:" lacks its rule, and "- cn"
  // has a space after the minus.
  for (const char* bad : {"", "   ", "-", "cn:", ":1.2", "- cn"}) {
    SCOPED_TRACE(bad);
    keys = reinterpret_cast<LDAPSortKey**>(1);
    EXPECT_EQ(ldap_create_sort_keylist(&keys, bad), LDAP_PARAM_ERROR);
    EXPECT_EQ(keys, nullptr);
  }
  EXPECT_EQ(ldap_create_sort_control(s.ld, nullptr, 0, &c), LDAP_PARAM_ERROR);
}

TEST(SortControl, ParsesTheResponse) {
  FakeSession s;
  // A null attr means that the response names no attribute. In the second row 0a0110 is the result
  // 16 and 8002636e the attribute "cn".
  struct Row {
    const char* hex;
    int rc;
    unsigned long result;
    const char* attr;
  } rows[] = {
      {"30030a0100", 0, 0, nullptr},
      {"30070a01108002636e", 0, 16, "cn"},
      {"3003020100", 0, 0, nullptr},  // INTEGER in place of ENUMERATED: read alike
      {"3000", LDAP_DECODING_ERROR, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    ResponseControls rc(LDAP_CONTROL_SORTRESPONSE, r.hex);
    unsigned long result = 99;
    char* attr = nullptr;
    EXPECT_EQ(ldap_parse_sort_control(s.ld, rc.list, &result, &attr), r.rc);
    if (r.rc == 0) {
      EXPECT_EQ(result, r.result);
      if (r.attr == nullptr) {
        EXPECT_EQ(attr, nullptr);
      } else {
        EXPECT_STREQ(attr, r.attr);
      }
    }
    ldap_memfree(attr);
  }
  unsigned long result = 0;
  EXPECT_EQ(ldap_parse_sort_control(s.ld, nullptr, &result, nullptr), LDAP_CONTROL_NOT_FOUND);
}

}  // namespace
}  // namespace quarn::test
