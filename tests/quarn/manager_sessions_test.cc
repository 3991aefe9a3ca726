// Which server a URL retrieval logs in to, and what a manager keeps of the
// sessions it loses: two directories, and a server that goes away a
// thousand times.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <memory>
#include <string>

#include "ldapclient.h"
#include "ldapdirmanager.h"
#include "plugin_test_util.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

VORASNx500Name Name(const char* dn) { return VORASNx500Name(VORString(dn)); }

std::string CrlUrl(const Slapd& server) {
  return server.url() +
         "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary";
}

// The manager's own server is a private one; the other is the shared one.
TEST(ManagerUrlLogin, OnlyAUrlNamingTheManagersServerLogsIn) {
  Slapd own;
  ASSERT_TRUE(own.Start());
  Slapd& other = Slapd::Shared();
  struct Row {
    const char* what;
    bool own_running;
    bool right_password;
    bool url_names_own;
    int thrown;  // 0: the issuing CA's one CRL comes back
  } rows[] = {
      {"own server down, URL names the other", false, true, false, 0},
      {"own server refuses the login, URL names the other", true, false, false, 0},
      {"URL names the own server: logs in", true, true, true, 0},
      {"URL names the own server, which refuses the login", true, false, true, 576009},
      {"URL names the own server, which is down", false, true, true, 576002},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    if (row.own_running && !own.running()) {
      ASSERT_TRUE(own.Start());
    }
    if (!row.own_running && own.running()) own.Stop();
    // A host list whose second entry is the own server counts as its own.
    VORDIRConnectInfo::LDAP record(
        VORString("127.0.0.1:" + std::to_string(FreePort()) + " " + own.host() + ":" +
                  std::to_string(own.port())),
        own.port(), VORString(own.root_dn()),
        BufferOf(row.right_password ? own.root_pw() : "not the password"), 1, 0, VORString(""));
    LDAPDIRManager m(record);
    HostTraceCapture trace;
    try {
      std::unique_ptr<VORASNCRLContainer> lists(
          m.getViaURI(VORString(CrlUrl(row.url_names_own ? own : other))));
      EXPECT_EQ(row.thrown, 0);
      EXPECT_EQ(lists->size(), 1u);
    } catch (const VORDIRException& e) {
      EXPECT_EQ(e.getError(), row.thrown) << e.what();
    }
    std::vector<std::string> entries = trace.Texts(0x100, 0x80000000UL);
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "login"), row.url_names_own ? 1 : 0);
  }
}

int OpenDescriptors() {
  int n = 0;
  DIR* d = opendir("/proc/self/fd");
  while (d != nullptr && readdir(d) != nullptr) ++n;
  if (d != nullptr) closedir(d);
  return n;
}

long ResidentKiB() {
  std::ifstream statm("/proc/self/statm");
  long size = 0, resident = 0;
  statm >> size >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Each connection answers one search and drops the next one: every second
// retrieval finds the server gone, retries, and logs in anew.
TEST(ManagerOutages, AThousandOutagesLeaveOneSession) {
  constexpr int kOutages = 1000;
  constexpr char kDn[] = "cn=Scripted CA,o=Example";
  ScriptedServer server;
  for (int i = 0; i <= kOutages + 1; ++i) {
    ScriptedServer::Script& s = server.OnConnection();
    s.Expect(kOpBind).Reply(0, 0x61, 0).Expect(kOpSearch);
    s.SendFor(1, [&](int id) { return ber_bytes::Entry(id, kDn); }).Reply(1, 0x65, 0);
    s.Expect(kOpSearch).Close();
  }
  // The manager runs in a child process, so that its resident size is not
  // mixed with the server's threads.  The child is made before the server's
  // threads start (a thread holding the allocator's lock at the fork would
  // leave the child waiting for it for ever) and learns the port by a pipe.
  int pipefd[2], portfd[2];
  ASSERT_EQ(pipe(pipefd), 0);
  ASSERT_EQ(pipe(portfd), 0);
  pid_t pid = fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    close(pipefd[0]);
    close(portfd[1]);
    long report[4] = {-1, -1, -1, -1};
    int port = 0;
    if (read(portfd[0], &port, sizeof port) != static_cast<ssize_t>(sizeof port)) _exit(1);
    try {
      LDAPDIRManager m(VORDIRConnectInfo::LDAP(VORString(server.host()), port, VORString(""),
                                               VORBuffer(), 1, 0, VORString("")));
      auto retrieve = [&] { std::unique_ptr<VORASNCRLContainer>(m.getCRLs(Name(kDn))); };
      retrieve();
      retrieve();  // the first outage: what the retry path allocates once
      int descriptors = OpenDescriptors();
      report[0] = ResidentKiB();
      for (int i = 1; i < kOutages; ++i) retrieve();
      report[1] = ResidentKiB();
      report[2] = OpenDescriptors() - descriptors;
      report[3] = m.client()->holdsDroppedSession() ? 1 : 0;
    } catch (...) {
    }
    (void)!write(pipefd[1], report, sizeof report);
    _exit(0);
  }
  close(pipefd[1]);
  close(portfd[0]);
  bool started = server.Start();
  int port = started ? server.port() : 0;
  (void)!write(portfd[1], &port, sizeof port);
  close(portfd[1]);
  if (!started) waitpid(pid, nullptr, 0);
  ASSERT_TRUE(started);
  long report[4] = {-1, -1, -1, -1};
  ssize_t got = read(pipefd[0], report, sizeof report);
  close(pipefd[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof report));
  ASSERT_GE(report[0], 0) << "the retrievals failed";
  EXPECT_EQ(server.connections(), kOutages + 1);
  // The session found dead is released when the next one replaces it: no
  // socket and no handle is left behind.
  EXPECT_LE(report[2], 0);
  EXPECT_EQ(report[3], 0);
  RecordProperty("rss_before_kib", std::to_string(report[0]));
  RecordProperty("rss_after_kib", std::to_string(report[1]));
  std::cout << "RSS across " << kOutages - 1 << " outages: " << report[0] << " KiB -> " << report[1]
            << " KiB\n";
}

}  // namespace
}  // namespace quarn::test
