// SSL sessions against slapd with TLS, through the real secure-socket
// library (host/libvor7ssl.so, found through LD_LIBRARY_PATH): ldaps and
// StartTLS, server verification (the bad-certificate matrix and the host
// name rules), client certificates, the handshake time-out, the options
// that read a secure connection, and referrals chased over TLS.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "host/include/vor7ssl.h"
#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libsecure/ldap_ssl.h"
#include "tests/ssl/ssl_test_util.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

std::string KeyDb(const char* name = "keydb.p12") { return TlsPki().Path(name); }

// One TLS slapd per test process serving the good server certificate, with
// the default data.
Slapd& TlsSlapd() { return Slapd::SharedTls(); }

// Two TLS servers: *b with the default data, and *a, whose ou=People refers
// to *b's ldaps port with a URL of `scheme`.
bool StartReferringPair(const char* scheme, std::unique_ptr<Slapd>* a, std::unique_ptr<Slapd>* b) {
  // The order matters: *b has to be running before the entry for *a can be written, because its
  // ldaps port is part of the referral URL. On failure the servers made so far stay with the
  // caller's pointers, which release them.
  SlapdOptions bo;
  bo.tls_cert = "server";
  *b = std::make_unique<Slapd>(bo);
  if (!(*b)->Start()) return false;
  SlapdOptions ao;
  // The default data would bring its own ou=People, while here that entry has to be the referral.
  ao.load_pki = false;
  ao.tls_cert = "server";
  ao.extra_ldif = {
      "dn: ou=People,dc=example,dc=com\nobjectClass: referral\n"
      "objectClass: extensibleObject\nou: People\nref: " +
      std::string(scheme) + "://localhost:" + std::to_string((*b)->ldaps_port()) +
      "/ou=People,dc=example,dc=com\n"};
  *a = std::make_unique<Slapd>(ao);
  return (*a)->Start();
}

// The process's environment: the key database with the test CA and the
// client certificate.
void SetUpEnvironment(int timeout = 0) {
  int reason = 0;
  int rc = ldap_ssl_environment_init(KeyDb().c_str(), kTlsKeyDbPassword, timeout, &reason);
  // A fatal assertion in a helper returns from the helper only; the calling test is marked as
  // failed but goes on.
  ASSERT_EQ(0, rc) << "reason " << reason;
}

// Each test starts with tracing on and a current environment made from the default key database.
// Tests that need another one simply set up again, which replaces it for the sessions made
// afterwards.
class SslSlapdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ldap_trace_set_mask(0xFFFF);
    SetUpEnvironment();
  }
  void TearDown() override {
    ldap_trace_set_mask(0);
    // Dropping the environment here keeps one test's key database or time-out from serving the
    // next test.
    ldap_ssl_reset_for_testing();
  }
  TraceCapture trace_;
};

TEST_F(SslSlapdTest, LdapsBindAndSearch) {
  Slapd& slapd = TlsSlapd();
  // The host argument may be an address, a name or a whole ldaps URL. The server certificate
  // carries both the address and the name, so verification passes for each form.
  for (const std::string& host : {std::string("127.0.0.1"), std::string("localhost"),
                                  "ldaps://localhost:" + std::to_string(slapd.ldaps_port())}) {
    SCOPED_TRACE(host);
    Handle ld(ldap_ssl_session_init(host.c_str(), slapd.ldaps_port(), nullptr));
    ASSERT_TRUE(ld);
    ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
    EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
    int on = 0;
    EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_HANDLE, &on));
    EXPECT_EQ(1, on);
    EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL, &on));
    EXPECT_EQ(1, on);
  }
  EXPECT_EQ(std::string::npos, trace_.Text().find(slapd.root_pw()))
      << "the trace masks the bind password";
}

