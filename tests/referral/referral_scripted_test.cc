// Referral chasing against scripted servers, for what slapd will not send:
// version 2 referral texts, referrals without a usable URL, a referred
// server that refuses the automatic bind, and a close look at what each
// server receives (binds, controls, abandons, unbinds).
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/xlate.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/referral.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/referral/referral_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using namespace quarn::test;

constexpr long kLong = 10000;  // ms: "should never take this long"

std::string Url(const ScriptedServer& s, const std::string& dn) {
  return "ldap://127.0.0.1:" + std::to_string(s.port()) + "/" + dn;
}

// A loopback port on which nothing listens.
int ClosedPort() { return quarn::test::FreePort(); }

// Looks for the raw characters of `needle`. That works on encoded requests because BER carries DNs
// and OIDs as plain octets. It is a substring match, so pick a needle that other parts of the
// request cannot contain: "o=x" is not found in "o=top".
bool Contains(const Bytes& haystack, const std::string& needle) {
  return std::search(haystack.begin(), haystack.end(), needle.begin(), needle.end()) !=
         haystack.end();
}

// Keeps the order of Received(), so that callers can index the requests of one kind, such as [1]
// for the second search on a server.
std::vector<ReceivedRequest> OfType(const ScriptedServer& s, uint32_t op) {
  std::vector<ReceivedRequest> out;
  for (const ReceivedRequest& r : s.Received()) {
    if (r.op == op) out.push_back(r);
  }
  return out;
}

// Builds the exact bytes of a bind request: 0x60 is the bind operation, and the password carries
// the context tag 0x80, which selects simple authentication. Tests pass the message id of the
// request they received, so a comparison depends only on version, DN and password, and also fails
// if the request carries controls.
Bytes SimpleBind(int msgid, int version, const std::string& dn, const std::string& pw) {
  return bb::Message(msgid,
                     bb::Tlv(0x60, bb::Cat({bb::Int(version), bb::Str(dn), bb::Str(pw, 0x80)})));
}

// A search result with a paged-results response control whose cookie is
// "next".
Bytes PagedResult(int id) {
  // The control's value is itself BER: a sequence of a size, where 0 means that the server gives
  // no estimate, and the cookie.
  Bytes cookie = bb::Tlv(0x30, bb::Cat({bb::Int(0), bb::Str("next")}));
  // The encoded value goes in as an octet string after the OID. Criticality is left out, which
  // means false.
  Bytes ctrl = bb::Tlv(0x30, bb::Cat({bb::Str(LDAP_CONTROL_PAGEDRESULTS),
                                      bb::Str(std::string(cookie.begin(), cookie.end()))}));
  // 0x65 is the final search result with code 0 and empty matched DN and text. The controls follow
  // the operation under the tag 0xa0, outside the result itself.
  return bb::Message(id, bb::Tlv(0x65, bb::Cat({bb::Enum(0), bb::Str(""), bb::Str("")})),
                     bb::Tlv(0xa0, ctrl));
}

std::string PagedCookie(LDAP* ld, LDAPMessage* chain) {
  LDAPControl** ctrls = nullptr;
  if (ldap_parse_result(ld, chain, nullptr, nullptr, nullptr, nullptr, &ctrls, 0) != 0) return "?";
  unsigned long total = 0;
  struct berval* cookie = nullptr;
  std::string out = "<none>";
  if (ldap_parse_page_control(ld, ctrls, &total, &cookie) == LDAP_SUCCESS && cookie != nullptr) {
    // A cookie is opaque bytes with a length, so it is copied by length and not as a terminated
    // string.
    out.assign(cookie->bv_val, cookie->bv_len);
  }
  ber_bvfree(cookie);
  ldap_controls_free(ctrls);
  return out;
}

// The rebind callback of the tests: hands out heap copies of its DN and
// password and counts its calls; the copies are released on the second call.
struct Rebind {
  // The state is static because the callback gets no pointer to data of the test. It outlives a
  // single test, so each user calls Reset before the search whose calls it counts.
  static inline std::string dn;
  static inline std::string pw;
  static inline int asked = 0;
  static inline int released = 0;
  static void Reset(std::string d, std::string p) {
    dn = std::move(d);
    pw = std::move(p);
    asked = released = 0;
  }
  // The library calls this in pairs: with `freeit` zero to obtain the credentials, then with
  // `freeit` set and the same pointers to give them back. Tests compare `asked` with `released` to
  // see that no pair is left half done.
  static int Proc(LDAP*, char** dnp, char** pwp, int* method, int freeit) {
    if (freeit) {
      ++released;
      free(*dnp);
      free(*pwp);
      return 0;
    }
    ++asked;
    *dnp = strdup(dn.c_str());
    *pwp = strdup(pw.c_str());
    *method = LDAP_AUTH_SIMPLE;
    return 0;
  }
};

// The search a referred server answers with one entry.
void AnswerSearch(ScriptedServer::Script& s, int index, const std::string& entry_dn) {
  // `index` says which request on the connection is answered, counted from 0 with binds included:
  // 0 if the search comes first, 1 if a bind precedes it. The DN is captured by value because the
  // script runs after this function has returned.
  s.Expect(kOpSearch)
      .SendFor(index, [entry_dn](int id) { return bb::Entry(id, entry_dn); })
      .Reply(index, LDAP_RES_SEARCH_RESULT, 0);
}

// Sends the search without waiting and returns its message id; callers treat a value of 0 or less
// as a failure. The answer, and with it the chasing of referrals, is handled when the caller asks
// for the result.
int Search(LDAP* ld, const char* base = "o=top", int scope = LDAP_SCOPE_SUBTREE) {
  return ldap_search(ld, base, scope, "(objectClass=*)", nullptr, 0);
}

class ReferralScriptedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The handle goes first, so that the client closes its connections while the servers still
    // run. Errors are read after Stop, when a script can add no more, and are reported without
    // ending the loop, so that all three servers get their turn.
    ld_.reset();
    for (ScriptedServer* s : {&a_, &s1_, &s2_}) {
      s->Stop();
      for (const std::string& e : s->Errors()) ADD_FAILURE() << "server: " << e;
    }
  }
  // Called after the scripts of s1_ and s2_ are set and before any Url() is built from them, since
  // the URLs need the ports. Both are started even if a test uses just one.
  void StartReferred() {
    ASSERT_TRUE(s1_.Start());
    ASSERT_TRUE(s2_.Start());
  }
  // Starts the caller's own server and opens the session to it. The protocol version chosen here
  // decides how referrals arrive: as text in version 2, as a result code or a search reference in
  // version 3.
  void StartA(int version = LDAP_VERSION3) {
    ASSERT_TRUE(a_.Start());
    ld_ = NewHandle(a_.hostport(), 0, version);
    ASSERT_NE(ld_, nullptr);
  }
  // Searches and waits for the whole result.
  int SearchAll(Message* out, const char* base = "o=top", int scope = LDAP_SCOPE_SUBTREE) {
    // Returns the message id, or -1 if the search could not be sent or did not end in a search
    // result in time. LDAP_MSG_ALL makes the library hold back the entries until the whole tree of
    // referred searches is finished.
    int id = Search(ld_.get(), base, scope);
    if (id <= 0) return -1;
    int type = Result(ld_.get(), id, LDAP_MSG_ALL, kLong, out);
    if (type != LDAP_RES_SEARCH_RESULT) return -1;
    // Referred searches run under message ids of their own; the merged answer must still carry the
    // id that the caller was given.
    EXPECT_EQ(ldap_msgid(out->get()), id);
    return id;
  }

  // a_ is the server that the session is opened to; s1_ and s2_ are the ones its referrals point
  // at.
  ScriptedServer a_, s1_, s2_;
  Handle ld_;
};

TEST_F(ReferralScriptedTest, VersionTwoReferralTextWithTwoUrlLinesChasesBoth) {
  // No rebind callback on version 2: each new connection binds anonymously.
  AnswerSearch(s1_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0), 1, "cn=one,o=x");
  // Request 0 on each referred connection is the anonymous bind, so the search to answer is
  // request 1.
  AnswerSearch(s2_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0), 1, "cn=two,o=y");
  StartReferred();
  // Version 2 has no referral result code. The server sends LDAP_PARTIAL_RESULTS, and its error
  // text holds "Referral:" and then one URL per line. Each line names a further part of the
  // answer, so all are to be followed, whereas the URLs of one version 3 referral are
  // alternatives.
  std::string text = "Referral:\n" + Url(s1_, "o=x") + "\n" + Url(s2_, "o=y");
  a_.OnConnection().Expect(kOpSearch).Reply(0, LDAP_RES_SEARCH_RESULT, LDAP_PARTIAL_RESULTS, "",
                                            text);
  StartA(LDAP_VERSION2);

  Message m;
  ASSERT_GT(SearchAll(&m), 0);
  std::vector<std::string> dns = EntryDns(ld_.get(), m.get());
  // The two referred servers answer independently, so their entries may arrive in either order.
  std::sort(dns.begin(), dns.end());
  EXPECT_EQ(dns, std::vector<std::string>({"cn=one,o=x", "cn=two,o=y"}));
  Outcome o = Parse(ld_.get(), m.get());
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.text, "");  // every URL was followed

  struct {
    ScriptedServer* server;
    const char* base;
  } referred[] = {{&s1_, "o=x"}, {&s2_, "o=y"}};
  for (auto& r : referred) {
    SCOPED_TRACE(r.base);
    std::vector<ReceivedRequest> got = r.server->Received();
    ASSERT_GE(got.size(), 2u);
    // Version 2 requires a bind before other operations, so the referred server must see one with
    // an empty DN and password, in the version of the session and not in version 3.
    EXPECT_EQ(got[0].bytes, SimpleBind(got[0].msgid, LDAP_VERSION2, "", ""));
    EXPECT_EQ(got[1].op, kOpSearch);
    EXPECT_TRUE(Contains(got[1].bytes, r.base));
  }
}

TEST_F(ReferralScriptedTest, DiagnosticTextsOfFollowedReferralsKeepTheChildsSuccess) {
  // Servers may explain a referral or a success in their error text; a
  // referral that was followed must not come back as the final code.
  enum Shape { kReferralResult, kTwoHops, kSecondReference };
  // The shapes place the explanatory text differently: in the referral of the first server, in
  // that of a referred server, or in the success of a child that ends before another reference
  // arrives.
  struct Case {
    const char* name;
    Shape shape;
  } cases[] = {
      {"referral result with a text", kReferralResult},
      {"second hop's referral with a text", kTwoHops},
      {"reference after a finished child with a text", kSecondReference},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case has servers of its own, since a script is used up by one run. The fixture's
    // servers are not started here.
    ScriptedServer a, s1, s2;
    std::vector<std::string> want;
    // The chain is a, then s1, then s2. The servers are started from the far end, because each
    // referral text needs the port of the next server.
    if (c.shape == kTwoHops) {
      AnswerSearch(s2.OnConnection(), 0, "cn=far,o=x");
      ASSERT_TRUE(s2.Start());
      std::string far = Url(s2, "o=x");
      s1.OnConnection().Expect(kOpSearch).SendFor(0, [far](int id) {
        return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "ask the far one", {far});
      });
      want = {"cn=far,o=x"};
    } else {
      // The child succeeds but still sends a text. Text alone must not be taken for a sign of a
      // failed or pending referral.
      s1.OnConnection()
          .Expect(kOpSearch)
          .SendFor(0, [](int id) { return bb::Entry(id, "cn=near,o=x"); })
          .Reply(0, LDAP_RES_SEARCH_RESULT, 0, "", "served by s1");
      want = {"cn=near,o=x"};
    }
    ASSERT_TRUE(s1.Start());
    std::string url = Url(s1, "o=x");
    if (c.shape == kSecondReference) {
      AnswerSearch(s2.OnConnection(), 0, "cn=other,o=y");
      ASSERT_TRUE(s2.Start());
      std::string url2 = Url(s2, "o=y");
      // The script halts at WaitFor until the test releases "second". This fixes the order: the
      // first child is complete before the parent learns of another reference.
      a.OnConnection()
          .Expect(kOpSearch)
          .SendFor(0, [url](int id) { return bb::Reference(id, {url}); })
          .WaitFor("second")
          .SendFor(0, [url2](int id) { return bb::Reference(id, {url2}); })
          .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
      want.push_back("cn=other,o=y");
    } else {
      a.OnConnection().Expect(kOpSearch).SendFor(0, [url](int id) {
        return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "look over there", {url});
      });
    }
    ASSERT_TRUE(a.Start());
    Handle ld = NewHandle(a.hostport());
    int id = Search(ld.get());
    ASSERT_GT(id, 0);
    Message m;
    if (c.shape == kSecondReference) {
      // The first reference is chased, and the child's result read and
      // merged, before the second reference arrives.
      ASSERT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, 300, &m), 0);
      // The first wait above lets the library read the reference and send the child search. Once
      // s1 has received it, a second short wait reads the child's answer. Both waits return 0,
      // because the parent has no final result yet.
      ASSERT_TRUE(s1.WaitForCount(kOpSearch, 1, kLong));
      ASSERT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, 300, &m), 0);
      // Zero pending children with the parent still open proves that the first child was merged
      // before the second reference is released. Without this check the case could pass without
      // testing that order.
      ASSERT_EQ(ld->ld_requests->rq_pending_children, 0);
      a.Release("second");
    }
    ASSERT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
    std::vector<std::string> dns = EntryDns(ld.get(), m.get());
    std::sort(dns.begin(), dns.end());
    EXPECT_EQ(dns, want);
    Outcome o = Parse(ld.get(), m.get());
    EXPECT_EQ(o.code, LDAP_SUCCESS) << o.text;
    // The message and the handle are released before the servers stop, in the same order as in
    // TearDown.
    m.reset();
    ld.reset();
    for (ScriptedServer* srv : {&a, &s1, &s2}) {
      srv->Stop();
      for (const std::string& e : srv->Errors()) ADD_FAILURE() << "server: " << e;
    }
  }
}

