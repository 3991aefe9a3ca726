// The persistent search, entry change notification, proxied authorization
// and chaining (audit, group authorization) controls: their values byte for
// byte, the notification reader's verdict on damaged values, what running
// out of memory leaves, and the controls at work on a scripted server and
// on slapd.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <string.h>

#include <functional>
#include <string>

#include "ldap.h"
#include "src/libraries/libenv/alloc.h"
#include "tests/ops/ops_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

using namespace ber_bytes;
using ber_bytes::Message;

// Hex text of a control's value, so that a mismatch prints readably.
std::string Value(const LDAPControl* c) {
  return ToHex(c->ldctl_value.bv_val, c->ldctl_value.bv_len);
}

// Lets a unique_ptr release a control through the library's own function, also when an ASSERT
// leaves the test early. A null pointer is never passed to it.
struct ControlFree {
  void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
using ControlPtr = std::unique_ptr<LDAPControl, ControlFree>;

// Each value is a sequence of an INTEGER with the change types and two BOOLEANs. In the third row
// delete (2) and modify DN (8) combine to 0x0a, and changesonly 7 is encoded as ff: any non-zero
// flag becomes the one DER form of true.
TEST(PersistentSearchControl, RequestValues) {
  Handle ld = NewHandle();
  struct Row {
    int types, changesonly, echg;
    char critical;
    const char* hex;
  } rows[] = {
      {LDAP_CHANGETYPE_ANY, 1, 1, 1, "3009 02010f 0101ff 0101ff"},
      {LDAP_CHANGETYPE_ADD, 0, 0, 0, "3009 020101 010100 010100"},
      {LDAP_CHANGETYPE_DELETE | LDAP_CHANGETYPE_MODDN, 7, 0, 0, "3009 02010a 0101ff 010100"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.hex);
    LDAPControl* c = nullptr;
    ASSERT_EQ(ldap_create_persistentsearch_control(ld.get(), r.types, r.changesonly, r.echg,
                                                   r.critical, &c),
              0);
    ControlPtr owner(c);
    EXPECT_STREQ(c->ldctl_oid, LDAP_CONTROL_PERSISTENTSEARCH);
    EXPECT_EQ(c->ldctl_iscritical, r.critical);
    // The expected text goes through bytes and back, which drops the spaces that group it in the
    // table.
    EXPECT_EQ(Value(c), ToHex(FromHex<std::string>(r.hex)));
  }
  // No change type, or bits that name none: refused, the output untouched.
  for (int types : {0, 16, -1, LDAP_CHANGETYPE_ANY | 32}) {
    SCOPED_TRACE(types);
    // A dummy address that is only compared, never followed. Unlike null, it also reveals a
    // builder that clears the output before refusing.
    LDAPControl* c = reinterpret_cast<LDAPControl*>(8);
    EXPECT_EQ(ldap_create_persistentsearch_control(ld.get(), types, 1, 1, 0, &c), LDAP_PARAM_ERROR);
    EXPECT_EQ(c, reinterpret_cast<LDAPControl*>(8));
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_PARAM_ERROR);
  }
  EXPECT_EQ(ldap_create_persistentsearch_control(ld.get(), 1, 1, 1, 0, nullptr), LDAP_PARAM_ERROR);
  LDAPControl* c = nullptr;
  EXPECT_EQ(ldap_create_persistentsearch_control(nullptr, 1, 1, 1, 0, &c), LDAP_PARAM_ERROR);
}

