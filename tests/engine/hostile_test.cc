// A server that misbehaves on purpose: stalls in the middle of a message,
// never answers, answers with the wrong kind of response, announces huge
// messages, sends a notice of disconnection, or puts zero bytes into
// strings.  Every call ends, with the code that says what happened.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libenv/alloc.h"
#include "tests/engine/engine_test_util.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/scripted_server.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using namespace quarn::test;

constexpr const char* kBase = "dc=example,dc=com";
// Calls that must not hang are given this session time-out; a call that
// still takes this long has hung.
constexpr int kGuardSeconds = 5;

Bytes Raw(std::initializer_list<uint8_t> b) { return Bytes(b); }

// A started server's session with LDAP_OPT_TIMEOUT `session_timeout`.
Handle ConnectTo(ScriptedServer& server, int session_timeout = kGuardSeconds) {
  // A server that cannot start gives a null handle, the same as a failed NewHandle, so callers
  // have one thing to check.
  if (!server.Start()) return nullptr;
  Handle ld = NewHandle(server.hostport());
  if (ld != nullptr) (void)ldap_set_option(ld.get(), LDAP_OPT_TIMEOUT, &session_timeout);
  return ld;
}

int SearchOn(LDAP* ld, LDAPMessage** res) {
  return ldap_search_s(ld, kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, res);
}

// A loopback port whose accept queue is full: a connection attempt is
// dropped, so connect() would wait for the system's limit (minutes).
struct BlackHole {
  // Any failure in here returns early with port still 0, which is why the test asserts a port
  // above 0 before it uses the object.
  BlackHole() {
    listener = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    // The address is bound with port 0, so the system picks a free port; getsockname then writes
    // that port back into addr, which the connects below reuse.
    if (listener < 0 || bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        listen(listener, 0) != 0 ||
        getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
      return;
    }
    port = ntohs(addr.sin_port);
    // Nobody ever calls accept, so these connections stay in the queue and fill it. The sockets
    // are non-blocking because a connect that finds the queue full would otherwise hang the
    // constructor itself.
    for (int i = 0; i < 4; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
      (void)connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
      // The descriptors are kept open until the destructor, so that the queue stays full for the
      // whole life of the object.
      fillers.push_back(fd);
    }
  }
  ~BlackHole() {
    for (int fd : fillers) close(fd);
    if (listener >= 0) close(listener);
  }
  int listener = -1;
  int port = 0;
  std::vector<int> fillers;
};

// Fixture with one scripted server and one session. A test adds its script to server_ first and
// then calls Connect, which starts the server; tests that need a server for each table row make
// their own instead.
class HostileTest : public ::testing::Test {
 protected:
  void TearDown() override {
    // The session goes first, so that the client closes its side while the server is still
    // running.
    ld_.reset();
    server_.Stop();
  }
  void Connect(int session_timeout = kGuardSeconds) {
    ld_ = ConnectTo(server_, session_timeout);
    ASSERT_NE(ld_, nullptr);
  }
  int SearchS(LDAPMessage** res) { return SearchOn(ld_.get(), res); }
  ScriptedServer server_;
  Handle ld_;
};

