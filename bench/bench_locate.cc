// Server location against dnsmasq on a private loopback address.
//
//   BM_LocateSrv              one ldap_server_locate: an ANY query for the
//                             service name (3 SRV records) and a TXT query per
//                             host, over UDP
//   BM_LocateSrvTcp           the same over TCP
//   BM_LocateDeadFirstServer  the first name server never answers (a
//                             scripted responder that stays silent), the
//                             second is dnsmasq: bounded by the time-out of
//                             one second per transport tried (one iteration
//                             per run)
//   BM_LocateCacheOnly        the cache file alone, 50 lines
//
// Report the median: --benchmark_repetitions=N
// --benchmark_report_aggregates_only=true.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "tests/support/dns_fixture.h"

namespace {

using quarn::test::Dnsmasq;
using quarn::test::DnsResponder;

Dnsmasq* Server() {
  static Dnsmasq* server = [] {
    auto* s = new Dnsmasq();
    if (!s->Start({"srv-host=ldap.tcp.bench.test,ldap1.bench.test,389,0,60",
                   "srv-host=ldap.tcp.bench.test,ldap2.bench.test,389,0,40",
                   "srv-host=ldap.tcp.bench.test,ldap3.bench.test,389,10,0",
                   "txt-record=ldap1.bench.test,\"service:ldap://ldap1.bench.test/o=bench\""})) {
      delete s;
      return static_cast<Dnsmasq*>(nullptr);
    }
    return s;
  }();
  return server;
}

void Locate(benchmark::State& state, std::vector<std::string> servers, int type, int timeout,
            size_t want) {
  std::vector<const char*> ns;
  for (const auto& s : servers) ns.push_back(s.c_str());
  ns.push_back(nullptr);
  const char* domains[] = {"bench.test", nullptr};
  ServerLocateRequest req = {};
  req.search_source = LDAP_LOCATE_DNS_ONLY;
  req.name_servers = ns.data();
  req.dns_domains = domains;
  req.service_key = "ldap";
  req.protocol = "tcp";
  req.connection_type = type;
  req.connection_timeout = timeout;
  for (auto _ : state) {
    ServerInfoEntry* list = nullptr;
    int rc = ldap_server_locate(&req, &list);
    size_t n = 0;
    for (ServerInfoEntry* e = list; e != nullptr; e = e->next) ++n;
    ldap_server_free_list(list);
    if (rc != 0 || n != want) {
      state.SkipWithError("location failed");
      break;
    }
  }
}

void BM_LocateSrv(benchmark::State& state) {
  if (Server() == nullptr) return state.SkipWithError("no dnsmasq (needs root and dnsmasq)");
  Locate(state, {Server()->address()}, LDAP_LOCATE_UDP_ONLY, 10, 3);
}
BENCHMARK(BM_LocateSrv)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LocateSrvTcp(benchmark::State& state) {
  if (Server() == nullptr) return state.SkipWithError("no dnsmasq (needs root and dnsmasq)");
  Locate(state, {Server()->address()}, LDAP_LOCATE_TCP_ONLY, 10, 3);
}
BENCHMARK(BM_LocateSrvTcp)->UseRealTime()->Unit(benchmark::kMicrosecond);

void BM_LocateDeadFirstServer(benchmark::State& state) {
  if (Server() == nullptr) return state.SkipWithError("no dnsmasq (needs root and dnsmasq)");
  DnsResponder silent(
      [](const quarn::test::DnsQuery&) { return std::vector<quarn::test::DnsAction>{}; });
  if (!silent.Start()) return state.SkipWithError("cannot bind port 53");
  Locate(state, {silent.address(), Server()->address()}, static_cast<int>(state.range(0)), 1, 3);
}
// Argument: the connection type (1 UDP only: one time-out; 0 UDP then TCP:
// the silent server is asked again over TCP, a second time-out).
BENCHMARK(BM_LocateDeadFirstServer)
    ->Arg(LDAP_LOCATE_UDP_ONLY)
    ->Arg(LDAP_LOCATE_UDP_THEN_TCP)
    ->UseRealTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(1);

void BM_LocateCacheOnly(benchmark::State& state) {
  char path[] = "/tmp/quarn-bench-cache-XXXXXX";
  int fd = mkstemp(path);
  if (fd < 0) return state.SkipWithError("mkstemp");
  close(fd);
  {
    std::ofstream out(path);
    out << "0\n";
    for (int i = 0; i < 50; ++i)
      out << "ldap " << (i % 2 ? "bench.test" : "other.test") << " h" << i << " " << i % 3
          << " 10 389 0 1 \"o=bench\" \"vendor\" \"info\"\n";
  }
  const char* domains[] = {"bench.test", nullptr};
  ServerLocateRequest req = {};
  req.search_source = LDAP_LOCATE_CACHE_ONLY;
  req.config_file = path;
  req.dns_domains = domains;
  req.service_key = "ldap";
  req.protocol = "tcp";
  for (auto _ : state) {
    ServerInfoEntry* list = nullptr;
    if (ldap_server_locate(&req, &list) != 0) {
      state.SkipWithError("location failed");
      break;
    }
    ldap_server_free_list(list);
  }
  unlink(path);
}
BENCHMARK(BM_LocateCacheOnly)->UseRealTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
