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
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <iostream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quarn_version.h"
#include "tools/quarn/command.h"
#include "tools/quarn/plugin.h"

namespace quarn::tool {
namespace {

// Turns the command line into an Invocation and runs the chosen subcommand on it. Subcommands
// enter a rank-ordered registry through SubcommandRegistrar, and help and lookup both read that
// list. Parse joins the shared options with the subcommand's own, applies them to the Invocation,
// fills gaps from the environment and ldap.conf, and then checks combinations. Main exports the
// settings that the libraries read from the environment, obtains the passwords and calls Run, in
// that order. Bad usage travels as a UsageError, which Main turns into a message and kExitUsage.
std::vector<SubcommandInfo>& Registry() {
  // Being local to the function, the list is built on the first call, so a registrar that runs
  // during static initialization of another source file finds it ready.
  static std::vector<SubcommandInfo> registry;
  return registry;
}

// quarn --version: the command's version and that of the library it runs
// with.
void PrintVersion() {
  LDAPAPIInfo info;
  memset(&info, 0, sizeof info);
  // The caller must state the structure version it was compiled with, since the library checks it
  // before filling in the rest.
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

// Matches the exact name and returns null when there is none. The pointer leads into the registry
// vector, so it holds only while no further subcommand is registered.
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
    // Eight digits are the most that fit 32 bits, so the conversion below cannot overflow. A bare
    // "0x" does not enter this branch and fails the decimal check on its x.
    if (digits.size() > 8 ||
        digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) {
      return false;
    }
    // Going through 32 bits lets the high bit become a sign: 0xFFFFFFFF is stored as "-1", while
    // 0x4000 is stored as "16384".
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

// The number is stored before its range is checked, so 70000 leaves *port changed although the
// result is false. Use *port only after true.
bool ParsePort(const std::string& text, int* port) {
  return ParseInt(text, port) && *port > 0 && *port <= 65535;
}

// One -H value: one or more LDAP URLs separated by blanks or commas, each
// ldap://host[:port], ldaps://host[:port] or ldapi://PATH (percent-encoded).
// Adds them to inv->urls; the first sets host and port.  ldaps:// URLs do
// not mix with the others: a session runs TLS on all its connections or on
// none.
void ParseServerUrls(const std::string& text, Invocation* inv) {
  // Blanks separate, and so does a comma before the next URL: a DN in a URL
  // has commas of its own.
  auto separator = [&](std::size_t at) {
    if (text[at] == ' ' || text[at] == '\t') return true;
    if (text[at] != ',') return false;
    std::size_t next = text.find_first_not_of(" \t", at + 1);
    return next == std::string::npos || ldap_is_ldap_url(text.c_str() + next) != 0;
  };
  std::vector<std::string> urls;
  std::string current;
  // The loop runs one step past the last character so that the final URL is stored too.
  // Neighbouring separators, as in a comma followed by a blank, leave an empty piece, which is
  // dropped.
  for (std::size_t at = 0; at <= text.size(); ++at) {
    if (at == text.size() || separator(at)) {
      if (!current.empty()) urls.push_back(current);
      current.clear();
    } else {
      current += text[at];
    }
  }
  if (urls.empty()) throw UsageError("-H needs a URL");
  for (const std::string& url : urls) {
    LDAPURLDesc* lud = nullptr;
    if (ldap_url_parse(url.c_str(), &lud) != 0) {
      throw UsageError("-H wants ldap://host:port, ldaps://host:port or ldapi://PATH, not '" + url +
                       "'");
    }
    // The owner frees the parsed description on each way out of the loop body, including the throw
    // below.
    std::unique_ptr<LDAPURLDesc, void (*)(LDAPURLDesc*)> owner(lud, &ldap_free_urldesc);
    bool secure = strcasecmp(lud->lud_scheme, "ldaps") == 0;
    // inv->urls also holds the URLs of earlier -H options, so the check covers mixing across
    // several -H values and not just within one.
    if (!inv->urls.empty() && secure != inv->ldaps) {
      throw UsageError("-H mixes ldaps:// with other URLs");
    }
    inv->ldaps = secure;
    // Host and port come from the very first URL; later ones, even from another -H, only extend
    // the list.
    if (inv->urls.empty()) {
      bool local = strcasecmp(lud->lud_scheme, "ldapi") == 0;
      if (lud->lud_host != nullptr) inv->host = lud->lud_host;
      // An ldapi URL names a local socket path, so there is no port to keep.
      inv->port = local ? 0 : lud->lud_port;
      // A URL without host and port ("ldap:///dc=example,dc=com") is the
      // host itself: the library locates the servers through DNS.
      if (!local && strncasecmp(url.c_str(), "ldap:///", 8) == 0) inv->host = url;
    }
    inv->urls.push_back(url);
  }
  // This is set for whoever calls; ApplyConnectionDefaults clears it again when the text came from
  // a default.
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
       {nullptr, 'H', "URLS",
        "servers as ldap://host:port or ldapi://PATH, several\nseparated by blanks or commas and "
        "tried in turn, or\nldap:///DN to locate them through DNS\n(default: URI of ldap.conf, "
        "else ldap://localhost:389);\nldaps://host:port for LDAP over TLS (port 636)",
        [](Invocation& inv, const std::string& v) { ParseServerUrls(v, &inv); }}},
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
          inv.port_given = true;
        }}},
      {kConnectionGroup,
       {nullptr, 'D', "DN", "bind DN (default: anonymous bind)",
        [](Invocation& inv, const std::string& v) { inv.bind_dn = v; }}},
      {kConnectionGroup,
       {nullptr, 'y', "FILE",
        "the bind password is the whole of FILE (a trailing\nnewline is part of it)",
        [](Invocation& inv, const std::string& v) { inv.password_file = v; }}},
      {kConnectionGroup,
       {nullptr, 'W', nullptr,
        "prompt for the bind password (the line typed, without\nits newline)",
        [](Invocation& inv, const std::string&) { inv.prompt = true; }}},
      {kConnectionGroup,
       {nullptr, 'w', "PASSWORD",
        "the bind password itself; other users of the machine can\nsee it in the process list: "
        "prefer -y or -W",
        [](Invocation& inv, const std::string& v) {
          inv.password.Wipe();
          inv.password.Append(v.data(), v.size());
          inv.password_on_command_line = true;
        },
        true}},
      {kConnectionGroup,
       {"timeout", 0, "SECONDS",
        "time a connect, the bind and each wait for the server\nmay take (default 30; 0: none)",
        [](Invocation& inv, const std::string& v) {
          if (!ParseInt(v, &inv.timeout) || inv.timeout < 0 || inv.timeout > 86400) {
            throw UsageError("--timeout wants seconds from 0 to 86400");
          }
          inv.timeout_given = true;
        }}},
      {kConnectionGroup,
       {"v2", 0, nullptr, "use LDAP version 2 (default: version 3)",
        [](Invocation& inv, const std::string&) { inv.selector = 0; }}},
      {kTlsGroup,
       {nullptr, 'Z', nullptr, "StartTLS on the plain connection before anything else",
        [](Invocation& inv, const std::string&) { inv.starttls = true; }}},
      {kTlsGroup,
       {"keydb", 0, "FILE",
        "key database (PKCS#12) with the trusted CA certificates\nand client certificates "
        "(default: the library's)",
        [](Invocation& inv, const std::string& v) { inv.keydb = v; }}},
      {kTlsGroup,
       {"keydb-pw-file", 0, "FILE",
        "read the key database password from FILE (default: the\nstash file beside the key "
        "database, FILE.sth)",
        [](Invocation& inv, const std::string& v) { inv.keydb_password_file = v; }}},
      {kTlsGroup,
       {"cert-label", 0, "LABEL", "present the client certificate LABEL of the key database",
        [](Invocation& inv, const std::string& v) { inv.cert_label = v; }}},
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
      {kPluginGroup,
       {"cache-dir", 0, "DIR",
        "keep the revocation lists fetched in the cache folder DIR\n(owner-only; "
        "ZOT_LDAP_CACHE_DIR) and take fresh ones from it",
        [](Invocation& inv, const std::string& v) {
          if (v.empty()) throw UsageError("--cache-dir needs a folder");
          inv.cache_dir = v;
        }}},
      {kPluginGroup,
       {"no-cache", 0, nullptr, "ask the directory every time: no memory or disk cache",
        [](Invocation& inv, const std::string&) { inv.no_cache = true; }}},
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
        "write each object to a file of DIR named by what it is:\ncrl-1.der, arl-1.der, "
        "cacert-1.der, usercert-1.der, ...\n(.pem with --format pem; der otherwise), replacing "
        "files\nof the same names, and list the files written",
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
       {nullptr, 'v', nullptr, "say which defaults were taken from where",
        [](Invocation& inv, const std::string&) { ++inv.verbose; }}},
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
  // The short name goes first when there is one, and the comma is added only if both names exist.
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
  // Help text starts after 21 characters, on the first line and on continuation lines alike.
  constexpr std::size_t kColumn = 21;
  std::string label = "  " + OptionLabel(o);
  std::string help = o.help;
  std::size_t start = 0;
  bool first = true;
  // The test includes the end of the string, so an empty help text still prints its label. After
  // the last piece, start is one past the size and the loop stops.
  while (start <= help.size()) {
    std::size_t end = help.find('\n', start);
    if (end == std::string::npos) end = help.size();
    std::string line = help.substr(start, end - start);
    if (first) {
      os << label;
      // A label of 20 characters is padded with one blank to reach the column. One of 21 or more
      // gets a single blank and pushes its first help line to the right.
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

// Whether a subcommand's own option takes the place of a shared one: it has
// its letter or its name (check-crl's -w, cache's --cache-dir).
bool Shadowed(const OptionSpec& shared, const std::vector<OptionSpec>& own) {
  for (const OptionSpec& o : own) {
    if (shared.short_name != 0 && o.short_name == shared.short_name) return true;
    if (shared.long_name != nullptr && o.long_name != nullptr &&
        std::string(shared.long_name) == o.long_name) {
      return true;
    }
  }
  return false;
}

// The shared options of a group, but those a subcommand's own replace.
void PrintGroup(std::ostream& os, unsigned group, const std::vector<OptionSpec>& own = {}) {
  for (const SharedOption& o : SharedOptions()) {
    if (o.group == group && !Shadowed(o.spec, own)) PrintOptionLines(os, o.spec);
  }
}

const char kExitStatus[] =
    "Exit status: 0 success; the LDAP result code of a failure (32 no such\n"
    "object, 49 invalid credentials, 81 server down, ...); 1 a failure without\n"
    "one (a file, a decoding error, a driver); 2 a usage error; 94 a retrieval\n"
    "that found nothing; 65 a revocation list that --verify refused; 9 a search\n"
    "with references -C could not follow; check-crl exits 0 to 3 (see its help).\n"
    "Defaults come from LDAPURI, LDAPBASE, LDAPBINDDN, ... and the URI, BASE,\n"
    "BINDDN, TIMEOUT and NETWORK_TIMEOUT of ldap.conf and ~/.ldaprc (see quarn(1)).\n";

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
  std::cout << "\nTLS options (search, tls-check):\n";
  PrintGroup(std::cout, kTlsGroup);
  std::cout << "\nOutput options:\n";
  PrintGroup(std::cout, kOutputGroup);
  std::cout << "\nOther options:\n";
  PrintGroup(std::cout, 0);
  std::cout << "  --version          the version of quarn and of its LDAP library\n";
  std::cout << "\n"
               "'quarn SUBCOMMAND --help' or 'quarn help SUBCOMMAND' describes one subcommand.\n"
               "-w puts the password where other users can see it: prefer -y or -W.\n"
            << kExitStatus;
}

// One subcommand's help, with the options that apply to it.
void PrintSubcommandHelp(const SubcommandInfo& info) {
  std::unique_ptr<Subcommand> sub = info.make();
  unsigned groups = sub->groups();
  std::vector<OptionSpec> own = sub->options();
  std::cout << info.help;
  if (groups & (kConnectionGroup | kPluginGroup)) {
    std::cout << "\nConnection options:\n";
    if (groups & kConnectionGroup) PrintGroup(std::cout, kConnectionGroup, own);
    if (groups & kPluginGroup) PrintGroup(std::cout, kPluginGroup, own);
  }
  if (groups & kTlsGroup) {
    std::cout << "\nTLS options:\n";
    PrintGroup(std::cout, kTlsGroup, own);
  }
  if (groups & kOutputGroup) {
    std::cout << "\nOutput options:\n";
    PrintGroup(std::cout, kOutputGroup, own);
  }
  if (!own.empty()) {
    std::cout << "\n" << sub->options_heading() << "\n";
    for (const OptionSpec& o : own) PrintOptionLines(std::cout, o);
  }
  std::cout << "\nOther options:\n";
  PrintGroup(std::cout, 0, own);
  std::cout << "\n" << kExitStatus;
}

// The servers and the bind DN from the environment and ldap.conf, where
// the command line names none; -h and -p make a URL of their own.
void ApplyConnectionDefaults(Invocation* inv) {
  inv->defaults = LoadDefaults();
  if (inv->urls.empty() && inv->host_given) {
    bool v6 = inv->host.find(':') != std::string::npos;
    inv->urls.push_back("ldap://" + (v6 ? "[" + inv->host + "]" : inv->host) + ":" +
                        std::to_string(inv->port));
  } else if (inv->urls.empty() && inv->port_given) {
    inv->urls.push_back("ldap://localhost:" + std::to_string(inv->port));
  }
  if (inv->urls.empty()) {
    if (auto it = inv->defaults.find("URI"); it != inv->defaults.end()) {
      try {
        ParseServerUrls(it->second.value, inv);
      } catch (const UsageError& e) {
        throw UsageError("URI from " + it->second.source + ": " + e.message());
      }
      inv->host_given = false;  // not from the command line
      inv->NoteDefault("URI", it->second);
    } else {
      inv->urls.push_back("ldap://localhost:389");
      if (inv->verbose > 0) {
        std::cerr << "quarn: no server given (-H, LDAPURI, URI in ldap.conf): using "
                     "ldap://localhost:389\n";
      }
    }
  }
  if (inv->bind_dn.empty()) {
    if (auto it = inv->defaults.find("BINDDN"); it != inv->defaults.end()) {
      // A bind DN without a password would be an unauthenticated bind: the
      // default is taken only when -w, -y or -W gives the password.
      if (inv->PasswordGiven()) {
        inv->bind_dn = it->second.value;
        inv->NoteDefault("BINDDN", it->second);
      } else if (inv->verbose > 0) {
        std::cerr << "quarn: BINDDN from " << it->second.source
                  << " not used: no password given (-y FILE, -W or -w)\n";
      }
    }
  }
}

// An option as the parser sees it: its description, and why it is refused when the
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
  // Handed out at once: a usage error is reported the subcommand's way.
  *out = info->make();
  Subcommand* sub = out->get();
  unsigned groups = sub->groups();

  // Every option the command knows goes into the parser's tables, so that a
  // known option that does not apply is refused by name.
  // A subcommand's own option with the letter or the name of a shared one
  // is the one it takes.
  std::vector<OptionSpec> own = sub->options();
  std::vector<ParserOption> all;
  for (const SharedOption& o : SharedOptions()) {
    if (Shadowed(o.spec, own)) continue;
    std::string refusal;
    if (o.group != 0 && (groups & o.group) == 0) {
      bool plugin_only = o.group == kPluginGroup || o.group == kOutputGroup;
      refusal = plugin_only && (groups & kPluginGroup) == 0
                    ? first + " does not use the plug-in; " + OptionName(o.spec) + " does not apply"
                    : OptionName(o.spec) + " does not apply to " + first;
    }
    all.push_back({o.spec, refusal});
  }
  for (OptionSpec& o : own) all.push_back({std::move(o), ""});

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
    if (o.spec.secret && optarg != nullptr) memset(optarg, '*', strlen(optarg));
  }
  for (int i = optind; i < sub_argc; ++i) inv->args.emplace_back(sub_argv[i]);
  if (!refusals.empty()) throw UsageError(refusals.front());

  if (groups & kConnectionGroup) ApplyConnectionDefaults(inv);
  if (inv->ldaps && (groups & kTlsGroup) == 0) {
    throw UsageError("ldaps:// does not apply to " + first +
                     ": the plug-in's sessions are plain LDAP");
  }
  if (inv->ldaps && inv->starttls) throw UsageError("give either ldaps:// or -Z, not both");
  if (inv->starttls && !inv->cert_label.empty() && first != "tls-check") {
    throw UsageError(
        "--cert-label needs an ldaps:// URL here: StartTLS presents no client "
        "certificate");
  }
  if (int(inv->prompt) + int(!inv->password_file.empty()) + int(inv->password_on_command_line) >
      1) {
    throw UsageError("give only one of -w, -y and -W");
  }
  if (!inv->bind_dn.empty() && !inv->PasswordGiven()) {
    throw UsageError("-D needs a password: -y FILE, -W or -w");
  }
  sub->CheckArguments(*inv);
  return Parsed::kRun;
}

