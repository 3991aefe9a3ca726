// Threads sharing one handle while its requests are chased to other
// servers: each gets its own entries once, under its own message id, and a
// request abandoned while its referral is being followed goes cleanly.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/referral/referral_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using namespace quarn::test;

constexpr char kRemote[] = "ou=remote,dc=example,dc=com";

TEST(ReferralConcurrencyTest, ThreadsWhoseSearchesAreChasedGetTheirOwnResults) {
  constexpr int kThreads = 4, kRounds = 15, kEntries = 5;
  SlapdOptions b_opt;
  b_opt.load_pki = false;
  b_opt.extra_ldif = {"dn: " + std::string(kRemote) +
                      "\nobjectClass: organizationalUnit\nou: remote\n"};
  for (int i = 0; i < kEntries; ++i) {
    std::string cn = "e" + std::to_string(i);
    b_opt.extra_ldif.push_back("dn: cn=" + cn + "," + kRemote + "\nobjectClass: device\ncn: " + cn +
                               "\n");
  }
  Slapd b(b_opt);
  ASSERT_TRUE(b.Start());
  SlapdOptions a_opt;
  a_opt.extra_ldif = {"dn: " + std::string(kRemote) +
                      "\nobjectClass: referral\nobjectClass: extensibleObject\nou: remote\nref: " +
                      b.url() + "/" + kRemote + "\n"};
  Slapd a(a_opt);
  ASSERT_TRUE(a.Start());
  Handle ld = NewHandle(a.host() + ":" + std::to_string(a.port()));
  ASSERT_NE(ld, nullptr);

  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        // Alternate base and subtree searches so that both the referral
        // result and the search reference paths run at the same time.
        bool subtree = (t + r) % 2 == 0;
        int id = ldap_search(ld.get(), subtree ? "dc=example,dc=com" : kRemote,
                             subtree ? LDAP_SCOPE_SUBTREE : LDAP_SCOPE_ONELEVEL,
                             "(objectClass=device)", nullptr, 0);
        Message m;
        if (id <= 0 || Result(ld.get(), id, LDAP_MSG_ALL, 20000, &m) != LDAP_RES_SEARCH_RESULT ||
            ldap_msgid(m.get()) != id) {
          ++failures;
          continue;
        }
        // A's data holds devices too; only B's are under ou=remote.
        int remote = 0;
        for (const std::string& dn : EntryDns(ld.get(), m.get())) {
          remote += dn.size() > sizeof kRemote &&
                    dn.compare(dn.size() - (sizeof kRemote - 1), std::string::npos, kRemote) == 0;
        }
        if (remote != kEntries || Parse(ld.get(), m.get()).code != LDAP_SUCCESS) ++failures;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(ld->ld_requests, nullptr);
  EXPECT_EQ(ld->ld_responses, nullptr);
}

// ---- Abandon while a referral is being followed ----------------------------
//
// The thread that reads the responses follows a referral itself, and binds
// the new connection synchronously: it waits for the bind result with the
// session's main lock released.  Another thread may abandon the request
// meanwhile, which frees the whole request tree; the reader must notice
// when the bind is done instead of writing to the requests it held.

int RebindAs(LDAP*, char** dnp, char** pwp, int* method, int freeit) {
  if (freeit) {
    free(*dnp);
    free(*pwp);
    return 0;
  }
  *dnp = strdup("cn=rebind,o=x");
  *pwp = strdup("secret");
  *method = LDAP_AUTH_SIMPLE;
  return 0;
}

enum class Referred {
  kResult,            // a search result with code 10
  kReference,         // a search reference, then nothing
  kVersionTwoText,    // a version 2 "Referral:" text naming two servers
  kAfterRefusedBind,  // the first server refuses the bind, the second waits
};

struct RaceCase {
  const char* name;
  Referred how;
};
void PrintTo(const RaceCase& c, std::ostream* os) { *os << c.name; }

class ReferralAbandonRaceTest : public ::testing::TestWithParam<RaceCase> {
 protected:
  void TearDown() override {
    ld_.reset();
    for (ScriptedServer* s : {&a_, &s1_, &s2_}) {
      s->Stop();
      for (const std::string& e : s->Errors()) ADD_FAILURE() << "server: " << e;
    }
  }
  std::string Url(const ScriptedServer& s) {
    return "ldap://127.0.0.1:" + std::to_string(s.port()) + "/o=x";
  }
  ScriptedServer a_, s1_, s2_;
  Handle ld_;
};

