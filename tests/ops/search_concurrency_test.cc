// Searches from several threads: each with its own session, and several
// threads sharing one session (the handle's locks serialise them; every
// thread must get exactly its own results).
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <thread>
#include <vector>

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
  int rc =
      ldap_search_s(ld, "ou=People,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, filter, attrs, 0, &res);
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

// Everything the accessors read from a result: DN, then each attribute
// name with its binary values.
std::string Walk(LDAP* ld, LDAPMessage* res) {
  std::string out;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    out += dn != nullptr ? dn : "(no dn)";
    out += '\n';
    ldap_memfree(dn);
    BerElement* it = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &it); a != nullptr;
         a = ldap_next_attribute(ld, e, it)) {
      out += a;
      struct berval** v = ldap_get_values_len(ld, e, a);
      for (int i = 0; v != nullptr && v[i] != nullptr; ++i) {
        out += ' ';
        out.append(v[i]->bv_val, v[i]->bv_len);
      }
      ldap_value_free_len(v);
      out += '\n';
      ldap_memfree(a);
    }
    ldap_ber_free(it, 0);
  }
  return out;
}

// Readers work on private copies of an entry's decoding state, so any
// number of threads may walk the same result at once and each reads it
// whole; the first lookups of a fresh result race to build each entry's
// attribute index, and every thread reads through whichever index won.
TEST(SearchConcurrent, ThreadsReadingOneResult) {
  Slapd& s = Slapd::Shared();
  LDAP* ld = ldap_init(s.host().c_str(), s.port());
  ASSERT_NE(ld, nullptr);
  auto search = [&] {
    LDAPMessage* res = nullptr;
    EXPECT_EQ(ldap_search_s(ld, "dc=example,dc=com", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr,
                            0, &res),
              0);
    return res;
  };
  LDAPMessage* reference = search();
  const std::string want = Walk(ld, reference);
  ldap_msgfree(reference);
  ASSERT_GT(want.size(), 1000u);
  LDAPMessage* res = search();  // walked first by the threads, all at once
  std::atomic<int> failures{0};
  std::atomic<int> ready{0};
  std::vector<std::thread> readers;
  const int kThreads = 6;
  for (int t = 0; t < kThreads; ++t) {
    readers.emplace_back([&] {
      ++ready;
      while (ready.load() < kThreads) {
      }
      for (int i = 0; i < 5; ++i) {
        if (Walk(ld, res) != want) ++failures;
      }
    });
  }
  for (auto& r : readers) r.join();
  EXPECT_EQ(failures.load(), 0);
  EXPECT_EQ(Walk(ld, res), want) << "the messages' own positions never moved";
  ldap_msgfree(res);
  ldap_unbind(ld);
}

}  // namespace
}  // namespace quarn::test
