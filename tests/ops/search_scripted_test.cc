// Searches against a scripted server, for what slapd will not send: an
// entry without attributes, controls after an entry's attribute list, and a
// server that never answers (the time-out abandons the request).
#include <gtest/gtest.h>
#include <sys/time.h>

#include <string>

#include "ldap.h"
#include "tests/ops/ops_test_util.h"
#include "tests/support/scripted_server.h"

namespace quarn::test {
namespace {

using namespace ber_bytes;
// The message builder, not the owner of a received message.
using ber_bytes::Message;

using SearchScripted = ScriptedSessionTest;

// The first entry has a DN and nothing else; the second has two attributes followed by a control.
// Together they check that attribute iteration ends at the end of the entry's own list, whether
// that list is empty or has more bytes of the message behind it.
TEST_F(SearchScripted, EntryWithoutAttributesAndEntryWithControls) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return Entry(id, "cn=empty,o=x"); })
      .SendFor(0,
               [](int id) {
                 Bytes op = Tlv(
                     0x64, Cat({Str("cn=ctl,o=x"), Seq({Seq({Str("cn"), Tlv(0x31, Str("ctl"))}),
                                                        Seq({Str("sn"), Tlv(0x31, Str("S"))})})}));
                 // The controls follow the operation inside the same message, so a reader that
                 // ignored the end of the attribute list would run into them.
                 Bytes ctrls = Tlv(0xa0, Seq({Str("1.2.3.4"), Bool(true), Str("value")}));
                 return Message(id, op, ctrls);
               })
      .Reply(0, 0x65, 0);
  Connect();
  LDAPMessage* res = nullptr;
  ASSERT_EQ(
      ldap_search_s(ld_.get(), "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res), 0);
  ASSERT_EQ(ldap_count_entries(ld_.get(), res), 2);

  LDAPMessage* empty = ldap_first_entry(ld_.get(), res);
  BerElement* it = nullptr;
  EXPECT_EQ(ldap_first_attribute(ld_.get(), empty, &it), nullptr);
  EXPECT_EQ(ldap_get_errno(ld_.get()), 0);
  // The iterator is handed out even when there is no first attribute, so the caller still has to
  // free it.
  ASSERT_NE(it, nullptr);
  ldap_ber_free(it, 0);

  LDAPMessage* ctl = ldap_next_entry(ld_.get(), empty);
  int names = 0;
  for (char* a = ldap_first_attribute(ld_.get(), ctl, &it); a != nullptr;
       a = ldap_next_attribute(ld_.get(), ctl, it)) {
    ++names;
    ldap_memfree(a);
  }
  EXPECT_EQ(names, 2) << "iteration stops before the controls";
  EXPECT_EQ(ldap_get_errno(ld_.get()), 0);
  ldap_ber_free(it, 0);
  // The entry was sent with "sn"; asking for "SN" shows that attribute names match without regard
  // to case.
  struct berval** v = ldap_get_values_len(ld_.get(), ctl, "SN");
  ASSERT_EQ(ldap_count_values_len(v), 1);
  ldap_value_free_len(v);
  // The control's OID must not be found as if it were an attribute name. The miss leaves a
  // decoding error on the session.
  EXPECT_EQ(ldap_get_values_len(ld_.get(), ctl, "1.2.3.4"), nullptr);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_DECODING_ERROR);
  LDAPControl** ctrls = nullptr;
  ASSERT_EQ(ldap_get_entry_controls_np(ld_.get(), ctl, &ctrls), 0);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.3.4");
  EXPECT_EQ(std::string(ctrls[0]->ldctl_value.bv_val, ctrls[0]->ldctl_value.bv_len), "value");
  ldap_controls_free(ctrls);
  ldap_msgfree(res);
}

// The server sends one entry but no final result, so the one-second limit runs out with the search
// half answered.
TEST_F(SearchScripted, TimeOutAbandonsTheSearch) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return Entry(id, "cn=first,o=x"); })
      .Expect(kOpAbandon);
  Connect();
  struct timeval tv = {1, 0};
  // Starts as a non-null dummy, so the null check below proves that the call itself cleared the
  // output.
  LDAPMessage* res = reinterpret_cast<LDAPMessage*>(1);
  EXPECT_EQ(ldap_search_st(ld_.get(), "o=x", LDAP_SCOPE_SUBTREE, "(cn=*)", nullptr, 0, &tv, &res),
            LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr) << "no result is handed back";
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_TIMEOUT);
  // An abandon gets no response, so the client can return before the server has read it; the test
  // has to wait for its arrival.
  ASSERT_TRUE(server_.WaitForCount(kOpAbandon, 1, 5000));
  std::vector<ReceivedRequest> got = server_.Received();
  // The two ids start out different, so the comparison fails if neither request was received.
  int search_id = -1;
  int abandoned = -2;
  for (const ReceivedRequest& r : got) {
    if (r.op == kOpSearch) search_id = r.msgid;
    if (r.op == kOpAbandon) abandoned = r.abandoned_id;
  }
  EXPECT_EQ(abandoned, search_id);
}

