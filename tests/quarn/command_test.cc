// The quarn command end to end: it loads libquarn.so like a host, against
// the slapd fixture.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

struct CommandRun {
  int status;
  std::string output;
};

CommandRun Quarn(std::vector<std::string> args) {
  args.insert(args.begin(), QUARN_COMMAND_PATH);
  CommandRun r;
  r.status = RunProgram(args, &r.output);
  return r;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream os;
  os << in.rdbuf();
  return os.str();
}

std::string Bytes(const std::vector<uint8_t>& v) { return std::string(v.begin(), v.end()); }

class QuarnCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { Slapd::Shared(); }
  std::string Url() const { return Slapd::Shared().url(); }
};

TEST_F(QuarnCommand, HelpAndUsageErrors) {
  CommandRun help = Quarn({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* sub : {"ca-certs", "user-certs", "crls", "arls", "url", "cdp", "check", "search",
                          "--policy", "--driver", "--format", "--out", "-y", "-W"}) {
    EXPECT_NE(help.output.find(sub), std::string::npos) << sub;
  }
  // Each subcommand's help names the options that apply to it, and only those.
  struct HelpRow {
    std::vector<std::string> args;
    std::vector<const char*> has;
    std::vector<const char*> lacks;
  } help_rows[] = {
      {{"crls", "--help"}, {"Usage: quarn crls", "-H URL", "-y FILE", "--policy", "--out DIR"}, {}},
      {{"help", "cdp"}, {"Usage: quarn cdp", "--driver PATH", "--format FMT"}, {}},
      {{"check", "--help"}, {"Usage: quarn check", "-D DN", "--driver PATH"}, {"--out DIR"}},
      {{"search", "--help"},
       {"Usage: quarn search", "-b BASE", "-s SCOPE", "-H URL"},
       {"--driver PATH", "--policy 0|1|2", "--out DIR"}},
  };
  for (const HelpRow& row : help_rows) {
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    CommandRun r = Quarn(row.args);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* text : row.has) EXPECT_NE(r.output.find(text), std::string::npos) << text;
    for (const char* text : row.lacks) EXPECT_EQ(r.output.find(text), std::string::npos) << text;
  }

  struct Row {
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {{}, "no subcommand"},
      {{"frobnicate"}, "unknown subcommand"},
      {{"crls"}, "needs one argument"},
      {{"check", "extra"}, "takes no arguments"},
      {{"check", "-w", "secret"}, "not taken on the command line"},
      {{"check", "-D", "cn=x"}, "-D needs a password"},
      {{"check", "--policy", "7"}, "--policy"},
      {{"check", "--format", "xml"}, "--format"},
      {{"check", "-H", "http://x"}, "-H"},
      {{"check", "--bogus"}, "unknown option"},
      {{"check", "-d", "0xfoo"}, "-d wants"},
      {{"help", "frobnicate"}, "unknown subcommand"},
      // A name that does not parse is the caller's mistake, found before
      // anything is loaded.
      {{"ca-certs", "not a name"}, "is no distinguished name"},
      {{"crls", "cn=x,,o=y"}, "is no distinguished name"},
      // search talks LDAP itself: options of the plug-in are refused rather
      // than silently ignored.
      {{"search", "--out", "/tmp"}, "--out does not apply"},
      {{"search", "--driver", "/x.so"}, "--driver does not apply"},
      {{"search", "--format", "json"}, "--format does not apply"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.says);
    CommandRun r = Quarn(row.args);
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("quarn --help"), std::string::npos) << r.output;
  }
}

TEST_F(QuarnCommand, RetrievalsInText) {
  CommandRun ca = Quarn({"ca-certs", "-H", Url(), pki::kIssuingCaDn});
  ASSERT_EQ(ca.status, 0) << ca.output;
  EXPECT_NE(ca.output.find("Certificate 1"), std::string::npos) << ca.output;
  EXPECT_NE(ca.output.find("subject:     CN=Quarn Issuing CA,OU=PKI,DC=example,DC=com"),
            std::string::npos)
      << ca.output;
  EXPECT_NE(ca.output.find("issuer:      CN=Quarn Root CA"), std::string::npos) << ca.output;
  EXPECT_NE(ca.output.find("not after:"), std::string::npos) << ca.output;

  CommandRun crl = Quarn({"crls", "-H", Url(), pki::kIssuingCaDn});
  ASSERT_EQ(crl.status, 0) << crl.output;
  EXPECT_NE(crl.output.find("Revocation list 1"), std::string::npos) << crl.output;
  EXPECT_NE(crl.output.find(std::string("revoked:     ") + pki::kBobSerialHex + ", " +
                            pki::kCarol2SerialHex),
            std::string::npos)
      << crl.output;

  CommandRun check = Quarn({"check", "-H", Url()});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("connection ok"), std::string::npos);
}

