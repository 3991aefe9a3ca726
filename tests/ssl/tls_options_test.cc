// TLS the way programs written for the common LDAP C library ask for it
// (LDAP_OPT_X_TLS_*, ldap_start_tls_s, ldaps URLs of ldap_initialize),
// against slapd with TLS through the real secure-socket library: PEM trust
// anchors in a file or a folder, the system's trust store when none is
// named, PEM client certificates, the process-wide defaults new sessions
// copy, "never" refused unless the process allows it, and settings that
// change between connections.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "host/include/vor7ssl.h"
#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libsecure/ldap_ssl.h"
#include "tests/ssl/ssl_test_util.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

std::string Tls(const char* name) { return TlsPki().Path(name); }

int SetString(LDAP* ld, int option, const std::string& value) {
  return ldap_set_option(ld, option, value.c_str());
}

int SetInt(LDAP* ld, int option, int value) { return ldap_set_option(ld, option, &value); }

bool RunsTls(LDAP* ld) {
  int on = 0;
  return ldap_get_option(ld, LDAP_OPT_SSL_HANDLE, &on) == 0 && on == 1;
}

// What the process allows: LDAP_TLS_ALLOW_UNVERIFIED=1, set on the
// process-wide handle that new sessions copy it from.
void AllowUnverified(bool allow) {
  LDAP* g = ldap_global_handle();
  pthread_mutex_lock(&g->ld_mutex);
  g->ld_tls_allow_unverified = allow ? 1 : 0;
  pthread_mutex_unlock(&g->ld_mutex);
}

class TlsOptionsTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The process-wide settings back to their defaults for the next test.
    for (int option : {LDAP_OPT_X_TLS_CACERTFILE, LDAP_OPT_X_TLS_CACERTDIR, LDAP_OPT_X_TLS_CERTFILE,
                       LDAP_OPT_X_TLS_KEYFILE}) {
      EXPECT_EQ(0, ldap_set_option(nullptr, option, nullptr));
    }
    EXPECT_EQ(0, SetInt(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND));
    EXPECT_EQ(0, SetInt(nullptr, LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_NEVER));
    AllowUnverified(false);
    unsetenv("SSL_CERT_FILE");
    ldap_ssl_reset_for_testing();
  }
};

