// compare_driver: runs the benchmark program `compare`, built against
// libquarnldap and against the system's libldap, in interleaved pairs on one
// private slapd (and, for the wide entry, a scripted server), and prints a
// table of medians, the median over pairs of the per-pair ratio Quarn/peer
// with the spread of that ratio over the pairs, and each row's goal.
//
//   compare_driver QUARN_BIN PEER_BIN STATE_DIR [PAIRS]
//   compare_driver QUARN_BIN PEER_BIN STATE_DIR serve
//       only starts the server, prints its URL and PID and keeps it until
//       standard input ends (for profiling a single run)
//
// The large revocation list is also fetched through the plug-in: the
// programs compare_plugin and compare_hostpeer beside QUARN_BIN, with the
// plug-in named by BENCH_PLUGIN (rows left out when it is not set).
//
// STATE_DIR keeps the generated data between runs.  The environment
// variables BENCH_ENTRIES (walk size, default 100000), BENCH_LARGE_COUNT
// (base searches of the large entry, default 2000), BENCH_CRL_MIB (size of
// the large list, default 64), BENCH_WIDE_PEER (non-empty: the peer walks
// the 100,000-attribute entry too; its lookups are quadratic, so it takes
// minutes) and BENCH_PAIRS override the defaults.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "bench/compare/bench_data.h"
#include "tests/support/scripted_server.h"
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
  const char* goal;  // of the ratio Quarn/peer, unless it says otherwise
  std::vector<double> quarn, peer, ratio;
};

