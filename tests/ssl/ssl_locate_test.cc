// The name a located server must prove over TLS.  A host-less URL
// (ldaps:///dc=example,dc=com, or ldap:/// and StartTLS) finds its server
// through DNS, here a scripted name server whose SRV record for
// _ldap._tcp.example.com names "localhost": the target whoever answers DNS
// chooses.  The server must prove the domain the user asked for
// (example.com, as a DNS name or as the SRV-ID _ldap.example.com), never
// merely the target's own name -- unless the session trusts DNS by setting.
// slapd serves one certificate of the TLS test PKI per row.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "host/include/vor7ssl.h"
#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblocate/ldapdns.h"
#include "src/libraries/libsecure/ldap_ssl.h"
#include "tests/support/dns_fixture.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

using namespace dns_bytes;

constexpr char kDomain[] = "example.com";
constexpr char kTarget[] = "localhost";

// The zone of example.com: one SRV record whose target is "localhost", and
// the target's TXT record with the service URL (scheme, port, suffix) that
// the test points at one of its servers.
class Zone {
 public:
  void Point(const std::string& scheme, int port) {
    std::lock_guard<std::mutex> lock(mu_);
    scheme_ = scheme;
    port_ = port;
  }
  std::vector<DnsAction> Answer(const DnsQuery& q) {
    std::string scheme;
    int port = 0;
    {
      std::lock_guard<std::mutex> lock(mu_);
      scheme = scheme_;
      port = port_;
    }
    std::vector<DnsBytes> records;
    if (q.name == std::string("_ldap._tcp.") + kDomain && q.type == 255) {
      records.push_back(Rr(Pointer(12), 33, SrvData(0, 0, static_cast<unsigned>(port), kTarget)));
    } else if (q.name == kTarget && q.type == 16) {
      records.push_back(Rr(Pointer(12), 16,
                           TxtData({"service:" + scheme + "://" + kTarget + ":" +
                                    std::to_string(port) + "/dc=example,dc=com"})));
    }
    DnsAction a;
    a.bytes = DnsAnswer(q, records, records.empty() ? 0x8183 : kAnswerFlags);  // NXDOMAIN
    return {a};
  }

 private:
  std::mutex mu_;
  std::string scheme_ = "ldaps";
  int port_ = 0;
};

int ExtError(LDAP* ld) {
  int ext = -1;
  EXPECT_EQ(0, ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext));
  return ext;
}

std::string ErrorString(LDAP* ld) {
  char* v = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &v) != 0 || v == nullptr) return "";
  std::string s = v;
  ldap_memfree(v);
  return s;
}