TEST_F(ReferralScriptedTest, VersionTwoTextFollowedInPartIsAPartialResult) {
  AnswerSearch(s1_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0), 1, "cn=one,o=x");
  StartReferred();
  // The dead URL comes first, so the test also shows that a failed line does not keep the library
  // from the lines after it.
  std::string down = "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/o=y";
  a_.OnConnection().Expect(kOpSearch).Reply(0, LDAP_RES_SEARCH_RESULT, LDAP_PARTIAL_RESULTS, "",
                                            "Referral:\n" + down + "\n" + Url(s1_, "o=x"));
  StartA(LDAP_VERSION2);
  Message m;
  ASSERT_GT(SearchAll(&m), 0);
  EXPECT_EQ(EntryDns(ld_.get(), m.get()), std::vector<std::string>({"cn=one,o=x"}));
  // Of the two URLs sent, one was followed. The code therefore stays LDAP_PARTIAL_RESULTS, and the
  // text is rewritten to list just the URL left over, so that the caller can tell which part of
  // the answer is missing.
  Outcome o = Parse(ld_.get(), m.get());
  EXPECT_EQ(o.code, LDAP_PARTIAL_RESULTS);
  EXPECT_EQ(o.text, "Referral:\n" + down);
}

TEST_F(ReferralScriptedTest, ReferralsWithoutAUsableUrlAreDropped) {
  a_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0,
               [](int id) {
                 // One URL has a scheme that is not LDAP and the other is no URL at all, so
                 // nothing is left to try.
                 return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "",
                                   {"http://example.com/", "not a url"});
               })
      .Expect(kOpSearch)
      .SendFor(1, [](int id) { return bb::Reference(id, {"ftp://x/"}); })
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=a,o=top"); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  StartA();
  // A referral result: handed over as the server sent it.
  Message m;
  // The first search gets the referral result and the second the reference. Both are read from the
  // same connection, which is why the script answers request 0 and then request 1.
  ASSERT_GT(SearchAll(&m, "o=top", LDAP_SCOPE_BASE), 0);
  EXPECT_EQ(Parse(ld_.get(), m.get()).code, LDAP_REFERRAL);
  // A search reference: dropped, the search goes on.
  ASSERT_GT(SearchAll(&m), 0);
  EXPECT_EQ(EntryDns(ld_.get(), m.get()), std::vector<std::string>({"cn=a,o=top"}));
  // The dropped reference must not show up in the message chain either, or the caller would be
  // handed a URL that it cannot use.
  EXPECT_EQ(ldap_count_references(ld_.get(), m.get()), 0);
  EXPECT_EQ(Parse(ld_.get(), m.get()).code, LDAP_SUCCESS);
  EXPECT_EQ(a_.connections(), 1);  // nothing else was connected
}

TEST_F(ReferralScriptedTest, RefusedAutomaticBindMovesOnToTheNextUrl) {
  // The script ends with the refusal. A search sent on this connection in spite of it would show
  // up in the count of received requests below.
  s1_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS);
  AnswerSearch(s2_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0), 1, "cn=b,o=x");
  StartReferred();
  // Both URLs name the same base: in version 3 they are alternatives for one answer, and the
  // second is needed only because the first fails.
  std::vector<std::string> refs = {Url(s1_, "o=x"), Url(s2_, "o=x")};
  a_.OnConnection().Expect(kOpSearch).SendFor(0, [refs](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", refs);
  });
  StartA();
  Rebind::Reset("cn=rebind,o=x", "secret");
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&Rebind::Proc)),
            LDAP_OPT_SUCCESS);

  Message m;
  ASSERT_GT(SearchAll(&m), 0);
  EXPECT_EQ(EntryDns(ld_.get(), m.get()), std::vector<std::string>({"cn=b,o=x"}));
  EXPECT_EQ(Parse(ld_.get(), m.get()).code, LDAP_SUCCESS);
  std::vector<ReceivedRequest> refused = s1_.Received();
  ASSERT_EQ(refused.size(), 1u);  // a bind, and no search after it
  EXPECT_EQ(refused[0].bytes, SimpleBind(refused[0].msgid, 3, "cn=rebind,o=x", "secret"));
  EXPECT_EQ(OfType(s2_, kOpSearch).size(), 1u);
  // The callback is asked once per connection, so twice here. The credentials of the refused bind
  // must be given back just like those of the accepted one.
  EXPECT_EQ(Rebind::asked, 2);
  EXPECT_EQ(Rebind::released, 2);
}

