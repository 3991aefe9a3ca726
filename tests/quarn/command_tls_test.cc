// The quarn command over TLS: search over ldaps and StartTLS, tls-check on
// good and bad servers, and keydb making a key database the library uses.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "tests/quarn/command_util.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Runs the quarn command against real slapd servers and judges it by exit status and printed text.
// Most tests share the TLS server returned here, while the StartTLS refusal and client-certificate
// tests use servers of their own. The fixture gives each test a scratch directory and a password
// file, and key databases come from the shared PKI or are built by the command itself. Exit
// statuses differ by subcommand: search returns the LDAP result code, usage errors give 2, and a
// failed tls-check or keydb step gives 1.
Slapd& TlsSlapd() { return Slapd::SharedTls(); }

class QuarnTls : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and test name keep directories apart when several test processes run at once.
    dir_ = ::testing::TempDir() + "quarn-tls-" + std::to_string(getpid()) + "-" +
           ::testing::UnitTest::GetInstance()->current_test_info()->name();
    std::filesystem::create_directories(dir_);
    pwfile_ = dir_ + "/pw";
    // The temporary stream is closed at the end of this statement, so the password is on disk
    // before a command reads it.
    std::ofstream(pwfile_) << kTlsKeyDbPassword;  // the whole file is the password, as with -y
  }
  // remove_all deletes a symbolic link itself, not its target, so the tests that plant links clean
  // up the same way.
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string Ldaps(const char* host = "localhost") const {
    return std::string("ldaps://") + host + ":" + std::to_string(TlsSlapd().ldaps_port());
  }
  std::string dir_, pwfile_;
};

TEST_F(QuarnTls, SearchOverLdapsAndStartTls) {
  Slapd& s = TlsSlapd();
  std::string keydb = TlsPki().Path("keydb.p12");
  // Four routes to the same entry: password from a file, password from the stash with the server
  // addressed by IP, StartTLS on the plain port, and a named client certificate.
  std::vector<std::vector<std::string>> rows = {
      {"search", "-H", Ldaps(), "--keydb", keydb, "--keydb-pw-file", pwfile_},
      // The stash file beside the key database (keydb.sth).
      {"search", "-H", Ldaps("127.0.0.1"), "--keydb", keydb},
      {"search", "-H", "ldap://localhost:" + std::to_string(s.port()), "-Z", "--keydb", keydb},
      {"search", "-H", Ldaps(), "--keydb", keydb, "--cert-label", kTlsClientLabel},
  };
  // Each row is copied because the common search arguments are appended to it. row[2] is the URL
  // in every row, which makes it a usable trace label.
  for (auto row : rows) {
    SCOPED_TRACE(row[2]);
    for (const char* a : {"-LLL", "-b", pki::kCarolDn, "-s", "base", "(objectClass=*)", "cn"}) {
      row.push_back(a);
    }
    CommandRun r = Quarn(row);
    EXPECT_EQ(0, r.status) << r.output;
    // The whole output is compared, so any extra notice or warning printed during a successful TLS
    // search fails the test.
    EXPECT_EQ(std::string("dn: ") + pki::kCarolDn + "\ncn: Carol Cole\n\n", r.output);
  }
}

TEST_F(QuarnTls, SearchRefusesAServerThatDoesNotCheckOut) {
  // The same password file is used as for the good database, and the expected text is about the
  // chain, so the refusal must come from verification and not from opening the database.
  CommandRun r = Quarn({"search", "-H", Ldaps(), "--keydb", TlsPki().Path("keydb-other.p12"),
                        "--keydb-pw-file", pwfile_, "-b", pki::kCarolDn});
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, r.status) << "the exit status is the result code";
  EXPECT_NE(std::string::npos, r.output.find("chain does not verify")) << r.output;
}

