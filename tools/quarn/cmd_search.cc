// search: a plain LDAP search through libquarnldap, printed as LDIF the way
// the usual LDAP search command prints it, entry by entry as they arrive.
#include <ldap.h>
#include <ldap_plugin.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/quarn/codec.h"
#include "tools/quarn/command.h"
#include "tools/quarn/errors.h"
#include "tools/quarn/plugin.h"
#include "tools/quarn/progress.h"
#include "tools/quarn/psearch.h"
#include "tools/quarn/search_chase.h"
#include "tools/quarn/search_output.h"
#include "tools/quarn/tls.h"

namespace quarn::tool {
namespace {

// Runs an LDAP search, page by page or line by line where asked, and prints entries as they
// arrive. The option closures only record and check values; CheckArguments then separates the
// filter from the attribute names, and Run fills gaps from the defaults before it connects. Run
// opens the session, starts TLS if asked, binds, wipes the password and builds the controls that
// all its searches share. SearchOnce does the searching: it adds the page control, lets
// StreamSearch feed a Printer and turns the outcome into an exit status. The order in Run matters,
// since the bind needs the password and TLS must be up before it is sent.
constexpr char kManageDsaItOid[] = "2.16.840.1.113730.3.4.2";
// The filter the usual search command prints and sends when none is given.
constexpr char kDefaultFilter[] = "(objectclass=*)";

// A limit: a number of 0 or more, or none/max/unlimited for 0.
int ParseLimit(const std::string& option, const std::string& v) {
  // The words and 0 mean the same to the callers: no limit. That leaves -1 free to mark a limit
  // that was not given.
  if (v == "none" || v == "max" || v == "unlimited") return 0;
  int n = 0;
  if (!ParseInt(v, &n) || n < 0) throw UsageError(option + " wants a number of 0 or more");
  return n;
}

class Search : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kTlsGroup; }
  const char* options_heading() const override { return "Search options:"; }
  std::vector<OptionSpec> options() override;
  void CheckArguments(Invocation& inv) override;
  int Run(Invocation& inv) override;

 private:
  class Printer;

  void ParseExtension(const std::string& v);
  bool ParseSortExtension(const std::string& v);
  void SetSortKeys(const std::string& option, const std::string& keys, bool critical);
  void ParseOption(const std::string& v);
  void CheckSearchOptions(Invocation& inv);
  void ApplySearchDefaults(Invocation& inv);
  SearchHeader Header(const Invocation& inv) const;
  // The filter of one -f line: the pattern's %s replaced by it.
  std::string FilterOfLine(const std::string& line) const;
  int ShowWhatWouldBeDone(const Invocation& inv);
  // One search (every page of it) for `filter`; returns the exit status.
  int SearchOnce(LDAP* ld, Invocation& inv, const std::string& filter);
  // A value that becomes a word of the plug-in's argument text.
  static std::string Word(const std::string& v, const char* option) {
    // Bind joins these values into one text with blanks between the words, so a blank inside a
    // value would start another word. Checked while the options are read, before any connection.
    if (v.empty() || v.find_first_of(" \t\n") != std::string::npos) {
      throw UsageError(std::string(option) + " wants a value without blanks");
    }
    return v;
  }
  int Bind(LDAP* ld, Invocation& inv);

  std::string base_;
  // Kept apart from base_ because -b "" is a real choice, the empty DN, which BASE of the defaults
  // must not replace.
  bool base_given_ = false;
  int scope_ = LDAP_SCOPE_SUBTREE;
  // 0 is the extended form; each -L adds one, up to 3.
  int ldif_level_ = 0;
  int sizelimit_ = 0;
  int timelimit_ = -1;  // -1: TIMEOUT of the defaults, else none
  int page_size_ = 0;
  bool page_critical_ = false;
  bool page_prompt_ = true;
  int manage_dsait_ = 0;      // 1 -M, 2 -MM (critical)
  PersistentSearch psearch_;  // -E [!]ps=
  bool chase_ = false;
  // 0 means that lines are not folded.
  std::size_t wrap_ = kLdifWidth;
  int nettimeout_ = -1;  // -1: NETWORK_TIMEOUT of the defaults, else none
  std::string filter_;
  // Tells a filter the caller typed from the default one. With -f the difference decides whether
  // filter_ becomes the pattern.
  bool filter_given_ = false;
  std::vector<std::string> attrs_;
  std::string mech_;
  std::string authcid_;
  std::string authzid_;
  std::string realm_;
  // -A, -S/-E sss, -f/-c, -n, -t/-T.
  bool attrs_only_ = false;
  std::string sort_keys_;  // blank-separated "[-]type[:rule]", as the library parses them
  bool sort_critical_ = false;
  std::string filter_file_;
  std::string pattern_;  // with -f
  bool keep_going_ = false;
  bool dry_run_ = false;
  ValueFiles value_files_;
  std::unique_ptr<SearchOutput> out_;
  // Borrowed pointers: the owners are locals of Run, which outlive its calls of SearchOnce.
  std::vector<LDAPControl*> controls_;  // -M, -S: the same on every search
};