TEST_F(ReferralScriptedTest, RebindOfReferralConnectionsByVersionAndCallback) {
  // A version 3 session may search without binding, so the library leaves out the bind when there
  // is no callback or when the callback hands out an empty DN. In version 2 the bind is sent even
  // if it is anonymous.
  struct Case {
    const char* name;
    int version;
    bool callback;
    const char* dn;  // what the callback hands out
    const char* pw;
    bool binds;  // the referred server sees a bind first
  } cases[] = {
      {"version 2 with credentials", LDAP_VERSION2, true, "cn=r,o=x", "pw2", true},
      {"version 3 with credentials", LDAP_VERSION3, true, "cn=r,o=x", "pw3", true},
      {"version 3, callback asks for anonymous", LDAP_VERSION3, true, "", "", false},
      {"version 3 without callback", LDAP_VERSION3, false, "", "", false},
      {"version 2 without callback binds anonymously", LDAP_VERSION2, false, "", "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer a, s;
    ScriptedServer::Script& script = s.OnConnection();
    if (c.binds) script.Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0);
    // The search is request 1 if a bind comes before it and request 0 if not.
    AnswerSearch(script, c.binds ? 1 : 0, "cn=e,o=x");
    ASSERT_TRUE(s.Start());
    std::string url = Url(s, "o=x");
    if (c.version == LDAP_VERSION2) {
      a.OnConnection().Expect(kOpSearch).Reply(0, LDAP_RES_SEARCH_RESULT, LDAP_PARTIAL_RESULTS, "",
                                               "Referral:\n" + url);
    } else {
      a.OnConnection().Expect(kOpSearch).SendFor(0, [url](int id) {
        return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", {url});
      });
    }
    ASSERT_TRUE(a.Start());
    Handle ld = NewHandle(a.hostport(), 0, c.version);
    Rebind::Reset(c.dn, c.pw);
    if (c.callback) {
      ASSERT_EQ(
          ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&Rebind::Proc)),
          LDAP_OPT_SUCCESS);
    }
    LDAPMessage* res = nullptr;
    // The synchronous call must chase referrals in the same way as the search and result pair used
    // by the other tests.
    ASSERT_EQ(
        ldap_search_s(ld.get(), "o=top", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res),
        LDAP_SUCCESS);
    Message m(res);
    EXPECT_EQ(EntryDns(ld.get(), res), std::vector<std::string>({"cn=e,o=x"}));
    std::vector<ReceivedRequest> got = s.Received();
    ASSERT_FALSE(got.empty());
    if (c.binds) {
      EXPECT_EQ(got[0].bytes, SimpleBind(got[0].msgid, c.version, c.dn, c.pw));
    } else {
      EXPECT_EQ(got[0].op, kOpSearch);
    }
    // The callback is asked even where its answer leads to no bind: "version 3, callback asks for
    // anonymous" expects one call and one release, but a search as the first request.
    EXPECT_EQ(Rebind::asked, c.callback ? 1 : 0);
    EXPECT_EQ(Rebind::released, Rebind::asked);
    ld.reset();
    for (ScriptedServer* srv : {&a, &s}) {
      srv->Stop();
      for (const std::string& e : srv->Errors()) ADD_FAILURE() << "server: " << e;
    }
  }
}

TEST_F(ReferralScriptedTest, UnusableUrlsGiveWayToTheNext) {
  // No host, then a server that is not there, then one that answers.
  AnswerSearch(s2_.OnConnection(), 0, "cn=z,o=x");
  StartReferred();
  std::vector<std::string> refs = {
      "ldap:///o=x", "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/o=x", Url(s2_, "o=x")};
  a_.OnConnection().Expect(kOpSearch).SendFor(0, [refs](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", refs);
  });
  StartA();
  Message m;
  // URLs that fail are traced, never written to the host's standard error.
  ::testing::internal::CaptureStderr();
  int id = SearchAll(&m);
  std::string err = ::testing::internal::GetCapturedStderr();
  // The assertion waits until the capture has been ended, because a failure between the two calls
  // would leave standard error redirected for the tests that follow.
  ASSERT_GT(id, 0);
  EXPECT_EQ(err, "");
  EXPECT_EQ(EntryDns(ld_.get(), m.get()), std::vector<std::string>({"cn=z,o=x"}));
  EXPECT_EQ(Parse(ld_.get(), m.get()).code, LDAP_SUCCESS);
}

TEST_F(ReferralScriptedTest, ReferralThatCannotBeFollowedReportsTheFailureAndTheUrl) {
  // The caller's own server refers to one that cannot be followed: its
  // result comes as it was sent, code 10 and the URL for the caller.  A
  // referred server that does so: the failure is the code of the result,
  // and the URL is in its error text.
  enum Kind { kDown, kNoHost, kRefusedBind };
  // With `second_hop` false the server `a` refers straight to the bad URL. With it true, `a`
  // refers to `mid`, which can be reached and which then refers to the bad URL. The same three
  // failures thus run at both depths.
  struct Case {
    const char* name;
    Kind kind;
    bool second_hop;
    int code;  // of the final result
  } cases[] = {
      {"server down", kDown, false, LDAP_REFERRAL},
      {"url without host", kNoHost, false, LDAP_REFERRAL},
      {"automatic bind refused", kRefusedBind, false, LDAP_REFERRAL},
      {"server down, second hop", kDown, true, LDAP_SERVER_DOWN},
      {"url without host, second hop", kNoHost, true, LDAP_OTHER},
      {"automatic bind refused, second hop", kRefusedBind, true, LDAP_INVALID_CREDENTIALS},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer a, mid, s;
    std::string url;
    // Only the refused bind needs a live server behind the URL. The other two kinds fail before
    // any request could be sent, one at connecting and one for lack of a host.
    if (c.kind == kRefusedBind) {
      s.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS);
      ASSERT_TRUE(s.Start());
      url = Url(s, "o=x");
    } else if (c.kind == kDown) {
      url = "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/o=x";
    } else {
      url = "ldap:///o=x";
    }
    // Makes a reply function for a given URL. The URL is captured by value, because the scripts
    // run after the call that built them.
    auto refer = [](const std::string& to) {
      return [to](int id) {
        return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", {to});
      };
    };
    std::string first = url;
    // The callback set below hands out a DN, so `mid` sees a bind as request 0 and the search as
    // request 1. That bind succeeds, which leaves the second hop as the only failure.
    if (c.second_hop) {
      mid.OnConnection()
          .Expect(kOpBind)
          .Reply(0, LDAP_RES_BIND, 0)
          .Expect(kOpSearch)
          .SendFor(1, refer(url));
      ASSERT_TRUE(mid.Start());
      first = Url(mid, "o=x");
    }
    a.OnConnection().Expect(kOpSearch).SendFor(0, refer(first));
    ASSERT_TRUE(a.Start());
    Handle ld = NewHandle(a.hostport());
    Rebind::Reset("cn=r,o=x", "pw");
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&Rebind::Proc)),
              LDAP_OPT_SUCCESS);
    int id = Search(ld.get());
    Message m;
    ASSERT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
    // On the second hop the failure happened in a child request, but it must reach the caller
    // under the id of the original search.
    EXPECT_EQ(ldap_msgid(m.get()), id);
    int code = -1;
    char* text = nullptr;
    char** refs = nullptr;
    ASSERT_EQ(ldap_parse_result(ld.get(), m.get(), &code, nullptr, &text, &refs, nullptr, 0), 0);
    std::string t = text != nullptr ? text : "";
    free(text);
    EXPECT_EQ(code, c.code);
    // The URL is reported in one place. On the first hop it is in the referral list of the
    // untouched result; on the second it is in the error text, and the list is absent.
    if (c.second_hop) {
      EXPECT_NE(t.find("Referral:\n" + url), std::string::npos) << t;
      EXPECT_EQ(refs, nullptr);
    } else {
      ASSERT_NE(refs, nullptr);
      EXPECT_EQ(std::string(refs[0]), url);
    }
    ldap_value_free(refs);
    // A referral that cannot be followed must not leave its request, or a child of it, in the
    // session's list.
    EXPECT_EQ(ld->ld_requests, nullptr);
    m.reset();
    ld.reset();
    for (ScriptedServer* srv : {&a, &mid, &s}) {
      srv->Stop();
      for (const std::string& e : srv->Errors()) ADD_FAILURE() << "server: " << e;
    }
  }
}

