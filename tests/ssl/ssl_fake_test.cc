// The library's side of SSL against a recording stand-in of the secure-socket
// library (tests/ssl/fake_vor7ssl.c, found through LD_LIBRARY_PATH): what a
// set-up hands to the library, the once-per-process rule, environment
// references, the SSL options and the seams of the engine.  The stand-in's
// "secure" connection passes the bytes through, so sessions run against the
// fixture's plain slapd through the SSL branches of the stream I/O.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "host/include/vor7ssl.h"
#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libsecure/ldap_ssl.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

// The stand-in's controls, found in the copy the library loads (the dynamic
// linker hands out one copy per name).
struct Fake {
  // Returns the recorded calls as text, one line per call and each ended by a newline, which
  // Logged() relies on.
  const char* (*log)();
  void (*clear_log)();
  // Takes a list of return codes and its length. Each initialisation uses up the next code, and
  // once the list is spent they return 0: with the single entry 202 the first set-up fails and the
  // following one succeeds.
  void (*set_init_rcs)(const int*, int);
  // Sets what vor_secure_soc_init() returns; 0 lets the handshake succeed.
  void (*set_handshake_rc)(int);
  void (*set_env_open_rc)(int);
};

Fake LoadFake() {
  void* h = dlopen("libvor7ssl.so", RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) {
    ADD_FAILURE() << "cannot load the stand-in: " << dlerror();
    // ADD_FAILURE only records the failure and goes on, and the ASSERT macros cannot be used in a
    // function that returns a value. Without the abort the lookups below would run on a null
    // handle.
    std::abort();
  }
  Fake f;
  f.log = reinterpret_cast<const char* (*)()>(dlsym(h, "fake_vor_log"));
  f.clear_log = reinterpret_cast<void (*)()>(dlsym(h, "fake_vor_clear_log"));
  f.set_init_rcs = reinterpret_cast<void (*)(const int*, int)>(dlsym(h, "fake_vor_set_init_rcs"));
  f.set_handshake_rc = reinterpret_cast<void (*)(int)>(dlsym(h, "fake_vor_set_handshake_rc"));
  f.set_env_open_rc = reinterpret_cast<void (*)(int)>(dlsym(h, "fake_vor_set_env_open_rc"));
  return f;
}

class SslFakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fake_ = LoadFake();
    ldap_ssl_reset_for_testing();
    fake_.clear_log();
    // Drops codes that an earlier test scripted but did not use up.
    fake_.set_init_rcs(nullptr, 0);
    fake_.set_handshake_rc(0);
    fake_.set_env_open_rc(0);
    // Many tests search the trace for messages, so tracing has to be on before the test body makes
    // its first call.
    ldap_trace_set_mask(0xFFFF);
  }
  void TearDown() override {
    ldap_trace_set_mask(0);
    // The FIPS flag and the two variables are process-wide. Clearing them here rather than at the
    // end of a test also covers a test that an ASSERT ends early.
    ldap_ssl_set_fips_mode_np(0);
    unsetenv("ZOT_LDAP_USE_KEYS_ON_PKCS11");
    unsetenv("ZOT_LDAP_PKCS11_TOKEN_LABEL");
  }
  std::string Log() const { return fake_.log(); }
  // The added newline pins the end of the line: "set_numeric 302 1" is not found in "set_numeric
  // 302 10". The start is not pinned, so pass the line from its first word.
  bool Logged(const std::string& line) const {
    return Log().find(line + "\n") != std::string::npos;
  }

  Fake fake_;
  TraceCapture trace_;
};

