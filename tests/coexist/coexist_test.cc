// libquarnldap in one process with the system's LDAP library: linked ahead
// of it (libcurl brings it in), called directly and through libcurl's
// ldap:// URLs in the same run, then the plug-in, which carries its own copy
// of the library, in the same process too.  Before the exports had a version
// node of their own, the system library's calls of its own ber_*/ldap_*
// functions bound to ours and the process crashed.
#include <curl/curl.h>
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <ldap.h>

#include <memory>
#include <string>
#include <vector>

#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

// The carol entry's cn through libquarnldap.
std::string QuarnCn(const std::string& url) {
  LDAP* ld = nullptr;
  if (ldap_initialize(&ld, url.c_str()) != LDAP_SUCCESS) return "initialize failed";
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  char cn[] = "cn";
  char* attrs[] = {cn, nullptr};
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, pki::kCarolDn, LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0,
                             nullptr, nullptr, nullptr, 0, &res);
  std::string out = "search " + std::to_string(rc);
  if (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr) {
    struct berval** v = ldap_get_values_len(ld, e, "cn");
    if (v != nullptr && v[0] != nullptr) out = std::string(v[0]->bv_val, v[0]->bv_len);
    ldap_value_free_len(v);
  }
  ldap_msgfree(res);
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return out;
}

// The system library, reached by its own handle; its types stay opaque here.
class SystemLdap {
 public:
  SystemLdap() {
    for (const char* name : {"libldap.so.2", "libldap-2.5.so.0", "libldap.so"}) {
      handle_ = dlopen(name, RTLD_NOW | RTLD_LOCAL);
      if (handle_ != nullptr) break;
    }
  }
  ~SystemLdap() {
    if (handle_ != nullptr) dlclose(handle_);
  }
  bool loaded() const { return handle_ != nullptr; }
  template <typename F>
  F* Get(const char* name) {
    return reinterpret_cast<F*>(dlsym(handle_, name));
  }

  // The number of entries of a base search on the carol entry.
  std::string CountCarol(const std::string& url) {
    auto initialize = Get<int(void**, const char*)>("ldap_initialize");
    auto set_option = Get<int(void*, int, const void*)>("ldap_set_option");
    auto search = Get<int(void*, const char*, int, const char*, char**, int, void*, void*, void*,
                          int, void**)>("ldap_search_ext_s");
    auto count = Get<int(void*, void*)>("ldap_count_entries");
    auto msgfree = Get<int(void*)>("ldap_msgfree");
    auto unbind = Get<int(void*, void*, void*)>("ldap_unbind_ext_s");
    if (!initialize || !set_option || !search || !count || !msgfree || !unbind) {
      return "missing functions";
    }
    void* ld = nullptr;
    if (initialize(&ld, url.c_str()) != 0) return "initialize failed";
    int version = 3;
    set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    void* res = nullptr;
    int rc = search(ld, pki::kCarolDn, 0, "(objectClass=*)", nullptr, 0, nullptr, nullptr, nullptr,
                    0, &res);
    std::string out = "search " + std::to_string(rc) + " entries " + std::to_string(count(ld, res));
    msgfree(res);
    unbind(ld, nullptr, nullptr);
    return out;
  }

 private:
  void* handle_ = nullptr;
};

size_t Collect(char* data, size_t size, size_t n, void* out) {
  static_cast<std::string*>(out)->append(data, size * n);
  return size * n;
}

