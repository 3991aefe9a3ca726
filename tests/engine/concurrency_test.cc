// Several threads on one session handle: each sends its own requests and
// waits for its own results while the others read, queue and abandon.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <future>
#include <iostream>
#include <iterator>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

namespace bb = quarn::test::ber_bytes;
namespace pki = quarn::test::pki;
using namespace quarn::test;

constexpr long kLong = 30000;

std::string UserDn(int n) {
  char buf[64];
  snprintf(buf, sizeof buf, "uid=user%02d,%s", n, pki::kPeopleOuDn);
  return buf;
}

// Collects failures from worker threads; gtest assertions stay on the main
// thread.
class Failures {
 public:
  void Add(std::string text) {
    std::lock_guard<std::mutex> lock(mu_);
    texts_.push_back(std::move(text));
  }
  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> lock(mu_);
    return texts_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> texts_;
};

class ConcurrencySlapdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    Slapd& slapd = Slapd::Shared();
    ld_ = NewHandle(slapd.host() + ":" + std::to_string(slapd.port()));
    ASSERT_NE(ld_, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld_.get(), nullptr, nullptr), 0);
  }
  void TearDown() override {
    for (const std::string& f : failures_.Take()) ADD_FAILURE() << f;
    if (HasFailure()) {
      // What slapd said helps telling a server-side close from a client fault.
      std::ifstream log(Slapd::Shared().log_path());
      std::string text((std::istreambuf_iterator<char>(log)), std::istreambuf_iterator<char>());
      if (text.size() > 4000) text = text.substr(text.size() - 4000);
      std::cerr << "slapd log (tail):\n" << text << "\n";
    }
  }

  // Sends `outstanding` base-object searches, then collects them newest
  // first, `rounds` times; checks each result belongs to its own request.
  void Worker(int thread, int rounds, int outstanding, std::set<int>* ids_seen) {
    for (int r = 0; r < rounds; ++r) {
      std::vector<std::pair<int, std::string>> sent;
      for (int k = 0; k < outstanding; ++k) {
        std::string dn = UserDn(1 + (thread * 7 + r * 3 + k) % pki::kPeopleCount);
        int id = ldap_search(ld_.get(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
        if (id <= 0) {
          failures_.Add("search failed: " + std::to_string(ldap_get_errno(ld_.get())));
          return;
        }
        sent.emplace_back(id, dn);
      }
      for (auto it = sent.rbegin(); it != sent.rend(); ++it) {
        Message m;
        int type = Result(ld_.get(), it->first, LDAP_MSG_ALL, kLong, &m);
        if (type != LDAP_RES_SEARCH_RESULT) {
          failures_.Add("thread " + std::to_string(thread) + ": ldap_result gave " +
                        std::to_string(type) + ", errno " +
                        std::to_string(ldap_get_errno(ld_.get())));
          return;
        }
        if (ldap_msgid(m.get()) != it->first || ChainLength(m.get()) != 2) {
          failures_.Add("wrong chain for id " + std::to_string(it->first));
          continue;
        }
        char* dn = ldap_get_dn(ld_.get(), m.get());
        if (dn == nullptr || it->second != dn) {
          failures_.Add("entry " + std::string(dn != nullptr ? dn : "(null)") + " for " +
                        it->second);
        }
        free(dn);
        std::lock_guard<std::mutex> lock(ids_mu_);
        if (!ids_seen->insert(it->first).second) {
          failures_.Add("id delivered twice: " + std::to_string(it->first));
        }
      }
    }
  }

  Handle ld_;
  Failures failures_;
  std::mutex ids_mu_;
};

TEST_F(ConcurrencySlapdTest, ThreadsSharingAHandleEachGetTheirOwnResultsOnce) {
  constexpr int kThreads = 8, kRounds = 25, kOutstanding = 3;
  std::set<int> ids;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ids] { Worker(t, kRounds, kOutstanding, &ids); });
  }
  for (std::thread& th : threads) th.join();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kRounds * kOutstanding));
  EXPECT_EQ(ld_->ld_requests, nullptr);
  EXPECT_EQ(ld_->ld_responses, nullptr);
}