TEST_F(SslFakeTest, ClientInitOnceEnvironmentInitAgain) {
  // Starts at a value other than 0, so that the check below proves the call wrote it.
  int reason = 7;
  EXPECT_EQ(0, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  EXPECT_EQ(0, reason);
  // Whatever the arguments, a second call changes nothing.
  fake_.clear_log();
  // The time-out 99999 is above the 86400 that ldap_ssl_environment_init accepts. Getting this
  // code and not a parameter error shows that the repeat is noticed before the arguments are
  // looked at.
  EXPECT_EQ(LDAP_SSL_ALREADY_INITIALIZED, ldap_ssl_client_init("/other.kdb", "x", 99999, &reason));
  EXPECT_EQ("", Log());
  EXPECT_NE(
      std::string::npos,
      trace_.Text().find("ldap_ssl_client_init: Multiple calls have been made.  Attempt 2.\n"));
  // A new environment replaces the unused current one.
  EXPECT_EQ(0, ldap_ssl_environment_init("/k/two.kdb", "pw", 0, &reason));
  EXPECT_NE(std::string::npos, Log().find("environment_close"));
  EXPECT_NE(std::string::npos,
            trace_.Text().find("createVorEnvRef: Delete unused VORkit environment reference.\n"));
  // The environment set up in between does not reset the count, so ldap_ssl_client_init is still
  // refused.
  EXPECT_EQ(LDAP_SSL_ALREADY_INITIALIZED, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
}

TEST_F(SslFakeTest, FailedSetUpDoesNotCount) {
  const int rcs[] = {VOR_KEYRING_OPEN_ERROR};
  fake_.set_init_rcs(rcs, 1);
  int reason = 0;
  // Failures are reported on two levels: the result is the library's general code, and reason
  // carries the toolkit's own, here 202.
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  EXPECT_EQ(VOR_KEYRING_OPEN_ERROR, reason);
  EXPECT_NE(std::string::npos,
            trace_.Text().find("Error - ldap_ssl_client_init: vor_environment_init() returns "
                               "rc=202 VOR_KEYRING_OPEN_ERROR: RC=202\n"));
  EXPECT_NE(std::string::npos, Log().find("environment_close")) << "the failed one is closed";
  EXPECT_EQ(nullptr, ldap_ssl_session_init("127.0.0.1", 0, nullptr)) << "no environment was kept";
  // The scripted code is used up, so this try succeeds. A result of LDAP_SSL_ALREADY_INITIALIZED
  // would mean that the failed attempt had been counted.
  EXPECT_EQ(0, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));

  // Now opening the environment fails, not initialising it. The caller sees the same general
  // result, with the toolkit's code in reason.
  fake_.set_env_open_rc(VOR_INSUFFICIENT_STORAGE);
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, ldap_ssl_environment_init("/k/my.kdb", "pw", 0, &reason));
  EXPECT_EQ(VOR_INSUFFICIENT_STORAGE, reason);
}

TEST_F(SslFakeTest, HandshakeTimeOutBounds) {
  // The accepted range is 0 to 86400, both ends included. 0 selects the default 43200, other
  // accepted values are passed on unchanged, and 86401 and -1 are just outside.
  struct Case {
    int timeout;
    int rc;
    const char* logged;  // the value set as attribute 302, or null
  } cases[] = {
      {0, 0, "set_numeric 302 43200"},     {1, 0, "set_numeric 302 1"},
      {86400, 0, "set_numeric 302 86400"}, {86401, LDAP_PARAM_ERROR, nullptr},
      {-1, LDAP_PARAM_ERROR, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.timeout);
    fake_.clear_log();
    int reason = 0;
    // ldap_ssl_environment_init may be repeated, which the loop needs; ldap_ssl_client_init would
    // be refused after the first row.
    EXPECT_EQ(c.rc, ldap_ssl_environment_init("/k/my.kdb", "pw", c.timeout, &reason));
    if (c.logged != nullptr) {
      EXPECT_TRUE(Logged(c.logged)) << Log();
      EXPECT_TRUE(Logged("set_numeric 304 0")) << Log();
      EXPECT_TRUE(Logged("set_numeric 305 0")) << Log();
      EXPECT_TRUE(Logged("set_enum 407 518")) << Log();
    } else {
      // A time-out out of range is refused before the toolkit is given the attribute or asked to
      // initialise.
      EXPECT_EQ(std::string::npos, Log().find("set_numeric 302")) << Log();
      EXPECT_EQ(std::string::npos, Log().find("environment_init")) << Log();
    }
  }
}