TEST_F(SearchScripted, RefusedSearchesSendNothing) {
  // The script has room for one search only, which is kept for the valid one at the end.
  server_.OnConnection().Expect(kOpSearch).Reply(0, 0x65, 0);
  Connect();
  LDAPMessage* res = nullptr;
  // Scope 3 lies just past the subtree scope, 2, the highest of the three standard ones.
  EXPECT_EQ(ldap_search_s(ld_.get(), "o=x", 3, "(cn=x)", nullptr, 0, &res), LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_search_s(ld_.get(), "o=x", 0, "(cn=x", nullptr, 0, &res), LDAP_FILTER_ERROR);
  EXPECT_EQ(ldap_search_s(ld_.get(), "o=x", 0, "(cn=\\zz)", nullptr, 0, &res), LDAP_FILTER_ERROR);
  // Text after the one filter would otherwise be dropped: a wider search.
  EXPECT_EQ(ldap_search_s(ld_.get(), "o=x", 0, "(uid=user01)(cn=x)", nullptr, 0, &res),
            LDAP_FILTER_ERROR);
  EXPECT_EQ(ldap_search_s(ld_.get(), "o=x", 0, "uid=user01)", nullptr, 0, &res), LDAP_FILTER_ERROR);
  // The session stays at version 2 from here on, so the good search at the end also runs under it,
  // without controls.
  int v2 = LDAP_VERSION2;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &v2), 0);
  LDAPControl* c = ldap_alloc_control("1.2.3", 0, nullptr, 0);
  LDAPControl* sctrls[] = {c, nullptr};
  int msgid = 0;
  EXPECT_EQ(ldap_search_ext(ld_.get(), "o=x", 0, "(cn=x)", nullptr, 0, sctrls, nullptr, nullptr, 0,
                            &msgid),
            LDAP_PARAM_ERROR)
      << "controls need version 3";
  ldap_control_free(c);
  EXPECT_EQ(server_.Count(), 0);
  // The next good search is the first request the server sees.
  ASSERT_EQ(ldap_search_s(ld_.get(), "o=x", 0, "(cn=x)", nullptr, 0, &res), 0);
  ldap_msgfree(res);
  EXPECT_EQ(server_.Count(kOpSearch), 1);
}

TEST_F(SearchScripted, RequestLayout) {
  server_.OnConnection().Expect(kOpSearch).Reply(0, 0x65, 0);
  Connect();
  // Size and time limits differ, so swapping the two fields would show in the bytes.
  int size = 7;
  int time = 9;
  int deref = LDAP_DEREF_ALWAYS;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_SIZELIMIT, &size), 0);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_TIMELIMIT, &time), 0);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_DEREF, &deref), 0);
  char a1[] = "cn";
  char a2[] = "mail";
  char* attrs[] = {a1, a2, nullptr};
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld_.get(), nullptr, LDAP_SCOPE_ONELEVEL, "(cn=x)", attrs, 1, &res), 0);
  ldap_msgfree(res);
  ASSERT_TRUE(server_.WaitForCount(kOpSearch, 1, 5000));
  ReceivedRequest r = server_.Received()[0];
  // In order: empty base, scope 1 (one level), deref 3 (always), size limit 7, time limit 9, types
  // only, the equality filter cn=x, then the attribute list. The message id is copied from the
  // request, so the test doesn't depend on how ids are numbered.
  Bytes want = Message(r.msgid, Tlv(0x63, Cat({Str(""), Enum(1), Enum(3), Int(7), Int(9),
                                               Bool(true), Tlv(0xa3, Cat({Str("cn"), Str("x")})),
                                               Seq({Str("cn"), Str("mail")})})));
  EXPECT_EQ(r.bytes, want) << "no base is sent as \"\", the session's limits and deref";
}

}  // namespace
}  // namespace quarn::test
