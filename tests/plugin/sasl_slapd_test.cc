// libquarnsasl.so against slapd: EXTERNAL over the local socket, password
// mechanisms against the directory's own users, wrong passwords, a
// mechanism the server does not offer, and the re-bind of a referral
// connection on a second server.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "ldap_plugin.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/plugin/plugin_test_util.h"
#include "tests/support/kdc_fixture.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

constexpr char kWhoAmIOid[] = "1.3.6.1.4.1.4203.1.11.3";

// The "Who am I?" answer of the session (RFC 4532), "" when it fails.
std::string WhoAmI(LDAP* ld) {
  char* oid = nullptr;
  struct berval* data = nullptr;
  int rc = ldap_extended_operation_s(ld, kWhoAmIOid, nullptr, nullptr, nullptr, &oid, &data);
  std::string id = rc == 0 && data != nullptr ? std::string(data->bv_val, data->bv_len) : "";
  if (rc != 0) id = "error " + std::to_string(rc);
  ldap_memfree(oid);
  ber_bvfree(data);
  return id;
}

std::string PeerCredDn() {
  return "dn:gidNumber=" + std::to_string(getegid()) + "+uidNumber=" + std::to_string(geteuid()) +
         ",cn=peercred,cn=external,cn=auth";
}

// Every mechanism of the tests through libquarnsasl.so, with `words` on
// each line.
std::string SaslConf(const std::string& words = "") {
  std::string conf;
  for (const char* mech : {"EXTERNAL", "PLAIN", "DIGEST-MD5", "SCRAM-SHA-256", "SCRAM-SHA-512",
                           "CRAM-MD5", "ANONYMOUS"}) {
    conf += std::string("plugin sasl ") + mech + " " + QUARN_SASL_PLUGIN;
    if (!words.empty()) conf += " ldap_plugin_init " + words;
    conf += "\n";
  }
  return conf;
}

class SaslSlapd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SlapdOptions options;
    options.sasl = true;
    slapd_ = new Slapd(options);
    ASSERT_TRUE(slapd_->Start());
  }
  static void TearDownTestSuite() {
    delete slapd_;
    slapd_ = nullptr;
  }
  Handle TcpHandle() const { return Handle(ldap_init("127.0.0.1", slapd_->port())); }

  static Slapd* slapd_;
  PluginConf conf_{SaslConf()};
};
Slapd* SaslSlapd::slapd_ = nullptr;

// ldap_init folds host strings to lower case: the socket is reached through
// a link whose path has no upper-case letter.
class LocalSocketLink {
 public:
  explicit LocalSocketLink(const std::string& target, const std::string& tag = "a")
      : path_("/tmp/quarn-sasl-ldapi-" + tag + "-" + std::to_string(getpid())) {
    unlink(path_.c_str());
    ok_ = symlink(target.c_str(), path_.c_str()) == 0;
  }
  ~LocalSocketLink() { unlink(path_.c_str()); }
  bool ok() const { return ok_; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
  bool ok_ = false;
};

TEST_F(SaslSlapd, ExternalOverTheLocalSocket) {
  LocalSocketLink link(slapd_->ldapi_path());
  ASSERT_TRUE(link.ok());
  Handle ld(ldap_init(link.path().c_str(), 0));
  ASSERT_TRUE(ld);
  EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr))
      << ldap_err2string(ldap_get_errno(ld.get()));
  EXPECT_EQ(PeerCredDn(), WhoAmI(ld.get()));
  ASSERT_NE(nullptr, ld->ld_defconn);
  EXPECT_NE(nullptr, ld->ld_defconn->cn_sasl_ctx) << "the bind's block went with the connection";
}

TEST_F(SaslSlapd, PasswordMechanismsAgainstTheDirectoryUsers) {
  std::string pw = SaslUserPassword();
  for (const char* mech : {"SCRAM-SHA-256", "SCRAM-SHA-512", "DIGEST-MD5", "PLAIN", "CRAM-MD5"}) {
    SCOPED_TRACE(mech);
    Handle ld = TcpHandle();
    berval cred = {pw.size(), pw.data()};
    std::string traced;
    int rc;
    {
      TraceCapture trace;
      uint32_t saved = ldap_trace_mask();
      ldap_trace_set_mask(0xFFFF);
      rc = ldap_sasl_bind_s(ld.get(), sasl_users::kAlice, mech, &cred, nullptr, nullptr, nullptr);
      ldap_trace_set_mask(saved);
      traced = trace.Text();
    }
    EXPECT_EQ(0, rc) << ldap_err2string(rc);
    EXPECT_STRCASEEQ((std::string("dn:") + sasl_users::kAliceDn).c_str(), WhoAmI(ld.get()).c_str());
    EXPECT_EQ(std::string::npos, traced.find(pw)) << "no trace shows the password";

    berval wrong = {5, const_cast<char*>("wrong")};
    Handle ld2 = TcpHandle();
    EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_sasl_bind_s(ld2.get(), sasl_users::kBob, mech, &wrong,
                                                         nullptr, nullptr, nullptr));
  }
}

