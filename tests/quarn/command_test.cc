// The quarn command end to end: it loads libquarn.so like a host, against
// the slapd fixture.
#include <gtest/gtest.h>
#include <ldap.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "quarn_version.h"
#include "tests/quarn/command_util.h"
#include "tests/support/dns_fixture.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Runs the quarn command with whole command lines and judges each run by its exit status and by
// the text it prints. Tests mostly work through a table of rows: a row gives the arguments, the
// expected status and the texts that must or must not appear, and SCOPED_TRACE names the row when
// a check fails. Tests that need ordinary directory data share one slapd through Slapd::Shared().
// Tests that need other access rules, passwords or addresses start a Slapd of their own, and those
// that need a silent, slow or malformed peer script one with ScriptedServer. The process
// environment is shared by all tests, so a test that changes it has to put it back.
class QuarnCommand : public ::testing::Test {
 protected:
  // The machine's ldap.conf and ~/.ldaprc stay out of these runs; the tests
  // of the defaults set their own.
  static void SetUpTestSuite() {
    // Programs started later inherit this variable, so setting it once covers the suite.
    // DefaultsFromTheEnvironmentAndLdapConf unsets it and has to set it again at its end.
    setenv("LDAPNOINIT", "1", 1);
    Slapd::Shared();
  }
  // Callers append "/" and a DN to this address, or take the text after its last ':' as the port.
  // It therefore has to end in the port, with no trailing slash.
  std::string Url() const { return Slapd::Shared().url(); }
};

// Help exits with 0; a usage error exits with 2, says what is wrong and points to the help. The
// usage rows name no working server, since each mistake has to be found in the command line
// itself.
TEST_F(QuarnCommand, HelpAndUsageErrors) {
  CommandRun help = Quarn({"--help"});
  EXPECT_EQ(help.status, 0);
  for (const char* sub :
       {"ca-certs", "user-certs", "crls", "arls", "url", "cdp", "check", "check-crl", "search",
        "locate", "--policy", "--driver", "--format", "--out", "-y", "-W", "-w PASSWORD"}) {
    EXPECT_NE(help.output.find(sub), std::string::npos) << sub;
  }
  // Each subcommand's help names the options that apply to it, and only those.
  struct HelpRow {
    std::vector<std::string> args;
    std::vector<const char*> has;
    // Texts that must be missing from the help. An empty list leaves the row with its positive
    // checks alone.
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
    // Reads args[0] and args[1], so each row of this table needs at least two arguments.
    SCOPED_TRACE(row.args[0] + " " + row.args[1]);
    CommandRun r = Quarn(row.args);
    EXPECT_EQ(r.status, 0) << r.output;
    for (const char* text : row.has) EXPECT_NE(r.output.find(text), std::string::npos) << text;
    for (const char* text : row.lacks) EXPECT_EQ(r.output.find(text), std::string::npos) << text;
  }

  // The port rows use 65925 because it wraps to a plausible port in 16 bits: 65925 - 65536 = 389,
  // the standard LDAP port. A parser that cut the number down would quietly connect there instead
  // of refusing it.
  struct Row {
    // May be empty: the first row runs the command with no arguments at all.
    std::vector<std::string> args;
    const char* says;
  } rows[] = {
      {{}, "no subcommand"},
      {{"frobnicate"}, "unknown subcommand"},
      {{"crls"}, "needs one argument"},
      {{"check", "extra"}, "takes no arguments"},
      {{"check", "-w", "secret", "-W"}, "give only one of -w, -y and -W"},
      {{"check", "-D", "cn=x"}, "-D needs a password"},
      {{"check", "--policy", "7"}, "--policy"},
      {{"check", "--format", "xml"}, "--format"},
      {{"check", "-H", "http://x"}, "-H"},
      // A port outside 1-65535 is a bad URL, not the port it wraps to.
      {{"check", "-H", "ldap://127.0.0.1:65925"}, "-H wants"},
      {{"search", "-H", "ldap://127.0.0.1:65925"}, "-H wants"},
      {{"check", "-h", "127.0.0.1", "-p", "65925"}, "bad port"},
      {{"check", "--timeout", "-1"}, "--timeout wants"},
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
      {{"locate", "--udp", "--tcp"}, "exclude each other"},
      {{"locate", "--dns-only", "--cache-only"}, "exclude each other"},
      {{"locate", "--ttl", "5"}, "--ttl needs --save"},
      {{"locate", "ldap://h/o=x"}, "names a host"},
      {{"locate", "-H", "ldap:///o=x"}, "-H does not apply"},
      {{"locate", "o=a", "o=b"}, "at most one argument"},
  };
  for (const Row& row : rows) {
    // The trace uses the expected message and not args[0], which does not exist in the row without
    // arguments.
    SCOPED_TRACE(row.says);
    CommandRun r = Quarn(row.args);
    // 2 is also the value of LDAP_PROTOCOL_ERROR, so the status alone would not prove a usage
    // error. The two text checks below settle it.
    EXPECT_EQ(r.status, 2) << r.output;
    EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
    EXPECT_NE(r.output.find("quarn --help"), std::string::npos) << r.output;
  }
}

// Covers the default output format, the one used when --format is not given.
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
  // The line break and indent before the serial and the bar after it tie the match to a row of the
  // revocation table. The same digits elsewhere in the output do not count.
  EXPECT_NE(crl.output.find(std::string("\n    ") + pki::kBobSerialHex + "   | "),
            std::string::npos)
      << crl.output;
  EXPECT_NE(crl.output.find(std::string("\n    ") + pki::kCarol2SerialHex + "   | "),
            std::string::npos)
      << crl.output;

  // check takes no name: it tests the connection and reports on that alone.
  CommandRun check = Quarn({"check", "-H", Url()});
  EXPECT_EQ(check.status, 0) << check.output;
  EXPECT_NE(check.output.find("connection ok"), std::string::npos);
}

// Numbers count per kind of object and not over the whole result: the root's two lists become
// arl-1 and crl-1, not arl-1 and crl-2.
TEST_F(QuarnCommand, OutDirHoldsTheObjectsInOrder) {
  char dir_template[] = "/tmp/quarn-out-XXXXXX";
  // mkdtemp writes the final name over the X's, so the template has to be a writable array and not
  // a pointer to a literal.
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  std::string dir = dir_template;
  // The files are named by what they hold: the root's ARL, then its CRL.
  CommandRun r = Quarn({"arls", "-H", Url(), "--out", dir, "--format", "der", pki::kRootCaDn});
  ASSERT_EQ(r.status, 0) << r.output;
  // DER files are compared byte for byte with the fixture, so any added line break or text would
  // show.
  EXPECT_EQ(ReadFile(dir + "/arl-1.der"), StringOf(Pki().Read("root-arl.der")));
  EXPECT_EQ(ReadFile(dir + "/crl-1.der"), StringOf(Pki().Read("root-crl.der")));
  // The command also reports the path of a file it writes.
  EXPECT_NE(r.output.find(dir + "/crl-1.der"), std::string::npos);

  // The pem directory does not exist before this run, so the command has to create it. Carol's
  // entry yields two certificates, hence usercert-1 and usercert-2.
  CommandRun pem =
      Quarn({"user-certs", "-H", Url(), "--out", dir + "/pem", "--format", "pem", pki::kCarolDn});
  ASSERT_EQ(pem.status, 0) << pem.output;
  // rfind with position 0 can match only at the start, so a result of 0 means "begins with". The
  // same idiom is used throughout these tests.
  EXPECT_EQ(ReadFile(dir + "/pem/usercert-1.pem").rfind("-----BEGIN CERTIFICATE-----\n", 0), 0u);
  EXPECT_NE(ReadFile(dir + "/pem/usercert-2.pem").find("-----END CERTIFICATE-----"),
            std::string::npos);
  // The directory still holds files and a subdirectory, which rmdir would refuse.
  EXPECT_EQ(RunProgram({"rm", "-rf", dir}), 0);
}

