// The retrieval cache under many threads: one fetch per hot key while
// cold keys churn through a small bound, and managers of many threads
// sharing one search.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "crlcache.h"
#include "ldapdirmanager.h"
#include "pluginsettings.h"
#include "tests/quarn/plugin_test_util.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

// Drives RetrievalCache from many threads, first by direct calls and then through LDAPDIRManager
// objects against the shared slapd. A thread whose lookup answers kMiss is the one that fetches:
// it stores a result and then calls finish, while other threads asking for the same key are
// expected to get that stored result. The cache is one instance for the whole process, so both
// tests clear it before they start and when they end.
std::shared_ptr<const CachedLists> Lists(std::size_t bytes) {
  auto lists = std::make_shared<CachedLists>();
  lists->ders.push_back(std::string(bytes, 'x'));
  return lists;
}

TEST(CacheThreads, HotKeysAreFetchedOnceWhileColdKeysChurn) {
  RetrievalCache& cache = RetrievalCache::instance();
  cache.clear();
  constexpr int kThreads = 16;
  constexpr int kRounds = 200;
  // 16 threads make 200 cold keys each, and 133 of every 200 store a list of 1024 bytes. That is
  // 2128 lists, over 2 MiB against a bound of 64 KiB, so evictions must happen.
  constexpr std::size_t kBound = 64 * 1024;
  std::atomic<int> hot_fetches{0};
  std::atomic<int> wrong{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kRounds; ++i) {
        // `i % 4` gives four hot keys that all threads share.
        std::string hot = "hot\n\nlists\nkey " + std::to_string(i % 4) + "\n";
        CacheLookup got = cache.lookup(hot, 1000);
        if (got.answer == CacheAnswer::kMiss) {
          hot_fetches.fetch_add(1);
          // Keeps the fetch open for a while, so that other threads look up the same key in the
          // middle of it.
          std::this_thread::sleep_for(std::chrono::microseconds(200));
          cache.storeLists(hot, Lists(64), 1 << 30, 1 << 30, kBound);
          cache.finish(hot);
        } else if (got.answer != CacheAnswer::kFresh || got.lists->ders[0].size() != 64) {
          wrong.fetch_add(1);
        }
        // Thread and round are both in the key, so no two cold lookups share one.
        std::string cold = "cold\n\nlists\n" + std::to_string(t) + "-" + std::to_string(i) + "\n";
        if (cache.lookup(cold, 1000).answer == CacheAnswer::kMiss) {
          if (i % 3 == 0) {
            cache.storeNothing(cold, 2000, kBound);
          } else {
            cache.storeLists(cold, Lists(1024), 2000, 2000, kBound);
          }
          cache.finish(cold);
        }
      }
    });
  }
  for (std::thread& th : threads) th.join();
  CacheStats stats = cache.stats();
  // One fetch for each of the four hot keys. A hot key evicted by the churn would miss again and
  // raise the count.
  EXPECT_EQ(hot_fetches.load(), 4);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_GT(stats.evictions, 0u);
  EXPECT_LE(stats.bytes, kBound);
  cache.clear();
}

TEST(CacheThreads, ManagersOfManyThreadsShareOneSearch) {
  PluginSettings s;
  setPluginSettingsForTesting(s);
  RetrievalCache::instance().clear();
  Slapd& server = Slapd::Shared();
  // Must be in place before the threads start, or the one search could go unrecorded.
  HostTraceCapture trace(0x100, 0x80000000UL);
  constexpr int kThreads = 8;
  std::atomic<int> lists{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&] {
      LDAPDIRManager m(VORDIRConnectInfo::LDAP(VORString(server.host()), server.port(),
                                               VORString(""), VORBuffer(), 1, 0, VORString("")));
      for (int i = 0; i < 5; ++i) {
        std::unique_ptr<VORASNCRLContainer> c(
            m.getCRLs(VORASNx500Name(VORString(pki::kIssuingCaDn))));
        lists.fetch_add(static_cast<int>(c->size()));
      }
    });
  }
  for (std::thread& th : threads) th.join();
  int searches = 0;
  for (const std::string& text : trace.Texts(0x100, 0x80000000UL)) {
    // A prefix test, since the record goes on with the search's arguments; a match adds 1.
    searches += text.rfind("LDAPClient::search", 0) == 0;
  }
  EXPECT_EQ(searches, 1);
  // 8 threads with 5 retrievals of one list each give 40, whether or not the answer came from the
  // cache.
  EXPECT_EQ(lists.load(), kThreads * 5);
  RetrievalCache::instance().clear();
  reloadPluginSettings();
}

}  // namespace
}  // namespace quarn::test