// What curl does: the CA file and the verification mode on the null handle,
// then a session made for the host and port, TLS on connect.
TEST_F(TlsOptionsTest, ProcessWideCaFileServesLdapsAndStartTls) {
  Slapd& slapd = Slapd::SharedTls();
  ASSERT_EQ(0, SetString(nullptr, LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
  ASSERT_EQ(0, SetInt(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, LDAP_OPT_X_TLS_DEMAND));

  Handle ldaps(ldap_init("localhost", slapd.ldaps_port()));
  ASSERT_TRUE(ldaps);
  ASSERT_EQ(0, SetInt(ldaps.get(), LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_HARD));
  ASSERT_EQ(0, ldap_simple_bind_s(ldaps.get(), nullptr, nullptr));
  EXPECT_TRUE(RunsTls(ldaps.get()));
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ldaps.get()));

  Handle starttls(ldap_init("127.0.0.1", slapd.port()));
  ASSERT_TRUE(starttls);
  ASSERT_EQ(0, ldap_start_tls_s(starttls.get(), nullptr, nullptr));
  EXPECT_TRUE(RunsTls(starttls.get()));
  EXPECT_EQ(0,
            ldap_simple_bind_s(starttls.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
  EXPECT_EQ(pki::kPeopleCount, CountPeople(starttls.get()));
  EXPECT_EQ(LDAP_LOCAL_ERROR, ldap_start_tls_s(starttls.get(), nullptr, nullptr)) << "TLS already";

  // A session copies the settings when it is made: later process-wide
  // changes do not reach it.
  char* copied = nullptr;
  ASSERT_EQ(0, ldap_get_option(starttls.get(), LDAP_OPT_X_TLS_CACERTFILE, &copied));
  EXPECT_EQ(Tls("ca.pem"), copied != nullptr ? copied : "");
  ldap_memfree(copied);
  ASSERT_EQ(0, SetString(nullptr, LDAP_OPT_X_TLS_CACERTFILE, Tls("other-ca.pem")));
  ASSERT_EQ(0, ldap_get_option(starttls.get(), LDAP_OPT_X_TLS_CACERTFILE, &copied));
  EXPECT_EQ(Tls("ca.pem"), copied != nullptr ? copied : "");
  ldap_memfree(copied);
}

// A folder of CA certificates named by their hashes, as `openssl rehash`
// makes it.
std::string HashedCaFolder() {
  std::string dir = ::testing::TempDir() + "/quarn-ca-folder-" + std::to_string(getpid());
  fs::create_directories(dir);
  std::string hash;
  EXPECT_EQ(0, RunProgram({"openssl", "x509", "-hash", "-noout", "-in", Tls("ca.pem")}, &hash));
  hash = hash.substr(0, hash.find('\n'));
  fs::copy_file(Tls("ca.pem"), dir + "/" + hash + ".0", fs::copy_options::overwrite_existing);
  return dir;
}

struct TrustRow {
  const char* what;
  int option;         // 0: no setting at all
  std::string value;  // the file or folder
  int rc;             // of ldap_start_tls_s
  int ext;            // LDAP_OPT_EXT_ERROR after a failure
};

TEST_F(TlsOptionsTest, TrustAnchorsFromFilesFoldersOrTheSystem) {
  Slapd& slapd = Slapd::SharedTls();
  std::string not_pem = ::testing::TempDir() + "/quarn-not-pem.txt";
  std::ofstream(not_pem) << "no certificate here\n";
  const TrustRow rows[] = {
      {"the test CA", LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem"), 0, 0},
      {"a folder holding it", LDAP_OPT_X_TLS_CACERTDIR, HashedCaFolder(), 0, 0},
      {"another CA", LDAP_OPT_X_TLS_CACERTFILE, Tls("other-ca.pem"), LDAP_SSL_HANDSHAKE_FAILED,
       VOR_ERROR_BAD_CERT},
      {"the system's store, which lacks the test CA", 0, "", LDAP_SSL_HANDSHAKE_FAILED,
       VOR_ERROR_BAD_CERT},
      {"a missing file", LDAP_OPT_X_TLS_CACERTFILE, "/nonexistent/ca.pem",
       LDAP_SSL_INITIALIZE_FAILED, VOR_KEYFILE_IO_ERROR},
      {"a file without a certificate", LDAP_OPT_X_TLS_CACERTFILE, not_pem,
       LDAP_SSL_INITIALIZE_FAILED, VOR_KEYFILE_INVALID_FORMAT},
      {"a missing folder", LDAP_OPT_X_TLS_CACERTDIR, "/nonexistent", LDAP_SSL_INITIALIZE_FAILED,
       VOR_KEYFILE_IO_ERROR},
  };
  for (const TrustRow& row : rows) {
    SCOPED_TRACE(row.what);
    Handle ld(ldap_init("localhost", slapd.port()));
    ASSERT_TRUE(ld);
    if (row.option != 0) {
      ASSERT_EQ(0, SetString(ld.get(), row.option, row.value));
    }
    EXPECT_EQ(row.rc, ldap_start_tls_s(ld.get(), nullptr, nullptr));
    if (row.rc == 0) {
      EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
    } else {
      EXPECT_EQ(row.ext, ExtError(ld.get()));
      EXPECT_FALSE(RunsTls(ld.get()));
    }
  }
  // The system's store is OpenSSL's: SSL_CERT_FILE names it.
  setenv("SSL_CERT_FILE", Tls("ca.pem").c_str(), 1);
  Handle ld(ldap_init("localhost", slapd.port()));
  EXPECT_EQ(0, ldap_start_tls_s(ld.get(), nullptr, nullptr));
}

TEST_F(TlsOptionsTest, PemClientCertificateForADemandingServer) {
  SlapdOptions o;
  o.tls_cert = "server";
  o.tls_verify_client = "demand";
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start());
  struct Row {
    const char* what;
    const char* cert;
    const char* key;
    bool served;
    int ext;  // for an identity that cannot be used
  } rows[] = {
      {"certificate and key", "client.pem", "client.key", true, 0},
      {"no certificate", nullptr, nullptr, false, 0},
      {"the key of another certificate", "client.pem", "server.key", false,
       VOR_ERROR_NO_PRIVATE_KEY},
      {"a key without its certificate", nullptr, "client.key", false, VOR_ERROR_NO_CERTIFICATE},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    Handle ld(ldap_init("localhost", slapd.ldaps_port()));
    ASSERT_TRUE(ld);
    ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
    if (row.cert != nullptr) {
      ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CERTFILE, Tls(row.cert)));
    }
    if (row.key != nullptr) {
      ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_KEYFILE, Tls(row.key)));
    }
    ASSERT_EQ(0, SetInt(ld.get(), LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_HARD));
    int rc = ldap_simple_bind_s(ld.get(), nullptr, nullptr);
    if (row.served) {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get()));
    } else if (row.ext != 0) {
      EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, rc);
      EXPECT_EQ(row.ext, ExtError(ld.get()));
    } else {
      // slapd ends the connection during or right after the handshake.
      EXPECT_TRUE(rc == LDAP_SERVER_DOWN || rc == LDAP_SSL_HANDSHAKE_FAILED) << rc;
    }
  }
}