TEST_F(HostileTest, PartOfAMessageThenSilenceEndsAtTheTimeLimit) {
  Bytes entry = bb::Entry(1, "cn=half,dc=example,dc=com", {{"cn", {"half"}}});
  // In the second row 0x84 announces four length bytes, and 0x0C800000 is 200 * 2^20, so the
  // header promises 200 MiB of which only three bytes ever come.
  struct Row {
    const char* what;
    Bytes bytes;
  } rows[] = {
      {"half an entry", Bytes(entry.begin(), entry.begin() + entry.size() / 2)},
      {"a header of 200 MiB and three bytes",
       Raw({0x30, 0x84, 0x0C, 0x80, 0x00, 0x00, 0x02, 0x01, 0x01})},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedServer server;
    server.OnConnection().Expect(kOpSearch).Send(row.bytes);
    Handle ld = ConnectTo(server);
    ASSERT_NE(ld, nullptr);
    // Both calls with their own limit: the rest of the message is waited
    // for under it, not by a read without end.
    std::vector<bool> calls = {false};
    // The loop binds row by reference, so comparing addresses picks out the first row. Its session
    // makes two calls, and the second one waits on the message the first left unfinished, as the
    // script sends nothing more.
    if (&row == &rows[0]) calls.push_back(true);  // ldap_search_st once
    for (bool st : calls) {
      struct timeval tv = {1, 0};
      LDAPMessage* res = nullptr;
      Stopwatch sw;
      int rc = st ? ldap_search_st(ld.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr,
                                   0, &tv, &res)
                  : ldap_search_ext_s(ld.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                                      nullptr, 0, nullptr, nullptr, &tv, 0, &res);
      ldap_msgfree(res);
      EXPECT_EQ(rc, LDAP_TIMEOUT);
      // The bound of 4 seconds lies between the call's own limit of 1 and the session's 5, so a
      // call that fell back on the session time-out would fail here.
      EXPECT_LT(sw.Seconds(), kGuardSeconds - 1);
    }
  }
}

// The first wait, 200 ms, ends while the server sleeps after three bytes. The second starts near
// 200 ms, gets the next piece near 400 ms and ends near 800 ms, inside the body. What was read so
// far must survive both time-outs, since the server sends each byte only once.
TEST_F(HostileTest, MessageCutShortByTheTimeLimitIsFinishedByTheNextWait) {
  Bytes entry = bb::Entry(1, "cn=late,dc=example,dc=com", {{"cn", {"late"}}});
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendPart(entry, 3)  // inside the header
      .Sleep(400)
      .Send(Bytes(entry.begin() + 3, entry.begin() + entry.size() / 2))
      .WaitFor("rest")
      .Send(Bytes(entry.begin() + entry.size() / 2, entry.end()))
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  int id = ldap_search(ld_.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  // The entry was encoded with message id 1 before the session existed, so the search has to get
  // exactly that id or its response would match nothing.
  ASSERT_EQ(id, 1);
  Message m;
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 200, &m), 0);  // in the header
  EXPECT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, 600, &m), 0);  // in the body
  // The last piece is held back until here, so neither of the short waits can have completed the
  // message by luck.
  server_.Release("rest");
  ASSERT_EQ(Result(ld_.get(), id, LDAP_MSG_ALL, kGuardSeconds * 1000, &m), LDAP_RES_SEARCH_RESULT);
  ASSERT_EQ(ldap_count_entries(ld_.get(), m.get()), 1);
  char* dn = ldap_get_dn(ld_.get(), ldap_first_entry(ld_.get(), m.get()));
  EXPECT_STREQ(dn, "cn=late,dc=example,dc=com");
  ldap_memfree(dn);
}

TEST_F(HostileTest, LargeMessagesArrivingInPiecesAreFinishedWithinEachLimit) {
  // Entries larger than the read buffer, one of them larger than a buffer
  // reserved at once, arrive in three pieces with pauses: a wait that ends
  // between pieces reports the time-out, and the wait after the last piece
  // finds the whole entry (the reader's low-water mark waits for the rest
  // of an announced message, never for more than it).
  for (size_t size : {size_t{300000}, size_t{3} << 20}) {
    SCOPED_TRACE("entry of " + std::to_string(size) + " bytes");
    Bytes entry =
        bb::Entry(1, "cn=big,dc=example,dc=com", {{"description", {std::string(size, 'b')}}});
    size_t third = entry.size() / 3;
    ScriptedServer server;
    server.OnConnection()
        .Expect(kOpSearch)
        .Send(Bytes(entry.begin(), entry.begin() + third))
        .WaitFor("second")
        .Send(Bytes(entry.begin() + third, entry.begin() + 2 * third))
        .WaitFor("rest")
        .Send(Bytes(entry.begin() + 2 * third, entry.end()))
        .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
    Handle ld = ConnectTo(server);
    ASSERT_NE(ld, nullptr);
    int id = ldap_search(ld.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
    ASSERT_EQ(id, 1);
    Message m;
    EXPECT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, 100, &m), 0);
    server.Release("second");
    EXPECT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, 100, &m), 0);
    server.Release("rest");
    ASSERT_EQ(Result(ld.get(), id, LDAP_MSG_ALL, kGuardSeconds * 1000, &m), LDAP_RES_SEARCH_RESULT);
    struct berval** v =
        ldap_get_values_len(ld.get(), ldap_first_entry(ld.get(), m.get()), "description");
    ASSERT_NE(v, nullptr);
    EXPECT_EQ(v[0]->bv_len, size);
    ldap_value_free_len(v);
    server.Stop();
  }
}

