// search: a plain LDAP search through libquarnldap, printed as LDIF the way
// the usual LDAP search command prints it, entry by entry as they arrive.
#include <ldap.h>
#include <ldap_plugin.h>
#include <string.h>
#include <strings.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/quarn/codec.h"
#include "tools/quarn/command.h"
#include "tools/quarn/errors.h"
#include "tools/quarn/plugin.h"
#include "tools/quarn/psearch.h"
#include "tools/quarn/tls.h"

namespace quarn::tool {
namespace {

constexpr char kManageDsaItOid[] = "2.16.840.1.113730.3.4.2";
constexpr char kPagedResultsOid[] = "1.2.840.113556.1.4.319";
// The filter the usual search command prints and sends when none is given.
constexpr char kDefaultFilter[] = "(objectclass=*)";

struct MemFree {
  void operator()(char* p) const { ldap_memfree(p); }
};
using LdapString = std::unique_ptr<char, MemFree>;
struct MessageFree {
  void operator()(LDAPMessage* m) const { ldap_msgfree(m); }
};
using MessagePtr = std::unique_ptr<LDAPMessage, MessageFree>;
struct ControlsFree {
  void operator()(LDAPControl** c) const { ldap_controls_free(c); }
};
using ControlsPtr = std::unique_ptr<LDAPControl*, ControlsFree>;
struct ControlFree {
  void operator()(LDAPControl* c) const { ldap_control_free(c); }
};
using ControlPtr = std::unique_ptr<LDAPControl, ControlFree>;
struct ValuesFree {
  void operator()(char** v) const { ldap_value_free(v); }
};
using ValuesPtr = std::unique_ptr<char*, ValuesFree>;

// A limit: a number of 0 or more, or none/max/unlimited for 0.
int ParseLimit(const std::string& option, const std::string& v) {
  if (v == "none" || v == "max" || v == "unlimited") return 0;
  int n = 0;
  if (!ParseInt(v, &n) || n < 0) throw UsageError(option + " wants a number of 0 or more");
  return n;
}

// Entries and bytes so far on standard error, when it is a terminal and
// the retrieval takes longer than a moment.
class Progress {
 public:
  Progress() : on_(isatty(STDERR_FILENO) == 1), start_(Clock::now()), last_(start_) {}
  ~Progress() { Clear(); }
  void Count(std::size_t bytes) {
    ++entries_;
    bytes_ += bytes;
    if (!on_) return;
    Clock::time_point now = Clock::now();
    if (now - start_ < std::chrono::seconds(1) || now - last_ < std::chrono::milliseconds(250)) {
      return;
    }
    last_ = now;
    std::fprintf(stderr, "\r%zu entries, %zu bytes so far", entries_, bytes_);
    std::fflush(stderr);
    shown_ = true;
  }
  void Clear() {
    if (!shown_) return;
    std::fputs("\r\033[K", stderr);
    std::fflush(stderr);
    shown_ = false;
  }

 private:
  using Clock = std::chrono::steady_clock;
  bool on_;
  bool shown_ = false;
  std::size_t entries_ = 0;
  std::size_t bytes_ = 0;
  Clock::time_point start_;
  Clock::time_point last_;
};

class Search : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kTlsGroup; }
  const char* options_heading() const override { return "Search options:"; }
  std::vector<OptionSpec> options() override;
  void CheckArguments(Invocation& inv) override;
  int Run(Invocation& inv) override;