TEST_P(ReferralAbandonRaceTest, AbandonWhileTheReferralBindWaitsFreesTheTreeOnce) {
  const RaceCase& c = GetParam();
  // The server whose bind is held until the request has been abandoned.
  ScriptedServer* held = c.how == Referred::kAfterRefusedBind ? &s2_ : &s1_;
  if (c.how == Referred::kAfterRefusedBind) {
    s1_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS);
  }
  held->OnConnection().Expect(kOpBind).WaitFor("bind").Reply(0, LDAP_RES_BIND, 0);
  ASSERT_TRUE(s1_.Start());
  ASSERT_TRUE(s2_.Start());
  std::vector<std::string> refs = {Url(s1_), Url(s2_)};
  int version = LDAP_VERSION3;
  switch (c.how) {
    case Referred::kResult:
    case Referred::kAfterRefusedBind:
      a_.OnConnection().Expect(kOpSearch).SendFor(0, [refs](int id) {
        return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", refs);
      });
      break;
    case Referred::kReference:
      a_.OnConnection().Expect(kOpSearch).SendFor(
          0, [refs](int id) { return bb::Reference(id, {refs[0]}); });
      break;
    case Referred::kVersionTwoText:
      version = LDAP_VERSION2;
      a_.OnConnection().Expect(kOpSearch).Reply(0, LDAP_RES_SEARCH_RESULT, LDAP_PARTIAL_RESULTS, "",
                                                "Referral:\n" + refs[0] + "\n" + refs[1]);
      break;
  }
  ASSERT_TRUE(a_.Start());
  ld_ = NewHandle(a_.hostport(), 0, version);
  ASSERT_NE(ld_, nullptr);
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&RebindAs)),
            LDAP_OPT_SUCCESS);

  int id = ldap_search(ld_.get(), "o=top", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  std::atomic<int> type{-3};
  std::thread reader([&] {
    Message m;
    type = Result(ld_.get(), id, LDAP_MSG_ALL, 2000, &m);
  });
  // The reader is inside the referral's bind, waiting with the lock free.
  EXPECT_TRUE(held->WaitForCount(kOpBind, 1, 10000));
  EXPECT_EQ(ldap_abandon(ld_.get(), id), 0);
  held->Release("bind");
  reader.join();
  // Nothing comes for an abandoned request.
  EXPECT_EQ(type.load(), 0);
  EXPECT_EQ(ld_->ld_requests, nullptr);
  EXPECT_EQ(ld_->ld_responses, nullptr);
  // The second URL was not tried for a request that is gone.
  if (c.how != Referred::kAfterRefusedBind) {
    EXPECT_EQ(s2_.connections(), 0);
  }
  // The default connection is the session's own again.
  ASSERT_NE(ld_->ld_defconn, nullptr);
  EXPECT_EQ(ld_->ld_defconn->cn_stream, reinterpret_cast<Stream*>(ld_->ld_stream));
}

// A referred server whose bind is answered once the test releases "bind",
// and which then answers one search with cn=there,o=x.  Its URL, or an empty
// string when it did not start.
std::string StartReferredServerWithAHeldBind(ScriptedServer* s1) {
  s1->OnConnection()
      .Expect(kOpBind)
      .WaitFor("bind")
      .Reply(0, LDAP_RES_BIND, 0)
      .Expect(kOpSearch)
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=there,o=x"); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  if (!s1->Start()) return "";
  return "ldap://127.0.0.1:" + std::to_string(s1->port()) + "/o=x";
}

