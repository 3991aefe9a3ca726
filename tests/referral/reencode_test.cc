// Re-encoding a stored request for the server a referral URL names: every
// operation keeps what the URL does not replace byte for byte.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/engine/referral.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/referral/referral_test_util.h"
#include "tests/support/scripted_server.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using namespace quarn::test;

// Differs from the id 3 used in the stored messages, so an old id copied by mistake shows up in
// the comparison.
constexpr int kNewId = 77;

Bytes Seq(const Bytes& contents) { return bb::Tlv(0x30, contents); }
// The criticality is written even when false, and an empty value leaves the value field out
// altogether. A non-empty value is wrapped in an octet string, as LDAP requires.
Bytes Control(const char* oid, bool critical, const Bytes& value = {}) {
  Bytes c = bb::Cat({bb::Str(oid), bb::Bool(critical)});
  if (!value.empty()) c = bb::Cat({c, bb::Str(std::string(value.begin(), value.end()))});
  return Seq(c);
}
Bytes Controls(std::initializer_list<Bytes> ctrls) { return bb::Tlv(0xa0, bb::Cat(ctrls)); }
Bytes Equality(const char* type, const char* value) {
  return bb::Tlv(0xa3, bb::Cat({bb::Str(type), bb::Str(value)}));
}
// The size limit 5 and time limit 6 differ on purpose for the comparison: a lost or swapped limit
// changes the bytes. No URL part replaces them, so they must survive in each search case.
Bytes SearchOp(const char* base, int scope, const Bytes& filter, const Bytes& attrs) {
  return bb::Tlv(0x63, bb::Cat({bb::Str(base), bb::Enum(scope), bb::Enum(0), bb::Int(5), bb::Int(6),
                                bb::Bool(false), filter, Seq(attrs)}));
}

const Bytes kPaged =
    Control(LDAP_CONTROL_PAGEDRESULTS, true, Seq(bb::Cat({bb::Int(10), bb::Str("")})));
const Bytes kOther = Control("1.2.3.4", false);
// This is (&(cn=a)(!(sn=b))): 0xa0 is "and", 0xa2 is "not". The nesting means that a copy has to
// carry over inner elements as well as the outer one.
const Bytes kComplexFilter =
    bb::Tlv(0xa0, bb::Cat({Equality("cn", "a"), bb::Tlv(0xa2, Equality("sn", "b"))}));
const Bytes kAttrs = bb::Cat({bb::Str("cn"), bb::Str("sn")});
// The outer sequence is the list of changes and the inner one is a single change: operation 2
// (replace) on description, with the value set {"d"}.
const Bytes kChanges = Seq(Seq(
    bb::Cat({bb::Enum(2), Seq(bb::Cat({bb::Str("description"), bb::Tlv(0x31, bb::Str("d"))}))})));

struct Case {
  const char* name;
  Bytes stored;
  const char* url;
  Bytes expected;
  const char* dn_after;  // lud_dn afterwards
};

// Controls depend on the operation: delete loses them, search loses just the paged one, and modify
// keeps even that. The paged control comes first in one search and last in another, so its removal
// is checked at both ends of the list. Replacing "cn=old" (6 bytes) with "o=new" (5 bytes) also
// changes the enclosing lengths, which therefore cannot be copied. In the extended case the URL's
// DN reaches lud_dn but not the request.
std::vector<Case> Cases() {
  return {
      {"bind takes the url's dn, keeps version and credentials",
       bb::Message(3, bb::Tlv(0x60, bb::Cat({bb::Int(3), bb::Str("cn=old"), bb::Str("pw", 0x80)}))),
       "ldap://h/o=new",
       bb::Message(kNewId,
                   bb::Tlv(0x60, bb::Cat({bb::Int(3), bb::Str("o=new"), bb::Str("pw", 0x80)}))),
       "o=new"},
      {"delete keeps its dn and loses its controls",
       bb::Message(3, bb::Str("cn=old", 0x4a), Controls({kOther})), "ldap://h",
       bb::Message(kNewId, bb::Str("cn=old", 0x4a)), "cn=old"},
      {"search takes dn, scope and filter from the url and drops the paged control",
       bb::Message(3, SearchOp("cn=old", 2, kComplexFilter, kAttrs), Controls({kPaged, kOther})),
       "ldap://h/o=new??one?(sn=y)",
       bb::Message(kNewId, SearchOp("o=new", 1, Equality("sn", "y"), kAttrs), Controls({kOther})),
       "o=new"},
      {"search without url parts keeps its own, filter byte for byte",
       bb::Message(3, SearchOp("cn=old", 2, kComplexFilter, kAttrs), Controls({kOther, kPaged})),
       "ldap://h:1389",
       bb::Message(kNewId, SearchOp("cn=old", 2, kComplexFilter, kAttrs), Controls({kOther})),
       "cn=old"},
      {"search whose only control is paged goes without controls",
       bb::Message(3, SearchOp("cn=old", 0, kComplexFilter, {}), Controls({kPaged})),
       "ldap://h/o=new??sub", bb::Message(kNewId, SearchOp("o=new", 2, kComplexFilter, {})),
       "o=new"},
      {"modify keeps changes and controls",
       bb::Message(3, bb::Tlv(0x66, bb::Cat({bb::Str("cn=old"), kChanges})), Controls({kPaged})),
       "ldap://h/o=new",
       bb::Message(kNewId, bb::Tlv(0x66, bb::Cat({bb::Str("o=new"), kChanges})),
                   Controls({kPaged})),
       "o=new"},
      {"modify dn keeps new rdn, flag and new superior",
       bb::Message(3, bb::Tlv(0x6c, bb::Cat({bb::Str("cn=old"), bb::Str("cn=x"), bb::Bool(true),
                                             bb::Str("ou=p", 0x80)}))),
       "ldap://h/o=new",
       bb::Message(kNewId, bb::Tlv(0x6c, bb::Cat({bb::Str("o=new"), bb::Str("cn=x"), bb::Bool(true),
                                                  bb::Str("ou=p", 0x80)}))),
       "o=new"},
      {"extended request keeps its name",
       bb::Message(3, bb::Tlv(0x77, bb::Cat({bb::Str("1.2.3", 0x80), bb::Str("v", 0x81)}))),
       "ldap://h/o=new",
       bb::Message(kNewId, bb::Tlv(0x77, bb::Cat({bb::Str("1.2.3", 0x80), bb::Str("v", 0x81)}))),
       "o=new"},
  };
}

class ReferralReencodeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ld_ = NewHandle("127.0.0.1", 389);
    ASSERT_NE(ld_, nullptr);
  }
  // The stored element as a top-level request keeps it: readable from the start.
  static BerElement* Stored(const Bytes& bytes) {
    // The const_cast is needed because berval holds a non-const pointer. The caller frees the
    // returned element with ber_free.
    struct berval bv = {bytes.size(), reinterpret_cast<char*>(const_cast<uint8_t*>(bytes.data()))};
    return ber_init(&bv);
  }
  // Flattens into a separate berval, so the element remains the caller's to free. A failed flatten
  // gives an empty result, which cannot match an expected message because none of those is empty.
  static Bytes Written(BerElement* ber) {
    struct berval* bv = nullptr;
    if (ber_flatten(ber, &bv) != 0) return {};
    Bytes out(bv->bv_val, bv->bv_val + bv->bv_len);
    ber_bvfree(bv);
    return out;
  }
  Handle ld_;
};

TEST_F(ReferralReencodeTest, EveryOperationForItsUrl) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    BerElement* stored = Stored(c.stored);
    ASSERT_NE(stored, nullptr);
    LDAPURLDesc* lud = nullptr;
    ASSERT_EQ(ldap_url_parse_internal(c.url, &lud), 0);
    BerElement* out = re_encode_request(ld_.get(), stored, kNewId, lud);
    ASSERT_NE(out, nullptr) << ldap_get_errno(ld_.get());
    EXPECT_EQ(Written(out), c.expected);
    ASSERT_NE(lud->lud_dn, nullptr);
    EXPECT_STREQ(lud->lud_dn, c.dn_after);
    // The stored element is untouched: a second URL gets the same request.
    EXPECT_EQ(stored->ber_cur, stored->ber_start);
    // Uses the same lud as well. For a URL without a DN, lud_dn now holds the request's "cn=old",
    // and the result must still be the same bytes.
    BerElement* again = re_encode_request(ld_.get(), stored, kNewId, lud);
    ASSERT_NE(again, nullptr);
    EXPECT_EQ(Written(again), c.expected);
    ber_free(again, 1);
    ber_free(out, 1);
    ldap_free_urldesc(lud);
    ber_free(stored, 1);
  }
}

TEST_F(ReferralReencodeTest, DamagedStoredRequestsAreDecodingErrors) {
  // Each input breaks at a different depth. In the second, 30 03 announces three bytes but only
  // two follow. In the last, the outer lengths are consistent and only the inner 30 05 claims five
  // bytes where one follows, so the damage lies within the changes, after a readable DN.
  const Bytes cases[] = {
      {},                                                // nothing stored
      {0x30, 0x03, 0x02, 0x01},                          // cut inside the message id
      bb::Message(3, bb::Tlv(0x63, bb::Str("cn=old"))),  // search without its fields
      bb::Message(3,
                  bb::Tlv(0x66, bb::Cat({bb::Str("cn=old"), {0x30, 0x05, 0x01}}))),  // cut change
  };
  for (const Bytes& bytes : cases) {
    SCOPED_TRACE(::testing::PrintToString(bytes));
    // The empty case uses a newly allocated element with nothing written to it, instead of one
    // initialised from a zero-length buffer.
    BerElement* stored = bytes.empty() ? ber_alloc_t(0) : Stored(bytes);
    LDAPURLDesc* lud = nullptr;
    ASSERT_EQ(ldap_url_parse_internal("ldap://h/o=x", &lud), 0);
    EXPECT_EQ(re_encode_request(ld_.get(), stored, kNewId, lud), nullptr);
    EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_DECODING_ERROR);
    ldap_free_urldesc(lud);
    ber_free(stored, 1);
  }
}

}  // namespace