TEST_F(SslSlapdTest, InitializeWithLdapsUrls) {
  Slapd& slapd = TlsSlapd();
  // Nothing is expected to listen on port 1, so the bind succeeds only if the library moves on to
  // the second URL.
  std::string urls = "ldaps://localhost:1 ldaps://localhost:" + std::to_string(slapd.ldaps_port());
  LDAP* raw = nullptr;
  ASSERT_EQ(0, ldap_initialize(&raw, urls.c_str()));
  Handle ld(raw);
  // No SSL function was called for this handle; the ldaps scheme alone marks it.
  EXPECT_EQ(1, ld->sslInUse);
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
  int on = 0;
  EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_HANDLE, &on));
  EXPECT_EQ(1, on);
}

TEST_F(SslSlapdTest, OptionsAfterTheHandshake) {
  Slapd& slapd = TlsSlapd();
  Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), nullptr));
  ASSERT_TRUE(ld);
  // The options below read the live connection, and the handshake that creates it happens during
  // this bind.
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_EQ("DNS:localhost, IP:127.0.0.1, IP:::1",
            StringOption(ld.get(), LDAP_OPT_SSL_PEER_ALTNAMES));
  // The same three names as above, without their type prefixes and separated by newlines.
  EXPECT_EQ("localhost\n127.0.0.1\n::1", StringOption(ld.get(), LDAP_OPT_SSL_PEER_ALTNAMES_2));
  // Only the length is checked, because the suite that is agreed on depends on the OpenSSL in use.
  EXPECT_EQ(2u, StringOption(ld.get(), LDAP_OPT_SSL_CIPHER_IN_USE).size());
  EXPECT_EQ(KeyDb(), StringOption(ld.get(), LDAP_OPT_SSL_KEYRING));
  // No label was given, and that reads as an empty string rather than as a refused option.
  EXPECT_EQ("", StringOption(ld.get(), LDAP_OPT_SSL_LABEL));
  std::string text = trace_.Text();
  for (const char* line :
       {"getSSLCertAltName: server alt data=[ ", "getSSLCipher: current connect cipher=[ ",
        "getSSLKeydatabase: current kdb=[ ", "In open_ssl_connection(): cipher used "}) {
    EXPECT_NE(std::string::npos, text.find(line)) << line;
  }
}

// The rows cover three outcomes. A suite both sides support is used and reported in upper case, so
// "2c" reads back as "2C". A valid suite that does not fit the server's EC key fails in the
// handshake. A malformed list, such as "ZZ" or the single digit "2", is a parameter error.
TEST_F(SslSlapdTest, CipherListChoosesTheSuite) {
  Slapd& slapd = TlsSlapd();
  struct Case {
    const char* ciphers;
    int bind_rc;
    const char* in_use;  // expected code, or null
    int ext;
  } cases[] = {
      {"01", 0, "01", 0},  // TLS 1.3 AES-128-GCM
      {"02", 0, "02", 0},
      {"2B", 0, "2B", 0},  // TLS 1.2 ECDHE-ECDSA-AES128-GCM (the server key is EC)
      {"2c", 0, "2C", 0},
      {"2F", LDAP_SSL_HANDSHAKE_FAILED, nullptr, -1},  // RSA suite: nothing in common
      {"ZZ", LDAP_SSL_PARAM_ERROR, nullptr, VOR_ERROR_BAD_V3_CIPHER},
      {"2", LDAP_SSL_PARAM_ERROR, nullptr, VOR_ERROR_BAD_V3_CIPHER},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.ciphers);
    Handle ld(ldap_ssl_session_init("127.0.0.1", slapd.ldaps_port(), nullptr));
    ASSERT_TRUE(ld);
    // Malformed lists are accepted at this point too; they are turned down later, when the bind
    // opens the secure connection.
    ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, c.ciphers));
    EXPECT_EQ(c.bind_rc, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
    if (c.in_use != nullptr) {
      EXPECT_EQ(c.in_use, StringOption(ld.get(), LDAP_OPT_SSL_CIPHER_IN_USE));
    }
    // -1 in the table means that the toolkit code is not checked for that row.
    if (c.ext >= 0) {
      EXPECT_EQ(c.ext, ExtError(ld.get()));
    }
  }
}

