// Several threads trace at once: every message and every dump arrives whole.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/libraries/libdebug/debug.h"
#include "tests/support/trace_capture.h"

namespace {

constexpr int kThreads = 8;
constexpr int kMessages = 200;

TEST(TraceConcurrency, MessagesAndDumpsAreNeverInterleaved) {
  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(0xFFFF);
  // Lines must start with "T" and the thread id, because the parser below compares whole lines; a
  // leading time would break that.
  ldap_trace_set_timestamps_for_testing(0);
  const std::string payload(100, 'p');
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  // Each thread writes only its own slot and the slots are read after the joins, so no lock is
  // needed.
  std::vector<int> ids(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ids[t] = ldap_trace_thread_id();
      ready.fetch_add(1);
      // Spinning until all eight threads have arrived makes their tracing overlap. It also keeps
      // every thread alive while the ids are taken, so none can repeat merely because an earlier
      // thread ended.
      while (ready.load() < kThreads) {
      }
      const unsigned char bytes[20] = {};
      for (int i = 0; i < kMessages; ++i) {
        LDAP_TRACE(LDAP_TRC_FLOW, "thread %d message %d %s\n", t, i, payload.c_str());
        if (i % 50 == 0) ldap_trace_dump(bytes, 20, "concurrent");
      }
    });
  }
  for (auto& th : threads) th.join();
  ldap_trace_set_mask(0);
  ldap_trace_set_timestamps_for_testing(1);

  std::map<int, int> thread_of_id;
  for (int t = 0; t < kThreads; ++t) thread_of_id[ids[t]] = t;
  EXPECT_EQ(thread_of_id.size(), static_cast<size_t>(kThreads)) << "thread ids must differ";

  std::istringstream in(capture.Text());
  std::string line;
  std::vector<int> next(kThreads, 0);
  int dump_lines_left = 0;
  int dump_owner = -1;
  int dumps = 0;
  while (std::getline(in, line)) {
    int id = 0;
    char sep = 0;
    std::istringstream head(line.substr(1));
    ASSERT_EQ(line[0], 'T') << line;
    // Reading the number stops at the separator: "T12 thread 3 ..." gives id 12 and a space for a
    // message, while a colon marks a dump line.
    head >> id;
    head.get(sep);
    ASSERT_TRUE(thread_of_id.count(id)) << line;
    int t = thread_of_id[id];
    if (sep == ':') {
      // Dump lines: all eight of one dump come from one thread in a row.
      if (dump_lines_left == 0) {
        dump_lines_left = 8;
        dump_owner = t;
        ++dumps;
      }
      EXPECT_EQ(t, dump_owner) << "dump lines interleaved: " << line;
      EXPECT_EQ(line.size(), line.find('\t') + 1 + 59) << line;
      --dump_lines_left;
      continue;
    }
    ASSERT_EQ(dump_lines_left, 0) << "message inside a dump: " << line;
    std::string expected = "T" + std::to_string(id) + " thread " + std::to_string(t) + " message " +
                           std::to_string(next[t]) + " " + payload;
    // Threads may alternate freely between lines, but each one's own messages must run 0, 1, 2 and
    // so on; a lost, repeated or torn message fails here.
    ASSERT_EQ(line, expected);
    ++next[t];
  }
  for (int t = 0; t < kThreads; ++t) EXPECT_EQ(next[t], kMessages) << "thread " << t;
  // Dumps happen at i = 0, 50, 100 and 150, so 8 * (200 / 50) = 32. The division is exact only
  // while kMessages is a multiple of 50.
  EXPECT_EQ(dumps, kThreads * (kMessages / 50));
}

// The one-time set-up raced by threads that all start sessions at once: the
// file is opened once and every thread's message lands in it.  (This process
// runs the set-up only here.)
TEST(TraceConcurrency, RacingInitialisationOpensTheOutputOnce) {
  // A writable array, since mkstemp replaces the X characters in place.
  char tmpl[] = "/tmp/quarn-trace-race-XXXXXX";
  int fd = mkstemp(tmpl);
  ASSERT_GE(fd, 0);
  close(fd);
  // The environment is set before any thread exists, because setenv must not race with readers of
  // the environment.
  setenv("LDAP_DEBUG_FILE", tmpl, 1);
  setenv("LDAP_DEBUG", "32768", 1);
  setenv("LDAP_DEBUG_TIME", "FALSE", 1);
  std::atomic<int> ready{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      ready.fetch_add(1);
      while (ready.load() < kThreads) {
      }
      ldap_trace_init();
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - thread %d\n", t);
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(ldap_trace_mask(), 32768u);
  ldap_trace_set_mask(0);
  unsetenv("LDAP_DEBUG_FILE");
  unsetenv("LDAP_DEBUG");
  unsetenv("LDAP_DEBUG_TIME");

  std::ifstream in(tmpl);
  std::string line;
  std::set<std::string> seen;
  int lines = 0;
  while (std::getline(in, line)) {
    ++lines;
    // Each thread applied LDAP_DEBUG_TIME itself before it traced.
    ASSERT_EQ(line[0], 'T') << line;
    size_t at = line.find(" Error - thread ");
    ASSERT_NE(at, std::string::npos) << line;
    // The text kept starts after the thread id and ends in the loop number, so it differs per
    // thread.
    seen.insert(line.substr(at));
  }
  unlink(tmpl);
  EXPECT_EQ(lines, kThreads);
  // Both counts matter: one line lost and another doubled would still give 8 lines, but only 7
  // distinct texts.
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads));
}

}  // namespace
