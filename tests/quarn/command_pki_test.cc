// The retrievals as a PKI administrator reads them, --verify, check-crl in
// the conventions of monitoring plug-ins, and what "nothing found" and
// failures look like.  Revocation lists of NIST PKITS (tests/quarn/data)
// in a directory of their own, beside the default fixture.
#include <gtest/gtest.h>
#include <ldap.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <sys/stat.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "tests/quarn/command_util.h"
#include "tests/support/base64.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "tools/quarn/codec.h"

namespace quarn::test {
namespace {

// Loads a slapd with PKITS certificates and lists once for the whole suite, runs the command
// against it and compares exit status, standard output and standard error. The tests only read
// from that directory, so they can share it and run in any order. Most of them walk a table of
// rows, adding the server address to each row's arguments before the run. Where a list must still
// be fresh, the shared default fixture serves it instead. The last test stands apart and talks to
// a scripted server that refuses the login.
constexpr char kPkitsSuffix[] = "O=Test Certificates 2011,C=US";

std::string Data(const std::string& name) {
  return std::string(QUARN_COMMAND_TEST_DATA) + "/" + name;
}

// A self-signed certificate valid from `from` to `to` seconds from now, DER.
std::string CertificateValid(long from, long to) {
  // The OpenSSL objects are held with their own free functions, so they are released on return;
  // the name taken from the certificate below stays the certificate's and is not freed here.
  std::unique_ptr<EVP_PKEY, void (*)(EVP_PKEY*)> key(EVP_EC_gen("P-256"), &EVP_PKEY_free);
  std::unique_ptr<X509, void (*)(X509*)> cert(X509_new(), &X509_free);
  // The version field counts from zero: 2 stands for X.509 v3.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 7);
  // The offsets are in seconds from the current time and may be negative: -86400 is this time
  // yesterday.
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), from);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), to);
  X509_NAME* name = X509_get_subject_name(cert.get());
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>("Dated"), -1, -1, 0);
  // Subject and issuer are the same name, and the key that signs is the one the certificate
  // carries: that makes it self-signed.
  X509_set_issuer_name(cert.get(), name);
  X509_set_pubkey(cert.get(), key.get());
  // Signing comes last because the signature covers all the fields set above; a field changed
  // afterwards would no longer match it.
  X509_sign(cert.get(), key.get(), EVP_sha256());
  unsigned char* der = nullptr;
  // With a null pointer passed in, i2d_X509 allocates the buffer itself and the caller frees it
  // with OPENSSL_free. It returns the length, or a negative number on failure, which is turned
  // into an empty string.
  int n = i2d_X509(cert.get(), &der);
  std::string out(reinterpret_cast<char*>(der), static_cast<std::size_t>(n > 0 ? n : 0));
  OPENSSL_free(der);
  return out;
}

// The PKITS CAs, each entry holding its certificate and its CRL as PKITS's
// own LDIF does, and two entries with certificates past and not yet valid.
class PkitsDirectory : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("LDAPNOINIT", "1", 1);
    SlapdOptions options;
    options.suffix = kPkitsSuffix;
    options.load_pki = false;
    // Builds the LDIF record of one CA. The files are DER, so their bytes go in as base64 after a
    // double colon; an empty crl name leaves the list attribute out.
    auto ca = [](const std::string& cn, const std::string& cert, const std::string& crl) {
      std::string ldif = "dn: CN=" + cn + "," + kPkitsSuffix +
                         "\nobjectClass: organizationalRole\nobjectClass: pkiCA\ncn: " + cn +
                         "\ncACertificate;binary:: " + Base64(ReadFile(Data(cert))) + "\n";
      if (!crl.empty()) {
        ldif += "certificateRevocationList;binary:: " + Base64(ReadFile(Data(crl))) + "\n";
      }
      return ldif;
    };
    // The same record without a revocation list, from DER made in memory. The tests for "nothing
    // found" and "no list in the entry" rely on that absence.
    auto dated = [](const std::string& cn, const std::string& der) {
      return "dn: CN=" + cn + "," + kPkitsSuffix +
             "\nobjectClass: organizationalRole\nobjectClass: pkiCA\ncn: " + cn +
             "\ncACertificate;binary:: " + Base64(der) + "\n";
    };
    // Expired was valid from three days ago until yesterday, Future is valid from tomorrow on. A
    // whole day's distance from now keeps a slow run from crossing either limit.
    options.extra_ldif = {
        ca("Good CA", "GoodCACert.crt", "GoodCACRL.crl"),
        ca("Bad CRL Signature CA", "BadCRLSignatureCACert.crt", "BadCRLSignatureCACRL.crl"),
        ca("Old CRL nextUpdate CA", "OldCRLnextUpdateCACert.crt", "OldCRLnextUpdateCACRL.crl"),
        ca("Bad CRL Issuer Name CA", "BadCRLIssuerNameCACert.crt", "BadCRLIssuerNameCACRL.crl"),
        dated("Expired", CertificateValid(-3 * 86400, -86400)),
        dated("Future", CertificateValid(86400, 3 * 86400)),
    };
    server_ = new Slapd(options);
    // The outcome is kept rather than asserted, so that SetUp can report a failed start in every
    // test of the suite.
    started_ = server_->Start();
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  // A fatal failure in SetUp makes googletest skip the test body, so no command runs against a
  // directory that is not there.
  void SetUp() override { ASSERT_TRUE(started_) << "the PKITS directory did not start"; }
  static std::string Dn(const std::string& cn) { return "CN=" + cn + "," + kPkitsSuffix; }
  static std::string Url() { return server_->url(); }

  // Static, because googletest makes a new fixture object for each test while the server has to
  // outlive them all.
  static Slapd* server_;
  static bool started_;
};

