// Several threads sharing one session handle: options and binds.  Run under
// ThreadSanitizer by the concurrency label.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "tests/session/session_test_util.h"
#include "tests/support/slapd_fixture.h"

namespace {

using namespace quarn::test;

constexpr int kThreads = 8;

TEST(SessionConcurrency, OptionsOnSharedHandle) {
  Handle ld = NewHandle("Shared.Example", 0, kInitVersion);
  ASSERT_TRUE(ld);
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      LDAPControl ctrl = {const_cast<char*>("1.2.3.4"), {1, const_cast<char*>("v")}, 0};
      LDAPControl* list[] = {&ctrl, nullptr};
      for (int i = 0; i < 300; ++i) {
        int limit = t * 1000 + i;
        if (ldap_set_option(ld.get(), LDAP_OPT_SIZELIMIT, &limit) != 0) ++failures;
        int out = -1;
        if (ldap_get_option(ld.get(), LDAP_OPT_SIZELIMIT, &out) != 0 || out < 0) ++failures;
        char* host = nullptr;
        if (ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &host) != 0 || host == nullptr ||
            strcmp(host, "shared.example") != 0) {
          ++failures;
        }
        free(host);
        if (ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, list) != 0) ++failures;
        LDAPControl** got = nullptr;
        if (ldap_get_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, &got) != 0 || got == nullptr ||
            strcmp(got[0]->ldctl_oid, "1.2.3.4") != 0) {
          ++failures;
        }
        ldap_controls_free(got);
        int bad = 9;
        if (ldap_set_option(ld.get(), LDAP_OPT_DEREF, &bad) != LDAP_PARAM_ERROR) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

// Binds on one connection must not overlap: a server abandons the pending
// operations of a connection when a new bind arrives (RFC 4511 section
// 4.2.1), so one thread binds while the others keep using the handle's
// options; the bind releases the main lock while it waits for the server.
TEST(SessionConcurrency, OptionsWhileBindWaits) {
  Slapd& slapd = Slapd::Shared();
  Handle ld = NewHandle("127.0.0.1", slapd.port(), kInitVersion);
  ASSERT_TRUE(ld);
  const std::string root = slapd.root_dn();
  const std::string pw = slapd.root_pw();
  std::atomic<bool> done{false};
  std::atomic<int> failures{0};
  std::atomic<long> option_calls{0};
  std::vector<std::thread> readers;
  for (int t = 1; t < kThreads; ++t) {
    readers.emplace_back([&, t] {
      while (!done.load()) {
        int limit = t;
        if (ldap_set_option(ld.get(), LDAP_OPT_TIMELIMIT, &limit) != 0) ++failures;
        int version = 0;
        if (ldap_get_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version) != 0 || version != 3) {
          ++failures;
        }
        ++option_calls;
      }
    });
  }
  // Every option thread is running before the binds start, so the binds
  // really overlap them however the machine schedules the threads.
  while (option_calls.load() < kThreads - 1) std::this_thread::yield();
  int ok = 0;
  int refused = 0;
  for (int i = 0; i < 30; ++i) {
    bool right = i % 2 == 0;
    int rc = ldap_simple_bind_s(ld.get(), root.c_str(), right ? pw.c_str() : "wrong");
    if (right && rc == 0) ++ok;
    if (!right && rc == LDAP_INVALID_CREDENTIALS) ++refused;
  }
  done = true;
  for (auto& th : readers) th.join();
  EXPECT_EQ(15, ok);
  EXPECT_EQ(15, refused);
  EXPECT_EQ(0, failures.load());
  EXPECT_GT(option_calls.load(), 0);
}

// Each thread has a session of its own: the library's process-wide state
// (default handle, trace mask, global mutexes) is shared.
TEST(SessionConcurrency, BindsOnSeparateHandles) {
  Slapd& slapd = Slapd::Shared();
  const std::string root = slapd.root_dn();
  const std::string pw = slapd.root_pw();
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Handle ld = NewHandle("127.0.0.1", slapd.port(), kInitVersion);
      if (!ld) {
        ++failures;
        return;
      }
      for (int i = 0; i < 10; ++i) {
        bool right = (t + i) % 2 == 0;
        int rc = ldap_simple_bind_s(ld.get(), root.c_str(), right ? pw.c_str() : "wrong");
        if (rc != (right ? 0 : LDAP_INVALID_CREDENTIALS)) ++failures;
        int size = 0;
        if (ldap_get_option(nullptr, LDAP_OPT_SIZELIMIT, &size) != 0) ++failures;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
}

}  // namespace