// Each TLS failure says who said what: a key database that cannot be set up
// is no word of the server's, and a server's refusal of StartTLS names its
// code and text.
TEST_F(QuarnTls, TlsFailuresSayWhoSaidWhat) {
  std::string keydb = TlsPki().Path("keydb.p12");
  std::string plain = Slapd::Shared().url();
  // The test directory holds only the password file at this point, so none.p12 does not exist and
  // set-up fails on the client side.
  CommandRun setup =
      Quarn({"search", "-H", plain, "-Z", "--keydb", dir_ + "/none.p12", "-b", pki::kCarolDn});
  EXPECT_EQ(LDAP_SSL_INITIALIZE_FAILED, setup.status) << setup.output;
  EXPECT_NE(std::string::npos, setup.output.find("quarn: TLS set-up failed: 113 ")) << setup.output;
  EXPECT_NE(std::string::npos, setup.output.find("(secure-socket code 201)")) << setup.output;
  EXPECT_EQ(std::string::npos, setup.output.find("server said")) << setup.output;

  // Both spellings must end the run. A single -Z must not fall back to searching over the
  // unencrypted connection.
  for (const char* z : {"-Z", "-ZZ"}) {
    SCOPED_TRACE(z);
    CommandRun refused = Quarn({"search", "-H", plain, z, "--keydb", keydb, "--keydb-pw-file",
                                pwfile_, "-b", pki::kCarolDn, "-s", "base"});
    EXPECT_NE(0, refused.status) << refused.output;
    EXPECT_NE(LDAP_SSL_HANDSHAKE_FAILED, refused.status) << refused.output;
    // The printed code has to equal the exit status. If the status were 2, the text sought would
    // end in "StartTLS: 2 ", and the trailing space keeps 2 from matching 21.
    EXPECT_NE(std::string::npos, refused.output.find("quarn: StartTLS failed: the server refused "
                                                     "StartTLS: " +
                                                     std::to_string(refused.status) + " "))
        << refused.output;
    EXPECT_EQ(std::string::npos, refused.output.find("secure-socket")) << refused.output;
    EXPECT_EQ(std::string::npos, refused.output.find("dn: ")) << "nothing searched in the clear";
  }
}