TEST_F(QuarnCommand, OutDirHoldsTheObjectsInOrder) {
  char dir_template[] = "/tmp/quarn-out-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  CommandRun r = Quarn({"arls", "-H", Url(), "--out", dir, "--format", "der", pki::kRootCaDn});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(ReadFile(dir + "/001.der"), Bytes(Pki().Read("root-arl.der")));
  EXPECT_EQ(ReadFile(dir + "/002.der"), Bytes(Pki().Read("root-crl.der")));
  EXPECT_NE(r.output.find(dir + "/002.der"), std::string::npos);

  CommandRun pem =
      Quarn({"user-certs", "-H", Url(), "--out", dir + "/pem", "--format", "pem", pki::kCarolDn});
  ASSERT_EQ(pem.status, 0) << pem.output;
  EXPECT_EQ(ReadFile(dir + "/pem/001.pem").rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(ReadFile(dir + "/pem/002.pem").find("-----END CERTIFICATE-----"), std::string::npos);
  EXPECT_EQ(RunProgram({"rm", "-rf", dir}), 0);
}

TEST_F(QuarnCommand, UrlCdpAndJson) {
  std::string url =
      Url() + "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary";
  CommandRun r = Quarn({"url", url, "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind("[{\"type\": \"crl\"", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\"revoked\": [\"2002\", \"2004\"]"), std::string::npos) << r.output;

  // Alice's distribution point names no host; -H supplies the fixture.
  CommandRun cdp = Quarn({"cdp", "-H", Url(), "--format", "der", Pki().Path("alice.der")});
  ASSERT_EQ(cdp.status, 0) << cdp.output;
  EXPECT_NE(cdp.output.find(Bytes(Pki().Read("issuing-crl.der"))), std::string::npos);
}

TEST_F(QuarnCommand, PasswordFilesAreReadWhole) {
  // A password longer than any read chunk, and files ending in LF, CRLF or
  // no line break at all.
  SlapdOptions options;
  options.load_pki = false;
  options.root_pw = std::string(700, 'p') + "-end";
  Slapd server(options);
  ASSERT_TRUE(server.Start());
  char path[] = "/tmp/quarn-pw-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  struct Row {
    const char* note;
    std::string ending;
    int status;
  } rows[] = {
      {"LF", "\n", 0},
      {"CRLF", "\r\n", 0},
      {"none", "", 0},
      {"two line breaks", "\n\n", 1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    std::ofstream(path, std::ios::trunc | std::ios::binary) << options.root_pw << row.ending;
    CommandRun r = Quarn({"check", "-H", server.url(), "-D", server.root_dn(), "-y", path});
    EXPECT_EQ(r.status, row.status) << r.output;
  }
  unlink(path);
}

TEST_F(QuarnCommand, CdpOnAnIpv6Server) {
  // The server given for a host-less distribution point is put into the URL
  // in brackets when it is an IPv6 address.
  SlapdOptions options;
  options.ipv6 = true;
  Slapd server(options);
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-H", server.ipv6_url()},
        std::vector<std::string>{"-h", "::1", "-p", port}}) {
    SCOPED_TRACE(where[1]);
    std::vector<std::string> args = {"cdp", "--format", "der"};
    args.insert(args.end(), where.begin(), where.end());
    args.push_back(Pki().Path("alice.der"));
    CommandRun r = Quarn(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("distribution point ldap://[::1]:" + port + "/"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(Bytes(Pki().Read("issuing-crl.der"))), std::string::npos);
  }
}

TEST_F(QuarnCommand, ExternalDriver) {
  CommandRun r = Quarn({"crls", "-H", Url(), "--driver", QUARN_LDAP_SHARED_PATH, "--format", "der",
                        pki::kIssuingCaDn});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output, Bytes(Pki().Read("issuing-crl.der")));
}

TEST_F(QuarnCommand, DirectoryErrorsExitOne) {
  char path[] = "/tmp/quarn-pw-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "wrong\n", 6), 6);
  close(fd);
  CommandRun bad = Quarn({"check", "-H", Url(), "-D", Slapd::Shared().root_dn(), "-y", path});
  EXPECT_EQ(bad.status, 1) << bad.output;
  EXPECT_NE(bad.output.find("directory error 576009"), std::string::npos) << bad.output;

  std::ofstream(path, std::ios::trunc) << Slapd::Shared().root_pw() << "\n";
  CommandRun good = Quarn({"check", "-H", Url(), "-D", Slapd::Shared().root_dn(), "-y", path});
  EXPECT_EQ(good.status, 0) << good.output;
  unlink(path);

  CommandRun missing = Quarn({"crls", "-H", Url(), "cn=Nobody,dc=example,dc=com"});
  EXPECT_EQ(missing.status, 1);
  EXPECT_NE(missing.output.find("directory error 576004"), std::string::npos) << missing.output;
  CommandRun absorbed =
      Quarn({"crls", "-H", Url(), "--policy", "1", "cn=Nobody,dc=example,dc=com"});
  EXPECT_EQ(absorbed.status, 0) << absorbed.output;
  EXPECT_NE(absorbed.output.find("(nothing found)"), std::string::npos);

  // The driver errors carry no message; the command names the reason the
  // plug-in only traces.
  struct DriverRow {
    const char* path;
    const char* reason;
  } drivers[] = {
      {"/nonexistent/libdriver.so", "Failed to open LDAP shared library client"},
      {QUARN_DRIVER_NO_URL_PARSE_PATH, "ldap_url_parse symbol not defined in library"},
  };
  for (const DriverRow& row : drivers) {
    SCOPED_TRACE(row.path);
    CommandRun driver = Quarn({"check", "-H", Url(), "--driver", row.path});
    EXPECT_EQ(driver.status, 1);
    EXPECT_NE(driver.output.find("directory error 576001"), std::string::npos) << driver.output;
    EXPECT_NE(driver.output.find(row.reason), std::string::npos) << driver.output;
  }
  // A driver lacking only the optional entries works.
  CommandRun optional = Quarn({"check", "-H", Url(), "--driver", QUARN_DRIVER_NO_ERRNO_PATH});
  EXPECT_EQ(optional.status, 0) << optional.output;
}

TEST_F(QuarnCommand, TraceMaskInHexadecimal) {
  // The same mask in hexadecimal and in decimal turns the same trace on.
  auto lines = [](const std::string& text) { return std::count(text.begin(), text.end(), '\n'); };
  CommandRun hex = Quarn({"search", "-H", "ldap://127.0.0.1:1", "-d", "0x1"});
  CommandRun dec = Quarn({"search", "-H", "ldap://127.0.0.1:1", "-d", "1"});
  CommandRun off = Quarn({"search", "-H", "ldap://127.0.0.1:1"});
  for (const CommandRun* r : {&hex, &dec, &off}) {
    EXPECT_EQ(r->status, 1);
    EXPECT_NE(r->output.find("bind failed: 81"), std::string::npos) << r->output;
  }
  EXPECT_EQ(lines(off.output), 1) << off.output;
  EXPECT_GT(lines(hex.output), 1) << hex.output;
  EXPECT_EQ(lines(hex.output), lines(dec.output)) << hex.output << "\n---\n" << dec.output;
}

TEST_F(QuarnCommand, SearchPrintsLdif) {
  CommandRun r = Quarn({"search", "-H", Url(), "-b", pki::kCarolDn, "-s", "base", "(objectClass=*)",
                        "cn", "userCertificate;binary"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind(std::string("dn: ") + pki::kCarolDn + "\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\ncn: Carol Cole\n"), std::string::npos) << r.output;
  EXPECT_NE(r.output.find("\nuserCertificate;binary:: MII"), std::string::npos) << r.output;
}

TEST_F(QuarnCommand, OptionsAndArgumentsInAnyOrder) {
  // Options may follow the arguments, values may be glued to their letter,
  // and "--" ends the options.
  const std::string want = std::string("dn: ") + pki::kCarolDn + "\ncn: Carol Cole\n\n";
  const std::vector<std::vector<std::string>> rows = {
      {"search", "-H", Url(), "-b", pki::kCarolDn, "-s", "base", "(objectClass=*)", "cn"},
      {"search", "(objectClass=*)", "cn", "-H", Url(), "-b", pki::kCarolDn, "-sbase"},
      {"search", "-H", Url(), "-b" + std::string(pki::kCarolDn), "-s", "base", "--",
       "(objectClass=*)", "cn"},
  };
  for (const std::vector<std::string>& row : rows) {
    SCOPED_TRACE(row[1] + " " + row[2]);
    CommandRun r = Quarn(row);
    EXPECT_EQ(r.status, 0) << r.output;
    EXPECT_EQ(r.output, want);
  }
  // After "--" an argument that looks like an option is an argument.
  CommandRun dashed = Quarn({"check", "-H", Url(), "--", "-W"});
  EXPECT_EQ(dashed.status, 2) << dashed.output;
  EXPECT_NE(dashed.output.find("takes no arguments"), std::string::npos) << dashed.output;
}

}  // namespace
}  // namespace quarn::test