TEST_F(SslFakeTest, KeyDatabaseStashFileAndPassword) {
  // A null or empty password selects the stash file, named after the key database with the
  // extension replaced: /k/a.b.kdb gives /k/a.b.sth. Only a dot in the last path component counts,
  // so /k.d/my becomes /k.d/my.sth. A null or empty key database means the default path. With a
  // password, attribute 202 is set and no stash file is named.
  struct Case {
    const char* keyring;
    const char* password;
    std::vector<std::string> logged;
    // Text that must appear nowhere in the log, or null when the row makes no such check.
    const char* not_logged;
  } cases[] = {
      {"/k/my.kdb", nullptr, {"set_buffer 201 /k/my.kdb", "set_buffer 204 /k/my.sth"}, "202"},
      {"/k/my.kdb", "", {"set_buffer 204 /k/my.sth"}, "set_buffer 202"},
      {"/k/mykdb", nullptr, {"set_buffer 204 /k/mykdb.sth"}, nullptr},
      {"/k.d/my", nullptr, {"set_buffer 204 /k.d/my.sth"}, nullptr},
      {"/k/a.b.kdb", nullptr, {"set_buffer 204 /k/a.b.sth"}, nullptr},
      {"/k/my.kdb", "secret", {"set_buffer 202 <6 bytes>"}, "set_buffer 204"},
      {nullptr, "pw", {"set_buffer 201 /opt/ZOT/ldap/V6.0/etc/ldapkey.kdb"}, nullptr},
      {"", nullptr, {"set_buffer 204 /opt/ZOT/ldap/V6.0/etc/ldapkey.sth"}, nullptr},
  };
  for (const Case& c : cases) {
    // A std::string must not be built from a null pointer, so null arguments get a printable
    // substitute.
    SCOPED_TRACE(std::string(c.keyring != nullptr ? c.keyring : "(null)") + " / " +
                 (c.password != nullptr ? c.password : "(null)"));
    fake_.clear_log();
    int reason = 0;
    EXPECT_EQ(0, ldap_ssl_environment_init(c.keyring, c.password, 0, &reason));
    for (const std::string& line : c.logged) {
      EXPECT_TRUE(Logged(line)) << Log();
    }
    if (c.not_logged != nullptr) {
      EXPECT_EQ(std::string::npos, Log().find(c.not_logged)) << Log();
    }
  }
  EXPECT_EQ(std::string::npos, trace_.Text().find("secret")) << "passwords are never traced";
}

TEST_F(SslFakeTest, FipsAttributesFollowTheFlag) {
  int reason = 0;
  // Any value other than 0 turns the mode on; the 5 is traced as 1.
  EXPECT_EQ(0, ldap_ssl_set_fips_mode_np(5));
  EXPECT_NE(std::string::npos, trace_.Text().find("ldap_ssl_set_fips_mode_np: FIPS mode=1\n"));
  EXPECT_EQ(0, ldap_ssl_environment_init("/k/my.kdb", "pw", 0, &reason));
  EXPECT_TRUE(Logged("set_enum 416 547")) << Log();
  EXPECT_TRUE(Logged("set_enum 415 544")) << Log();
  EXPECT_NE(std::string::npos,
            trace_.Text().find("prepare_vor_init_data: setting VOR_FIPS_MODE_PROCESSING_ON\n"));
  fake_.clear_log();
  // The flag is read at each set-up, so switching it off affects the next environment. Attribute
  // 415 is then still set, with 545 in place of 544, while 416 is left out.
  EXPECT_EQ(0, ldap_ssl_set_fips_mode_np(0));
  EXPECT_EQ(0, ldap_ssl_environment_init("/k/my.kdb", "pw", 0, &reason));
  EXPECT_EQ(std::string::npos, Log().find("set_enum 416")) << Log();
  EXPECT_TRUE(Logged("set_enum 415 545")) << Log();
}