TEST_F(HostileTest, ChasingAReferralEndsWithTheCallersTimeLimit) {
  // A referral to a thousand URLs of a host that never completes the
  // handshake; no network time-out is set.
  BlackHole hole;
  ASSERT_GT(hole.port, 0);
  // One attempt without a limit would already outlast the test, and there are a thousand of them.
  // The caller's single second therefore has to cover the whole chase and not start afresh with
  // each URL.
  std::vector<std::string> urls(
      1000, "ldap://127.0.0.1:" + std::to_string(hole.port) + "/dc=example,dc=com");
  server_.OnConnection().Expect(kOpSearch).SendFor(0, [&](int id) {
    return bb::Result(id, LDAP_RES_SEARCH_RESULT, LDAP_REFERRAL, "", "", urls);
  });
  Connect();
  struct timeval tv = {1, 0};
  LDAPMessage* res = nullptr;
  Stopwatch sw;
  int rc = ldap_search_st(ld_.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &tv,
                          &res);
  ldap_msgfree(res);
  // Only failure is required, not a particular code; what matters is the time taken.
  EXPECT_NE(rc, LDAP_SUCCESS);
  EXPECT_LT(sw.Seconds(), kGuardSeconds);
}

TEST_F(HostileTest, HostListPortOutsideTheRangeNamesNoServer) {
  server_.OnConnection().Expect(kOpBind).Reply(0, LDAP_RES_BIND, 0);
  ASSERT_TRUE(server_.Start());
  // The first two ports would reach the running server if parsed loosely. With a server on 40000,
  // for example, the first is 105536, which cut to 16 bits is 40000 again, and the second gives
  // 40000 if reading stops at the "x".
  for (const std::string& port : {std::to_string(server_.port() + 65536),
                                  std::to_string(server_.port()) + "x", std::string("-1")}) {
    SCOPED_TRACE(port);
    Handle ld = NewHandle("127.0.0.1:" + port);
    ASSERT_NE(ld, nullptr);
    EXPECT_EQ(ldap_simple_bind_s(ld.get(), "", ""), LDAP_SERVER_DOWN);
  }
  // The server was listening all along, so a count of 0 shows that the refusals came from the
  // parsing and not from a failed connect.
  EXPECT_EQ(server_.connections(), 0);
  // A bad port spoils only its own entry: the walk goes on to the next host in the list and binds
  // there.
  Handle ld = NewHandle("127.0.0.1:99999 " + server_.hostport());
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), "", ""), LDAP_SUCCESS);
}

TEST_F(HostileTest, SynchronousCallsEndAtTheSessionTimeout) {
  // The connection reads every request and answers none.
  server_.OnConnection();
  Connect(1);
  Stopwatch sw;
  // This bind, the search and the delete each run into the one-second limit, and each is expected
  // to send an abandon, which makes the three counted at the end.
  EXPECT_EQ(ldap_simple_bind_s(ld_.get(), "cn=someone", "secret"), LDAP_TIMEOUT);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(SearchS(&res), LDAP_TIMEOUT);
  EXPECT_EQ(res, nullptr);
  EXPECT_EQ(ldap_delete_s(ld_.get(), "cn=x,dc=example,dc=com"), LDAP_TIMEOUT);
  EXPECT_LT(sw.Seconds(), 3 * kGuardSeconds);
  // The search was abandoned: the server was told.
  EXPECT_TRUE(server_.WaitForCount(kOpAbandon, 3, 5000));
}