// Builds the table of options; the closures store into the members and leave checks that involve
// several options to CheckArguments, since the options may come in any order. -L, -t and -M count
// how often they are given and stop at their highest level, so one more does no harm.
std::vector<OptionSpec> Search::options() {
  return {
      {nullptr, 'b', "BASE", "search base (default: BASE of ldap.conf, else the empty DN)",
       [this](Invocation&, const std::string& v) {
         base_ = v;
         base_given_ = true;
       }},
      {nullptr, 's', "SCOPE", "base, one or sub (default: sub)",
       [this](Invocation&, const std::string& v) {
         if (v == "base") {
           scope_ = LDAP_SCOPE_BASE;
         } else if (v == "one") {
           scope_ = LDAP_SCOPE_ONELEVEL;
         } else if (v == "sub") {
           scope_ = LDAP_SCOPE_SUBTREE;
         } else {
           throw UsageError("-s wants base, one or sub");
         }
       }},
      {nullptr, 'x', nullptr, "simple bind (accepted; simple binds are the default)",
       [](Invocation&, const std::string&) {}},
      {nullptr, 'L', nullptr,
       "LDIF version 1 with comments; -LL without comments;\n-LLL without the version line either "
       "(default:\nextended LDIF with comments and the result)",
       [this](Invocation&, const std::string&) {
         if (ldif_level_ < 3) ++ldif_level_;
       }},
      {nullptr, 'z', "LIMIT", "size limit: at most LIMIT entries (0 or none: no limit)",
       [this](Invocation&, const std::string& v) { sizelimit_ = ParseLimit("-z", v); }},
      {nullptr, 'l', "SECONDS",
       "time limit the server is asked to keep (0 or none: no\nlimit; default: TIMEOUT of "
       "ldap.conf)",
       [this](Invocation&, const std::string& v) { timelimit_ = ParseLimit("-l", v); }},
      {nullptr, 'E', "[!]pr=N[/prompt|noprompt]",
       "paged results of N entries (! makes the control\ncritical); between pages a terminal is "
       "asked to go on\nunless noprompt; [!]sss=[-]ATTR[:RULE][/...]: server-side\nsorting; "
       "-E [!]ps=TYPES/CHANGESONLY/RETURNECS:\npersistent search, open until interrupted (TYPES "
       "any or\nadd,delete,modify,modrdn; 1 or 0)",
       [this](Invocation&, const std::string& v) { ParseExtension(v); }},
      {nullptr, 'S', "ATTR",
       "sort on the server by ATTR (the server-side sorting control;\n-ATTR in reverse, "
       "ATTR:RULE with an ordering rule, several\nseparated by '/')",
       [this](Invocation&, const std::string& v) { SetSortKeys("-S", v, false); }},
      {nullptr, 'A', nullptr, "attribute names only, no values",
       [this](Invocation&, const std::string&) { attrs_only_ = true; }},
      {nullptr, 'f', "FILE",
       "one search per line of FILE (- for standard input): the\nfilter argument is a pattern "
       "whose %s the line replaces\n(without one, each line is a filter)",
       [this](Invocation&, const std::string& v) {
         if (v.empty()) throw UsageError("-f needs a file");
         filter_file_ = v;
       }},
      {nullptr, 'c', nullptr, "with -f, go on after a search that fails",
       [this](Invocation&, const std::string&) { keep_going_ = true; }},
      {nullptr, 'n', nullptr, "show what would be done, search nothing (-v says more)",
       [this](Invocation&, const std::string&) { dry_run_ = true; }},
      {nullptr, 't', nullptr,
       "write values that are no plain text into files of their\nown (-tt: every value), "
       "printed as \"name:< file://PATH\"",
       [this](Invocation&, const std::string&) {
         if (value_files_.level < 2) ++value_files_.level;
       }},
      {nullptr, 'T', "DIR", "the folder of -t's files (default: $TMPDIR, else /tmp)",
       [this](Invocation&, const std::string& v) {
         if (v.empty()) throw UsageError("-T needs a folder");
         value_files_.dir = v;
       }},
      {nullptr, 'M', nullptr, "ManageDsaIT control (-MM: critical)",
       [this](Invocation&, const std::string&) {
         if (manage_dsait_ < 2) ++manage_dsait_;
       }},
      {nullptr, 'C', nullptr,
       "follow search references and referrals (anonymously);\none that cannot be followed is "
       "named on standard error\nand the search exits 9 (default: print them)",
       [this](Invocation&, const std::string&) { chase_ = true; }},
      {nullptr, 'o', "OPTION",
       "nettimeout=SECONDS: time a connection may take to open\n(default: NETWORK_TIMEOUT of "
       "ldap.conf); ldif_wrap=N|no:\nfold LDIF lines at N columns (default 78) or not at all",
       [this](Invocation&, const std::string& v) { ParseOption(v); }},
      {"sasl-mech", 'Y', "MECH",
       "bind with the SASL mechanism MECH, through the plug-in that\n"
       "zotldap.conf names for it (-D or -U is the authentication\n"
       "identity, -y/-W the password)",
       [this](Invocation&, const std::string& v) { mech_ = v; }},
      {"sasl-user", 'U', "AUTHCID", "SASL authentication identity (default: the -D value)",
       [this](Invocation&, const std::string& v) { authcid_ = v; }},
      {"sasl-authzid", 'X', "AUTHZID", "SASL authorisation identity to ask for",
       [this](Invocation&, const std::string& v) { authzid_ = Word(v, "-X"); }},
      {"sasl-realm", 'R', "REALM", "SASL realm",
       [this](Invocation&, const std::string& v) { realm_ = Word(v, "-R"); }},
  };
}