TEST_F(SslSlapdTest, StartTls) {
  Slapd& slapd = TlsSlapd();
  // This is the plain port; the connection begins in the clear and is secured by the next call.
  Handle ld(ldap_init("localhost", slapd.port()));
  ASSERT_TRUE(ld);
  ASSERT_EQ(0, ldap_start_tls_s_np(ld.get(), nullptr, nullptr));
  int on = 0;
  EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_HANDLE, &on));
  EXPECT_EQ(1, on);
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
  // A connection can be upgraded once. The second request is refused with a local error.
  EXPECT_EQ(LDAP_LOCAL_ERROR, ldap_start_tls_s_np(ld.get(), nullptr, nullptr)) << "TLS already";

  // After an operation on the plain connection, too.
  Handle later(ldap_init("127.0.0.1", slapd.port()));
  // The connection is already open and has carried an operation, so the upgrade has to take over a
  // used socket.
  ASSERT_EQ(0, ldap_simple_bind_s(later.get(), nullptr, nullptr));
  ASSERT_EQ(0, ldap_start_tls_s_np(later.get(), nullptr, nullptr));
  EXPECT_EQ(pki::kPeopleCount, CountPeople(later.get()));
}

TEST_F(SslSlapdTest, StartTlsRefusedByAServerWithoutTls) {
  Slapd& plain = Slapd::Shared();
  Handle ld(ldap_init("127.0.0.1", plain.port()));
  ASSERT_TRUE(ld);
  int rc = ldap_start_tls_s_np(ld.get(), nullptr, nullptr);
  EXPECT_NE(0, rc);
  EXPECT_NE(LDAP_SSL_HANDSHAKE_FAILED, rc) << "the server's refusal, not a handshake";
  // The refusal arrives as an ordinary reply before any handshake byte is sent, so the stream is
  // still in step and can carry a search.
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get())) << "the plain session goes on";
}

constexpr uint32_t kOpExtended = 0x77;

// StartTLS answered by a response of another kind (a BindResponse under its
// id): no TLS, and nothing more in the clear either: the connection is closed.
TEST_F(SslSlapdTest, StartTlsAnsweredWithAResponseOfAnotherKindClosesTheConnection) {
  ScriptedServer server;
  server.OnConnection().Expect(kOpExtended).Reply(0, 0x61, 0);
  ASSERT_TRUE(server.Start());
  Handle ld(ldap_init(server.hostport().c_str(), 0));
  ASSERT_TRUE(ld);
  int seconds = 5;  // a bind that reached the server would wait for ever
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &seconds));
  EXPECT_EQ(LDAP_DECODING_ERROR, ldap_start_tls_s_np(ld.get(), nullptr, nullptr));
  EXPECT_TRUE(server.WaitForConnectionEnd(0, 5000)) << "the connection stays open";
  EXPECT_EQ(LDAP_SERVER_DOWN, ldap_simple_bind_s(ld.get(), "cn=x", "secret"));
  EXPECT_EQ(1, server.Count()) << "something more went in the clear";
  EXPECT_EQ(1, server.connections());
}

// A plain refusal stays a refusal: the server's code and text, and the
// session goes on in the clear for the caller to decide.
TEST_F(SslSlapdTest, StartTlsRefusalKeepsTheServersCodeAndText) {
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpExtended)
      .Reply(0, 0x78, LDAP_PROTOCOL_ERROR, "", "unsupported extended operation")
      .Expect(kOpSearch)
      .Reply(1, 0x65, 0);
  ASSERT_TRUE(server.Start());
  Handle ld(ldap_init(server.hostport().c_str(), 0));
  ASSERT_TRUE(ld);
  EXPECT_EQ(LDAP_PROTOCOL_ERROR, ldap_start_tls_s_np(ld.get(), nullptr, nullptr));
  EXPECT_EQ("unsupported extended operation", StringOption(ld.get(), LDAP_OPT_ERROR_STRING));
  EXPECT_NE(std::string::npos, trace_.Text().find("ldap_start_tls_s_np: the server refused "
                                                  "StartTLS: 2 unsupported extended operation"))
      << trace_.Text();
  LDAPMessage* res = nullptr;
  EXPECT_EQ(0, ldap_search_s(ld.get(), "", LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res));
  ldap_msgfree(res);
}