class SslLocate : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (access(LDAP_SERVER_CACHE_FILE, F_OK) == 0) {
      skip_ = std::string(LDAP_SERVER_CACHE_FILE) + " would answer before DNS";
      return;
    }
    zone_ = new Zone;
    dns_ = new DnsResponder([](const DnsQuery& q) { return zone_->Answer(q); });
    if (!dns_->Start()) {
      skip_ = "cannot bind port 53 on loopback (not root)";
      return;
    }
    char dir[] = "/tmp/quarn-ssl-locate-XXXXXX";
    dir_ = mkdtemp(dir) != nullptr ? dir : "";
    resolv_ = dir_ + "/resolv.conf";
    std::ofstream(resolv_) << "nameserver " << dns_->address() << "\nsearch " << kDomain << "\n";
  }
  static void TearDownTestSuite() {
    servers_.clear();
    delete dns_;
    dns_ = nullptr;
    delete zone_;
    zone_ = nullptr;
    if (!dir_.empty()) {
      unlink(resolv_.c_str());
      rmdir(dir_.c_str());
    }
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
    unsetenv("LOCALDOMAIN");
    ldap_dns_set_resolv_conf_for_testing(resolv_.c_str());
    ldap_trace_set_mask(0xFFFF);
    int reason = 0;
    ASSERT_EQ(0, ldap_ssl_environment_init(TlsPki().Path("keydb.p12").c_str(), kTlsKeyDbPassword, 0,
                                           &reason))
        << reason;
  }
  void TearDown() override {
    ldap_trace_set_mask(0);
    ldap_ssl_reset_for_testing();
    ldap_dns_set_resolv_conf_for_testing(nullptr);
  }

  // A TLS slapd serving certificate `cert` (started once per certificate),
  // with extra LDIF when given.
  static Slapd& Server(const std::string& cert, const std::vector<std::string>& ldif = {}) {
    std::string key = cert + (ldif.empty() ? "" : "+ldif");
    auto it = servers_.find(key);
    if (it != servers_.end()) return *it->second;
    SlapdOptions o;
    o.tls_cert = cert;
    o.load_pki = !ldif.empty() ? false : true;
    o.extra_ldif = ldif;
    auto s = std::make_unique<Slapd>(o);
    if (!s->Start()) ADD_FAILURE() << "slapd with " << cert << " did not start";
    return *(servers_[key] = std::move(s));
  }

  // A session on the located server, over ldaps or StartTLS, that binds as
  // the directory's root: the result code, the secure connection made.
  static int LocateAndBind(Slapd& s, bool starttls, LDAP** out, bool accept_located = false) {
    zone_->Point(starttls ? "ldap" : "ldaps", starttls ? s.port() : s.ldaps_port());
    *out = starttls ? ldap_init("ldap:///dc=example,dc=com", 0)
                    : ldap_ssl_session_init("ldaps:///dc=example,dc=com", 0, nullptr);
    if (*out == nullptr) return -1;
    if (accept_located) ldap_set_option(*out, LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, LDAP_OPT_ON);
    int rc = starttls ? ldap_start_tls_s_np(*out, nullptr, nullptr) : 0;
    if (rc == 0) rc = ldap_simple_bind_s(*out, s.root_dn().c_str(), s.root_pw().c_str());
    return rc;
  }

  TraceCapture trace_;
  static Zone* zone_;
  static DnsResponder* dns_;
  static std::string dir_, resolv_, skip_;
  static std::map<std::string, std::unique_ptr<Slapd>> servers_;
};
Zone* SslLocate::zone_ = nullptr;
DnsResponder* SslLocate::dns_ = nullptr;
std::string SslLocate::dir_;
std::string SslLocate::resolv_;
std::string SslLocate::skip_;
std::map<std::string, std::unique_ptr<Slapd>> SslLocate::servers_;

TEST_F(SslLocate, TheServerMustProveTheDomainNotTheNameDnsGave) {
  struct Row {
    const char* cert;
    int rc;
    const char* why;
  } rows[] = {
      // A valid certificate for the target DNS chose, and not for the
      // domain: before this fix, the bind password went to it.
      {"server", LDAP_SSL_HANDSHAKE_FAILED, "DNS:localhost"},
      {"server-domain", 0, nullptr},
      {"server-srv-id", 0, nullptr},
      // A wildcard covers names in the domain, not the domain itself.
      {"server-wildcard-domain", LDAP_SSL_HANDSHAKE_FAILED, "DNS:*.example.com"},
  };
  for (const Row& r : rows) {
    for (bool starttls : {false, true}) {
      SCOPED_TRACE(std::string(r.cert) + (starttls ? " StartTLS" : " ldaps"));
      LDAP* raw = nullptr;
      int rc = LocateAndBind(Server(r.cert), starttls, &raw);
      Handle ld(raw);
      ASSERT_TRUE(ld) << "nothing located";
      EXPECT_EQ(r.rc, rc) << ldap_err2string(rc);
      if (r.rc == 0) continue;
      EXPECT_EQ(VOR_ERROR_BAD_PEER, ExtError(ld.get()));
      // The message names the identities expected and those presented.
      std::string why = ErrorString(ld.get());
      EXPECT_NE(std::string::npos, why.find("\"example.com\" or \"_ldap.example.com\"")) << why;
      EXPECT_NE(std::string::npos, why.find(r.why)) << why;
      EXPECT_NE(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr)) << "nothing goes there after";
    }
  }
  EXPECT_NE(std::string::npos,
            trace_.Text().find("open_ssl_connection(): localhost was located in example.com: "
                               "verifying the server as example.com or _ldap.example.com\n"))
      << trace_.Text();
}

