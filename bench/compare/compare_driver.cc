// compare_driver: runs the benchmark program `compare`, built against
// libquarnldap and against the system's libldap, in interleaved pairs on one
// private slapd, and prints a table of medians and the median over pairs of
// the per-pair ratio Quarn/peer.
//
//   compare_driver QUARN_BIN PEER_BIN STATE_DIR [PAIRS]
//   compare_driver QUARN_BIN PEER_BIN STATE_DIR serve
//       only starts the server, prints its URL and PID and keeps it until
//       standard input ends (for profiling a single run)
//
// STATE_DIR keeps the generated data between runs.  The environment
// variables BENCH_ENTRIES (walk size, default 100000), BENCH_LARGE_COUNT
// (base searches of the large entry, default 2000) and BENCH_PAIRS override
// the defaults.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "bench/compare/bench_data.h"
#include "tests/support/slapd_fixture.h"

namespace {

using Values = std::map<std::string, double>;

int EnvInt(const char* name, int def) {
  const char* v = std::getenv(name);
  return v != nullptr && *v != '\0' ? std::atoi(v) : def;
}

// Runs one measurement; its last output line is "key=value ...".
bool Run(const std::vector<std::string>& argv, Values* out) {
  std::string text;
  int rc = quarn::test::RunProgram(argv, &text);
  if (rc != 0) {
    std::fprintf(stderr, "compare_driver: %s %s failed (%d):\n%s\n", argv[0].c_str(),
                 argv[1].c_str(), rc, text.c_str());
    return false;
  }
  std::istringstream lines(text);
  std::string line, last;
  while (std::getline(lines, line))
    if (line.find('=') != std::string::npos) last = line;
  std::istringstream words(last);
  std::string w;
  while (words >> w) {
    auto eq = w.find('=');
    if (eq != std::string::npos) (*out)[w.substr(0, eq)] = std::atof(w.c_str() + eq + 1);
  }
  return !out->empty();
}

// User + system CPU of a process in nanoseconds, from /proc.
double ProcessCpuNs(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  auto close = s.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream rest(s.substr(close + 2));
  std::string field;
  double utime = 0, stime = 0;
  // Fields after the name start at field 3 (state); utime is 14, stime 15.
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::atof(field.c_str());
    if (i == 15) stime = std::atof(field.c_str());
  }
  return (utime + stime) * 1e9 / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Metric {
  const char* name;
  const char* unit;
  const char* goal;  // of the ratio Quarn/peer
  std::vector<double> quarn, peer, ratio;
};

}  // namespace