void Search::ParseExtension(const std::string& v) {
  // Sorting comes first because that parser reads the '!' mark itself and returns false, with
  // nothing changed, for any other extension.
  if (ParseSortExtension(v)) return;
  std::string text = v;
  bool critical = !text.empty() && text[0] == '!';
  if (critical) text.erase(0, 1);
  if (text == "ps" || text.compare(0, 3, "ps=") == 0) {
    // Both "ps" and "ps=" hand over an empty text, and ParsePersistentSearch decides what to make
    // of it.
    psearch_ = ParsePersistentSearch(text.size() > 3 ? text.substr(3) : "", critical);
    return;
  }
  if (text.compare(0, 3, "pr=") != 0) {
    throw UsageError("-E '" + v +
                     "' is not supported; -E takes [!]pr=N[/prompt|noprompt], [!]sss=KEYS or "
                     "[!]ps=...");
  }
  std::string size = text.substr(3);
  bool prompt = true;
  // "!pr=100/noprompt" arrives here as critical with size "100/noprompt": the slash at 3 splits it
  // into "100" and "noprompt". Without a slash the prompt stays on.
  if (std::size_t slash = size.find('/'); slash != std::string::npos) {
    std::string how = size.substr(slash + 1);
    size.erase(slash);
    if (how == "noprompt") {
      prompt = false;
    } else if (how != "prompt") {
      throw UsageError("-E pr= wants N/prompt or N/noprompt, not '" + v + "'");
    }
  }
  int n = 0;
  // 0 is refused because page_size_ 0 means that paging is off. The members are set after this
  // last check, so a bad value changes none of them.
  if (!ParseInt(size, &n) || n <= 0) throw UsageError("-E pr= wants a page size above 0");
  page_size_ = n;
  page_critical_ = critical;
  page_prompt_ = prompt;
}

// -E [!]sss=[-]ATTR[:RULE][/[-]ATTR[:RULE]...], as the usual tool writes it.
bool Search::ParseSortExtension(const std::string& v) {
  // The '!' is cut off before the comparison, so "sss=" and "!sss=" take the same path. A text
  // that begins this way but has bad keys does not return false; SetSortKeys throws.
  bool critical = !v.empty() && v[0] == '!';
  std::string text = v.substr(critical ? 1 : 0);
  if (text.compare(0, 4, "sss=") != 0) return false;
  SetSortKeys("-E sss", text.substr(4), critical);
  return true;
}

// Serves -S and -E sss alike. Both write the same two members, so the later option replaces the
// earlier one, its criticality included.
void Search::SetSortKeys(const std::string& option, const std::string& keys, bool critical) {
  std::string list = keys;
  // The library separates keys by blanks, the options by '/': "sn/-cn" becomes "sn -cn".
  for (char& c : list) {
    if (c == '/') c = ' ';
  }
  LDAPSortKey** parsed = nullptr;
  // A list of blanks alone is refused before the library sees it. The parsed keys serve only as a
  // check and are freed at once; Run parses the stored text again when it has a session to build
  // the control for.
  if (list.find_first_not_of(' ') == std::string::npos ||
      ldap_create_sort_keylist(&parsed, list.c_str()) != LDAP_SUCCESS) {
    throw UsageError(option + " wants [-]ATTR[:RULE][/[-]ATTR[:RULE]...], not '" + keys + "'");
  }
  ldap_free_sort_keylist(parsed);
  sort_keys_ = list;
  sort_critical_ = critical;
}

void Search::ParseOption(const std::string& v) {
  // Without a '=' the name is the whole text and the value is empty, which then fails the checks
  // of either option.
  std::size_t eq = v.find('=');
  std::string name = v.substr(0, eq);
  std::string value = eq == std::string::npos ? "" : v.substr(eq + 1);
  if (name == "ldif_wrap" || name == "ldif-wrap") {
    int n = 0;
    if (value == "no") {
      wrap_ = 0;
    } else if (ParseInt(value, &n) && n >= 2) {
      wrap_ = static_cast<std::size_t>(n);
    } else {
      throw UsageError("-o ldif_wrap wants a width of 2 or more, or no");
    }
    return;
  }
  if (name == "nettimeout") {
    int n = 0;
    if (value == "none" || value == "max" || value == "infinity") {
      // 0 rather than -1: the caller chose to have no limit, and ApplySearchDefaults must not put
      // a default in its place.
      nettimeout_ = 0;
    } else if (ParseInt(value, &n) && n >= 0 && n <= 86400) {
      nettimeout_ = n;
    } else {
      throw UsageError("-o nettimeout wants seconds (0 to 86400) or none");
    }
    return;
  }
  throw UsageError("-o '" + v +
                   "' is not supported; -o takes nettimeout=SECONDS or ldif_wrap=N|no");
}