TEST(ReferralBindWaitTest, OtherThreadsKeepSendingToTheDefaultServer) {
  // While the reader binds a referral connection, the session's default
  // connection is still the one that new requests go to.
  ScriptedServer a, s1;
  std::string url = StartReferredServerWithAHeldBind(&s1);
  ASSERT_FALSE(url.empty());
  a.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0,
               [url](int id) {
                 return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", {url});
               })
      .Expect(kOpSearch)
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=here,o=top"); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(a.Start());
  Handle ld = NewHandle(a.hostport());
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&RebindAs)),
            LDAP_OPT_SUCCESS);
  int first = ldap_search(ld.get(), "o=top", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(first, 0);
  std::atomic<int> type{-3};
  std::vector<std::string> first_dns;
  std::thread reader([&] {
    Message m;
    type = Result(ld.get(), first, LDAP_MSG_ALL, 10000, &m);
    first_dns = EntryDns(ld.get(), m.get());
  });
  ASSERT_TRUE(s1.WaitForCount(kOpBind, 1, 10000));
  int second = ldap_search(ld.get(), "o=top", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  EXPECT_GT(second, 0);
  EXPECT_TRUE(a.WaitForCount(kOpSearch, 2, 10000));
  s1.Release("bind");
  Message m2;
  EXPECT_EQ(Result(ld.get(), second, LDAP_MSG_ALL, 10000, &m2), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(EntryDns(ld.get(), m2.get()), std::vector<std::string>({"cn=here,o=top"}));
  reader.join();
  EXPECT_EQ(type.load(), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(first_dns, std::vector<std::string>({"cn=there,o=x"}));
  ld.reset();
  for (ScriptedServer* s : {&a, &s1}) {
    s->Stop();
    for (const std::string& e : s->Errors()) ADD_FAILURE() << "server: " << e;
  }
}

INSTANTIATE_TEST_SUITE_P(
    Referrals, ReferralAbandonRaceTest,
    ::testing::Values(RaceCase{"Result", Referred::kResult},
                      RaceCase{"Reference", Referred::kReference},
                      RaceCase{"VersionTwoText", Referred::kVersionTwoText},
                      RaceCase{"AfterRefusedBind", Referred::kAfterRefusedBind}),
    [](const ::testing::TestParamInfo<RaceCase>& p) { return std::string(p.param.name); });

// ---- A rebinding chase beside a thread that searches -----------------------
//
// The reader follows a referral to a server whose bind (made through the
// rebind callback, or by repeating the session's SASL bind) is answered
// late.  Meanwhile a second thread searches the session's own server, each
// search on its own: every one must go to that server and come back while
// the bind is still outstanding.

enum class Rebind { kSimple, kSasl };

struct RebindCase {
  const char* name;
  Rebind how;
};
void PrintTo(const RebindCase& c, std::ostream* os) { *os << c.name; }

class ReferralRebindBesideSearchTest : public ::testing::TestWithParam<RebindCase> {};

TEST_P(ReferralRebindBesideSearchTest, SearchesOfAnotherThreadGoOnWhileTheRebindWaits) {
  constexpr int kSearches = 5;
  const RebindCase& c = GetParam();
  ScriptedServer a, s1;
  std::string url = StartReferredServerWithAHeldBind(&s1);
  ASSERT_FALSE(url.empty());
  ScriptedServer::Script& script = a.OnConnection();
  int first = 0;
  if (c.how == Rebind::kSasl) {
    // The session's own bind, recorded for the referral connections.
    script.Expect(kOpBind).Reply(first++, LDAP_RES_BIND, 0);
  }
  script.Expect(kOpSearch).SendFor(first, [url](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", {url});
  });
  for (int i = 1; i <= kSearches; ++i) {
    script.Expect(kOpSearch)
        .SendFor(first + i, [](int id) { return bb::Entry(id, "cn=here,o=top"); })
        .Reply(first + i, LDAP_RES_SEARCH_RESULT, 0);
  }
  ASSERT_TRUE(a.Start());
  Handle ld = NewHandle(a.hostport());
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&RebindAs)),
            LDAP_OPT_SUCCESS);
  if (c.how == Rebind::kSasl) {
    ASSERT_EQ(ldap_sasl_bind_s(ld.get(), "", "EXTERNAL", nullptr, nullptr, nullptr, nullptr), 0);
  }
  int id = ldap_search(ld.get(), "o=top", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  std::atomic<int> type{-3};
  std::vector<std::string> chased_dns;
  std::thread reader([&] {
    Message m;
    type = Result(ld.get(), id, LDAP_MSG_ALL, 20000, &m);
    chased_dns = EntryDns(ld.get(), m.get());
  });
  ASSERT_TRUE(s1.WaitForCount(kOpBind, 1, 10000));
  std::atomic<int> searched{0};
  std::thread searcher([&] {
    for (int i = 0; i < kSearches; ++i) {
      LDAPMessage* res = nullptr;
      struct timeval tv = {10, 0};
      int rc = ldap_search_st(ld.get(), "o=top", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                              &tv, &res);
      Message m(res);
      if (rc == LDAP_SUCCESS &&
          EntryDns(ld.get(), m.get()) == std::vector<std::string>({"cn=here,o=top"})) {
        ++searched;
      }
    }
  });
  searcher.join();
  EXPECT_EQ(searched.load(), kSearches) << "searches beside the rebind went astray";
  EXPECT_EQ(s1.Count(kOpSearch), 0) << "a search went to the referred server";
  s1.Release("bind");
  reader.join();
  EXPECT_EQ(type.load(), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(chased_dns, std::vector<std::string>({"cn=there,o=x"}));
  EXPECT_EQ(ld->ld_requests, nullptr);
  ld.reset();
  for (ScriptedServer* s : {&a, &s1}) {
    s->Stop();
    for (const std::string& e : s->Errors()) ADD_FAILURE() << "server: " << e;
  }
}

INSTANTIATE_TEST_SUITE_P(Rebinds, ReferralRebindBesideSearchTest,
                         ::testing::Values(RebindCase{"Simple", Rebind::kSimple},
                                           RebindCase{"Sasl", Rebind::kSasl}),
                         [](const ::testing::TestParamInfo<RebindCase>& p) {
                           return std::string(p.param.name);
                         });

}  // namespace
