// Connections, result reception, abandon and unbind against a real slapd.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <string>

#include "ldap.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/refusing_port.h"
#include "tests/support/slapd_fixture.h"

namespace {

namespace pki = quarn::test::pki;
using namespace quarn::test;

// Runs the client calls for binding, searching, waiting, abandoning and unbinding against a real
// slapd, and checks return codes, the error kept in the handle, and the handle's request and
// response lists. Fixture tests share one server, and SetUp gives each a fresh handle, so no
// session state passes between them. Tests that need IPv6 or stop the server start their own
// Slapd. Each search returns an id that is then passed to Result to collect its messages. Timeouts
// are in milliseconds, so this one allows 20 seconds.
constexpr long kLong = 20000;

std::string HostPort(const Slapd& s) { return s.host() + ":" + std::to_string(s.port()); }

class EngineSlapdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The server is borrowed, not owned, and other tests use it too. A test that stops it or needs
    // other options has to create its own Slapd.
    slapd_ = &Slapd::Shared();
    ld_ = NewHandle(HostPort(*slapd_));
    ASSERT_NE(ld_, nullptr);
  }
  Slapd* slapd_ = nullptr;
  Handle ld_;
};

TEST_F(EngineSlapdTest, SimpleBindsRightAndWrong) {
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), nullptr, nullptr), LDAP_SUCCESS);
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), slapd_->root_dn().c_str(), slapd_->root_pw().c_str()),
            LDAP_SUCCESS);
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), slapd_->root_dn().c_str(), "wrong"),
            LDAP_INVALID_CREDENTIALS);
  // The code of the failed bind is kept in the handle as well as returned. Check it before the
  // next call on the handle.
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_INVALID_CREDENTIALS);
  // The same session binds again afterwards.
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), nullptr, nullptr), LDAP_SUCCESS);
}

TEST_F(EngineSlapdTest, SearchOneAtATimeAndWhole) {
  ASSERT_EQ(ldap_simple_bind_s(ld_.get(), nullptr, nullptr), 0);
  int id =
      ldap_search(ld_.get(), pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  int entries = 0;
  // LDAP_MSG_ONE hands over a single message per call, so the loop runs until the closing result
  // message, which is not counted as an entry. A timeout (0) or an error (negative) fails the type
  // assertion, so the loop cannot spin.
  for (;;) {
    Message m;
    int type = Result(ld_.get(), id, LDAP_MSG_ONE, kLong, &m);
    ASSERT_GT(type, 0) << ldap_get_errno(ld_.get());
    ASSERT_EQ(ChainLength(m.get()), 1);
    EXPECT_EQ(ldap_msgid(m.get()), id);
    if (type == LDAP_RES_SEARCH_RESULT) break;
    ASSERT_EQ(type, LDAP_RES_SEARCH_ENTRY);
    ++entries;
  }
  EXPECT_EQ(entries, pki::kPeopleCount);

  id = ldap_search(ld_.get(), pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(objectClass=*)", nullptr, 0);
  Message all;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &all), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ChainCount(all.get(), LDAP_RES_SEARCH_ENTRY), pki::kPeopleCount);
  // The chain holds the entries plus the closing result message: 5 people would give a length of
  // 6.
  EXPECT_EQ(ChainLength(all.get()), pki::kPeopleCount + 1);
  // With both searches collected to the end, neither an open request nor a queued response may
  // remain in the handle.
  EXPECT_EQ(ld_->ld_requests, nullptr);
  EXPECT_EQ(ld_->ld_responses, nullptr);
}

TEST_F(EngineSlapdTest, WaitForAnIdWithoutResponseTimesOut) {
  ASSERT_EQ(ldap_simple_bind_s(ld_.get(), nullptr, nullptr), 0);
  Message m;
  Stopwatch sw;
  // No request was issued under 4711, so nothing can answer it. A timeout shows up as return value
  // 0, with the reason only in the handle's error.
  EXPECT_EQ(Result(ld_.get(), 4711, LDAP_MSG_ALL, 2000, &m), 0);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_TIMEOUT);
  // The wait is 2 seconds; the 0.1 second of slack tolerates timer rounding while still catching
  // an early return.
  EXPECT_GE(sw.Seconds(), 1.9);
}

