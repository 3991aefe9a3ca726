// Threads that change and read the environment at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "src/libraries/libconf/ldapconf.h"
#include "src/libraries/libenv/ldapenv.h"

namespace {

// Races eight threads through the environment and configuration functions to show that no change
// is lost and that the file is loaded once. The first test has the threads add distinct values to
// one variable while reading it, then splits the final value and counts its elements. The second
// prepares a file and clears the loaded list before its threads start, and walks the list after
// they have joined. The environment and the list belong to the whole process, so both tests clean
// up at the end.
TEST(EnvConcurrency, ConcurrentChangesOfOneVariableLoseNoValue) {
  constexpr int kThreads = 8;
  constexpr int kValuesEach = 25;
  unsetenv("QUARN_ENV_SHARED");
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < kValuesEach; ++i) {
        // Thread 3 in round 7 adds "/t3/v7". The values are distinct and contain no colon, so
        // splitting at colons counts them correctly.
        std::string value = "/t" + std::to_string(t) + "/v" + std::to_string(i);
        EXPECT_EQ(ldap_change_env_var(t % 2 == 0 ? LDAP_ENV_APPEND : LDAP_ENV_PREPEND,
                                      "QUARN_ENV_SHARED", ':', value.c_str()),
                  0);
        // Readers run alongside the writers.
        char* copy = ldap_getenv("QUARN_ENV_SHARED");
        EXPECT_NE(copy, nullptr);
        // Nothing removes values, so a thread must find its own despite the other writers. The
        // search for "/t1/v2" cannot hit "/t1/v20", which the same thread adds only later.
        EXPECT_NE(std::strstr(copy, value.c_str()), nullptr);
        free(copy);
        EXPECT_EQ(ldap_chkenv("QUARN_ENV_SHARED"), 1);
      }
    });
  }
  for (auto& th : threads) th.join();

  char* final_value = ldap_getenv("QUARN_ENV_SHARED");
  ASSERT_NE(final_value, nullptr);
  std::set<std::string> elements;
  std::istringstream in(final_value);
  std::string element;
  int count = 0;
  while (std::getline(in, element, ':')) {
    elements.insert(element);
    ++count;
  }
  free(final_value);
  EXPECT_EQ(count, kThreads * kValuesEach) << "each value added exactly once";
  // Both checks are needed: one lost and one doubled value would still count 200, but leave 199
  // distinct elements.
  EXPECT_EQ(elements.size(), static_cast<size_t>(kThreads * kValuesEach));
  unsetenv("QUARN_ENV_SHARED");
}

TEST(EnvConcurrency, ConfigurationIsReadOnceByRacingThreads) {
  char tmpl[] = "/tmp/quarn-conf-race-XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  std::string dir = tmpl;
  std::string file = dir + "/zotldap.conf";
  FILE* f = fopen(file.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs("plugin sasl ONE /one.so\nplugin sasl TWO /two.so\n", f);
  fclose(f);
  // A list loaded earlier in the process would keep this file from being read, so it is dropped
  // before the threads start.
  ldap_conf_reset_for_testing();
  setenv("ZOTLDAP_CONF", dir.c_str(), 1);

  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([] {
      EXPECT_EQ(ldap_read_conf_file(), 0);
      // TWO is on the last line, so finding it shows that no thread returns while the list is
      // still being filled.
      EXPECT_NE(ldap_find_conf_entry("plugin", "sasl", "TWO"), nullptr);
    });
  }
  for (auto& th : threads) th.join();
  int entries = 0;
  for (const LDAPConfEntry* e = ldap_conf_entries(); e != nullptr; e = e->cf_next) ++entries;
  EXPECT_EQ(entries, 2);

  ldap_conf_reset_for_testing();
  unsetenv("ZOTLDAP_CONF");
  remove(file.c_str());
  rmdir(dir.c_str());
}

}  // namespace