TEST_F(SaslSlapd, AuthorisationIdentityFromTheConfigurationLine) {
  // sasl-alice may not act as sasl-bob: slapd refuses the proxied identity.
  conf_.Write(SaslConf(std::string("authzid=u:") + sasl_users::kBob));
  conf_.Reset();
  std::string pw = SaslUserPassword();
  berval cred = {pw.size(), pw.data()};
  Handle ld = TcpHandle();
  int rc = ldap_sasl_bind_s(ld.get(), sasl_users::kAlice, "SCRAM-SHA-256", &cred, nullptr, nullptr,
                            nullptr);
  EXPECT_NE(0, rc);
  EXPECT_LT(rc, LDAP_SERVER_DOWN) << "the server refused it: " << ldap_err2string(rc);

  conf_.Write(SaslConf("no-such-word=1"));
  conf_.Reset();
  Handle ld2 = TcpHandle();
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_sasl_bind_s(ld2.get(), sasl_users::kAlice, "SCRAM-SHA-256",
                                               &cred, nullptr, nullptr, nullptr));
}

TEST_F(SaslSlapd, MechanismTheServerDoesNotOffer) {
  // ANONYMOUS is a client mechanism of libsasl2 that this slapd does not
  // admit.
  std::string pw = SaslUserPassword();
  berval cred = {pw.size(), pw.data()};
  Handle ld = TcpHandle();
  int rc =
      ldap_sasl_bind_s(ld.get(), sasl_users::kAlice, "ANONYMOUS", &cred, nullptr, nullptr, nullptr);
  EXPECT_EQ(LDAP_STRONG_AUTH_NOT_SUPPORTED, rc) << ldap_err2string(rc);
  EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr)) << "the session goes on";
}

// quarn search -Y: the command binds through the plug-in of zotldap.conf;
// -X reaches the plug-in as a word of its line.
TEST_F(SaslSlapd, QuarnSearchBindsWithSasl) {
  std::string pwfile = conf_.dir() + "/pw";
  {
    std::ofstream(pwfile) << SaslUserPassword();  // the whole file is the password
    chmod(pwfile.c_str(), 0600);
  }
  std::string url = "ldap://127.0.0.1:" + std::to_string(slapd_->port());
  struct Row {
    const char* what;
    std::vector<std::string> args;
    int status;  // -1: refused by the server, whose code is the exit status
  };
  const Row rows[] = {
      {"SCRAM with -U",
       {"-H", url, "-Y", "SCRAM-SHA-256", "-U", sasl_users::kAlice, "-y", pwfile},
       0},
      {"DIGEST-MD5 with -R",
       {"-H", url, "-Y", "DIGEST-MD5", "-U", sasl_users::kAlice, "-R", "127.0.0.1", "-y", pwfile},
       0},
      {"EXTERNAL over the local socket", {"-H", slapd_->ldapi_url(), "-Y", "EXTERNAL"}, 0},
      {"an authorisation identity the server refuses",
       {"-H", url, "-Y", "SCRAM-SHA-256", "-U", sasl_users::kAlice, "-X",
        std::string("u:") + sasl_users::kBob, "-y", pwfile},
       -1},
      {"-U without -Y", {"-H", url, "-U", sasl_users::kAlice, "-y", pwfile}, 2},
      {"-X with blanks", {"-H", url, "-Y", "PLAIN", "-X", "a b"}, 2},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    std::vector<std::string> argv = {QUARN_COMMAND_PATH,   "search", "-b",
                                     sasl_users::kAliceDn, "-s",     "base"};
    argv.insert(argv.end(), r.args.begin(), r.args.end());
    argv.insert(argv.end(), {"(objectClass=*)", "uid"});  // not the clear-text userPassword
    std::string out;
    int status = RunProgram(argv, &out);
    if (r.status == -1) {
      EXPECT_TRUE(status != 0 && status != 2) << status << " " << out;
    } else {
      EXPECT_EQ(r.status, status) << out;
    }
    if (r.status == 0) {
      EXPECT_NE(std::string::npos, out.find(std::string("uid: ") + sasl_users::kAlice)) << out;
    }
    EXPECT_EQ(std::string::npos, out.find(SaslUserPassword())) << "the password is never shown";
  }
}

// The rebind callback of a SASL-bound session: no DN or password, method
// SASL, so that the session's recorded SASL bind is repeated.
int RebindSasl(LDAP*, char** dnp, char** passwdp, int* methodp, int freeit) {
  if (freeit == 0) {
    *dnp = nullptr;
    *passwdp = nullptr;
    *methodp = LDAP_AUTH_SASL;
  }
  return 0;
}

