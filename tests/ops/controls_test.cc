// Controls: deep copies, the request form, the response reader with its
// ordering rules, the per-request check and removal.
#include "src/libraries/libldap/controls/controls.h"

#include <gtest/gtest.h>
#include <string.h>

#include <string>

#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/ops/ops_test_util.h"

namespace quarn::test {
namespace {

// A value passed here ends at its first zero byte, because its length comes from strlen; a test
// that needs such a byte inside a value must set the length itself. A null value goes in as length
// 0 with a null pointer. The caller owns the result and releases it with ldap_control_free.
LDAPControl* Ctrl(const char* oid, const char* value, int critical) {
  return ldap_alloc_control(oid, value != nullptr ? strlen(value) : 0, value, critical);
}

TEST(ControlCopy, DeepCopiesKeepValuesAndTerminate) {
  // Length 7 beside a null pointer is a deliberate mismatch: the copy has to carry both fields
  // over as they stand, without reading seven bytes from null.
  LDAPControl no_value = {const_cast<char*>("1.1"), {7, nullptr}, 1};
  // Three bytes with a zero in the middle, so a copy made by string length would lose the "b".
  LDAPControl with_value = {const_cast<char*>("1.2"), {3, const_cast<char*>("a\0b")}, 0};
  LDAPControl* src[] = {&no_value, &with_value, nullptr};
  LDAPControl** copy = nullptr;
  ASSERT_EQ(ldap_copy_controls(&copy, src), 0);
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy[0]->ldctl_oid, "1.1");
  EXPECT_EQ(copy[0]->ldctl_value.bv_val, nullptr) << "a null value stays null";
  EXPECT_EQ(copy[0]->ldctl_value.bv_len, 7u) << "with its length";
  EXPECT_EQ(copy[0]->ldctl_iscritical, 1);
  EXPECT_NE(copy[1]->ldctl_value.bv_val, with_value.ldctl_value.bv_val);
  // Four bytes are compared although bv_len is 3; the fourth is the terminator that the copy must
  // have after the value.
  EXPECT_EQ(memcmp(copy[1]->ldctl_value.bv_val, "a\0b\0", 4), 0) << "one zero byte after";
  EXPECT_EQ(copy[2], nullptr);
  ldap_controls_free(copy);

  LDAPControl* empty[] = {nullptr};
  ASSERT_EQ(ldap_copy_controls(&copy, empty), 0);
  ASSERT_NE(copy, nullptr) << "an empty array copies to an empty array";
  EXPECT_EQ(copy[0], nullptr);
  ldap_controls_free(copy);

