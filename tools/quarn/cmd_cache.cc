// cache: what the plug-in's disk cache folder holds, and emptying it.
#include <stdlib.h>

#include <algorithm>
#include <ctime>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "quarn/src/cachefile.h"
#include "tools/quarn/command.h"
#include "vorhost.h"

namespace quarn::tool {
namespace {

// The lines of a key: servers, bind DN, kind, subject, attributes.
std::vector<std::string> KeyLines(const std::string& key) {
  // Starting with one empty line means back() is valid for the first character, and an empty key
  // needs no special case.
  std::vector<std::string> lines(1);
  for (char c : key) {
    if (c == '\n') {
      lines.emplace_back();
    } else {
      lines.back() += c;
    }
  }
  lines.resize(5);
  return lines;
}

std::string TimeText(long long t) {
  // Zero and negative times count as unknown. Others are shown in UTC, so 1700000000 gives
  // 2023-11-14T22:13:20Z.
  if (t <= 0) return "-";
  time_t tt = static_cast<time_t>(t);
  struct tm tm;
  gmtime_r(&tt, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// The earliest nextUpdate of the objects that are revocation lists ("-"
// when none is).
std::string EarliestNextUpdate(const CacheFileContents& c) {
  std::string earliest;
  for (const std::string& der : c.ders) {
    VORASNCertificateList list(0);
    try {
      VORASNUtility::setDEREncoding(VORASNCBuffer(der.data(), der.size()), list);
    } catch (const VORASNException&) {
      // An object that does not decode as a revocation list, such as a certificate, is passed over
      // and does not spoil the entry.
      continue;
    }
    std::string next = list.getNextUpdate().str();
    // A list without nextUpdate decides the answer at once, even when an earlier one had a time.
    if (next.empty()) return "(none)";
    // The times are compared as text, not as dates.
    if (earliest.empty() || next < earliest) earliest = next;
  }
  return earliest.empty() ? "-" : earliest;
}

// CheckArguments() settles dir_ before Run() opens the folder, and the option takes precedence
// over the environment.
class Cache : public Subcommand {
 public:
  // No bit is set, so the command takes none of the shared option groups.
  unsigned groups() const override { return 0; }
  const char* options_heading() const override { return "Cache options:"; }
  std::vector<OptionSpec> options() override {
    return {{"cache-dir", 0, "DIR", "the cache folder (default: $ZOT_LDAP_CACHE_DIR)",
             [this](Invocation&, const std::string& v) { dir_ = v; }}};
  }
  void CheckArguments(Invocation& inv) override {
    ExpectArguments(inv, 1);
    if (inv.args[0] != "list" && inv.args[0] != "clear") {
      throw UsageError("cache wants list or clear, not '" + inv.args[0] + "'");
    }
    if (dir_.empty()) {
      const char* env = getenv("ZOT_LDAP_CACHE_DIR");
      // The value "0" counts as no folder, just like an unset or empty variable, and leads to the
      // usage error below.
      if (env != nullptr && std::string(env) != "0") dir_ = env;
    }
    if (dir_.empty()) throw UsageError("cache: no folder (--cache-dir DIR or ZOT_LDAP_CACHE_DIR)");
  }
  int Run(Invocation& inv) override {
    CacheFolder folder(dir_);
    std::string why;
    // Checked ahead of both actions, so a refused folder is neither listed nor emptied.
    if (!folder.usable(&why)) {
      std::cerr << "quarn: cache folder " << dir_ << " refused: " << why << "\n";
      return kExitError;
    }
    if (inv.args[0] == "clear") {
      std::cout << "removed " << folder.clear() << " entries from " << dir_ << "\n";
      return kExitOk;
    }
    std::vector<std::string> names = folder.entryFiles();
    // Sorting by name keeps the output the same from run to run.
    std::sort(names.begin(), names.end());
    std::size_t shown = 0;
    for (const std::string& name : names) {
      CacheFileContents c;
      if (!folder.readFile(name, &c)) {
        std::cout << name << ": damaged or foreign, ignored (replaced on the next fetch)\n";
        continue;
      }
      std::vector<std::string> key = KeyLines(c.key);
      std::size_t bytes = 0;
      for (const std::string& der : c.ders) bytes += der.size();
      // The counter is raised after the test, so the blank line goes before each entry except the
      // first.
      std::cout << (shown++ ? "\n" : "") << "Entry " << name << "\n"
                << "  key:         " << key[2] << " " << key[3]
                << (key[4].empty() ? "" : " (" + key[4] + ")") << "\n"
                << "  size:        " << c.ders.size() << " object(s), " << bytes << " bytes\n"
                << "  next update: " << EarliestNextUpdate(c) << "\n"
                << "  fetched:     " << TimeText(c.fetched_at) << "\n"
                << "  source:      " << (key[0].empty() ? "the URL's server" : key[0])
                << (key[1].empty() ? ", anonymous" : ", as " + key[1]) << "\n";
    }
    if (shown == 0) std::cout << "(the cache folder " << dir_ << " holds no entry)\n";
    // A failed write, for example to a full disk, turns into an error exit.
    return std::cout.good() ? kExitOk : kExitError;
  }

 private:
  // Empty until the option or the environment names a folder.
  std::string dir_;
};

QUARN_REGISTER_SUBCOMMAND({
    .name = "cache",
    .rank = 75,
    .synopsis = "cache list|clear",
    .summary = "show or empty the plug-in's disk cache folder",
    .help = "Usage: quarn cache [--cache-dir DIR] list|clear\n"
            "list shows every entry of the plug-in's disk cache folder (key, size,\n"
            "nextUpdate, when it was fetched and from which servers); clear removes\n"
            "them.  The folder is --cache-dir DIR, else $ZOT_LDAP_CACHE_DIR.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Cache); },
});

}  // namespace
}  // namespace quarn::tool
