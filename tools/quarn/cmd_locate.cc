// locate: what DNS-based server location finds, through libquarnldap.
#include <ldap.h>
#include <stdio.h>

#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "tools/quarn/codec.h"
#include "tools/quarn/command.h"
#include "tools/quarn/errors.h"

namespace quarn::tool {
namespace {

// A JSON string, or null; every control character as \u00XX.
std::string JsonString(const char* s) {
  // The qualified two-argument call picks the other overload, not this function again.
  return s == nullptr ? "null" : quarn::tool::JsonString(s, false);
}

const char* Text(const char* s) { return s != nullptr ? s : "-"; }

// A list kept alive for the C API: null-terminated pointers into `items`.
struct StringList {
  std::vector<std::string> items;
  std::vector<const char*> ptrs;
  // The returned array points into the strings of items, so it is good until items changes or get
  // runs again.
  const char* const* get() {
    // Null rather than an empty array, so that an option not given reaches the request as unset.
    if (items.empty()) return nullptr;
    // Starts afresh, so a second call does not append after the old terminator.
    ptrs.clear();
    for (const std::string& s : items) ptrs.push_back(s.c_str());
    ptrs.push_back(nullptr);
    return ptrs.data();
  }
};

// Option callbacks fill the members, CheckArguments adds the positional filter and checks
// combinations, and Run copies the outcome into one ServerLocateRequest. The callbacks capture
// this, so the object must live as long as the option list may be used.
class Locate : public Subcommand {
 public:
  unsigned groups() const override { return 0; }
  const char* options_heading() const override { return "Location options:"; }
  std::vector<OptionSpec> options() override {
    return {
        {"domain", 0, "DOMAIN",
         "a DNS domain to search (repeatable; default: LOCALDOMAIN,\n"
         "/etc/resolv.conf or the host name)",
         [this](Invocation&, const std::string& v) { domains_.items.push_back(v); }},
        {"nameserver", 0, "ADDR", "a name server to ask (repeatable; default: /etc/resolv.conf)",
         [this](Invocation&, const std::string& v) { servers_.items.push_back(v); }},
        {"cache", 0, "FILE", "the server cache file (default " LDAP_SERVER_CACHE_FILE ")",
         [this](Invocation&, const std::string& v) { cache_ = v; }},
        {"dns-only", 0, nullptr, "ask DNS only, not the cache file",
         [this](Invocation&, const std::string&) { SetSource(LDAP_LOCATE_DNS_ONLY); }},
        {"cache-only", 0, nullptr, "read the cache file only, ask no name server",
         [this](Invocation&, const std::string&) { SetSource(LDAP_LOCATE_CACHE_ONLY); }},
        {"filter", 0, "DN", "keep servers whose suffix lies under DN",
         [this](Invocation&, const std::string& v) { filter_ = v; }},
        {"udp", 0, nullptr, "UDP only (default: UDP, then TCP for truncated answers)",
         [this](Invocation&, const std::string&) { SetType(LDAP_LOCATE_UDP_ONLY); }},
        {"tcp", 0, nullptr, "TCP only",
         [this](Invocation&, const std::string&) { SetType(LDAP_LOCATE_TCP_ONLY); }},
        {"timeout", 0, "SECONDS", "time-out of one connect or answer (default 10; 0: none)",
         [this](Invocation&, const std::string& v) {
           // Text that ParseInt rejects and negative numbers are refused alike; 0 passes and means
           // no time-out.
           if (!ParseInt(v, &timeout_) || timeout_ < 0) throw UsageError("bad --timeout");
         }},
        {"service", 0, "KEY", "service key (default: ldap, then _ldap)",
         [this](Invocation&, const std::string& v) { service_ = v; }},
        {"protocol", 0, "LABEL", "protocol label (default: tcp, then _tcp)",
         [this](Invocation&, const std::string& v) { protocol_ = v; }},
        {"network", 0, "LABEL", "network label after the service key (\"\" for none)",
         [this](Invocation&, const std::string& v) {
           network_ = v;
           // An empty label is a valid value here, so a flag has to record that the option was
           // given.
           has_network_ = true;
         }},
        {"json", 0, nullptr, "print JSON instead of text",
         [this](Invocation&, const std::string&) { json_ = true; }},
        {"save", 0, "FILE", "write what was found into the cache file FILE",
         [this](Invocation&, const std::string& v) { save_ = v; }},
        {"ttl", 0, "SECONDS", "with --save: the file expires after SECONDS (default 0: never)",
         [this](Invocation&, const std::string& v) {
           if (!ParseInt(v, &ttl_) || ttl_ < 0) throw UsageError("bad --ttl");
         }},
    };
  }