TEST_F(ReferralScriptedTest, ChasedRecordKeepsTheStateOfEachUrl) {
  s1_.OnConnection().Expect(kOpSearch);  // and no answer: the child stays outstanding
  StartReferred();
  std::string down = "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/o=x";
  std::vector<std::string> refs = {down, "garbage", Url(s1_, "o=x")};
  a_.OnConnection().Expect(kOpSearch).SendFor(0, [refs](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", refs);
  });
  StartA();
  int id = Search(ld_.get());
  Message m;
  // Times out by design. The call reads the referral from a_ and sends the child search, and since
  // s1_ never answers, the request tree stays in memory to be looked at.
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 300, &m), 0);
  ASSERT_TRUE(s1_.WaitForCount(kOpSearch, 1, kLong));

  LDAPRequest* top = ld_->ld_requests;
  ASSERT_NE(top, nullptr);
  auto* chased = reinterpret_cast<LDAPChased*>(top->rq_chased);
  ASSERT_NE(chased, nullptr);
  // One referral result makes one record, however many URLs it lists; the URLs are entries inside
  // that record.
  EXPECT_EQ(chased->ch_next, nullptr);
  // The first URL is kept as the server sent it, even though the search went to a later one.
  EXPECT_EQ(std::string(chased->ch_first_url), down);
  ASSERT_NE(top->rq_child, nullptr);
  // The record points at the child that was really sent. The failed attempt leaves neither a child
  // nor a pending count behind, so exactly one answer is awaited.
  EXPECT_EQ(chased->ch_msgid, top->rq_child->rq_msgid);
  EXPECT_EQ(top->rq_pending_children, 1);
  std::vector<int> states;
  for (LDAPChasedEntry* e = chased->ch_entries; e != nullptr; e = e->ce_next) {
    states.push_back(e->ce_state);
  }
  // The invalid URL has no entry; the server that is down failed.
  EXPECT_EQ(states, std::vector<int>({LDAP_CHASED_FAILED, LDAP_CHASED_SENT}));
}

// The URL is valid here but its server cannot be reached. The first server's own search did
// succeed, so the code stays LDAP_SUCCESS and the text alone tells the caller that a part is
// missing.
TEST_F(ReferralScriptedTest, SearchReferenceNotFollowedIsReportedInTheErrorText) {
  std::string unreachable = "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/ou=gone,o=top";
  a_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [unreachable](int id) { return bb::Reference(id, {unreachable}); })
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=here,o=top"); })
      .SendFor(0, [](int id) { return PagedResult(id); });
  StartA();
  Message m;
  ASSERT_GT(SearchAll(&m), 0);
  EXPECT_EQ(EntryDns(ld_.get(), m.get()), std::vector<std::string>({"cn=here,o=top"}));
  Outcome o = Parse(ld_.get(), m.get());
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  EXPECT_EQ(o.text, "Referral:\n" + unreachable);
  // The server's controls survive the rewritten result.
  EXPECT_EQ(PagedCookie(ld_.get(), m.get()), "next");
}

TEST_F(ReferralScriptedTest, HopLimitStopsAServerThatRefersToItself) {
  // Every search is answered with a referral back to the same server.
  std::string self;
  // `self` is captured by reference because the port is not known until the server runs. It is set
  // after StartA and before the search, so it is filled in by the time the first reply is made.
  auto refer = [&self](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", {self});
  };
  // This script serves the caller's own connection, which sees just the original search.
  a_.OnConnection().Expect(kOpSearch).SendFor(0, refer);
  // The referral connection is reused for every later hop.
  a_.OnConnection().Expect(kOpSearch).SendFor(0, refer).Expect(kOpSearch).SendFor(1, refer);
  StartA();
  self = Url(a_, "o=loop");
  int two = 2;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REFHOPLIMIT, &two), LDAP_OPT_SUCCESS);
  Message m;
  ASSERT_GT(SearchAll(&m), 0);
  Outcome o = Parse(ld_.get(), m.get());
  // With a limit of 2 the original search is sent, then hop 1, then hop 2. The referral that
  // answers hop 2 would need a third hop and is refused, so the server counts three searches on
  // two connections.
  EXPECT_EQ(o.code, LDAP_REFERRAL_LIMIT_EXCEEDED);
  EXPECT_NE(o.text.find("Referral:\n" + self), std::string::npos) << o.text;
  EXPECT_EQ(a_.Count(kOpSearch), 3);  // the search and two hops
  EXPECT_EQ(a_.connections(), 2);
}

TEST_F(ReferralScriptedTest, PortOfAUrlWithoutOneFollowsTheSession) {
  // Without SSL the session's default port applies: here the port of a_,
  // whose connection is then the one to reuse for the referral.
  AnswerSearch(a_.OnConnection().Expect(kOpSearch).SendFor(
                   0,
                   [](int id) {
                     return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "",
                                       {"ldap://127.0.0.1/o=x"});
                   }),
               1, "cn=back,o=x");
  ASSERT_TRUE(a_.Start());
  // Host and port are passed separately, which makes the port of a_ the default of the session. A
  // URL without a port then leads back to a_ and not to the standard LDAP port.
  ld_ = NewHandle("127.0.0.1", a_.port());
  Message m;
  ASSERT_GT(SearchAll(&m), 0);
  EXPECT_EQ(EntryDns(ld_.get(), m.get()), std::vector<std::string>({"cn=back,o=x"}));
  EXPECT_EQ(a_.connections(), 1);
  std::vector<ReceivedRequest> searches = OfType(a_, kOpSearch);
  ASSERT_EQ(searches.size(), 2u);
  // The second search must carry the base from the URL. The original base "o=top" does not contain
  // "o=x", so a search repeated unchanged would fail here.
  EXPECT_TRUE(Contains(searches[1].bytes, "o=x"));
}