// One row of the verification table: the certificate the server presents, the host name the client
// asks for, and the outcome that pairing must have.
struct BadServer {
  const char* cert;
  const char* host;
  int ext;             // extError expected; 0 for a server that is accepted
  const char* reason;  // in the trace
};

// Each row its own slapd serving that certificate.
TEST_F(SslSlapdTest, ServerVerification) {
  const BadServer cases[] = {
      {"server-other-ca", "127.0.0.1", VOR_ERROR_BAD_CERT, "unable to get local issuer"},
      {"server-expired", "127.0.0.1", VOR_ERROR_BAD_CERT, "certificate has expired"},
      {"server-wrong-host", "127.0.0.1", VOR_ERROR_BAD_PEER, "is not issued for \"127.0.0.1\""},
      {"server-wrong-host", "localhost", VOR_ERROR_BAD_PEER, "is not issued for \"localhost\""},
      {"server-nul", "localhost", VOR_ERROR_BAD_PEER, "is not issued for"},
      {"server-cn-ignored", "localhost", VOR_ERROR_BAD_PEER, "is not issued for"},
      {"server-partial-wildcard", "localhost", VOR_ERROR_BAD_PEER, "is not issued for"},
      // Accepted: the common name counts only without DNS names.
      {"server-cn-only", "localhost", 0, nullptr},
      {"server-ip-only", "127.0.0.1", 0, nullptr},
      {"server-ip-only", "localhost", 0, nullptr},
  };
  for (const BadServer& c : cases) {
    SCOPED_TRACE(std::string(c.cert) + " as " + c.host);
    SlapdOptions o;
    o.load_pki = false;
    o.tls_cert = c.cert;
    Slapd slapd(o);
    ASSERT_TRUE(slapd.Start());
    for (bool starttls : {false, true}) {
      SCOPED_TRACE(starttls ? "StartTLS" : "ldaps");
      Handle ld(starttls ? ldap_init(c.host, slapd.port())
                         : ldap_ssl_session_init(c.host, slapd.ldaps_port(), nullptr));
      ASSERT_TRUE(ld);
      int rc = starttls
                   ? ldap_start_tls_s_np(ld.get(), nullptr, nullptr)
                   : ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str());
      if (c.ext == 0) {
        EXPECT_EQ(0, rc);
        EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
        continue;
      }
      EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, rc);
      EXPECT_EQ(c.ext, ExtError(ld.get()));
      EXPECT_NE(std::string::npos, trace_.Text().find(c.reason)) << trace_.Text();
      // The reason is the session's error text too, for the caller to show.
      EXPECT_NE(std::string::npos, StringOption(ld.get(), LDAP_OPT_ERROR_STRING).find(c.reason))
          << StringOption(ld.get(), LDAP_OPT_ERROR_STRING);
      // Nothing goes to that server afterwards.
      EXPECT_NE(0, ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
    }
  }
}

TEST_F(SslSlapdTest, KeyDatabaseTrustingAnotherCa) {
  Slapd& slapd = TlsSlapd();
  int reason = 0;
  // Replaces the environment from SetUp. The server and its certificate are unchanged, so the
  // refusal comes from the trusted CA alone.
  ASSERT_EQ(0, ldap_ssl_environment_init(KeyDb("keydb-other.p12").c_str(), kTlsKeyDbPassword, 0,
                                         &reason));
  Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), nullptr));
  ASSERT_TRUE(ld);
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_EQ(VOR_ERROR_BAD_CERT, ExtError(ld.get()));
}

