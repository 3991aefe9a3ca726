// A large revocation list through the plug-in: one 64 MiB
// certificateRevocationList;binary value on a private slapd, fetched with
// getCRLs through libquarn.so loaded as a host loads it.  Each measurement
// runs in a child process of its own; the counters are the child's peak
// resident size before and after the retrieval (MiB) and the peak over the
// list's size.  Two shapes of list: many revoked entries (as a CA's list
// grows) and one large extension (few decoded structures, so the copies of
// the bytes themselves show).  QUARN_BENCH_PLUGIN names another libquarn.so
// to measure (an older build, for a before-and-after).
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/base64.h"
#include "tests/support/large_crl.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace {

using Bytes = std::string;
using quarn::test::LargeCrl;

constexpr std::size_t kListBytes = 64u << 20;

struct Shape {
  const char* dn;
  std::size_t entries;
};
const Shape kShapes[] = {
    {"cn=Many Entries,dc=example,dc=com", 2700000},
    {"cn=One Extension,dc=example,dc=com", 0},
};

quarn::test::Slapd& Server() {
  static std::unique_ptr<quarn::test::Slapd> server = [] {
    quarn::test::SlapdOptions o;
    o.load_pki = false;
    o.extra_config = {"maxsize 2147483648"};
    for (const Shape& s : kShapes) {
      Bytes crl = LargeCrl(kListBytes, s.entries);
      o.extra_ldif.push_back(
          std::string("dn: ") + s.dn +
          "\nobjectClass: device\nobjectClass: certificationAuthority\n"
          "cn: " +
          std::string(s.dn + 3, std::string(s.dn).find(',') - 3) +
          "\ncACertificate;binary:: MAA=\nauthorityRevocationList;binary:: MAA=\n"
          "certificateRevocationList;binary:: " +
          quarn::test::Base64(crl.data(), crl.size()) + "\n");
    }
    auto s = std::make_unique<quarn::test::Slapd>(o);
    if (!s->Start()) std::abort();
    return s;
  }();
  return *server;
}

// The peak resident size of this process (VmHWM: unlike ru_maxrss it starts
// anew at exec).
long PeakKiB() {
  FILE* f = std::fopen("/proc/self/status", "r");
  long kib = -1;
  char line[256];
  while (f != nullptr && std::fgets(line, sizeof line, f) != nullptr) {
    if (std::sscanf(line, "VmHWM: %ld kB", &kib) == 1) break;
  }
  if (f != nullptr) std::fclose(f);
  return kib;
}

// The child: loads the plug-in, retrieves once, writes its peak resident
// size before and after (KiB) and the number of lists to standard output.
int RetrieveOnce(const char* plugin, const char* host, int port, const char* dn) {
  setenv("ZOT_LDAP_CACHE_MAX", "0", 1);
  void* handle = nullptr;
  if (vor_load_library(plugin, &handle) != 0) return 1;
  VORLibFunction entry = VORLibraryManager::getLibEntry(VORString("vor7drld"));
  VORDIRConnectInfo::LDAP record(VORString(host), port, VORString(""), VORBuffer(), 1, 0,
                                 VORString(""));
  auto* m = static_cast<VORDIRManager*>(entry(&record));
  long before = PeakKiB();
  VORASNCRLContainer* lists = m->getCRLs(VORASNx500Name(VORString(dn)));
  long after = PeakKiB();
  std::printf("%ld %ld %zu\n", before, after, lists->size());
  delete lists;
  delete m;
  return 0;
}

void BM_LargeCrlPeakRss(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  quarn::test::Slapd& server = Server();
  const char* plugin = std::getenv("QUARN_BENCH_PLUGIN");
  std::string path = plugin != nullptr ? plugin : QUARN_PLUGIN_PATH;
  long before = 0, after = 0, lists = 0;
  for (auto _ : state) {
    std::string out;
    // A new process, so that its resident size holds only the retrieval.
    int rc = quarn::test::RunProgram({"/proc/self/exe", "--retrieve", path, server.host(),
                                      std::to_string(server.port()), shape.dn},
                                     &out);
    if (rc != 0 || std::sscanf(out.c_str(), "%ld %ld %ld", &before, &after, &lists) != 3) {
      state.SkipWithError(("retrieval failed: " + out).c_str());
      return;
    }
  }
  state.counters["rss_before_MiB"] = before / 1024.0;
  state.counters["rss_peak_MiB"] = after / 1024.0;
  state.counters["peak_over_list"] = after / 1024.0 / (kListBytes >> 20);
  state.counters["growth_over_list"] = (after - before) / 1024.0 / (kListBytes >> 20);
  state.counters["lists"] = static_cast<double>(lists);
}
BENCHMARK(BM_LargeCrlPeakRss)->Arg(0)->Arg(1)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--retrieve") {
    return RetrieveOnce(argv[2], argv[3], std::atoi(argv[4]), argv[5]);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
