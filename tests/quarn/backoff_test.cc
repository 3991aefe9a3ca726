// A server that does not answer is skipped for a while instead of waited
// for again: a host list whose first server is a black hole.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "crlcache.h"
#include "ldapdirmanager.h"
#include "plugin_test_util.h"
#include "pluginsettings.h"
#include "serverbackoff.h"
#include "tests/support/black_hole_port.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

class Backoff : public ::testing::Test {
 protected:
  void SetUp() override {
    // A connect to the black hole gives up after a second.
    setenv("ZOT_LDAP_TIMEOUT", "1", 1);
    PluginSettings s;
    s.cache_max = 0;  // every retrieval goes to the directory
    setPluginSettingsForTesting(s);
    clearServerMarksForTesting();
  }
  void TearDown() override {
    unsetenv("ZOT_LDAP_TIMEOUT");
    clearServerMarksForTesting();
    setCacheClockOffsetForTesting(0);
    reloadPluginSettings();
  }
  // Logins tried by one retrieval of a new manager, and what it found.
  int LoginsOfOneRetrieval(const std::string& hosts, std::size_t* found) {
    LDAPDIRManager m(VORDIRConnectInfo::LDAP(VORString(hosts), 389, VORString(""), VORBuffer(), 1,
                                             2, VORString("")));
    HostTraceCapture trace;
    std::unique_ptr<VORASNCRLContainer> lists(
        m.getCRLs(VORASNx500Name(VORString(pki::kIssuingCaDn))));
    *found = lists->size();
    std::vector<std::string> entries = trace.Texts(0x100, 0x80000000UL);
    diagnostics_ = trace.Diagnostics();
    return static_cast<int>(std::count_if(entries.begin(), entries.end(), [](const std::string& t) {
      return t.rfind("LDAPClient::login(", 0) == 0;
    }));
  }
  bool Said(const std::string& text) const {
    return std::any_of(diagnostics_.begin(), diagnostics_.end(),
                       [&](const std::string& d) { return d.find(text) != std::string::npos; });
  }
  std::vector<std::string> diagnostics_;
};

TEST_F(Backoff, ABlackHoledFirstServerIsWaitedForOnce) {
  BlackHolePort hole;
  Slapd& server = Slapd::Shared();
  const std::string dead = "127.0.0.1:" + std::to_string(hole.port());
  const std::string hosts = dead + " " + server.host() + ":" + std::to_string(server.port());
  std::size_t found = 0;
  // The first retrieval waits for the black hole, marks it, and goes on.
  EXPECT_EQ(LoginsOfOneRetrieval(hosts, &found), 2);
  EXPECT_EQ(found, 1u);
  EXPECT_TRUE(Said("server " + dead + " marked as failed for 30 s"));
  // The next ones try the good server first.
  EXPECT_EQ(LoginsOfOneRetrieval(hosts, &found), 1);
  EXPECT_EQ(found, 1u);
  EXPECT_TRUE(Said("is tried first"));
  // After the back-off the black hole is tried again, and marked for twice
  // as long.
  setCacheClockOffsetForTesting(31);
  EXPECT_EQ(LoginsOfOneRetrieval(hosts, &found), 2);
  EXPECT_TRUE(Said("marked as failed for 60 s"));
  setCacheClockOffsetForTesting(31 + 59);
  EXPECT_EQ(LoginsOfOneRetrieval(hosts, &found), 1);
}

TEST_F(Backoff, EveryServerMarkedMeansTheListOrderAndSuccessClears) {
  Slapd own;
  ASSERT_TRUE(own.Start());
  const std::string only = own.host() + ":" + std::to_string(own.port());
  own.Stop();
  std::size_t found = 0;
  EXPECT_EQ(LoginsOfOneRetrieval(only, &found), 1);
  EXPECT_EQ(found, 0u);
  EXPECT_TRUE(Said("marked as failed"));
  // Marked, but the only one: tried again at once, and cleared by success.
  ASSERT_TRUE(own.Start());
  EXPECT_EQ(LoginsOfOneRetrieval(only, &found), 1);
  EXPECT_EQ(found, 1u);
  EXPECT_TRUE(Said("answers again"));
}

TEST(BackoffOrder, MarkedServersGoLastInTheirOrder) {
  clearServerMarksForTesting();
  std::vector<ServerEntry> list = parseServerList("a b:1389 [::1]:3389 c", 389);
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[1].host, "b");
  EXPECT_EQ(list[1].port, 1389);
  EXPECT_EQ(list[2].host, "::1");
  EXPECT_EQ(list[2].port, 3389);
  EXPECT_EQ(list[3].port, 389);
  markServerFailed(list[0], 100, 30, 600);
  markServerFailed(list[2], 100, 30, 600);
  EXPECT_EQ(joinServerList(orderServers(list, 110)), "b:1389 c a [::1]:3389");
  EXPECT_EQ(joinServerList(orderServers(list, 130)), "a b:1389 [::1]:3389 c");
  // Doubling stops at the maximum.
  for (int i = 0; i < 10; ++i) markServerFailed(list[1], 100, 30, 600);
  EXPECT_EQ(joinServerList(orderServers(list, 100 + 599)), "a [::1]:3389 c b:1389");
  EXPECT_EQ(joinServerList(orderServers(list, 100 + 600)), "a b:1389 [::1]:3389 c");
  clearServerMarksForTesting();
}

}  // namespace
}  // namespace quarn::test
