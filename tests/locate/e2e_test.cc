// Host-less URLs end to end: ldap_init("ldap:///dc=example,dc=com") in a
// process whose /etc/resolv.conf names a private dnsmasq (a mount namespace
// of its own with a test file bound over it), SRV records that lead to the
// slapd fixture, then bind and search; ldaps:/// and the suffix filter; the
// user's saved network label; the plug-in logging in through location; the
// quarn command over TLS to a located server, which must prove the domain.
#include <errno.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>

#include "ldap.h"
#include "ldapdirmanager.h"
#include "src/libraries/liblocate/ldapdns.h"
#include "tests/support/dns_fixture.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// Runs `body` in a child process with its own mount namespace, where
// `files` (an existing target path → contents; a target ending in '/' is a
// folder, replaced by one holding only "ldap_user_info") are bound over the
// real ones.  Returns
// the body's message ("" for success) or why the child could not run it.
std::string InChild(const std::vector<std::pair<std::string, std::string>>& files,
                    const std::function<std::string()>& body) {
  std::string tmpl = "/tmp/quarn-e2e-XXXXXX";
  if (mkdtemp(tmpl.data()) == nullptr) return "mkdtemp";
  std::string dir = tmpl;
  int pipefd[2];
  if (pipe(pipefd) != 0) return "pipe";
  pid_t pid = fork();
  if (pid < 0) return "fork";
  if (pid == 0) {
    close(pipefd[0]);
    auto fail = [&](const std::string& why) {
      (void)!write(pipefd[1], why.data(), why.size());
      _exit(1);
    };
    // A mount namespace for the files, a UTS namespace for the host name.
    if (unshare(CLONE_NEWNS | CLONE_NEWUTS) != 0) fail("unshare: " + std::string(strerror(errno)));
    if (mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) fail("mount private");
    int n = 0;
    for (const auto& [target, text] : files) {
      std::string src = dir + "/f" + std::to_string(n++);
      bool folder = !target.empty() && target.back() == '/';
      if (folder) {
        fs::create_directory(src);
        std::ofstream(src + "/ldap_user_info", std::ios::binary) << text;
      } else {
        std::ofstream(src, std::ios::binary) << text;
      }
      if (mount(src.c_str(), target.c_str(), nullptr, MS_BIND, nullptr) != 0)
        fail("bind " + target + ": " + strerror(errno));
    }
    ldap_dns_set_resolv_conf_for_testing(nullptr);  // the real path, now the test's file
    std::string msg = body();
    (void)!write(pipefd[1], msg.data(), msg.size());
    _exit(msg.empty() ? 0 : 1);
  }
  close(pipefd[1]);
  std::string out;
  char buf[512];
  ssize_t r;
  while ((r = read(pipefd[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(r));
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  fs::remove_all(dir);
  if (!WIFEXITED(status)) return "child died: " + out;
  if (WEXITSTATUS(status) != 0 && out.empty()) return "child failed";
  return out;
}

// Whether a child may make mount and UTS namespaces of its own (root, and
// not a container that forbids it).
bool CanUnshare() {
  pid_t pid = fork();
  if (pid < 0) return false;
  if (pid == 0) _exit(unshare(CLONE_NEWNS | CLONE_NEWUTS) == 0 ? 0 : 1);
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

class LocateEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    slapd_ = &Slapd::Shared();
    std::string port = std::to_string(slapd_->port());
    tls_ = &Slapd::SharedTls();
    dns_ = new Dnsmasq();
    if (!dns_->Start({
            // The directory of the fixture, under _ldap._tcp (the second pair).
            "srv-host=_ldap._tcp.example.com,127.0.0.1," + port + ",0,0",
            "txt-record=127.0.0.1,\"service:ldap://127.0.0.1:" + port + "/dc=example,dc=com\"",
            // Under the saved network label "corp" only.
            "srv-host=_ldap.corp._tcp.example.net,127.0.0.1," + port + ",0,0",
            // Plain, SSL and elsewhere for ldaps:///.
            "srv-host=ldap.tcp.example.org,plain.example.org,389,0,0",
            "srv-host=ldap.tcp.example.org,ssl.example.org,0,0,0",
            "srv-host=ldap.tcp.example.org,other.example.org,0,0,0",
            "txt-record=plain.example.org,\"service:ldap://plain.example.org/o=org1\"",
            "txt-record=ssl.example.org,\"service:ldaps://ssl.example.org/ou=a,o=org1\"",
            "txt-record=other.example.org,\"service:ldaps://other.example.org/o=org2\"",
            // example.edu: the TLS directory, whose certificate is for
            // localhost and 127.0.0.1 -- the target DNS names, not the domain.
            "srv-host=_ldap._tcp.example.edu,127.0.0.1," + std::to_string(tls_->port()) + ",0,0",
            // example.info: the same over ldaps, the target "localhost".
            "srv-host=_ldap._tcp.example.info,localhost," + std::to_string(tls_->ldaps_port()) +
                ",0,0",
            "txt-record=localhost,\"service:ldaps://localhost:" +
                std::to_string(tls_->ldaps_port()) + "/dc=example,dc=com\"",
        })) {
      skip_ = dns_->Error();
    }
    if (skip_.empty() && !CanUnshare()) skip_ = "no mount and UTS namespaces here (needs root)";
  }
  static void TearDownTestSuite() {
    delete dns_;
    dns_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  static std::string Resolv(const std::string& domain) {
    return "nameserver " + dns_->address() + "\nsearch " + domain + "\n";
  }

  static Slapd* slapd_;
  static Slapd* tls_;
  static Dnsmasq* dns_;
  static std::string skip_;
};
Slapd* LocateEndToEnd::slapd_ = nullptr;
Slapd* LocateEndToEnd::tls_ = nullptr;
Dnsmasq* LocateEndToEnd::dns_ = nullptr;
std::string LocateEndToEnd::skip_;

// Binds as the fixture's root and counts the people.
std::string BindAndSearch(LDAP* ld, const Slapd& s) {
  if (ld == nullptr) return "ldap_init gave no handle";
  int rc = ldap_simple_bind_s(ld, s.root_dn().c_str(), s.root_pw().c_str());
  if (rc != 0) return "bind: " + std::to_string(rc);
  LDAPMessage* res = nullptr;
  rc = ldap_search_s(ld, pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, &res);
  Message owner(res);
  if (rc != 0) return "search: " + std::to_string(rc);
  int n = ldap_count_entries(ld, res);
  if (n != pki::kPeopleCount) return "entries: " + std::to_string(n);
  return "";
}

std::string DefHost(LDAP* ld) {
  char* host = nullptr;
  if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host) != 0 || host == nullptr)
    return "(none)";
  std::string out = host;
  ldap_memfree(host);
  return out;
}

TEST_F(LocateEndToEnd, LdapInitFindsTheDirectoryBySrv) {
  std::string msg = InChild({{"/etc/resolv.conf", Resolv("example.com")}}, [&] {
    Handle ld(ldap_init("ldap:///dc=example,dc=com", 0));
    std::string want = "127.0.0.1:" + std::to_string(slapd_->port());
    if (DefHost(ld.get()) != want) return "hosts: " + DefHost(ld.get());
    return BindAndSearch(ld.get(), *slapd_);
  });
  EXPECT_EQ(msg, "");
  // A DN the directory's suffix does not lie under finds nothing.
  msg = InChild({{"/etc/resolv.conf", Resolv("example.com")}}, [&] {
    Handle ld(ldap_init("ldap:///o=elsewhere", 0));
    return ld ? "a handle for " + DefHost(ld.get()) : "";
  });
  EXPECT_EQ(msg, "");
}

TEST_F(LocateEndToEnd, SslAndSuffixSelectTheHosts) {
  std::string msg = InChild({{"/etc/resolv.conf", Resolv("example.org")}}, [] {
    std::string out;
    Handle plain(ldap_init("ldap:///o=org1", 0));
    if (DefHost(plain.get()) != "plain.example.org:389") out += "plain: " + DefHost(plain.get());
    Handle ssl(ldap_init("LDAPS:///O=ORG1", 0));
    if (DefHost(ssl.get()) != "ssl.example.org:636") out += " ssl: " + DefHost(ssl.get());
    // The kept DN serves a later URL without one.
    Handle again(ldap_init("ldaps:///", 0));
    if (DefHost(again.get()) != "ssl.example.org:636") out += " kept: " + DefHost(again.get());
    return out;
  });
  EXPECT_EQ(msg, "");
}

TEST_F(LocateEndToEnd, SavedNetworkLabel) {
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  ASSERT_NE(pw->pw_dir, nullptr);
  std::string user = pw->pw_name;
  std::string record;
  record += static_cast<char>(user.size());
  record += user;
  record += std::string("\1\0\0\0\4corp", 9);  // network domain "corp"
  record += std::string("\0\0", 2);            // no text, no opaque value
  std::string home = std::string(pw->pw_dir) + "/";
  std::string msg = InChild({{"/etc/resolv.conf", Resolv("example.net")}, {home, record}}, [&] {
    Handle ld(ldap_init("ldap:///dc=example,dc=com", 0));
    return BindAndSearch(ld.get(), *slapd_);
  });
  EXPECT_EQ(msg, "");
}

TEST_F(LocateEndToEnd, DomainFromTheHostName) {
  // resolv.conf names only the name server: the domain is the host name's.
  std::string resolv = "nameserver " + dns_->address() + "\n";
  std::string msg = InChild({{"/etc/resolv.conf", resolv}}, [&] {
    const char name[] = "box.example.com";
    if (sethostname(name, sizeof name - 1) != 0) return std::string("sethostname");
    Handle ld(ldap_init("ldap:///dc=example,dc=com", 0));
    return BindAndSearch(ld.get(), *slapd_);
  });
  EXPECT_EQ(msg, "");
  // A host name without a domain: no domain, no server (136).
  msg = InChild({{"/etc/resolv.conf", resolv}}, [&] {
    const char name[] = "box";
    if (sethostname(name, sizeof name - 1) != 0) return std::string("sethostname");
    ServerInfoEntry* list = nullptr;
    int rc = ldap_server_locate(nullptr, &list);
    ldap_server_free_list(list);
    return rc == LDAP_DNS_RESOLVE_ERROR ? std::string() : "rc " + std::to_string(rc);
  });
  EXPECT_EQ(msg, "");
}

TEST_F(LocateEndToEnd, PluginLogsInThroughLocation) {
  std::string msg = InChild({{"/etc/resolv.conf", Resolv("example.com")}}, [&] {
    std::string pw = slapd_->root_pw();
    VORDIRConnectInfo::LDAP record(VORString("ldap:///dc=example,dc=com"), 389,
                                   VORString(slapd_->root_dn()), VORBuffer(pw.size(), pw.data()), 1,
                                   0, VORString(""));
    try {
      LDAPDIRManager m(record);
      if (!m.validateConnection()) return std::string("no connection");
      std::unique_ptr<VORASNCRLContainer> crls(
          m.getCRLs(VORASNx500Name(VORString(pki::kIssuingCaDn))));
      if (crls->size() != 1) return "CRLs: " + std::to_string(crls->size());
    } catch (const VORDIRException& e) {
      return "exception " + std::to_string(e.getError()) + ": " + e.getMessage().str();
    }
    return std::string();
  });
  EXPECT_EQ(msg, "");
}

// The audit's case: quarn search -H ldap:///dc=example,dc=com -Z (or ldaps:///) locates
// the server through DNS, whose answer names 127.0.0.1; that server holds a
// valid certificate for 127.0.0.1 and localhost only.  The bind DN and
// password must not go to it: the server has to prove example.edu, the
// domain that was searched.  Trusting DNS is a deliberate setting
// (LDAP_SSL_ACCEPT_LOCATED_NAME).
TEST_F(LocateEndToEnd, QuarnOverTlsToALocatedServerVerifiesTheDomain) {
  std::string pwfile = ::testing::TempDir() + "quarn-e2e-pw-" + std::to_string(getpid());
  { std::ofstream(pwfile) << tls_->root_pw(); }
  chmod(pwfile.c_str(), 0600);
  std::vector<std::string> argv = {QUARN_COMMAND_PATH,
                                   "search",
                                   "-LLL",
                                   "-H",
                                   "ldap:///dc=example,dc=com",
                                   "-Z",
                                   "--keydb",
                                   TlsPki().Path("keydb.p12"),
                                   "-D",
                                   tls_->root_dn(),
                                   "-y",
                                   pwfile,
                                   "-b",
                                   pki::kCarolDn,
                                   "-s",
                                   "base",
                                   "(objectClass=*)",
                                   "cn"};
  // StartTLS after ldap:///, and ldaps:///.
  struct Way {
    const char* domain;
    const char* url;
    const char* tls;
  } ways[] = {{"example.edu", "ldap:///dc=example,dc=com", "-Z"},
              {"example.info", "ldaps:///dc=example,dc=com", nullptr}};
  for (const Way& way : ways) {
    SCOPED_TRACE(way.url);
    std::vector<std::string> args = argv;
    args[4] = way.url;
    if (way.tls == nullptr) args.erase(args.begin() + 5);
    std::string domain = way.domain;
    std::string msg = InChild({{"/etc/resolv.conf", Resolv(domain)}}, [&] {
      setenv("LDAPNOINIT", "1", 1);
      unsetenv("LDAP_SSL_ACCEPT_LOCATED_NAME");
      std::string out;
      int status = RunProgram(args, &out);
      std::string got;
      if (status != LDAP_SSL_HANDSHAKE_FAILED) got += "status " + std::to_string(status) + "; ";
      if (out.find("not issued for \"" + domain + "\" or \"_ldap." + domain +
                   "\": it names DNS:localhost, IP:127.0.0.1") == std::string::npos) {
        got += "message: " + out;
      }
      if (out.find("cn: Carol Cole") != std::string::npos) got += "searched: " + out;
      setenv("LDAP_SSL_ACCEPT_LOCATED_NAME", "1", 1);
      status = RunProgram(args, &out);
      if (status != 0 || out.find("cn: Carol Cole") == std::string::npos) {
        got += "trusting DNS: status " + std::to_string(status) + ": " + out;
      }
      return got;
    });
    EXPECT_EQ(msg, "");
  }
  unlink(pwfile.c_str());
}

}  // namespace
}  // namespace quarn::test
