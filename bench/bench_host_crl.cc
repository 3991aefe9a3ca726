// The host stand-in's revocation-list decoder alone, on 64 MiB lists of the
// two shapes of bench_large_crl (many entries, one large extension): the
// time of VORASNUtility::setDEREncoding into a new VORASNCertificateList,
// what the decoded list adds to the resident size (over the list's size),
// and the accessors on it.  Run it with LD_LIBRARY_PATH naming another
// build's host/ folder to measure that libvorhost (a before-and-after).
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>

#include "tests/support/large_crl.h"
#include "vorhost.h"

namespace {

constexpr std::size_t kListBytes = 64u << 20;
// Entries that fill the list without the extension.
constexpr std::size_t kListEntries = 2700000;

const std::string& List(int shape) {
  static const std::string many = quarn::test::LargeCrl(kListBytes, kListEntries);
  static const std::string one = quarn::test::LargeCrl(kListBytes, 0);
  return shape == 0 ? many : one;
}

// A "Name:   N kB" line of /proc/self/status, in KiB.
long StatusKiB(const std::string& field) {
  FILE* f = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    std::string text(line);
    if (text.compare(0, field.size() + 1, field + ":") == 0) {
      kib = std::strtol(text.c_str() + field.size() + 1, nullptr, 10);
      break;
    }
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

// Starts the peak resident size (VmHWM) anew at the present size.
void ResetPeak() {
  malloc_trim(0);
  FILE* f = std::fopen("/proc/self/clear_refs", "w");
  if (f != nullptr) {
    std::fputs("5", f);
    std::fclose(f);
  }
}

std::unique_ptr<VORASNCertificateList> Decode(const std::string& der) {
  auto list = std::make_unique<VORASNCertificateList>(0);
  VORASNUtility::setDEREncoding(VORASNCBuffer(der.data(), der.size()), *list);
  return list;
}

void BM_HostCrlDecode(benchmark::State& state) {
  const std::string& der = List(static_cast<int>(state.range(0)));
  // What one decoded list adds at its peak and keeps, measured once.
  ResetPeak();
  long before = StatusKiB("VmRSS");
  long kept = 0;
  {
    auto list = Decode(der);
    kept = StatusKiB("VmRSS") - before;
  }
  long peak = StatusKiB("VmHWM") - before;
  for (auto _ : state) {
    auto list = Decode(der);
    benchmark::DoNotOptimize(list.get());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * der.size()));
  state.counters["peak_growth_over_list"] = peak * 1024.0 / static_cast<double>(der.size());
  state.counters["kept_over_list"] = kept * 1024.0 / static_cast<double>(der.size());
}
BENCHMARK(BM_HostCrlDecode)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);

void BM_HostCrlRevokedSerials(benchmark::State& state) {
  auto list = Decode(List(0));
  std::size_t n = 0;
  for (auto _ : state) n = list->getRevokedSerialNumbers().size();
  state.counters["entries"] = static_cast<double>(n);
}
BENCHMARK(BM_HostCrlRevokedSerials)->Unit(benchmark::kMillisecond);

// What the plug-in's cache asks of every list it keeps, and a host's usual
// questions, on the large list.
void BM_HostCrlNamesAndTimes(benchmark::State& state) {
  auto list = Decode(List(static_cast<int>(state.range(0))));
  for (auto _ : state) {
    benchmark::DoNotOptimize(list->getIssuer().getRDNCount());
    benchmark::DoNotOptimize(list->getThisUpdate().length());
    benchmark::DoNotOptimize(list->getNextUpdate().length());
  }
}
BENCHMARK(BM_HostCrlNamesAndTimes)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
