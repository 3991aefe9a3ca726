// Result reception, abandon, unbind and connection handling against the
// scripted server: what a real server will not do on demand.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "ldap.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/scripted_server.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using namespace quarn::test;

constexpr long kLong = 10000;  // ms: "should never take this long"

// Sends a search and returns its message id at once, without waiting for an answer; tests pass the
// id to Result.
int Search(LDAP* ld, const char* base = "dc=example,dc=com") {
  return ldap_search(ld, base, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
}

// The list is either null or an array ended by -1, so both ends have to be checked before an
// element is compared.
bool Abandoned(LDAP* ld, int msgid) {
  for (int* p = ld->ld_abandoned; p != nullptr && *p != -1; ++p) {
    if (*p == msgid) return true;
  }
  return false;
}

// Fixture with a scripted server and one session to it. Script steps that take an index mean the
// n-th request the server received, counted from 0, and pass that request's message id to the
// function building the answer.
class ScriptedTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The handle is released before the server stops, and the errors are read only after that. A
    // client that strayed from the script thus fails the test even when all its own checks held.
    ld_.reset();
    server_.Stop();
    for (const std::string& e : server_.Errors()) ADD_FAILURE() << "server: " << e;
  }
  // Starts the server and a handle to it.
  void Connect() {
    ASSERT_TRUE(server_.Start());
    ld_ = NewHandle(server_.hostport());
    ASSERT_NE(ld_, nullptr);
  }
  ScriptedServer server_;
  Handle ld_;
};

// ---- Matching responses to requests ----------------------------------------

TEST_F(ScriptedTest, WhatArrivedBeforeTheServerHungUpIsDelivered) {
  // Entries and the result of a search, then the server closes at once:
  // everything already received reaches the caller, whether the close is
  // seen in the same read or the next, and the search succeeds.
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=a,dc=example,dc=com"); })
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=b,dc=example,dc=com"); })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0)
      .Close();
  Connect();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  // Let the whole script, close included, arrive before anything is read.
  ASSERT_TRUE(server_.WaitForCount(kOpSearch, 1, kLong));
  usleep(100 * 1000);
  Message all;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &all), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ChainCount(all.get(), LDAP_RES_SEARCH_ENTRY), 2);
  EXPECT_EQ(ldap_result2error(ld_.get(), all.get(), 0), LDAP_SUCCESS);
}

TEST_F(ScriptedTest, InterleavedResponsesOfTwoSearchesReachTheirOwnRequests) {
  // Request 0 and 1 are answered interleaved and in reverse order.
  server_.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=b1,dc=example,dc=com"); })
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=a1,dc=example,dc=com"); })
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=b2,dc=example,dc=com"); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0)
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=a2,dc=example,dc=com"); })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 32, "dc=example,dc=com", "no such");
  Connect();
  int a = Search(ld_.get());
  int b = Search(ld_.get());
  ASSERT_GT(a, 0);
  ASSERT_GT(b, a);

  // The script finishes b before a, so waiting for a makes the client read b's messages too. They
  // must be put aside under b's id and not end the wait.
  Message ra, rb;
  ASSERT_EQ(Result(ld_.get(), a, LDAP_MSG_ALL, kLong, &ra), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ChainCount(ra.get(), LDAP_RES_SEARCH_ENTRY), 2);
  // Two entries and the closing result make up the chain of three.
  EXPECT_EQ(ChainLength(ra.get()), 3);
  for (LDAPMessage* m = ra.get(); m != nullptr; m = m->msg_chain) EXPECT_EQ(m->msg_id, a);
  char* dn = ldap_get_dn(ld_.get(), ra.get());
  ASSERT_NE(dn, nullptr);
  EXPECT_STREQ(dn, "cn=a1,dc=example,dc=com");  // order of arrival kept
  free(dn);
  int code = -1;
  char* matched = nullptr;
  char* text = nullptr;
  // The call is given the head of the chain, which is an entry, and finds the result behind it.
  // The last argument 0 leaves the chain to ra, which still owns it.
  ASSERT_EQ(ldap_parse_result(ld_.get(), ra.get(), &code, &matched, &text, nullptr, nullptr, 0), 0);
  EXPECT_EQ(code, 32);
  EXPECT_STREQ(matched, "dc=example,dc=com");
  EXPECT_STREQ(text, "no such");
  free(matched);
  free(text);

  // b's whole search was read while waiting for a and sits in the queue.
  ASSERT_EQ(Result(ld_.get(), b, LDAP_MSG_ALL, 0, &rb), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ChainCount(rb.get(), LDAP_RES_SEARCH_ENTRY), 2);
  EXPECT_EQ(ChainLength(rb.get()), 3);
  // Once both searches are handed out nothing may remain, neither queued messages nor request
  // records.
  EXPECT_EQ(ld_->ld_responses, nullptr);
  EXPECT_EQ(ld_->ld_requests, nullptr);
}

TEST_F(ScriptedTest, OneMessageAtATimeAndWholeSearchWaitsForItsResult) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=one,dc=example,dc=com"); })
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=two,dc=example,dc=com"); })
      .WaitFor("result")
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  Message m;
  // The entries are there but the result is not: a whole search keeps waiting.
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 300, &m), 0);
  // A return of 0 is no failure of the request: the entries stay queued, and the same id can be
  // waited for again, as the next calls do.
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_TIMEOUT);
  EXPECT_EQ(m, nullptr);
  // One at a time hands out the queued entries in order.
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ONE, kLong, &m), LDAP_RES_SEARCH_ENTRY);
  EXPECT_EQ(ChainLength(m.get()), 1);
  char* dn = ldap_get_dn(ld_.get(), m.get());
  EXPECT_STREQ(dn, "cn=one,dc=example,dc=com");
  free(dn);
  // Released only after the first entry was handed out, which proves that LDAP_MSG_ONE did not
  // wait for the result.
  server_.Release("result");
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ChainLength(m.get()), 2);  // the second entry and the result
  EXPECT_EQ(ChainCount(m.get(), LDAP_RES_SEARCH_ENTRY), 1);
}