// A session bound with EXTERNAL on server A follows a referral to server B
// and binds there the same way, through the plug-in: B shows its entry only
// to this process's peer identity.
TEST(SaslReferral, ReferralConnectionIsBoundThroughThePlugin) {
  PluginConf conf(SaslConf());
  std::string peer = PeerCredDn().substr(3);
  SlapdOptions b_options;
  b_options.sasl = true;
  b_options.extra_config = {"access to dn.subtree=\"ou=People,dc=example,dc=com\" by dn.exact=\"" +
                                peer + "\" read by * none",
                            "access to * by * read"};
  Slapd b(b_options);
  ASSERT_TRUE(b.Start());
  LocalSocketLink b_link(b.ldapi_path(), "b");
  ASSERT_TRUE(b_link.ok());
  std::string encoded;
  for (char c : b_link.path()) encoded += c == '/' ? std::string("%2F") : std::string(1, c);

  SlapdOptions a_options;
  a_options.sasl = true;
  a_options.extra_ldif = {
      "dn: ou=Referred,dc=example,dc=com\nobjectClass: referral\n"
      "objectClass: extensibleObject\nou: Referred\nref: ldap://" +
      encoded + "/" + sasl_users::kBobDn + "\n"};
  Slapd a(a_options);
  ASSERT_TRUE(a.Start());
  LocalSocketLink a_link(a.ldapi_path());
  ASSERT_TRUE(a_link.ok());

  // Anonymous on B, the entry is hidden.
  {
    Handle anon(ldap_init(b_link.path().c_str(), 0));
    LDAPMessage* res = nullptr;
    ldap_search_s(anon.get(), sasl_users::kBobDn, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                  &res);
    EXPECT_EQ(0, ldap_count_entries(anon.get(), res));
    ldap_msgfree(res);
  }

  Handle ld(ldap_init(a_link.path().c_str(), 0));
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&RebindSasl)));
  ASSERT_EQ(0, ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", nullptr, nullptr, nullptr, nullptr));
  std::string traced;
  LDAPMessage* res = nullptr;
  int rc;
  {
    TraceCapture trace;
    uint32_t saved = ldap_trace_mask();
    ldap_trace_set_mask(0xFFFF);
    rc = ldap_search_s(ld.get(), "ou=Referred,dc=example,dc=com", LDAP_SCOPE_BASE,
                       "(objectClass=*)", nullptr, 0, &res);
    ldap_trace_set_mask(saved);
    traced = trace.Text();
  }
  EXPECT_EQ(0, rc) << ldap_err2string(rc);
  EXPECT_EQ(1, ldap_count_entries(ld.get(), res));
  LDAPMessage* e = ldap_first_entry(ld.get(), res);
  if (e != nullptr) {
    char* dn = ldap_get_dn(ld.get(), e);
    EXPECT_STRCASEEQ(sasl_users::kBobDn, dn);
    ldap_memfree(dn);
  }
  ldap_msgfree(res);
  EXPECT_NE(std::string::npos, traced.find("ldap_sasl_bind_s_call_plugin \n"));
  EXPECT_EQ(std::string::npos, traced.find("ldap_sasl_bind_s_direct \n"))
      << "no protocol bind of the library's own";
  EXPECT_NE(std::string::npos, traced.find("bind_connection: ldap_bind API called, result=0\n"));
}

// GSSAPI end to end: a private KDC, a ticket from kinit, slapd accepting
// with its service keytab.  Without a ticket the mechanism cannot start:
// the status count and the extended error say so.
TEST(SaslGssapi, KerberosTicketBindsAndAMissingTicketIsReported) {
  Kdc kdc(sasl_users::kAlice);
  if (!kdc.Start()) {
    if (kdc.error().find("not installed") != std::string::npos) GTEST_SKIP() << kdc.error();
    FAIL() << kdc.error();
  }
  kdc.Activate();
  ASSERT_TRUE(kdc.Kinit()) << kdc.error();
  PluginConf conf(std::string("plugin sasl GSSAPI ") + QUARN_SASL_PLUGIN + "\n");
  SlapdOptions options;
  options.sasl = true;
  Slapd slapd(options);
  ASSERT_TRUE(slapd.Start());

  Handle ld(ldap_init("127.0.0.1", slapd.port()));
  int rc = ldap_sasl_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(0, rc) << ldap_err2string(rc);
  EXPECT_STRCASEEQ((std::string("dn:") + sasl_users::kAliceDn).c_str(), WhoAmI(ld.get()).c_str());
  int status = -1;
  ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_GSS_STATUS, &status));
  EXPECT_EQ(0, status);

  kdc.Kdestroy();
  Handle ld2(ldap_init("127.0.0.1", slapd.port()));
  rc = ldap_sasl_bind_s(ld2.get(), nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr);
  EXPECT_EQ(LDAP_SASL_GSS_INIT_SEC_CONTEXT_FAILED, rc) << ldap_err2string(rc);
  ASSERT_EQ(0, ldap_get_option(ld2.get(), LDAP_OPT_GSS_STATUS, &status));
  EXPECT_EQ(2, status);
  int ext = 0;
  ASSERT_EQ(0, ldap_get_option(ld2.get(), LDAP_OPT_EXT_ERROR, &ext));
  EXPECT_NE(0, ext) << "the libsasl2 code of the failed start";
}

}  // namespace
}  // namespace quarn::test
