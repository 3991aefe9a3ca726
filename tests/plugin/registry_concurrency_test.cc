// The registry from several threads: registrations of one plug-in with and
// without force, binds looking it up, descriptions copied meanwhile.
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "ldap_plugin.h"
#include "tests/plugin/plugin_test_util.h"
#include "tests/support/ldap_owners.h"

namespace quarn::test {
namespace {

// Eight threads use the process-wide plug-in registry at the same time, each with its own session.
// In every round a thread binds through TESTMECH, which the configuration file supplies, and
// copies the list of descriptions; half of the threads also register OTHERMECH over and over.
// Failures are counted in an atomic and checked after the threads have been joined.
TEST(PluginRegistryThreads, RegisterAndBindFromManyThreads) {
  test_plugin_record* state = PluginState(TestPluginPath());
  ASSERT_NE(nullptr, state);
  state->quiet = 1;
  PluginConf conf("plugin sasl TESTMECH " + WithSl(TestPluginPath()) + " ldap_plugin_init x y\n");
  std::string path = TestPluginPath();
  constexpr int kThreads = 8;
  constexpr int kRounds = 25;
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      Handle ld(ldap_init("127.0.0.1", 389));
      for (int i = 0; i < kRounds; ++i) {
        if (t % 2 == 0) {
          LDAPPluginDesc d = {const_cast<char*>("sasl"), const_cast<char*>("OTHERMECH"),
                              path.data(), nullptr, nullptr};
          // Forced in rounds 0, 5, 10, 15 and 20, so replacing the entry is mixed with repeated
          // plain registration.
          if (ldap_register_plugin(&d, i % 5 == 0) != 0) ++failures;
        }
        // From the configuration on first use, from the registry after.
        if (ldap_sasl_bind_s(ld.get(), "u", "TESTMECH", nullptr, nullptr, nullptr, nullptr) != 0)
          ++failures;
        LDAPPluginDesc** d = nullptr;
        if (ldap_get_plugin_descriptions(&d) != 0) ++failures;
        ldap_free_plugin_descriptions(d);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(0, failures.load());
  EXPECT_EQ(2, RegisteredCount()) << "one entry per mechanism";
  // Each of the 8 * 25 = 200 binds must have reached the plug-in, whichever thread caused it to be
  // loaded.
  EXPECT_EQ(kThreads * kRounds, __atomic_load_n(&state->bind_calls, __ATOMIC_SEQ_CST));
}

}  // namespace
}  // namespace quarn::test
