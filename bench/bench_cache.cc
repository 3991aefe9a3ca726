// The plug-in's retrieval cache: what a hit costs and what it sends, and
// what a miss costs with and without the cache.
//   - BM_CacheLookupHit: RetrievalCache::lookup of a fresh key alone;
//   - BM_GetCRLsHit: LDAPDIRManager::getCRLs answered from the cache (the
//     lookup and the host's decoding of the list into a new container);
//     the counter server_searches is what the server received meanwhile
//     (a scripted server that records every request): 1, the first fetch;
//   - BM_HostDecodeOfTheList: the host's decoding of that list alone, which
//     every retrieval pays (hit or miss);
//   - BM_GetCRLsMiss / BM_GetCRLsMissNoCache: every call a search against a
//     private slapd, with the cache on (cleared before each call) and off.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "crlcache.h"
#include "ldapdirmanager.h"
#include "pluginsettings.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace {

using quarn::test::ScriptedServer;

const char kIssuer[] = "cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com";

VORDIRConnectInfo::LDAP Record(const std::string& host, int port) {
  return VORDIRConnectInfo::LDAP(VORString(host), port, VORString(""), VORBuffer(), 1, 0,
                                 VORString(""));
}

void BM_CacheLookupHit(benchmark::State& state) {
  quarn::RetrievalCache& cache = quarn::RetrievalCache::instance();
  cache.clear();
  const std::string key = quarn::retrievalCacheKey("127.0.0.1 port 389", "", "lists", kIssuer,
                                                   {"certificateRevocationList;binary"});
  auto lists = std::make_shared<quarn::CachedLists>();
  lists->ders.push_back(std::string(600, 'x'));
  cache.lookup(key, 1000);
  cache.storeLists(key, lists, 1 << 30, 1 << 30, 32u << 20);
  cache.finish(key);
  for (auto _ : state) benchmark::DoNotOptimize(cache.lookup(key, 1000));
  cache.clear();
}
BENCHMARK(BM_CacheLookupHit);

void BM_GetCRLsHit(benchmark::State& state) {
  quarn::setPluginSettingsForTesting(quarn::PluginSettings());
  quarn::RetrievalCache::instance().clear();
  const std::vector<uint8_t> crl = quarn::test::Pki().Read("issuing-crl.der");
  ScriptedServer server;
  ScriptedServer::Script& s = server.OnConnection();
  s.Expect(quarn::test::kOpBind).Reply(0, 0x61, 0).Expect(quarn::test::kOpSearch);
  s.SendFor(1, [&](int id) {
    return quarn::test::ber_bytes::Entry(
        id, kIssuer, {{"certificateRevocationList;binary", {std::string(crl.begin(), crl.end())}}});
  });
  s.Reply(1, 0x65, 0);
  if (!server.Start()) {
    state.SkipWithError("no scripted server");
    return;
  }
  quarn::LDAPDIRManager m(Record(server.host(), server.port()));
  VORASNx500Name issuer{VORString(kIssuer)};
  delete m.getCRLs(issuer);  // the one fetch
  for (auto _ : state) {
    std::unique_ptr<VORASNCRLContainer> lists(m.getCRLs(issuer));
    benchmark::DoNotOptimize(lists->size());
  }
  state.counters["server_searches"] = server.Count(quarn::test::kOpSearch);
  state.counters["list_bytes"] = static_cast<double>(crl.size());
}
BENCHMARK(BM_GetCRLsHit);

// What the host's decoding of the same list into a new container costs by
// itself: a hit costs this plus the cache's own path.
void BM_HostDecodeOfTheList(benchmark::State& state) {
  const std::vector<uint8_t> crl = quarn::test::Pki().Read("issuing-crl.der");
  for (auto _ : state) {
    auto lists = std::make_unique<VORASNCRLContainer>(1);
    auto list = std::make_unique<VORASNCertificateList>(0);
    VORASNUtility::setDEREncoding(VORASNCBuffer(crl.data(), crl.size()), *list);
    lists->push_back(list.release());
    benchmark::DoNotOptimize(lists->size());
  }
}
BENCHMARK(BM_HostDecodeOfTheList);

void MissLoop(benchmark::State& state, bool cache_on) {
  quarn::PluginSettings settings;
  if (!cache_on) settings.cache_max = 0;
  quarn::setPluginSettingsForTesting(settings);
  quarn::test::Slapd& server = quarn::test::Slapd::Shared();
  quarn::LDAPDIRManager m(Record(server.host(), server.port()));
  VORASNx500Name issuer{VORString(kIssuer)};
  for (auto _ : state) {
    quarn::RetrievalCache::instance().clear();
    std::unique_ptr<VORASNCRLContainer> lists(m.getCRLs(issuer));
    benchmark::DoNotOptimize(lists->size());
  }
}
void BM_GetCRLsMiss(benchmark::State& state) { MissLoop(state, true); }
void BM_GetCRLsMissNoCache(benchmark::State& state) { MissLoop(state, false); }
BENCHMARK(BM_GetCRLsMissNoCache);
BENCHMARK(BM_GetCRLsMiss);
BENCHMARK(BM_GetCRLsMissNoCache);
BENCHMARK(BM_GetCRLsMiss);

}  // namespace

BENCHMARK_MAIN();