  // Reads members that the options fill, so it must run after they are applied. Only then does
  // --filter win over the positional DN, and can --ttl be matched with --save.
  void CheckArguments(Invocation& inv) override {
    if (inv.args.size() > 1) throw UsageError("locate takes at most one argument");
    if (!inv.args.empty()) {
      // An LDAP URL without a host, or a DN: the filter.
      std::string a = inv.args[0];
      LDAPURLDesc* lud = nullptr;
      if (ldap_is_ldap_url(a.c_str())) {
        if (ldap_url_parse(a.c_str(), &lud) != 0) throw UsageError("bad URL '" + a + "'");
        // Takes ownership before the host test, so the throw below frees the description too.
        std::unique_ptr<LDAPURLDesc, void (*)(LDAPURLDesc*)> owner(lud, &ldap_free_urldesc);
        if (lud->lud_host != nullptr) throw UsageError("the URL names a host: nothing to locate");
        if (lud->lud_dn != nullptr && filter_.empty()) filter_ = lud->lud_dn;
      } else if (filter_.empty()) {
        filter_ = a;
      }
    }
    // 0 is also the default of ttl_, so an explicit --ttl 0 without --save is accepted.
    if (ttl_ != 0 && save_.empty()) throw UsageError("--ttl needs --save");
  }

  int Run(Invocation& inv) override;

 private:
  void SetSource(int s) {
    // 0 means that no choice was made yet. Giving the same option twice is harmless; a different
    // second choice is a usage error. SetType follows the same rule.
    if (source_ != 0 && source_ != s)
      throw UsageError("--dns-only and --cache-only exclude each other");
    source_ = s;
  }
  void SetType(int t) {
    if (type_ != 0 && type_ != t) throw UsageError("--udp and --tcp exclude each other");
    type_ = t;
  }
  void PrintText(const ServerInfoEntry* list) const;
  void PrintJson(const ServerInfoEntry* list, int rc) const;

