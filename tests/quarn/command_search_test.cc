// quarn search with the usual LDAP search command's habits: its output
// compared byte for byte with the system's ldapsearch on one slapd, and the
// options that tool has (-A, -S, -f, -n, -t, -w, -C, -E pr).
#include <gtest/gtest.h>
#include <ldap.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/quarn/command_util.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

constexpr char kUsualTool[] = "/usr/bin/ldapsearch";

// A connection that answers the bind and reads the search: the script goes
// on with what the search gets (request 1).
ScriptedServer::Script& AfterBindASearch(ScriptedServer& server) {
  return server.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0).Expect(kOpSearch);
}

class QuarnSearch : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    setenv("LDAPNOINIT", "1", 1);
    Slapd::Shared();
  }
  std::string Url() const { return Slapd::Shared().url(); }
};

// A directory with referral objects beside the default data: one to the
// shared fixture's carol entry, one to a server that is down.
struct ReferringDirectory {
  ReferringDirectory() {
    down = "ldap://127.0.0.1:" + std::to_string(FreePort());
    std::string carol =
        Slapd::Shared().url() + "/cn=Carol%20Cole,cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com";
    SlapdOptions options;
    options.extra_ldif = {
        "dn: ou=Carol,dc=example,dc=com\nobjectClass: referral\nobjectClass: extensibleObject\n"
        "ou: Carol\nref: " +
            carol + "\n",
        "dn: ou=Elsewhere,dc=example,dc=com\nobjectClass: referral\n"
        "objectClass: extensibleObject\nou: Elsewhere\nref: " +
            down + "/ou=Elsewhere,dc=example,dc=com\n",
    };
    server = std::make_unique<Slapd>(options);
    started = server->Start();
  }
  std::unique_ptr<Slapd> server;
  std::string down;
  bool started = false;
};

// The blank-line separated blocks of LDIF, sorted.
std::vector<std::string> Blocks(const std::string& text) {
  std::vector<std::string> blocks;
  std::size_t at = 0;
  for (std::size_t end; (end = text.find("\n\n", at)) != std::string::npos; at = end + 2) {
    blocks.push_back(text.substr(at, end - at));
  }
  blocks.push_back(text.substr(at));
  std::sort(blocks.begin(), blocks.end());
  return blocks;
}

TEST_F(QuarnSearch, OutputIsTheUsualToolsByteForByte) {
  if (access(kUsualTool, X_OK) != 0) GTEST_SKIP() << kUsualTool << " is not installed (ldap-utils)";
  ReferringDirectory dir;
  ASSERT_TRUE(dir.started);
  ScratchDir scratch;
  const std::string lines = scratch.Write("lines", "user01\nuser02\n\nuser13\n");
  const std::string people = pki::kPeopleOuDn;
  const std::string suffix = pki::kSuffix;
  struct Row {
    std::vector<std::string> args;
    // -C: a reference not followed exits 9 here, 0 there; and there the
    // referred entries come as the chasing happens to go, so the blocks of
    // the output are compared in any order.
    bool chasing = false;
  } rows[] = {
      // References among entries, in every form of the output.
      {{"-b", suffix, "-s", "one", "(objectClass=*)", "dn"}},
      {{"-L", "-b", suffix, "-s", "one", "(objectClass=*)", "dn"}},
      {{"-LL", "-b", suffix, "-s", "one", "(objectClass=*)", "dn"}},
      {{"-LLL", "-o", "ldif_wrap=40", "-b", suffix, "-s", "one", "(objectClass=*)", "dn"}},
      // A referral result (the result lines would differ in the texts of the
      // codes, which are the library's own).
      {{"-LL", "-b", "ou=Carol," + suffix, "-s", "base", "(objectClass=*)", "dn"}},
      // Followed: the referred entry, and the reference that cannot be (the
      // usual tool names it in the result's text or not, as its library's
      // timing goes: compared without result lines).
      {{"-C", "-b", "ou=Carol," + suffix, "-s", "base", "(objectClass=*)", "dn"}},
      {{"-C", "-L", "-b", suffix, "-s", "one", "(objectClass=*)", "dn"}, true},
      {{"-C", "-LLL", "-b", suffix, "-s", "one", "(objectClass=*)", "dn"}, true},
      // Pages, with the head of each page and the cookies.
      {{"-E", "pr=20/noprompt", "-b", people, "-s", "one", "(uid=*)", "uid"}},
      {{"-LLL", "-E", "pr=20/noprompt", "-b", people, "-s", "one", "(uid=*)", "uid"}},
      // Names only; server-side sorting and its result control.
      {{"-A", "-b", people, "(uid=user0*)"}},
      {{"-E", "sss=-sn:2.5.13.3", "-b", people, "-s", "one", "(uid=user1*)", "sn"}},
      {{"-LLL", "-E", "!sss=sn:2.5.13.3", "-b", people, "-s", "one", "(uid=user2*)", "sn"}},
      // One search per line, and what -n would do.
      {{"-f", lines, "-b", people, "(uid=%s)", "uid"}},
      {{"-LL", "-f", lines, "-b", people, "(uid=%s)", "uid"}},
      {{"-n", "-f", lines, "-b", people, "(uid=%s)", "uid"}},
      {{"-MM", "-LL", "-z", "3", "-b", people, "-s", "one", "(uid=*)", "uid"}},
  };
  for (const Row& row : rows) {
    std::string note;
    for (const std::string& a : row.args) note += a + " ";
    SCOPED_TRACE(note);
    std::vector<std::string> common = {"-x", "-H", dir.server->url()};
    std::vector<std::string> theirs = {kUsualTool};
    theirs.insert(theirs.end(), common.begin(), common.end());
    theirs.insert(theirs.end(), row.args.begin(), row.args.end());
    std::vector<std::string> ours = {"search"};
    ours.insert(ours.end(), common.begin(), common.end());
    ours.insert(ours.end(), row.args.begin(), row.args.end());
    SplitRun want = RunSplit(theirs);
    SplitRun got = QuarnSplit(ours);
    if (!row.chasing) {
      EXPECT_EQ(got.out, want.out) << got.err;
      EXPECT_EQ(got.status, want.status) << got.err;
    } else {
      EXPECT_EQ(Blocks(got.out), Blocks(want.out)) << got.out << "---\n" << want.out;
      EXPECT_EQ(got.status, LDAP_PARTIAL_RESULTS) << got.err;
    }
  }
}