// One wide entry of `width` attributes a0 ... (one value "v" each) for the
// first-walk rows: a scripted server with a script for each of `runs`
// connections (bind, search, the entry, the result, unbind).
class WideServer {
 public:
  WideServer(int width, int runs) {
    namespace bb = quarn::test::ber_bytes;
    std::vector<std::pair<std::string, std::vector<std::string>>> attrs;
    for (int i = 0; i < width; ++i) attrs.push_back({"a" + std::to_string(i), {"v"}});
    auto cache = std::make_shared<std::map<int, quarn::test::Bytes>>();
    auto entry = [attrs, cache](int id) {
      auto& b = (*cache)[id];
      if (b.empty()) b = bb::Entry(id, "cn=wide", attrs);
      return b;
    };
    for (int r = 0; r < runs; ++r) {
      server_.OnConnection()
          .Expect(quarn::test::kOpBind)
          .Reply(0, 0x61, 0)
          .Expect(quarn::test::kOpSearch)
          .SendFor(1, entry)
          .Reply(1, 0x65, 0)
          .Expect(quarn::test::kOpUnbind);
    }
    // Both libraries number the search 2, after the bind: built once ahead.
    entry(2);
  }
  bool Start() { return server_.Start(); }
  std::string url() const { return "ldap://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  quarn::test::ScriptedServer server_;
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
  const int crl_mib = EnvInt("BENCH_CRL_MIB", 64);
  const double crl_kib = crl_mib * 1024.0;
  std::string crl_ldif = state + "/big-crls-" + std::to_string(crl_mib) + ".ldif";
  if (!fs::exists(crl_ldif)) {
    std::fprintf(stderr, "compare_driver: writing a %d MiB revocation list\n", crl_mib);
    if (!quarn::bench::WriteBigCrlLdif(crl_ldif + ".tmp", crl_mib * 1024ul * 1024ul)) return 1;
    fs::rename(crl_ldif + ".tmp", crl_ldif, ec);
  }
  const char* plugin_env = std::getenv("BENCH_PLUGIN");
  const std::string plugin = plugin_env != nullptr ? plugin_env : "";
  const std::string dir = fs::path(bins[0]).parent_path().string();
  const std::string plugin_bins[2] = {dir + "/compare_plugin", dir + "/compare_hostpeer"};
  const bool with_plugin =
      !plugin.empty() && fs::exists(plugin_bins[0]) && fs::exists(plugin_bins[1]);
  const bool wide_peer =
      std::getenv("BENCH_WIDE_PEER") != nullptr && *std::getenv("BENCH_WIDE_PEER") != '\0';
  auto read = [](const std::string& p) {
    std::ifstream f(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };

  quarn::test::SlapdOptions o;
  o.sssvlv = false;
  o.size_limit = 1000000;
  o.extra_config = {"maxsize 4294967296"};
  o.extra_ldif = {read(walk_ldif), read(ca_ldif), read(crl_ldif)};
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

  // The wide entries: the first-walk rows.  The 100,000-attribute walk is
  // Quarn's alone unless BENCH_WIDE_PEER asks for the peer's.
  WideServer wide_small(10000, 2 * (pairs + 1));
  WideServer wide_large(100000, (wide_peer ? 2 : 1) * (pairs + 1));
  if (!wide_small.Start() || !wide_large.Start()) return 1;

  Metric m[] = {
      {"walk CPU per entry", "ns", "<= 0.6", {}, {}, {}},
      {"  of it user", "ns", "", {}, {}, {}},
      {"  of it system", "ns", "", {}, {}, {}},
      {"walk wall time", "ms", "<= 0.95", {}, {}, {}},
      {"walk wall / server limit", "x", "<= 1.05 (Quarn)", {}, {}, {}},
      {"walk peak RSS", "KiB", "<= 0.5", {}, {}, {}},
      {"slapd CPU per entry", "ns", "<= 1.0", {}, {}, {}},
      {"large entry p50", "us", "<= 0.9", {}, {}, {}},
      {"large entry p99", "us", "<= 0.9", {}, {}, {}},
      {"8 threads, one handle", "ops/s", ">= 2.5", {}, {}, {}},
      {"BER encode request", "ns", "<= 0.7", {}, {}, {}},
      {"BER decode entry", "ns", "<= 0.5", {}, {}, {}},
      {"first walk 10,000 attrs", "ms", "<= 1.0", {}, {}, {}},
      {"first walk 100,000 attrs",
       "ms",
       wide_peer ? "<= 1.0" : "per attribute, Quarn / its 10,000 walk <= 1.25 (linear)",
       {},
       {},
       {}},
      {"large list: library wall", "ms", "<= 1.0", {}, {}, {}},
      {"large list: library CPU", "ms", "", {}, {}, {}},
      {"large list: library RSS", "KiB", "Quarn <= 2.5 x list", {}, {}, {}},
      {"large list: plug-in wall", "ms", "<= 1.0", {}, {}, {}},
      {"large list: plug-in CPU", "ms", "", {}, {}, {}},
      {"large list: plug-in RSS", "KiB", "Quarn <= 2.5 x list", {}, {}, {}},
      {"one-extension list: wall", "ms", "<= 1.0", {}, {}, {}},
      {"one-extension list: CPU", "ms", "", {}, {}, {}},
      {"one-extension list: RSS", "KiB", "Quarn <= 2.5 x list", {}, {}, {}},
  };
  constexpr int kMetrics = sizeof(m) / sizeof(m[0]);
  constexpr int kWideLarge = 13;
  constexpr int kLibraryRss = 16;
  constexpr int kPluginFirst = 17;
  constexpr int kPluginRss = 19;
  constexpr int kExtensionRss = 22;

  // One pair: A then B, or B then A.  Returns the metric values of both.
  auto measure = [&](int side, double* v) -> bool {
    Values w, l, t, b, ws, wl, c, p, x;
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
        !Run({bins[side], "ber", std::to_string(ber_count)}, &b) ||
        !Run({bins[side], "wide", wide_small.url(), "cn=wide"}, &ws) ||
        ((side == 0 || wide_peer) &&
         !Run({bins[side], "wide", wide_large.url(), "cn=wide"}, &wl)) ||
        !Run({bins[side], "crl", url, quarn::bench::kBigCrlDn}, &c))
      return false;
    // Through the plug-in, or through libldap with the host's decoder.
    auto fetch = [&](const char* dn, Values* out) {
      return side == 0
                 ? Run({plugin_bins[0], plugin, slapd.host(), std::to_string(slapd.port()), dn},
                       out)
                 : Run({plugin_bins[1], url, dn}, out);
    };
    if (with_plugin &&
        (!fetch(quarn::bench::kBigCrlDn, &p) || !fetch(quarn::bench::kBigCrlExtensionDn, &x)))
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
    v[12] = ws["walk_ns"] / 1e6;
    v[13] = wl.count("walk_ns") != 0 ? wl["walk_ns"] / 1e6 : 0;
    v[14] = c["wall_ns"] / 1e6;
    v[15] = c["cpu_ns"] / 1e6;
    v[16] = c["maxrss_kb"];
    v[17] = p.count("wall_ns") != 0 ? p["wall_ns"] / 1e6 : 0;
    v[18] = p.count("cpu_ns") != 0 ? p["cpu_ns"] / 1e6 : 0;
    v[19] = p.count("maxrss_kb") != 0 ? p["maxrss_kb"] : 0;
    v[20] = x.count("wall_ns") != 0 ? x["wall_ns"] / 1e6 : 0;
    v[21] = x.count("cpu_ns") != 0 ? x["cpu_ns"] / 1e6 : 0;
    v[22] = x.count("maxrss_kb") != 0 ? x["maxrss_kb"] : 0;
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
    // Without the peer's walk the 100,000 row gives the growth of Quarn's
    // time per attribute over the 10,000 walk: linear is 1 (a walk that
    // scans for each name would give 10).
    if (!wide_peer)
      m[kWideLarge].ratio.back() = v[0][12] != 0 ? v[0][kWideLarge] / v[0][12] / 10 : 0;
    std::fprintf(stderr, "compare_driver: pair %d of %d done\n", p + 1, pairs);
  }

  std::printf("\n%-26s %6s %14s %14s %12s %15s  %s\n", "metric (median of pairs)", "unit", "Quarn",
              "libldap", "Quarn/peer", "spread", "goal");
  for (int i = 0; i < kMetrics; ++i) {
    const Metric& x = m[i];
    if (!with_plugin && i >= kPluginFirst) continue;
    auto [lo, hi] = std::minmax_element(x.ratio.begin(), x.ratio.end());
    char spread[32] = "";
    if (lo != x.ratio.end()) std::snprintf(spread, sizeof spread, "%.3f-%.3f", *lo, *hi);
    std::printf("%-26s %6s %14.1f %14.1f %12.3f %15s  %s\n", x.name, x.unit, Median(x.quarn),
                Median(x.peer), Median(x.ratio), spread, x.goal);
  }
  std::printf("\nlarge list of %d MiB: peak RSS / list size: library Quarn %.2f (peer %.2f)",
              crl_mib, Median(m[kLibraryRss].quarn) / crl_kib,
              Median(m[kLibraryRss].peer) / crl_kib);
  if (with_plugin)
    std::printf(
        ", plug-in Quarn %.2f (peer with the host's decoder %.2f), one-extension list through "
        "the plug-in Quarn %.2f (peer %.2f)",
        Median(m[kPluginRss].quarn) / crl_kib, Median(m[kPluginRss].peer) / crl_kib,
        Median(m[kExtensionRss].quarn) / crl_kib, Median(m[kExtensionRss].peer) / crl_kib);
  std::printf("; goal <= 2.5\n");
  std::printf("\nratios:");
  const char* keys[] = {"walk_cpu",       "walk_user",           "walk_sys",
                        "walk_wall",      "walk_wall_vs_server", "walk_rss",
                        "slapd_cpu",      "large_p50",           "large_p99",
                        "threads",        "ber_encode",          "ber_decode",
                        "first_walk_10k", "first_walk_100k",     "crl_lib_wall",
                        "crl_lib_cpu",    "crl_lib_rss",         "crl_plugin_wall",
                        "crl_plugin_cpu", "crl_plugin_rss",      "ext_plugin_wall",
                        "ext_plugin_cpu", "ext_plugin_rss"};
  static_assert(sizeof(keys) / sizeof(keys[0]) == kMetrics, "one key per row");
  for (int i = 0; i < kMetrics; ++i) {
    if (!with_plugin && i >= kPluginFirst) continue;
    std::printf(" %s=%.3f", keys[i], Median(m[i].ratio));
  }
  std::printf("\nQuarn walk wall time / slapd CPU of the walk: %.3f (peer %.3f)\n",
              Median(m[4].quarn), Median(m[4].peer));
  return 0;
}