int Main(int argc, char** argv) {
  Invocation inv;
  inv.plugin = PluginLibraryPath("libquarn.so");
  std::unique_ptr<Subcommand> sub;
  try {
    if (Parse(argc, argv, &inv, &sub) == Parsed::kHelpShown) return kExitOk;
  } catch (const UsageError& e) {
    if (sub) return sub->ReportUsageError(e.message());
    std::cerr << "quarn: " << e.message() << "\nTry 'quarn --help' for more information.\n";
    return kExitUsage;
  }
  // Both copies of the LDAP library (the plug-in's own and libquarnldap) read
  // the mask from the environment when their first session starts.
  if (!inv.debug_mask.empty()) setenv("LDAP_DEBUG", inv.debug_mask.c_str(), 1);
  // The plug-in takes its time-out from the environment (default 30 s).
  if (inv.timeout_given) setenv("ZOT_LDAP_TIMEOUT", std::to_string(inv.timeout).c_str(), 1);
  // And its cache settings.
  if (inv.no_cache) {
    setenv("ZOT_LDAP_CACHE_MAX", "0", 1);
    setenv("ZOT_LDAP_CACHE_DIR", "0", 1);
  } else if (!inv.cache_dir.empty()) {
    setenv("ZOT_LDAP_CACHE_DIR", inv.cache_dir.c_str(), 1);
  }

  std::string why, warning;
  if (!inv.keydb_password_file.empty() &&
      !ReadPasswordFile(inv.keydb_password_file, &inv.keydb_password, &why)) {
    std::cerr << "quarn: key database password file " << inv.keydb_password_file
              << " refused: " << why << "\n";
    return kExitError;
  }
  if (!inv.password_file.empty() &&
      !ReadPasswordFile(inv.password_file, &inv.password, &why, &warning)) {
    std::cerr << "quarn: password file " << inv.password_file << " refused: " << why << "\n";
    return kExitError;
  }
  if (!warning.empty()) {
    std::cerr << "quarn: warning: password file " << inv.password_file << " " << warning << "\n";
  }
  if (inv.prompt && !PromptPassword(&inv.password)) {
    std::cerr << "quarn: no password read\n";
    return kExitError;
  }
  return sub->Run(inv);
}

}  // namespace