TEST_F(ReferralScriptedTest, PagedCookieOfTheFirstServerSurvivesChasedReferences) {
  // The first server's page ends with a reference that is chased, and its
  // result (with the cookie for the next page) comes before the child's.
  s1_.OnConnection()
      .Expect(kOpSearch)
      .WaitFor("first page done")
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=there,ou=b,o=top"); })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  StartReferred();
  std::string url = Url(s1_, "ou=b,o=top");
  a_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=here,o=top"); })
      .SendFor(0, [url](int id) { return bb::Reference(id, {url}); })
      .SendFor(0, [](int id) { return PagedResult(id); });
  StartA();
  int id = Search(ld_.get());
  Message m;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 300, &m), 0);  // A's page is read, s1_ waits
  s1_.Release("first page done");
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  std::vector<std::string> dns = EntryDns(ld_.get(), m.get());
  std::sort(dns.begin(), dns.end());
  EXPECT_EQ(dns, std::vector<std::string>({"cn=here,o=top", "cn=there,ou=b,o=top"}));
  EXPECT_EQ(Parse(ld_.get(), m.get()).code, LDAP_SUCCESS);
  // The child's result arrives last and carries no control. The cookie must be kept from the first
  // server's earlier result and not be replaced by that of the last one.
  EXPECT_EQ(PagedCookie(ld_.get(), m.get()), "next");
}

// A code page in which the host "127.0.0.2" reads "127.0.0.1" and
// "127.0.0.3" cannot be converted; everything else stays as it is.  Both
// are addresses, so nothing is ever looked up in the DNS, and neither
// reaches the server (on 127.0.0.1) unconverted.
int TestToLocal(char** buf, unsigned long* len, int free_input) {
  std::string in(*buf, *len);
  // Returns before anything is changed, so on failure the caller still owns its buffer as it was.
  if (in == std::string("127.0.0.3", 10)) return LDAP_XLATE_EILSEQ;
  std::string out = in == std::string("127.0.0.2", 10) ? std::string("127.0.0.1", 10) : in;
  char* copy = static_cast<char*>(malloc(out.size() + 1));
  memcpy(copy, out.data(), out.size());
  // The input is released only if the caller gave it away. The converted text is in either case a
  // new heap block that passes to the caller.
  if (free_input) free(*buf);
  *buf = copy;
  *len = out.size();
  return 0;
}

TEST_F(ReferralScriptedTest, HostOfAUrlIsConvertedToTheLocalCodePage) {
  AnswerSearch(s1_.OnConnection(), 0, "cn=local,o=x");
  StartReferred();
  std::string port = std::to_string(s1_.port());
  // The first host fails to convert, which must move the library on to the next URL. The second
  // has to be converted to reach the server. The test therefore covers both the error and the
  // success of the hook.
  std::vector<std::string> refs = {"ldap://127.0.0.3:" + port + "/o=x",
                                   "ldap://127.0.0.2:" + port + "/o=x"};
  a_.OnConnection().Expect(kOpSearch).SendFor(0, [refs](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", refs);
  });
  StartA();
  // The hooks are global to the process. They are changed after the session is open and put back
  // before the first assertion, so a failing check cannot leave them in place for other tests.
  lber_xlate_hooks_t saved = lber_xlate_hooks;
  lber_xlate_hooks.to_local = &TestToLocal;
  Message m;
  int id = SearchAll(&m);
  lber_xlate_hooks = saved;
  ASSERT_GT(id, 0);
  EXPECT_EQ(EntryDns(ld_.get(), m.get()), std::vector<std::string>({"cn=local,o=x"}));
}

// Reports success without touching the stream, so the traffic stays in plain text.
int AcceptAnyStream(LDAP*, Stream*, const char*, const char*) { return 0; }

TEST_F(ReferralScriptedTest, UrlWithoutPortOnAnSslSessionGoesToTheSecurePort) {
  // The search is sent and answered over a plain connection; the session is marked as secured only
  // afterwards. The URL has no port, so the library must choose one for the new connection.
  a_.OnConnection().Expect(kOpSearch).SendFor(0, [](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", {"ldap://127.0.0.1/o=x"});
  });
  StartA();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  // From here on the session counts as secured; the stand-in secures any
  // stream, so only the port chosen matters.
  ldap_secure_seam accept_any = *ldap_secure_layer();
  // The other functions of the current layer are kept and just this one is replaced.
  accept_any.secure_stream = &AcceptAnyStream;
  // The layer is installed by address and `accept_any` is a local variable, so the saved layer
  // must be back before the test returns.
  const ldap_secure_seam* saved = ldap_install_secure_layer(&accept_any);
  ld_->sslInUse = 1;
  char* buf = nullptr;
  size_t len = 0;
  FILE* trace = open_memstream(&buf, &len);
  ldap_trace_set_stream_for_testing(trace);
  uint32_t mask = ldap_trace_mask();
  ldap_trace_set_mask(ldap_trace_category_bits(LDAP_TRC_FLOW));
  Message m;
  int type = Result(ld_.get(), id, LDAP_MSG_ALL, 3000, &m);
  // Everything is undone before the first check. The trace stream is detached before it is closed,
  // and fclose comes before `buf` is read, because open_memstream sets the buffer and its length
  // only on a flush or close.
  ldap_trace_set_mask(mask);
  ldap_trace_set_stream_for_testing(nullptr);
  fclose(trace);
  ld_->sslInUse = 0;
  ldap_install_secure_layer(saved);
  std::string out(buf, len);
  free(buf);
  // The outcome depends on whether anything listens on port 636 of this machine, so a timeout and
  // a result are both accepted. The trace line is the real evidence for the port.
  EXPECT_NE(type, -1);
  EXPECT_NE(out.find("connect_to_host: 127.0.0.1:636\n"), std::string::npos);
}

TEST_F(ReferralScriptedTest, PagedControlStaysWithTheFirstServer) {
  AnswerSearch(s1_.OnConnection(), 0, "cn=p,o=x");
  StartReferred();
  std::string url = Url(s1_, "o=x");
  a_.OnConnection().Expect(kOpSearch).SendFor(0, [url](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", {url});
  });
  StartA();
  LDAPControl* paged = nullptr;
  // The page size is 5 and there is no cookie, which asks for the first page.
  ASSERT_EQ(ldap_create_page_control(ld_.get(), 5, nullptr, 0, &paged), LDAP_SUCCESS);
  // A second control with an unknown OID shows that only the paged control is held back. A cookie
  // or page position has meaning just for the server that issued it, while other controls belong
  // to the search as a whole.
  LDAPControl other = {const_cast<char*>("1.2.3.4"), {0, nullptr}, 0};
  LDAPControl* ctrls[] = {paged, &other, nullptr};
  LDAPMessage* res = nullptr;
  EXPECT_EQ(ldap_search_ext_s(ld_.get(), "o=top", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0,
                              ctrls, nullptr, nullptr, -1, &res),
            LDAP_SUCCESS);
  Message m(res);
  ldap_control_free(paged);
  EXPECT_EQ(EntryDns(ld_.get(), res), std::vector<std::string>({"cn=p,o=x"}));
  std::vector<ReceivedRequest> first = OfType(a_, kOpSearch);
  std::vector<ReceivedRequest> referred = OfType(s1_, kOpSearch);
  ASSERT_EQ(first.size(), 1u);
  ASSERT_EQ(referred.size(), 1u);
  // A control's OID travels as dotted text, so it can be found in the raw bytes of the request.
  EXPECT_TRUE(Contains(first[0].bytes, LDAP_CONTROL_PAGEDRESULTS));
  EXPECT_FALSE(Contains(referred[0].bytes, LDAP_CONTROL_PAGEDRESULTS));
  EXPECT_TRUE(Contains(referred[0].bytes, "1.2.3.4"));
}