TEST_F(SslFakeTest, InitialisationAskingForFipsAttributesIsRetried) {
  const int rcs[] = {VOR_INIT_FIPS_RETRY};
  fake_.set_init_rcs(rcs, 1);
  int reason = 0;
  EXPECT_EQ(0, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  std::string log = Log();
  // Each search starts at the previous hit, so the steps must appear in this order. If one is
  // missing its position is npos, every later search from there fails too, and the single check of
  // the last position covers the chain.
  size_t first = log.find("environment_init -> 207\n");
  size_t off = log.find("set_enum 415 545\n", first);
  size_t on = log.find("set_enum 420 573\n", off);
  // The password is handed over again before the second try.
  size_t pw = log.find("set_buffer 202 <2 bytes>\n", on);
  size_t second = log.find("environment_init -> 0\n", pw);
  EXPECT_NE(std::string::npos, second) << log;

  // Any other failure of the second try is the set-up's failure.
  const int twice[] = {VOR_INIT_FIPS_RETRY, VOR_ERROR_BAD_KEYFILE_PASSWORD};
  // Two scripted codes: the first triggers the retry, the second is what the retry gets. There is
  // no third try, and reason holds the code of the second.
  fake_.set_init_rcs(twice, 2);
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, ldap_ssl_environment_init("/k/my.kdb", "pw", 0, &reason));
  EXPECT_EQ(VOR_ERROR_BAD_KEYFILE_PASSWORD, reason);
}

TEST_F(SslFakeTest, Pkcs11Settings) {
  setenv("ZOT_LDAP_USE_KEYS_ON_PKCS11", "1", 1);
  setenv("ZOT_LDAP_PKCS11_TOKEN_LABEL", "quarn-token", 1);
  int reason = 0;
  // With PKCS11 on, the arguments change their meaning: the first is the driver path (213) and the
  // password goes to 215, not 202. The key database falls back to the default path and its stash
  // file.
  EXPECT_EQ(0, ldap_ssl_environment_init("/usr/lib/softhsm/libsofthsm2.so", "1234", 0, &reason));
  for (const char* line :
       {"set_buffer 214 quarn-token", "set_buffer 213 /usr/lib/softhsm/libsofthsm2.so",
        "set_buffer 201 /opt/ZOT/ldap/V6.0/etc/ldapkey.kdb", "set_buffer 215 <4 bytes>",
        "set_buffer 204 /opt/ZOT/ldap/V6.0/etc/ldapkey.sth"}) {
    EXPECT_TRUE(Logged(line)) << line << "\n" << Log();
  }
  EXPECT_EQ(std::string::npos, Log().find("set_buffer 202")) << Log();

  fake_.clear_log();
  // An empty password, which selects the stash file without PKCS11, is an error here.
  EXPECT_EQ(LDAP_SSL_PASSWORD_NOT_SPECIFIED,
            ldap_ssl_environment_init("/usr/lib/softhsm/libsofthsm2.so", "", 0, &reason));
  // The library itself refused the arguments, so reason is -1 and not a toolkit code.
  EXPECT_EQ(-1, reason);
  // A null path has no default here, unlike a null key database without PKCS11.
  EXPECT_EQ(LDAP_SSL_PARAM_ERROR, ldap_ssl_environment_init(nullptr, "1234", 0, &reason));
  EXPECT_EQ(-1, reason);
  EXPECT_NE(std::string::npos,
            trace_.Text().find(
                "Error - prepare_vor_init_data: PKCS11 device driver path cannot be NULL\n"));
}

TEST_F(SslFakeTest, Pkcs11TokenLabelNoneIsNotSet) {
  setenv("ZOT_LDAP_USE_KEYS_ON_PKCS11", "yes", 1);
  // The word is compared without regard to case, and means that no label is handed over.
  setenv("ZOT_LDAP_PKCS11_TOKEN_LABEL", "NoNe", 1);
  int reason = 0;
  EXPECT_EQ(0, ldap_ssl_environment_init("/usr/lib/softhsm/libsofthsm2.so", "1234", 0, &reason));
  EXPECT_EQ(std::string::npos, Log().find("set_buffer 214")) << Log();
}

TEST_F(SslFakeTest, SessionsNeedAnEnvironment) {
  EXPECT_EQ(nullptr, ldap_ssl_session_init("127.0.0.1", 636, nullptr));
  Slapd& slapd = Slapd::Shared();
  Handle ld(ldap_init("127.0.0.1", slapd.port()));
  ASSERT_TRUE(ld);
  // The plain session already exists, so the lack of an environment shows up as a result code and
  // not as a null handle.
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, ldap_start_tls_s_np(ld.get(), nullptr, nullptr));
  int reason = 0;
  ASSERT_EQ(0, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  Handle ssl(ldap_ssl_session_init("127.0.0.1", 0, "my label"));
  ASSERT_TRUE(ssl);
  EXPECT_EQ(1, ssl->sslInUse);
  EXPECT_EQ(LDAPS_PORT, ssl->ld_defport) << "port 0 means the secure port";
}