// Joins the URLs with blanks, the same form ConnectedServer gives when it cannot tell which one is
// in use; an empty list gives an empty string.
std::string Invocation::ServerText() const {
  std::string text;
  for (const std::string& url : urls) text += (text.empty() ? "" : " ") + url;
  return text;
}

// Prints nothing without -v, so callers need not test the level themselves.
void Invocation::NoteDefault(const std::string& what, const DefaultValue& d) const {
  if (verbose > 0) std::cerr << "quarn: " << what << " " << d.value << " from " << d.source << "\n";
}

int Subcommand::ReportUsageError(const std::string& message) const {
  std::cerr << "quarn: " << message << "\nTry 'quarn --help' for more information.\n";
  return kExitUsage;
}

SubcommandRegistrar::SubcommandRegistrar(const SubcommandInfo& info) {
  std::vector<SubcommandInfo>& registry = Registry();
  // Finds the first entry with a greater rank and inserts before it, which keeps the list sorted.
  // With ranks 10, 20 and 30, a new 20 goes after the existing 20, so equal ranks keep their order
  // of registration.
  auto at = std::find_if(registry.begin(), registry.end(),
                         [&](const SubcommandInfo& i) { return i.rank > info.rank; });
  registry.insert(at, info);
}

const std::vector<SubcommandInfo>& Subcommands() { return Registry(); }

// Accepts a whole decimal number in the 32-bit range and leaves *out untouched on failure. Leading
// blanks and a sign pass, as strtol allows them.
bool ParseInt(const std::string& text, int* out) {
  if (text.empty()) return false;
  char* end = nullptr;
  // strtol sets errno on overflow but does not clear it on success, so an old value would look
  // like a failure.
  errno = 0;
  long v = strtol(text.c_str(), &end, 10);
  // A leftover character refuses "12x", and also text without digits, where end stays at the
  // start. The range test matters where long has 64 bits: 3000000000 converts without an error but
  // does not fit an int.
  if (errno != 0 || *end != '\0' || v < INT32_MIN || v > INT32_MAX) return false;
  *out = static_cast<int>(v);
  return true;
}

// The wording suits counts of 0 and 1; a larger count would still be reported as "one argument".
void ExpectArguments(const Invocation& inv, std::size_t count) {
  if (inv.args.size() != count) {
    throw UsageError(inv.subcommand + (count == 0 ? " takes no arguments" : " needs one argument"));
  }
}

}  // namespace quarn::tool

int main(int argc, char** argv) { return quarn::tool::Main(argc, argv); }