// Runs `body` with tracing on for the categories `codes` only; returns what
// was written.
std::string CaptureTrace(std::initializer_list<uint32_t> codes, const std::function<void()>& body) {
  char* buf = nullptr;
  size_t len = 0;
  FILE* trace = open_memstream(&buf, &len);
  // The trace stream and the mask are global, so both are put back after `body`. Do not nest
  // calls: the inner one would detach the stream of the outer one.
  ldap_trace_set_stream_for_testing(trace);
  uint32_t mask = ldap_trace_mask();
  uint32_t bits = 0;
  for (uint32_t c : codes) bits |= ldap_trace_category_bits(c);
  ldap_trace_set_mask(bits);
  // An ASSERT that fails inside `body` returns only from the lambda, so the steps below still
  // restore the trace settings.
  body();
  ldap_trace_set_mask(mask);
  ldap_trace_set_stream_for_testing(nullptr);
  // The buffer of open_memstream is complete only after the stream is closed, so it is copied
  // after this and then freed.
  fclose(trace);
  std::string out(buf, len);
  free(buf);
  return out;
}

TEST_F(ReferralScriptedTest, TraceLinesOfChasingGoUnderTheirCategories) {
  AnswerSearch(s1_.OnConnection(), 0, "cn=t,o=x");
  StartReferred();
  std::string down = "ldap://127.0.0.1:" + std::to_string(ClosedPort()) + "/o=x";
  // The URL leaves the attribute list empty and gives the scope "one". This is what makes the
  // expected trace line read "new scope <ONE>", while the dead URL, which names no scope, gives
  // "<NONE>".
  std::string good = Url(s1_, "o=x??one");
  std::vector<std::string> refs = {"junk", down, good};
  a_.OnConnection().Expect(kOpSearch).SendFor(0, [refs](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", refs);
  });
  StartA();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  struct Line {
    uint32_t category;
    std::string text;
  };
  // The expected ids show how message ids are used up. "junk" does not parse and takes none, the
  // dead server takes id + 1 though nothing reaches it, and the good URL takes id + 2.
  std::vector<Line> lines = {
      {LDAP_TRC_ERROR, "chase_v3_referrals\n"},
      {LDAP_TRC_REFERRAL, "parsing referral: junk\n"},
      {LDAP_TRC_REFERRAL, "parsing referral: " + good + "\n"},
      {LDAP_TRC_ERROR, "error parsing referral: 96 - "},
      {LDAP_TRC_FLOW, "chase_next_v3_referral\n"},
      {LDAP_TRC_ERROR, "re_encode_request: new msgid " + std::to_string(id + 1) +
                           ", new dn <o=x>, new scope <NONE>, new filter <NONE>\n"},
      {LDAP_TRC_ERROR, "re_encode_request: new msgid " + std::to_string(id + 2) +
                           ", new dn <o=x>, new scope <ONE>, new filter <NONE>\n"},
      {LDAP_TRC_ERROR, "Unable to chase referral URL (Can't contact LDAP server)\n"},
  };
  const uint32_t categories[3] = {LDAP_TRC_ERROR, LDAP_TRC_REFERRAL, LDAP_TRC_FLOW};
  Message m;
  std::string all = CaptureTrace({LDAP_TRC_ERROR, LDAP_TRC_REFERRAL, LDAP_TRC_FLOW}, [&] {
    ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  });
  EXPECT_EQ(Parse(ld_.get(), m.get()).code, LDAP_SUCCESS);
  for (const Line& l : lines) {
    SCOPED_TRACE(l.text);
    EXPECT_NE(all.find(l.text), std::string::npos) << all;
  }
  // The same run again with one category at a time: its lines are there,
  // the others' are not.
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    ScriptedServer a, s1;
    AnswerSearch(s1.OnConnection(), 0, "cn=t,o=x");
    ASSERT_TRUE(s1.Start());
    std::string good1 = Url(s1, "o=x??one");
    std::vector<std::string> refs1 = {"junk", down, good1};
    a.OnConnection().Expect(kOpSearch).SendFor(0, [refs1](int mid) {
      return bb::Result(mid, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", refs1);
    });
    ASSERT_TRUE(a.Start());
    Handle ld = NewHandle(a.hostport());
    int id1 = Search(ld.get());
    Message m1;
    std::string out = CaptureTrace({categories[i]}, [&] {
      EXPECT_EQ(Result(ld.get(), id1, LDAP_MSG_ALL, kLong, &m1), LDAP_RES_SEARCH_RESULT);
    });
    for (const Line& l : lines) {
      if (l.text.find("new msgid") != std::string::npos || l.text.find(good) != std::string::npos) {
        continue;  // ids and ports differ in this run
      }
      // Compares two truth values, so one check covers both directions: a line must be there if
      // its category is on and must be missing if it is off.
      EXPECT_EQ(out.find(l.text) != std::string::npos, l.category == categories[i])
          << l.text << "\n"
          << out;
    }
    m1.reset();
    ld.reset();
  }
}