TEST_F(SslSlapdTest, ClientCertificateByLabel) {
  SlapdOptions o;
  o.load_pki = true;
  o.tls_cert = "server";
  o.tls_verify_client = "demand";
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start());
  {
    Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), kTlsClientLabel));
    ASSERT_TRUE(ld);
    ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
    EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
    EXPECT_EQ(kTlsClientLabel, StringOption(ld.get(), LDAP_OPT_SSL_LABEL));
  }
  // Without a certificate slapd refuses the connection: under TLS 1.3 with
  // an alert after the client's handshake, which the next read finds.  That
  // is a failed TLS connection with its reason, not a server gone down.
  struct Refusal {
    const char* ciphers;  // TLS 1.3 or 1.2 only
    const char* protocol;
  } refusals[] = {{"01", "TLS 1.3"}, {"2B", "TLS 1.2"}};
  for (const Refusal& r : refusals) {
    for (bool starttls : {false, true}) {
      SCOPED_TRACE(std::string(r.protocol) + (starttls ? " StartTLS" : " ldaps"));
      Handle ld(starttls ? ldap_init("localhost", slapd.port())
                         : ldap_ssl_session_init("localhost", slapd.ldaps_port(), nullptr));
      ASSERT_TRUE(ld);
      ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, r.ciphers));
      int rc = starttls ? ldap_start_tls_s_np(ld.get(), nullptr, nullptr) : 0;
      if (rc == 0)
        rc = ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str());
      EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, rc) << ldap_err2string(rc);
      if (std::string(r.protocol) == "TLS 1.3") {
        EXPECT_EQ(VOR_ERROR_NO_CERTIFICATE, ExtError(ld.get()));
        EXPECT_NE(
            std::string::npos,
            StringOption(ld.get(), LDAP_OPT_ERROR_STRING).find("requires a client certificate"))
            << StringOption(ld.get(), LDAP_OPT_ERROR_STRING);
      }
    }
  }
  {
    Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), "no such label"));
    ASSERT_TRUE(ld);
    EXPECT_EQ(VOR_ERROR_BAD_KEYFILE_LABEL, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
    EXPECT_EQ(VOR_ERROR_BAD_KEYFILE_LABEL, ExtError(ld.get()));
  }
}

// A TLS server of OpenSSL's that demands a client certificate (the openssl
// command's s_server): under TLS 1.3 it finishes the client's handshake and
// then sends the alert "certificate required", which the next read or write
// meets.  A refused TLS connection with its reason, not a server gone down.
TEST_F(SslSlapdTest, ServerAlertAfterTheHandshakeIsTheRefusal) {
  int port = FreePort();
  ASSERT_NE(0, port);
  const PkiFiles& tls = TlsPki();
  std::string accept = "127.0.0.1:" + std::to_string(port);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    dup2(null, 2);
    execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert",
           tls.Path("server.pem").c_str(), "-key", tls.Path("server.key").c_str(), "-CAfile",
           tls.Path("ca.pem").c_str(), "-Verify", "1", "-tls1_3", static_cast<char*>(nullptr));
    _exit(127);
  }
  struct Stop {
    pid_t pid;
    ~Stop() {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  } stop{pid};
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    up = connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    close(s);
    if (!up) usleep(50 * 1000);
  }
  ASSERT_TRUE(up) << "openssl s_server did not start";
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    Handle ld(ldap_ssl_session_init("localhost", port, nullptr));
    ASSERT_TRUE(ld);
    EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_simple_bind_s(ld.get(), "cn=x", "secret"));
    EXPECT_EQ(VOR_ERROR_NO_CERTIFICATE, ExtError(ld.get()));
    EXPECT_NE(std::string::npos,
              StringOption(ld.get(), LDAP_OPT_ERROR_STRING)
                  .find("client certificate (TLS alert \"certificate required\")"))
        << StringOption(ld.get(), LDAP_OPT_ERROR_STRING);
  }
}

// A listener that completes the TCP handshake (the kernel does, from the
// backlog) and never says anything.
TEST_F(SslSlapdTest, HandshakeEndsAtItsTimeOut) {
  int s = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(s, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
  // The port is still 0 here, so the kernel picks a free one, and getsockname reads it back below.
  ASSERT_EQ(0, bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a));
  ASSERT_EQ(0, listen(s, 4));
  socklen_t len = sizeof a;
  ASSERT_EQ(0, getsockname(s, reinterpret_cast<sockaddr*>(&a), &len));
  int port = ntohs(a.sin_port);

  // Replaces the environment from SetUp by one with a handshake time-out of one second; the
  // session must be made after this to use it.
  SetUpEnvironment(1);
  Handle ld(ldap_ssl_session_init("127.0.0.1", port, nullptr));
  ASSERT_TRUE(ld);
  // The steady clock is not moved by changes to the system time, which could otherwise distort the
  // measured wait.
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  EXPECT_EQ(VOR_ERROR_IO, ExtError(ld.get()));
  // The bound lies a little under one second to leave room for timer rounding, yet an immediate
  // failure would still fall well below it.
  EXPECT_GE(seconds, 0.9) << "the handshake waited for its time-out";
  EXPECT_NE(std::string::npos, trace_.Text().find("did not finish within 1 s"));
  close(s);
}