TEST_F(ScriptedTest, ResponseWithUnknownIdIsTossed) {
  server_.OnConnection()
      .Expect(kOpBind)
      .Send(bb::Result(999, LDAP_RES_BIND, 0))
      .Reply(0, LDAP_RES_BIND, 0);
  Connect();
  int id = ldap_simple_bind(ld_.get(), "", "");
  ASSERT_GT(id, 0);
  Message m;
  // Waiting for any id makes the check strict: the message with id 999 arrives first, so it would
  // be returned here if it had been queued.
  ASSERT_EQ(Result(ld_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, kLong, &m), LDAP_RES_BIND);
  EXPECT_EQ(m->msg_id, id);
  EXPECT_EQ(ld_->ld_responses, nullptr);  // nothing was queued for id 999
}

TEST_F(ScriptedTest, UnsolicitedNotificationIsDeliveredWithIdZero) {
  // The script also sends a proper bind result after the notice. The client has closed the
  // connection by then, so this success must not be what the bind ends with.
  server_.OnConnection()
      .Expect(kOpBind)
      .Send(bb::NoticeOfDisconnection(52, "going down"))
      .Reply(0, LDAP_RES_BIND, 0);
  Connect();
  int id = ldap_simple_bind(ld_.get(), "", "");
  ASSERT_GT(id, 0);
  Message m;
  // The notice of disconnection closes the connection: the bind waiting on
  // it ends with 81 at once, and the notification is queued...
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_BIND);
  EXPECT_EQ(ldap_result2error(ld_.get(), m.get(), 0), LDAP_SERVER_DOWN);
  // ...which any-request waiting then returns, with id 0.
  ASSERT_EQ(Result(ld_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, 0, &m), LDAP_RES_EXTENDED);
  // LDAP_RES_UNSOLICITED is the message id 0, which no request of the client uses.
  EXPECT_EQ(ldap_msgid(m.get()), LDAP_RES_UNSOLICITED);
  int code = -1;
  char* text = nullptr;
  ASSERT_EQ(ldap_parse_result(ld_.get(), m.get(), &code, nullptr, &text, nullptr, nullptr, 0), 0);
  EXPECT_EQ(code, 52);
  EXPECT_STREQ(text, "going down");
  free(text);
}

TEST_F(ScriptedTest, BindResultCarriesMatchedDnAndErrorText) {
  server_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, LDAP_INVALID_CREDENTIALS,
                                               "dc=example,dc=com", "wrong password");
  Connect();
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), "cn=x,dc=example,dc=com", "nope"),
            LDAP_INVALID_CREDENTIALS);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_INVALID_CREDENTIALS);
  // ld_matched belongs to the session and is only looked at here, while the option below hands out
  // a string that the caller frees.
  EXPECT_STREQ(ld_->ld_matched, "dc=example,dc=com");
  char* text = nullptr;
  ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_ERROR_STRING, &text), 0);
  EXPECT_STREQ(text, "wrong password");
  free(text);
}

// All 3001 messages go out as one block, so the ends of messages need not fall where a read ends.
// The client has to split the stream by the encoded lengths and carry a partial message over to
// the next read.
TEST_F(ScriptedTest, ManyEntriesArriveAsOneChainInOrder) {
  constexpr int kEntries = 3000;
  auto& script = server_.OnConnection().Expect(kOpSearch);
  script.SendFor(0, [](int id) {
    quarn::test::Bytes all;
    for (int i = 0; i < kEntries; ++i) {
      quarn::test::Bytes e = bb::Entry(id, "cn=u" + std::to_string(i) + ",dc=example,dc=com",
                                       {{"cn", {"u" + std::to_string(i)}}});
      all.insert(all.end(), e.begin(), e.end());
    }
    quarn::test::Bytes r = bb::Result(id, LDAP_RES_SEARCH_RESULT, 0);
    all.insert(all.end(), r.begin(), r.end());
    return all;
  });
  Connect();
  int id = Search(ld_.get());
  Message m;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  // The count is checked before the walk, because the loop below would also end quietly on a
  // shorter chain.
  ASSERT_EQ(ChainCount(m.get(), LDAP_RES_SEARCH_ENTRY), kEntries);
  int i = 0;
  for (LDAPMessage* e = ldap_first_entry(ld_.get(), m.get()); e != nullptr;
       e = ldap_next_entry(ld_.get(), e), ++i) {
    char* dn = ldap_get_dn(ld_.get(), e);
    // The number in each name must equal its place in the chain, so a lost, doubled or swapped
    // entry shows up at the first wrong index.
    ASSERT_STREQ(dn, ("cn=u" + std::to_string(i) + ",dc=example,dc=com").c_str());
    free(dn);
  }
}