  StringList domains_, servers_;
  std::string cache_, filter_, service_, protocol_, network_, save_;
  bool has_network_ = false, json_ = false;
  int source_ = 0, type_ = 0, timeout_ = 10, ttl_ = 0;
};

void Locate::PrintText(const ServerInfoEntry* list) const {
  std::ostringstream out;
  for (const ServerInfoEntry* e = list; e != nullptr; e = e->next) {
    // Values other than 1 and 2 print as "-", here and for the role, so the number of columns
    // stays the same.
    const char* sec = e->sec_flag == 1 ? "ldap" : e->sec_flag == 2 ? "ldaps" : "-";
    const char* role = e->replica == 1 ? "master" : e->replica == 2 ? "replica" : "-";
    out << e->host << ":" << e->port << "  priority " << e->priority << "  weight " << e->weight
        << "  " << sec << "  " << role << "  " << Text(e->service) << "." << Text(e->domain)
        << "  suffix " << Text(e->suffix);
    // These two come last and are left out when null, so they need no "-" to hold a place.
    if (e->vendor != nullptr) out << "  vendor " << e->vendor;
    if (e->info != nullptr) out << "  info " << e->info;
    out << "\n";
  }
  std::cout << out.str();
}

// The result code is part of the document, so a search that failed still prints a complete JSON
// object.
void Locate::PrintJson(const ServerInfoEntry* list, int rc) const {
  std::ostringstream out;
  out << "{\"result\": " << rc << ", \"servers\": [";
  for (const ServerInfoEntry* e = list; e != nullptr; e = e->next) {
    // The separator is written before an entry, not after it, so the last one leaves no trailing
    // comma.
    out << (e == list ? "\n" : ",\n") << "  {\"host\": " << JsonString(e->host)
        << ", \"port\": " << e->port << ", \"priority\": " << e->priority
        << ", \"weight\": " << e->weight << ", \"sec_flag\": " << e->sec_flag
        << ", \"replica\": " << e->replica << ", \"service\": " << JsonString(e->service)
        << ", \"domain\": " << JsonString(e->domain) << ", \"suffix\": " << JsonString(e->suffix)
        << ", \"vendor\": " << JsonString(e->vendor) << ", \"info\": " << JsonString(e->info)
        << "}";
  }
  // With no entries the line break is dropped and the array closes at once, as "servers": [].
  out << (list != nullptr ? "\n" : "") << "]}\n";
  std::cout << out.str();
}

// The order of steps matters: the list is printed before rc is judged, a failure other than
// truncation returns before anything is saved, and truncation is reported after the save.
int Locate::Run(Invocation& inv) {
  // Zeroes the whole request, so a field not assigned below is null or 0.
  ServerLocateRequest req = {};
  req.search_source = source_;
  // An option left empty goes in as null, not as "". The pointers refer to the members' own
  // buffers, which stay unchanged during the call.
  req.config_file = cache_.empty() ? nullptr : cache_.c_str();
  req.service_key = service_.empty() ? nullptr : service_.c_str();
  // Tests the flag instead of the text, so that --network "" arrives as an empty label and not as
  // null.
  req.enetwork_domain = has_network_ ? network_.c_str() : nullptr;
  req.name_servers = servers_.get();
  req.dns_domains = domains_.get();
  req.connection_type = type_;
  req.connection_timeout = timeout_;
  req.dn_filter = filter_.empty() ? nullptr : filter_.c_str();
  req.protocol = protocol_.empty() ? nullptr : protocol_.c_str();
  ServerInfoEntry* found = nullptr;
  int rc = ldap_server_locate(&req, &found);
  // Takes the list before rc is looked at, so each return below frees it; a null list skips the
  // deleter.
  std::unique_ptr<ServerInfoEntry, void (*)(ServerInfoEntry*)> list(found, &ldap_server_free_list);
  if (json_) {
    PrintJson(list.get(), rc);
  } else {
    PrintText(list.get());
  }
  // The name servers asked, for the message.
  std::string where;
  // Joined with single spaces: servers a and b give "a b".
  for (const std::string& s : servers_.items) where += (where.empty() ? "" : " ") + s;
  // No --nameserver was given and DNS may have been asked, so the message names the default
  // source.
  if (where.empty() && source_ != LDAP_LOCATE_CACHE_ONLY) where = "of /etc/resolv.conf";
  // With the cache alone no server was asked, so any --nameserver values are dropped from the
  // message.
  if (source_ == LDAP_LOCATE_CACHE_ONLY) where.clear();
  if (rc != LDAP_SUCCESS && rc != LDAP_DNS_TRUNCATED)
    return ReportLdapError("server location", rc, where);
  // A truncated answer still gives servers: they are printed (and saved),
  // and the exit status says the list may be incomplete.
  if (!save_.empty()) {
    int src = ldap_server_cache_save(save_.c_str(), static_cast<unsigned long>(ttl_), list.get());
    if (src != LDAP_SUCCESS) return ReportLdapError("writing " + save_, src, "");
    // Kept off standard output under --json, where it would follow the JSON document and break a
    // parser.
    if (!json_) std::cout << "saved to " << save_ << "\n";
  }
  // Comes after the save, so a truncated list is still written. If the save itself fails, its
  // error is the one returned.
  if (rc == LDAP_DNS_TRUNCATED) return ReportLdapError("server location", rc, where);
  return kExitOk;
}

// make builds a new Locate per call, so the options gathered in one object do not carry over to
// another.
QUARN_REGISTER_SUBCOMMAND({
    .name = "locate",
    .rank = 90,
    .synopsis = "locate [DN | ldap:///DN]",
    .summary = "the LDAP servers that DNS location and the cache file find",
    .help = "Usage: quarn locate [OPTIONS] [DN | ldap:///DN]\n"
            "Runs the library's server location (ldap_server_locate) and prints one\n"
            "line per server in the order a session would try them: host:port,\n"
            "priority, weight, ldap/ldaps, master/replica, service.domain, suffix.\n"
            "DN (or the DN of a URL without a host) keeps the servers whose suffix lies\n"
            "under it.  --save writes the list into a cache file that later calls read.\n"
            "Exit status: 0 servers found; else the result code (133 none found, 134\n"
            "an answer was truncated: the servers are still printed, 136 no name\n"
            "server or domain known, 137 a bad cache file with --cache-only, ...).\n",
    .make = [] { return std::unique_ptr<Subcommand>(new Locate); },
});

}  // namespace
}  // namespace quarn::tool