// A loopback proxy in front of a TLS server for one connection: it
// forwards the bytes both ways until told to stall; from then on it passes
// on only the first seven bytes the server sends (a record header and two
// bytes of the record) and drops the rest, so that the client holds part
// of a TLS record that never completes.
class StallingProxy {
 public:
  // Listens on a port chosen by the kernel and starts the thread as the last step, when the
  // listener and port are ready. If a socket call fails it returns early and port() stays 0, which
  // is how the test notices.
  explicit StallingProxy(int target_port) : target_port_(target_port) {
    listener_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (listener_ < 0 || bind(listener_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        listen(listener_, 4) != 0)
      return;
    socklen_t len = sizeof a;
    if (getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &len) != 0) return;
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { Run(); });
  }
  // Stop, join, close, in that order: Run polls the listener, so closing it first could leave the
  // thread working on a descriptor number that has been given to something else. Run looks at
  // stop_ at least about every 100 ms while it waits for input.
  ~StallingProxy() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (listener_ >= 0) close(listener_);
  }
  int port() const { return port_; }
  // Takes effect on the next bytes read from the server; what was forwarded before is not touched.
  void Stall() { stall_ = true; }

 private:
  // A socket may accept part of the data, so the rest is written in further rounds. With n of 0 it
  // writes nothing and returns true, which the stalled state relies on.
  static bool WriteAll(int fd, const char* p, size_t n) {
    while (n > 0) {
      ssize_t w = write(fd, p, n);
      if (w <= 0) return false;
      p += w;
      n -= static_cast<size_t>(w);
    }
    return true;
  }
  // The thread's whole life: wait for one client, connect to the target, copy in both directions,
  // then hold both sockets until it is told to stop.
  void Run() {
    int client = -1;
    while (!stop_ && client < 0) {
      pollfd p = {listener_, POLLIN, 0};
      // The wait is limited to 100 ms so that a proxy no client ever reaches can still be stopped.
      if (poll(&p, 1, 100) > 0) client = accept(listener_, nullptr, nullptr);
    }
    if (client < 0) return;
    int server = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(target_port_));
    inet_pton(AF_INET, "127.0.0.1", &a.sin_addr);
    if (server >= 0 && connect(server, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0) {
      // Counts for the whole stall, not for each read, because it is declared outside the loop.
      size_t budget = 7;
      char buf[16384];
      while (!stop_) {
        pollfd p[2] = {{client, POLLIN, 0}, {server, POLLIN, 0}};
        if (poll(p, 2, 100) <= 0) continue;
        // Tests for any event, not just input: a hang-up or error also leads to a read, which then
        // returns 0 or less and ends the copying.
        if (p[0].revents != 0) {
          ssize_t r = read(client, buf, sizeof buf);
          if (r <= 0 || !WriteAll(server, buf, static_cast<size_t>(r))) break;
        }
        if (p[1].revents != 0) {
          ssize_t r = read(server, buf, sizeof buf);
          if (r <= 0) break;
          size_t k = static_cast<size_t>(r);
          if (stall_) {
            // If the first read after the stall brings 200 bytes, k becomes 7 and the budget 0.
            // The next read gives k = 0, so its bytes are taken from the server and dropped while
            // the client receives nothing.
            k = std::min(k, budget);
            budget -= k;
          }
          if (!WriteAll(client, buf, k)) break;
        }
      }
    }
    // Held open until the end: the client sees a silent server, not a close.
    while (!stop_) {
      struct timespec ts = {0, 50 * 1000 * 1000};
      nanosleep(&ts, nullptr);
    }
    if (server >= 0) close(server);
    close(client);
  }

  int target_port_;
  // -1 marks a listener that was never opened, so the destructor does not close it.
  int listener_ = -1;
  int port_ = 0;
  // This flag and the next are written by the test's thread and read by Run, hence the atomics.
  std::atomic<bool> stop_{false};
  std::atomic<bool> stall_{false};
  std::thread thread_;
};