  // A non-null start value shows that a null source makes the call store null, rather than leave
  // the output as it was.
  copy = reinterpret_cast<LDAPControl**>(1);
  ASSERT_EQ(ldap_copy_controls(&copy, nullptr), 0);
  EXPECT_EQ(copy, nullptr);
  ldap_controls_free(nullptr);
  ldap_control_free(nullptr);
}

TEST(ControlEncode, RequestFormAlwaysWritesTheBoolean) {
  LDAPControl* a = Ctrl("1.2.3", nullptr, 0);
  LDAPControl* b = Ctrl("1.2.4", "xy", 1);
  LDAPControl* ctrls[] = {a, b, nullptr};
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // The lengths add up as follows. The first control holds 7 bytes of OID and 3 of boolean, so
  // 0x0a; the second adds 4 bytes of value, so 0x0e. With their two-byte headers they take 12 + 16
  // = 28, the 0x1c of the outer element. The absent value of the first control leaves no element
  // at all, while its FALSE is written out.
  ASSERT_EQ(put_ctrls_into_ber(ber, ctrls), 0);
  // a0 { 30 { "1.2.3" FALSE } 30 { "1.2.4" TRUE "xy" } }
  EXPECT_EQ(ToHex(Written(ber)),
            "a01c"
            "300a0405312e322e33010100"
            "300e0405312e322e340101ff04027879");
  ber_free(ber, 1);

  LDAPControl* none[] = {nullptr};
  ber = ber_alloc_t(LBER_USE_DER);
  // Both calls write to the same element, so the one check below covers the two of them.
  ASSERT_EQ(put_ctrls_into_ber(ber, none), 0);
  ASSERT_EQ(put_ctrls_into_ber(ber, nullptr), 0);
  EXPECT_EQ(Written(ber), "") << "nothing for an absent or empty array";
  ber_free(ber, 1);
  // The pointer array is on the stack, so the controls are released one by one and not with
  // ldap_controls_free.
  ldap_control_free(a);
  ldap_control_free(b);
}

// A count of 0 means that the list must come back null, which holds for the failing rows and for
// inputs without controls alike. A row with a count above 0 must start with OID "1.2", since the
// loop checks that.
struct DecodeCase {
  const char* hex;  // what follows the response body
  int rc;
  int count;
  const char* note;
};

TEST(ControlDecode, OrderingRules) {
  // Members must come as OID, optional boolean, optional value. In "OID, critical, value" the
  // SEQUENCE holds 5 + 3 + 4 = 12 bytes (0x0c); swapping the last two members gives the failing
  // row "value before critical". The "a NULL member" row has a good control in front of the bad
  // one, and still yields no list: one bad control discards them all.
  const DecodeCase cases[] = {
      {"", 0, 0, "no controls element"},
      {"0400", 0, 0, "something else follows"},
      {"a000", 0, 0, "empty controls element"},
      {"a0073005040331 2e32", 0, 1, "OID only"},
      {"a00a3008040331 2e320101ff", 0, 1, "OID and critical"},
      {"a00e300c040331 2e320101ff0402 6869", 0, 1, "OID, critical, value"},
      {"a00b3009040331 2e3204026869", 0, 1, "OID and value"},
      {"a014 3009 0403312e32 04026869 3007 0403312e33 0500", 84, 0, "a NULL member"},
      {"a00e300c040331 2e3204026869 0101ff", 84, 0, "value before critical"},
      {"a00e300c0403312e3204016804026869", 84, 0, "two values"},
      {"a00d300b040331 2e320101ff 0101ff", 84, 0, "two critical flags"},
      {"a00a3008040331 2e32020101", 84, 0, "an INTEGER member"},
      {"a00730050404312e32", 84, 0, "OID longer than the data"},
      {"a00e30050403312e3230050403312e33", 0, 2, "two controls"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(std::string(c.note) + " " + c.hex);
    std::string bytes = FromHex<std::string>(c.hex);
    struct berval bv = {bytes.size(), bytes.data()};
    BerElement* ber = ber_init(&bv);
    ASSERT_NE(ber, nullptr);
    // The bogus pointer proves that the reader stores null for the rows without controls, failures
    // included. The free at the end of the loop depends on it too.
    LDAPControl** ctrls = reinterpret_cast<LDAPControl**>(1);
    EXPECT_EQ(get_ctrls_from_ber(ber, &ctrls), c.rc);
    if (c.count == 0) {
      EXPECT_EQ(ctrls, nullptr);
    } else {
      ASSERT_NE(ctrls, nullptr);
      int n = 0;
      while (ctrls[n] != nullptr) ++n;
      EXPECT_EQ(n, c.count);
      EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2");
    }
    ldap_controls_free(ctrls);
    ber_free(ber, 1);
  }
}

TEST(ControlDecode, RoundTripOfTheRequestForm) {
  LDAPControl* a = Ctrl("1.2.840.113556.1.4.319", "\x30\x05\x02\x01\x07\x04\x00", 1);
  // strlen in Ctrl stopped at the final zero byte and counted 6. The length is raised to 7 by
  // hand, which takes in the zero stored after the value.
  a->ldctl_value.bv_len = 7;
  LDAPControl* ctrls[] = {a, nullptr};
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  ASSERT_EQ(put_ctrls_into_ber(ber, ctrls), 0);
  std::string bytes = Written(ber);
  ber_free(ber, 1);
  struct berval bv = {bytes.size(), bytes.data()};
  ber = ber_init(&bv);
  LDAPControl** back = nullptr;
  ASSERT_EQ(get_ctrls_from_ber(ber, &back), 0);
  ASSERT_NE(back, nullptr);
  EXPECT_STREQ(back[0]->ldctl_oid, a->ldctl_oid);
  EXPECT_EQ(back[0]->ldctl_iscritical, 1);
  ASSERT_EQ(back[0]->ldctl_value.bv_len, 7u);
  EXPECT_EQ(memcmp(back[0]->ldctl_value.bv_val, a->ldctl_value.bv_val, 7), 0);
  ldap_controls_free(back);
  ber_free(ber, 1);
  ldap_control_free(a);
  // A null element counts as nothing to read and gives success, even with no place for the result.
  EXPECT_EQ(get_ctrls_from_ber(nullptr, nullptr), 0);
}

TEST(ControlVerify, ClientCriticalAndVersionRules) {
  FakeSession s;
  LDAP* ld = s.ld;
  LDAPControl* critical = Ctrl("1.9", nullptr, 1);
  LDAPControl* plain = Ctrl("1.8", nullptr, 0);
  LDAPControl* crit_list[] = {critical, nullptr};
  LDAPControl* plain_list[] = {plain, nullptr};

  LDAPControl** server = nullptr;
  LDAPControl** client = crit_list;
  // The server list is empty here, so the critical client control alone causes the refusal.
  EXPECT_EQ(verify_and_set_request_controls(ld, &server, &client),
            LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  EXPECT_EQ(ld->ld_errno, LDAP_UNAVAILABLE_CRITICAL_EXTENSION);

  // Session client controls are not examined here; session server controls
  // are handed back.
  ld->ld_client_ctrls = crit_list;
  // The session borrows two arrays from this stack frame. Both fields are set back to null further
  // down, before the controls are freed.
  ld->ld_server_ctrls = plain_list;
  server = nullptr;
  client = nullptr;
  EXPECT_EQ(verify_and_set_request_controls(ld, &server, &client), 0);
  // Pointer equality: the caller gets the session's own array and not a copy, so it must not free
  // it.
  EXPECT_EQ(server, plain_list);

  // Version 2: any control in use is refused; none at all is fine.
  ld->ld_version = 2;
  // With the client list gone, the non-critical server control is the one left to trigger the
  // refusal under version 2.
  ld->ld_client_ctrls = nullptr;
  // The earlier call left plain_list in this variable. Clearing it makes the next call fall back
  // on the session's list again.
  server = nullptr;
  EXPECT_EQ(verify_and_set_request_controls(ld, &server, &client), LDAP_PARAM_ERROR);
  EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
  ld->ld_server_ctrls = nullptr;
  server = nullptr;
  EXPECT_EQ(verify_and_set_request_controls(ld, &server, &client), 0);
  LDAPControl* empty[] = {nullptr};
  // An array holding just the terminator is no control in use, so version 2 accepts it.
  server = empty;
  EXPECT_EQ(verify_and_set_request_controls(ld, &server, &client), 0);

  ldap_control_free(critical);
  ldap_control_free(plain);
}

TEST(ControlRemove, KeepsOrderAndReleasesOnlyWhatItShould) {
  LDAPControl** arr = nullptr;
  LDAPControl* a = Ctrl("1.1", "a", 0);
  LDAPControl* b = Ctrl("1.2", "b", 0);
  LDAPControl* c = Ctrl("1.3", "c", 1);
  ASSERT_EQ(ldap_append_control(a, &arr), 0);
  ASSERT_EQ(ldap_append_control(b, &arr), 0);
  ASSERT_EQ(ldap_append_control(c, &arr), 0);
  LDAPControl* mid = ldap_find_control("1.2", arr);
  ASSERT_NE(mid, nullptr);
  EXPECT_NE(mid, b) << "append stores a copy";
  // The last argument, 1, releases the control as well, so mid must not be used after this.
  ASSERT_EQ(ldap_remove_control(mid, &arr, 1), 0);
  ASSERT_NE(arr, nullptr);
  EXPECT_STREQ(arr[0]->ldctl_oid, "1.1");
  EXPECT_STREQ(arr[1]->ldctl_oid, "1.3");
  EXPECT_EQ(arr[2], nullptr);
  // Kept in a variable because, with a last argument of 0, the removal detaches the control and
  // leaves its release to the caller.
  LDAPControl* first = arr[0];
  ASSERT_EQ(ldap_remove_control(first, &arr, 0), 0);
  ldap_control_free(first);  // not released by the removal
  LDAPControl* last = arr[0];
  ASSERT_EQ(ldap_remove_control(last, &arr, 1), 0);
  ASSERT_NE(arr, nullptr) << "removing the last control leaves an empty array";
  EXPECT_EQ(arr[0], nullptr);
  // The saved pointer shows that a miss does not even replace the array. The release flag is 1 in
  // that call, yet a is still freed below: a control that was not found must not be released.
  LDAPControl** before = arr;
  ASSERT_EQ(ldap_remove_control(a, &arr, 1), 0) << "a control not in the array";
  EXPECT_EQ(arr, before);
  ldap_controls_free(arr);
  EXPECT_EQ(ldap_find_control("1.1", nullptr), nullptr);
  ldap_control_free(a);
  ldap_control_free(b);
  ldap_control_free(c);
}

}  // namespace
}  // namespace quarn::test