// Options set on a null handle become the defaults that a session takes over when it is created,
// so they must be set before NewHandle.
TEST_F(HostileTest, ProcessWideLimitsReachNewSessions) {
  int timeout = 7, net = 3, max = 1 << 20;
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &timeout), LDAP_SUCCESS);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &net), LDAP_SUCCESS);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_MAX_INCOMING, &max), LDAP_SUCCESS);
  // Only options are read from this handle and no request is sent, so no server has to listen on
  // the port.
  Handle ld = NewHandle("127.0.0.1", 9);
  int got = 0;
  EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_TIMEOUT, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, 7);
  EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, 3);
  EXPECT_EQ(ldap_get_option(ld.get(), LDAP_OPT_MAX_INCOMING, &got), LDAP_SUCCESS);
  EXPECT_EQ(got, 1 << 20);
  int zero = 0, dflt = LDAP_DEFAULT_MAX_INCOMING;
  // The defaults belong to the process and would leak into every session that later tests create,
  // so they are put back.
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_TIMEOUT, &zero), LDAP_SUCCESS);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_NETWORK_TIMEOUT, &zero), LDAP_SUCCESS);
  ASSERT_EQ(ldap_set_option(nullptr, LDAP_OPT_MAX_INCOMING, &dflt), LDAP_SUCCESS);
}

TEST_F(HostileTest, ResponseOfTheWrongKindIsADecodingError) {
  // Each answer carries the right message id and is well formed; only its operation does not fit
  // the request. 0x4A is the tag of a delete request, application tag 10 in primitive form (0x40 +
  // 10).
  struct Row {
    const char* what;
    uint32_t op;
    std::function<Bytes(int)> answer;
  } rows[] = {
      {"search answered by a bind response", kOpSearch,
       [](int id) { return bb::Result(id, LDAP_RES_BIND, 0); }},
      {"bind answered by a search entry", kOpBind,
       [](int id) { return bb::Entry(id, "cn=x,dc=example,dc=com"); }},
      {"delete answered by a search result", 0x4A,
       [](int id) { return bb::Result(id, LDAP_RES_SEARCH_RESULT, 0); }},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedServer server;
    server.OnConnection().Expect(row.op).SendFor(0, row.answer);
    Handle ld = ConnectTo(server);
    ASSERT_NE(ld, nullptr);
    int rc = 0;
    LDAPMessage* res = nullptr;
    // The row's request tag selects the client call, which must send just the operation the script
    // expects. Only the search fills res; for the other two it stays null.
    if (row.op == kOpSearch) {
      rc = SearchOn(ld.get(), &res);
      EXPECT_EQ(ldap_count_entries(ld.get(), res), 0);
    } else if (row.op == kOpBind) {
      rc = ldap_simple_bind_s(ld.get(), "", "");
    } else {
      rc = ldap_delete_s(ld.get(), "cn=x,dc=example,dc=com");
    }
    ldap_msgfree(res);
    EXPECT_EQ(rc, LDAP_DECODING_ERROR);
  }
}

TEST_F(HostileTest, MessageLargerThanTheLimitClosesTheConnectionWith84) {
  // The value alone has 10000 bytes, more than twice the limit of 4096 set below, so the entry is
  // over it whatever its encoding adds.
  std::string big(10000, 'v');
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0,
               [&](int id) {
                 return bb::Entry(id, "cn=big,dc=example,dc=com", {{"cn", {big}}});
               })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  int limit = 4096;
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_MAX_INCOMING, &limit), LDAP_SUCCESS);
  LDAPMessage* res = nullptr;
  EXPECT_EQ(SearchS(&res), LDAP_DECODING_ERROR);
  ldap_msgfree(res);
  // The server sees the connection close, so the rest of the large message is not read and
  // skipped. The next search then fails with LDAP_SERVER_DOWN, which shows that the session does
  // not reconnect by itself.
  EXPECT_TRUE(server_.WaitForConnectionEnd(0, 5000));
  res = nullptr;
  EXPECT_EQ(SearchS(&res), LDAP_SERVER_DOWN);
  ldap_msgfree(res);
}