TEST_F(ConcurrencySlapdTest, OneThreadAbandonsWhileOthersWait) {
  constexpr int kThreads = 6, kRounds = 20, kAbandons = 40;
  std::set<int> ids;
  std::atomic<bool> stop{false};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t, &ids] { Worker(t, kRounds, 2, &ids); });
  }
  std::thread abandoner([&] {
    // Paced: slapd closes an anonymous session with more than 100 requests
    // pending (conn_max_pending), which a flood of searches reaches under
    // load.
    for (int i = 0; i < kAbandons && !stop; ++i) {
      if (i > 0) std::this_thread::sleep_for(std::chrono::milliseconds(2));
      int id =
          ldap_search(ld_.get(), pki::kSuffix, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
      if (id <= 0 || ldap_abandon(ld_.get(), id) != 0) {
        failures_.Add("abandon round failed: " + std::to_string(ldap_get_errno(ld_.get())));
        return;
      }
    }
  });
  for (std::thread& th : threads) th.join();
  stop = true;
  abandoner.join();
  EXPECT_EQ(ids.size(), static_cast<size_t>(kThreads * kRounds * 2));
  // Nothing of the abandoned searches is delivered.
  Message m;
  EXPECT_EQ(Result(ld_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, 500, &m), 0);
  EXPECT_EQ(ld_->ld_requests, nullptr);
}