TEST_F(QuarnCommand, UrlCdpAndJson) {
  // Spaces in the DN are written as %20, as a URL requires. The part after '?' selects the
  // attribute, and with no scope given an LDAP URL means the base entry alone.
  std::string url =
      Url() + "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary";
  CommandRun r = Quarn({"url", url, "--format", "json"});
  ASSERT_EQ(r.status, 0) << r.output;
  // The output has to begin with the array itself, so no heading or progress text may come before
  // it, or a JSON parser would fail.
  EXPECT_EQ(r.output.rfind("[{\"type\": \"crl\"", 0), 0u) << r.output;
  // Serial numbers are quoted strings in the JSON, not numbers.
  EXPECT_NE(r.output.find("\"revoked\": [\"2002\", \"2004\"]"), std::string::npos) << r.output;

  // Alice's distribution point names no host; -H supplies the fixture.
  CommandRun cdp = Quarn({"cdp", "-H", Url(), "--format", "der", Pki().Path("alice.der")});
  ASSERT_EQ(cdp.status, 0) << cdp.output;
  // A search and not a comparison, because cdp also prints a line naming the distribution point.
  // std::string::find compares by length, so zero bytes inside the DER do no harm.
  EXPECT_NE(cdp.output.find(StringOf(Pki().Read("issuing-crl.der"))), std::string::npos);
}

// Three runs against one closed server: without a login the list must stay hidden, and with one it
// must arrive, first through url and then through cdp.
TEST_F(QuarnCommand, UrlAndCdpLogInWithTheCredentialsGiven) {
  // A server that shows nothing to anonymous clients.
  SlapdOptions options;
  // The rule denies anonymous clients even the right to authenticate. The login still works
  // because slapd checks its root DN against the configured password without consulting access
  // rules.
  options.extra_config = {"access to * by users read by * none"};
  Slapd server(options);
  ASSERT_TRUE(server.Start());
  char path[] = "/tmp/quarn-pw-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // Written without a line break, since every byte of the file counts as the password;
  // PasswordFilesAreReadWhole pins that rule.
  ASSERT_EQ(write(fd, server.root_pw().data(), server.root_pw().size()),
            static_cast<ssize_t>(server.root_pw().size()));
  close(fd);
  const std::string url = server.url() +
                          "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?"
                          "certificateRevocationList;binary";
  const std::string crl = StringOf(Pki().Read("issuing-crl.der"));
  CommandRun anonymous = Quarn({"url", "--format", "der", url});
  // The control run: it proves that the server really withholds the list, so that finding it in
  // the next runs can be put down to the login. Its exit status is left open.
  EXPECT_EQ(anonymous.output.find(crl), std::string::npos);
  // No -H: the login goes to the server the URL names.
  CommandRun bound = Quarn({"url", "-D", server.root_dn(), "-y", path, "--format", "der", url});
  // Status and content are both checked: the bind must succeed and the list must come through it.
  EXPECT_EQ(bound.status, 0) << bound.output;
  EXPECT_NE(bound.output.find(crl), std::string::npos);
  // Alice's distribution point names no host: -H gives the server to log in to.
  CommandRun cdp = Quarn({"cdp", "-H", server.url(), "-D", server.root_dn(), "-y", path, "--format",
                          "der", Pki().Path("alice.der")});
  EXPECT_EQ(cdp.status, 0) << cdp.output;
  EXPECT_NE(cdp.output.find(crl), std::string::npos);
  unlink(path);
}

// Covers a server that falls silent at the bind and one that falls silent after it, both for
// search and for subcommands that go through the plug-in.
TEST_F(QuarnCommand, TimeoutEndsEverySubcommandAgainstAServerThatStopsAnswering) {
  struct Row {
    std::vector<std::string> args;  // the server's URL is appended to -H
    // True lets the client log in and hang on its next request; false makes it hang in the bind
    // itself.
    bool answer_bind;
    // -1 stands for any status but 0; other values must match exactly.
    int status;
  } rows[] = {
      {{"search", "-x", "-b", "dc=example,dc=com"}, true, LDAP_TIMEOUT},
      {{"search", "-x", "-b", "dc=example,dc=com"}, false, LDAP_TIMEOUT},
      {{"check"}, false, -1},  // any failure
      {{"crls", "cn=CA,dc=example,dc=com"}, true, -1},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.args[0] + (row.answer_bind ? " (bind answered)" : ""));
    ScriptedServer server;
    ScriptedServer::Script& s = server.OnConnection().Expect(kOpBind);
    // The first 0 ties the reply to the bind, the first request of the connection, and the last 0
    // is the result code for success. Nothing is scripted after it, so a later request gets no
    // answer.
    if (row.answer_bind) s.Reply(0, LDAP_RES_BIND, 0);
    ASSERT_TRUE(server.Start());
    // A copy, because the server's address is known only once it has started and has to be added
    // to the row's arguments.
    std::vector<std::string> args = row.args;
    args.insert(args.begin() + 1, {"--timeout", "1", "-H", "ldap://" + server.hostport()});
    auto start = std::chrono::steady_clock::now();
    CommandRun r = Quarn(args);
    if (row.status >= 0) {
      EXPECT_EQ(r.status, row.status) << r.output;
    } else {
      EXPECT_NE(r.status, 0) << r.output;
    }
    // Ten seconds against a timeout of one leaves room for a slow machine and still tells a
    // timeout from a hang.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  }
}

