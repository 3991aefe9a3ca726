// Several threads sharing one session handle: options and binds.  Run under
// ThreadSanitizer by the concurrency label.
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "tests/session/session_test_util.h"
#include "tests/support/slapd_fixture.h"

namespace {

using quarn::test::Slapd;
using quarn_session_test::Handle;
using quarn_session_test::NewHandle;

constexpr int kThreads = 8;

TEST(SessionConcurrency, OptionsOnSharedHandle) {
  Handle ld = NewHandle("Shared.Example", 0);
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

TEST(SessionConcurrency, SynchronousBindsOnSharedHandle) {
  Slapd& slapd = Slapd::Shared();
  Handle ld = NewHandle("127.0.0.1", slapd.port());
  ASSERT_TRUE(ld);
  std::atomic<int> ok{0};
  std::atomic<int> refused{0};
  std::vector<std::thread> threads;
  const std::string root = slapd.root_dn();
  const std::string pw = slapd.root_pw();
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 10; ++i) {
        // Odd threads bind with a wrong password: each thread must get its
        // own bind's result.
        bool right = t % 2 == 0;
        int rc = ldap_simple_bind_s(ld.get(), root.c_str(), right ? pw.c_str() : "wrong");
        if (right && rc == 0) ++ok;
        if (!right && rc == LDAP_INVALID_CREDENTIALS) ++refused;
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(kThreads / 2 * 10, ok.load());
  EXPECT_EQ(kThreads / 2 * 10, refused.load());
}

}  // namespace