int main(int argc, char** argv) {
  namespace fs = std::filesystem;
  if (argc < 4) {
    std::fprintf(stderr, "usage: compare_driver QUARN_BIN PEER_BIN STATE_DIR [PAIRS]\n");
    return 2;
  }
  const std::string bins[2] = {fs::absolute(argv[1]).string(), fs::absolute(argv[2]).string()};
  const std::string state = fs::absolute(argv[3]).string();
  const bool serve = argc > 4 && std::string(argv[4]) == "serve";
  const int pairs = argc > 4 && !serve ? std::atoi(argv[4]) : EnvInt("BENCH_PAIRS", 5);
  const int entries = EnvInt("BENCH_ENTRIES", 100000);
  const int large_count = EnvInt("BENCH_LARGE_COUNT", 2000);
  const int threads = 8;
  const int thread_count = EnvInt("BENCH_THREAD_COUNT", 1000);
  const int ber_count = EnvInt("BENCH_BER_COUNT", 300000);
  std::error_code ec;
  fs::create_directories(state, ec);

  // The data: made once per state folder.
  std::string walk_ldif = state + "/walk-" + std::to_string(entries) + ".ldif";
  std::string ca_ldif = state + "/large-ca.ldif";
  if (!fs::exists(walk_ldif)) {
    std::fprintf(stderr, "compare_driver: writing %d entries to %s\n", entries, walk_ldif.c_str());
    if (!quarn::bench::WriteWalkLdif(walk_ldif + ".tmp", entries)) return 1;
    fs::rename(walk_ldif + ".tmp", walk_ldif, ec);
  }
  if (!fs::exists(ca_ldif)) {
    if (!quarn::bench::WriteLargeCaLdif(ca_ldif + ".tmp", state + "/certs")) {
      std::fprintf(stderr, "compare_driver: cannot make the large CA entry\n");
      return 1;
    }
    fs::rename(ca_ldif + ".tmp", ca_ldif, ec);
  }
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };

  quarn::test::SlapdOptions o;
  o.sssvlv = false;
  o.size_limit = 1000000;
  o.extra_config = {"maxsize 4294967296"};
  o.extra_ldif = {read(walk_ldif), read(ca_ldif)};
  std::fprintf(stderr, "compare_driver: loading slapd\n");
  quarn::test::Slapd slapd(o);
  if (!slapd.Start()) return 1;
  o.extra_ldif.clear();
  const std::string url = slapd.url();
  if (serve) {
    std::printf("URL=%s PID=%d\n", url.c_str(), static_cast<int>(slapd.pid()));
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return 0;
  }

  Metric m[] = {
      {"walk CPU per entry", "ns", "<= 0.6", {}, {}, {}},
      {"  of it user", "ns", "", {}, {}, {}},
      {"  of it system", "ns", "", {}, {}, {}},
      {"walk wall time", "ms", "", {}, {}, {}},
      {"walk wall / server limit", "x", "<= 1.05 (Quarn)", {}, {}, {}},
      {"walk peak RSS", "KiB", "<= 0.9", {}, {}, {}},
      {"slapd CPU per entry", "ns", "", {}, {}, {}},
      {"large entry p50", "us", "<= 0.9", {}, {}, {}},
      {"large entry p99", "us", "<= 0.9", {}, {}, {}},
      {"8 threads, one handle", "ops/s", ">= 1.0", {}, {}, {}},
      {"BER encode request", "ns", "<= 0.7", {}, {}, {}},
      {"BER decode entry", "ns", "<= 0.5", {}, {}, {}},
  };
  constexpr int kMetrics = sizeof(m) / sizeof(m[0]);

  // One pair: A then B, or B then A.  Returns the metric values of both.
  auto measure = [&](int side, double* v) -> bool {
    Values w, l, t, b;
    double s0 = ProcessCpuNs(slapd.pid());
    if (!Run({bins[side], "walk", url, quarn::bench::kWalkBase}, &w)) return false;
    double s1 = ProcessCpuNs(slapd.pid());
    if (w["entries"] != entries + 1) {
      std::fprintf(stderr, "compare_driver: the walk saw %.0f entries\n", w["entries"]);
      return false;
    }
    if (!Run({bins[side], "large", url, quarn::bench::kLargeCaDn, std::to_string(large_count)},
             &l) ||
        !Run({bins[side], "threads", url, quarn::bench::kSmallDn, std::to_string(threads),
              std::to_string(thread_count)},
             &t) ||
        !Run({bins[side], "ber", std::to_string(ber_count)}, &b))
      return false;
    double n = w["entries"];
    double server = s1 - s0;
    v[0] = w["cpu_ns"] / n;
    v[1] = w["user_ns"] / n;
    v[2] = w["sys_ns"] / n;
    v[3] = w["wall_ns"] / 1e6;
    v[4] = server > 0 ? w["wall_ns"] / server : 0;
    v[5] = w["maxrss_kb"];
    v[6] = server / n;
    v[7] = l["p50_ns"] / 1e3;
    v[8] = l["p99_ns"] / 1e3;
    v[9] = t["ops_per_s"];
    v[10] = b["encode_ns"];
    v[11] = b["decode_ns"];
    return true;
  };

  std::fprintf(stderr, "compare_driver: warm-up pair, then %d pairs on %s\n", pairs, url.c_str());
  for (int p = -1; p < pairs; ++p) {
    double v[2][kMetrics];
    int first = (p & 1) ? 1 : 0;  // B A on odd pairs
    if (!measure(first, v[first]) || !measure(1 - first, v[1 - first])) return 1;
    if (p < 0) continue;
    for (int i = 0; i < kMetrics; ++i) {
      m[i].quarn.push_back(v[0][i]);
      m[i].peer.push_back(v[1][i]);
      m[i].ratio.push_back(v[1][i] != 0 ? v[0][i] / v[1][i] : 0);
    }
    std::fprintf(stderr, "compare_driver: pair %d of %d done\n", p + 1, pairs);
  }

  std::printf("\n%-26s %6s %14s %14s %12s  %s\n", "metric (median of pairs)", "unit", "Quarn",
              "libldap", "Quarn/peer", "goal");
  for (const auto& x : m)
    std::printf("%-26s %6s %14.1f %14.1f %12.3f  %s\n", x.name, x.unit, Median(x.quarn),
                Median(x.peer), Median(x.ratio), x.goal);
  std::printf("\nratios:");
  const char* keys[] = {"walk_cpu",   "walk_user", "walk_sys",  "walk_wall", "walk_wall_vs_server",
                        "walk_rss",   "slapd_cpu", "large_p50", "large_p99", "threads",
                        "ber_encode", "ber_decode"};
  for (int i = 0; i < kMetrics; ++i) std::printf(" %s=%.3f", keys[i], Median(m[i].ratio));
  std::printf("\nQuarn walk wall time / slapd CPU of the walk: %.3f (peer %.3f)\n",
              Median(m[4].quarn), Median(m[4].peer));
  return 0;
}