void Search::CheckArguments(Invocation& inv) {
  // As the usual search command decides: the first argument is the filter
  // when it begins with '(' or holds '=' ("(((bad" is a bad filter, not an
  // attribute list that widens the search to everything); otherwise it and
  // the rest are attribute names.
  const std::string first = inv.args.empty() ? "" : inv.args[0];
  if (!first.empty() && (first[0] == '(' || first.find('=') != std::string::npos)) {
    filter_ = first;
    filter_given_ = true;
    attrs_.assign(inv.args.begin() + 1, inv.args.end());
  } else {
    // The default is stored, but filter_given_ stays false, so that -f does not take it for a
    // pattern.
    filter_ = kDefaultFilter;
    attrs_ = inv.args;
  }
  // These three values are used only in a SASL bind, so without a mechanism they are refused
  // rather than silently dropped.
  if (mech_.empty() && (!authcid_.empty() || !authzid_.empty() || !realm_.empty())) {
    throw UsageError("-U, -X and -R go with -Y MECH");
  }
  // EXTERNAL and GSSAPI prove the identity by other means, a TLS certificate or a Kerberos ticket,
  // so they may go without a password. The mechanism's name is compared without regard to case.
  if (!authcid_.empty() && !inv.PasswordGiven() && strcasecmp(mech_.c_str(), "EXTERNAL") != 0 &&
      strcasecmp(mech_.c_str(), "GSSAPI") != 0) {
    throw UsageError("-U needs a password: -y FILE, -W or -w");
  }
  CheckSearchOptions(inv);
}

void Search::CheckSearchOptions(Invocation&) {
  if (keep_going_ && filter_file_.empty()) throw UsageError("-c goes with -f FILE");
  if (filter_file_.empty()) return;
  // "%s" alone is a pattern, not an attribute name.
  if (!filter_given_ && !attrs_.empty() && attrs_[0].find("%s") != std::string::npos) {
    filter_ = attrs_[0];
    filter_given_ = true;
    attrs_.erase(attrs_.begin());
  }
  // The pattern holds at most one %s and no other '%' (a '%' in a filter
  // is written \25).
  pattern_ = filter_given_ ? filter_ : "%s";
  std::size_t at = pattern_.find('%');
  std::size_t second = at == std::string::npos ? at : pattern_.find('%', at + 1);
  // In "(uid=%s)" the one '%' is at 5 and begins "%s", so it passes. "(cn=50%)" fails the first
  // test, and "(|(cn=%s)(uid=%s))" the second. FilterOfLine relies on this, since it replaces one
  // place only.
  if ((at != std::string::npos && pattern_.compare(at, 2, "%s") != 0) ||
      second != std::string::npos) {
    throw UsageError("the -f filter pattern '" + pattern_ +
                     "' may hold one %s and no other % (write \\25 for a %)");
  }
}

// A simple bind, or with -Y a SASL bind.  An authorisation identity or a
// realm reaches the plug-in as words of its argument text: the project's
// SASL plug-in is registered for the mechanism with them.
int Search::Bind(LDAP* ld, Invocation& inv) {
  if (mech_.empty()) {
    // An empty bind DN makes the bind anonymous, and then the password is left out too.
    return ldap_simple_bind_s(ld, inv.bind_dn.empty() ? nullptr : inv.bind_dn.c_str(),
                              inv.bind_dn.empty() ? nullptr : inv.password.text().c_str());
  }
  // Registration is needed only for these two values; a plain -Y leaves the choice of plug-in to
  // the library's configuration.
  if (!authzid_.empty() || !realm_.empty()) {
    if (!QUARN_HAVE_SASL_PLUGIN) {
      std::cerr << "quarn: -X and -R need the SASL plug-in, which is not built here\n";
      return LDAP_PLUGIN_NOT_LOADED;
    }
    std::string path = PluginLibraryPath("libquarnsasl.so");
    std::string words;
    if (!authzid_.empty()) words += "authzid=" + authzid_;
    // The blank is added only after an authzid: "authzid=u:ann realm=EXAMPLE", or just
    // "realm=EXAMPLE".
    if (!realm_.empty()) words += (words.empty() ? "realm=" : " realm=") + realm_;
    LDAPPluginDesc desc = {const_cast<char*>("sasl"), mech_.data(), path.data(),
                           const_cast<char*>("ldap_plugin_init"), words.data()};
    int rc = ldap_force_register_plugin(&desc);
    if (rc != LDAP_SUCCESS) {
      // The library loads plug-ins only from places nobody else can write.
      std::cerr << "quarn: the SASL plug-in " << path << " cannot be used: " << rc << " "
                << ldap_err2string(rc)
                << " (missing, or where others than root or you may change it)\n";
      return rc;
    }
  }
  // -U comes before -D. If both are empty, a null name is passed.
  const std::string& who = !authcid_.empty() ? authcid_ : inv.bind_dn;
  bool have_password = inv.PasswordGiven();
  // Points into the password's own memory, so Run may wipe it only after this function has
  // returned. A null pointer is passed when no password was given, which differs from an empty
  // one.
  struct berval cred = {inv.password.text().size(), inv.password.text().data()};
  return ldap_sasl_bind_s(ld, who.empty() ? nullptr : who.c_str(), mech_.c_str(),
                          have_password ? &cred : nullptr, nullptr, nullptr, nullptr);
}