TEST_F(ScriptedTest, MessagesOfEverySizeArriveWhateverTheReadSize) {
  // Small entries by the hundred, one entry larger than any read buffer,
  // then the result, all in one burst: each read takes what the socket has
  // up to the session's read size, and a message larger than the buffer is
  // received into a buffer of its own.
  const std::string big(300000, 'x');
  for (int read_size : {4096, LDAP_DEFAULT_READ_SIZE, 1 << 20}) {
    SCOPED_TRACE("read size " + std::to_string(read_size));
    ScriptedServer server;
    server.OnConnection().Expect(kOpSearch).SendFor(0, [&big](int id) {
      quarn::test::Bytes all;
      for (int i = 0; i < 500; ++i) {
        quarn::test::Bytes e = bb::Entry(id, "cn=u" + std::to_string(i) + ",o=x", {{"cn", {"u"}}});
        all.insert(all.end(), e.begin(), e.end());
      }
      quarn::test::Bytes e = bb::Entry(id, "cn=big,o=x", {{"description", {big}}});
      all.insert(all.end(), e.begin(), e.end());
      quarn::test::Bytes r = bb::Result(id, LDAP_RES_SEARCH_RESULT, 0);
      all.insert(all.end(), r.begin(), r.end());
      return all;
    });
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle(server.hostport());
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_READ_SIZE, &read_size), LDAP_SUCCESS);
    int id = Search(ld.get());
    Message m;
    ASSERT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
    EXPECT_EQ(ChainCount(m.get(), LDAP_RES_SEARCH_ENTRY), 501);
    LDAPMessage* last = ldap_first_entry(ld.get(), m.get());
    for (int i = 0; i < 500 && last != nullptr; ++i) last = ldap_next_entry(ld.get(), last);
    ASSERT_NE(last, nullptr);
    struct berval** v = ldap_get_values_len(ld.get(), last, "description");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0]->bv_len, big.size());
    ldap_value_free_len(v);
    ld.reset();
    server.Stop();
  }
}

TEST_F(ScriptedTest, AnswersAfterALongRunOfEntriesAreNotHeldBack) {
  // Two searches whose entries come in bursts for about a tenth of a second
  // each (long enough for the reader to wait for batches rather than for
  // every burst), then a search answered at once.  The first is read by
  // waiting calls, the second by calls that only look (time limit 0): what
  // comes below a batch, the results above all, is read all the same.
  constexpr int kBursts = 40, kPerBurst = 150;
  const std::string text(1000, 'd');
  auto burst = [&text](int id) {
    quarn::test::Bytes all;
    for (int i = 0; i < kPerBurst; ++i) {
      quarn::test::Bytes e = bb::Entry(id, "cn=u,o=x", {{"description", {text}}});
      all.insert(all.end(), e.begin(), e.end());
    }
    return all;
  };
  auto& script = server_.OnConnection();
  for (int search = 0; search < 2; ++search) {
    script.Expect(kOpSearch);
    for (int b = 0; b < kBursts; ++b) script.SendFor(search, burst).Sleep(1);
    script.Reply(search, LDAP_RES_SEARCH_RESULT, 0);
  }
  script.Expect(kOpSearch).Reply(2, LDAP_RES_SEARCH_RESULT, 0);
  Connect();

  auto walk = [&](bool look_only) {
    int id = Search(ld_.get());
    int entries = 0;
    Stopwatch clock;
    for (;;) {
      LDAPMessage* raw = nullptr;
      struct timeval zero = {0, 0};
      int type = look_only ? ldap_result(ld_.get(), id, LDAP_MSG_ONE, &zero, &raw)
                           : ldap_result(ld_.get(), id, LDAP_MSG_ONE, nullptr, &raw);
      Message m(raw);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        ++entries;
      } else if (type == LDAP_RES_SEARCH_RESULT) {
        break;
      } else if (type != 0 || clock.Seconds() > kLong / 1000.0) {
        ADD_FAILURE() << "ldap_result returned " << type << " after " << entries << " entries";
        break;
      }
    }
    return entries;
  };
  EXPECT_EQ(walk(false), kBursts * kPerBurst);
  EXPECT_EQ(walk(true), kBursts * kPerBurst);
  int id = Search(ld_.get());
  Message m;
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
}

// The TCP receive-window clamp of a connection's socket.
int WindowClamp(LDAPConn* lc) {
  int sd = ber_stream_socket(lc->cn_stream);
  int clamp = 0;
  socklen_t len = sizeof clamp;
  return sd >= 0 && getsockopt(sd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, &len) == 0 ? clamp : -1;
}

TEST_F(ScriptedTest, PacingClampsTheWindowOfAShortPathAndGivesItBack) {
  server_.OnConnection().Expect(kOpUnbind);
  Connect();
  ASSERT_EQ(ldap_simple_bind(ld_.get(), nullptr, nullptr) >= 0 ? 0 : 1, 0);
  LDAPConn* lc = ld_->ld_defconn;
  ASSERT_NE(lc, nullptr);
  int before = WindowClamp(lc);
  const int window = 16 * 1024;
  ASSERT_GT(before, window);
  // A rate that a loopback round trip carries many times over.
  ASSERT_TRUE(connection_begin_pacing(lc, window, 1e-6L));
  EXPECT_EQ(WindowClamp(lc), window);
  connection_end_pacing(lc);
  EXPECT_EQ(WindowClamp(lc), before);
  // A rate the window could not carry over the path's round trip (at least
  // a microsecond): refused, the socket untouched.
  EXPECT_FALSE(connection_begin_pacing(lc, window, 1e6L));
  EXPECT_EQ(WindowClamp(lc), before);
}

// Script steps: bursts of entries of about 60 KB, each followed by a pause
// of 1 ms: a run long and fast enough to be batched.
constexpr int kPacedBursts = 100, kPerPacedBurst = 60;
void PacedBursts(ScriptedServer::Script& script, int search) {
  // Made once for each message id: the server sends at memory speed.
  auto made = std::make_shared<std::map<int, quarn::test::Bytes>>();
  auto burst = [made](int id) {
    quarn::test::Bytes& all = (*made)[id];
    if (all.empty()) {
      const std::string text(1000, 'd');
      for (int i = 0; i < kPerPacedBurst; ++i) {
        quarn::test::Bytes e = bb::Entry(id, "cn=u,o=x", {{"description", {text}}});
        all.insert(all.end(), e.begin(), e.end());
      }
    }
    return all;
  };
  for (int b = 0; b < kPacedBursts; ++b) script.SendFor(search, burst).Sleep(1);
}