TEST(ConcurrencyScriptedTest, EachWaiterFindsItsResponseQueuedByTheOther) {
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .WaitFor("both waiting")
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=second"); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0)
      .Sleep(50)
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=first"); })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle(server.hostport());
  int first = ldap_search(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  int second = ldap_search(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(second, first);
  Failures failures;
  std::atomic<int> started{0};
  auto waiter = [&](int id, const char* dn) {
    ++started;
    Message m;
    int type = Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m);
    if (type != LDAP_RES_SEARCH_RESULT || ldap_msgid(m.get()) != id || ChainLength(m.get()) != 2) {
      failures.Add("waiter for " + std::to_string(id) + " got type " + std::to_string(type));
      return;
    }
    char* got = ldap_get_dn(ld.get(), m.get());
    if (got == nullptr || std::string(got) != dn)
      failures.Add(std::string("wrong entry for ") + dn);
    free(got);
  };
  std::thread a(waiter, first, "cn=first");
  std::thread b(waiter, second, "cn=second");
  while (started < 2) std::this_thread::yield();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  server.Release("both waiting");
  a.join();
  b.join();
  for (const std::string& f : failures.Take()) ADD_FAILURE() << f;
  EXPECT_EQ(ld->ld_responses, nullptr);
  ld.reset();
  server.Stop();
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

TEST(ConcurrencyScriptedTest, WaiterIsWokenWhenTheReaderQueuesItsResponse) {
  // A reads the socket while waiting for a late response; B's response comes
  // first.  B must get it while A is still waiting: the server answers A
  // only after B has returned, so a B left asleep until A's response would
  // time out.
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .WaitFor("both waiting")
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0)
      .WaitFor("b done")
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle(server.hostport());
  int a = ldap_search(ld.get(), "dc=a", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  int b = ldap_search(ld.get(), "dc=b", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  std::atomic<int> a_type{-5};
  std::thread ta([&] {
    Message m;
    a_type = Result(ld.get(), a, LDAP_MSG_ALL, kLong, &m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // A is the reader now
  std::atomic<int> b_type{-5};
  std::promise<void> b_returned;
  std::future<void> b_future = b_returned.get_future();
  std::thread tb([&] {
    Message m;
    b_type = Result(ld.get(), b, LDAP_MSG_ALL, -1, &m);  // no time-out
    b_returned.set_value();
    server.Release("b done");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Release("both waiting");
  if (b_future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    // B sleeps until A's response, which the server holds back for B:
    // nothing will end this test, so end the process.
    fprintf(stderr, "B was not woken while A read its response\n");
    _exit(1);
  }
  tb.join();
  ta.join();
  EXPECT_EQ(b_type.load(), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(a_type.load(), LDAP_RES_SEARCH_RESULT);
  ld.reset();
  server.Stop();
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

TEST(ConcurrencyScriptedTest, ReadingPassesToAWaiterWhenTheReaderLeaves) {
  // A reads while B and C sleep; A's answer comes and A returns.  The
  // waiters are woken only for their own answers, so a reader that leaves
  // must wake one more to read: B, woken for that, gives up at its time
  // limit with nothing; C's answer comes only after that.  A reader that
  // left without waking anybody would leave C asleep for ever.
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .WaitFor("all waiting")
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0)
      .WaitFor("b gave up")
      .Reply(2, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle(server.hostport());
  int ids[3];
  for (int& id : ids) {
    id = ldap_search(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(id, 0);
  }
  std::atomic<int> types[3] = {{-5}, {-5}, {-5}};
  std::thread ta([&] {
    Message m;
    types[0] = Result(ld.get(), ids[0], LDAP_MSG_ALL, kLong, &m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // A is the reader now
  std::thread tb([&] {
    Message m;
    types[1] = Result(ld.get(), ids[1], LDAP_MSG_ALL, 400, &m);
    server.Release("b gave up");
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));  // B sleeps longest
  std::promise<void> c_returned;
  std::future<void> c_future = c_returned.get_future();
  std::thread tc([&] {
    Message m;
    types[2] = Result(ld.get(), ids[2], LDAP_MSG_ALL, -1, &m);  // no time-out
    c_returned.set_value();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  server.Release("all waiting");
  if (c_future.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    fprintf(stderr, "C was left asleep with nobody reading\n");
    _exit(1);
  }
  ta.join();
  tb.join();
  tc.join();
  EXPECT_EQ(types[0].load(), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(types[1].load(), 0);
  EXPECT_EQ(types[2].load(), LDAP_RES_SEARCH_RESULT);
  ld.reset();
  server.Stop();
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

TEST(ConcurrencyScriptedTest, AbandonFromAnotherThreadWhileTheOwnerWaits) {
  // The owner of request A waits with a time-out while another thread
  // abandons A; the owner's wait ends (time-out) and B is unaffected.
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .Expect(quarn::test::kOpAbandon)
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0)
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle(server.hostport());
  int a = ldap_search(ld.get(), "dc=a", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  int b = ldap_search(ld.get(), "dc=b", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  std::atomic<int> a_type{-5};
  std::thread owner([&] {
    Message m;
    a_type = Result(ld.get(), a, LDAP_MSG_ALL, 1500, &m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(ldap_abandon(ld.get(), a), 0);
  Message m;
  EXPECT_EQ(Result(ld.get(), b, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  owner.join();
  EXPECT_EQ(a_type.load(), 0);
  ld.reset();
  server.Stop();
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

TEST(ConcurrencyScriptedTest, LockFailureAfterAWaitStillReturnsHoldingTheMainLock) {
  // Two threads wait for a response that does not come: one reads the
  // socket, the other sleeps until the reader lets go.  Taking the main lock
  // again after the wait fails for both; each must fail with 82 and return
  // to its frame holding the lock, which the frame then releases.  A thread
  // that returned without it would make the frame unlock a mutex it does
  // not hold.
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpSearch)
      .WaitFor("poke")
      .Send(bb::Result(999, LDAP_RES_SEARCH_RESULT, 0))  // ends the reader's wait
      .WaitFor("answer")
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle(server.hostport());
  int id = ldap_search(ld.get(), "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);

  std::string text;
  std::atomic<int> results[2] = {{-5}, {-5}};
  {
    quarn::test::TraceCapture capture;
    ldap_trace_set_mask(0xFFFFFFFFu);
    std::vector<std::thread> waiters;
    for (int t = 0; t < 2; ++t) {
      waiters.emplace_back([&, t] {
        Message m;
        results[t] = Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m);
      });
    }
    // Both are past their frame once one holds the reading lock and the
    // other sleeps until it lets go.
    struct ldap_selectinfo* si = ld->ld_selectinfo;
    auto both_waiting = [&] {
      pthread_mutex_lock(&si->si_mu);
      int sleeping = si->si_waiters;
      pthread_mutex_unlock(&si->si_mu);
      if (sleeping < 1) return false;
      if (pthread_mutex_trylock(&ld->ld_resultmutex) == 0) {
        pthread_mutex_unlock(&ld->ld_resultmutex);
        return false;
      }
      return true;
    };
    bool ready = false;
    for (int i = 0; i < 4000 && !ready; ++i) {
      ready = both_waiting();
      if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    EXPECT_TRUE(ready) << "the two waiters did not settle";
    ldap_lock_fail_for_testing(1);
    server.Release("poke");
    for (std::thread& th : waiters) th.join();
    ldap_lock_fail_for_testing(0);
    ldap_trace_set_mask(0);
    text = capture.Text();
  }
  EXPECT_EQ(results[0].load(), -1);
  EXPECT_EQ(results[1].load(), -1);
  EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_LOCAL_ERROR);
  EXPECT_NE(text.find("Could not lock ld global lock\n"), std::string::npos);
  EXPECT_EQ(text.find("Error on pthread_mutex_unlock"), std::string::npos) << text;

  // The handle is intact: the request is still outstanding and completes.
  server.Release("answer");
  Message m;
  EXPECT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  ld.reset();
  server.Stop();
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

// Waits up to `seconds` for a future; a hang cannot be ended from inside
// the library, so it ends the process with `what`.
void EndProcessUnlessReady(std::future<void>& f, int seconds, const char* what) {
  if (f.wait_for(std::chrono::seconds(seconds)) != std::future_status::ready) {
    fprintf(stderr, "%s\n", what);
    _exit(1);
  }
}

TEST(ConcurrencyScriptedTest, SaslBindGetsItsOwnResultWhileAnotherThreadTakesAnyMessage) {
  // Thread A makes a SASL bind that no plug-in serves (it goes to the server
  // as a protocol SASL bind and waits for its result); thread B takes every
  // message of the session with ldap_result(LDAP_RES_ANY) and sends a
  // search of its own.  The server holds the bind's answer until both wait.
  // The bind's answer belongs to the bind: B never sees it, A gets it, and
  // B's search comes back to B.
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpBind)
      .Expect(kOpSearch)
      .WaitFor("answer")
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=b,o=x"); })
      .Reply(0, LDAP_RES_BIND, 0)
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle(server.hostport());
  std::atomic<int> bind_rc{-5};
  std::promise<void> bind_done;
  std::future<void> bind_future = bind_done.get_future();
  std::atomic<bool> stop{false};
  std::atomic<int> b_binds{0}, b_results{0}, b_entries{0};
  std::thread a([&] {
    bind_rc = ldap_sasl_bind_s(ld.get(), "", "EXTERNAL", nullptr, nullptr, nullptr, nullptr);
    bind_done.set_value();
  });
  EXPECT_TRUE(server.WaitForCount(kOpBind, 1, 10000));
  std::thread b([&] {
    int id = ldap_search(ld.get(), "o=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
    if (id <= 0) return;
    while (!stop) {
      Message m;
      int type = Result(ld.get(), LDAP_RES_ANY, LDAP_MSG_ALL, 50, &m);
      if (type == LDAP_RES_BIND) ++b_binds;
      if (type == LDAP_RES_SEARCH_RESULT && ldap_msgid(m.get()) == id) {
        ++b_results;
        b_entries += ldap_count_entries(ld.get(), m.get());
      }
    }
  });
  EXPECT_TRUE(server.WaitForCount(kOpSearch, 1, 10000)) << "the search of B was held up";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // both are waiting
  server.Release("answer");
  EndProcessUnlessReady(bind_future, 20, "the SASL bind never got its result");
  a.join();
  for (int i = 0; i < 400 && b_results == 0; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  stop = true;
  b.join();
  EXPECT_EQ(bind_rc.load(), LDAP_SUCCESS);
  EXPECT_EQ(b_binds.load(), 0) << "the bind's answer went to the other thread";
  EXPECT_EQ(b_results.load(), 1);
  EXPECT_EQ(b_entries.load(), 1);
  ld.reset();
  server.Stop();
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

TEST(ConcurrencyScriptedTest, AbandonWhileALargeEntryIsStillArriving) {
  // One thread takes whatever comes (no time limit) while a search's one
  // entry, a large one, arrives in two halves; between them another thread
  // abandons the search.  The abandon must not wait for the rest of the
  // entry (the reader receives it without holding the session), the rest is
  // discarded when it comes, and the connection stays in step: the next
  // search's answer is what the reader gets.
  std::string big(1 << 20, 'v');
  Bytes entry = bb::Entry(1, "cn=big,o=x", {{"description", {big}}});
  size_t half = entry.size() / 2;
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpSearch)
      .SendPart(entry, half)
      .Expect(quarn::test::kOpAbandon)
      .WaitFor("rest")
      .Send(Bytes(entry.begin() + half, entry.end()))
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0)
      .Expect(kOpSearch)
      .SendFor(2, [](int id) { return bb::Entry(id, "cn=small,o=x"); })
      .Reply(2, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle(server.hostport());
  int id = ldap_search(ld.get(), "o=x", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  ASSERT_EQ(id, 1);
  std::atomic<int> reader_type{-5};
  std::atomic<int> reader_id{-5};
  std::string reader_dn;
  std::thread reader([&] {
    Message m;
    reader_type = Result(ld.get(), LDAP_RES_ANY, LDAP_MSG_ALL, kLong, &m);
    reader_id = ldap_msgid(m.get());
    char* dn = m != nullptr ? ldap_get_dn(ld.get(), ldap_first_entry(ld.get(), m.get())) : nullptr;
    reader_dn = dn != nullptr ? dn : "";
    ldap_memfree(dn);
  });
  // Let the reader take the first half.
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  std::promise<void> abandoned;
  std::future<void> abandoned_future = abandoned.get_future();
  std::atomic<int> abandon_rc{-5};
  std::thread abandoner([&] {
    abandon_rc = ldap_abandon(ld.get(), id);
    abandoned.set_value();
  });
  EndProcessUnlessReady(abandoned_future, 10, "the abandon waited for the rest of the entry");
  abandoner.join();
  EXPECT_EQ(abandon_rc.load(), 0);
  server.Release("rest");
  int next = ldap_search(ld.get(), "o=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(next, id);
  reader.join();
  EXPECT_EQ(reader_type.load(), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(reader_id.load(), next);
  EXPECT_EQ(reader_dn, "cn=small,o=x");
  EXPECT_TRUE(ld->ld_abandoned == nullptr || ld->ld_abandoned[0] == -1)
      << "the abandoned id is forgotten once its responses were discarded";
  ld.reset();
  server.Stop();
  for (const std::string& e : server.Errors()) ADD_FAILURE() << "server: " << e;
}

TEST(ConcurrencyScriptedTest, UnbindWhileOthersWaitEndsTheirWaitsWithoutFreeingUnderThem) {
  // One thread reads the socket (poll), another sleeps until the reader lets
  // go; neither has a time limit and the server never answers.  An unbind
  // from a third thread must end both waits with -1, and the handle may only
  // be freed once both have left the library: under AddressSanitizer a
  // waiter that looked at the record after the unbind freed it is a
  // use-after-free.
  ScriptedServer server;
  server.OnConnection().Expect(kOpSearch).Expect(quarn::test::kOpAny);
  ASSERT_TRUE(server.Start());
  LDAP* ld = NewHandle(server.hostport()).release();
  int id = ldap_search(ld, "dc=x", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  std::atomic<int> results[2] = {{-5}, {-5}};
  std::vector<std::thread> waiters;
  for (int t = 0; t < 2; ++t) {
    waiters.emplace_back([&, t] {
      LDAPMessage* m = nullptr;
      results[t] = ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &m);
      ldap_msgfree(m);
    });
  }
  struct ldap_selectinfo* si = ld->ld_selectinfo;
  bool ready = false;
  for (int i = 0; i < 4000 && !ready; ++i) {
    pthread_mutex_lock(&si->si_mu);
    ready = si->si_waiters >= 1;
    pthread_mutex_unlock(&si->si_mu);
    if (ready && pthread_mutex_trylock(&ld->ld_resultmutex) == 0) {
      pthread_mutex_unlock(&ld->ld_resultmutex);
      ready = false;
    }
    if (!ready) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_TRUE(ready) << "the two waiters did not settle";
  EXPECT_EQ(ldap_unbind(ld), 0);
  for (std::thread& th : waiters) th.join();
  EXPECT_EQ(results[0].load(), -1);
  EXPECT_EQ(results[1].load(), -1);
  server.Stop();
}

}  // namespace