// The fake passes bytes through, so ldap_ssl_start on a plain connection to
// slapd runs whole operations through the secure-socket read and write.
TEST_F(SslFakeTest, SslStartSecuresTheDefaultConnection) {
  Slapd& slapd = Slapd::Shared();
  int reason = 0;
  ASSERT_EQ(0, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  Handle ld(ldap_init("127.0.0.1", slapd.port()));
  ASSERT_TRUE(ld);
  fake_.clear_log();
  EXPECT_EQ(0, ldap_ssl_start(ld.get(), "/k/ignored.kdb", "x", "client label"));
  std::string text = trace_.Text();
  EXPECT_NE(std::string::npos, text.find("In ldap_ssl_start(): this is a deprecated function.\n"));
  // The process is already set up, so the inner call returns 112. ldap_ssl_start goes on
  // regardless with the existing environment, which is why its key database and password have no
  // effect.
  EXPECT_NE(std::string::npos,
            text.find("In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=112\n"));
  EXPECT_NE(std::string::npos, text.find("In open_ssl_connection(): cipher used 2F\n"));
  std::string log = Log();
  // The descriptor, label, protocol setting and peer name have to be on the handle before
  // soc_init, which performs the handshake with them. The chained searches prove that order.
  size_t open = log.find("soc_open\n");
  size_t fd = log.find("set_numeric 300 ", open);
  size_t label = log.find("set_buffer 203 client label\n", fd);
  size_t v2 = log.find("set_enum 403 511\n", label);
  size_t peer = log.find("set_buffer 220 127.0.0.1\n", v2);
  size_t hs = log.find("soc_init -> 0\n", peer);
  EXPECT_NE(std::string::npos, hs) << log;

  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
  LDAPMessage* res = nullptr;
  EXPECT_EQ(0, ldap_search_s(ld.get(), pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0,
                             &res));
  EXPECT_EQ(pki::kPeopleCount, ldap_count_entries(ld.get(), res));
  ldap_msgfree(res);

  // The options that read the secure connection.
  struct Case {
    int option;
    const char* value;
  } cases[] = {
      {LDAP_OPT_SSL_PEER_ALTNAMES, "DNS:fake.example"},
      {LDAP_OPT_SSL_PEER_ALTNAMES_2, "fake.example"},
      {LDAP_OPT_SSL_CIPHER_IN_USE, "2F"},
      {LDAP_OPT_SSL_LABEL, "client label"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.option);
    char* v = nullptr;
    ASSERT_EQ(0, ldap_get_option(ld.get(), c.option, &v));
    EXPECT_STREQ(c.value, v);
    // String options hand back an allocated copy that the caller has to free.
    free(v);
  }
  // This option answers with a number, 1 for a secure connection, so it is read into an int.
  int on = 0;
  EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_HANDLE, &on));
  EXPECT_EQ(1, on);
  EXPECT_NE(std::string::npos, trace_.Text().find("getSSLCipher: current connect cipher=[ 2F ]\n"));
  // Unbinding closes the secure connection.
  fake_.clear_log();
  ld.reset();
  EXPECT_TRUE(Logged("soc_close")) << Log();
}

TEST_F(SslFakeTest, FailedHandshakeEndsTheConnection) {
  Slapd& slapd = Slapd::Shared();
  int reason = 0;
  ASSERT_EQ(0, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  Handle ld(ldap_ssl_session_init("127.0.0.1", slapd.port(), nullptr));
  ASSERT_TRUE(ld);
  // Set after the session was made and still in time, because the connection is opened and the
  // handshake done by the first operation, the bind below.
  fake_.set_handshake_rc(VOR_ERROR_BAD_CERT);
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED,
            ldap_simple_bind_s(ld.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()));
  // The bind returns the general handshake error; the toolkit's code, 414, is kept in the session
  // as the extended error.
  int ext = 0;
  EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_EXT_ERROR, &ext));
  EXPECT_EQ(VOR_ERROR_BAD_CERT, ext);
  EXPECT_TRUE(Logged("soc_close")) << Log();
  EXPECT_NE(std::string::npos,
            trace_.Text().find("Error - open_ssl_connection(): vor_secure_soc_init() rc=414 "
                               "VOR_ERROR_BAD_CERT: RC=414\n"));
  EXPECT_EQ(std::string::npos, trace_.Text().find(slapd.root_pw())) << "nothing was sent";
  char* v = nullptr;
  // With no secure connection left there is no cipher to report, so the option is refused as on a
  // session without SSL.
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), LDAP_OPT_SSL_CIPHER_IN_USE, &v));
}