TEST_F(ScriptedTest, EntriesOfALongRunBeforeTheServerHangsUpReachTheCaller) {
  // The server hangs up in the middle of a long, fast run (on a fast
  // machine the reader then waits paced, without watching the socket's
  // input): the entries it sent before reach the caller, then the
  // connection is reported lost.
  auto& script = server_.OnConnection().Expect(kOpSearch);
  PacedBursts(script, 0);
  script.SendFor(0, [](int id) { return bb::Entry(id, "cn=last,o=x"); }).Close();
  Connect();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  int entries = 0;
  bool last = false;
  for (;;) {
    Message m;
    int type = Result(ld_.get(), id, LDAP_MSG_ONE, kLong, &m);
    if (type != LDAP_RES_SEARCH_ENTRY) {
      EXPECT_EQ(type, -1);
      EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_SERVER_DOWN);
      break;
    }
    ++entries;
    char* dn = ldap_get_dn(ld_.get(), m.get());
    last = dn != nullptr && std::string(dn) == "cn=last,o=x";
    ldap_memfree(dn);
  }
  EXPECT_EQ(entries, kPacedBursts * kPerPacedBurst + 1);
  EXPECT_TRUE(last);
}

// ---- Broken servers ----------------------------------------------------------

struct BrokenCase {
  // Becomes the last part of the test's name, so it has to be unique and made of letters, digits
  // or underscores.
  const char* name;
  int expected_errno;
  // Appends the misbehaviour to a script that has already taken the bind request.
  std::function<void(ScriptedServer::Script&)> script;
};

// ScriptedTest already derives from ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second Test base.
class ScriptedBrokenTest : public ScriptedTest, public ::testing::WithParamInterface<BrokenCase> {};

TEST_P(ScriptedBrokenTest, LostConnectionIsReportedAndTheHandleDoesNotHang) {
  GetParam().script(server_.OnConnection().Expect(kOpBind));
  Connect();
  int id = ldap_simple_bind(ld_.get(), "", "");
  ASSERT_GT(id, 0);
  Message m;
  // Here the wait itself fails with -1 and no message is made up, unlike after a notice of
  // disconnection, where the waiting bind gets a result message.
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), -1);
  EXPECT_EQ(ldap_get_errno(ld_.get()), GetParam().expected_errno);
  // The connection is closed: later waits and requests fail at once.
  Stopwatch sw;
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, -1, &m), -1);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_SERVER_DOWN);
  // The new request is refused when it is sent, so no id is given out that a caller could wait for
  // in vain.
  EXPECT_EQ(ldap_simple_bind(ld_.get(), "", ""), -1);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_SERVER_DOWN);
  EXPECT_LT(sw.Seconds(), 5.0);
}

// In the first case bytes arrive that do not begin a sequence, so no message can be found in the
// stream and the code is LDAP_LOCAL_ERROR. In the other two the peer closes, in the middle of a
// message or before one, and both give LDAP_SERVER_DOWN.
INSTANTIATE_TEST_SUITE_P(
    Scripted, ScriptedBrokenTest,
    ::testing::Values(
        BrokenCase{"NotASequence", LDAP_LOCAL_ERROR,
                   [](ScriptedServer::Script& s) { s.Send(bb::Str("not a message")); }},
        BrokenCase{"CutOffThenClosed", LDAP_SERVER_DOWN,
                   [](ScriptedServer::Script& s) {
                     // The error text alone has 9 bytes, so 9 bytes from the front cannot hold the
                     // whole message, and the close comes while the client still expects more.
                     s.SendPart(bb::Result(1, LDAP_RES_BIND, 0, "", "some text"), 9).Close();
                   }},
        BrokenCase{"ClosedWithoutAnswer", LDAP_SERVER_DOWN,
                   [](ScriptedServer::Script& s) { s.Close(); }}),
    [](const ::testing::TestParamInfo<BrokenCase>& p) { return p.param.name; });

// Unlike the stream that is no sequence at all, these messages have a sound outer frame. The
// client can tell where each one ends, drop it and read the next, which is why the session
// survives.
TEST(ScriptedDamagedTest, DamagedMessageFailsWithDecodingErrorAndTheSessionGoesOn) {
  struct Row {
    const char* note;
    quarn::test::Bytes bytes;
  } rows[] = {
      {"no message id", bb::Tlv(0x30, bb::Str("no id"))},
      // Tag 0 would come back as 0, the time-out value of ldap_result.
      {"operation tag 0", bb::Message(1, bb::Tlv(0x00, {}))},
      // A tag beyond int would come back as a negative message type.
      {"operation tag beyond int", bb::Message(1, bb::Tlv(0x9F9F9F65, {}))},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    ScriptedServer server;
    server.OnConnection().Expect(kOpBind).Send(row.bytes).Reply(0, LDAP_RES_BIND, 0);
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle(server.hostport());
    int id = ldap_simple_bind(ld.get(), "", "");
    // Two of the rows were encoded with message id 1, so the bind must have that id for the damage
    // to be in the operation alone.
    ASSERT_EQ(id, 1);
    Message m;
    EXPECT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_DECODING_ERROR);
    EXPECT_EQ(m, nullptr);
    // The same wait repeated now gets the real answer: the damaged message was consumed, and the
    // request was still outstanding.
    EXPECT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_BIND);
  }
}

TEST_F(ScriptedTest, PeerThatStopsReadingEndsTheWriteWithServerDown) {
  // The bind is answered before the server stops reading, so the connection is up and only the
  // later write can get stuck.
  server_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0).StopReading();
  Connect();
  ASSERT_EQ(ldap_simple_bind_s(ld_.get(), "", ""), 0);
  // Far more than the socket buffers of both ends hold.
  std::string big(64u << 20, 'p');
  Stopwatch sw;
  // The asynchronous call fails by itself, because the request has to be written before an id can
  // be returned. The password of 64 MiB keeps that write from finishing.
  EXPECT_EQ(ldap_simple_bind(ld_.get(), "cn=big", big.c_str()), -1);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_SERVER_DOWN);
  EXPECT_LT(sw.Seconds(), 60.0);
  EXPECT_EQ(ld_->ld_requests, nullptr);  // the failed request is not left behind
}

