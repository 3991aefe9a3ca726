// Helpers of the server location tests: an owner for located lists, the
// hosts of a list, and a request whose strings the test keeps alive.
#ifndef QUARN_TESTS_LOCATE_LOCATE_TEST_UTIL_H_
#define QUARN_TESTS_LOCATE_LOCATE_TEST_UTIL_H_

#include <memory>
#include <string>
#include <vector>

#include "ldap.h"

namespace quarn::test {

// Drives ldap_server_locate from tests without loose pointers. The chained setters store their
// strings in the request object, get() points the C request at those strings, and Locate() runs
// the call and hands the list to a ServerList, whose deleter gives it to ldap_server_free_list.
// The pointers stay good only while the object lives and no setter or further get() changes the
// storage. Hosts() and HostPorts() then flatten a list into strings that compare with ==.
struct ServerListDeleter {
  void operator()(ServerInfoEntry* e) const { ldap_server_free_list(e); }
};
using ServerList = std::unique_ptr<ServerInfoEntry, ServerListDeleter>;

inline std::vector<std::string> Hosts(const ServerInfoEntry* list) {
  std::vector<std::string> out;
  // A null host becomes an empty string, so the result keeps one element per entry, in list order.
  for (; list != nullptr; list = list->next) out.push_back(list->host != nullptr ? list->host : "");
  return out;
}

// "host:port" of each entry.
inline std::vector<std::string> HostPorts(const ServerInfoEntry* list) {
  std::vector<std::string> out;
  for (; list != nullptr; list = list->next)
    out.push_back(std::string(list->host) + ":" + std::to_string(list->port));
  return out;
}

// A request over strings owned by the object.
class LocateRequest {
 public:
  LocateRequest() { req_.connection_timeout = 2; }
  LocateRequest& Source(int s) {
    req_.search_source = s;
    return *this;
  }
  LocateRequest& Type(int t) {
    req_.connection_type = t;
    return *this;
  }
  LocateRequest& Timeout(int t) {
    req_.connection_timeout = t;
    return *this;
  }
  LocateRequest& Servers(std::vector<std::string> s) {
    servers_ = std::move(s);
    return *this;
  }
  LocateRequest& Domains(std::vector<std::string> d) {
    domains_ = std::move(d);
    return *this;
  }
  LocateRequest& Filter(std::string f) {
    filter_ = std::move(f);
    has_filter_ = true;
    return *this;
  }
  LocateRequest& Cache(std::string f) {
    cache_ = std::move(f);
    return *this;
  }
  LocateRequest& Key(std::string k) {
    key_ = std::move(k);
    has_key_ = true;
    return *this;
  }
  LocateRequest& Proto(std::string p) {
    proto_ = std::move(p);
    has_proto_ = true;
    return *this;
  }
  LocateRequest& Network(std::string n) {
    net_ = std::move(n);
    has_net_ = true;
    return *this;
  }

  // Rebuilds the pointer arrays on each call, so setters may run in any order before it. Without a
  // name server or domain the field is null rather than an array holding only the terminator.
  ServerLocateRequest* get() {
    server_ptrs_ = Ptrs(servers_);
    domain_ptrs_ = Ptrs(domains_);
    req_.name_servers = servers_.empty() ? nullptr : server_ptrs_.data();
    req_.dns_domains = domains_.empty() ? nullptr : domain_ptrs_.data();
    req_.dn_filter = has_filter_ ? filter_.c_str() : nullptr;
    // Tests never read the machine's cache file by accident.
    req_.config_file = cache_.empty() ? "/nonexistent/quarn-test-cache.conf" : cache_.c_str();
    req_.service_key = has_key_ ? key_.c_str() : nullptr;
    req_.protocol = has_proto_ ? proto_.c_str() : nullptr;
    req_.enetwork_domain = has_net_ ? net_.c_str() : nullptr;
    return &req_;
  }

  // Runs ldap_server_locate.
  int Locate(ServerList* out) {
    ServerInfoEntry* list = nullptr;
    int rc = ldap_server_locate(get(), &list);
    // Frees whatever list the owner held before, so a test can pass one ServerList to call after
    // call.
    out->reset(list);
    return rc;
  }

 private:
  static std::vector<const char*> Ptrs(const std::vector<std::string>& v) {
    std::vector<const char*> p;
    for (const auto& s : v) p.push_back(s.c_str());
    p.push_back(nullptr);
    return p;
  }
  ServerLocateRequest req_{};
  std::vector<std::string> servers_, domains_;
  std::vector<const char*> server_ptrs_, domain_ptrs_;
  std::string filter_, cache_, key_, proto_, net_;
  // These flags tell a string set to empty from one never set, which goes out as null.
  bool has_filter_ = false, has_key_ = false, has_proto_ = false, has_net_ = false;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_LOCATE_LOCATE_TEST_UTIL_H_
