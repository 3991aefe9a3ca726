// Search throughput against a private slapd:
//   - a subtree search returning 10,000 and 100,000 entries of about
//     1.5 KiB (text attributes and one 1 KiB binary value), every entry,
//     attribute and value walked through the accessors; counters give
//     entries per second and the client's CPU microseconds per entry
//     (user + system time of this process only, from getrusage), so the
//     per-entry cost at both sizes can be compared;
//   - sequential base-object searches on one connection, and with 8 threads
//     each with its own session.
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/time.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ldap.h"
#include "tests/support/base64.h"
#include "tests/support/slapd_fixture.h"

namespace {

using quarn::test::Base64;
using quarn::test::Slapd;
using quarn::test::SlapdOptions;

constexpr char kSmallBase[] = "ou=B10k,dc=example,dc=com";
constexpr char kLargeBase[] = "ou=B100k,dc=example,dc=com";
constexpr int kSmall = 10000;
constexpr int kLarge = 100000;

// The LDIF of one branch with `count` entries of about 1.5 KiB each.
std::string BranchLdif(const char* ou, const char* base, int count) {
  std::string ldif =
      std::string("dn: ") + base + "\nobjectClass: organizationalUnit\nou: " + ou + "\n\n";
  std::string desc(380, 'd');
  std::string photo(1024, '\0');
  for (int n = 0; n < count; ++n) {
    for (size_t i = 0; i < photo.size(); ++i) photo[i] = static_cast<char>((n * 31 + i * 7) & 0xff);
    char cn[32];
    snprintf(cn, sizeof cn, "e%06d", n);
    ldif += std::string("dn: cn=") + cn + "," + base + "\nobjectClass: inetOrgPerson\ncn: " + cn +
            "\nsn: Bench " + cn + "\nmail: " + cn + "@bench.example.com\ndescription: " + desc +
            "\njpegPhoto:: " + Base64(photo) + "\n\n";
  }
  return ldif;
}

Slapd& BenchServer() {
  // Destroyed at exit, which stops the server.
  static std::unique_ptr<Slapd> server = [] {
    SlapdOptions o;
    o.sssvlv = false;
    o.size_limit = 1000000;
    o.extra_config = {"maxsize 2147483648"};
    o.extra_ldif = {BranchLdif("B10k", kSmallBase, kSmall),
                    BranchLdif("B100k", kLargeBase, kLarge)};
    auto s = std::make_unique<Slapd>(o);
    if (!s->Start()) {
      fprintf(stderr, "bench_search: slapd did not start\n");
      std::exit(1);
    }
    return s;
  }();
  return *server;
}

LDAP* Connect() {
  Slapd& s = BenchServer();
  LDAP* ld = ldap_init(s.host().c_str(), s.port());
  if (ld == nullptr) {
    fprintf(stderr, "bench_search: ldap_init failed\n");
    std::exit(1);
  }
  return ld;
}

double UserMicros() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_utime.tv_sec * 1e6 + ru.ru_utime.tv_usec;
}

double SysMicros() {
  struct rusage ru;
  getrusage(RUSAGE_SELF, &ru);
  return ru.ru_stime.tv_sec * 1e6 + ru.ru_stime.tv_usec;
}

// Walks every entry, attribute and value; returns the number of entries.
long WalkAll(LDAP* ld, LDAPMessage* res, size_t* bytes) {
  long n = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    char* dn = ldap_get_dn(ld, e);
    ldap_memfree(dn);
    BerElement* it = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &it); a != nullptr;
         a = ldap_next_attribute(ld, e, it)) {
      struct berval** v = ldap_get_values_len(ld, e, a);
      for (int i = 0; v != nullptr && v[i] != nullptr; ++i) *bytes += v[i]->bv_len;
      ldap_value_free_len(v);
      ldap_memfree(a);
    }
    ldap_ber_free(it, 0);
    ++n;
  }
  return n;
}

void BM_SubtreeSearch(benchmark::State& state) {
  const int expected = static_cast<int>(state.range(0));
  const char* base = expected == kSmall ? kSmallBase : kLargeBase;
  LDAP* ld = Connect();
  long entries = 0;
  double user = 0;
  double sys = 0;
  size_t bytes = 0;
  for (auto _ : state) {
    double u0 = UserMicros();
    double s0 = SysMicros();
    LDAPMessage* res = nullptr;
    int rc = ldap_search_s(ld, base, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", nullptr, 0,
                           &res);
    long n = WalkAll(ld, res, &bytes);
    ldap_msgfree(res);
    user += UserMicros() - u0;
    sys += SysMicros() - s0;
    if (rc != 0 || n != expected) {
      state.SkipWithError("search did not return every entry");
      break;
    }
    entries += n;
  }
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
  state.counters["client_cpu_us_per_entry"] = entries > 0 ? (user + sys) / entries : 0;
  state.counters["client_user_us_per_entry"] = entries > 0 ? user / entries : 0;
  state.counters["client_sys_us_per_entry"] = entries > 0 ? sys / entries : 0;
  state.SetBytesProcessed(static_cast<int64_t>(bytes));
  ldap_unbind(ld);
}
BENCHMARK(BM_SubtreeSearch)
    ->Arg(kSmall)
    ->Iterations(5)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();
BENCHMARK(BM_SubtreeSearch)
    ->Arg(kLarge)
    ->Iterations(2)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

void BM_BaseObjectSearch(benchmark::State& state) {
  LDAP* ld = Connect();
  char cn[] = "cn";
  char* attrs[] = {cn, nullptr};
  for (auto _ : state) {
    LDAPMessage* res = nullptr;
    int rc = ldap_search_s(ld, "cn=e000042,ou=B10k,dc=example,dc=com", LDAP_SCOPE_BASE,
                           "(objectClass=*)", attrs, 0, &res);
    if (rc != 0 || ldap_count_entries(ld, res) != 1) state.SkipWithError("base search failed");
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations());
  ldap_unbind(ld);
}
BENCHMARK(BM_BaseObjectSearch)->UseRealTime()->MinTime(2.0);
BENCHMARK(BM_BaseObjectSearch)->Threads(8)->UseRealTime()->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