// A server that stalls inside a TLS record: the search returns with the
// time-out at its time limit, as it does on a plain socket, instead of
// waiting inside the secure-socket read for the rest of the record.
TEST_F(SslSlapdTest, ServerStallingInsideARecordEndsAtTheTimeLimit) {
  Slapd& slapd = TlsSlapd();
  StallingProxy proxy(slapd.ldaps_port());
  ASSERT_NE(0, proxy.port());
  Handle ld(ldap_ssl_session_init("127.0.0.1", proxy.port(), nullptr));
  ASSERT_TRUE(ld);
  // The handshake and the bind must finish before the stall, or the test would measure the
  // handshake time-out instead of the search's.
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_GT(CountPeople(ld.get()), 0) << "the proxy forwards while it does not stall";
  proxy.Stall();
  // Both searches run on the same session. The first receives the seven bytes of an incomplete
  // record; by the second the budget is used up, so it waits with that partial record still
  // pending and must time out as well.
  for (bool st : {false, true}) {
    SCOPED_TRACE(st ? "ldap_search_st" : "ldap_search_ext_s");
    struct timeval tv = {1, 0};
    LDAPMessage* res = nullptr;
    int rc = st ? ldap_search_st(ld.get(), pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(uid=*)",
                                 nullptr, 0, &tv, &res)
                : ldap_search_ext_s(ld.get(), pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(uid=*)",
                                    nullptr, 0, nullptr, nullptr, &tv, 0, &res);
    // Freed before the check, so nothing is left behind whichever result the search gave.
    ldap_msgfree(res);
    EXPECT_EQ(LDAP_TIMEOUT, rc);
  }
}

TEST_F(SslSlapdTest, ReferralToAnLdapsUrlIsChasedOverTls) {
  std::unique_ptr<Slapd> a, b;
  ASSERT_TRUE(StartReferringPair("ldaps", &a, &b));
  Handle ld(ldap_ssl_session_init("localhost", a->ldaps_port(), nullptr));
  ASSERT_TRUE(ld);
  // There is no separate bind: the search opens the session's connection, receives the referral
  // and follows it. Server a holds no people of its own, so the full count can only come from b.
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
  // Two secured connections: the session's and the referral's.
  std::string text = trace_.Text();
  size_t first = text.find("In open_ssl_connection(): cipher used");
  ASSERT_NE(std::string::npos, first);
  // Starting one character after the first match finds the message of a second handshake and not
  // the same one again.
  EXPECT_NE(std::string::npos, text.find("In open_ssl_connection(): cipher used", first + 1));
}

// A referral of a session secured by ldap_ssl_start (sslInUse clear) is
// secured as well.
TEST_F(SslSlapdTest, SslStartAndReferral) {
  std::unique_ptr<Slapd> a, b;
  // The URL has the plain ldap scheme but names b's ldaps port. A referral connection left in the
  // clear would get no answer it could use there, so the full count shows that it was secured.
  ASSERT_TRUE(StartReferringPair("ldap", &a, &b));
  Handle ld(ldap_init("localhost", a->ldaps_port()));
  ASSERT_TRUE(ld);
  ASSERT_EQ(0, ldap_ssl_start(ld.get(), KeyDb().c_str(), kTlsKeyDbPassword, nullptr));
  // The flag stays 0 although the connection is secure, so the referral code cannot go by this
  // flag alone.
  EXPECT_EQ(0, ld->sslInUse);
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
}