// A value is a sequence of the change type, an optional old DN and an optional change number, in
// that order. Take "300e 0a0108 0406 636e3d6f6c64 02012a": 0e announces 14 bytes, made up of 3 for
// type 8 (modify DN), 8 for the string "cn=old" and 3 for the number 0x2a, which is 42. The bad
// rows each break one rule of this layout.
TEST(EntryChangeControl, ReadsWhatServersSend) {
  Handle ld = NewHandle();
  // The defaults let bad rows stop after the result code, and good rows leave out the optional
  // parts they don't carry.
  struct Row {
    const char* note;
    const char* hex;  // null: a control without a value
    int rc;
    int type = 0;
    const char* prevdn = nullptr;
    int have_number = 0;
    long number = 0;
  } rows[] = {
      {"an add", "3003 0a0101", 0, LDAP_CHANGETYPE_ADD},
      {"a delete with its change number", "3006 0a0102 020107", 0, LDAP_CHANGETYPE_DELETE, nullptr,
       1, 7},
      {"a modify DN with the old DN", "300f 0a0108 040a 636e3d6f6c642c6f3d78", 0,
       LDAP_CHANGETYPE_MODDN, "cn=old,o=x"},
      {"old DN and change number", "300e 0a0108 0406 636e3d6f6c64 02012a", 0, LDAP_CHANGETYPE_MODDN,
       "cn=old", 1, 42},
      {"a change number beyond 32 bits", "300a 0a0104 02050100000000", 0, LDAP_CHANGETYPE_MODIFY,
       nullptr, 1, 0x100000000L},
      {"a negative change number", "3006 0a0104 0201ff", 0, LDAP_CHANGETYPE_MODIFY, nullptr, 1, -1},
      {"the change type as an INTEGER", "3003 020104", 0, LDAP_CHANGETYPE_MODIFY},
      // Bad rows.
      {"no value", nullptr, LDAP_DECODING_ERROR},
      {"an empty value", "", LDAP_DECODING_ERROR},
      {"no change type", "3000", LDAP_DECODING_ERROR},
      {"not a sequence", "0a0101", LDAP_DECODING_ERROR},
      {"two change types at once", "3003 0a0103", LDAP_DECODING_ERROR},
      {"an unknown change type", "3003 0a0110", LDAP_DECODING_ERROR},
      {"the change type as a string", "3003 040101", LDAP_DECODING_ERROR},
      {"the number before the old DN", "300b 0a0108 020101 0403636e3d", LDAP_DECODING_ERROR},
      {"two change numbers", "3009 0a0104 020101 020102", LDAP_DECODING_ERROR},
      {"a change number of nine octets", "300e 0a0104 0209010000000000000000", LDAP_DECODING_ERROR},
      {"an old DN with a zero byte", "3007 0a0108 04026100", LDAP_DECODING_ERROR},
      {"bytes after the sequence", "3003 0a0101 00", LDAP_DECODING_ERROR},
      {"a sequence cut short", "3005 0a0101", LDAP_DECODING_ERROR},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.note);
    // The null row makes a control with no value and the "" row one with an empty value; both must
    // be refused.
    ResponseControls rc(LDAP_CONTROL_ENTRYCHANGE, r.hex);
    // No row expects -9, so an output that still holds it was not written. -1 would not do, as it
    // is a valid change number here.
    int type = -9, have = -9;
    long number = -9;
    char* prevdn = reinterpret_cast<char*>(8);
    ASSERT_EQ(ldap_parse_entrychange_control(ld.get(), rc.list, &type, &prevdn, &have, &number),
              r.rc);
    // The session's last error must follow the return code on success too, so an error from the
    // row before can't linger.
    EXPECT_EQ(ldap_get_errno(ld.get()), r.rc);
    if (r.rc != 0) {
      EXPECT_EQ(type, -9) << "outputs are left alone on failure";
      EXPECT_EQ(prevdn, reinterpret_cast<char*>(8));
      // On failure prevdn still holds the dummy address, so this must skip the ldap_memfree below.
      continue;
    }
    EXPECT_EQ(type, r.type);
    if (r.prevdn == nullptr) {
      // A missing old DN is reported by writing null over the dummy, not by leaving the output
      // alone.
      EXPECT_EQ(prevdn, nullptr);
    } else {
      EXPECT_STREQ(prevdn, r.prevdn);
    }
    ldap_memfree(prevdn);
    EXPECT_EQ(have, r.have_number);
    // Without a change number both outputs are expected to be 0, so the reader has to set them
    // even when the part is absent.
    EXPECT_EQ(number, r.number);
  }
  // Every output is optional.
  ResponseControls full(LDAP_CONTROL_ENTRYCHANGE, "300e 0a0108 0406 636e3d6f6c64 02012a");
  EXPECT_EQ(ldap_parse_entrychange_control(ld.get(), full.list, nullptr, nullptr, nullptr, nullptr),
            0);
  // The value is well formed but the OID is another one: the control is picked by its OID, not by
  // what its value looks like.
  ResponseControls other("1.2.3", "3003 0a0101");
  int type = 0;
  EXPECT_EQ(ldap_parse_entrychange_control(ld.get(), other.list, &type, nullptr, nullptr, nullptr),
            LDAP_CONTROL_NOT_FOUND);
  // A null list counts as a response without the control, whereas a null handle is a parameter
  // error.
  EXPECT_EQ(ldap_parse_entrychange_control(ld.get(), nullptr, &type, nullptr, nullptr, nullptr),
            LDAP_CONTROL_NOT_FOUND);
  EXPECT_EQ(ldap_parse_entrychange_control(nullptr, full.list, &type, nullptr, nullptr, nullptr),
            LDAP_PARAM_ERROR);
}

