// PKCS#11 mode against a SoftHSM2 token this test makes: the client key and
// certificate on the token, presented to a slapd that demands a client
// certificate; the trusted CA certificate from OpenSSL's default store
// (SSL_CERT_FILE), since the default key database does not exist here.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/include/vor7ssl.h"
#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libsecure/ldap_ssl.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

// OpenSSL's PKCS#11 engine (libp11) makes its RSA and EC key methods once per
// process and never frees them; their allocations show only libcrypto
// frames.  LeakSanitizer reads this list in this program only.
extern "C" const char* __lsan_default_suppressions() {
  // Each line is one pattern, and a leak is dropped when any frame of its allocation stack matches
  // it. The entries therefore cover every allocation made through these functions, whoever the
  // caller is.
  return "leak:RSA_meth_dup\nleak:CRYPTO_zalloc\nleak:CRYPTO_strdup\n";
}

namespace quarn::test {
namespace {

constexpr char kModule[] = "/usr/lib/softhsm/libsofthsm2.so";
// The same label names the token when it is made, when pkcs11-tool writes to it and in the
// variable SetUp exports; the three must agree.
constexpr char kToken[] = "quarn-token";
constexpr char kPin[] = "1234";

// The token is made once for the suite because that takes several child processes, while the
// variables and the library's state are set up and cleared around each test.
class SslPkcs11Test : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The process id keeps test processes that run at the same time from sharing a token
    // directory.
    dir_ = new std::string(::testing::TempDir() + "quarn-hsm-" + std::to_string(getpid()));
    std::filesystem::create_directories(*dir_ + "/tokens");
    // The unnamed stream is destroyed at the end of this statement, so the file is flushed and
    // closed before a tool reads it.
    std::ofstream(*dir_ + "/softhsm2.conf")
        << "directories.tokendir = " << *dir_ << "/tokens\nobjectstore.backend = file\n"
        << "log.level = ERROR\n";
    // Must precede the first softhsm2-util run, and stays set so that the module finds the same
    // token directory when the tests load it.
    setenv("SOFTHSM2_CONF", (*dir_ + "/softhsm2.conf").c_str(), 1);
    const PkiFiles& tls = TlsPki();
    std::string out;
    // --free takes whichever slot is uninitialised, so the later steps address the token by label
    // and not by slot number. The chain stops at the first command that fails.
    ok_ = RunProgram({"softhsm2-util", "--init-token", "--free", "--label", kToken, "--pin", kPin,
                      "--so-pin", "5678"},
                     &out) == 0 &&
          RunProgram({"openssl", "pkey", "-in", tls.Path("client.key"), "-outform", "DER", "-out",
                      *dir_ + "/client.key.der"},
                     &out) == 0 &&
          RunProgram({"openssl", "x509", "-in", tls.Path("client.pem"), "-outform", "DER", "-out",
                      *dir_ + "/client.der"},
                     &out) == 0;
    // Key and certificate get the same id and label: the id pairs them on the token, and the label
    // is what a test passes to ldap_ssl_session_init.
    for (const char* type : {"privkey", "cert"}) {
      std::string file = *dir_ + (std::string(type) == "cert" ? "/client.der" : "/client.key.der");
      ok_ = ok_ && RunProgram({"pkcs11-tool", "--module", kModule, "--token-label", kToken,
                               "--login", "--pin", kPin, "--write-object", file, "--type", type,
                               "--id", "01", "--label", kTlsClientLabel},
                              &out) == 0;
    }
    if (!ok_) std::fprintf(stderr, "SoftHSM2 token set-up failed:\n%s\n", out.c_str());
  }
  static void TearDownTestSuite() {
    std::filesystem::remove_all(*dir_);
    delete dir_;
  }
  void SetUp() override {
    // A failed assertion here skips the test body, but TearDown still runs; unsetting variables
    // that were never set does no harm.
    ASSERT_TRUE(ok_) << "tools/deps.sh installs softhsm2 and opensc";
    setenv("ZOT_LDAP_USE_KEYS_ON_PKCS11", "1", 1);
    setenv("ZOT_LDAP_PKCS11_TOKEN_LABEL", kToken, 1);
    setenv("SSL_CERT_FILE", TlsPki().Path("ca.pem").c_str(), 1);
    // Tracing has to be on for the PIN check: a search for text that must be absent would also
    // pass on an empty trace.
    ldap_trace_set_mask(0xFFFF);
  }
  void TearDown() override {
    ldap_trace_set_mask(0);
    unsetenv("ZOT_LDAP_USE_KEYS_ON_PKCS11");
    unsetenv("ZOT_LDAP_PKCS11_TOKEN_LABEL");
    // The handles are locals of the test bodies, so they are already gone when the library's state
    // is reset.
    ldap_ssl_reset_for_testing();
  }