// A server nobody trusts: only a process that allows unverified servers
// reaches it, and only with NEVER or ALLOW; TRY verifies, as DEMAND does.
TEST_F(TlsOptionsTest, UnverifiedServersOnlyWhereTheProcessAllowsThem) {
  SlapdOptions o;
  o.load_pki = false;
  o.tls_cert = "server-other-ca";
  Slapd slapd(o);
  ASSERT_TRUE(slapd.Start());
  TraceCapture trace(0xFFFF);
  for (int mode : {LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_ALLOW}) {
    SCOPED_TRACE(mode);
    Handle ld(ldap_init("localhost", slapd.port()));
    EXPECT_EQ(LDAP_PARAM_ERROR, SetInt(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, mode));
    EXPECT_EQ(LDAP_PARAM_ERROR, SetInt(nullptr, LDAP_OPT_X_TLS_REQUIRE_CERT, mode));
    int now = -1;
    ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, &now));
    EXPECT_EQ(LDAP_OPT_X_TLS_DEMAND, now) << "a refused value changes nothing";
    ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
    EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_start_tls_s(ld.get(), nullptr, nullptr));
  }
  EXPECT_NE(std::string::npos, trace.Text().find("LDAP_TLS_ALLOW_UNVERIFIED")) << trace.Text();

  AllowUnverified(true);
  for (int mode : {LDAP_OPT_X_TLS_NEVER, LDAP_OPT_X_TLS_ALLOW, LDAP_OPT_X_TLS_TRY}) {
    SCOPED_TRACE(mode);
    Handle ld(ldap_init("localhost", slapd.port()));
    ASSERT_EQ(0, SetInt(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, mode));
    ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
    int rc = ldap_start_tls_s(ld.get(), nullptr, nullptr);
    if (mode == LDAP_OPT_X_TLS_TRY) {
      EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, rc);
      EXPECT_EQ(VOR_ERROR_BAD_CERT, ExtError(ld.get()));
    } else {
      EXPECT_EQ(0, rc);
      EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
    }
  }
  EXPECT_NE(std::string::npos, trace.Text().find("the server is not verified")) << trace.Text();
}

TEST_F(TlsOptionsTest, ChangedFilesCountFromTheNextConnection) {
  Slapd& slapd = Slapd::SharedTls();
  Handle ld(ldap_init("localhost", slapd.ldaps_port()));
  ASSERT_TRUE(ld);
  ASSERT_EQ(0, SetInt(ld.get(), LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_HARD));
  ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("other-ca.pem")));
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_TRUE(RunsTls(ld.get()));
  // While that connection runs TLS no new environment is made.
  EXPECT_EQ(LDAP_LOCAL_ERROR, SetInt(ld.get(), LDAP_OPT_X_TLS_NEWCTX, 0));
  ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("other-ca.pem")));
  EXPECT_EQ(pki::kPeopleCount, CountPeople(ld.get())) << "the open connection goes on";
  int on = -1;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_X_TLS, &on));
  EXPECT_EQ(LDAP_OPT_X_TLS_HARD, on);
}

