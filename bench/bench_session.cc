// Session round trips against the slapd fixture, and the cost of receiving a
// streamed search from the scripted server.
//
//   BM_BindRoundTrip            anonymous simple binds, one after another, on
//                               one connection
//   BM_SharedHandleBaseSearch   threads sharing one handle, each sending a
//                               base-object search and waiting for its own
//                               result (binds cannot be used here: RFC 4511
//                               section 4.2.1 forbids other requests while a
//                               bind is outstanding, and slapd drops them)
//   BM_StreamedSearch           a search of N entries sent in one burst by
//                               the scripted server, collected whole
#include <benchmark/benchmark.h>

#include <mutex>
#include <string>

#include "ldap.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace {

using quarn::test::Slapd;

std::string SlapdHost() {
  Slapd& s = Slapd::Shared();
  return s.host() + ":" + std::to_string(s.port());
}

LDAP* NewBoundHandle() {
  LDAP* ld = ldap_init(SlapdHost().c_str(), 0);
  int v3 = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
  if (ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
    ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

void BM_BindRoundTrip(benchmark::State& state) {
  LDAP* ld = NewBoundHandle();
  if (ld == nullptr) {
    state.SkipWithError("cannot bind to slapd");
    return;
  }
  for (auto _ : state) {
    if (ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
      state.SkipWithError("bind failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
  ldap_unbind(ld);
}
BENCHMARK(BM_BindRoundTrip)->UseRealTime();

LDAP* g_shared = nullptr;
std::mutex g_shared_mu;

void BM_SharedHandleBaseSearch(benchmark::State& state) {
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    g_shared = NewBoundHandle();
  }
  // Benchmark threads start their loops together, after the set-up above.
  for (auto _ : state) {
    LDAP* ld = g_shared;
    if (ld == nullptr) {
      state.SkipWithError("cannot bind to slapd");
      break;
    }
    int id =
        ldap_search(ld, quarn::test::pki::kSuffix, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
    LDAPMessage* res = nullptr;
    struct timeval tv = {30, 0};
    if (id <= 0 || ldap_result(ld, id, LDAP_MSG_ALL, &tv, &res) != LDAP_RES_SEARCH_RESULT) {
      ldap_msgfree(res);
      state.SkipWithError("search failed");
      break;
    }
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) {
    std::lock_guard<std::mutex> lock(g_shared_mu);
    ldap_unbind(g_shared);
    g_shared = nullptr;
  }
}
BENCHMARK(BM_SharedHandleBaseSearch)->Threads(1)->Threads(8)->UseRealTime();

void BM_StreamedSearch(benchmark::State& state) {
  namespace bb = quarn::test::ber_bytes;
  const int entries = static_cast<int>(state.range(0));
  constexpr int kRounds = 64;
  quarn::test::ScriptedServer server;
  auto& script = server.OnConnection().Expect(quarn::test::kOpBind).Reply(0, LDAP_RES_BIND, 0);
  // The bursts are built before the clock runs; ids are 2, 3, ...
  for (int r = 0; r < kRounds; ++r) {
    int id = r + 2;
    quarn::test::Bytes all;
    for (int i = 0; i < entries; ++i) {
      quarn::test::Bytes e =
          bb::Entry(id, "uid=user" + std::to_string(i) + ",ou=People,dc=example,dc=com",
                    {{"cn", {"User " + std::to_string(i)}}, {"mail", {"u@example.com"}}});
      all.insert(all.end(), e.begin(), e.end());
    }
    quarn::test::Bytes done = bb::Result(id, LDAP_RES_SEARCH_RESULT, 0);
    all.insert(all.end(), done.begin(), done.end());
    script.Expect(quarn::test::kOpSearch).Send(std::move(all));
  }
  if (!server.Start()) {
    state.SkipWithError("no scripted server");
    return;
  }
  LDAP* ld = ldap_init(server.hostport().c_str(), 0);
  if (ldap_simple_bind_s(ld, nullptr, nullptr) != 0) {
    state.SkipWithError("bind failed");
    ldap_unbind(ld);
    return;
  }
  int rounds = 0;
  for (auto _ : state) {
    if (++rounds > kRounds) {
      state.SkipWithError("script exhausted");
      break;
    }
    int id = ldap_search(ld, "ou=People,dc=example,dc=com", LDAP_SCOPE_ONELEVEL, "(objectClass=*)",
                         nullptr, 0);
    LDAPMessage* res = nullptr;
    if (ldap_result(ld, id, LDAP_MSG_ALL, nullptr, &res) != LDAP_RES_SEARCH_RESULT) {
      state.SkipWithError("search failed");
      ldap_msgfree(res);
      break;
    }
    ldap_msgfree(res);
  }
  state.SetItemsProcessed(state.iterations() * entries);
  ldap_unbind(ld);
}
BENCHMARK(BM_StreamedSearch)->Arg(1000)->Arg(10000)->Iterations(16)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