// A server that stalls in the middle of a message on a secure connection:
// the call ends at the session's time-out, as on a plain one, instead of
// waiting in the secure-socket read for ever.
TEST_F(SslFakeTest, StalledMessageEndsAtTheSessionTimeOut) {
  int reason = 0;
  ASSERT_EQ(0, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  ScriptedServer server;
  // The scripted reply breaks off inside the message and nothing more follows, so only the
  // time-out can end the read.
  server.OnConnection().Expect(kOpBind).Send(Bytes({0x30, 0x0c, 0x02, 0x01, 0x01, 0x61, 0x07}));
  ASSERT_TRUE(server.Start());
  Handle ld(ldap_ssl_session_init("127.0.0.1", server.port(), nullptr));
  ASSERT_TRUE(ld);
  int timeout = 1;
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &timeout));
  EXPECT_EQ(LDAP_TIMEOUT, ldap_simple_bind_s(ld.get(), "cn=someone", "secret"));
  // Without this check the test could also pass on a plain connection.
  EXPECT_TRUE(Logged("soc_init -> 0")) << "the session ran over the secure connection";
}

TEST_F(SslFakeTest, UnbindDropsEnvironmentUses) {
  int reason = 0;
  ASSERT_EQ(0, ldap_ssl_environment_init("/k/one.kdb", "pw", 0, &reason));
  // Plain pointers instead of Handle, because the test decides when each session is unbound.
  LDAP* a = ldap_ssl_session_init("127.0.0.1", 0, nullptr);
  LDAP* b = ldap_ssl_session_init("127.0.0.1", 0, nullptr);
  ASSERT_NE(nullptr, a);
  ASSERT_NE(nullptr, b);
  // A newer environment: the first stays while sessions use it.
  ASSERT_EQ(0, ldap_ssl_environment_init("/k/two.kdb", "pw", 0, &reason));
  fake_.clear_log();
  // The first environment has two uses and is no longer current. This unbind leaves one use; the
  // next leaves none, and only then is it closed.
  ldap_unbind(a);
  EXPECT_EQ(std::string::npos, Log().find("environment_close")) << "b still uses it";
  ldap_unbind(b);
  EXPECT_NE(std::string::npos, Log().find("environment_close")) << "unused and not current";
  EXPECT_NE(std::string::npos,
            trace_.Text().find("In ssl_close_direct(): Socket closed - drop reference...\n"));
  // The current environment stays although no session uses it.
  LDAP* c = ldap_ssl_session_init("127.0.0.1", 0, nullptr);
  ASSERT_NE(nullptr, c);
  fake_.clear_log();
  ldap_unbind(c);
  EXPECT_EQ(std::string::npos, Log().find("environment_close"));
  Handle d(ldap_ssl_session_init("127.0.0.1", 0, nullptr));
  EXPECT_TRUE(d) << "the current environment still serves new sessions";
}

