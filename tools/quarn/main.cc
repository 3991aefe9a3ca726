// quarn: try the Quarn directory plug-in from the command line.
//
// The command is a host program: its retrieval subcommands load libquarn.so
// through the host's loader, find the library entry "vor7drld", build a
// connection record from the options and call the directory manager the entry
// returns -- exactly the road a PKI toolkit takes.  `search` instead talks
// LDAP through libquarnldap directly and prints LDIF, for looking at a
// directory.
//
// This file is the core: the registry of subcommands, the shared options,
// parsing, help and dispatch.  Each subcommand is in its own cmd_*.cc.
#include <getopt.h>
#include <ldap.h>
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <map>
#include <string>
#include <vector>

#include "quarn_version.h"
#include "tools/quarn/command.h"

namespace quarn::tool {
namespace {

std::vector<SubcommandInfo>& Registry() {
  static std::vector<SubcommandInfo> registry;
  return registry;
}

// The plug-in an installation put beside the command (relative to the
// command's folder), else the one this build made.
std::string DefaultPluginPath() {
  char self[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n > 0) {
    self[n] = '\0';
    std::string dir(self);
    dir.erase(dir.rfind('/') + 1);
    std::string installed = dir + QUARN_INSTALLED_PLUGIN_PATH;
    if (access(installed.c_str(), R_OK) == 0) return installed;
  }
  return QUARN_DEFAULT_PLUGIN_PATH;
}

// quarn --version: the command's version and that of the library it runs
// with.
void PrintVersion() {
  LDAPAPIInfo info;
  memset(&info, 0, sizeof info);
  info.ldapai_info_version = LDAP_API_INFO_VERSION;
  std::cout << "quarn " << QUARN_VERSION;
  if (ldap_get_option(nullptr, LDAP_OPT_API_INFO, &info) == LDAP_SUCCESS) {
    int v = info.ldapai_vendor_version;
    std::cout << " (" << (info.ldapai_vendor_name != nullptr ? info.ldapai_vendor_name : "")
              << " LDAP library " << v / 100 << "." << v / 10 % 10 << "." << v % 10 << ", LDAP API "
              << info.ldapai_api_version << ")";
  }
  std::cout << "\n";
}

const SubcommandInfo* FindSubcommand(const std::string& name) {
  for (const SubcommandInfo& info : Subcommands()) {
    if (name == info.name) return &info;
  }
  return nullptr;
}

// A trace mask as decimal (a leading '-' sets the high bits) or as 0x and one
// to eight hexadecimal digits; *out is the decimal form LDAP_DEBUG takes.
bool ParseMask(const std::string& text, std::string* out) {
  if (text.size() > 2 && text[0] == '0' && (text[1] == 'x' || text[1] == 'X')) {
    std::string digits = text.substr(2);
    if (digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    uint32_t mask = static_cast<uint32_t>(strtoul(digits.c_str(), nullptr, 16));
    *out = std::to_string(static_cast<int32_t>(mask));
    return true;
  }
  if (text.empty() ||
      text.find_first_not_of("0123456789", text[0] == '-' ? 1 : 0) != std::string::npos) {
    return false;
  }
  *out = text;
  return true;
}

bool ParsePort(const std::string& text, int* port) {
  return ParseInt(text, port) && *port > 0 && *port <= 65535;
}

// "ldap://host:port" (host and port optional, IPv6 literals in brackets).
void ParseServerUrl(const std::string& url, Invocation* inv) {
  const std::string scheme = "ldap://";
  if (url.size() < scheme.size() || strncasecmp(url.c_str(), scheme.c_str(), scheme.size()) != 0) {
    throw UsageError("-H wants ldap://host:port, not '" + url + "'");
  }
  std::string rest = url.substr(scheme.size());
  std::size_t slash = rest.find('/');
  if (slash != std::string::npos) rest = rest.substr(0, slash);
  std::string host = rest;
  std::string port;
  if (!rest.empty() && rest[0] == '[') {
    std::size_t close = rest.find(']');
    if (close == std::string::npos) throw UsageError("unterminated IPv6 address in -H");
    host = rest.substr(1, close - 1);
    if (close + 1 < rest.size()) {
      if (rest[close + 1] != ':') throw UsageError("bad -H URL '" + url + "'");
      port = rest.substr(close + 2);
    }
  } else if (std::size_t colon = rest.rfind(':'); colon != std::string::npos) {
    host = rest.substr(0, colon);
    port = rest.substr(colon + 1);
  }
  if (!host.empty()) inv->host = host;
  if (!port.empty() && !ParsePort(port, &inv->port)) {
    throw UsageError("bad port in -H URL '" + url + "'");
  }
  inv->host_given = true;
}

// A shared option and the group it belongs to (0: every subcommand).
struct SharedOption {
  unsigned group;
  OptionSpec spec;
};

const std::vector<SharedOption>& SharedOptions() {
  static const std::vector<SharedOption> options = {
      {kConnectionGroup,
       {nullptr, 'H', "URL", "server as ldap://host:port (default ldap://localhost:389)",
        [](Invocation& inv, const std::string& v) { ParseServerUrl(v, &inv); }}},
      {kConnectionGroup,
       {nullptr, 'h', "HOST", "server host, as an alternative to -H",
        [](Invocation& inv, const std::string& v) {
          inv.host = v;
          inv.host_given = true;
        }}},
      {kConnectionGroup,
       {nullptr, 'p', "PORT", "server port, with -h",
        [](Invocation& inv, const std::string& v) {
          if (!ParsePort(v, &inv.port)) throw UsageError("bad port '" + v + "'");
        }}},
      {kConnectionGroup,
       {nullptr, 'D', "DN", "bind DN (default: anonymous bind)",
        [](Invocation& inv, const std::string& v) { inv.bind_dn = v; }}},
      {kConnectionGroup,
       {nullptr, 'y', "FILE", "read the bind password from FILE (one trailing newline\nis dropped)",
        [](Invocation& inv, const std::string& v) { inv.password_file = v; }}},
      {kConnectionGroup,
       {nullptr, 'W', nullptr, "prompt for the bind password",
        [](Invocation& inv, const std::string&) { inv.prompt = true; }}},
      {kConnectionGroup,
       {nullptr, 'w', "PASSWORD", nullptr,
        [](Invocation&, const std::string&) {
          throw UsageError("passwords are not taken on the command line; use -y FILE or -W");
        }}},
      {kConnectionGroup,
       {"v2", 0, nullptr, "use LDAP version 2 (default: version 3)",
        [](Invocation& inv, const std::string&) { inv.selector = 0; }}},
      {kPluginGroup,
       {"policy", 0, "0|1|2",
        "error policy: 0 report every error (default), 1 all but\na missing entry, 2 none "
        "(failures give empty results)",
        [](Invocation& inv, const std::string& v) {
          if (!ParseInt(v, &inv.policy) || inv.policy < 0 || inv.policy > 2) {
            throw UsageError("--policy wants 0, 1 or 2");
          }
        }}},
      {kPluginGroup,
       {"driver", 0, "PATH", "use the LDAP driver library PATH, not the built-in one",
        [](Invocation& inv, const std::string& v) {
          if (v.empty()) throw UsageError("--driver needs a library path");
          inv.driver = v;
        }}},
      {kPluginGroup,
       {"plugin", 0, "PATH", "the plug-in to load (default: the one built with quarn)",
        [](Invocation& inv, const std::string& v) { inv.plugin = v; }}},
      {kOutputGroup,
       {"format", 0, "FMT", "text (default), pem, der or json",
        [](Invocation& inv, const std::string& v) {
          if (v != "text" && v != "pem" && v != "der" && v != "json") {
            throw UsageError("--format wants text, pem, der or json");
          }
          inv.format = v;
        }}},
      {kOutputGroup,
       {"out", 0, "DIR",
        "write each object to DIR/001.der, 002.der, ... (.pem with\n--format pem; der "
        "otherwise), replacing files of the same\nnames, and list the files written",
        [](Invocation& inv, const std::string& v) { inv.out_dir = v; }}},
      {0,
       {nullptr, 'd', "MASK",
        "LDAP library trace mask, decimal or 0x hexadecimal: 1 the\nflow of calls, 0x10 BER, "
        "0x4000 referrals, 0x8000 errors,\n-1 everything",
        [](Invocation& inv, const std::string& v) {
          if (!ParseMask(v, &inv.debug_mask)) {
            throw UsageError("-d wants a decimal or 0x hexadecimal mask");
          }
        }}},
      {0,
       {"trace", 0, nullptr, "print the plug-in's own trace records on standard error",
        [](Invocation& inv, const std::string&) { inv.trace = true; }}},
      {0, {"help", 0, nullptr, "this help", nullptr}},
  };
  return options;
}

// "-b BASE", "--out DIR", "-x, --foo VALUE".
std::string OptionLabel(const OptionSpec& o) {
  std::string label;
  if (o.short_name != 0) label = std::string("-") + o.short_name;
  if (o.long_name != nullptr) {
    if (!label.empty()) label += ", ";
    label += std::string("--") + o.long_name;
  }
  if (o.value_name != nullptr) label += std::string(" ") + o.value_name;
  return label;
}

// The name an option was given by, for messages.
std::string OptionName(const OptionSpec& o) {
  return o.short_name != 0 ? std::string("-") + o.short_name : std::string("--") + o.long_name;
}

void PrintOptionLines(std::ostream& os, const OptionSpec& o) {
  if (o.help == nullptr) return;  // accepted only to be refused
  constexpr std::size_t kColumn = 21;
  std::string label = "  " + OptionLabel(o);
  std::string help = o.help;
  std::size_t start = 0;
  bool first = true;
  while (start <= help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(start, end - start);
    if (first) {
      os << label;
      if (label.size() + 1 > kColumn) {
        os << " ";
      } else {
        os << std::string(kColumn - label.size(), ' ');
      }
    } else {
      os << std::string(kColumn, ' ');
    }
    os << line << "\n";
    first = false;
    start = end + 1;
  }
}

void PrintGroup(std::ostream& os, unsigned group) {
  for (const SharedOption& o : SharedOptions()) {
    if (o.group == group) PrintOptionLines(os, o.spec);
  }
}

const char kExitStatus[] =
    "Exit status: 0 success, 1 a directory or decoding error (code and message\n"
    "on standard error), 2 a usage error.\n";

void PrintMainHelp() {
  std::cout << "Usage: quarn SUBCOMMAND [OPTIONS] ARGS\n"
               "\n"
               "Fetches certificates and revocation lists from an LDAP directory through\n"
               "the Quarn plug-in (libquarn.so), as a PKI toolkit would.\n"
               "\n"
               "Subcommands:\n";
  for (const SubcommandInfo& info : Subcommands()) {
    std::string synopsis = std::string("  ") + info.synopsis;
    std::cout << synopsis;
    // The summary starts on the same line when the synopsis leaves room.
    std::string summary = info.summary;
    std::size_t start = 0;
    bool first = true;
    while (start <= summary.size()) {
      std::size_t end = summary.find('\n', start);
      if (end == std::string::npos) end = summary.size();
      if (first && synopsis.size() + 1 > 21) std::cout << "\n" << std::string(21, ' ');
      if (first && synopsis.size() + 1 <= 21) std::cout << std::string(21 - synopsis.size(), ' ');
      if (!first) std::cout << std::string(21, ' ');
      std::cout << summary.substr(start, end - start) << "\n";
      first = false;
      start = end + 1;
    }
  }
  std::cout << "\nConnection options:\n";
  PrintGroup(std::cout, kConnectionGroup);
  PrintGroup(std::cout, kPluginGroup);
  std::cout << "\nOutput options:\n";
  PrintGroup(std::cout, kOutputGroup);
  std::cout << "\nOther options:\n";
  PrintGroup(std::cout, 0);
  std::cout << "  --version          the version of quarn and of its LDAP library\n";
  std::cout << "\n"
               "'quarn SUBCOMMAND --help' or 'quarn help SUBCOMMAND' describes one subcommand.\n"
               "Passwords are never taken from the command line.\n"
            << kExitStatus;
}

// One subcommand's help, with the options that apply to it.
void PrintSubcommandHelp(const SubcommandInfo& info) {
  std::unique_ptr<Subcommand> sub = info.make();
  unsigned groups = sub->groups();
  std::cout << info.help;
  if (groups & (kConnectionGroup | kPluginGroup)) {
    std::cout << "\nConnection options:\n";
    if (groups & kConnectionGroup) PrintGroup(std::cout, kConnectionGroup);
    if (groups & kPluginGroup) PrintGroup(std::cout, kPluginGroup);
  }
  if (groups & kOutputGroup) {
    std::cout << "\nOutput options:\n";
    PrintGroup(std::cout, kOutputGroup);
  }
  std::vector<OptionSpec> own = sub->options();
  if (!own.empty()) {
    std::cout << "\n" << sub->options_heading() << "\n";
    for (const OptionSpec& o : own) PrintOptionLines(std::cout, o);
  }
  std::cout << "\nOther options:\n";
  PrintGroup(std::cout, 0);
  std::cout << "\n" << kExitStatus;
}

// An option as the parser sees it: its spec, and why it is refused when the
// subcommand does not take it.
struct ParserOption {
  OptionSpec spec;
  std::string refusal;
};

// What main does after parsing.
enum class Parsed { kRun, kHelpShown };

Parsed Parse(int argc, char** argv, Invocation* inv, std::unique_ptr<Subcommand>* out) {
  if (argc < 2) throw UsageError("no subcommand given");
  std::string first = argv[1];
  if (first == "--version") {
    PrintVersion();
    return Parsed::kHelpShown;
  }
  if (first == "--help" || first == "help") {
    if (argc > 2 && first == "help") {
      const SubcommandInfo* info = FindSubcommand(argv[2]);
      if (info == nullptr) throw UsageError(std::string("unknown subcommand '") + argv[2] + "'");
      PrintSubcommandHelp(*info);
    } else {
      PrintMainHelp();
    }
    return Parsed::kHelpShown;
  }
  const SubcommandInfo* info = FindSubcommand(first);
  if (info == nullptr) throw UsageError("unknown subcommand '" + first + "'");
  inv->subcommand = first;
  std::unique_ptr<Subcommand> sub = info->make();
  unsigned groups = sub->groups();

  // Every option the command knows goes into the parser's tables, so that a
  // known option that does not apply is refused by name.
  std::vector<ParserOption> all;
  for (const SharedOption& o : SharedOptions()) {
    std::string refusal;
    if (o.group != 0 && (groups & o.group) == 0) {
      bool plugin_only = o.group == kPluginGroup || o.group == kOutputGroup;
      refusal = plugin_only && (groups & kPluginGroup) == 0
                    ? first + " does not use the plug-in; " + OptionName(o.spec) + " does not apply"
                    : OptionName(o.spec) + " does not apply to " + first;
    }
    all.push_back({o.spec, refusal});
  }
  for (OptionSpec& o : sub->options()) all.push_back({std::move(o), ""});

  std::string shorts = ":";  // a missing value is reported as ':'
  std::vector<option> longs;
  std::map<int, std::size_t> by_code;
  for (std::size_t i = 0; i < all.size(); ++i) {
    const OptionSpec& o = all[i].spec;
    int has_arg = o.value_name != nullptr ? required_argument : no_argument;
    if (o.short_name != 0) {
      shorts += o.short_name;
      if (has_arg) shorts += ':';
      by_code[static_cast<unsigned char>(o.short_name)] = i;
    }
    if (o.long_name != nullptr) {
      int code =
          o.short_name != 0 ? static_cast<unsigned char>(o.short_name) : 256 + static_cast<int>(i);
      longs.push_back({o.long_name, has_arg, nullptr, code});
      by_code[code] = i;
    }
  }
  longs.push_back({nullptr, 0, nullptr, 0});

  int sub_argc = argc - 1;
  char** sub_argv = argv + 1;
  opterr = 0;
  optind = 1;
  std::vector<std::string> refusals;
  for (;;) {
    int c = getopt_long(sub_argc, sub_argv, shorts.c_str(), longs.data(), nullptr);
    if (c == -1) break;
    if (c == '?') {
      std::string given = optopt != 0 ? std::string("-") + static_cast<char>(optopt)
                                      : std::string(sub_argv[optind - 1]);
      throw UsageError("unknown option '" + given + "'");
    }
    if (c == ':') {
      auto it = by_code.find(optopt);
      std::string given = it != by_code.end() ? OptionName(all[it->second].spec)
                                              : std::string(sub_argv[optind - 1]);
      std::string what =
          it != by_code.end() ? all[it->second].spec.value_name : std::string("a value");
      throw UsageError(given + " needs " + what);
    }
    const ParserOption& o = all[by_code.at(c)];
    if (o.spec.long_name != nullptr && strcmp(o.spec.long_name, "help") == 0) {
      PrintSubcommandHelp(*info);
      return Parsed::kHelpShown;
    }
    if (!o.refusal.empty()) {
      refusals.push_back(o.refusal);
      continue;
    }
    o.spec.apply(*inv, optarg != nullptr ? std::string(optarg) : std::string());
  }
  for (int i = optind; i < sub_argc; ++i) inv->args.emplace_back(sub_argv[i]);
  if (!refusals.empty()) throw UsageError(refusals.front());

  if (inv->prompt && !inv->password_file.empty()) {
    throw UsageError("give either -y or -W, not both");
  }
  if (!inv->bind_dn.empty() && !inv->prompt && inv->password_file.empty()) {
    throw UsageError("-D needs a password: -y FILE or -W");
  }
  sub->CheckArguments(*inv);
  *out = std::move(sub);
  return Parsed::kRun;
}

int Main(int argc, char** argv) {
  Invocation inv;
  inv.plugin = DefaultPluginPath();
  std::unique_ptr<Subcommand> sub;
  try {
    if (Parse(argc, argv, &inv, &sub) == Parsed::kHelpShown) return kExitOk;
  } catch (const UsageError& e) {
    std::cerr << "quarn: " << e.message() << "\nTry 'quarn --help' for more information.\n";
    return kExitUsage;
  }
  // Both copies of the LDAP library (the plug-in's own and libquarnldap) read
  // the mask from the environment when their first session starts.
  if (!inv.debug_mask.empty()) setenv("LDAP_DEBUG", inv.debug_mask.c_str(), 1);

  if (!inv.password_file.empty() && !ReadPasswordFile(inv.password_file, &inv.password)) {
    std::cerr << "quarn: cannot read the password file " << inv.password_file << "\n";
    return kExitError;
  }
  if (inv.prompt && !PromptPassword(&inv.password)) {
    std::cerr << "quarn: no password read\n";
    return kExitError;
  }
  return sub->Run(inv);
}

}  // namespace

SubcommandRegistrar::SubcommandRegistrar(const SubcommandInfo& info) {
  std::vector<SubcommandInfo>& registry = Registry();
  auto at = std::find_if(registry.begin(), registry.end(),
                         [&](const SubcommandInfo& i) { return i.rank > info.rank; });
  registry.insert(at, info);
}

const std::vector<SubcommandInfo>& Subcommands() { return Registry(); }

bool ParseInt(const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

void ExpectArguments(const Invocation& inv, std::size_t count) {
  if (inv.args.size() != count) {
    throw UsageError(inv.subcommand + (count == 0 ? " takes no arguments" : " needs one argument"));
  }
}

}  // namespace quarn::tool

int main(int argc, char** argv) { return quarn::tool::Main(argc, argv); }