TEST_F(ScriptedTest, TimeOutReturnsZeroWithTimeoutCode) {
  server_.OnConnection().Expect(kOpBind);  // never answered
  Connect();
  int id = ldap_simple_bind(ld_.get(), "", "");
  ASSERT_GT(id, 0);
  Message m;
  Stopwatch sw;
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 1500, &m), 0);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_TIMEOUT);
  // The lower bound shows that the wait was really served and did not return early; it sits 0.1 s
  // under the limit to leave room for clock rounding.
  EXPECT_GE(sw.Seconds(), 1.4);
  EXPECT_EQ(m, nullptr);
}

TEST_F(ScriptedTest, ZeroTimeOutPollsAndTakesWhatHasArrived) {
  // A time limit of zero asks "anything yet?": a message already waiting on
  // the socket is read and returned, not refused as too late.
  server_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0);
  Connect();
  int id = ldap_simple_bind(ld_.get(), "", "");
  ASSERT_GT(id, 0);
  Message m;
  int rc = 0;
  for (Stopwatch sw; rc == 0 && sw.Seconds() < kLong / 1000.0;) {
    rc = Result(ld_.get(), id, LDAP_MSG_ALL, 0, &m);
    if (rc == 0) {
      EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_TIMEOUT);
      usleep(2000);
    }
  }
  ASSERT_EQ(rc, LDAP_RES_BIND);
  EXPECT_EQ(m->msg_id, id);
}

TEST_F(ScriptedTest, TimeOutCountsTimeSpentOnOtherRequestsMessages) {
  // Responses for another request keep arriving; the wait still ends.
  auto& s = server_.OnConnection().Expect(kOpSearch).Expect(kOpBind);
  // Thirty entries 100 ms apart keep messages coming for 3 seconds. If each one restarted the 500
  // ms limit, the wait would outlast them all and break the bound of 2.5 seconds. The counter is
  // captured by value because the function runs later, on the server's side.
  for (int i = 0; i < 30; ++i) {
    s.SendFor(0, [i](int id) { return bb::Entry(id, "cn=e" + std::to_string(i)); }).Sleep(100);
  }
  Connect();
  int search = Search(ld_.get());
  int bind = ldap_simple_bind(ld_.get(), "", "");
  ASSERT_GT(bind, search);
  Message m;
  Stopwatch sw;
  EXPECT_EQ(Result(ld_.get(), bind, LDAP_MSG_ALL, 500, &m), 0);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_TIMEOUT);
  EXPECT_LT(sw.Seconds(), 2.5);  // the entries keep coming for 3 s
}

// ---- Abandon -------------------------------------------------------------------

TEST_F(ScriptedTest, AbandonedRequestsLateResponsesAreDiscarded) {
  // The abandon counts as a received request too: the search is 0, the abandon 1 and the bind 2,
  // hence Reply(2) here and Received()[1] below.
  server_.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpAbandon)
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=late,dc=example,dc=com"); })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0)
      .Expect(kOpBind)
      .Reply(2, LDAP_RES_BIND, 0);
  Connect();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  ASSERT_EQ(ldap_abandon(ld_.get(), id), 0);
  EXPECT_TRUE(Abandoned(ld_.get(), id));
  // The request record goes at once; only the id is remembered, so that late answers can be
  // recognized.
  EXPECT_EQ(ld_->ld_requests, nullptr);
  // The server reads at its own pace, so its record may be looked at only after the abandon is
  // known to have arrived.
  ASSERT_TRUE(server_.WaitForCount(kOpAbandon, 1, 5000));
  EXPECT_EQ(server_.Received()[1].abandoned_id, id);

  int bind = ldap_simple_bind(ld_.get(), "", "");
  Message m;
  // Waiting for any id would bring up the late entry or result first if either had been kept.
  ASSERT_EQ(Result(ld_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, kLong, &m), LDAP_RES_BIND);
  EXPECT_EQ(m->msg_id, bind);
  // The entry was dropped (taking the id off the list); the result after it
  // matched no request and was tossed.
  EXPECT_FALSE(Abandoned(ld_.get(), id));
  EXPECT_EQ(ld_->ld_responses, nullptr);
}

TEST_F(ScriptedTest, AbandonOfACompleteQueuedResultSendsNothing) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpBind)
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0)
      .Reply(1, LDAP_RES_BIND, 0);
  Connect();
  int search = Search(ld_.get());
  int bind = ldap_simple_bind(ld_.get(), "", "");
  Message m;
  // The script answers the search first, so the wait for the bind reads that result on the way and
  // queues it.
  ASSERT_EQ(Result(ld_.get(), bind, LDAP_MSG_ALL, kLong, &m), LDAP_RES_BIND);
  ASSERT_NE(ld_->ld_responses, nullptr);  // the search result is queued
  EXPECT_EQ(ldap_abandon(ld_.get(), search), 0);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_SUCCESS);
  // The abandon only has to drop the queued message. The server has finished with the request, so
  // there is nothing to tell it and no late answer to remember the id for.
  EXPECT_EQ(ld_->ld_responses, nullptr);
  EXPECT_FALSE(Abandoned(ld_.get(), search));
  ld_.reset();  // unbind: the server sees everything the client sent
  // A count of 0 proves something only after the connection has ended; before that, an abandon
  // might still be on its way.
  ASSERT_TRUE(server_.WaitForConnectionEnd(0, 5000));
  EXPECT_EQ(server_.Count(kOpAbandon), 0);
  EXPECT_EQ(server_.Count(kOpUnbind), 1);
}