TEST_F(QuarnTls, UsageErrors) {
  // Every row needs at least two arguments, because the trace below reads args[0] and args[1].
  struct Case {
    std::vector<std::string> args;
    const char* message;
  } cases[] = {
      {{"crls", "-H", "ldaps://localhost:636", "cn=x"}, "plug-in's sessions are plain LDAP"},
      {{"search", "-H", "ldaps://localhost:636", "-Z"}, "either ldaps:// or -Z"},
      {{"tls-check", "-H", "ldap://localhost:389"}, "needs -H ldaps://"},
      {{"keydb", "create", dir_ + "/k.p12"}, "needs --keydb-pw-file"},
      {{"keydb", "frobnicate", dir_ + "/k.p12"}, "unknown keydb action"},
      {{"check", "-Z"}, "-Z does not apply to check"},
      {{"search", "-H", "ldap://localhost:389 ldaps://localhost:636"}, "mixes ldaps://"},
      {{"search", "-Z", "--cert-label", "x"}, "--cert-label needs an ldaps:// URL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0] + " " + c.args[1]);
    CommandRun r = Quarn(c.args);
    // The status alone would not prove a usage error, since search also exits with LDAP result
    // codes and 2 is one of them. The message fragment settles which it was.
    EXPECT_EQ(2, r.status) << r.output;
    EXPECT_NE(std::string::npos, r.output.find(c.message)) << r.output;
  }
}

TEST_F(QuarnTls, TlsCheckPrintsTheChainCipherAndVerdict) {
  std::string keydb = TlsPki().Path("keydb.p12");
  // No password file is given, so the database is opened through the stash beside it.
  CommandRun ok = Quarn({"tls-check", "-H", Ldaps(), "--keydb", keydb});
  ASSERT_EQ(0, ok.status) << ok.output;
  // The fragments leave out what may vary: the port after "localhost:", the minor TLS version and
  // the cipher name. The certificate fragment spans a line break to tie the subject to certificate
  // 0.
  for (const char* line :
       {"server: localhost:", "protocol: TLSv1.",
        "cipher: ", "certificate 0:\n  subject:   CN=localhost,O=Quarn Test\n",
        "  issuer:    CN=Quarn TLS Test CA,O=Quarn Test\n",
        "  alt names: DNS:localhost, IP:127.0.0.1, IP:::1\n", "verification: ok"}) {
    EXPECT_NE(std::string::npos, ok.output.find(line)) << line << "\n" << ok.output;
  }
  CommandRun starttls = Quarn({"tls-check", "-h", "localhost", "-p",
                               std::to_string(TlsSlapd().port()), "-Z", "--keydb", keydb});
  EXPECT_EQ(0, starttls.status) << starttls.output;
  EXPECT_NE(std::string::npos, starttls.output.find("(StartTLS)")) << starttls.output;

  // The chain is shown when the verification fails.
  CommandRun bad = Quarn({"tls-check", "-H", Ldaps(), "--keydb", TlsPki().Path("keydb-other.p12"),
                          "--keydb-pw-file", pwfile_});
  // tls-check reports a failed verification as 1, where search against the same database exits
  // with the LDAP handshake code.
  EXPECT_EQ(1, bad.status) << bad.output;
  EXPECT_NE(std::string::npos, bad.output.find("subject:   CN=localhost,O=Quarn Test"))
      << bad.output;
  EXPECT_NE(std::string::npos, bad.output.find("verification: failed:")) << bad.output;
  EXPECT_NE(std::string::npos, bad.output.find("code 414")) << bad.output;
}

TEST_F(QuarnTls, KeyDbMadeByTheCommandServesASession) {
  std::string db = dir_ + "/made.kdb";
  const PkiFiles& tls = TlsPki();
  // Order matters. The database must exist first, and the stash must be written before add-ca and
  // add-cert, which pass no password and depend on it.
  std::vector<std::vector<std::string>> steps = {
      {"keydb", "create", db, "--keydb-pw-file", pwfile_},
      {"keydb", "stash", db, "--keydb-pw-file", pwfile_},
      {"keydb", "add-ca", db, tls.Path("ca.pem")},
      {"keydb", "add-cert", db, "first", tls.Path("client.pem"), tls.Path("client.key")},
      {"keydb", "add-cert", db, "second", tls.Path("server.pem"), tls.Path("server.key")},
  };
  for (const auto& step : steps) {
    CommandRun r = Quarn(step);
    ASSERT_EQ(0, r.status) << step[1] << ": " << r.output;
  }
  struct stat st;
  // The stash name is the database name with its extension replaced: made.kdb gives made.sth.
  ASSERT_EQ(0, stat((dir_ + "/made.sth").c_str(), &st));
  // The mask drops the file-type bits. The stash gives access to the database without a password,
  // so only the owner may read it.
  EXPECT_EQ(0600u, st.st_mode & 0777);
  CommandRun list = Quarn({"keydb", "list", db});
  ASSERT_EQ(0, list.status) << list.output;
  // keydb list writes names in slash form with O first, unlike the comma form with CN first that
  // tls-check prints.
  EXPECT_NE(std::string::npos, list.output.find("trusted: /O=Quarn Test/CN=Quarn TLS Test CA"))
      << list.output;
  EXPECT_NE(std::string::npos,
            list.output.find("client \"first\": /O=Quarn Test/CN=Quarn Test Client"))
      << list.output;
  EXPECT_NE(std::string::npos, list.output.find("client \"second\"")) << list.output;
  CommandRun dup =
      Quarn({"keydb", "add-cert", db, "first", tls.Path("client.pem"), tls.Path("client.key")});
  EXPECT_EQ(1, dup.status);
  // The label "third" is new, so a label clash cannot be the cause. The client certificate is
  // paired with the server's key.
  CommandRun mismatch =
      Quarn({"keydb", "add-cert", db, "third", tls.Path("client.pem"), tls.Path("server.key")});
  EXPECT_EQ(1, mismatch.status);
  EXPECT_NE(std::string::npos, mismatch.output.find("does not belong")) << mismatch.output;

  // The library reads it (through its stash file) and presents "first" to a
  // server that demands a client certificate.
  SlapdOptions o;
  o.tls_cert = "server";
  o.tls_verify_client = "demand";
  // A separate server is started because demanding a client certificate would break the searches
  // that the other tests make without one on the shared server.
  Slapd demanding(o);
  ASSERT_TRUE(demanding.Start());
  CommandRun r = Quarn(
      {"search", "-H", "ldaps://localhost:" + std::to_string(demanding.ldaps_port()), "--keydb", db,
       "--cert-label", "first", "-b", pki::kCarolDn, "-s", "base", "(objectClass=*)", "cn"});
  EXPECT_EQ(0, r.status) << r.output;
  EXPECT_NE(std::string::npos, r.output.find("cn: Carol Cole")) << r.output;
  // Without a label the server refuses the connection, and says why.
  CommandRun refused =
      Quarn({"search", "-H", "ldaps://localhost:" + std::to_string(demanding.ldaps_port()),
             "--keydb", db, "-b", pki::kCarolDn, "-s", "base", "(objectClass=*)", "cn"});
  EXPECT_EQ(LDAP_SSL_HANDSHAKE_FAILED, refused.status) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("quarn: bind failed: 116 ")) << refused.output;
  EXPECT_NE(std::string::npos, refused.output.find("requires a client certificate"))
      << refused.output;
}