Slapd* PkitsDirectory::server_ = nullptr;
bool PkitsDirectory::started_ = false;

TEST_F(PkitsDirectory, RetrievalsShowWhatAnAdministratorReads) {
  SplitRun crl = QuarnSplit({"crls", "-H", Url(), Dn("Good CA")});
  ASSERT_EQ(crl.status, 0) << crl.err;
  // Most texts carry their indentation and line end, so they match whole lines. The next update
  // line has no line end, because a mark such as (stale) may follow the date.
  for (const char* line : {
           "Revocation list 1\n",
           // A base-object search of one attribute type names them itself.
           "  entry:       CN=Good CA,O=Test Certificates 2011,C=US\n",
           "  attribute:   certificateRevocationList\n",
           "  issuer:      CN=Good CA,O=Test Certificates 2011,C=US\n",
           "  CRL number:  1\n",
           "  this update: 2010-01-01T08:30:00Z\n",
           "  next update: 2030-12-31T08:30:00Z",
           "  revoked:     2\n",
           "    serial | revocation date      | reason\n",
           "    0E     | 2010-01-01T08:30:00Z | keyCompromise\n",
           "    0F     | 2010-01-01T08:30:01Z | keyCompromise\n",
       }) {
    EXPECT_NE(crl.out.find(line), std::string::npos) << line << "---\n" << crl.out;
  }
  SplitRun stale = QuarnSplit({"crls", "-H", Url(), Dn("Old CRL nextUpdate CA")});
  EXPECT_NE(stale.out.find("  next update: 2010-01-02T08:30:00Z (stale)\n"), std::string::npos)
      << stale.out;

  // Certificates: validity marks and the fingerprint of the DER.
  const std::string der = ReadFile(Data("GoodCACert.crt"));
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // The expected fingerprint is computed here from the file's own bytes, independently of the
  // command.
  ASSERT_EQ(EVP_Digest(der.data(), der.size(), md, &len, EVP_sha256(), nullptr), 1);
  std::string fingerprint;
  for (unsigned int i = 0; i < len; ++i) {
    char hex[4];
    // Every byte but the first gets a colon in front: 0A 1B becomes 0A:1B. The buffer holds colon,
    // two digits and the closing zero; the 32 bytes of SHA-256 give 95 characters.
    std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
    fingerprint += hex;
  }
  SplitRun cert = QuarnSplit({"ca-certs", "-H", Url(), Dn("Good CA")});
  EXPECT_NE(cert.out.find("  SHA-256:     " + fingerprint + "\n"), std::string::npos) << cert.out;
  EXPECT_NE(cert.out.find("  attribute:   cACertificate\n"), std::string::npos) << cert.out;
  EXPECT_EQ(cert.out.find("(expired)"), std::string::npos) << cert.out;
  SplitRun expired = QuarnSplit({"ca-certs", "-H", Url(), Dn("Expired")});
  EXPECT_NE(expired.out.find(" (expired)\n"), std::string::npos) << expired.out;
  // The two marks exclude each other: a certificate past its end must not be called not yet valid
  // as well.
  EXPECT_EQ(expired.out.find("not yet valid"), std::string::npos) << expired.out;
  SplitRun future = QuarnSplit({"ca-certs", "-H", Url(), Dn("Future")});
  EXPECT_NE(future.out.find(" (not yet valid)\n"), std::string::npos) << future.out;

  // Entries below the base are looked up: each certificate names its own.
  SplitRun users = QuarnSplit(
      {"user-certs", "-H", Slapd::Shared().url(), "--format", "json", pki::kIssuingCaDn});
  ASSERT_EQ(users.status, 0) << users.err;
  // Carol's entry lies below the CA that is given as the base and holds two certificates, so her
  // DN is expected twice, not the DN of the base.
  EXPECT_EQ(CountOf(users.out, std::string("\"entry\": \"") + pki::kCarolDn +
                                   "\", \"attribute\": \"userCertificate\""),
            2)
      << users.out;

  // The same in JSON.
  SplitRun json =
      QuarnSplit({"crls", "-H", Url(), "--format", "json", Dn("Old CRL nextUpdate CA")});
  for (const char* field : {"\"entry\": \"CN=Old CRL nextUpdate CA,O=Test Certificates 2011,C=US\"",
                            "\"attribute\": \"certificateRevocationList\"", "\"crlNumber\": \"1\"",
                            "\"stale\": true"}) {
    EXPECT_NE(json.out.find(field), std::string::npos) << field << "\n---\n" << json.out;
  }
  SplitRun good = QuarnSplit({"crls", "-H", Url(), "--format", "json", Dn("Good CA")});
  EXPECT_NE(good.out.find("\"revokedEntries\": [{\"serial\": \"0E\", \"revocationDate\": "
                          "\"2010-01-01T08:30:00Z\", \"reason\": \"keyCompromise\"}"),
            std::string::npos)
      << good.out;
  SplitRun dated = QuarnSplit({"ca-certs", "-H", Url(), "--format", "json", Dn("Expired")});
  // Both flags are expected in the JSON even when one is false, so a reader need not treat a
  // missing field as an answer.
  EXPECT_NE(dated.out.find("\"expired\": true, \"notYetValid\": false, \"sha256\": \""),
            std::string::npos)
      << dated.out;
}

