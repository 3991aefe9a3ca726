// One entry of 10,000, 40,000 and 100,000 attributes (one short value each),
// received from a scripted server and walked the way the plug-in's results
// model and `quarn search` walk it: every attribute name, then its values by
// name.  Every iteration is the first walk of the entry, as a user's is: the
// index its lookups build is dropped before it.  The time per attribute
// should not grow with the width of the entry.
#include <benchmark/benchmark.h>

#include <string>
#include <utility>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/results/getattr.h"
#include "tests/support/scripted_server.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using quarn::test::kOpBind;
using quarn::test::kOpSearch;
using quarn::test::ScriptedServer;

void BM_WalkWideEntry(benchmark::State& state) {
  const int width = static_cast<int>(state.range(0));
  std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
  for (int i = 0; i < width; ++i) attrs.push_back({"attr" + std::to_string(i), {"v"}});
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpBind)
      .Reply(0, LDAP_RES_BIND, 0)
      .Expect(kOpSearch)
      .SendFor(1, [&](int id) { return bb::Entry(id, "cn=wide", attrs); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  if (!server.Start()) {
    state.SkipWithError("no server");
    return;
  }
  LDAP* ld = ldap_init("127.0.0.1", server.port());
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  LDAPMessage* res = nullptr;
  if (ldap_simple_bind_s(ld, nullptr, nullptr) != 0 ||
      ldap_search_s(ld, "cn=wide", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res) != 0) {
    state.SkipWithError("search failed");
    ldap_unbind(ld);
    return;
  }
  LDAPMessage* e = ldap_first_entry(ld, res);
  for (auto _ : state) {
    ldap_free_attribute_index(e);  // as freshly received
    long values = 0;
    BerElement* ber = nullptr;
    for (char* name = ldap_first_attribute(ld, e, &ber); name != nullptr;
         name = ldap_next_attribute(ld, e, ber)) {
      struct berval** v = ldap_get_values_len(ld, e, name);
      values += ldap_count_values_len(v);
      ldap_value_free_len(v);
      ldap_memfree(name);
    }
    ldap_ber_free(ber, 0);
    benchmark::DoNotOptimize(values);
  }
  state.counters["ns_per_attribute"] =
      benchmark::Counter(static_cast<double>(width), benchmark::Counter::kIsIterationInvariantRate |
                                                         benchmark::Counter::kInvert);
  ldap_msgfree(res);
  ldap_unbind(ld);
}
BENCHMARK(BM_WalkWideEntry)->Arg(10000)->Arg(40000)->Arg(100000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