 private:
  // How much beside the entries is printed: 0 extended LDIF with comments
  // and the result, 1 (-L) LDIF version 1 with comments, 2 (-LL) without
  // comments, 3 (-LLL) without the version line.
  bool Comments() const { return ldif_level_ < 2; }
  bool ResultLines() const { return ldif_level_ == 0; }
  void ParseExtension(const std::string& v);
  void ParseOption(const std::string& v);
  void PrintHeader(const Invocation& inv) const;
  // Prints one entry; returns the bytes written, or -1 (nothing printed)
  // when the entry cannot be decoded.
  long PrintEntry(LDAP* ld, LDAPMessage* e);
  void PrintReference(LDAP* ld, LDAPMessage* ref);
  bool NextPage();
  // A value that becomes a word of the plug-in's argument text.
  static std::string Word(const std::string& v, const char* option) {
    if (v.empty() || v.find_first_of(" \t\n") != std::string::npos) {
      throw UsageError(std::string(option) + " wants a value without blanks");
    }
    return v;
  }
  int Bind(LDAP* ld, Invocation& inv);

  std::string base_;
  bool base_given_ = false;
  int scope_ = LDAP_SCOPE_SUBTREE;
  int ldif_level_ = 0;
  int sizelimit_ = 0;
  int timelimit_ = -1;  // -1: TIMEOUT of the defaults, else none
  int page_size_ = 0;
  bool page_critical_ = false;
  bool page_prompt_ = true;
  int manage_dsait_ = 0;      // 1 -M, 2 -MM (critical)
  PersistentSearch psearch_;  // -E [!]ps=
  bool chase_ = false;
  std::size_t wrap_ = kLdifWidth;
  int nettimeout_ = -1;  // -1: NETWORK_TIMEOUT of the defaults, else none
  std::string filter_;
  bool filter_given_ = false;
  std::vector<std::string> attrs_;
  int responses_ = 0;
  int entries_ = 0;
  int references_ = 0;
  std::string mech_;
  std::string authcid_;
  std::string authzid_;
  std::string realm_;
};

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
       "asked to go on\nunless noprompt; -E [!]ps=TYPES/CHANGESONLY/RETURNECS:\npersistent "
       "search, open until interrupted (TYPES any or\nadd,delete,modify,modrdn; 1 or 0)",
       [this](Invocation&, const std::string& v) { ParseExtension(v); }},
      {nullptr, 'M', nullptr, "ManageDsaIT control (-MM: critical)",
       [this](Invocation&, const std::string&) {
         if (manage_dsait_ < 2) ++manage_dsait_;
       }},
      {nullptr, 'C', nullptr, "chase referrals (default: print them as ref: lines)",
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
  std::string text = v;
  bool critical = !text.empty() && text[0] == '!';
  if (critical) text.erase(0, 1);
  if (text == "ps" || text.compare(0, 3, "ps=") == 0) {
    psearch_ = ParsePersistentSearch(text.size() > 3 ? text.substr(3) : "", critical);
    return;
  }
  if (text.compare(0, 3, "pr=") != 0) {
    throw UsageError("-E '" + v +
                     "' is not supported; -E takes [!]pr=N[/prompt|noprompt] or [!]ps=...");
  }
  std::string size = text.substr(3);
  bool prompt = true;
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
  if (!ParseInt(size, &n) || n <= 0) throw UsageError("-E pr= wants a page size above 0");
  page_size_ = n;
  page_critical_ = critical;
  page_prompt_ = prompt;
}

void Search::ParseOption(const std::string& v) {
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
    filter_ = kDefaultFilter;
    attrs_ = inv.args;
  }
  if (mech_.empty() && (!authcid_.empty() || !authzid_.empty() || !realm_.empty())) {
    throw UsageError("-U, -X and -R go with -Y MECH");
  }
  if (!authcid_.empty() && !inv.prompt && inv.password_file.empty() &&
      strcasecmp(mech_.c_str(), "EXTERNAL") != 0 && strcasecmp(mech_.c_str(), "GSSAPI") != 0) {
    throw UsageError("-U needs a password: -y FILE or -W");
  }
}