  static std::string* dir_;
  static bool ok_;
  TraceCapture trace_;
};

std::string* SslPkcs11Test::dir_ = nullptr;
bool SslPkcs11Test::ok_ = false;

TEST_F(SslPkcs11Test, ClientKeyOnTheTokenServesADemandingServer) {
  SlapdOptions o;
  o.tls_cert = "server";
  o.tls_verify_client = "demand";
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start());
  int reason = 0;
  // In this mode the module path and the PIN take the places of the key database path and its
  // password.
  ASSERT_EQ(0, ldap_ssl_environment_init(kModule, kPin, 0, &reason)) << reason << "\n"
                                                                     << trace_.Text();
  {
    Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), kTlsClientLabel));
    ASSERT_TRUE(ld);
    // A null name and password make an anonymous bind; since the server demands a certificate,
    // success shows that the token's key served the handshake.
    ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr)) << trace_.Text();
    LDAPMessage* res = nullptr;
    EXPECT_EQ(0, ldap_search_s(ld.get(), pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr,
                               0, &res));
    EXPECT_EQ(pki::kPeopleCount, ldap_count_entries(ld.get(), res));
    ldap_msgfree(res);
  }
  {
    // An unknown label still yields a session; the error comes from the bind, with its own code
    // instead of the general handshake failure.
    Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), "not on the token"));
    ASSERT_TRUE(ld);
    EXPECT_EQ(VOR_ERROR_BAD_KEYFILE_LABEL, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  }
  // Taken after both sessions, so the check covers the failed label lookup as well as the
  // successful bind.
  std::string text = trace_.Text();
  EXPECT_EQ(std::string::npos, text.find(kPin)) << "the PIN is never traced";
}

TEST_F(SslPkcs11Test, ServerStillVerified) {
  // Trust from the default store names only the test CA: a server of
  // another CA is refused as in key database mode.
  SlapdOptions o;
  // The handshake fails before any search, so the directory needs no entries.
  o.load_pki = false;
  o.tls_cert = "server-other-ca";
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start());
  int reason = 0;
  ASSERT_EQ(0, ldap_ssl_environment_init(kModule, kPin, 0, &reason)) << reason;
  Handle ld(ldap_ssl_session_init("localhost", slapd.ldaps_port(), nullptr));
  ASSERT_TRUE(ld);
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  int ext = 0;
  EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_EXT_ERROR, &ext));
  // The bind reports only a failed handshake; this option tells an untrusted issuer from a host
  // name mismatch, which would be VOR_ERROR_BAD_PEER.
  EXPECT_EQ(VOR_ERROR_BAD_CERT, ext);
}

TEST_F(SslPkcs11Test, ModuleThatDoesNotLoad) {
  int reason = 0;
  // The module is loaded during initialisation, so the failure shows here without any server or
  // session.
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED,
            ldap_ssl_environment_init("/nonexistent/libpkcs11-module.so", kPin, 0, &reason));
  EXPECT_EQ(VOR_ERROR_INITIALIZATION_FAILED, reason);
  EXPECT_NE(std::string::npos, trace_.Text().find("cannot load the PKCS#11 module"))
      << trace_.Text();
}

}  // namespace
}  // namespace quarn::test
