// Threads sharing one handle whose searches are all chased to a second
// server: each gets its own entries once, under its own message id.
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "src/libraries/libldap/ldap-int.h"
#include "tests/referral/referral_test_util.h"
#include "tests/support/slapd_fixture.h"

namespace {

using quarn::test::Slapd;
using quarn::test::SlapdOptions;
using namespace quarn_referral_test;

constexpr char kRemote[] = "ou=remote,dc=example,dc=com";

TEST(ReferralConcurrencyTest, ThreadsWhoseSearchesAreChasedGetTheirOwnResults) {
  constexpr int kThreads = 4, kRounds = 15, kEntries = 5;
  SlapdOptions b_opt;
  b_opt.load_pki = false;
  b_opt.extra_ldif = {"dn: " + std::string(kRemote) + "\nobjectClass: organizationalUnit\nou: remote\n"};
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
          remote += dn.size() > sizeof kRemote && dn.compare(dn.size() - (sizeof kRemote - 1),
                                                             std::string::npos, kRemote) == 0;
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

}  // namespace