// Fills what the command line left open and must run before the header is built and the session
// set up, as both read these members. A default is noted only when it is used.
void Search::ApplySearchDefaults(Invocation& inv) {
  if (!base_given_) {
    if (auto it = inv.defaults.find("BASE"); it != inv.defaults.end()) {
      base_ = it->second.value;
      inv.NoteDefault("BASE", it->second);
    }
  }
  if (timelimit_ < 0) {
    timelimit_ = 0;
    if (auto it = inv.defaults.find("TIMEOUT"); it != inv.defaults.end()) {
      int n = 0;
      // A default that is no number, or is negative, is passed over and the limit stays at 0, with
      // no error: a bad configuration file does not stop the search.
      if (ParseInt(it->second.value, &n) && n >= 0) {
        timelimit_ = n;
        inv.NoteDefault("TIMEOUT", it->second);
      }
    }
  }
  // Must be read before -1 is replaced by 0 below, or "not given" and "no limit" could no longer
  // be told apart.
  bool nettimeout_chosen = nettimeout_ >= 0;  // by -o nettimeout
  if (nettimeout_ < 0) {
    nettimeout_ = 0;
    if (auto it = inv.defaults.find("NETWORK_TIMEOUT"); it != inv.defaults.end()) {
      int n = 0;
      if (ParseInt(it->second.value, &n) && n >= 0 && n <= 86400) {
        nettimeout_ = n;
        nettimeout_chosen = true;
        inv.NoteDefault("NETWORK_TIMEOUT", it->second);
      }
    }
  }
  // --timeout bounds the bind and, without -o nettimeout, the connect.
  if (!nettimeout_chosen) nettimeout_ = inv.timeout;
}

SearchHeader Search::Header(const Invocation& inv) const {
  SearchHeader h;
  h.version = inv.selector == 1 ? 3 : 2;
  h.base = base_;
  h.scope = scope_;
  h.filter = filter_file_.empty() ? filter_ : pattern_;
  h.filter_is_pattern = !filter_file_.empty();
  h.attrs = attrs_;
  h.manage_dsait = manage_dsait_;
  h.page_size = page_size_;
  h.page_critical = page_critical_;
  h.sort = !sort_keys_.empty();
  h.sort_critical = sort_critical_;
  if (psearch_.on) h.more = PersistentSearchHeader(psearch_);
  return h;
}

std::string Search::FilterOfLine(const std::string& line) const {
  std::string filter = pattern_;
  // One replacement: a "%s" inside the line itself is not looked at again. A pattern without %s
  // gives the same filter for each line.
  if (std::size_t at = filter.find("%s"); at != std::string::npos) filter.replace(at, 2, line);
  return filter;
}

// The lines of -f: a file, or standard input for "-".  Reads them one at a
// time, so that a slow writer's lines are searched as they come.
class FilterLines {
 public:
  // in_ may point to the member file_, so an object must stay where it was made; the callers hold
  // it as a local or through a unique_ptr.
  explicit FilterLines(const std::string& path) {
    if (path == "-") {
      in_ = &std::cin;
    } else {
      file_.open(path);
      in_ = &file_;
    }
  }
  // Meant for the time right after construction, when a file that did not open has set the
  // stream's fail state. At the end of the input it turns false as well.
  bool ok() const { return static_cast<bool>(*in_); }
  bool Next(std::string* line) {
    if (!std::getline(*in_, *line)) return false;
    // Lines that end in CR LF would otherwise carry the CR into the filter.
    if (!line->empty() && line->back() == '\r') line->pop_back();
    return true;
  }

 private:
  std::ifstream file_;
  std::istream* in_;
};

// Prints what a search receives, counts it and shows the progress.
class Search::Printer : public SearchSink {
 public:
  Printer(const SearchOutput& out, bool persistent) : out_(out), persistent_(persistent) {}
  int OnEntry(LDAP* ld, LDAPMessage* e, std::string* why) override {
    std::string text;
    // The whole entry is formatted before anything is written, so an entry that fails leaves no
    // half-printed text, and no count, behind.
    if (int rc = out_.Entry(ld, e, &text, why); rc != LDAP_SUCCESS) return rc;
    // A persistent search says what changed before the entry.
    if (persistent_ && out_.Comments()) std::cout << EntryChangeComments(ld, e);
    std::cout << text << std::flush;
    ++responses;
    ++entries;
    progress.Count(text.size());
    return LDAP_SUCCESS;
  }
  std::vector<std::string> OnReference(LDAP* ld, LDAPMessage* ref) override {
    // The URLs go back to the caller as well as to the output, so that they can still be followed
    // when -C asks for it.
    std::vector<std::string> urls;
    std::cout << out_.Reference(ld, ref, &urls) << std::flush;
    ++responses;
    ++references;
    return urls;
  }
  void OnWait() override { progress.Waiting(); }
  void Say(const std::string& line) override {
    // The progress display shares standard error with these lines and is taken away first, so the
    // two do not mix.
    progress.Clear();
    std::cerr << line << "\n";
  }

