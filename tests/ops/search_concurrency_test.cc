// Searches from several threads: each with its own session, and several
// threads sharing one session (the handle's locks serialise them; every
// thread must get exactly its own results).
#include <atomic>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "ldap.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// One search for uid=userNN; returns the DN found, or the error.
std::string FindUser(LDAP* ld, int n) {
  char filter[32];
  snprintf(filter, sizeof filter, "(uid=user%02d)", n);
  char uid[] = "uid";
  char* attrs[] = {uid, nullptr};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_s(ld, "ou=People,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, filter, attrs, 0,
                         &res);
  std::string out = "rc=" + std::to_string(rc);
  LDAPMessage* e = rc == 0 ? ldap_first_entry(ld, res) : nullptr;
  if (e != nullptr && ldap_next_entry(ld, e) == nullptr) {
    char** v = ldap_get_values(ld, e, "uid");
    if (ldap_count_values(v) == 1) out = v[0];
    ldap_value_free(v);
  }
  ldap_msgfree(res);
  return out;
}

void RunThreads(int threads, int rounds, LDAP* shared) {
  Slapd& s = Slapd::Shared();
  std::atomic<int> failures{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < threads; ++t) {
    workers.emplace_back([&, t] {
      LDAP* ld = shared != nullptr ? shared : ldap_init(s.host().c_str(), s.port());
      for (int i = 0; i < rounds; ++i) {
        int n = 1 + (t * rounds + i) % 50;
        char want[16];
        snprintf(want, sizeof want, "user%02d", n);
        if (FindUser(ld, n) != want) ++failures;
      }
      if (shared == nullptr) ldap_unbind(ld);
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(failures.load(), 0);
}

TEST(SearchConcurrent, ThreadsWithTheirOwnSessions) { RunThreads(6, 25, nullptr); }

TEST(SearchConcurrent, ThreadsSharingOneSession) {
  Slapd& s = Slapd::Shared();
  LDAP* ld = ldap_init(s.host().c_str(), s.port());
  ASSERT_NE(ld, nullptr);
  RunThreads(4, 25, ld);
  ldap_unbind(ld);
}

}  // namespace
}  // namespace quarn::test