TEST_F(PkitsDirectory, VerifyChecksTheSignatureAndTheIssuersName) {
  ScratchDir scratch;
  // The PEM file is made from the same DER certificate that the next --ca row reads directly, so
  // the two rows differ in encoding only.
  const std::string good_pem = scratch.Write("good.pem", tool::Pem("CERTIFICATE", [] {
                                               std::string d = ReadFile(Data("GoodCACert.crt"));
                                               return std::vector<uint8_t>(d.begin(), d.end());
                                             }()));
  // With --verify the CA certificate comes from the issuer's entry in the directory, with --ca
  // from a file. Either way both name and signature count: a certificate whose subject is not the
  // list's issuer is refused, and so is one of the right name whose key does not fit the
  // signature. Status 65 stands for each refusal, including a file without a certificate.
  struct Row {
    const char* note;
    std::vector<std::string> args;
    int status;
    std::string says;
  } rows[] = {
      {"the issuer's entry holds the certificate",
       {"crls", "--verify", Dn("Good CA")},
       0,
       "  signature:   verified with the CA certificate CN=Good CA,O=Test Certificates 2011,C=US "
       "(serial 02) in the issuer's entry"},
      {"--ca, PEM", {"crls", "--ca", good_pem, Dn("Good CA")}, 0, "verified with the CA "},
      {"--ca, DER", {"crls", "--ca", Data("GoodCACert.crt"), Dn("Good CA")}, 0, "verified with"},
      {"a signature that does not verify",
       {"crls", "--verify", Dn("Bad CRL Signature CA")},
       65,
       "not verified: the signature does not verify with the CA certificate CN=Bad CRL Signature "
       "CA"},
      {"the key of another CA",
       {"crls", "--ca", Data("BadCRLSignatureCACert.crt"), Dn("Good CA")},
       65,
       "not verified: no CA certificate from "},
      {"the list names an issuer the directory does not hold",
       {"crls", "--verify", Dn("Bad CRL Issuer Name CA")},
       65,
       "not verified: the issuer's entry CN=Incorrect CRL Issuer Name,O=Test Certificates "
       "2011,C=US cannot be read"},
      {"the CA certificate's name is not the list's issuer",
       {"crls", "--ca", Data("BadCRLIssuerNameCACert.crt"), Dn("Bad CRL Issuer Name CA")},
       65,
       "is the issuer CN=Incorrect CRL Issuer Name,O=Test Certificates 2011,C=US (found: CN=Bad "
       "CRL Issuer Name CA,O=Test Certificates 2011,C=US)"},
      {"JSON", {"crls", "--verify", "--format", "json", Dn("Good CA")}, 0, "\"verified\": true"},
      {"JSON, refused",
       {"crls", "--verify", "--format", "json", Dn("Bad CRL Signature CA")},
       65,
       "\"verified\": false, \"verification\": \"not verified: the signature"},
      {"a file that holds no certificate",
       {"crls", "--ca", Data("GoodCACRL.crl"), Dn("Good CA")},
       65,
       "holds no certificate"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    std::vector<std::string> args = row.args;
    // The server goes right behind the subcommand: "crls --verify DN" becomes "crls -H URL
    // --verify DN". The row is const, hence the copy.
    args.insert(args.begin() + 1, {"-H", Url()});
    SplitRun r = QuarnSplit(args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // The verdict is looked for in standard output, as part of the report on the list, even when
    // the command fails.
    EXPECT_NE(r.out.find(row.says), std::string::npos) << row.says << "\n---\n" << r.out << r.err;
    if (row.status == 65) {
      // Standard error carries the count on top of that. It is 1 because each row asks for one
      // entry with one list.
      EXPECT_NE(r.err.find("1 of the revocation lists does not verify"), std::string::npos)
          << r.err;
    }
  }
}

TEST_F(PkitsDirectory, CheckCrlInTheConventionsOfMonitoringPlugins) {
  // A port that was free a moment ago has no listener, so connecting to it fails.
  const std::string down = "ldap://127.0.0.1:" + std::to_string(FreePort());
  // Fresh lists are those of the default fixture, made with its PKI; the
  // PKITS lists grow stale one day.
  const std::string fixture = Slapd::Shared().url();
  const std::string issuing = pki::kIssuingCaDn;
  // Spaces in the DN are written %20, as an LDAP URL requires; the part after the question mark
  // names the attribute to read.
  const std::string issuing_url =
      fixture +
      "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary";
  // The statuses are those of monitoring plug-ins: 0 OK, 1 WARNING, 2 CRITICAL, 3 UNKNOWN. A
  // missing list or entry is critical, an unreachable server unknown. Usage errors end with 3 too,
  // since a 2 would read as a critical list. The threshold of 1000000 hours is about 114 years, so
  // any fresh list falls below it.
  struct Row {
    const char* note;
    std::vector<std::string> args;  // -H is the PKITS directory unless given
    int status;
    std::string line_starts;
  } rows[] = {
      {"fresh and verified",
       {"-H", fixture, issuing},
       0,
       "CRL OK - CN=Quarn Issuing CA,OU=PKI,DC=example,DC=com: next update "},
      {"by URL", {"-H", fixture, issuing_url}, 0, "CRL OK - CN=Quarn Issuing CA,"},
      {"closer than -w",
       {"-H", fixture, "-w", "1000000", issuing},
       1,
       "CRL WARNING - CN=Quarn Issuing CA,"},
      {"closer than -c",
       {"-H", fixture, "-c", "1000000", issuing},
       2,
       "CRL CRITICAL - CN=Quarn Issuing CA,"},
      {"stale",
       {Dn("Old CRL nextUpdate CA")},
       2,
       "CRL CRITICAL - CN=Old CRL nextUpdate CA,O=Test Certificates 2011,C=US: next update "
       "2010-01-02T08:30:00Z was "},
      {"a signature that does not verify",
       {Dn("Bad CRL Signature CA")},
       2,
       "CRL CRITICAL - CN=Bad CRL Signature CA,"},
      {"the CA certificate of --ca is another's",
       {"-H", fixture, "--ca", Pki().Path("root-ca.pem"), issuing},
       2,
       "CRL CRITICAL - CN=Quarn Issuing CA,"},
      {"... unless asked not to verify", {"-H", fixture, "--no-verify", issuing}, 0, "CRL OK - "},
      {"no list in the entry",
       {Dn("Expired")},
       2,
       "CRL CRITICAL - no revocation list in CN=Expired"},
      {"no such entry", {Dn("Nobody")}, 2, "CRL CRITICAL - no such entry CN=Nobody,"},
      {"the server is down",
       {"-H", down, Dn("Good CA")},
       3,
       "CRL UNKNOWN - the server cannot be reached"},
      {"usage: no argument", {}, 3, "CRL UNKNOWN - check-crl needs one argument"},
      {"usage: bad hours", {"-w", "soon", Dn("Good CA")}, 3, "CRL UNKNOWN - -w wants hours"},
      {"usage: unknown option", {"--bogus", Dn("Good CA")}, 3, "CRL UNKNOWN - unknown option"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    std::vector<std::string> args = {"check-crl"};
    bool has_server = false;
    // Comparison binds tighter than |=, so this collects whether any argument is -H.
    for (const std::string& a : row.args) has_server |= a == "-H";
    // Rows without -H get the PKITS directory, the usage rows too: "no argument" therefore means a
    // server but no entry.
    if (!has_server) args.insert(args.end(), {"-H", Url()});
    args.insert(args.end(), row.args.begin(), row.args.end());
    SplitRun r = QuarnSplit(args);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    // Searching backwards from position 0 can only match at the very start, so this is a prefix
    // test.
    EXPECT_EQ(r.out.rfind(row.line_starts, 0), 0u) << row.line_starts << "\n---\n" << r.out;
    EXPECT_EQ(CountOf(r.out, "\n"), 1) << "one status line: " << r.out;
    // Performance data whenever a list was judged.
    if (r.out.rfind("CRL OK", 0) == 0 || r.out.rfind("CRL WARNING", 0) == 0) {
      EXPECT_NE(r.out.find("|next_update="), std::string::npos) << r.out;
      EXPECT_NE(r.out.find(" revoked="), std::string::npos) << r.out;
    }
  }
  // The thresholds in the performance data are ranges: an alert below them.
  SplitRun r = QuarnSplit({"check-crl", "-H", fixture, "-w", "48", "-c", "24", issuing});
  // The options are hours, the performance data seconds: 48 * 3600 = 172800 for the warning, then
  // 24 * 3600 = 86400 for the critical threshold.
  EXPECT_NE(r.out.find("s;172800:;86400: "), std::string::npos) << r.out;
}

TEST_F(PkitsDirectory, NothingFoundWritesNoFile) {
  ScratchDir scratch;
  // Only the scratch folder exists; "lists" would have to be made by the command, which the last
  // check looks for.
  const std::string out = scratch.path() + "/lists";
  struct Row {
    std::vector<std::string> args;
    std::string stdout_is;
  } rows[] = {
      {{"crls", "--out", out, Dn("Expired")}, ""},
      {{"crls", "--format", "der", Dn("Expired")}, ""},
      {{"crls", "--format", "pem", Dn("Expired")}, ""},
      {{"crls", Dn("Expired")}, ""},
      {{"crls", "--format", "json", Dn("Expired")}, "[]\n"},
  };
  for (const Row& row : rows) {
    // The second argument is enough to tell most rows apart in a failure message; in the plain row
    // it is the DN.
    SCOPED_TRACE(row.args[1]);
    std::vector<std::string> args = row.args;
    args.insert(args.begin() + 1, {"-H", Url()});
    SplitRun r = QuarnSplit(args);
    EXPECT_EQ(r.status, LDAP_NO_RESULTS_RETURNED) << r.err;
    // DER, PEM and text leave standard output empty, so a pipe receives nothing. JSON still prints
    // an empty array, which a parser can read.
    EXPECT_EQ(r.out, row.stdout_is);
    EXPECT_NE(r.err.find("quarn: crls: nothing found for " + Dn("Expired")), std::string::npos)
        << r.err;
  }
  // stat has to fail here: --out must not leave an empty folder behind when there is nothing to
  // put in it.
  struct stat st;
  EXPECT_NE(stat(out.c_str(), &st), 0) << "no folder made for nothing";
}

TEST(QuarnFailures, SayWhatHappenedInPlainWordsFirst) {
  // This test does not use the fixture above, so it sets the variable itself instead of relying on
  // another test having run.
  setenv("LDAPNOINIT", "1", 1);
  // A server that refuses every login with a text of its own.
  ScriptedServer refusing;
  // The script is laid down before Start: one connection, which waits for the bind and answers
  // that first request, number 0, with a refusal and a text.
  refusing.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS, "",
                                                "account locked until tomorrow");
  ASSERT_TRUE(refusing.Start());
  ScratchDir scratch;
  const std::string pw = scratch.Write("pw", "secret");
  SplitRun r = QuarnSplit(
      {"crls", "-H", "ldap://" + refusing.hostport(), "-D", "cn=Admin,o=X", "-y", pw, "cn=CA,o=X"});
  // The LDAP result code of the refused bind becomes the exit status of the command.
  EXPECT_EQ(r.status, LDAP_INVALID_CREDENTIALS) << r.err;
  // Position 0 again makes this a prefix test: the plain sentence with the login name has to come
  // before the error number.
  EXPECT_EQ(r.err.rfind("quarn: crls failed: the login of cn=Admin,o=X was refused; directory "
                        "error 576009: ",
                        0),
            0u)
      << r.err;
  // The server's own words follow, and after them the address of the server that spoke.
  EXPECT_NE(r.err.find("; server said: account locked until tomorrow (server ldap://"),
            std::string::npos)
      << r.err;
}

}  // namespace
}  // namespace quarn::test