TEST_F(SslFakeTest, CipherAndTimeOutOptions) {
  Handle ld(ldap_init("127.0.0.1", 389));
  ASSERT_TRUE(ld);
  char* codes = nullptr;
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), LDAP_OPT_SSL_CIPHER, &codes));
  EXPECT_EQ(LDAP_NO_MEMORY, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, nullptr))
      << "null keeps the stored one, and there is none";
  EXPECT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, "2F30"));
  EXPECT_NE(
      std::string::npos,
      trace_.Text().find("In checkCiphers: validCipherString == <>, userString == <2F30>.\n"));
  // Null now succeeds, because a list is stored, and leaves "2F30" in place.
  EXPECT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, nullptr));
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_CIPHER, &codes));
  EXPECT_STREQ("2F30", codes);
  free(codes);
  for (int t : {0, 86400}) {
    EXPECT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_SSL_TIMEOUT, &t));
  }
  // One above the limit. The refused value must not replace the stored one, so the reading below
  // still gives 86400, the last accepted.
  int bad = 86401;
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_set_option(ld.get(), LDAP_OPT_SSL_TIMEOUT, &bad));
  int got = 0;
  EXPECT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_SSL_TIMEOUT, &got));
  EXPECT_EQ(86400, got);
  // Without SSL the readings of the secure connection are refused.
  for (int option : {LDAP_OPT_SSL_PEER_ALTNAMES, LDAP_OPT_SSL_PEER_ALTNAMES_2,
                     LDAP_OPT_SSL_CIPHER_IN_USE, LDAP_OPT_SSL_KEYRING, LDAP_OPT_SSL_LABEL}) {
    char* v = nullptr;
    EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_option(ld.get(), option, &v)) << option;
  }
}

// Every allocation of a set-up, an SSL session and its secured connection
// failing in turn: each run fails cleanly (90 or a failed step) or succeeds,
// and a later run with memory succeeds.
TEST_F(SslFakeTest, AllocationFailuresOnTheSslPath) {
  Slapd& slapd = Slapd::Shared();
  ldap_trace_set_mask(0);
  // One whole pass, usable again and again because it sets up with ldap_ssl_environment_init.
  // Handle releases the session on each way out, so a failed pass leaves none behind for the next.
  auto run = [&]() -> bool {
    int reason = 0;
    if (ldap_ssl_environment_init("/k/my.kdb", nullptr, 0, &reason) != 0) return false;
    Handle ld(ldap_ssl_session_init("127.0.0.1", slapd.port(), "label"));
    if (!ld) return false;
    return ldap_simple_bind_s(ld.get(), nullptr, nullptr) == 0;
  };
  // 0 switches the failures off and restarts the count. The call after the successful run returns
  // the number of allocations made in between, which becomes the bound of the loop.
  ldap_alloc_fail_after_for_testing(0);
  ASSERT_TRUE(run());
  long total = ldap_alloc_fail_after_for_testing(0);
  ASSERT_GT(total, 0);
  for (long n = 1; n <= total; ++n) {
    SCOPED_TRACE(n);
    // Each round moves the failure one allocation further. The result of the run is ignored, since
    // a pass may fail or survive depending on which allocation is hit; what counts is that it
    // returns.
    ldap_alloc_fail_after_for_testing(n);
    (void)run();
    ldap_alloc_fail_after_for_testing(0);
  }
  EXPECT_TRUE(run());
}

TEST(SslRcText, NamesOfToolkitCodes) {
  struct Case {
    // Codes without a name share one text that leaves the number out. That includes 207, which the
    // retry test has the toolkit return.
    int rc;
    const char* text;
  } cases[] = {
      {1, "VOR_INVALID_HANDLE: RC=1"},
      {106, "VOR_BAD_FORMAT_OR_INVALID_PASSWORD: RC=106"},
      {203, "VOR_RSA_TEMP_KEY_PAIR: RC=203"},
      {406, "VOR_ERROR_IO: RC=406"},
      {414, "VOR_ERROR_BAD_CERT: RC=414"},
      {415, "VOR_ERROR_BAD_PEER: RC=415"},
      {705, "VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE: RC=705"},
      {0, "Unknown VORkit Error: "},
      {207, "Unknown VORkit Error: "},
      {-1, "Unknown VORkit Error: "},
  };
  for (const Case& c : cases) EXPECT_STREQ(c.text, ssl_rc_text(c.rc)) << c.rc;
  int known = 0;
  for (int rc = 0; rc < 1000; ++rc) {
    // The comparison adds 1 for each code whose text starts with "VOR_"; the text for unknown
    // codes does not.
    known += std::strncmp(ssl_rc_text(rc), "VOR_", 4) == 0;
  }
  // Adding or removing a name changes this total, so it has to be updated together with the table
  // of names.
  EXPECT_EQ(61, known);
}

}  // namespace
}  // namespace quarn::test