// A simple bind, or with -Y a SASL bind.  An authorisation identity or a
// realm reaches the plug-in as words of its argument text: the project's
// SASL plug-in is registered for the mechanism with them.
int Search::Bind(LDAP* ld, Invocation& inv) {
  if (mech_.empty()) {
    return ldap_simple_bind_s(ld, inv.bind_dn.empty() ? nullptr : inv.bind_dn.c_str(),
                              inv.bind_dn.empty() ? nullptr : inv.password.text().c_str());
  }
  if (!authzid_.empty() || !realm_.empty()) {
    if (!QUARN_HAVE_SASL_PLUGIN) {
      std::cerr << "quarn: -X and -R need the SASL plug-in, which is not built here\n";
      return LDAP_PLUGIN_NOT_LOADED;
    }
    std::string path = PluginLibraryPath("libquarnsasl.so");
    std::string words;
    if (!authzid_.empty()) words += "authzid=" + authzid_;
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
  const std::string& who = !authcid_.empty() ? authcid_ : inv.bind_dn;
  bool have_password = inv.prompt || !inv.password_file.empty();
  struct berval cred = {inv.password.text().size(), inv.password.text().data()};
  return ldap_sasl_bind_s(ld, who.empty() ? nullptr : who.c_str(), mech_.c_str(),
                          have_password ? &cred : nullptr, nullptr, nullptr, nullptr);
}

// The comment line before an entry: the DN's values, ", " between RDNs and
// "." between the domain components of a run of dc= RDNs ("Carol Cole, PKI,
// example.com"), as the usual search command writes it.
std::string FriendlyName(const std::string& dn) {
  ValuesPtr rdns(ldap_explode_dn(dn.c_str(), 0));
  if (!rdns) return dn;
  std::string out;
  bool last_dc = false;
  for (char** r = rdns.get(); *r != nullptr; ++r) {
    std::string rdn = *r;
    std::size_t eq = rdn.find('=');
    std::string type = rdn.substr(0, eq);
    std::string value = eq == std::string::npos ? rdn : rdn.substr(eq + 1);
    bool dc = strcasecmp(type.c_str(), "dc") == 0;
    if (!out.empty()) out += dc && last_dc ? "." : ", ";
    out += value;
    last_dc = dc;
  }
  return out;
}

const char* ScopeName(int scope) {
  switch (scope) {
    case LDAP_SCOPE_BASE:
      return "baseObject";
    case LDAP_SCOPE_ONELEVEL:
      return "oneLevel";
    default:
      return "subtree";
  }
}

void Search::PrintHeader(const Invocation& inv) const {
  std::string out;
  if (ldif_level_ == 0) out += "# extended LDIF\n";
  if (ldif_level_ >= 1 && ldif_level_ <= 2) out += "version: 1\n\n";
  if (Comments()) {
    out += "#\n# LDAPv" + std::string(inv.selector == 1 ? "3" : "2") + "\n";
    out += "# base <" + base_ + "> with scope " + ScopeName(scope_) + "\n";
    out += "# filter: " + filter_ + "\n";
    out += "# requesting: ";
    if (attrs_.empty()) out += "ALL";
    for (const std::string& a : attrs_) out += a + " ";
    out += "\n";
    if (page_size_ > 0) {
      out += std::string("# with pagedResults ") + (page_critical_ ? "critical " : "") +
             "control: size=" + std::to_string(page_size_) + "\n";
    }
    if (manage_dsait_ > 0) {
      out +=
          std::string("# with manageDSAit ") + (manage_dsait_ > 1 ? "critical " : "") + "control\n";
    }
    if (psearch_.on) out += PersistentSearchHeader(psearch_);
    out += "#\n\n";
  }
  std::cout << out << std::flush;
}

// Prints one entry at once; returns the bytes written.
long Search::PrintEntry(LDAP* ld, LDAPMessage* e) {
  std::string out;
  LdapString dn(ldap_get_dn(ld, e));
  if (dn == nullptr && ldap_get_errno(ld) == LDAP_DECODING_ERROR) return -1;
  std::string dn_text = dn ? dn.get() : "";
  if (Comments()) out += dn_text.empty() ? "#\n" : "# " + FriendlyName(dn_text) + "\n";
  out += LdifLine("dn", reinterpret_cast<const uint8_t*>(dn_text.data()), dn_text.size(), wrap_);
  BerElement* ber = nullptr;
  struct StateFree {
    void operator()(BerElement* b) const { ldap_ber_free(b, 0); }
  };
  LdapString name(ldap_first_attribute(ld, e, &ber));
  std::unique_ptr<BerElement, StateFree> state(ber);
  for (; name != nullptr; name.reset(ldap_next_attribute(ld, e, ber))) {
    struct BervalsFree {
      void operator()(struct berval** v) const { ldap_value_free_len(v); }
    };
    std::unique_ptr<struct berval*, BervalsFree> vals(ldap_get_values_len(ld, e, name.get()));
    if (vals == nullptr && ldap_get_errno(ld) == LDAP_DECODING_ERROR) return -1;
    for (struct berval** v = vals.get(); v != nullptr && *v != nullptr; ++v) {
      out +=
          LdifLine(name.get(), reinterpret_cast<const uint8_t*>((*v)->bv_val), (*v)->bv_len, wrap_);
    }
  }
  // The walk also ends at an attribute that cannot be decoded.
  if (ldap_get_errno(ld) == LDAP_DECODING_ERROR) return -1;
  out += "\n";
  std::cout << out << std::flush;
  return static_cast<long>(out.size());
}

void Search::PrintReference(LDAP* ld, LDAPMessage* ref) {
  char** urls = nullptr;
  std::string out = Comments() ? "# search reference\n" : "";
  if (ldap_parse_reference(ld, ref, &urls, nullptr, 0) == LDAP_SUCCESS) {
    ValuesPtr owner(urls);
    for (char** u = urls; u != nullptr && *u != nullptr; ++u) {
      out += LdifLine("ref", reinterpret_cast<const uint8_t*>(*u), strlen(*u), wrap_);
    }
  }
  std::cout << out << "\n" << std::flush;
}

// Asks whether to fetch the next page, when a terminal is there to answer.
bool AskForNextPage(int size) {
  FILE* tty = fopen("/dev/tty", "r+");
  if (tty == nullptr) return true;
  std::fprintf(tty, "Press [size] Enter for the next {%d|size} entries.\n", size);
  std::fflush(tty);
  int c = fgetc(tty);
  bool go_on = c != EOF && c != 'q' && c != 'n';
  while (c != EOF && c != '\n') c = fgetc(tty);
  fclose(tty);
  return go_on;
}

int Search::Run(Invocation& inv) {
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
      if (ParseInt(it->second.value, &n) && n >= 0) {
        timelimit_ = n;
        inv.NoteDefault("TIMEOUT", it->second);
      }
    }
  }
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
  const std::string server = inv.ServerText();
  LDAP* raw = nullptr;
  int reason = 0;
  int rc = InitializeSession(inv, &raw, &reason);
  if (rc != LDAP_SUCCESS && (reason != 0 || (rc >= LDAP_SSL_ALREADY_INITIALIZED &&
                                             rc <= LDAP_SSL_PASSWORD_NOT_SPECIFIED))) {
    return ReportTlsSetupFailure(rc, reason, server);
  }
  if (rc != LDAP_SUCCESS) return ReportLdapError("initialize", rc, server);
  std::unique_ptr<LDAP, int (*)(LDAP*)> session(raw, &ldap_unbind);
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
  // --timeout bounds the bind and, without -o nettimeout, the connect.
  if (!nettimeout_chosen) nettimeout_ = inv.timeout;
  if (nettimeout_ > 0) set_seconds(LDAP_OPT_NETWORK_TIMEOUT, nettimeout_);
  if (inv.timeout > 0) set_seconds(LDAP_OPT_TIMEOUT, inv.timeout);
  ldap_set_option(ld, LDAP_OPT_REFERRALS, chase_ ? LDAP_OPT_ON : LDAP_OPT_OFF);
  rc = StartTlsIfAsked(inv, ld);
  if (rc != LDAP_SUCCESS) return ReportStartTlsFailure(ld, rc, server);
  rc = Bind(ld, inv);
  inv.password.Wipe();
  if (rc == LDAP_SSL_HANDSHAKE_FAILED) {
    return ReportHandshakeFailure("bind", ld, rc, ConnectedServer(ld, inv.urls));
  }
  if (rc != LDAP_SUCCESS) return ReportSessionError("bind", ld, rc, ConnectedServer(ld, inv.urls));

  std::vector<char*> attrs;
  for (std::string& a : attrs_) attrs.push_back(a.data());
  attrs.push_back(nullptr);
  PrintHeader(inv);

  ControlPtr manage;
  if (manage_dsait_ > 0) {
    manage.reset(ldap_alloc_control(kManageDsaItOid, 0, nullptr, manage_dsait_ > 1));
    if (!manage) return ReportLdapError("search", LDAP_NO_MEMORY, server);
  }
  ControlPtr persistent;
  if (psearch_.on) {
    persistent.reset(PersistentSearchControl(ld, psearch_, &rc));
    if (!persistent) return ReportLdapError("search", rc, server);
  }
  struct berval* cookie = nullptr;
  struct CookieFree {
    struct berval** c;
    ~CookieFree() {
      if (*c != nullptr) ber_bvfree(*c);
    }
  } cookie_owner{&cookie};
  Progress progress;
  int final_rc = LDAP_SUCCESS;
  std::string final_matched, final_text;
  for (bool more = true; more;) {
    more = false;
    ControlPtr page;
    if (page_size_ > 0) {
      LDAPControl* c = nullptr;
      rc = ldap_create_page_control(ld, static_cast<unsigned long>(page_size_), cookie,
                                    page_critical_ ? 1 : 0, &c);
      if (rc != LDAP_SUCCESS) return ReportLdapError("search", rc, server);
      page.reset(c);
    }
    std::vector<LDAPControl*> controls;
    if (manage) controls.push_back(manage.get());
    if (page) controls.push_back(page.get());
    if (persistent) controls.push_back(persistent.get());
    controls.push_back(nullptr);
    struct timeval limit = {timelimit_, 0};
    int msgid = -1;
    rc = ldap_search_ext(ld, base_.c_str(), scope_, filter_.c_str(),
                         attrs_.empty() ? nullptr : attrs.data(), 0,
                         controls.size() > 1 ? controls.data() : nullptr, nullptr,
                         timelimit_ > 0 ? &limit : nullptr, sizelimit_, &msgid);
    if (rc == LDAP_FILTER_ERROR) {
      // Nothing was sent: the library refuses the filter before the request.
      return ReportLdapError("search", rc, server, "", "",
                             std::to_string(rc) + " " + ldap_err2string(rc) + ": " + filter_);
    }
    if (rc != LDAP_SUCCESS)
      return ReportSessionError("search", ld, rc, ConnectedServer(ld, inv.urls));
    for (;;) {
      LDAPMessage* m = nullptr;
      // --timeout bounds each wait: a server that stops answering ends the
      // search with 85 however long it streamed before.  A persistent
      // search waits for the next change without a limit.
      struct timeval wait = {inv.timeout, 0};
      bool bounded = inv.timeout > 0 && !psearch_.on;
      int type = ldap_result(ld, msgid, LDAP_MSG_ONE, bounded ? &wait : nullptr, &m);
      MessagePtr msg(m);
      if (type == 0) {
        progress.Clear();
        ldap_abandon_ext(ld, msgid, nullptr, nullptr);
        return ReportSessionError("search", ld, LDAP_TIMEOUT, ConnectedServer(ld, inv.urls));
      }
      if (type < 0) {
        progress.Clear();
        int err = ldap_get_errno(ld);
        return ReportSessionError("search", ld, err != 0 ? err : LDAP_LOCAL_ERROR,
                                  ConnectedServer(ld, inv.urls));
      }
      ++responses_;
      if (type == LDAP_RES_SEARCH_ENTRY) {
        ++entries_;
        if (psearch_.on && Comments()) std::cout << EntryChangeComments(ld, msg.get());
        long printed = PrintEntry(ld, msg.get());
        if (printed < 0) {
          progress.Clear();
          ldap_abandon_ext(ld, msgid, nullptr, nullptr);
          return ReportLdapError("search", LDAP_DECODING_ERROR, ConnectedServer(ld, inv.urls), "",
                                 "", "an entry from the server cannot be decoded");
        }
        progress.Count(static_cast<std::size_t>(printed));
        continue;
      }
      if (type == LDAP_RES_SEARCH_REFERENCE) {
        ++references_;
        PrintReference(ld, msg.get());
        continue;
      }
      if (type != LDAP_RES_SEARCH_RESULT) continue;
      progress.Clear();
      int code = LDAP_SUCCESS;
      char* matched = nullptr;
      char* text = nullptr;
      char** referrals = nullptr;
      LDAPControl** response = nullptr;
      rc = ldap_parse_result(ld, msg.get(), &code, &matched, &text, &referrals, &response, 0);
      LdapString matched_owner(matched), text_owner(text);
      ValuesPtr referrals_owner(referrals);
      ControlsPtr response_owner(response);
      if (rc != LDAP_SUCCESS)
        return ReportSessionError("search", ld, rc, ConnectedServer(ld, inv.urls));
      std::string out;
      if (Comments()) out += "# search result\n";
      if (ResultLines()) {
        const char* t = ldap_err2string(code);
        out += "search: " + std::to_string(msgid) + "\n";
        out += "result: " + std::to_string(code) + " " + (t != nullptr ? t : "") + "\n";
        if (matched != nullptr && *matched != '\0')
          out += "matchedDN: " + std::string(matched) + "\n";
        if (text != nullptr && *text != '\0') out += "text: " + std::string(text) + "\n";
      }
      for (char** r = referrals; r != nullptr && *r != nullptr; ++r) {
        out += LdifLine("ref", reinterpret_cast<const uint8_t*>(*r), strlen(*r), wrap_);
      }
      if (Comments() || referrals != nullptr) out += "\n";
      std::cout << out << std::flush;
      final_rc = code;
      final_matched = matched != nullptr ? matched : "";
      final_text = text != nullptr ? text : "";
      if (page_size_ > 0 && code == LDAP_SUCCESS) {
        if (cookie != nullptr) {
          ber_bvfree(cookie);
          cookie = nullptr;
        }
        unsigned long total = 0;
        if (ldap_parse_page_control(ld, response, &total, &cookie) == LDAP_SUCCESS &&
            cookie != nullptr && cookie->bv_len > 0) {
          more = !page_prompt_ || AskForNextPage(page_size_);
        }
      }
      break;
    }
  }
  if (Comments()) {
    std::string out = "# numResponses: " + std::to_string(responses_) + "\n";
    if (entries_ > 0) out += "# numEntries: " + std::to_string(entries_) + "\n";
    if (references_ > 0) out += "# numReferences: " + std::to_string(references_) + "\n";
    std::cout << out << std::flush;
  }
  if (final_rc != LDAP_SUCCESS) {
    return ReportLdapError("search", final_rc, ConnectedServer(ld, inv.urls), final_text,
                           final_matched);
  }
  return std::cout.good() ? kExitOk : kExitError;
}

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
            "name.  A bad filter exits 87 and nothing is searched.  Referrals are printed,\n"
            "not followed, unless -C.  On a terminal a long retrieval shows its progress on\n"
            "standard error.  The plug-in is not used, so --driver, --policy, --plugin,\n"
            "--format and --out are refused.  With ldaps:// URLs or -Z the session runs\n"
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
