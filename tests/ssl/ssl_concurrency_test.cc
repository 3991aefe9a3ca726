// SSL sessions in threads: many sessions sharing one environment, one
// session shared by several threads, and environments replaced while
// sessions come and go.  Run again under ThreadSanitizer by make test.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "tests/ssl/ssl_test_util.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// The tests here use the same TLS server, so its start-up is not repeated for each of them.
Slapd& TlsSlapd() { return Slapd::SharedTls(); }

// Sets up the process-wide SSL environment from the test key database and returns 0 on success. It
// may be called again while sessions exist, which replaces the environment.
int SetUpEnvironment() {
  int reason = 0;
  return ldap_ssl_environment_init(TlsPki().Path("keydb.p12").c_str(), kTlsKeyDbPassword, 0,
                                   &reason);
}

// Each of 6 threads opens, binds and searches with its own session 4 times, so 24 good rounds are
// expected. Even threads connect by name and odd ones by address.
TEST(SslConcurrency, SessionsOfManyThreadsShareOneEnvironment) {
  Slapd& slapd = TlsSlapd();
  ASSERT_EQ(0, SetUpEnvironment());
  constexpr int kThreads = 6;
  constexpr int kRounds = 4;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // t is copied because the loop goes on changing it. The rest is captured by reference and
    // outlives the threads, which are joined below.
    threads.emplace_back([&, t] {
      for (int r = 0; r < kRounds; ++r) {
        Handle ld(ldap_ssl_session_init(t % 2 == 0 ? "localhost" : "127.0.0.1", slapd.ldaps_port(),
                                        nullptr));
        if (!ld ||
            ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()) != 0) {
          // A failed round is skipped, not asserted in the thread; it shows up as a count below
          // 24.
          continue;
        }
        if (CountPeople(ld.get()) == pki::kPeopleCount) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kRounds, good.load());
}

// The session is bound once, before the threads start, and then 4 threads run 10 searches each on
// it.
TEST(SslConcurrency, OneSessionSharedByThreads) {
  Slapd& slapd = TlsSlapd();
  ASSERT_EQ(0, SetUpEnvironment());
  Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), nullptr));
  ASSERT_TRUE(ld);
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  constexpr int kThreads = 4;
  constexpr int kRounds = 10;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      for (int r = 0; r < kRounds; ++r) {
        // Replies that reached the wrong thread would spoil the number of entries, so a full count
        // also checks that answers are matched to requests.
        if (CountPeople(ld.get()) == pki::kPeopleCount) ++good;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads * kRounds, good.load());
}

TEST(SslConcurrency, EnvironmentsReplacedWhileSessionsComeAndGo) {
  Slapd& slapd = TlsSlapd();
  ASSERT_EQ(0, SetUpEnvironment());
  std::atomic<bool> stop{false};
  std::atomic<int> good{0};
  std::thread replacer([&] {
    for (int i = 0; i < 5; ++i) EXPECT_EQ(0, SetUpEnvironment());
    // Set after the fifth replacement; this is what lets the user threads leave their loops.
    stop = true;
  });
  std::vector<std::thread> users;
  for (int t = 0; t < 3; ++t) {
    users.emplace_back([&] {
      // The body runs before the flag is tested, so each thread makes at least one attempt even if
      // the replacer is already done.
      do {
        Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), nullptr));
        if (ld && ldap_simple_bind_s(ld.get(), nullptr, nullptr) == 0) ++good;
      } while (!stop);
    });
  }
  replacer.join();
  for (auto& th : users) th.join();
  // The number of rounds depends on timing, so just one success is required.
  EXPECT_GT(good.load(), 0);
}

}  // namespace
}  // namespace quarn::test