TEST_F(TlsOptionsTest, NewContextShowsABadFileAtOnce) {
  for (LDAP* target : {static_cast<LDAP*>(nullptr), ldap_init("localhost", 389)}) {
    SCOPED_TRACE(target == nullptr ? "process-wide" : "session");
    ASSERT_EQ(0, SetString(target, LDAP_OPT_X_TLS_CACERTFILE, "/nonexistent/ca.pem"));
    EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, SetInt(target, LDAP_OPT_X_TLS_NEWCTX, 0));
    ASSERT_EQ(0, SetString(target, LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
    EXPECT_EQ(0, SetInt(target, LDAP_OPT_X_TLS_NEWCTX, 0));
    EXPECT_EQ(LDAP_PARAM_ERROR, SetInt(target, LDAP_OPT_X_TLS_NEWCTX, 1)) << "no server contexts";
    int value = 0;
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(target, LDAP_OPT_X_TLS_NEWCTX, &value));
    if (target != nullptr) ldap_unbind(target);
  }
}

// Programs written for the common library pass these options by pointer
// whatever the protocol version (check_ldap -S sets the mode on a version 2
// session); slapd binds only version 3 sessions, so the test moves to 3
// before binding.
TEST_F(TlsOptionsTest, CommonLibraryOptionsByPointerOnVersion2) {
  Slapd& slapd = Slapd::SharedTls();
  Handle ld = NewHandle("localhost", slapd.ldaps_port(), LDAP_VERSION2);
  ASSERT_TRUE(ld);
  ASSERT_EQ(0, SetString(ld.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
  ASSERT_EQ(0, SetInt(ld.get(), LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_HARD));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_X_TLS, nullptr));
  EXPECT_EQ(LDAP_PARAM_ERROR, SetInt(ld.get(), LDAP_OPT_X_TLS_REQUIRE_CERT, 5));
  ASSERT_EQ(0, SetInt(ld.get(), LDAP_OPT_PROTOCOL_VERSION, LDAP_VERSION3));
  ASSERT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  EXPECT_TRUE(RunsTls(ld.get()));
  // Off again: only what the option turned on.
  Handle plain = NewHandle("127.0.0.1", slapd.port(), LDAP_VERSION2);
  ASSERT_EQ(0, SetInt(plain.get(), LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_HARD));
  ASSERT_EQ(0, SetInt(plain.get(), LDAP_OPT_X_TLS, LDAP_OPT_X_TLS_NEVER));
  ASSERT_EQ(0, SetInt(plain.get(), LDAP_OPT_PROTOCOL_VERSION, LDAP_VERSION3));
  ASSERT_EQ(0, ldap_simple_bind_s(plain.get(), nullptr, nullptr));
  EXPECT_FALSE(RunsTls(plain.get()));
}

// Without an SSL environment of the process, ldaps URLs and LDAP_OPT_URI
// give sessions secured in the environment of their own settings; with one,
// a session that names no file of its own uses it.
TEST_F(TlsOptionsTest, LdapsUrlsAndTheProcessEnvironment) {
  Slapd& slapd = Slapd::SharedTls();
  std::string ldaps = "ldaps://localhost:" + std::to_string(slapd.ldaps_port());
  LDAP* raw = nullptr;
  ASSERT_EQ(0, ldap_initialize(&raw, ldaps.c_str()));
  Handle by_url(raw);
  ASSERT_EQ(0, SetString(by_url.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
  ASSERT_EQ(0, ldap_simple_bind_s(by_url.get(), nullptr, nullptr));
  EXPECT_TRUE(RunsTls(by_url.get()));

  Handle by_option(ldap_init("nowhere.invalid", 389));
  ASSERT_EQ(0, SetString(by_option.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("ca.pem")));
  ASSERT_EQ(0, SetString(by_option.get(), LDAP_OPT_URI, ldaps));
  ASSERT_EQ(0, ldap_simple_bind_s(by_option.get(), nullptr, nullptr));
  EXPECT_TRUE(RunsTls(by_option.get()));

  int reason = 0;
  ASSERT_EQ(0, ldap_ssl_environment_init(Tls("keydb.p12").c_str(), kTlsKeyDbPassword, 0, &reason));
  Handle native(ldap_init("localhost", slapd.port()));
  EXPECT_EQ(0, ldap_start_tls_s(native.get(), nullptr, nullptr)) << "the key database's CA";
  Handle own(ldap_init("localhost", slapd.port()));
  ASSERT_EQ(0, SetString(own.get(), LDAP_OPT_X_TLS_CACERTFILE, Tls("other-ca.pem")));
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, ldap_start_tls_s(own.get(), nullptr, nullptr))
      << "its own file, not the key database";
}

}  // namespace
}  // namespace quarn::test