// No request with this id was ever made, so there is no record and no queued result to find. The
// client cannot tell that the server is done with the id, and therefore sends the abandon.
TEST_F(ScriptedTest, AbandonOfUnknownIdIsSentAndRemembered) {
  server_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0).Expect(kOpAbandon);
  Connect();
  ASSERT_EQ(ldap_simple_bind_s(ld_.get(), "", ""), 0);
  EXPECT_EQ(ldap_abandon(ld_.get(), 4242), 0);
  EXPECT_TRUE(Abandoned(ld_.get(), 4242));
  ASSERT_TRUE(server_.WaitForCount(kOpAbandon, 1, 5000));
  EXPECT_EQ(server_.Received()[1].abandoned_id, 4242);
}

TEST_F(ScriptedTest, AbandonExtRefusesCriticalClientControlWithoutSending) {
  server_.OnConnection().Expect(kOpSearch);
  Connect();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  // A writable array, since ldctl_oid is a plain char pointer and cannot take a string literal.
  char oid[] = "1.2.3.4";
  LDAPControl ctrl{};
  ctrl.ldctl_oid = oid;
  ctrl.ldctl_iscritical = 1;
  LDAPControl* cctrls[] = {&ctrl, nullptr};
  // A critical control that the library does not support must fail the call before it changes
  // anything, which the next two checks confirm on the request list and the abandoned list.
  EXPECT_EQ(ldap_abandon_ext(ld_.get(), id, nullptr, cctrls), LDAP_UNAVAILABLE_CRITICAL_EXTENSION);
  EXPECT_NE(find_request(ld_.get(), id), nullptr);  // still outstanding
  EXPECT_FALSE(Abandoned(ld_.get(), id));
  // The refusal left the request usable: the same abandon without the control goes through.
  EXPECT_EQ(ldap_abandon_ext(ld_.get(), id, nullptr, nullptr), LDAP_SUCCESS);
  ASSERT_TRUE(server_.WaitForCount(kOpAbandon, 1, 5000));
}

TEST_F(ScriptedTest, ResultAndAbandonRejectBadHandles) {
  // A block as large as a session, with the wrong mark at its start and zeros after it. The calls
  // have to turn it down by that mark before they use any other field.
  char fake[sizeof(LDAP)] = "LDAP HDX";
  LDAP* bad = reinterpret_cast<LDAP*>(fake);
  LDAPMessage* m = nullptr;
  EXPECT_EQ(ldap_result(nullptr, -1, 1, nullptr, &m), -1);
  EXPECT_EQ(ldap_result(bad, -1, 1, nullptr, &m), -1);
  EXPECT_EQ(ldap_abandon(bad, 1), -1);
  // The forms report differently: ldap_result and ldap_abandon return -1, while the ext form
  // returns the code itself, having no session to store it in. Unbinding null counts as done,
  // unbinding a bad handle does not.
  EXPECT_EQ(ldap_abandon_ext(nullptr, 1, nullptr, nullptr), LDAP_LOCAL_ERROR);
  EXPECT_EQ(ldap_unbind(nullptr), 0);
  EXPECT_EQ(ldap_unbind(bad), LDAP_PARAM_ERROR);
  ld_ = NewHandle("127.0.0.1:9");
  // This handle is valid and only the result pointer is null, so the code can be stored in the
  // session and read back.
  EXPECT_EQ(ldap_result(ld_.get(), -1, 1, nullptr, nullptr), -1);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_PARAM_ERROR);
}

// ---- Unbind ----------------------------------------------------------------------

TEST_F(ScriptedTest, UnbindSendsOneUnbindRequestAndClosesTheConnection) {
  server_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0).Expect(kOpSearch);
  Connect();
  ASSERT_EQ(ldap_simple_bind_s(ld_.get(), "", ""), 0);
  ASSERT_GT(Search(ld_.get()), 0);  // left outstanding: freed by the teardown
  // release() gives up ownership first, because ldap_unbind frees the handle and TearDown would
  // otherwise free it a second time.
  EXPECT_EQ(ldap_unbind(ld_.release()), 0);
  ASSERT_TRUE(server_.WaitForConnectionEnd(0, 5000));
  ASSERT_EQ(server_.Count(kOpUnbind), 1);
  // The unbind must be the last message, sent after the search that was still open.
  EXPECT_EQ(server_.Received().back().op, kOpUnbind);
}

// ---- Connecting ------------------------------------------------------------------

TEST_F(ScriptedTest, HostListSkipsUnreachableAndOverlongEntries) {
  server_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0);
  ASSERT_TRUE(server_.Start());
  // One entry for each way to fail: a host name that is too long, a socket path of 301 characters
  // that does not fit a local address, and a port that refuses. The walk must get past all three
  // to reach the server at the end.
  std::string overlong(600, 'h');
  std::string longpath = "/" + std::string(300, 'p');
  std::string hosts = overlong + ":389 " + longpath + " 127.0.0.1:1 " + server_.hostport();
  ld_ = NewHandle(hosts);
  ASSERT_NE(ld_, nullptr);
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), "", ""), 0);
  // The option names the host that was finally reached, without its port and without the entries
  // that failed.
  EXPECT_EQ(HostOption(ld_.get()), "127.0.0.1");
}

TEST_F(ScriptedTest, HostListOfOnlyBadEntriesFailsWithServerDown) {
  // The code depends on the kind of entry that failed: hosts give LDAP_SERVER_DOWN, while entries
  // starting with a slash are local socket paths and give LDAP_CONNECT_ERROR, whether too long or
  // simply absent.
  struct Row {
    const char* note;
    std::string hosts;
    int code;
  } rows[] = {
      {"refused", "127.0.0.1:1", LDAP_SERVER_DOWN},
      {"overlong entry", std::string(700, 'x'), LDAP_SERVER_DOWN},
      {"overlong local path", "/" + std::string(200, 'p'), LDAP_CONNECT_ERROR},
      {"missing local socket", "/nonexistent/ldapi", LDAP_CONNECT_ERROR},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    Handle ld = NewHandle(row.hosts);
    ASSERT_NE(ld, nullptr);
    // Creating the handle succeeded even for a bad list, because the connection is opened only
    // when the first request needs it.
    EXPECT_EQ(ldap_simple_bind(ld.get(), "", ""), -1);
    EXPECT_EQ(ldap_get_errno(ld.get()), row.code);
  }
}