TEST_F(HostileTest, NoticeOfDisconnectionEndsTheWaitingRequestsWith81) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .Expect(kOpSearch)
      .SendFor(0, [](int id) { return bb::Entry(id, "cn=one,dc=example,dc=com"); })
      .Send(bb::NoticeOfDisconnection(52, "going away"))
      .Sleep(3 * kGuardSeconds * 1000);  // keeps the socket open
  Connect();
  int first = ldap_search(ld_.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  int second = ldap_search(ld_.get(), kBase, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  ASSERT_GT(second, first);
  Stopwatch sw;
  Message m;
  // The server sends no result for either search. The result message that ends each wait is made
  // by the library when the notice arrives.
  ASSERT_EQ(Result(ld_.get(), first, LDAP_MSG_ALL, kGuardSeconds * 1000, &m),
            LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ldap_count_entries(ld_.get(), m.get()), 1);  // what arrived is kept
  EXPECT_EQ(ldap_result2error(ld_.get(), m.get(), 0), LDAP_SERVER_DOWN);
  ASSERT_EQ(Result(ld_.get(), second, LDAP_MSG_ALL, kGuardSeconds * 1000, &m),
            LDAP_RES_SEARCH_RESULT);
  EXPECT_EQ(ldap_result2error(ld_.get(), m.get(), 0), LDAP_SERVER_DOWN);
  // Each wait was allowed 5 seconds and the server keeps the socket open for 15, so a total under
  // 4 shows that the notice itself ended them, not a time-out or a closed socket.
  EXPECT_LT(sw.Seconds(), kGuardSeconds - 1);
  // The notice itself is there for whoever asks for anything.
  ASSERT_EQ(Result(ld_.get(), LDAP_RES_ANY, LDAP_MSG_ALL, 0, &m), LDAP_RES_EXTENDED);
  EXPECT_EQ(ldap_msgid(m.get()), 0);
}

TEST_F(HostileTest, ZeroByteInAStringIsRefusedWhereCStringsAreHandedOut) {
  // The lengths are given because construction from a plain C string would stop at the zero byte,
  // leaving "cn=evil" with 7 of its 26 bytes.
  const std::string evil_dn("cn=evil\0,dc=example,dc=com", 26);
  const std::string evil_value("abc\0def", 7);
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0,
               [&](int id) {
                 return bb::Entry(id, evil_dn, {{"cn", {evil_value}}});
               })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  LDAPMessage* res = nullptr;
  // The search itself succeeds: zero bytes are legal on the wire, and the refusal comes only from
  // the calls that would return a C string cut short.
  ASSERT_EQ(SearchS(&res), LDAP_SUCCESS);
  Message owner(res);
  LDAPMessage* e = ldap_first_entry(ld_.get(), res);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(ldap_get_dn(ld_.get(), e), nullptr);
  EXPECT_EQ(ldap_get_errno(ld_.get()), LDAP_DECODING_ERROR);
  EXPECT_EQ(ldap_get_values(ld_.get(), e, "cn"), nullptr);
  // The counted form keeps every byte.
  struct berval** v = ldap_get_values_len(ld_.get(), e, "cn");
  ASSERT_NE(v, nullptr);
  ASSERT_NE(v[0], nullptr);
  EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), evil_value);
  ldap_value_free_len(v);
}