// What libcurl (on the system library) fetches from an ldap:// URL.
std::string CurlFetch(const std::string& url) {
  std::unique_ptr<CURL, void (*)(CURL*)> curl(curl_easy_init(), &curl_easy_cleanup);
  if (!curl) return "no curl handle";
  std::string body;
  curl_easy_setopt(curl.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(curl.get(), CURLOPT_WRITEFUNCTION, &Collect);
  curl_easy_setopt(curl.get(), CURLOPT_WRITEDATA, &body);
  curl_easy_setopt(curl.get(), CURLOPT_TIMEOUT, 30L);
  CURLcode rc = curl_easy_perform(curl.get());
  if (rc != CURLE_OK) return std::string("curl failed: ") + curl_easy_strerror(rc);
  return body;
}

TEST(Coexistence, QuarnAndTheSystemLibraryInOneProcess) {
  const Slapd& server = Slapd::Shared();
  // libquarnldap first in the search order: the system library's own calls
  // are the ones that must not land here.
  Dl_info ours;
  ASSERT_NE(dladdr(reinterpret_cast<void*>(&ldap_initialize), &ours), 0);
  EXPECT_NE(std::string(ours.dli_fname).find("libquarnldap"), std::string::npos) << ours.dli_fname;

  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_EQ(QuarnCn(server.url()), "Carol Cole");

  SystemLdap system;
  ASSERT_TRUE(system.loaded()) << dlerror();
  EXPECT_EQ(system.CountCarol(server.url()), "search 0 entries 1");

  std::string carol_url = server.url() + "/cn=Carol%20Cole,cn=Quarn%20Issuing%20CA,ou=PKI," +
                          "dc=example,dc=com?cn,sn?base";
  std::string fetched = CurlFetch(carol_url);
  EXPECT_NE(fetched.find("Carol Cole"), std::string::npos) << fetched;

  // Both again, interleaved, over TCP and the local socket.
  EXPECT_EQ(QuarnCn(server.ldapi_url()), "Carol Cole");
  EXPECT_EQ(system.CountCarol(server.ldapi_url()), "search 0 entries 1");
  EXPECT_NE(CurlFetch(carol_url).find("Carol Cole"), std::string::npos);
  curl_global_cleanup();
}

TEST(Coexistence, PluginBesideTheSystemLibrary) {
  const Slapd& server = Slapd::Shared();
  SystemLdap system;
  ASSERT_TRUE(system.loaded());
  ASSERT_EQ(curl_global_init(CURL_GLOBAL_DEFAULT), CURLE_OK);
  EXPECT_NE(CurlFetch(server.url() + "/dc=example,dc=com?dc?base").find("example"),
            std::string::npos);

  void* plugin = nullptr;
  ASSERT_EQ(vor_load_library(QUARN_PLUGIN_PATH, &plugin), 0) << vor_load_library_error();
  VORLibFunction entry = VORLibraryManager::getLibEntry(VORString("vor7drld"));
  ASSERT_NE(entry, nullptr);
  VORDIRConnectInfo::LDAP record(VORString("127.0.0.1"), server.port(), VORString(""), VORBuffer(),
                                 1, 0, VORString(""));
  {
    std::unique_ptr<VORDIRManager> manager(static_cast<VORDIRManager*>(entry(&record)));
    ASSERT_NE(manager, nullptr);
    std::unique_ptr<VORASNCRLContainer> lists(
        manager->getCRLs(VORASNx500Name(VORString(pki::kIssuingCaDn))));
    EXPECT_EQ(lists->size(), 1u);
    // The system library still works after the plug-in's calls, and ours too.
    EXPECT_EQ(system.CountCarol(server.url()), "search 0 entries 1");
    EXPECT_EQ(QuarnCn(server.url()), "Carol Cole");
  }
  vor_free_library(plugin);
  curl_global_cleanup();
}

TEST(Coexistence, OneCommonStyleProgramAgainstBothHeaders) {
  // The same source built against each library's headers prints the same
  // lines for the same directory, over TCP and over the local socket.
  const Slapd& server = Slapd::Shared();
  for (const std::string& url : {server.url(), server.ldapi_url()}) {
    SCOPED_TRACE(url);
    std::vector<std::string> args = {"", url, "cn=Quarn Issuing CA,ou=PKI,dc=example,dc=com",
                                     pki::kCarolDn};
    std::string quarn, system;
    args[0] = QUARN_COMMON_STYLE_QUARN;
    EXPECT_EQ(RunProgram(args, &quarn), 0) << quarn;
    args[0] = QUARN_COMMON_STYLE_SYSTEM;
    EXPECT_EQ(RunProgram(args, &system), 0) << system;
    EXPECT_EQ(quarn, system);
    for (const char* line :
         {"anonymous bind: 0\n", "  cn: Carol Cole\n", "compare cn=Carol Cole: 6\n",
          "compare cn=Somebody Else: 5\n", "compare on a missing entry: 32 (parsed 0)\n",
          "result 32, matched \"ou=PKI,dc=example,dc=com\"\n", "unbind: 0\n"}) {
      EXPECT_NE(quarn.find(line), std::string::npos) << line << quarn;
    }
  }
}

}  // namespace
}  // namespace quarn::test