// The scripted server closes the search with a success result, so the malformed entry is the sole
// sign of trouble. The command must not drop it and report an empty but successful search.
TEST_F(QuarnCommand, AnEntryThatCannotBeDecodedIsAFailure) {
  namespace bb = ber_bytes;
  struct Row {
    const char* what;
    // The length has to be given: from a plain literal the string would end at the zero byte,
    // leaving the valid 7-byte DN cn=evil instead of the 26 bytes meant here. The 3 in the
    // attribute row has the same purpose.
    std::string dn;
    std::string attribute;
  } rows[] = {
      {"zero byte in the DN", std::string("cn=evil\0,dc=example,dc=com", 26), "cn"},
      {"zero byte in an attribute name", "cn=CA,dc=example,dc=com", std::string("c\0n", 3)},
  };
  for (const Row& row : rows) {
    // search speaks LDAP itself while url goes through the plug-in, so the two reach the decoding
    // error by different paths.
    for (const char* sub : {"search", "url"}) {
      SCOPED_TRACE(std::string(row.what) + ", " + sub);
      ScriptedServer server;
      ScriptedServer::Script& s = server.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0);
      // The entry is built when it is sent, because an LDAP response must carry the message ID of
      // its request and the client chooses that ID.
      s.Expect(kOpSearch)
          .SendFor(1,
                   [&](int id) {
                     return bb::Entry(id, row.dn, {{row.attribute, {"x"}}});
                   })
          .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
      ASSERT_TRUE(server.Start());
      std::string url = "ldap://" + server.hostport();
      // The conversion to std::string makes this compare the text; two char pointers would be
      // compared by address.
      CommandRun r = std::string(sub) == "search"
                         ? Quarn({"search", "-x", "-H", url, "-b", "cn=CA,dc=example,dc=com"})
                         : Quarn({"url", url + "/cn=CA,dc=example,dc=com?cn"});
      EXPECT_EQ(r.status, LDAP_DECODING_ERROR) << r.output;
      // "nothing found" is the report for a search that succeeded without results, which would
      // hide the failure.
      EXPECT_EQ(r.output.find("nothing found"), std::string::npos) << r.output;
    }
  }
}

TEST_F(QuarnCommand, PasswordFilesAreReadWhole) {
  // A password longer than any read chunk.  The whole file is the password,
  // as with the usual LDAP tools: a trailing line break is part of it.
  SlapdOptions options;
  // Only the login is tested here, so the server needs none of the PKI entries.
  options.load_pki = false;
  // 700 characters and a distinct tail, 704 in all. A read that stopped early would lose the tail,
  // and the server would reject what was left.
  options.root_pw = std::string(700, 'p') + "-end";
  Slapd server(options);
  ASSERT_TRUE(server.Start());
  char path[] = "/tmp/quarn-pw-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  // mkstemp is used here just for a unique name; each row writes the content anew.
  close(fd);
  struct Row {
    const char* note;
    // Appended to the correct password. Any ending at all makes it a different password, so only
    // the empty one may log in.
    std::string ending;
    int status;
  } rows[] = {
      {"none", "", 0},
      {"LF", "\n", LDAP_INVALID_CREDENTIALS},
      {"CRLF", "\r\n", LDAP_INVALID_CREDENTIALS},
      {"two line breaks", "\n\n", LDAP_INVALID_CREDENTIALS},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    // Truncation removes the previous row's bytes, and binary mode keeps CR and LF as given. The
    // temporary stream is destroyed at the end of the statement, which flushes and closes the file
    // before the command reads it.
    std::ofstream(path, std::ios::trunc | std::ios::binary) << options.root_pw << row.ending;
    CommandRun r = Quarn({"check", "-H", server.url(), "-D", server.root_dn(), "-y", path});
    EXPECT_EQ(r.status, row.status) << r.output;
  }
  unlink(path);
}

// Each row breaks one condition: the file must be regular, no larger than 4096 bytes and free of
// zero bytes. /dev/zero never ends, so a reader that looked for the end before checking the type
// would not come back.
TEST_F(QuarnCommand, PasswordFilesThatAreNoSmallRegularFilesAreRefused) {
  char dir[] = "/tmp/quarn-pwdir-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string big = std::string(dir) + "/big";
  const std::string nul = std::string(dir) + "/nul";
  // 5000 bytes, over the limit of 4096 that the message names.
  std::ofstream(big, std::ios::binary) << std::string(5000, 'p');
  // The length 11 counts the zero byte: 6 for "secret", 1, and 4 for "tail". Without it the file
  // would hold just "secret" and be acceptable.
  std::ofstream(nul, std::ios::binary) << std::string("secret\0tail", 11);
  struct Row {
    std::string path;
    const char* why;
  } rows[] = {
      {"/dev/zero", "not a regular file"},
      {dir, "not a regular file"},
      {big, "larger than 4096 bytes"},
      {nul, "zero byte"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.path);
    CommandRun r = Quarn({"check", "-H", Url(), "-D", "cn=x", "-y", row.path});
    // A nonzero status proves little here, since the server would turn down cn=x as well. The
    // texts below show that the file was the reason.
    EXPECT_NE(r.status, 0);
    EXPECT_NE(r.output.find("refused"), std::string::npos) << r.output;
    EXPECT_NE(r.output.find(row.why), std::string::npos) << r.output;
  }
  unlink(big.c_str());
  unlink(nul.c_str());
  // rmdir removes only an empty directory, so both files have to go first.
  rmdir(dir);
}

TEST_F(QuarnCommand, CdpOnAnIpv6Server) {
  // The server given for a host-less distribution point is put into the URL
  // in brackets when it is an IPv6 address.
  SlapdOptions options;
  options.ipv6 = true;
  Slapd server(options);
  ASSERT_TRUE(server.Start());
  const std::string port = std::to_string(server.port());
  // The same server given in two ways: as a URL that already carries brackets, and as a bare
  // address with the port apart, where the command has to add them.
  for (const std::vector<std::string>& where :
       {std::vector<std::string>{"-H", server.ipv6_url()},
        std::vector<std::string>{"-h", "::1", "-p", port}}) {
    // where[1] is the URL in the first case and the address in the second.
    SCOPED_TRACE(where[1]);
    std::vector<std::string> args = {"cdp", "--format", "der"};
    args.insert(args.end(), where.begin(), where.end());
    args.push_back(Pki().Path("alice.der"));
    CommandRun r = Quarn(args);
    ASSERT_EQ(r.status, 0) << r.output;
    EXPECT_NE(r.output.find("distribution point ldap://[::1]:" + port + "/"), std::string::npos)
        << r.output;
    EXPECT_NE(r.output.find(StringOf(Pki().Read("issuing-crl.der"))), std::string::npos);
  }
}

// Replaces the LDAP client library that the plug-in loads with the one at the given path, and
// expects the same result.
TEST_F(QuarnCommand, ExternalDriver) {
  CommandRun r = Quarn({"crls", "-H", Url(), "--driver", QUARN_LDAP_SHARED_PATH, "--format", "der",
                        pki::kIssuingCaDn});
  ASSERT_EQ(r.status, 0) << r.output;
  // Equality, not a search: crls with --format der and no --out writes the bare object to its
  // output, so it can be piped into another tool.
  EXPECT_EQ(r.output, StringOf(Pki().Read("issuing-crl.der")));
}