  int responses = 0;
  int entries = 0;
  int references = 0;
  SearchProgress progress;

 private:
  const SearchOutput& out_;
  bool persistent_;
};

// -n: the header, and for -f the filter of each line, as a search would
// print them; nothing is sent.
int Search::ShowWhatWouldBeDone(const Invocation& inv) {
  if (inv.verbose > 0) {
    std::cerr << "quarn: -n: would search " << inv.ServerText() << " "
              << (inv.bind_dn.empty() ? std::string("anonymously") : "as " + inv.bind_dn)
              << (mech_.empty() ? "" : " with SASL " + mech_) << "\n";
  }
  std::cout << out_->Header(Header(inv));
  if (filter_file_.empty()) return std::cout.good() ? kExitOk : kExitError;
  FilterLines lines(filter_file_);
  if (!lines.ok()) {
    std::cerr << "quarn: cannot read " << filter_file_ << "\n";
    return kExitError;
  }
  std::string line;
  for (bool first = true; lines.Next(&line); first = false) {
    // The blank line goes between filters, not after the last one, the same as in Run's loop.
    if (!first) std::cout << "\n";
    std::cout << out_->FilterLine(FilterOfLine(line));
  }
  return std::cout.good() ? kExitOk : kExitError;
}

// Asks whether to fetch the next page, when a terminal is there to answer.
bool AskForNextPage(int size) {
  // The terminal is opened by name because standard input may be the file of -f and standard
  // output may be redirected. Where there is none, the pages follow without a question.
  FILE* tty = fopen("/dev/tty", "r+");
  if (tty == nullptr) return true;
  std::fprintf(tty, "Press [size] Enter for the next {%d|size} entries.\n", size);
  // Brings the prompt out, and C requires a flush between writing to a stream and reading from it.
  std::fflush(tty);
  int c = fgetc(tty);
  // The first character decides: q, n or the end of the input stops, anything else goes on. The
  // rest of the line is then read away so it cannot answer the next question.
  bool go_on = c != EOF && c != 'q' && c != 'n';
  while (c != EOF && c != '\n') c = fgetc(tty);
  fclose(tty);
  return go_on;
}

int Search::SearchOnce(LDAP* ld, Invocation& inv, const std::string& filter) {
  const std::string server = ConnectedServer(ld, inv.urls);
  Printer printer(*out_, psearch_.on);
  SearchRequest request;
  request.base = base_;
  request.scope = scope_;
  request.filter = filter;
  request.attrs = attrs_;
  request.attrs_only = attrs_only_;
  request.sizelimit = sizelimit_;
  request.timelimit = timelimit_;
  // A persistent search waits for the next change without a limit.
  request.wait_seconds = psearch_.on ? 0 : inv.timeout;
  struct berval* cookie = nullptr;
  // Holds the address of the variable, not the cookie, because the loop replaces the cookie on
  // each page: it frees whichever is current when the function returns.
  struct CookieFree {
    struct berval** c;
    ~CookieFree() {
      if (*c != nullptr) ber_bvfree(*c);
    }
  } cookie_owner{&cookie};
  std::vector<std::string> unfollowed;
  int final_code = LDAP_SUCCESS;
  std::string final_matched, final_text;
  std::vector<std::string> final_referrals;
  for (bool more = true; more;) {
    more = false;
    // Made anew on each page, since the control carries the cookie. It is freed at the end of the
    // round, which is why request.controls is set afresh from controls_ each time.
    ControlPtr page;
    if (page_size_ > 0) {
      LDAPControl* c = nullptr;
      // On the first page the cookie is null, which asks the server for the start of the result.
      int rc = ldap_create_page_control(ld, static_cast<unsigned long>(page_size_), cookie,
                                        page_critical_ ? 1 : 0, &c);
      if (rc != LDAP_SUCCESS) return ReportLdapError("search", rc, server);
      page.reset(c);
    }
    request.controls = controls_;
    if (page) request.controls.push_back(page.get());
    SearchEnd end;
    int rc = StreamSearch(ld, request, printer, &end);
    if (rc == LDAP_FILTER_ERROR && end.msgid < 0) {
      // Nothing was sent: the library refuses the filter before the request.
      return ReportLdapError("search", rc, server, "", "",
                             std::to_string(rc) + " " + ldap_err2string(rc) + ": " + filter);
    }
    // Here the search broke off without a usable result from the server, so no result lines or
    // totals follow. A result that carries an error code is handled below.
    if (rc != LDAP_SUCCESS) {
      printer.progress.Clear();
      std::string where = ConnectedServer(ld, inv.urls);
      if (!end.failure.empty()) return ReportLdapError("search", rc, where, "", "", end.failure);
      return ReportSessionError("search", ld, rc, where);
    }
    // The final message of a search counts as a response too. Two pages of 100 and 20 entries with
    // no references make 122 responses and 120 entries.
    ++printer.responses;
    if (chase_) {
      ReferralChaser chaser(inv, request, printer);
      // The referral comes before the references, because FollowReferral may change `end`, which
      // FollowReferences and the result lines then read.
      if (end.code == LDAP_REFERRAL && !end.referrals.empty()) chaser.FollowReferral(&end);
      std::vector<std::string> missed;
      chaser.FollowReferences(end, &missed);
      if (!missed.empty()) {
        // As the library reports references it could not follow: after a
        // "Referral:" line, one URL a line.
        std::string list;
        for (const std::string& url : missed) list += (list.empty() ? "" : "\n") + url;
        end.text += (end.text.empty() ? "" : "\n") + std::string("Referral:\n") + list;
        // Collected over all pages, as the exit status is settled only after the last one.
        unfollowed.insert(unfollowed.end(), missed.begin(), missed.end());
      }
    }
    printer.progress.Clear();
    SearchResultLines lines;
    lines.msgid = end.msgid;
    lines.code = end.code;
    lines.matched = end.matched;
    lines.text = end.text;
    lines.referrals = end.referrals;
    lines.controls = end.controls.get();
    std::cout << out_->Result(ld, lines) << std::flush;
    final_code = end.code;
    final_matched = end.matched;
    final_text = end.text;
    final_referrals = end.referrals;
    // Only a successful page can have a successor. So the final_ values of the last page speak for
    // the whole search: each page before it ended in success.
    if (page_size_ > 0 && end.code == LDAP_SUCCESS) {
      if (cookie != nullptr) {
        // The old cookie has served its page and is released before the parse call stores the new
        // one in the same variable.
        ber_bvfree(cookie);
        cookie = nullptr;
      }
      unsigned long total = 0;
      // An empty cookie is the server's sign that this was the last page. A result without a
      // readable page control ends the loop as well.
      if (ldap_parse_page_control(ld, end.controls.get(), &total, &cookie) == LDAP_SUCCESS &&
          cookie != nullptr && cookie->bv_len > 0) {
        more = !page_prompt_ || AskForNextPage(page_size_);
      }
      if (more) {
        printer.progress.NextPage();
        // Each page has the head the usual tool gives it.
        if (filter_file_.empty()) std::cout << out_->Header(Header(inv)) << std::flush;
      }
    }
  }
  std::cout << out_->Totals(printer.responses, printer.entries, printer.references) << std::flush;
  // The server's error takes precedence over references that were not followed, as there can be
  // just one exit status.
  if (final_code != LDAP_SUCCESS) {
    // Without result lines the referral's URLs are shown here.
    if (!out_->ResultLines()) {
      for (const std::string& url : final_referrals)
        std::cerr << "quarn: referral: " << url << "\n";
    }
    return ReportLdapError("search", final_code, ConnectedServer(ld, inv.urls), final_text,
                           final_matched);
  }
  if (!unfollowed.empty()) {
    std::cerr << "quarn: search incomplete: " << unfollowed.size() << " of the references could "
              << "not be followed\n";
    return LDAP_PARTIAL_RESULTS;
  }
  // Output is checked at the very end: a full disk or a closed pipe makes the command fail
  // although the search itself went well.
  return std::cout.good() ? kExitOk : kExitError;
}