// The builder takes no criticality argument, so the test expects the flag to be set without
// asking. The value is the plain text "dn:" plus the DN, with no BER around it; an empty DN is
// accepted and leaves just "dn:".
TEST(ProxiedAuthControl, DnValueAlwaysCritical) {
  Handle ld = NewHandle();
  for (const char* dn : {"uid=user01,ou=People,dc=example,dc=com", ""}) {
    SCOPED_TRACE(dn);
    LDAPControl* c = nullptr;
    ASSERT_EQ(ldap_create_proxiedauth_control(ld.get(), dn, &c), 0);
    ControlPtr owner(c);
    EXPECT_STREQ(c->ldctl_oid, LDAP_CONTROL_PROXIEDAUTH);
    EXPECT_EQ(c->ldctl_iscritical, 1);
    EXPECT_EQ(std::string(c->ldctl_value.bv_val, c->ldctl_value.bv_len), std::string("dn:") + dn);
  }
  LDAPControl* c = reinterpret_cast<LDAPControl*>(8);
  EXPECT_EQ(ldap_create_proxiedauth_control(ld.get(), nullptr, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(c, reinterpret_cast<LDAPControl*>(8));
  EXPECT_EQ(ldap_create_proxiedauth_control(ld.get(), "cn=x", nullptr), LDAP_PARAM_ERROR);
}

// The audit value nests the identities in a sequence of their own, followed by the address: 14
// bytes for the two ids plus 10 for the address make 24, the 0x18 in the first row. The group
// value lists its names directly in the outer sequence.
TEST(ChainingControls, AuditAndGroupValues) {
  Handle ld = NewHandle();
  char id1[] = "id-1", id2[] = "id-2", g1[] = "cn=g1,o=x";
  char* ids[] = {id1, id2, nullptr};
  // An empty list is valid input and gives an empty sequence; a null list is refused further down.
  char* none[] = {nullptr};
  char* groups[] = {g1, nullptr};
  struct Row {
    const char* note;
    // Wraps builders with different parameters behind one signature. The lambdas refer to the
    // handle and arrays above, which have to outlive the table.
    std::function<int(LDAPControl**)> build;
    const char* oid;
    int critical;
    const char* hex;
  } rows[] = {
      {"audit",
       [&](LDAPControl** c) { return ldap_create_audit_control(ld.get(), ids, "10.0.0.1", 0, c); },
       LDAP_CONTROL_AUDIT, 0, "3018 300c 040469642d31 040469642d32 040831302e302e302e31"},
      {"audit, no identity and no address",
       [&](LDAPControl** c) { return ldap_create_audit_control(ld.get(), none, "", 1, c); },
       LDAP_CONTROL_AUDIT, 1, "3004 3000 0400"},
      {"group authorization",
       [&](LDAPControl** c) {
         return ldap_create_group_authorization_control(ld.get(), groups, 1, c);
       },
       LDAP_CONTROL_GROUP_AUTHORIZATION, 1, "300b 0409636e3d67312c6f3d78"},
      {"group authorization, no group",
       [&](LDAPControl** c) {
         return ldap_create_group_authorization_control(ld.get(), none, 0, c);
       },
       LDAP_CONTROL_GROUP_AUTHORIZATION, 0, "3000"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.note);
    LDAPControl* c = nullptr;
    ASSERT_EQ(r.build(&c), 0);
    ControlPtr owner(c);
    EXPECT_STREQ(c->ldctl_oid, r.oid);
    EXPECT_EQ(c->ldctl_iscritical, r.critical);
    EXPECT_EQ(Value(c), ToHex(FromHex<std::string>(r.hex)));
  }
  // Shared by the refused calls below, so the single null check at the end covers each call that
  // was given it.
  LDAPControl* c = nullptr;
  EXPECT_EQ(ldap_create_audit_control(ld.get(), nullptr, "ip", 0, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_audit_control(ld.get(), ids, nullptr, 0, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_group_authorization_control(ld.get(), nullptr, 0, &c), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_create_group_authorization_control(ld.get(), groups, 0, nullptr),
            LDAP_PARAM_ERROR);
  EXPECT_EQ(c, nullptr);
}

// Each allocation of each builder and of the reader fails in turn: a
// failure (90, or 83/84 where the codec cannot tell a failed allocation from
// a failed element), no output, nothing leaked; then the call succeeds.
TEST(ServerControlsAlloc, EveryAllocationFailsCleanly) {
  Handle ld = NewHandle();
  char id[] = "id", group[] = "cn=g";
  char* ids[] = {id, nullptr};
  char* groups[] = {group, nullptr};
  // Built before any failure is armed, so its own allocations don't count towards the reader's.
  ResponseControls change(LDAP_CONTROL_ENTRYCHANGE, "300e 0a0108 0406 636e3d6f6c64 02012a");
  struct Row {
    const char* name;
    std::function<int(LDAPControl**)> call;
  } rows[] = {
      {"persistent search",
       [&](LDAPControl** c) {
         return ldap_create_persistentsearch_control(ld.get(), 15, 1, 1, 0, c);
       }},
      {"proxied authorization",
       [&](LDAPControl** c) { return ldap_create_proxiedauth_control(ld.get(), "cn=x", c); }},
      {"audit",
       [&](LDAPControl** c) { return ldap_create_audit_control(ld.get(), ids, "ip", 0, c); }},
      {"group authorization",
       [&](LDAPControl** c) {
         return ldap_create_group_authorization_control(ld.get(), groups, 0, c);
       }},
      {"entry change",
       [&](LDAPControl**) {
         // The reader makes no control, so `c` stays null in the loop below. Its output is the old
         // DN, which is checked and freed here instead.
         char* prevdn = nullptr;
         int rc = ldap_parse_entrychange_control(ld.get(), change.list, nullptr, &prevdn, nullptr,
                                                 nullptr);
         if (rc != 0) {
           EXPECT_EQ(prevdn, nullptr);
         }
         ldap_memfree(prevdn);
         return rc;
       }},
  };
  for (const Row& r : rows) {
    int failed = 0;
    // Moves the failure one allocation further each round until the call gets through. A call
    // making three allocations would fail for n = 1, 2 and 3, succeed at 4 and leave `failed` at
    // 3. The bound of 50 ends the loop if success never comes.
    for (int n = 1; n < 50; ++n) {
      SCOPED_TRACE(std::string(r.name) + " allocation " + std::to_string(n));
      LDAPControl* c = nullptr;
      ldap_alloc_fail_after_for_testing(n);
      int rc = r.call(&c);
      // Disarmed right after the call, so that the checks and the test framework can allocate
      // normally again.
      ldap_alloc_fail_after_for_testing(0);
      // Takes over the control of the successful round, which leaves the loop by the break below;
      // in failed rounds it holds null.
      ControlPtr owner(c);
      if (rc == 0) break;
      EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR || rc == LDAP_DECODING_ERROR)
          << rc;
      EXPECT_EQ(c, nullptr);
      ++failed;
    }
    // If the failure hook had no effect, the first round would succeed and the loop would check
    // nothing; this catches that.
    EXPECT_GT(failed, 0) << r.name;
  }
}

// An entry of a persistent search: DN, no attributes, the notification.
Bytes ChangedEntry(int id, const std::string& dn, const Bytes& notification) {
  Bytes op = Tlv(0x64, Cat({Str(dn), Seq({})}));
  // Copied by range rather than as a C string, so zero bytes within the encoding would survive.
  std::string value(notification.begin(), notification.end());
  return Message(id, op, Tlv(0xa0, Seq({Str(LDAP_CONTROL_ENTRYCHANGE), Str(value)})));
}

using PersistentSearchScripted = ScriptedSessionTest;

// The search stays open: the changes arrive as entries, one at a time, until
// the caller abandons it.
TEST_F(PersistentSearchScripted, ChangesArriveUntilAbandoned) {
  // The script sends no final search result, which is what keeps the search open until the
  // abandon.
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(
          0,
          [](int id) { return ChangedEntry(id, "cn=new,o=x", Seq({Enum(LDAP_CHANGETYPE_ADD)})); })
      .SendFor(0,
               [](int id) {
                 return ChangedEntry(
                     id, "cn=moved,o=x",
                     Seq({Enum(LDAP_CHANGETYPE_MODDN), Str("cn=old,o=x"), Int(12)}));
               })
      .Expect(kOpAbandon);
  Connect();
  LDAPControl* ps = nullptr;
  ASSERT_EQ(ldap_create_persistentsearch_control(ld_.get(), LDAP_CHANGETYPE_ANY, 1, 1, 1, &ps), 0);
  ControlPtr owner(ps);
  LDAPControl* sctrls[] = {ps, nullptr};
  int msgid = 0;
  // Returns once the request is sent, giving the message id by which the entries are then
  // collected and the search abandoned.
  ASSERT_EQ(ldap_search_ext(ld_.get(), "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                            sctrls, nullptr, nullptr, 0, &msgid),
            0);
  // An empty prevdn stands for a change without an old DN, and number 0 for one without a change
  // number.
  struct Seen {
    std::string dn;
    int type;
    std::string prevdn;
    long number;
  } want[] = {{"cn=new,o=x", LDAP_CHANGETYPE_ADD, "", 0},
              {"cn=moved,o=x", LDAP_CHANGETYPE_MODDN, "cn=old,o=x", 12}};
  for (const Seen& w : want) {
    SCOPED_TRACE(w.dn);
    // Spelled out in full, because plain Message names the builder in this namespace and what is
    // needed here is the owner of a received message.
    quarn::test::Message m;
    // Asks for one message at a time; waiting for the complete result would not end, as no final
    // message comes.
    ASSERT_EQ(Result(ld_.get(), msgid, LDAP_MSG_ONE, 5000, &m), LDAP_RES_SEARCH_ENTRY);
    char* dn = ldap_get_dn(ld_.get(), m.get());
    EXPECT_STREQ(dn, w.dn.c_str());
    ldap_memfree(dn);
    LDAPControl** ctrls = nullptr;
    ASSERT_EQ(ldap_get_entry_controls(ld_.get(), m.get(), &ctrls), 0);
    int type = 0, have = 0;
    long number = 0;
    char* prevdn = nullptr;
    EXPECT_EQ(ldap_parse_entrychange_control(ld_.get(), ctrls, &type, &prevdn, &have, &number), 0);
    // The controls are freed before prevdn is compared, so the old DN has to be a copy of its own
    // and not a pointer into them.
    ldap_controls_free(ctrls);
    EXPECT_EQ(type, w.type);
    EXPECT_EQ(prevdn != nullptr ? prevdn : "", w.prevdn);
    EXPECT_EQ(number, w.number);
    ldap_memfree(prevdn);
  }
  // Nothing more: the wait times out and the search is still open.
  quarn::test::Message none;
  // 0 means the wait ran out, as opposed to an error or a final result, either of which would mean
  // the search had ended.
  EXPECT_EQ(Result(ld_.get(), msgid, LDAP_MSG_ONE, 100, &none), 0);
  EXPECT_EQ(ldap_abandon(ld_.get(), msgid), 0);
  ASSERT_TRUE(server_.WaitForCount(kOpAbandon, 1, 5000));

  // The request carried the control as built: critical, its value intact.
  Bytes ctrl = Seq({Str(LDAP_CONTROL_PERSISTENTSEARCH), Bool(true),
                    Str(std::string("\x30\x09\x02\x01\x0f\x01\x01\xff\x01\x01\xff", 11))});
  // The script expects the search first, so it is entry 0. Only the control's bytes are looked
  // for, which keeps the test independent of the rest of the request.
  std::string sent = ToHex(server_.Received()[0].bytes);
  EXPECT_NE(sent.find(ToHex(ctrl)), std::string::npos) << sent;
}

// Gives each test a session of its own on the shared slapd, bound as the root DN. Version 3 is set
// because controls are refused below it. If the connection or bind fails in SetUp, the test body
// is not run.
class ServerControlsSlapd : public ::testing::Test {
 protected:
  void SetUp() override {
    Slapd& s = Slapd::Shared();
    ld_ = NewHandle(s.host().c_str(), s.port(), LDAP_VERSION3);
    ASSERT_NE(ld_, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld_.get(), s.root_dn().c_str(), s.root_pw().c_str()), 0);
  }
  Handle ld_;
};

// Who the server takes the requester for (RFC 4532) under the controls.
TEST_F(ServerControlsSlapd, ProxiedAuthorizationChangesTheIdentity) {
  const std::string user = "uid=user01,ou=People,dc=example,dc=com";
  LDAPControl* c = nullptr;
  ASSERT_EQ(ldap_create_proxiedauth_control(ld_.get(), user.c_str(), &c), 0);
  ControlPtr owner(c);
  LDAPControl* sctrls[] = {c, nullptr};
  char* oid = nullptr;
  struct berval* data = nullptr;
  ASSERT_EQ(ldap_extended_operation_s(ld_.get(), "1.3.6.1.4.1.4203.1.11.3", nullptr, sctrls,
                                      nullptr, &oid, &data),
            LDAP_SUCCESS);
  ASSERT_NE(data, nullptr);
  // Compared without regard to case, so the server may spell the DN's attribute names its own way.
  EXPECT_STRCASEEQ(std::string(data->bv_val, data->bv_len).c_str(), ("dn:" + user).c_str());
  free(oid);
  ber_bvfree(data);
}

// slapd serves no persistent search: a critical request is refused, a
// non-critical one is an ordinary search.
TEST_F(ServerControlsSlapd, PersistentSearchUnknownToSlapd) {
  for (char critical : {1, 0}) {
    // The cast makes the trace show 1 or 0 as a number instead of an unprintable character.
    SCOPED_TRACE(static_cast<int>(critical));
    LDAPControl* c = nullptr;
    ASSERT_EQ(
        ldap_create_persistentsearch_control(ld_.get(), LDAP_CHANGETYPE_ANY, 0, 1, critical, &c),
        0);
    ControlPtr owner(c);
    LDAPControl* sctrls[] = {c, nullptr};
    LDAPMessage* res = nullptr;
    // A base search on one existing entry, so an ignored control gives a count of exactly 1.
    int rc = ldap_search_ext_s(ld_.get(), pki::kCarolDn, LDAP_SCOPE_BASE, "(objectClass=*)",
                               nullptr, 0, sctrls, nullptr, nullptr, 0, &res);
    // Takes ownership before the checks and on both paths, since a refused search can hand back a
    // message too. `res` stays usable until the end of the round.
    quarn::test::Message owned(res);
    EXPECT_EQ(rc, critical ? LDAP_UNAVAILABLE_CRITICAL_EXTENSION : LDAP_SUCCESS);
    EXPECT_EQ(ldap_count_entries(ld_.get(), res), critical ? 0 : 1);
  }
}

}  // namespace
}  // namespace quarn::test