TEST_F(ScriptedTest, BracketedIpv6AddressWithPort) {
  // A server of its own, as the fixture's listens on another address family. The handle is
  // declared after it and so is destroyed before it.
  ScriptedServer v6(ScriptedServer::Family::kIPv6);
  v6.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0);
  if (!v6.Start()) GTEST_SKIP() << "no IPv6 loopback here";
  // The refused IPv4 entry in front makes the walk change address family between two entries of
  // one list.
  Handle ld = NewHandle("127.0.0.1:1 " + v6.hostport());
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), "", ""), 0);
  // The address comes back without the brackets, which only serve to set it apart from the port in
  // the host list.
  EXPECT_EQ(HostOption(ld.get()), "::1");
}

// Descriptors from 1024 on do not fit the fd_set that select uses, so a wait built on select would
// fail or damage memory here, whereas poll has no such bound.
TEST_F(ScriptedTest, WaitsOnDescriptorsAbove1024) {
  struct rlimit rl;
  ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &rl), 0);
  // The soft limit is raised only if it is too low, to 2048 or the hard limit, whichever is less.
  // The 1100 leaves some sixty numbers for sockets above the last filler.
  if (rl.rlim_cur < 1100) {
    rlim_t want = rl.rlim_max < 2048 ? rl.rlim_max : 2048;
    if (want < 1100) GTEST_SKIP() << "cannot open enough descriptors";
    rl.rlim_cur = want;
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &rl), 0);
  }
  std::vector<int> fillers;
  for (;;) {
    int fd = open("/dev/null", O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    fillers.push_back(fd);
    // open returns the lowest free number, so once it gives one above 1040 all those below are
    // taken, and each socket opened later is sure to lie above 1024.
    if (fd > 1040) break;
  }
  server_.OnConnection()
      .Expect(kOpBind)
      .Sleep(200)  // the client waits in poll for this one
      .Reply(0, LDAP_RES_BIND, 0)
      .Expect(kOpSearch)
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), "", ""), 0);
  ASSERT_NE(ld_->ld_defconn, nullptr);
  // Checks the premise: with a lower descriptor the rest of the test would pass without proving
  // anything.
  EXPECT_GT(ld_->ld_defconn->cn_stream->st_socket, 1024);
  int id = Search(ld_.get());
  Message m;
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  ld_.reset();
  for (int fd : fillers) close(fd);
}

// ---- Reference counts and the request tree ---------------------------------

TEST_F(ScriptedTest, DefaultConnectionSurvivesReleaseOfOneReference) {
  server_.OnConnection().Expect(kOpSearch).Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  int id = Search(ld_.get());
  ASSERT_GT(id, 0);
  LDAPConn* lc = ld_->ld_defconn;
  ASSERT_NE(lc, nullptr);
  EXPECT_EQ(lc->cn_refcount, 2);  // the session's and the request's
  LDAPRequest* lr = find_request(ld_.get(), id);
  ASSERT_NE(lr, nullptr);
  EXPECT_EQ(lr->rq_origid, id);
  EXPECT_EQ(lr->rq_conn, lc);
  Message m;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  // Completing the search gives back only the request's reference. The count falls from 2 to 1,
  // and the session's own reference keeps the same connection open for the next request.
  EXPECT_EQ(ld_->ld_defconn, lc);
  EXPECT_EQ(lc->cn_refcount, 1);
  EXPECT_EQ(lc->cn_state, LDAP_CONNST_CONNECTED);
}

