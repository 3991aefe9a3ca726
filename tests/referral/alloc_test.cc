// Allocation failures swept through the referral code: every failing
// allocation ends in a clean error (no crash, nothing left allocated: ASan
// checks the latter) and a clean run gives the full result.
#include "src/libraries/libenv/alloc.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/referral.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/referral/referral_test_util.h"
#include "tests/support/scripted_server.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using namespace quarn::test;

// Run n makes the n-th allocation fail, and n rises until a run makes fewer than n allocations. If
// a clean run needs 12, runs 1 to 12 each meet the failure, and run 13 gets made = 12 and ends the
// loop.
TEST(ReferralAllocTest, ReencodingFailsCleanlyAtEveryAllocation) {
  Handle ld = NewHandle("127.0.0.1", 389);
  // The request has a paged control and a plain one, and the URL below brings its own base, scope
  // and filter, so the sweep covers copied parts as well as replaced ones.
  Bytes search = bb::Message(
      3,
      bb::Tlv(0x63, bb::Cat({bb::Str("cn=old"), bb::Enum(2), bb::Enum(0), bb::Int(0), bb::Int(0),
                             bb::Bool(false), bb::Str("objectClass", 0x87),
                             bb::Tlv(0x30, bb::Cat({bb::Str("cn"), bb::Str("sn")}))})),
      bb::Tlv(0xa0, bb::Cat({bb::Tlv(0x30, bb::Cat({bb::Str(LDAP_CONTROL_PAGEDRESULTS),
                                                    bb::Bool(true), bb::Str("v")})),
                             bb::Tlv(0x30, bb::Cat({bb::Str("1.2.3"), bb::Bool(false)}))})));
  struct berval bv = {search.size(), reinterpret_cast<char*>(search.data())};
  BerElement* stored = ber_init(&bv);
  ASSERT_NE(stored, nullptr);
  LDAPURLDesc* lud = nullptr;
  ASSERT_EQ(ldap_url_parse_internal("ldap://h/o=new??one?(&(cn=a)(sn=b*))", &lud), 0);

  int failures = 0;
  for (long n = 1;; ++n) {
    SCOPED_TRACE(n);
    ldap_alloc_fail_after_for_testing(n);
    BerElement* out = re_encode_request(ld.get(), stored, 9, lud);
    // Passing 0 disarms the hook before the checks and hands back the count that is compared with
    // n.
    long made = ldap_alloc_fail_after_for_testing(0);
    if (out != nullptr) {
      ber_free(out, 1);
      if (made < n) break;  // the failure was never reached: a clean run
      // The n-th allocation failed but a request still came back, which is neither a failure nor
      // the end of the sweep.
      continue;
    }
    ++failures;
    int e = ldap_get_errno(ld.get());
    EXPECT_TRUE(e == LDAP_NO_MEMORY || e == LDAP_ENCODING_ERROR || e == LDAP_DECODING_ERROR) << e;
    ASSERT_LT(n, 1000);
  }
  // Guards against an empty sweep: if the hook counted nothing, run 1 would see made = 0, break at
  // once and leave failures at 0.
  EXPECT_GT(failures, 5);
  ldap_free_urldesc(lud);
  ber_free(stored, 1);
}

TEST(ReferralAllocTest, RecordingAReferralFailsCleanlyAtEveryAllocation) {
  Handle ld = NewHandle("127.0.0.1", 389);
  char u1[] = "ldap://127.0.0.1/o=x";
  char u2[] = "not a url";
  char u3[] = "ldap://[::1]:1389/o=y??sub?(cn=z)";
  char* refs[] = {u1, u2, u3, nullptr};
  // Without a stored request no URL can be sent, so every run ends with the
  // first URL reported as not followed.
  for (int n = 1; n <= 40; ++n) {
    SCOPED_TRACE(n);
    // Zeroed anew for each run, so free_chased_list finds a null rq_chased even when recording
    // fails before it adds anything.
    auto* lr = static_cast<LDAPRequest*>(calloc(1, sizeof(LDAPRequest)));
    char* text = nullptr;
    int hadref = 0;
    ldap_alloc_fail_after_for_testing(n);
    LDAPChased* chased = nullptr;
    int rc = record_referral_urls(ld.get(), lr, &text, &hadref, refs, &chased);
    if (rc == 0 && chased != nullptr) {
      // Folds the chase outcome into rc, so a failure in either step meets the same LDAP_NO_MEMORY
      // check.
      rc = chase_recorded_referral(ld.get(), lr, &text, chased, kNoCall) == Chase::kFailed ? -1 : 0;
    }
    ldap_alloc_fail_after_for_testing(0);
    if (rc == -1) {
      EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_NO_MEMORY);
    } else {
      EXPECT_EQ(rc, 0);
      EXPECT_EQ(hadref, 1);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(std::string(text), std::string("Referral:\n") + u1);
    }
    free_chased_list(lr->rq_chased);
    free(text);
    free(lr);
  }
}

}  // namespace