TEST_F(ReferralScriptedTest, VersionTwoTraceLinesGoUnderTheirCategories) {
  AnswerSearch(s1_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0), 1, "cn=v2,o=x");
  StartReferred();
  std::string url = Url(s1_, "o=x");
  std::string text = "Referral:\n" + url;
  a_.OnConnection().Expect(kOpSearch).Reply(0, LDAP_RES_SEARCH_RESULT, LDAP_PARTIAL_RESULTS, "",
                                            text);
  StartA(LDAP_VERSION2);
  int id = Search(ld_.get());
  Message m;
  std::string err, flow;
  // The first run has only the error category on: the line with the raw text must appear, and the
  // line about the detected referral, which belongs to the flow category, must not.
  err = CaptureTrace({LDAP_TRC_ERROR}, [&] {
    ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  });
  EXPECT_NE(err.find("chase_referrals: *errstrp: " + text + "\n"), std::string::npos) << err;
  EXPECT_EQ(err.find("V2 Referral has been detected"), std::string::npos) << err;
  EXPECT_EQ(Parse(ld_.get(), m.get()).code, LDAP_SUCCESS);

  // A second run needs new servers and a new session, because the scripts of the first are used
  // up.
  ScriptedServer a, s1;
  AnswerSearch(s1.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0), 1, "cn=v2,o=x");
  ASSERT_TRUE(s1.Start());
  std::string url1 = Url(s1, "o=x");
  a.OnConnection().Expect(kOpSearch).Reply(0, LDAP_RES_SEARCH_RESULT, LDAP_PARTIAL_RESULTS, "",
                                           "Referral:\n" + url1);
  ASSERT_TRUE(a.Start());
  Handle ld = NewHandle(a.hostport(), 0, LDAP_VERSION2);
  int id1 = Search(ld.get());
  Message m1;
  flow = CaptureTrace({LDAP_TRC_FLOW}, [&] {
    EXPECT_EQ(Result(ld.get(), id1, LDAP_MSG_ALL, kLong, &m1), LDAP_RES_SEARCH_RESULT);
  });
  EXPECT_NE(flow.find("chase_referrals: V2 Referral has been detected. ref=" + url1 + "\n"),
            std::string::npos)
      << flow;
  // Only the start of this line is compared, since the value after "lc=" is not known in advance.
  EXPECT_NE(flow.find("bind_connection: lc="), std::string::npos) << flow;
}

class ReferralOutstandingTest : public ReferralScriptedTest {
 protected:
  void SetUp() override {
    // Both references name s1_, so both child searches arrive on one connection. The script reads
    // them without a reply, which keeps the children outstanding.
    s1_.OnConnection().Expect(kOpSearch).Expect(kOpSearch);
    ASSERT_TRUE(s1_.Start());
    std::string u1 = Url(s1_, "ou=a,o=top");
    std::string u2 = Url(s1_, "ou=b,o=top");
    // No final result follows the references, so the caller's request stays open as well. The
    // tests thus start from a tree of one parent and two children.
    a_.OnConnection()
        .Expect(kOpSearch)
        .SendFor(0, [u1](int id) { return bb::Reference(id, {u1}); })
        .SendFor(0, [u2](int id) { return bb::Reference(id, {u2}); });
    ASSERT_TRUE(a_.Start());
    ld_ = NewHandle(a_.hostport());
    ASSERT_NE(ld_, nullptr);
    // a_ answers with two search references to s1_ and nothing else; s1_
    // reads both child searches and answers neither.
    id_ = Search(ld_.get());
    ASSERT_GT(id_, 0);
    Message m;
    ASSERT_EQ(Result(ld_.get(), id_, LDAP_MSG_ALL, 300, &m), 0);  // lets the library chase
    // The short wait above may end before s1_ has read both searches, so the tests begin only once
    // they are known to have arrived.
    ASSERT_TRUE(s1_.WaitForCount(kOpSearch, 2, kLong));
  }
  // Message id of the caller's search, the root of the tree. The children have ids that the caller
  // never sees.
  int id_ = 0;
};

TEST_F(ReferralOutstandingTest, AbandonSendsOneAbandonPerRequestOfTheTree) {
  // Each child search went out with the DN of its reference.
  std::vector<ReceivedRequest> searches = OfType(s1_, kOpSearch);
  ASSERT_EQ(searches.size(), 2u);
  EXPECT_TRUE(Contains(searches[0].bytes, "ou=a,o=top"));
  EXPECT_TRUE(Contains(searches[1].bytes, "ou=b,o=top"));

  // The order of the abandons sent shows in the trace, one line each.
  char* buf = nullptr;
  size_t len = 0;
  FILE* trace = open_memstream(&buf, &len);
  ldap_trace_set_stream_for_testing(trace);
  uint32_t mask = ldap_trace_mask();
  ldap_trace_set_mask(ldap_trace_category_bits(LDAP_TRC_FLOW));
  int rc = ldap_abandon(ld_.get(), id_);
  ldap_trace_set_mask(mask);
  ldap_trace_set_stream_for_testing(nullptr);
  fclose(trace);
  std::string out(buf, len);
  free(buf);
  ASSERT_EQ(rc, 0);
  std::vector<int> done;
  // Collects the id printed after each match. atoi stops at the first character that is not a
  // digit, and searching on from `at + 1` finds the next line.
  for (size_t at = out.find("do_abandon: done, return(0), msgid "); at != std::string::npos;
       at = out.find("do_abandon: done, return(0), msgid ", at + 1)) {
    done.push_back(atoi(out.c_str() + at + strlen("do_abandon: done, return(0), msgid ")));
  }
  ASSERT_EQ(done.size(), 3u) << out;
  EXPECT_EQ(done[2], id_);  // children first, the caller's request last
  // An abandon has no response, so the return of ldap_abandon does not mean that the servers have
  // read it. The counts are waited for before they are compared.
  ASSERT_TRUE(s1_.WaitForCount(kOpAbandon, 2, kLong));
  ASSERT_TRUE(a_.WaitForCount(kOpAbandon, 1, kLong));
  // The two children may be abandoned in either order, so ids are compared as sets. The root's
  // position is checked separately from the trace.
  std::set<int> children, abandoned;
  for (const ReceivedRequest& r : OfType(s1_, kOpSearch)) children.insert(r.msgid);
  for (const ReceivedRequest& r : OfType(s1_, kOpAbandon)) abandoned.insert(r.abandoned_id);
  EXPECT_EQ(abandoned, children);
  EXPECT_EQ(OfType(a_, kOpAbandon)[0].abandoned_id, id_);
  // The total guards against duplicates, which the sets would hide: two abandons on s1_ and one on
  // a_.
  EXPECT_EQ(s1_.Count(kOpAbandon) + a_.Count(kOpAbandon), 3);
  EXPECT_EQ(ld_->ld_requests, nullptr);
}

TEST_F(ReferralOutstandingTest, UnbindSendsAnUnbindOnEveryConnection) {
  // Closing the handle with requests still open must end each connection properly, including the
  // one that the library opened for the referrals.
  ld_.reset();
  EXPECT_TRUE(a_.WaitForCount(kOpUnbind, 1, kLong));
  EXPECT_TRUE(s1_.WaitForCount(kOpUnbind, 1, kLong));
  // The unbinds are counted per connection and not per request: three requests are open, but the
  // two children share a connection, so two unbinds are expected.
  EXPECT_EQ(a_.Count(kOpUnbind) + s1_.Count(kOpUnbind), 2);
}

}  // namespace