int Search::Run(Invocation& inv) {
  ApplySearchDefaults(inv);
  out_ = std::make_unique<SearchOutput>(ldif_level_, wrap_, attrs_only_, value_files_);
  if (dry_run_) return ShowWhatWouldBeDone(inv);
  std::unique_ptr<FilterLines> lines;
  // Opened before the session, so that an unreadable file ends the command before any server is
  // contacted.
  if (!filter_file_.empty()) {
    lines = std::make_unique<FilterLines>(filter_file_);
    if (!lines->ok()) {
      std::cerr << "quarn: cannot read " << filter_file_ << "\n";
      return kExitError;
    }
  }
  const std::string server = inv.ServerText();
  LDAP* raw = nullptr;
  int reason = 0;
  int rc = InitializeSession(inv, &raw, &reason);
  // A reason other than 0, or a code in the library's range for TLS errors, marks a failure in
  // setting up TLS, which gets its own report; other codes are plain LDAP errors.
  if (rc != LDAP_SUCCESS && (reason != 0 || (rc >= LDAP_SSL_ALREADY_INITIALIZED &&
                                             rc <= LDAP_SSL_PASSWORD_NOT_SPECIFIED))) {
    return ReportTlsSetupFailure(rc, reason, server);
  }
  if (rc != LDAP_SUCCESS) return ReportLdapError("initialize", rc, server);
  SessionPtr session(raw);
  LDAP* ld = raw;
  int version = inv.selector == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  // Passed like the size limit: by pointer on version 3, as the value on 2.
  auto set_seconds = [ld, version](int option, const int& seconds) {
    const void* arg = version == LDAP_VERSION3
                          ? static_cast<const void*>(&seconds)
                          : reinterpret_cast<const void*>(static_cast<intptr_t>(seconds));
    ldap_set_option(ld, option, arg);
  };
  // Options are set only for values above 0, since 0 stands for "no limit" and then the library
  // keeps its own setting.
  if (nettimeout_ > 0) set_seconds(LDAP_OPT_NETWORK_TIMEOUT, nettimeout_);
  if (inv.timeout > 0) set_seconds(LDAP_OPT_TIMEOUT, inv.timeout);
  // -C follows references here, where the reason one cannot be followed is
  // known; the library is asked to follow none.
  ldap_set_option(ld, LDAP_OPT_REFERRALS, LDAP_OPT_OFF);
  // Comes before the bind, so that with -Z the password travels over TLS; a failure here ends the
  // run with nothing sent in the clear.
  rc = StartTlsIfAsked(inv, ld);
  if (rc != LDAP_SUCCESS) return ReportStartTlsFailure(ld, rc, server);
  rc = Bind(ld, inv);
  // Wiped right after the bind and ahead of the error checks, so it is gone on each path from
  // here. Nothing below logs in with it.
  inv.password.Wipe();
  // The handshake can fail as late as the bind and then has a report of its own, not that of a
  // refused login.
  if (rc == LDAP_SSL_HANDSHAKE_FAILED) {
    return ReportHandshakeFailure("bind", ld, rc, ConnectedServer(ld, inv.urls));
  }
  if (rc != LDAP_SUCCESS) return ReportSessionError("bind", ld, rc, ConnectedServer(ld, inv.urls));

  // These own the controls, while controls_ holds the bare pointers. They must stay in scope until
  // the last SearchOnce below has returned.
  ControlPtr manage, sort;
  if (manage_dsait_ > 0) {
    manage.reset(ldap_alloc_control(kManageDsaItOid, 0, nullptr, manage_dsait_ > 1));
    if (!manage) return ReportLdapError("search", LDAP_NO_MEMORY, server);
    controls_.push_back(manage.get());
  }
  if (!sort_keys_.empty()) {
    LDAPSortKey** keys = nullptr;
    LDAPControl* c = nullptr;
    rc = ldap_create_sort_keylist(&keys, sort_keys_.c_str());
    SortKeysPtr keys_owner(keys);
    // The key list is needed only until the control is built from it; keys_owner frees it at the
    // end of this block.
    if (rc == LDAP_SUCCESS) rc = ldap_create_sort_control(ld, keys, sort_critical_ ? 1 : 0, &c);
    if (rc != LDAP_SUCCESS) return ReportLdapError("search", rc, server);
    sort.reset(c);
    controls_.push_back(sort.get());
  }
  ControlPtr persistent;
  if (psearch_.on) {
    persistent.reset(PersistentSearchControl(ld, psearch_, &rc));
    if (!persistent) return ReportLdapError("search", rc, server);
    controls_.push_back(persistent.get());
  }

  // Printed once the bind and the controls have worked, so a failed setup leaves standard output
  // empty.
  std::cout << out_->Header(Header(inv)) << std::flush;
  if (!lines) return SearchOnce(ld, inv, filter_);
  // -f: one search per line; the first failure ends them unless -c.
  int status = kExitOk;
  std::string line;
  for (bool first = true; lines->Next(&line); first = false) {
    if (!first) std::cout << "\n";
    std::string filter = FilterOfLine(line);
    std::cout << out_->FilterLine(filter) << std::flush;
    int s = SearchOnce(ld, inv, filter);
    if (s == kExitOk) continue;
    // The first failure is kept: with -c, searches that end in 0, 5 and 7 give 5. Without -c the
    // loop stops after the second one.
    if (status == kExitOk) status = s;
    if (!keep_going_) break;
  }
  return status;
}

