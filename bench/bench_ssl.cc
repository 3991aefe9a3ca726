// TLS against a private slapd serving the test server certificate, with the
// real secure-socket library (make bench puts its folder into
// LD_LIBRARY_PATH):
//   - new sessions per second: connect, TLS handshake with full server
//     verification, simple bind, base-object search, unbind; the same over
//     plain LDAP for comparison;
//   - a one-level search returning 100,000 entries of about 1.5 KiB, every
//     entry, attribute and value walked, over plain LDAP and then over TLS in
//     the same run (after one unmeasured walk that warms slapd up); the TLS
//     run reports its time over the plain run's as tls_over_plain; the CPU
//     column is the client's own time.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "ldap.h"
#include "tests/support/slapd_fixture.h"

namespace {

using quarn::test::Slapd;
using quarn::test::SlapdOptions;
using quarn::test::TlsPki;

constexpr char kBase[] = "ou=W100k,dc=example,dc=com";
constexpr int kEntries = 100000;

std::string WalkLdif() {
  std::string ldif =
      std::string("dn: ") + kBase + "\nobjectClass: organizationalUnit\nou: W100k\n\n";
  std::string desc(1400, 'd');
  for (int n = 0; n < kEntries; ++n) {
    char cn[32];
    snprintf(cn, sizeof cn, "w%06d", n);
    ldif += std::string("dn: cn=") + cn + "," + kBase + "\nobjectClass: inetOrgPerson\ncn: " + cn +
            "\nsn: Walk " + cn + "\nmail: " + cn + "@bench.example.com\ndescription: " + desc +
            "\n\n";
  }
  return ldif;
}

Slapd& Server() {
  static std::unique_ptr<Slapd> server = [] {
    SlapdOptions o;
    o.sssvlv = false;
    o.size_limit = 1000000;
    o.tls_cert = "server";
    o.extra_config = {"maxsize 2147483648"};
    o.extra_ldif = {WalkLdif()};
    auto s = std::make_unique<Slapd>(o);
    if (!s->Start()) {
      fprintf(stderr, "bench_ssl: slapd did not start\n");
      std::exit(1);
    }
    return s;
  }();
  return *server;
}

bool Environment() {
  static const bool ok = [] {
    int reason = 0;
    int rc = ldap_ssl_client_init(TlsPki().Path("keydb.p12").c_str(),
                                  quarn::test::kTlsKeyDbPassword, 0, &reason);
    if (rc != 0) fprintf(stderr, "bench_ssl: SSL set-up failed: %d (reason %d)\n", rc, reason);
    return rc == 0;
  }();
  return ok;
}

LDAP* Open(bool tls) {
  Slapd& s = Server();
  return tls ? ldap_ssl_session_init("localhost", s.ldaps_port(), nullptr)
             : ldap_init("localhost", s.port());
}

void BM_NewSessionBindBaseSearch(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  if (tls && !Environment()) {
    state.SkipWithError("no SSL environment");
    return;
  }
  Slapd& s = Server();
  char cn[] = "cn";
  char* attrs[] = {cn, nullptr};
  for (auto _ : state) {
    LDAP* ld = Open(tls);
    LDAPMessage* res = nullptr;
    if (ld == nullptr || ldap_simple_bind_s(ld, s.root_dn().c_str(), s.root_pw().c_str()) != 0 ||
        ldap_search_s(ld, "cn=w000042,ou=W100k,dc=example,dc=com", LDAP_SCOPE_BASE,
                      "(objectClass=*)", attrs, 0, &res) != 0 ||
        ldap_count_entries(ld, res) != 1) {
      state.SkipWithError("session failed");
    }
    ldap_msgfree(res);
    ldap_unbind(ld);
  }
  state.SetItemsProcessed(state.iterations());
  state.SetLabel(tls ? "tls" : "plain");
}
BENCHMARK(BM_NewSessionBindBaseSearch)->Arg(0)->Arg(1)->UseRealTime()->MinTime(2.0);

long WalkAll(LDAP* ld, LDAPMessage* res) {
  long n = 0;
  for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
    ldap_memfree(ldap_get_dn(ld, e));
    BerElement* it = nullptr;
    for (char* a = ldap_first_attribute(ld, e, &it); a != nullptr;
         a = ldap_next_attribute(ld, e, it)) {
      ldap_value_free_len(ldap_get_values_len(ld, e, a));
      ldap_memfree(a);
    }
    ldap_ber_free(it, 0);
    ++n;
  }
  return n;
}

double g_plain_seconds = 0;  // per walk, from the plain run

// One walk before anything is measured, so that neither run pays for
// slapd's first reading of the entries.
void WarmUp() {
  static const bool done = [] {
    LDAP* ld = Open(false);
    LDAPMessage* res = nullptr;
    if (ld != nullptr && ldap_simple_bind_s(ld, nullptr, nullptr) == 0 &&
        ldap_search_s(ld, kBase, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", nullptr, 0,
                      &res) == 0) {
      WalkAll(ld, res);
    }
    ldap_msgfree(res);
    ldap_unbind(ld);
    return true;
  }();
  (void)done;
}

void BM_Walk100k(benchmark::State& state) {
  bool tls = state.range(0) != 0;
  if (tls && !Environment()) {
    state.SkipWithError("no SSL environment");
    return;
  }
  WarmUp();
  LDAP* ld = Open(tls);
  if (ld == nullptr || ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
    state.SkipWithError("bind failed");
    ldap_unbind(ld);
    return;
  }
  long entries = 0;
  auto start = std::chrono::steady_clock::now();
  for (auto _ : state) {
    LDAPMessage* res = nullptr;
    int rc = ldap_search_s(ld, kBase, LDAP_SCOPE_ONELEVEL, "(objectClass=inetOrgPerson)", nullptr,
                           0, &res);
    long n = WalkAll(ld, res);
    ldap_msgfree(res);
    if (rc != 0 || n != kEntries) {
      state.SkipWithError("search did not return every entry");
      break;
    }
    entries += n;
  }
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count() /
                   static_cast<double>(state.iterations());
  if (!tls) g_plain_seconds = seconds;
  state.counters["entries_per_s"] =
      benchmark::Counter(static_cast<double>(entries), benchmark::Counter::kIsRate);
  if (tls && g_plain_seconds > 0) state.counters["tls_over_plain"] = seconds / g_plain_seconds;
  state.SetLabel(tls ? "tls" : "plain");
  ldap_unbind(ld);
}
BENCHMARK(BM_Walk100k)->Arg(0)->Arg(1)->Iterations(3)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