// A directory error carries two numbers: the exit status is the LDAP result code, while the
// message has a number of its own. A wrong password exits with LDAP_INVALID_CREDENTIALS and prints
// 576009; a missing entry exits with LDAP_NO_SUCH_OBJECT and prints 576004.
TEST_F(QuarnCommand, DirectoryErrorsExitWithTheirLdapCode) {
  char path[] = "/tmp/quarn-pw-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, "wrong\n", 6), 6);
  close(fd);
  CommandRun bad = Quarn({"check", "-H", Url(), "-D", Slapd::Shared().root_dn(), "-y", path});
  EXPECT_EQ(bad.status, LDAP_INVALID_CREDENTIALS) << bad.output;
  EXPECT_NE(bad.output.find("directory error 576009"), std::string::npos) << bad.output;

  // Truncating drops the wrong password together with its line break, leaving exactly the right
  // one.
  std::ofstream(path, std::ios::trunc) << Slapd::Shared().root_pw();
  CommandRun good = Quarn({"check", "-H", Url(), "-D", Slapd::Shared().root_dn(), "-y", path});
  EXPECT_EQ(good.status, 0) << good.output;
  unlink(path);

  CommandRun missing = Quarn({"crls", "-H", Url(), "cn=Nobody,dc=example,dc=com"});
  // With no --policy given, a missing entry is an error; the run below with policy 1 treats the
  // same name differently.
  EXPECT_EQ(missing.status, LDAP_NO_SUCH_OBJECT);
  EXPECT_NE(missing.output.find("directory error 576004"), std::string::npos) << missing.output;
  // The error policy absorbs the missing entry: nothing found, which has a
  // status of its own.
  CommandRun absorbed =
      Quarn({"crls", "-H", Url(), "--policy", "1", "cn=Nobody,dc=example,dc=com"});
  // The status is still not 0, so a script can tell an empty result from one with objects.
  EXPECT_EQ(absorbed.status, LDAP_NO_RESULTS_RETURNED) << absorbed.output;
  EXPECT_NE(absorbed.output.find("nothing found"), std::string::npos);

  // The driver errors carry no message; the command names the reason the
  // plug-in only traces.
  struct DriverRow {
    // One library that does not exist and one that loads but lacks a required function, so both
    // stages of loading are covered.
    const char* path;
    const char* reason;
  } drivers[] = {
      {"/nonexistent/libdriver.so", "Failed to open LDAP shared library client"},
      {QUARN_DRIVER_NO_URL_PARSE_PATH, "ldap_url_parse symbol not defined in library"},
  };
  for (const DriverRow& row : drivers) {
    SCOPED_TRACE(row.path);
    CommandRun driver = Quarn({"check", "-H", Url(), "--driver", row.path});
    // No LDAP exchange has taken place, so there is no result code to pass on. The status is a
    // plain 1, and the two texts below identify the failure.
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
  // These runs expect no listener on port 1 of the loopback address, so the bind fails with 81 and
  // no server is needed.
  CommandRun hex = Quarn({"search", "-H", "ldap://127.0.0.1:1", "-d", "0x1"});
  CommandRun dec = Quarn({"search", "-H", "ldap://127.0.0.1:1", "-d", "1"});
  CommandRun off = Quarn({"search", "-H", "ldap://127.0.0.1:1"});
  for (const CommandRun* r : {&hex, &dec, &off}) {
    EXPECT_EQ(r->status, LDAP_SERVER_DOWN);
    EXPECT_NE(r->output.find("bind failed: 81"), std::string::npos) << r->output;
  }
  // Without -d the error message is the single line printed, which makes any further line in the
  // other runs trace output.
  EXPECT_EQ(lines(off.output), 1) << off.output;
  EXPECT_GT(lines(hex.output), 1) << hex.output;
  // Line counts are compared and not the text, so details that differ from run to run do not
  // matter. The number of trace lines does have to be the same.
  EXPECT_EQ(lines(hex.output), lines(dec.output)) << hex.output << "\n---\n" << dec.output;
}

TEST_F(QuarnCommand, SearchPrintsLdif) {
  CommandRun r = Quarn({"search", "-LLL", "-H", Url(), "-b", pki::kCarolDn, "-s", "base",
                        "(objectClass=*)", "cn", "userCertificate;binary"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_EQ(r.output.rfind(std::string("dn: ") + pki::kCarolDn + "\n", 0), 0u) << r.output;
  EXPECT_NE(r.output.find("\ncn: Carol Cole\n"), std::string::npos) << r.output;
  // Two colons mark a base64 value in LDIF. A DER certificate starts with the bytes 30 82 and a
  // two-byte length, which encode as "MII" while the length is below 16384.
  EXPECT_NE(r.output.find("\nuserCertificate;binary:: MII"), std::string::npos) << r.output;
}

TEST_F(QuarnCommand, OptionsAndArgumentsInAnyOrder) {
  // Options may follow the arguments, values may be glued to their letter,
  // and "--" ends the options.
  const std::string want = std::string("dn: ") + pki::kCarolDn + "\ncn: Carol Cole\n\n";
  // The rows differ in order and spelling but ask for the same thing: "-sbase" is -s with its
  // value, and "-xLLL" is -x followed by three times -L.
  const std::vector<std::vector<std::string>> rows = {
      {"search", "-LLL", "-H", Url(), "-b", pki::kCarolDn, "-s", "base", "(objectClass=*)", "cn"},
      {"search", "(objectClass=*)", "cn", "-H", Url(), "-b", pki::kCarolDn, "-sbase", "-LLL"},
      {"search", "-xLLL", "-H", Url(), "-b" + std::string(pki::kCarolDn), "-s", "base", "--",
       "(objectClass=*)", "cn"},
  };
  for (const std::vector<std::string>& row : rows) {
    SCOPED_TRACE(row[1] + " " + row[2]);
    CommandRun r = Quarn(row);
    EXPECT_EQ(r.status, 0) << r.output;
    // Equality with one expected text shows that no option was mistaken for a filter or an
    // attribute, which would change the output.
    EXPECT_EQ(r.output, want);
  }
  // After "--" an argument that looks like an option is an argument.
  CommandRun dashed = Quarn({"check", "-H", Url(), "--", "-W"});
  // Taken as an option, -W would ask for a password. Here it counts as an argument, and check
  // refuses arguments, hence the usage status.
  EXPECT_EQ(dashed.status, 2) << dashed.output;
  EXPECT_NE(dashed.output.find("takes no arguments"), std::string::npos) << dashed.output;
}

// Lines of `text`, and whether each is at most `width` columns.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  // getline drops the line break, so size() is the width in columns. The blank lines between LDIF
  // records come back as empty strings, and a final line break adds no extra element.
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST_F(QuarnCommand, SearchCommandLines) {
  // The usual search command's habits: LDIF flavours, limits, paging,
  // controls, server lists, positional filter and attributes, exit status.
  const std::string url = Url();
  const std::string carol = pki::kCarolDn;
  // The record that several rows expect: the DN, one attribute and the blank line that ends an
  // LDIF record. Rows with more verbose formats put their comments around it.
  const std::string carol_ldif = "dn: " + carol + "\ncn: Carol Cole\n\n";
  char pw_path[] = "/tmp/quarn-pw-XXXXXX";
  int fd = mkstemp(pw_path);
  ASSERT_GE(fd, 0);
  // A password that does not fit the root DN; the row for status 49 reads it, so the file has to
  // outlive the loop.
  ASSERT_EQ(write(fd, "wrong", 5), 5);
  close(fd);
  // The trailing members have defaults, so a row may stop after its status or its exact text. In
  // the extended output, numResponses is 2 for a single entry because the closing result counts as
  // a response too, and "search: 2" is the message ID that follows the bind's 1.
  struct Row {
    const char* note;
    std::vector<std::string> args;
    int status;
    // A row that leaves this empty does not claim that the output is empty; it makes no exact
    // comparison.
    std::string exactly = {};             // the whole output, when not empty
    std::vector<std::string> has = {};    // else substrings of the output
    // Used mainly by the bad filter rows: no "uid: user" line may appear, which proves that no
    // search for everything was run in place of the broken filter.
    std::vector<std::string> lacks = {};  // never in the output
  } rows[] = {
      {"-LLL: entries only",
       {"-LLL", "-H", url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       carol_ldif},
      {"-LL: the version line",
       {"-LL", "-H", url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       "version: 1\n\n" + carol_ldif},
      {"-L: version and comments, no result lines",
       {"-L", "-H", url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       "",
       {"version: 1\n\n#\n# LDAPv3\n", "# Carol Cole, Quarn Issuing CA, PKI, example.com\ndn: ",
        "# search result\n\n# numResponses: 2\n# numEntries: 1\n"},
       {"result: "}},
      {"default: extended LDIF",
       {"-H", url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       "# extended LDIF\n#\n# LDAPv3\n# base <" + carol +
           "> with scope baseObject\n# filter: (cn=*)\n# requesting: cn \n#\n\n"
           "# Carol Cole, Quarn Issuing CA, PKI, example.com\n" +
           carol_ldif +
           "# search result\nsearch: 2\nresult: 0 Success\n\n# numResponses: 2\n# numEntries: 1\n"},
      {"a first argument without '=' is an attribute",
       {"-x", "-H", url, "-b", carol, "-s", "base", "cn"},
       0,
       "",
       {"# filter: (objectclass=*)\n# requesting: cn \n", "\ncn: Carol Cole\n"}},
      {"-z: size limit, the entries so far and code 4",
       {"-LLL", "-z", "3", "-H", url, "-b", pki::kPeopleOuDn, "-s", "one", "(uid=*)", "uid"},
       4,
       "",
       {"uid: user", "search failed: 4 "}},
      {"-E pr: every page",
       {"-LLL", "-E", "pr=7/noprompt", "-H", url, "-b", pki::kPeopleOuDn, "-s", "one", "(uid=*)",
        "uid"},
       0,
       "",
       {"uid: user01\n", "uid: user50\n"}},
      {"-E !pr, -M and -MM in the comments",
       {"-E", "!pr=60/noprompt", "-MM", "-H", url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       "",
       {"# with pagedResults critical control: size=60\n", "# with manageDSAit critical control\n",
        "\ncn: Carol Cole\n"}},
      {"-l and -x",
       {"-x", "-l", "30", "-LLL", "-H", url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       carol_ldif},
      {"-H list: the first server is down",
       {"-LLL", "-H", "ldap://127.0.0.1:1 " + url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       carol_ldif},
      {"-H list with a comma, ldapi",
       {"-LLL", "-H", "ldap://127.0.0.1:1," + Slapd::Shared().ldapi_url(), "-b", carol, "-s",
        "base", "(cn=*)", "cn"},
       0,
       carol_ldif},
      {"missing entry: 32, matched DN, server",
       {"-LLL", "-H", url, "-b", "cn=Nobody,ou=PKI,dc=example,dc=com"},
       LDAP_NO_SUCH_OBJECT,
       "",
       {"quarn: search failed: 32 ",
        "; matched DN: ou=PKI,dc=example,dc=com (server " + url + ")"}},
      {"a list names the server that answered",
       {"-LLL", "-H", "ldap://127.0.0.2:1 ldap://localhost:" + url.substr(url.rfind(':') + 1), "-b",
        "cn=Nobody,ou=PKI,dc=example,dc=com"},
       LDAP_NO_SUCH_OBJECT,
       "",
       {"(server ldap://localhost:" + url.substr(url.rfind(':') + 1) + ")\n"}},
      {"wrong password: 49",
       {"-H", url, "-D", Slapd::Shared().root_dn(), "-y", pw_path},
       LDAP_INVALID_CREDENTIALS,
       "",
       {"quarn: bind failed: 49 ", "(server " + url + ")"}},
      {"server down: 81",
       {"-H", "ldap://127.0.0.1:1"},
       LDAP_SERVER_DOWN,
       "",
       {"quarn: bind failed: 81 ", "(server ldap://127.0.0.1:1)"}},
      {"bad filter: 87", {"-H", url, "(cn="}, LDAP_FILTER_ERROR, "", {"search failed: 87 "}},
      // A first argument that begins with '(' is a filter, however bad: never
      // an attribute list that turns the search into one for everything.
      {"unbalanced filter: 87, nothing searched",
       {"-LLL", "-H", url, "-b", pki::kPeopleOuDn, "(((bad", "uid"},
       LDAP_FILTER_ERROR,
       "",
       {"quarn: search failed: 87 Bad search filter: (((bad"},
       {"uid: user"}},
      {"filter without '=': 87, nothing searched",
       {"-LLL", "-H", url, "-b", pki::kPeopleOuDn, "(uid~~x)"},
       LDAP_FILTER_ERROR,
       "",
       {"quarn: search failed: 87 Bad search filter: (uid~~x)"},
       {"uid: user"}},
      {"text after the filter: 87, nothing searched",
       {"-LLL", "-H", url, "-b", pki::kPeopleOuDn, "(uid=user01)(cn=x)", "uid"},
       LDAP_FILTER_ERROR,
       "",
       {"Bad search filter: (uid=user01)(cn=x)"},
       {"uid: user"}},
      {"usage: -E", {"-E", "pr=0", "-H", url}, 2, "", {"page size"}},
      {"usage: -E other", {"-E", "vlv=1/1/0/0", "-H", url}, 2, "", {"not supported"}},
      {"usage: -z", {"-z", "-3", "-H", url}, 2, "", {"-z wants"}},
      {"usage: -H", {"-H", "http://x"}, 2, "", {"-H wants"}},
      {"usage: ldaps", {"-H", "ldap://x ldaps://x"}, 2, "", {"mixes ldaps://"}},
      {"usage: -o", {"-o", "bogus=1", "-H", url}, 2, "", {"-o 'bogus=1'"}},
      {"usage: -o nettimeout", {"-o", "nettimeout=x", "-H", url}, 2, "", {"nettimeout wants"}},
      {"-o nettimeout",
       {"-LLL", "-o", "nettimeout=5", "-H", url, "-b", carol, "-s", "base", "(cn=*)", "cn"},
       0,
       carol_ldif},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    // The rows leave out the subcommand, which is the same for all of them.
    std::vector<std::string> args = {"search"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    CommandRun r = Quarn(args);
    EXPECT_EQ(r.status, row.status) << r.output;
    if (!row.exactly.empty()) {
      EXPECT_EQ(r.output, row.exactly);
    }
    for (const std::string& text : row.has) {
      EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n---\n" << r.output;
    }
    for (const std::string& text : row.lacks) {
      EXPECT_EQ(r.output.find(text), std::string::npos) << text << "\n---\n" << r.output;
    }
  }
  unlink(pw_path);

  // Every page together holds every entry once.
  CommandRun paged = Quarn({"search", "-LLL", "-E", "pr=7/noprompt", "-H", url, "-b",
                            pki::kPeopleOuDn, "-s", "one", "(uid=*)", "uid"});
  // With pages of 7, an entry lost or repeated where two pages meet would change this count,
  // although user01 and user50, the names checked in the table, would still be there. The line
  // break in the pattern ties it to the start of a line.
  EXPECT_EQ(CountOf(paged.output, "\nuid: user"), pki::kPeopleCount);
}

TEST_F(QuarnCommand, SearchFoldsLdifAsTheUsualTool) {
  // Lines of at most 78 columns, continuation lines a space and 77 more;
  // -o ldif_wrap=no keeps each value on one line.
  CommandRun r = Quarn({"search", "-LLL", "-H", Url(), "-b", pki::kCarolDn, "-s", "base",
                        "(objectClass=*)", "userCertificate;binary"});
  ASSERT_EQ(r.status, 0) << r.output;
  std::vector<std::string> lines = Lines(r.output);
  // An ASSERT, because the next lines index into the vector and must not run if it is too short.
  ASSERT_GT(lines.size(), 4u);
  EXPECT_EQ(lines[1].rfind("userCertificate;binary:: MII", 0), 0u);
  // The attribute name counts towards the width: name, "::" and the first piece of base64 fill the
  // 78 columns together.
  EXPECT_EQ(lines[1].size(), 78u);
  EXPECT_EQ(lines[2].size(), 78u);
  // The leading space marks a continuation and is itself one of the 78 columns, which leaves 77
  // for data.
  EXPECT_EQ(lines[2][0], ' ');
  for (const std::string& line : lines) EXPECT_LE(line.size(), 78u) << line;

  CommandRun flat = Quarn({"search", "-LLL", "-o", "ldif_wrap=no", "-H", Url(), "-b", pki::kCarolDn,
                           "-s", "base", "(objectClass=*)", "userCertificate;binary"});
  ASSERT_EQ(flat.status, 0);
  std::vector<std::string> flat_lines = Lines(flat.output);
  ASSERT_GE(flat_lines.size(), 3u);
  EXPECT_GT(flat_lines[1].size(), 1000u);
  EXPECT_EQ(flat_lines[2].rfind("userCertificate;binary:: MII", 0), 0u) << "the second value";
}

TEST_F(QuarnCommand, ReferralsArePrintedUnlessChased) {
  // A server that answers the search with an entry and a reference to the
  // fixture's carol entry.  By default the reference is printed (without
  // result lines as a comment, so that the output stays LDIF); -C chases
  // it, prints it as well, as the usual tool does, and the referred entry
  // comes once.
  const std::string ref = Url() + "/" + std::string(pki::kCarolDn) + "??base";
  // Both runs need the same conversation. 0x61 and 0x65 are the protocol tags that ldap.h calls
  // LDAP_RES_BIND and LDAP_RES_SEARCH_RESULT.
  auto script = [&](ScriptedServer::Script& s) {
    s.Expect(kOpBind)
        .Reply(0, 0x61, 0)
        .Expect(kOpSearch)
        .SendFor(1,
                 [](int id) {
                   return ber_bytes::Entry(id, "cn=Here,o=X", {{"cn", {"Here"}}});
                 })
        .SendFor(1, [&](int id) { return ber_bytes::Reference(id, {ref}); })
        .Reply(1, 0x65, 0);
  };
  ScriptedServer server;
  // One script for each command run, as each opens a connection of its own. Chasing the reference
  // leads to the shared slapd, so this server needs no third script.
  script(server.OnConnection());
  script(server.OnConnection());
  ASSERT_TRUE(server.Start());
  const std::string url = "ldap://" + server.hostport();
  CommandRun plain =
      Quarn({"search", "-LLL", "-o", "ldif_wrap=no", "-H", url, "-b", "o=X", "(cn=*)", "cn"});
  EXPECT_EQ(plain.status, 0) << plain.output;
  // The comment form puts the URL directly after "# ref", with no colon or space between. Folding
  // is turned off for this run so that a long URL stays on one line and the whole output can be
  // compared.
  EXPECT_EQ(plain.output, "dn: cn=Here,o=X\ncn: Here\n\n# ref" + ref + "\n\n");
  CommandRun chased = Quarn({"search", "-C", "-LLL", "-H", url, "-b", "o=X", "(cn=*)", "cn"});
  EXPECT_EQ(chased.status, 0) << chased.output;
  EXPECT_NE(chased.output.find("dn: cn=Here,o=X\n"), std::string::npos) << chased.output;
  // Exactly one: none would mean that the reference was not followed, two that it was followed or
  // printed twice.
  EXPECT_EQ(CountOf(chased.output, "dn: " + std::string(pki::kCarolDn) + "\n"), 1) << chased.output;
  // "ref: " is the form used when references are not written as comments, and it must not appear
  // under -LLL.
  EXPECT_EQ(chased.output.find("ref: "), std::string::npos) << chased.output;
  // This run folds its lines, so only the first 20 characters of the URL are looked for: with "#
  // ref" that makes 25 columns, well before the fold at 78.
  EXPECT_NE(chased.output.find("# ref" + ref.substr(0, 20)), std::string::npos) << chased.output;
}

TEST_F(QuarnCommand, SearchPrintsEachEntryAsItArrives) {
  // The server sends one entry and holds the rest back until the test has
  // seen that entry on the command's standard output.
  ScriptedServer server;
  // WaitFor holds the script between the two entries until the test calls Release with the same
  // name.
  server.OnConnection()
      .Expect(kOpBind)
      .Reply(0, 0x61, 0)
      .Expect(kOpSearch)
      .SendFor(1,
               [](int id) {
                 return ber_bytes::Entry(id, "cn=First,o=X", {{"cn", {"First"}}});
               })
      .WaitFor("rest")
      .SendFor(1,
               [](int id) {
                 return ber_bytes::Entry(id, "cn=Second,o=X", {{"cn", {"Second"}}});
               })
      .Reply(1, 0x65, 0);
  ASSERT_TRUE(server.Start());
  // The command is run through popen because Quarn returns only after the command has ended, too
  // late to see what arrives in between. The quotes keep the shell from interpreting the brackets
  // and the star of the filter.
  std::string command = std::string(QUARN_COMMAND_PATH) + " search -LLL -H ldap://" +
                        server.hostport() + " -b o=X '(cn=*)' cn 2>/dev/null";
  FILE* out = popen(command.c_str(), "r");
  ASSERT_NE(out, nullptr);
  std::string seen;
  char chunk[256];
  while (seen.find("cn: First\n") == std::string::npos) {
    pollfd p = {fileno(out), POLLIN, 0};
    // A command that held its output back until the end would never print the first entry here.
    // After 30 seconds without data the loop gives up, so the test fails and does not hang.
    if (poll(&p, 1, 30000) <= 0) break;
    // read on the descriptor returns whatever is there. The buffered stdio calls could block while
    // waiting to fill their buffer.
    ssize_t n = read(fileno(out), chunk, sizeof chunk);
    if (n <= 0) break;
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  EXPECT_EQ(seen, "dn: cn=First,o=X\ncn: First\n\n") << "the first entry before the rest came";
  // Has to come before the loop below: the command ends only after the server has sent the rest,
  // so reading to the end first would leave both sides waiting.
  server.Release("rest");
  for (ssize_t n; (n = read(fileno(out), chunk, sizeof chunk)) > 0;) {
    seen.append(chunk, static_cast<std::size_t>(n));
  }
  // pclose gives the wait status of the shell, which is 0 only when the command exited normally
  // with 0.
  EXPECT_EQ(pclose(out), 0);
  EXPECT_EQ(seen, "dn: cn=First,o=X\ncn: First\n\ndn: cn=Second,o=X\ncn: Second\n\n");
}

TEST_F(QuarnCommand, ProgressOnlyOnATerminal) {
  // Entries that take over a second show entries and bytes so far on a
  // terminal's standard error (`script` gives the command one), and nothing
  // when standard error is no terminal.
  auto slow_server = [](ScriptedServer& server) {
    ScriptedServer::Script& s = server.OnConnection();
    s.Expect(kOpBind).Reply(0, 0x61, 0).Expect(kOpSearch);
    // Three entries with a pause of 700 ms after each take about 2.1 seconds, enough to pass the
    // first second, after which progress is shown.
    for (int i = 0; i < 3; ++i) {
      // i is captured by value because the entry is built when it is sent, after this loop has
      // ended.
      s.SendFor(1, [i](int id) {
         return ber_bytes::Entry(id, "cn=E" + std::to_string(i) + ",o=X", {{"cn", {"E"}}});
       }).Sleep(700);
    }
    s.Reply(1, 0x65, 0);
    return server.Start();
  };
  ScriptedServer on_tty;
  ASSERT_TRUE(slow_server(on_tty));
  std::string shown;
  std::string inner = std::string(QUARN_COMMAND_PATH) + " search -LLL -H ldap://" +
                      on_tty.hostport() + " -b o=X '(cn=*)' cn >/dev/null";
  // -e makes script return the status of the command, and -c names the command. Its standard
  // output goes to /dev/null inside the terminal, so what is collected here is standard error.
  EXPECT_EQ(RunProgram({"script", "-qec", inner, "/dev/null"}, &shown), 0) << shown;
  EXPECT_NE(shown.find(" entries, "), std::string::npos) << shown;
  EXPECT_NE(shown.find(" bytes so far"), std::string::npos) << shown;

  ScriptedServer plain;
  ASSERT_TRUE(slow_server(plain));
  CommandRun r =
      Quarn({"search", "-LLL", "-H", "ldap://" + plain.hostport(), "-b", "o=X", "(cn=*)", "cn"});
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.output.find("so far"), std::string::npos) << r.output;
  // All three entries arrived, so the missing progress text is not due to a search that ended
  // early.
  EXPECT_EQ(CountOf(r.output, "dn: cn=E"), 3);
}

struct EnvRow {
  const char* note;
  std::vector<std::pair<std::string, std::string>> env;  // value "" unsets
  std::string ldap_conf;                                 // "" : none
  std::vector<std::string> args;
  // -1 means that the status is not checked at all. The row that falls back to localhost:389 needs
  // this, since the outcome depends on whether the machine runs a server there.
  int status;
  std::vector<std::string> has;
};

// Pins the order of precedence: options win over environment variables, and these win over
// ldap.conf. The losing source often names a dead server or a base that does not exist, so a wrong
// choice makes the search fail.
TEST_F(QuarnCommand, DefaultsFromTheEnvironmentAndLdapConf) {
  char dir_template[] = "/tmp/quarn-home-XXXXXX";
  ASSERT_NE(mkdtemp(dir_template), nullptr);
  const std::string home = dir_template;
  const std::string conf = home + "/ldap.conf";
  const std::string url = Url();
  const EnvRow rows[] = {
      {"URI and BASE from ldap.conf, said with -v",
       {},
       "# comment\nURI " + url + "\nbase " + pki::kCarolDn + "\nTIMEOUT 20\n",
       {"-v", "-LLL", "-s", "base", "(cn=*)", "cn"},
       0,
       {"dn: " + std::string(pki::kCarolDn), "quarn: URI " + url + " from " + conf,
        "quarn: BASE " + std::string(pki::kCarolDn) + " from " + conf, "quarn: TIMEOUT 20"}},
      {"LDAPURI and LDAPBASE over ldap.conf",
       {{"LDAPURI", url}, {"LDAPBASE", pki::kCarolDn}},
       "URI ldap://127.0.0.1:1\nBASE dc=nowhere\n",
       {"-v", "-LLL", "-s", "base", "(cn=*)", "cn"},
       0,
       {"dn: " + std::string(pki::kCarolDn), "quarn: URI " + url + " from LDAPURI"}},
      {"-H and -b over both",
       {{"LDAPURI", "ldap://127.0.0.1:1"}},
       "BASE dc=nowhere\n",
       {"-LLL", "-H", url, "-b", pki::kCarolDn, "-s", "base", "(cn=*)", "cn"},
       0,
       {"dn: " + std::string(pki::kCarolDn)}},
      {"BINDDN without a password is not used",
       {{"LDAPURI", url}, {"LDAPBINDDN", "cn=Manager,dc=example,dc=com"}},
       "",
       {"-v", "-LLL", "-b", pki::kCarolDn, "-s", "base", "(cn=*)", "cn"},
       0,
       {"BINDDN from LDAPBINDDN not used"}},
      {"nothing configured: localhost, said with -v",
       {},
       "",
       {"-v", "-LLL", "-b", "dc=x", "-s", "base"},
       -1,
       {"no server given (-H, LDAPURI, URI in ldap.conf): using ldap://localhost:389"}},
      {"the plug-in's subcommands take URI too", {{"LDAPURI", url}}, "", {}, 0, {"connection ok"}},
  };
  // From here to the end of the loop the defaults are active. HOME and LDAPCONF point into the
  // temporary directory, so the settings of the person running the tests are not picked up.
  unsetenv("LDAPNOINIT");
  setenv("HOME", home.c_str(), 1);
  setenv("LDAPCONF", conf.c_str(), 1);
  for (const EnvRow& row : rows) {
    SCOPED_TRACE(row.note);
    // Rewritten for each row, so no setting carries over from the row before; the stream is closed
    // by the end of the statement.
    std::ofstream(conf, std::ios::trunc) << row.ldap_conf;
    // Clears what the previous row set, before this row's own variables are put in place.
    for (const char* var : {"LDAPURI", "LDAPBASE", "LDAPBINDDN"}) unsetenv(var);
    for (const auto& [name, value] : row.env) setenv(name.c_str(), value.c_str(), 1);
    // Picks check for the row at index 5 and search for the others. The comparison is between
    // pointers, which identifies the row itself, so the index has to follow when rows are added
    // before it or moved.
    std::vector<std::string> args = {row.note == rows[5].note ? "check" : "search"};
    args.insert(args.end(), row.args.begin(), row.args.end());
    CommandRun r = Quarn(args);
    if (row.status >= 0) {
      EXPECT_EQ(r.status, row.status) << r.output;
    }
    for (const std::string& text : row.has) {
      EXPECT_NE(r.output.find(text), std::string::npos) << text << "\n---\n" << r.output;
    }
  }
  for (const char* var : {"LDAPURI", "LDAPBASE", "LDAPBINDDN", "LDAPCONF"}) unsetenv(var);
  // SetUpTestSuite runs only once, so without this line the tests that follow would read the
  // machine's LDAP settings.
  setenv("LDAPNOINIT", "1", 1);
  EXPECT_EQ(RunProgram({"rm", "-rf", home}), 0);
}

TEST_F(QuarnCommand, VersionAndExitStatusOfEverySubcommand) {
  CommandRun version = Quarn({"--version"});
  EXPECT_EQ(version.status, 0);
  // The version appears twice, once for the command and once for its LDAP library, and the two
  // have to agree.
  EXPECT_EQ(version.output.rfind(std::string("quarn ") + QUARN_VERSION + " (Quarn LDAP library " +
                                     QUARN_VERSION + ", LDAP API 2004)\n",
                                 0),
            0u)
      << version.output;
  // The LDAP result code through the plug-in too, in the same format.
  const std::string down = "ldap://127.0.0.1:1";
  struct Row {
    // The last row shows a limit of the plug-in: it refuses an ldapi URL as a usage error,
    // although search accepts the same address.
    std::vector<std::string> args;
    int status;
    // The text for the unreachable server stops at "57600", so the last digit of the error number
    // is left open.
    const char* says;
  } rows[] = {
      {{"check", "-H", down},
       LDAP_SERVER_DOWN,
       "quarn: check failed: the server cannot be reached; directory error 57600"},
      {{"crls", "-H", down, pki::kIssuingCaDn}, LDAP_SERVER_DOWN, "(server ldap://127.0.0.1:1)"},
      {{"crls", "-H", Url(), "cn=Nobody,dc=example,dc=com"},
       LDAP_NO_SUCH_OBJECT,
       "quarn: crls failed: no such entry cn=Nobody,dc=example,dc=com; directory error 576004"},
      {{"cdp", "-H", Url(), "/nonexistent.der"}, 1, "cannot read /nonexistent.der"},
      // The plug-in tries a list's servers in turn too.
      {{"check", "-H", down + " " + Url()}, 0, "connection ok"},
      {{"check", "-H", Slapd::Shared().ldapi_url()}, 2, "over TCP only"},
  };
  for (const Row& row : rows) {
    // Reads args[2], so each row needs at least three arguments.
    SCOPED_TRACE(row.args[0] + " " + row.args[2]);
    CommandRun r = Quarn(row.args);
    EXPECT_EQ(r.status, row.status) << r.output;
    EXPECT_NE(r.output.find(row.says), std::string::npos) << r.output;
  }
}

TEST_F(QuarnCommand, LocateShowsAndSavesServers) {
  Dnsmasq dns;
  // An SRV entry lists host, port, priority and weight, so ldap2 has port 1389 and priority 5.
  // Only ldap1 has a TXT record, which supplies its scheme, suffix and vendor. If dnsmasq cannot
  // be started the test is skipped and does not fail.
  if (!dns.Start({"srv-host=_ldap._tcp.example.test,ldap1.example.test,389,0,0",
                  "srv-host=_ldap._tcp.example.test,ldap2.example.test,1389,5,0",
                  "txt-record=ldap1.example.test,\"service:ldaps://ldap1.example.test/o=org1\","
                  "\"ldapvendor:Quarn \\\"Q\\\"\""}))
    GTEST_SKIP() << dns.Error();
  const std::vector<std::string> where = {"--nameserver", dns.address(), "--domain",
                                          "example.test"};
  // Both inserts go to the front, so the later one comes first: with {"--dns-only"} the command
  // line is locate --nameserver ADDRESS --domain example.test --dns-only.
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), where.begin(), where.end());
    args.insert(args.begin(), "locate");
    return Quarn(args);
  };
  CommandRun text = with({"--dns-only"});
  ASSERT_EQ(text.status, 0) << text.output;
  // A lower SRV priority comes first, so ldap1 with 0 precedes ldap2 with 5. The quotes around Q
  // were escaped only for the dnsmasq configuration and are printed plain in text.
  EXPECT_EQ(text.output.rfind("ldap1.example.test:389  priority 0  weight 0  ldaps  -  "
                              "_ldap.example.test  suffix o=org1  vendor Quarn \"Q\"\n"
                              "ldap2.example.test:1389  priority 5",
                              0),
            0u)
      << text.output;
  CommandRun json = with({"--dns-only", "--tcp", "--json", "ldap:///o=org1"});
  ASSERT_EQ(json.status, 0) << json.output;
  EXPECT_NE(json.output.find("{\"result\": 0, \"servers\": [\n  {\"host\": "
                             "\"ldap1.example.test\", \"port\": 389,"),
            std::string::npos)
      << json.output;
  // JSON needs the quotes inside the vendor name escaped again; printed plain they would end the
  // string early.
  EXPECT_NE(json.output.find("\"vendor\": \"Quarn \\\"Q\\\"\""), std::string::npos) << json.output;
  EXPECT_EQ(json.output.find("ldap2"), std::string::npos) << json.output;  // no suffix
  CommandRun none = with({"--dns-only", "--filter", "o=none"});
  // Failed lookups have statuses of their own: 133 here, where the filter matches no server, and
  // 137 below, where the cache file does not exist.
  EXPECT_EQ(none.status, 133);
  EXPECT_NE(none.output.find("quarn: server location failed: 133 "), std::string::npos)
      << none.output;
  CommandRun bad_cache = Quarn({"locate", "--cache-only", "--cache", "/nonexistent/x.conf"});
  EXPECT_EQ(bad_cache.status, 137) << bad_cache.output;

  // Saved with a time to live, then read back from the cache alone.
  char dir[] = "/tmp/quarn-locate-cmd-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string cache = std::string(dir) + "/servers.conf";
  CommandRun save = with({"--dns-only", "--save", cache, "--ttl", "3600"});
  ASSERT_EQ(save.status, 0) << save.output;
  EXPECT_NE(save.output.find("saved to " + cache), std::string::npos);
  // No name server is given, and --cache-only rules out DNS, so the answer can come from the saved
  // file alone.
  CommandRun cached = Quarn({"locate", "--cache-only", "--cache", cache, "--domain", "example.test",
                             "--service", "_ldap"});
  ASSERT_EQ(cached.status, 0) << cached.output;
  // Equal to the first listing, so saving and reading back lose nothing: neither the order, nor
  // the suffix, nor the quotes in the vendor name.
  EXPECT_EQ(cached.output, text.output);
  unlink(cache.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace quarn::test