TEST_F(QuarnSearch, OptionsOfTheUsualTool) {
  const std::string url = Url();
  const std::string carol = pki::kCarolDn;
  const std::string people = pki::kPeopleOuDn;
  ScratchDir scratch;
  const std::string lines = scratch.Write("lines", "user01\nx)(\nuser02\n");
  const std::string filters = scratch.Write("filters", "(uid=user03)\n(cn=User 04)\n");
  const std::string pw = scratch.Write("pw", Slapd::Shared().root_pw(), 0600);
  const std::string open_pw = scratch.Write("open-pw", Slapd::Shared().root_pw(), 0644);
  const std::string root = Slapd::Shared().root_dn();
  struct Row {
    const char* note;
    std::vector<std::string> args;
    int status;
    std::vector<std::string> has = {};    // in standard output
    std::vector<std::string> lacks = {};  // nowhere in the output
    std::vector<std::string> says = {};   // in standard error
    std::string input = {};
  } rows[] = {
      {"-A: names only",
       {"-A", "-LLL", "-b", carol, "-s", "base", "(cn=*)", "cn", "sn"},
       0,
       {"dn: " + carol + "\ncn:\nsn:\n\n"},
       {"cn: Carol Cole"}},
      {"-S: sorted by the server, in reverse",
       {"-S", "-sn:2.5.13.3", "-LLL", "-b", people, "-s", "one", "(uid=user0*)", "uid"},
       0,
       {"dn: uid=user09,", "# sortResult: (0) Success\n"}},
      {"-S: a server that cannot sort so refuses",
       {"-S", "sn", "-LLL", "-b", people, "-s", "one", "(uid=user0*)", "uid"},
       LDAP_INAPPROPRIATE_MATCHING,
       {},
       {},
       {"search failed: 18 "}},
      {"-f: a line that fails ends the searches",
       {"-LLL", "-f", lines, "-b", people, "(uid=%s)", "uid"},
       LDAP_FILTER_ERROR,
       {"uid: user01\n"},
       {"uid: user02\n"}},
      {"-f -c: on after a failure, which is the exit status",
       {"-LLL", "-c", "-f", lines, "-b", people, "(uid=%s)", "uid"},
       LDAP_FILTER_ERROR,
       {"uid: user01\n", "uid: user02\n"}},
      {"-f without a pattern: each line is a filter",
       {"-LLL", "-f", filters, "-b", people, "uid"},
       0,
       {"uid: user03\n", "uid: user04\n"}},
      {"-f -: the lines from standard input",
       {"-f", "-", "-b", people, "(uid=%s)", "uid"},
       0,
       {"# filter pattern: (uid=%s)\n", "#\n# filter: (uid=user05)\n#\n", "uid: user05\n"},
       {},
       {},
       "user05\n"},
      {"-n: nothing is sent",
       {"-n", "-H", "ldap://127.0.0.1:1", "-b", people, "(uid=x)"},
       0,
       {"# filter: (uid=x)\n"}},
      {"-w: the password from the command line",
       {"-LLL", "-D", root, "-w", Slapd::Shared().root_pw(), "-b", carol, "-s", "base", "cn"},
       0,
       {"cn: Carol Cole\n"}},
      {"-w: a wrong one", {"-D", root, "-w", "wrong", "-b", carol}, LDAP_INVALID_CREDENTIALS},
      {"-y: a file only its owner reads: no warning",
       {"-LLL", "-D", root, "-y", pw, "-b", carol, "-s", "base", "cn"},
       0,
       {"cn: Carol Cole\n"},
       {"warning"}},
      {"-y: a file others can read: a warning, the search goes on",
       {"-LLL", "-D", root, "-y", open_pw, "-b", carol, "-s", "base", "cn"},
       0,
       {"cn: Carol Cole\n"},
       {},
       {"warning: password file " + open_pw +
        " can be read by users other than its owner "
        "(mode 0644)"}},
      {"-E pr: the cookie of each page as a comment",
       {"-LLL", "-E", "pr=20/noprompt", "-b", people, "-s", "one", "(uid=*)", "uid"},
       0,
       {"uid: user50\n\n# pagedresults: cookie=\n"}},
      {"usage: -S without a key", {"-S", "", "-b", people}, 2, {}, {}, {"-S wants"}},
      {"usage: -E sss without a key", {"-E", "sss=", "-b", people}, 2, {}, {}, {"-E sss wants"}},
      {"usage: -f pattern with another %",
       {"-f", lines, "(uid=%d)"},
       2,
       {},
       {},
       {"may hold one %s"}},
      {"usage: -f pattern with two %s", {"-f", lines, "(|(uid=%s)(cn=%s))"}, 2, {}, {}, {"one %s"}},
      {"usage: -c without -f", {"-c", "-b", people}, 2, {}, {}, {"-c goes with -f"}},
      {"usage: -w and -y", {"-D", root, "-w", "x", "-y", pw}, 2, {}, {}, {"only one of -w, -y"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    std::vector<std::string> args = {"search", "-H", url};
    args.insert(args.end(), row.args.begin(), row.args.end());
    SplitRun r = QuarnSplit(args, row.input);
    EXPECT_EQ(r.status, row.status) << r.out << r.err;
    for (const std::string& text : row.has) {
      EXPECT_NE(r.out.find(text), std::string::npos) << text << "\n---\n" << r.out << r.err;
    }
    for (const std::string& text : row.lacks) {
      EXPECT_EQ((r.out + r.err).find(text), std::string::npos) << text << "\n---\n" << r.out;
    }
    for (const std::string& text : row.says) {
      EXPECT_NE(r.err.find(text), std::string::npos) << text << "\n---\n" << r.err;
    }
  }
}

TEST_F(QuarnSearch, ValuesIntoFilesOfTheirOwn) {
  ScratchDir scratch;
  SplitRun r =
      QuarnSplit({"search", "-t", "-T", scratch.path(), "-LLL", "-o", "ldif_wrap=no", "-H", Url(),
                  "-b", pki::kCarolDn, "-s", "base", "(cn=*)", "cn", "userCertificate;binary"});
  ASSERT_EQ(r.status, 0) << r.err;
  // Text stays in the LDIF; the certificates go to files, named by URL.
  EXPECT_NE(r.out.find("\ncn: Carol Cole\n"), std::string::npos) << r.out;
  std::vector<std::string> files;
  const std::string head = "userCertificate;binary:< file://";
  for (std::size_t at = r.out.find(head); at != std::string::npos; at = r.out.find(head, at + 1)) {
    std::size_t end = r.out.find('\n', at);
    files.push_back(r.out.substr(at + head.size(), end - at - head.size()));
  }
  ASSERT_EQ(files.size(), 2u) << r.out;
  EXPECT_EQ(ReadFile(files[0]), StringOf(Pki().Read("carol-1.der")));
  EXPECT_EQ(ReadFile(files[1]), StringOf(Pki().Read("carol-2.der")));
  struct stat st;
  ASSERT_EQ(stat(files[0].c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u) << "only the owner reads a value file";
  EXPECT_EQ(files[0].rfind(scratch.path() + "/quarn-userCertificate;binary-", 0), 0u) << files[0];

  // -tt: every value.
  SplitRun all = QuarnSplit({"search", "-tt", "-T", scratch.path(), "-LLL", "-o", "ldif_wrap=no",
                             "-H", Url(), "-b", pki::kCarolDn, "-s", "base", "(cn=*)", "cn"});
  EXPECT_NE(all.out.find("cn:< file://" + scratch.path() + "/quarn-cn-"), std::string::npos)
      << all.out;

  SplitRun nowhere = QuarnSplit({"search", "-t", "-T", scratch.path() + "/none", "-H", Url(), "-b",
                                 pki::kCarolDn, "-s", "base", "(cn=*)", "userCertificate"});
  EXPECT_EQ(nowhere.status, 1) << nowhere.err;
  EXPECT_NE(nowhere.err.find("cannot use the folder"), std::string::npos) << nowhere.err;
}

TEST_F(QuarnSearch, AValueFileNameFromTheServerStaysInItsFolder) {
  // The server names the attribute: no part of that name leads out of the
  // folder of -T.
  ScriptedServer server;
  AfterBindASearch(server)
      .SendFor(1,
               [](int id) {
                 return ber_bytes::Entry(id, "cn=X,o=X", {{"../../evil/x", {"value"}}});
               })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  ScratchDir scratch;
  ASSERT_EQ(mkdir((scratch.path() + "/in").c_str(), 0700), 0);
  SplitRun r = QuarnSplit({"search", "-tt", "-T", scratch.path() + "/in", "-LLL", "-o",
                           "ldif_wrap=no", "-H", "ldap://" + server.hostport(), "-b", "o=X"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t at = r.out.find(":< file://");
  ASSERT_NE(at, std::string::npos) << r.out;
  std::string path = r.out.substr(at + 10, r.out.find('\n', at) - at - 10);
  EXPECT_EQ(path.rfind(scratch.path() + "/in/quarn-", 0), 0u) << path;
  EXPECT_EQ(path.find('/', scratch.path().size() + 4), std::string::npos) << path;
  EXPECT_EQ(ReadFile(path), "value");
}

TEST_F(QuarnSearch, LineBreaksTheServerSendsStartNoLineOfTheirOwn) {
  // A DN, a matched DN and a diagnostic text with line breaks: printed in
  // comments and result lines, each stays on its line, so the server cannot
  // add records of its own to the LDIF.
  ScriptedServer server;
  AfterBindASearch(server)
      .SendFor(1,
               [](int id) {
                 return ber_bytes::Entry(id, "cn=X\ndn: cn=forged,o=X", {{"cn", {"X"}}});
               })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0, "o=X\ndn: cn=matched", "done\r\ndn: cn=text");
  ASSERT_TRUE(server.Start());
  SplitRun r = QuarnSplit(
      {"search", "-o", "ldif_wrap=no", "-H", "ldap://" + server.hostport(), "-b", "o=X"});
  ASSERT_EQ(r.status, 0) << r.err;
  std::size_t at = 0;
  for (std::size_t end; (end = r.out.find('\n', at)) != std::string::npos; at = end + 1) {
    std::string line = r.out.substr(at, end - at);
    EXPECT_NE(line.rfind("dn: cn=", 0), 0u) << r.out;
    EXPECT_EQ(line.find('\r'), std::string::npos) << r.out;
  }
  EXPECT_NE(r.out.find("\\0Adn: cn=forged"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("text: done\\0D\\0Adn: cn=text"), std::string::npos) << r.out;
}

TEST_F(QuarnSearch, ChasingNamesEachReferenceThatCannotBeFollowed) {
  // An entry and three references: to the fixture's carol entry, to a
  // server that is down and to an entry the fixture does not hold.
  const std::string down = "ldap://127.0.0.1:" + std::to_string(FreePort());
  const std::string good = Url() + "/" + std::string(pki::kCarolDn) + "??base";
  const std::string dead = down + "/o=Gone??base";
  const std::string missing = Url() + "/cn=Nobody,dc=example,dc=com??base";
  ScriptedServer server;
  AfterBindASearch(server)
      .SendFor(1,
               [](int id) {
                 return ber_bytes::Entry(id, "cn=Here,o=X", {{"cn", {"Here"}}});
               })
      .SendFor(1, [&](int id) { return ber_bytes::Reference(id, {good}); })
      .SendFor(1, [&](int id) { return ber_bytes::Reference(id, {dead}); })
      .SendFor(1, [&](int id) { return ber_bytes::Reference(id, {missing}); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  SplitRun r = QuarnSplit({"search", "-C", "-LLL", "-o", "ldif_wrap=no", "-H",
                           "ldap://" + server.hostport(), "-b", "o=X", "(cn=*)", "cn"});
  EXPECT_EQ(r.status, LDAP_PARTIAL_RESULTS) << r.out << r.err;
  EXPECT_NE(r.out.find("dn: " + std::string(pki::kCarolDn) + "\ncn: Carol Cole\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(
      r.err.find("search reference " + dead + " not followed: the server cannot be reached (81 "),
      std::string::npos)
      << r.err;
  EXPECT_NE(r.err.find("search reference " + missing +
                       " not followed: the referred server answered no such entry (32 "),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("reference " + good), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("search incomplete: 2 "), std::string::npos) << r.err;
}

TEST_F(QuarnSearch, AReferralLoopEnds) {
  // Every search of this server refers back to the server itself.
  ScriptedServer server;
  std::string self;
  for (int i = 0; i < 3; ++i) {
    ScriptedServer::Script& s = server.OnConnection();
    if (i == 0) s.Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0);
    s.Expect(kOpSearch)
        .SendFor(i == 0 ? 1 : 0, [&](int id) { return ber_bytes::Reference(id, {self}); })
        .Reply(i == 0 ? 1 : 0, LDAP_RES_SEARCH_RESULT, 0);
  }
  ASSERT_TRUE(server.Start());
  self = "ldap://" + server.hostport() + "/o=X";
  SplitRun r = QuarnSplit(
      {"search", "-C", "-LLL", "-H", "ldap://" + server.hostport(), "-b", "o=X", "(cn=*)"});
  EXPECT_EQ(r.status, LDAP_PARTIAL_RESULTS) << r.err;
  EXPECT_NE(r.err.find("a referral loop"), std::string::npos) << r.err;
}

TEST_F(QuarnSearch, APasswordGivenWithWLeavesNoTraceInTheProcessList) {
  // The server holds the bind until the test has read the command's
  // arguments from /proc.
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpBind)
      .WaitFor("bind")
      .Reply(0, LDAP_RES_BIND, 0)
      .Expect(kOpSearch)
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  const std::string secret = "s3cret-on-the-line";
  std::vector<std::string> argv = {QUARN_COMMAND_PATH,
                                   "search",
                                   "-H",
                                   "ldap://" + server.hostport(),
                                   "-D",
                                   "cn=x,o=X",
                                   "-w",
                                   secret,
                                   "-b",
                                   "o=X"};
  std::vector<char*> args;
  for (std::string& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  pid_t pid = -1;
  ASSERT_EQ(posix_spawn(&pid, args[0], nullptr, nullptr, args.data(), environ), 0);
  std::string cmdline;
  // The bind arrives once the arguments are parsed.
  for (int i = 0; i < 300 && server.Received().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  cmdline = ReadFile("/proc/" + std::to_string(pid) + "/cmdline");
  server.Release("bind");
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_NE(cmdline.find("-w"), std::string::npos) << "the arguments were read";
  EXPECT_EQ(cmdline.find(secret), std::string::npos);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

TEST_F(QuarnSearch, ProgressShowsAWaitOnATerminal) {
  // Search and retrieval alike: a server silent for over a second is shown
  // on a terminal's standard error.
  auto slow = [](ScriptedServer& server) {
    AfterBindASearch(server).Sleep(1600).Reply(1, LDAP_RES_SEARCH_RESULT, 0);
    return server.Start();
  };
  ScriptedServer search_server, crl_server;
  ASSERT_TRUE(slow(search_server));
  ASSERT_TRUE(slow(crl_server));
  const std::string command = QUARN_COMMAND_PATH;
  std::string searched, fetched;
  // Both at once: each waits more than a second.
  std::thread search([&] {
    RunProgram(
        {"script", "-qec",
         command + " search -LLL -H ldap://" + search_server.hostport() + " -b o=X >/dev/null",
         "/dev/null"},
        &searched);
  });
  RunProgram(
      {"script", "-qec",
       command + " crls -H ldap://" + crl_server.hostport() + " cn=CA,o=X >/dev/null", "/dev/null"},
      &fetched);
  search.join();
  EXPECT_NE(searched.find("waiting for the server 1 s"), std::string::npos) << searched;
  EXPECT_NE(fetched.find("quarn: crls: waiting for ldap://" + crl_server.hostport() + ": 1 s"),
            std::string::npos)
      << fetched;
}

}  // namespace
}  // namespace quarn::test