// A walk over the attributes finds each one's values where the walk is; a
// look-up by another name, in any case, still finds that attribute.
TEST_F(HostileTest, ValuesByNameDuringAnAttributeWalk) {
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0,
               [](int id) {
                 return bb::Entry(id, "cn=w,dc=example,dc=com",
                                  {{"a", {"1"}}, {"bB", {"2", "3"}}, {"c", {"4"}}});
               })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  LDAPMessage* res = nullptr;
  ASSERT_EQ(SearchS(&res), LDAP_SUCCESS);
  Message owner(res);
  LDAPMessage* e = ldap_first_entry(ld_.get(), res);
  ASSERT_NE(e, nullptr);
  // Copies by bv_len, not up to a zero byte, and turns a null list into an empty vector, so a
  // missing attribute can be compared with V().
  auto values = [&](const char* name) {
    std::vector<std::string> out;
    struct berval** v = ldap_get_values_len(ld_.get(), e, name);
    for (struct berval** p = v; p != nullptr && *p != nullptr; ++p) {
      out.emplace_back((*p)->bv_val, (*p)->bv_len);
    }
    ldap_value_free_len(v);
    return out;
  };
  using V = std::vector<std::string>;
  std::vector<V> walked;
  BerElement* ber = nullptr;
  for (char* name = ldap_first_attribute(ld_.get(), e, &ber); name != nullptr;
       name = ldap_next_attribute(ld_.get(), e, ber)) {
    walked.push_back(values(name));
    // Other attributes while the walk is here.
    EXPECT_EQ(values("A"), V({"1"}));
    // At the first step "c" lies ahead of the walk, at the last step "a" lies behind it. If these
    // look-ups moved the walk's position, attributes would be skipped or repeated and the
    // comparison after the loop would fail.
    EXPECT_EQ(values("c"), V({"4"}));
    EXPECT_EQ(values("missing"), V());
    ldap_memfree(name);
  }
  ldap_ber_free(ber, 0);
  EXPECT_EQ(walked, std::vector<V>({V({"1"}), V({"2", "3"}), V({"4"})}));
  // The attribute was sent as "bB", so this match depends on ignoring case, and it no longer has a
  // walk to lean on.
  EXPECT_EQ(values("BB"), V({"2", "3"}));
}

// Many small values: each costs one block besides its slot in the array
// (the record and its bytes together), not two.
TEST_F(HostileTest, ManySmallValuesCostOneAllocationEach) {
  // Doubling needs only about 13 steps to hold 5000 slots, so the allowance of 32 beyond one block
  // a value is ample, while two blocks a value would make 10000 and fail.
  constexpr int kValues = 5000;
  std::vector<std::string> many;
  // The values are the digits 0 to 9 in turn; the last index is 4999, which gives the "9" checked
  // below.
  for (int i = 0; i < kValues; ++i) many.push_back(std::to_string(i % 10));
  server_.OnConnection()
      .Expect(kOpSearch)
      .SendFor(0,
               [&](int id) {
                 return bb::Entry(id, "cn=many", {{"v", many}});
               })
      .Reply(0, LDAP_RES_SEARCH_RESULT, 0);
  Connect();
  LDAPMessage* res = nullptr;
  ASSERT_EQ(SearchS(&res), LDAP_SUCCESS);
  Message owner(res);
  LDAPMessage* e = ldap_first_entry(ld_.get(), res);
  (void)ldap_alloc_fail_after_for_testing(0);
  struct berval** v = ldap_get_values_len(ld_.get(), e, "v");
  // The call before the look-up restarts the count and this one returns it, so nothing else that
  // allocates may be placed between the two.
  long allocations = ldap_alloc_fail_after_for_testing(0);
  ASSERT_EQ(ldap_count_values_len(v), kValues);
  EXPECT_EQ(std::string(v[kValues - 1]->bv_val, v[kValues - 1]->bv_len), "9");
  // A zero byte follows the value without being counted in bv_len: the first value is "0" with
  // length 1, and index 1 holds the terminator.
  EXPECT_EQ(v[0]->bv_val[v[0]->bv_len], '\0');
  ldap_value_free_len(v);
  // One block a value, and the array growing by doubling.
  EXPECT_LE(allocations, kValues + 32);
}

}  // namespace
