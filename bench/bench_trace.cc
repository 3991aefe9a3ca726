// Cost of trace call sites: a silent one (tracing off), a written message and
// a dump (to /dev/null, so the figures are the formatting and locking).
#include <benchmark/benchmark.h>

#include <cstdio>

#include "src/libraries/libdebug/debug.h"

namespace {

void BM_TraceOff(benchmark::State& state) {
  ldap_trace_set_mask(0);
  int value = 42;
  for (auto _ : state) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_ext: base=%s, scope=%d\n", "dc=example,dc=com", value);
    benchmark::DoNotOptimize(value);
  }
}
BENCHMARK(BM_TraceOff);

// Tracing on for another category: the call is made and refused by its bits.
void BM_TraceOtherCategory(benchmark::State& state) {
  ldap_trace_set_mask(0x8000);
  int value = 42;
  for (auto _ : state) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_ext: base=%s, scope=%d\n", "dc=example,dc=com", value);
    benchmark::DoNotOptimize(value);
  }
  ldap_trace_set_mask(0);
}
BENCHMARK(BM_TraceOtherCategory);

void BM_TraceWritten(benchmark::State& state) {
  FILE* sink = std::fopen("/dev/null", "w");
  ldap_trace_set_stream_for_testing(sink);
  ldap_trace_set_mask(1);
  for (auto _ : state) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_ext: base=%s, scope=%d\n", "dc=example,dc=com", 2);
  }
  ldap_trace_set_mask(0);
  ldap_trace_set_stream_for_testing(nullptr);
  std::fclose(sink);
}
BENCHMARK(BM_TraceWritten)->ThreadRange(1, 4);

void BM_TraceDump(benchmark::State& state) {
  FILE* sink = std::fopen("/dev/null", "w");
  ldap_trace_set_stream_for_testing(sink);
  unsigned char bytes[256];
  for (int i = 0; i < 256; ++i) bytes[i] = static_cast<unsigned char>(i);
  for (auto _ : state) ldap_trace_dump(bytes, static_cast<long>(state.range(0)), "ber dump");
  state.SetBytesProcessed(state.iterations() * state.range(0));
  ldap_trace_set_stream_for_testing(nullptr);
  std::fclose(sink);
}
BENCHMARK(BM_TraceDump)->Arg(20)->Arg(256);

}  // namespace

BENCHMARK_MAIN();