// Trusting DNS is a deliberate setting: per session, or process-wide for
// the sessions made afterwards; the trace says which identity was checked.
TEST_F(SslLocate, AcceptingTheLocatedNameIsASetting) {
  Slapd& s = Server("server");
  {
    LDAP* raw = nullptr;
    int rc = LocateAndBind(s, false, &raw, true);
    Handle ld(raw);
    EXPECT_EQ(0, rc) << ldap_err2string(rc);
    int on = -1;
    EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, &on));
    EXPECT_EQ(1, on);
  }
  EXPECT_NE(std::string::npos,
            trace_.Text().find("open_ssl_connection(): localhost was located in example.com: "
                               "verifying the server as localhost, the located name"))
      << trace_.Text();
  ASSERT_EQ(0, ldap_set_option(nullptr, LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, LDAP_OPT_ON));
  for (bool starttls : {false, true}) {
    SCOPED_TRACE(starttls ? "StartTLS" : "ldaps");
    LDAP* raw = nullptr;
    int rc = LocateAndBind(s, starttls, &raw);
    Handle ld(raw);
    EXPECT_EQ(0, rc) << ldap_err2string(rc);
  }
  ASSERT_EQ(0, ldap_set_option(nullptr, LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, LDAP_OPT_OFF));
  LDAP* raw = nullptr;
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, LocateAndBind(s, false, &raw));
  Handle ld(raw);
  // The setting is about located hosts only: a host the caller names is
  // verified as named whatever it says.
  Handle named(ldap_ssl_session_init("127.0.0.1", s.ldaps_port(), nullptr));
  ASSERT_TRUE(named);
  ASSERT_EQ(0, ldap_set_option(named.get(), LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, LDAP_OPT_ON));
  EXPECT_EQ(0, ldap_simple_bind_s(named.get(), nullptr, nullptr));
  Handle other(ldap_ssl_session_init("localhost", Server("server-domain").ldaps_port(), nullptr));
  ASSERT_EQ(0, ldap_set_option(other.get(), LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, LDAP_OPT_ON));
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_simple_bind_s(other.get(), nullptr, nullptr));
}

// A referral chased from a located session goes to the host the referral
// names, and that host's name is what its server must prove: the located
// domain belongs to the located hosts only.
TEST_F(SslLocate, ReferralsAreVerifiedAgainstTheHostTheyName) {
  Slapd& people = Server("server");
  Slapd& located = Server(
      "server-domain",
      {"dn: ou=People,dc=example,dc=com\nobjectClass: referral\nobjectClass: extensibleObject\n"
       "ou: People\nref: ldaps://localhost:" +
       std::to_string(people.ldaps_port()) + "/ou=People,dc=example,dc=com\n"});
  LDAP* raw = nullptr;
  ASSERT_EQ(0, LocateAndBind(located, false, &raw));
  Handle ld(raw);
  LDAPMessage* res = nullptr;
  int rc =
      ldap_search_s(ld.get(), pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, &res);
  Message owner(res);
  EXPECT_EQ(0, rc) << ldap_err2string(rc);
  EXPECT_EQ(pki::kPeopleCount, ldap_count_entries(ld.get(), res));
  EXPECT_NE(std::string::npos,
            trace_.Text().find("open_ssl_connection(): verifying the server as localhost\n"))
      << trace_.Text();
}

}  // namespace
}  // namespace quarn::test