TEST_F(SslSlapdTest, KeyDatabasePasswordsAndStashFiles) {
  namespace fs = std::filesystem;
  // Works in a directory of its own, because the stash file is looked for beside the database and
  // the shared key files must not gain one.
  std::string dir = ::testing::TempDir() + "ssl-stash-" + std::to_string(getpid());
  fs::create_directories(dir);
  fs::copy_file(KeyDb(), dir + "/keys.p12", fs::copy_options::overwrite_existing);
  // Removes any old file first, writes the text, then sets the mode. The stream is a temporary
  // that is closed at the end of its statement, so the content is complete before chmod, and chmod
  // gives the exact mode whatever the umask is.
  auto write_stash = [&](const std::string& text, mode_t mode) {
    std::string p = dir + "/keys.sth";
    fs::remove(p);
    std::ofstream(p) << text;
    chmod(p.c_str(), mode);
  };
  std::string kdb = dir + "/keys.p12";
  // The password argument counts when it is not empty; otherwise the stash file is read. One
  // newline at its end is dropped, but with two the remaining one becomes part of the password,
  // which is then wrong. Read permission for the group (0640) or for others (0604) is refused even
  // when the content is right.
  struct Case {
    const char* stash;  // null: none
    mode_t mode;
    const char* password;
    int rc;
    int reason;
  } cases[] = {
      {nullptr, 0, kTlsKeyDbPassword, 0, 0},
      {nullptr, 0, "wrong", LDAP_SSL_INITIALIZE_FAILED, VOR_BAD_FORMAT_OR_INVALID_PASSWORD},
      {nullptr, 0, nullptr, LDAP_SSL_INITIALIZE_FAILED, VOR_NO_KEYFILE_PASSWORD},
      {"keydb-pw", 0600, nullptr, 0, 0},
      {"keydb-pw\n", 0600, "", 0, 0},
      {"keydb-pw\n\n", 0600, nullptr, LDAP_SSL_INITIALIZE_FAILED,
       VOR_BAD_FORMAT_OR_INVALID_PASSWORD},
      {"keydb-pw", 0640, nullptr, LDAP_SSL_INITIALIZE_FAILED, VOR_ERROR_PERMISSION_DENIED},
      {"keydb-pw", 0604, nullptr, LDAP_SSL_INITIALIZE_FAILED, VOR_ERROR_PERMISSION_DENIED},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.stash != nullptr ? c.stash : "(no stash)") + " mode " +
                 std::to_string(c.mode));
    // Rows without a stash must not find the one that an earlier row wrote.
    fs::remove(dir + "/keys.sth");
    if (c.stash != nullptr) write_stash(c.stash, c.mode);
    int reason = 0;
    EXPECT_EQ(c.rc, ldap_ssl_environment_init(kdb.c_str(), c.password, 0, &reason));
    EXPECT_EQ(c.reason, reason);
  }
  int reason = 0;
  // An absent database has its own reason, distinct from that of a wrong password.
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED,
            ldap_ssl_environment_init((dir + "/missing.p12").c_str(), "pw", 0, &reason));
  EXPECT_EQ(VOR_KEYRING_OPEN_ERROR, reason);
  EXPECT_EQ(std::string::npos, trace_.Text().find(kTlsKeyDbPassword)) << "never traced";
  fs::remove_all(dir);
}

TEST_F(SslSlapdTest, FipsIsNeverClaimedWithoutAProvider) {
  ldap_ssl_set_fips_mode_np(1);
  int reason = 0;
  int rc = ldap_ssl_environment_init(KeyDb().c_str(), kTlsKeyDbPassword, 0, &reason);
  // Switched off before the skip below, which leaves the test at once; the flag belongs to the
  // process and the fixture does not clear it.
  ldap_ssl_set_fips_mode_np(0);
  if (rc == 0) GTEST_SKIP() << "this OpenSSL has a FIPS provider";
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, rc);
  // Asking for FIPS without a provider must fail the set-up; going on without it would give
  // sessions that only appear to be in that mode.
  EXPECT_EQ(VOR_API_NOT_AVAILABLE, reason);
  EXPECT_NE(std::string::npos, trace_.Text().find("no FIPS provider")) << trace_.Text();
}

}  // namespace
}  // namespace quarn::test