// `make` returns a new Search each time, so the counting options begin at 0 and controls_ is empty
// when Run starts to fill it.
QUARN_REGISTER_SUBCOMMAND({
    .name = "search",
    .rank = 80,
    .synopsis = "search [FILTER [ATTR...]]",
    .summary = "plain LDAP search through libquarnldap, printed as LDIF",
    .help = "Usage: quarn search [OPTIONS] [-b BASE] [-s base|one|sub] [FILTER [ATTR...]]\n"
            "Searches through libquarnldap and prints the entries as LDIF as they arrive\n"
            "(values that are not plain text in base64), with the usual search command's\n"
            "comments unless -LL.  FILTER defaults to (objectclass=*), the scope to sub,\n"
            "BASE to BASE of ldap.conf, else the empty DN.  FILTER is the first argument\n"
            "when it begins with ( or holds =; otherwise every argument is an attribute\n"
            "name.  A bad filter exits 87 and nothing is searched.  References are printed\n"
            "(as comments under -L), not followed, unless -C, which follows them itself\n"
            "and names on standard error any it cannot (exit 9).  With -f the filter is a\n"
            "pattern whose %s each line of the file replaces.  On a terminal a long search\n"
            "shows its progress on standard error.  The plug-in is not used, so --driver,\n"
            "--policy, --plugin, --cache-dir, --no-cache, --format and --out are refused.\n"
            "With ldaps:// URLs or -Z the session runs\n"
            "over TLS and the server is verified against the key database (--keydb).\n"
            "With -Y MECH the bind is a SASL bind through the plug-in that zotldap.conf\n"
            "($ZOTLDAP_CONF) names for MECH; without one it goes to the server as a\n"
            "protocol SASL bind.  -X and -R register the project's SASL plug-in for MECH\n"
            "with those words instead.  The retrievals take no -Y: the host's connection\n"
            "record has no SASL mechanism.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Search); },
});

}  // namespace
}  // namespace quarn::tool