TEST_F(ScriptedTest, ResultOfAReferralRequestIsMergedIntoItsParent) {
  // A child request (as the referral code makes them) answered with 32:
  // the caller gets one synthesized search result under the parent's id.
  server_.OnConnection()
      .Expect(kOpSearch)
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0)
      .Expect(kOpSearch)
      .Reply(1, LDAP_RES_SEARCH_RESULT, LDAP_NO_SUCH_OBJECT, "dc=example,dc=com", "not here");
  Connect();
  int top = Search(ld_.get());
  ASSERT_GT(top, 0);
  LDAPRequest* parent = find_request(ld_.get(), top);
  ASSERT_NE(parent, nullptr);
  BerElement* ber = alloc_ber_with_options(ld_.get());
  int child_id = ++ld_->ld_msgid;
  ASSERT_NE(ber_printf(ber, "{it{seeiib", child_id, static_cast<ber_tag_t>(0x63),
                       "dc=example,dc=com", 0, 0, 0, 0, 0),
            -1);
  ASSERT_NE(ber_printf(ber, "ts", static_cast<ber_tag_t>(0x87), "objectClass"), -1);
  ASSERT_NE(ber_printf(ber, "{}}}"), -1);
  ++parent->rq_pending_children;
  // As the referral code does it: inside a call, with the main lock held.
  ASSERT_EQ(ldap_frame_lock(ld_.get()), 0);
  int sent = send_server_request(ld_.get(), ber, child_id, parent, nullptr, ld_->ld_defconn,
                                 BindMode::kNone);
  ldap_frame_unlock(ld_.get());
  ASSERT_EQ(sent, child_id);
  LDAPRequest* child = find_request(ld_.get(), child_id);
  ASSERT_NE(child, nullptr);
  EXPECT_EQ(child->rq_parent, parent);
  EXPECT_EQ(child->rq_origid, top);
  EXPECT_EQ(child->rq_hops, 1);

  Message m;
  ASSERT_EQ(Result(ld_.get(), top, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(m->msg_id, top);
  int code = -1;
  char* matched = nullptr;
  char* text = nullptr;
  ASSERT_EQ(ldap_parse_result(ld_.get(), m.get(), &code, &matched, &text, nullptr, nullptr, 0), 0);
  EXPECT_EQ(code, LDAP_NO_SUCH_OBJECT);
  EXPECT_STREQ(matched, "dc=example,dc=com");
  EXPECT_STREQ(text, "not here");
  free(matched);
  free(text);
  EXPECT_EQ(ld_->ld_requests, nullptr);
  EXPECT_EQ(ld_->ld_defconn->cn_refcount, 1);
}

TEST_F(ScriptedTest, RequestWaitsForItsAsynchronousAutomaticBind) {
  // On a version 2 session without a rebind callback the automatic bind is
  // anonymous; the request goes out only after the bind result.
  server_.OnConnection()
      .Expect(kOpBind)
      .Sleep(100)
      .Reply(0, LDAP_RES_BIND, 0)
      .Expect(kOpSearch)
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  int v2 = LDAP_VERSION2;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_PROTOCOL_VERSION, &v2), 0);
  ASSERT_EQ(ldap_frame_lock(ld_.get()), 0);
  ASSERT_EQ(open_default_connection(ld_.get()), 0);
  BerElement* ber = alloc_ber_with_options(ld_.get());
  int id = ++ld_->ld_msgid;
  ASSERT_NE(ber_printf(ber, "{it{seeiib", id, static_cast<ber_tag_t>(0x63), "dc=example,dc=com", 0,
                       0, 0, 0, 0),
            -1);
  ASSERT_NE(ber_printf(ber, "ts{}}}", static_cast<ber_tag_t>(0x87), "objectClass"), -1);
  int sent = send_server_request(ld_.get(), ber, id, nullptr, nullptr, ld_->ld_defconn,
                                 BindMode::kAsynchronous);
  LDAPRequest* lr = find_request(ld_.get(), id);
  ASSERT_NE(lr, nullptr);
  ASSERT_NE(lr->rq_child, nullptr);
  EXPECT_TRUE(lr->rq_child->rq_state & LDAP_REQST_AUTOMATICBIND);
  EXPECT_EQ(lr->rq_pending_children, 1);
  EXPECT_EQ(lr->rq_child->rq_origid, id);
  ldap_frame_unlock(ld_.get());
  ASSERT_EQ(sent, id);
  EXPECT_EQ(server_.Count(kOpSearch), 0);  // not written yet

  Message m;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(m->msg_id, id);
  auto received = server_.Received();
  ASSERT_EQ(received.size(), 2u);
  EXPECT_EQ(received[0].op, kOpBind);
  EXPECT_EQ(received[1].op, kOpSearch);
  EXPECT_EQ(ld_->ld_requests, nullptr);
}

TEST_F(ScriptedTest, SearchReferenceIsTakenByTheReferralCodeWhenChasing) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return bb::Reference(id, {"ldap://127.0.0.1:1/dc=x"}); })
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=a,dc=example,dc=com"); })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  int id = Search(ld_.get());
  Message m;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  // The reference was followed, not handed out, so the caller must not find it in the chain, while
  // the entry sent after it is still delivered.
  EXPECT_EQ(ChainCount(m.get(), LDAP_RES_SEARCH_REFERENCE), 0);
  EXPECT_EQ(ChainCount(m.get(), LDAP_RES_SEARCH_ENTRY), 1);
  // The server named cannot be reached (nothing listens on port 1): the
  // URL is reported in the result's error text.
  char* text = nullptr;
  int code = -1;
  ASSERT_EQ(ldap_parse_result(ld_.get(), m.get(), &code, nullptr, &text, nullptr, nullptr, 0), 0);
  // The server sent an empty error text with its success, so any text found here was added by the
  // client after the referral failed.
  ASSERT_NE(text, nullptr);
  EXPECT_NE(std::string(text).find("Referral:\nldap://127.0.0.1:1/dc=x"), std::string::npos)
      << text;
  free(text);
}

TEST_F(ScriptedTest, SearchReferenceIsDeliveredWhenReferralsAreOff) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return bb::Reference(id, {"ldap://127.0.0.1:1/dc=x"}); })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  // Switched off before the search is sent; the reference is then an ordinary message of the
  // chain, left for the caller to follow or ignore.
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), 0);
  int id = Search(ld_.get());
  Message m;
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kLong, &m), LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ChainCount(m.get(), LDAP_RES_SEARCH_REFERENCE), 1);
}

TEST_F(ScriptedTest, MsgdeleteRemovesQueuedResults) {
  // The first search gets its result, the second only an entry, and the bind is answered last.
  // Waiting for the bind therefore leaves both of the others in the queue.
  server_.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .Expect(kOpBind)
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0)
      .SendFor(1, [](int id) { return bb::Entry(id, "cn=a"); })
      .Reply(2, LDAP_RES_BIND, 0);
  Connect();
  int done = Search(ld_.get());
  int partial = Search(ld_.get());
  int bind = ldap_simple_bind(ld_.get(), "", "");
  Message m;
  ASSERT_EQ(Result(ld_.get(), bind, LDAP_MSG_ALL, kLong, &m), LDAP_RES_BIND);
  EXPECT_EQ(ldap_msgdelete(ld_.get(), done), 0);
  // The return value is -1 because no final result was there, yet the queued entry is removed as
  // well, as the empty list at the end shows.
  EXPECT_EQ(ldap_msgdelete(ld_.get(), partial), -1);  // an unfinished search
  EXPECT_EQ(ldap_msgdelete(ld_.get(), done), -1);     // nothing left
  EXPECT_EQ(ld_->ld_responses, nullptr);
}

}  // namespace