TEST_F(EngineSlapdTest, AbandonedSearchDeliversNothingAndSessionGoesOn) {
  ASSERT_EQ(ldap_simple_bind_s(ld_.get(), nullptr, nullptr), 0);
  int id = ldap_search(ld_.get(), pki::kSuffix, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(id, 0);
  EXPECT_EQ(ldap_abandon(ld_.get(), id), 0);
  Message m;
  // Entries may already have been on their way when the abandon was sent. They must not be
  // delivered under the old id, so this wait runs out.
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 500, &m), 0);
  // Whatever slapd still sent for it is discarded; a new search works.
  int id2 = ldap_search(ld_.get(), pki::kSuffix, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  ASSERT_EQ(Result(ld_.get(), id2, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ChainCount(m.get(), LDAP_RES_SEARCH_ENTRY), 1);
  // LDAP_RES_ANY accepts a message of whatever id, so a timeout here shows that nothing of the
  // abandoned search was left queued.
  Message none;
  EXPECT_EQ(Result(ld_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, 200, &none), 0);
}

TEST_F(EngineSlapdTest, UnbindEndsTheSession) {
  ASSERT_EQ(ldap_simple_bind_s(ld_.get(), nullptr, nullptr), 0);
  // ldap_unbind_s frees the handle, so ownership is given up with release(); with get(), the
  // destructor would release it a second time.
  EXPECT_EQ(ldap_unbind_s(ld_.release()), LDAP_SUCCESS);
}

TEST_F(EngineSlapdTest, HostListWithUnreachableFirstHost) {
  RefusingPort refusing;
  // Entries are separated by a blank and tried from the left. The first port refuses, so a
  // successful bind proves that the second entry was used.
  Handle ld = NewHandle("127.0.0.1:" + std::to_string(refusing.port()) + " " + HostPort(*slapd_));
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
  EXPECT_EQ(HostOption(ld.get()), "127.0.0.1");
  ASSERT_NE(ld->ld_defconn, nullptr);
  EXPECT_EQ(ld->ld_defconn->cn_state, LDAP_CONNST_CONNECTED);
}

TEST_F(EngineSlapdTest, DefaultPortAppliesToEntriesWithoutOne) {
  // The entry names no port, so the port passed as second argument must be used.
  Handle ld = NewHandle("localhost", slapd_->port());
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
}

TEST_F(EngineSlapdTest, LocalDomainSocket) {
  // ldap_init folds the host string to lower case, so the socket is reached
  // through a link whose path has no upper-case letter.
  std::string link = "/tmp/quarn-engine-ldapi-" + std::to_string(getpid());
  // A link left behind under the same process id would make symlink() fail.
  unlink(link.c_str());
  ASSERT_EQ(symlink(slapd_->ldapi_path().c_str(), link.c_str()), 0);
  Handle ld = NewHandle(link);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
  int id = ldap_search(ld.get(), pki::kSuffix, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0);
  Message m;
  EXPECT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  unlink(link.c_str());
}

TEST(EngineSlapdOwnTest, BracketedIpv6Address) {
  SlapdOptions options;
  options.ipv6 = true;
  Slapd slapd(options);
  if (!slapd.Start()) GTEST_SKIP() << "slapd does not listen on ::1 here";
  RefusingPort refusing;
  // The brackets keep the colons of the address apart from the one before the port. The refusing
  // IPv4 entry comes first, so the host option checked below tells which entry was connected; it
  // holds the address without brackets.
  Handle ld = NewHandle("127.0.0.1:" + std::to_string(refusing.port()) +
                        " [::1]:" + std::to_string(slapd.port()));
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
  EXPECT_EQ(HostOption(ld.get()), "::1");
}

TEST(EngineSlapdOwnTest, ServerStoppedUnderALiveSession) {
  Slapd slapd;
  ASSERT_TRUE(slapd.Start());
  Handle ld = NewHandle(HostPort(slapd));
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
  slapd.Stop();
  // The first bind meets the dropped connection, the second starts from a handle that has already
  // failed. Both must report the same code.
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SERVER_DOWN);
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SERVER_DOWN);
  // The old handle can still be released; a new one works once slapd is back.
  ld.reset();
  ASSERT_TRUE(slapd.Start());
  Handle again = NewHandle(HostPort(slapd));
  EXPECT_EQ(ldap_simple_bind_s(again.get(), nullptr, nullptr), 0);
}

}  // namespace