// Links planted where keydb writes: the stash file's name and the
// temporary name the old writer used.  Neither target receives a byte; each
// link is replaced by the file itself.
TEST_F(QuarnTls, KeyDbWritesFollowNoPlantedLink) {
  namespace fs = std::filesystem;
  std::string db = dir_ + "/planted.p12";
  std::string stash_target = dir_ + "/stash-victim";
  std::string tmp_target = dir_ + "/tmp-victim";
  std::ofstream(stash_target) << "untouched";
  fs::create_symlink(stash_target, dir_ + "/planted.sth");
  // tmp-victim is never created, so this link dangles. A writer that opened the name and followed
  // the link would bring the target into being, which the exists check below detects.
  fs::create_symlink(tmp_target, db + ".tmp");
  CommandRun stash = Quarn({"keydb", "stash", db, "--keydb-pw-file", pwfile_});
  ASSERT_EQ(0, stash.status) << stash.output;
  CommandRun create = Quarn({"keydb", "create", db, "--keydb-pw-file", pwfile_});
  ASSERT_EQ(0, create.status) << create.output;
  // No password is passed, so this step also shows that the stash written in place of the link
  // holds the right one.
  CommandRun add = Quarn({"keydb", "add-ca", db, TlsPki().Path("ca.pem")});
  ASSERT_EQ(0, add.status) << add.output;

  std::ifstream victim(stash_target);
  std::string text((std::istreambuf_iterator<char>(victim)), std::istreambuf_iterator<char>());
  EXPECT_EQ("untouched", text) << "the password went through the link";
  EXPECT_FALSE(fs::exists(tmp_target)) << "a file was made through the link";
  for (const std::string& f : {dir_ + "/planted.sth", db}) {
    SCOPED_TRACE(f);
    struct stat st;
    // lstat looks at the name itself. stat would follow a surviving link and report its target as
    // a regular file, hiding the failure.
    ASSERT_EQ(0, lstat(f.c_str(), &st));
    EXPECT_TRUE(S_ISREG(st.st_mode)) << "the link was replaced by the file";
    EXPECT_EQ(0600u, st.st_mode & 0777);
  }
  // No temporary file is left beside them (only the planted link itself).
  int entries = 0;
  // The iterator lists directory entries without following them, so the dangling link counts as
  // one of the five.
  for (const auto& e : fs::directory_iterator(dir_)) {
    (void)e;
    ++entries;
  }
  EXPECT_EQ(5, entries) << "pw, stash-victim, planted.sth, planted.p12, planted.p12.tmp";
  CommandRun list = Quarn({"keydb", "list", db});
  EXPECT_EQ(0, list.status) << list.output;
  EXPECT_NE(std::string::npos, list.output.find("trusted: /O=Quarn Test/CN=Quarn TLS Test CA"));
}

}  // namespace
}  // namespace quarn::test
