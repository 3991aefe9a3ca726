// ldap_initialize with its URL lists, ldapi:// URLs in the parser, the
// re-bind callback and unbind with controls.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Tests how a session is opened, used and closed, partly through the library's internal handle
// fields. Tables drive the URL list and ldapi parser checks; other tests reach the shared slapd,
// or a ScriptedServer that records the request bytes so that they can be compared exactly.
// ldap_initialize only stores the host list, so the connection is made by the first operation, and
// the tests for unreachable servers and failing allocations depend on that. The last test makes
// each allocation fail in turn.
struct InitRow {
  const char* uri;
  int rc;
  const char* defhost;  // the host list the session connects with
};

const InitRow kInitRows[] = {
    {"ldap://Server.Example", 0, "server.example:389"},
    {"ldap://Server.Example:1389/dc=example,dc=com?cn?sub", 0, "server.example:1389"},
    {"ldap://a.example ldap://b.example:1636", 0, "a.example:389 b.example:1636"},
    {"ldap://a.example,ldap://b.example", 0, "a.example:389 b.example:389"},
    {"  ldap://a.example , ldap://[::1]:3890  ", 0, "a.example:389 [::1]:3890"},
    // A socket path keeps its case; ':' in it is no port.
    {"ldapi://%2Ftmp%2FSome%2FLDAPI.sock", 0, "/tmp/Some/LDAPI.sock"},
    {"ldapi://%2Frun%2Fa%3Ab%2Fldapi/dc=x", 0, "/run/a:b/ldapi"},
    {"LDAPI://%2frun%2fslapd%2fldapi ldap://h:7", 0, "/run/slapd/ldapi h:7"},
    // Refused.
    {"", LDAP_PARAM_ERROR, nullptr},
    {" , ", LDAP_PARAM_ERROR, nullptr},
    {"server.example", LDAP_PARAM_ERROR, nullptr},
    {"ldap://h:12x", LDAP_PARAM_ERROR, nullptr},
    {"ldap://a.example http://b.example", LDAP_PARAM_ERROR, nullptr},
    {"ldapi://", LDAP_PARAM_ERROR, nullptr},
    {"ldapi://relative%2Fpath", LDAP_PARAM_ERROR, nullptr},
    {"ldapi://%2Fwith%20blank", LDAP_PARAM_ERROR, nullptr},
    {"ldap:///dc=example,dc=com ldap://h", LDAP_PARAM_ERROR, nullptr},
    // ldaps URLs need the secure-socket library (this program cannot load
    // it) and do not mix with plain ones: never a quiet plain connection
    // instead.
    {"ldaps://secure.example", LDAP_SSL_NOT_AVAILABLE, nullptr},
    {"ldap://h ldaps://secure.example", LDAP_NOT_SUPPORTED, nullptr},
    {"ldaps://secure.example ldap://h", LDAP_NOT_SUPPORTED, nullptr},
    {"ldaps:///dc=example,dc=com", LDAP_NOT_SUPPORTED, nullptr},
};

TEST(CompatInitialize, UrlLists) {
  for (const InitRow& row : kInitRows) {
    SCOPED_TRACE(std::string("uri '") + row.uri + "'");
    // A non-null start value shows that a failing call really writes null to the caller's pointer.
    LDAP* raw = reinterpret_cast<LDAP*>(0x1);
    int rc = ldap_initialize(&raw, row.uri);
    // Takes ownership before the checks, so that the handle is released however the round ends.
    Handle ld(raw);
    EXPECT_EQ(rc, row.rc);
    if (row.defhost == nullptr) {
      EXPECT_EQ(raw, nullptr) << "*ldp is null on failure";
      continue;
    }
    ASSERT_TRUE(ld);
    EXPECT_STREQ(ld->ld_defhost, row.defhost);
    EXPECT_EQ(ld->ld_connected, 0) << "ldap_initialize does not connect";
  }
  EXPECT_EQ(ldap_initialize(nullptr, "ldap://h"), LDAP_PARAM_ERROR);
}

// LDAP_OPT_URI gives a session made already the servers of a URL list, and
// reads them back as URLs.
TEST(CompatUri, SetAndReadTheServers) {
  const Slapd& server = Slapd::Shared();
  Handle ld(ldap_init("nowhere.invalid", 1389));
  ASSERT_TRUE(ld);
  char* uri = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_URI, &uri), 0);
  EXPECT_STREQ(uri, "ldap://nowhere.invalid:1389") << "ldap_init's host and port";
  ldap_memfree(uri);

  struct Row {
    const char* set;
    int rc;
    const char* reads;  // null: as before
  } rows[] = {
      {"ldap://A.example ldap://[::1]:3890", 0, "ldap://a.example:389 ldap://[::1]:3890"},
      {"ldapi://%2Frun%2Fa%20b", LDAP_PARAM_ERROR, nullptr},  // no blanks in a path
      {"ldapi://%2Frun%2Fslapd%2Fldapi", 0, "ldapi://%2Frun%2Fslapd%2Fldapi"},
      {"", LDAP_PARAM_ERROR, nullptr},
      {"http://a.example", LDAP_PARAM_ERROR, nullptr},
      {"ldap:///dc=example,dc=com", LDAP_PARAM_ERROR, nullptr},  // no location later
      {"ldap://h ldaps://h", LDAP_NOT_SUPPORTED, nullptr},
  };
  std::string now = "ldap://nowhere.invalid:1389";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.set);
    EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, row.set), row.rc);
    if (row.reads != nullptr) now = row.reads;
    ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_URI, &uri), 0);
    EXPECT_EQ(now, uri != nullptr ? uri : "(null)");
    ldap_memfree(uri);
  }
  EXPECT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, nullptr), LDAP_PARAM_ERROR);

  // The next connection goes to the servers named last.
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_URI, server.url().c_str()), 0);
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), 0);
}

// ManageDsaIT: a referral object is read as an entry when the control asks
// for it, and answered with its referral otherwise.
TEST(CompatControls, ManageDsaItReadsTheReferralObject) {
  SlapdOptions o;
  o.load_pki = false;
  o.extra_ldif = {
      "dn: ou=Elsewhere,dc=example,dc=com\nobjectClass: referral\n"
      "objectClass: extensibleObject\nou: Elsewhere\nref: ldap://127.0.0.1:9/ou=Elsewhere\n"};
  Slapd server(o);
  ASSERT_TRUE(server.Start());
  Handle ld(ldap_init("127.0.0.1", server.port()));
  ASSERT_TRUE(ld);
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), 0);
  LDAPControl manage = {const_cast<char*>(LDAP_CONTROL_MANAGEDSAIT), {0, nullptr}, 1};
  LDAPControl* ctrls[] = {&manage, nullptr};
  for (bool with_control : {false, true}) {
    SCOPED_TRACE(with_control ? "with ManageDsaIT" : "without");
    LDAPMessage* res = nullptr;
    int rc = ldap_search_ext_s(ld.get(), "ou=Elsewhere,dc=example,dc=com", LDAP_SCOPE_BASE,
                               "(objectClass=*)", nullptr, 0, with_control ? ctrls : nullptr,
                               nullptr, nullptr, LDAP_NO_LIMIT, &res);
    EXPECT_EQ(rc, with_control ? LDAP_SUCCESS : LDAP_REFERRAL);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), with_control ? 1 : 0);
    ldap_msgfree(res);
  }
}

TEST(CompatInitialize, EachUrlKindReachesTheServer) {
  // The first server of a list that does not answer is skipped; an ldapi
  // URL reaches the same directory through its socket.
  const Slapd& server = Slapd::Shared();
  // The second list starts with port 1, where no server is expected, so its search succeeds only
  // if the library moves on to the next host.
  for (const std::string& uri :
       {server.url(), "ldap://127.0.0.1:1 " + server.url(), server.ldapi_url(),
        server.ldapi_url() + "/dc=example,dc=com?cn?base"}) {
    SCOPED_TRACE(uri);
    LDAP* raw = nullptr;
    ASSERT_EQ(ldap_initialize(&raw, uri.c_str()), 0);
    Handle ld(raw);
    int version = LDAP_VERSION3;
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version), 0);
    LDAPMessage* res = nullptr;
    // This first operation makes the connection. The base is given here, so the DN and scope in
    // the last URL have no part in the search.
    EXPECT_EQ(ldap_search_ext_s(ld.get(), pki::kSuffix, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr,
                                0, nullptr, nullptr, nullptr, 0, &res),
              LDAP_SUCCESS);
    Message owned(res);
    EXPECT_EQ(ldap_count_entries(ld.get(), res), 1);
  }
}

// A null host means that the parser must leave lud_host null; a null dn means that the DN is not
// checked.
struct LdapiRow {
  const char* url;
  const char* host;
  const char* dn;
};

TEST(CompatUrl, LdapiUrlsParse) {
  const LdapiRow rows[] = {
      {"ldapi://%2Fvar%2Frun%2FSlapd%2Fldapi", "/var/run/Slapd/ldapi", nullptr},
      {"ldapi://%2Ftmp%2Fx:y/dc=Example?cn?one", "/tmp/x:y", "dc=Example"},
      {"<URL:ldapi://%2Fs/>", "/s", nullptr},
      {"ldapi:///o=a", nullptr, "o=a"},
  };
  for (const LdapiRow& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(ldap_is_ldap_url(row.url), 1);
    LDAPURLDesc* lud = nullptr;
    ASSERT_EQ(ldap_url_parse(row.url, &lud), 0);
    EXPECT_STREQ(lud->lud_scheme, "ldapi");
    if (row.host == nullptr) {
      EXPECT_EQ(lud->lud_host, nullptr);
    } else {
      EXPECT_STREQ(lud->lud_host, row.host);
    }
    // ldapi has no port, so 0 is expected even for "%2Ftmp%2Fx:y", where the colon stays in the
    // path "/tmp/x:y".
    EXPECT_EQ(lud->lud_port, 0);
    if (row.dn != nullptr) {
      EXPECT_STREQ(lud->lud_dn, row.dn);
    }
    ldap_free_urldesc(lud);
  }
  // One wrong letter in the scheme is enough to be refused.
  EXPECT_EQ(ldap_is_ldap_url("ldapx://h"), 0);
}

// Never called in these tests; only its address is compared.
int Rebind(LDAP*, char**, char**, int*, int) { return 0; }

TEST(CompatRebind, SetRebindProcIsOptionNine) {
  LDAP* raw = nullptr;
  // Nothing connects in this test, so the host need not exist.
  ASSERT_EQ(ldap_initialize(&raw, "ldap://h"), 0);
  Handle ld(raw);
  EXPECT_EQ(ldap_set_rebind_proc(ld.get(), &Rebind), LDAP_SUCCESS);
  LDAP_REBINDPROC_CALLBACK got = nullptr;
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REBIND_FN, &got), 0);
  EXPECT_EQ(got, &Rebind);
  EXPECT_EQ(ldap_set_rebind_proc(ld.get(), nullptr), LDAP_SUCCESS);
  // got still holds &Rebind from the first read, so the null checked next must come from this
  // call.
  ASSERT_EQ(ldap_get_option(ld.get(), LDAP_OPT_REBIND_FN, &got), 0);
  EXPECT_EQ(got, nullptr);
  EXPECT_EQ(ldap_set_rebind_proc(nullptr, &Rebind), LDAP_PARAM_ERROR);
}

TEST(CompatUnbind, ServerControlsTravelWithTheUnbindRequest) {
  ScriptedServer server;
  server.OnConnection().Expect(kOpBind).Reply(0, 0x61, 0).Expect(kOpUnbind);
  server.OnConnection().Expect(kOpBind).Reply(0, 0x61, 0).Expect(kOpUnbind);
  ASSERT_TRUE(server.Start());
  const std::string uri = "ldap://" + server.hostport();
  char oid[] = "1.2.3.4.5";
  char value[] = "v";
  LDAPControl control = {oid, {1, value}, 0};
  LDAPControl* controls[] = {&control, nullptr};
  struct Row {
    LDAPControl** server_controls;
    bool carries;
  } rows[] = {{controls, true}, {nullptr, false}};
  for (const Row& row : rows) {
    LDAP* ld = nullptr;
    ASSERT_EQ(ldap_initialize(&ld, uri.c_str()), 0);
    int version = LDAP_VERSION3;
    ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
    ASSERT_EQ(ldap_simple_bind_s(ld, nullptr, nullptr), 0);
    // Client controls change nothing in an unbind; the handle goes.
    EXPECT_EQ(ldap_unbind_ext_s(ld, row.server_controls, controls), 0);
    // The two connections are served by threads of their own: the next row
    // starts once this unbind is recorded, so the records keep row order.
    ASSERT_TRUE(server.WaitForCount(kOpUnbind, static_cast<int>(&row - rows) + 1, 5000));
  }
  std::vector<std::string> unbinds;
  for (const ReceivedRequest& r : server.Received()) {
    if (r.op == kOpUnbind) unbinds.emplace_back(r.bytes.begin(), r.bytes.end());
  }
  ASSERT_EQ(unbinds.size(), 2u);
  EXPECT_NE(unbinds[0].find(std::string("\xa0", 1)), std::string::npos) << "controls [0]";
  EXPECT_NE(unbinds[0].find(oid), std::string::npos);
  EXPECT_EQ(unbinds[1].find(oid), std::string::npos);
  EXPECT_EQ(unbinds[1].size(), 7u) << "SEQUENCE { id, [APPLICATION 2] NULL }";
  EXPECT_EQ(ldap_unbind_ext(nullptr, nullptr, nullptr), LDAP_PARAM_ERROR);
  EXPECT_TRUE(server.Errors().empty());
}

TEST(CompatCompare, BinaryValueGoesOutWhole) {
  // CompareRequest [APPLICATION 14] { entry, { attributeDesc, value } }: the
  // value's bytes as given, a NUL byte and all.
  ScriptedServer server;
  // The client chooses the message id, so the reply is built from the id that arrives, with 0x6f
  // as the compare response tag.
  server.OnConnection().Expect(0x6e).SendFor(
      0, [](int id) { return ber_bytes::Result(id, 0x6f, LDAP_COMPARE_TRUE); });
  ASSERT_TRUE(server.Start());
  LDAP* raw = nullptr;
  ASSERT_EQ(ldap_initialize(&raw, ("ldap://" + server.hostport()).c_str()), 0);
  Handle ld(raw);
  int version = LDAP_VERSION3;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  // The length is given as 3 because strlen would stop at the NUL and count 1.
  struct berval value = {3, const_cast<char*>("a\0b")};
  EXPECT_EQ(
      ldap_compare_ext_s(ld.get(), "cn=x", "userCertificate;binary", &value, nullptr, nullptr),
      LDAP_COMPARE_TRUE);
  std::vector<ReceivedRequest> got = server.Received();
  // Exactly one request: the compare goes out without a bind before it.
  ASSERT_EQ(got.size(), 1u);
  using namespace ber_bytes;
  Bytes op =
      Seq({Str("cn=x"), Seq({Str("userCertificate;binary"), Str(std::string("a\0b", 3))})}, 0x6e);
  // The id is taken from the received request, and all the other bytes are built independently, so
  // the comparison covers the complete encoding.
  Bytes whole = ber_bytes::Message(got[0].msgid, op);
  EXPECT_EQ(got[0].bytes, whole);
  EXPECT_TRUE(server.Errors().empty());
}

TEST(CompatNetworkTimeout, ServerThatDoesNotAcceptIsLeftInTime) {
  // A listener whose accept queue is full drops further connection
  // attempts, so connect() would wait for the system's limit (minutes).
  int listener = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  // sin_port stays 0, so the system picks a free port; getsockname then writes it into addr for
  // the fillers and the URL.
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 0), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    // Non-blocking, so that a filler that finds the queue full does not hang the test itself. Its
    // connect result is ignored, since a connection still in progress is expected.
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    fillers.push_back(fd);
  }
  const std::string uri = "ldap://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
  LDAP* raw = nullptr;
  ASSERT_EQ(ldap_initialize(&raw, uri.c_str()), 0);
  Handle ld(raw);
  int version = LDAP_VERSION3;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version), 0);
  int seconds = 1;
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT, &seconds), 0);
  auto start = std::chrono::steady_clock::now();
  // ldap_initialize has not connected yet, so this bind is the call that runs into the full queue
  // and the one-second limit.
  EXPECT_EQ(ldap_simple_bind_s(ld.get(), nullptr, nullptr), LDAP_SERVER_DOWN);
  // Far below the system's own limit: the option bounded the wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(30));
  // The fillers must stay open until the bind has returned, as they are what keeps the queue full.
  for (int fd : fillers) close(fd);
  close(listener);
}

TEST(CompatAlloc, EveryAllocationOfInitializeAndCompareFailsCleanly) {
  // Allocation 1, 2, 3... fails in turn: ldap_initialize returns
  // LDAP_NO_MEMORY and no handle (nothing leaks), until it succeeds.
  long n = 1;
  for (; n < 200; ++n) {
    SCOPED_TRACE("initialize, allocation " + std::to_string(n));
    LDAP* raw = reinterpret_cast<LDAP*>(0x1);
    // Set right before the call and cleared with 0 right after it, so that allocations by the
    // test's own code are neither counted nor made to fail.
    ldap_alloc_fail_after_for_testing(n);
    int rc = ldap_initialize(&raw, "ldap://a.example ldapi://%2Frun%2FX ldap://[::1]:3890");
    long made = ldap_alloc_fail_after_for_testing(0);
    Handle ld(raw);
    if (rc == LDAP_SUCCESS) {
      // Success is right only if allocation n was never reached: with n = 5, at most 4 were made.
      // A larger count would mean that a failure was swallowed.
      EXPECT_LT(made, n) << "a failed allocation went unnoticed";
      // The three URLs take a host name, a socket path and an IPv6 address through the same run of
      // failures.
      EXPECT_STREQ(ld->ld_defhost, "a.example:389 /run/X [::1]:3890");
      break;
    }
    EXPECT_EQ(rc, LDAP_NO_MEMORY);
    EXPECT_EQ(raw, nullptr);
  }
  // n > 1 shows that failing the first allocation was reported; n < 200 shows that the loop ended
  // in success and did not just run out.
  EXPECT_GT(n, 1) << "ldap_initialize allocates";
  EXPECT_LT(n, 200);

  // The compare request on its way out.
  ScriptedServer server;
  // No reply is scripted, because ldap_compare_ext returns once the request is sent.
  ASSERT_TRUE(server.Start());
  const std::string uri = "ldap://" + server.hostport();
  struct berval value = {1, const_cast<char*>("v")};
  for (n = 1; n < 200; ++n) {
    SCOPED_TRACE("compare, allocation " + std::to_string(n));
    LDAP* raw = nullptr;
    // A new handle each round makes the compare connect again, so the allocations for connecting
    // are covered as well as those for encoding.
    ASSERT_EQ(ldap_initialize(&raw, uri.c_str()), 0);
    Handle ld(raw);
    int msgid = -1;
    ldap_alloc_fail_after_for_testing(n);
    int rc = ldap_compare_ext(ld.get(), "cn=x", "cn", &value, nullptr, nullptr, &msgid);
    long made = ldap_alloc_fail_after_for_testing(0);
    if (rc == LDAP_SUCCESS) {
      EXPECT_LT(made, n);
      break;
    }
    // The call both connects and encodes, so a failed allocation may surface as any of these three
    // codes.
    EXPECT_TRUE(rc == LDAP_NO_MEMORY || rc == LDAP_ENCODING_ERROR || rc == LDAP_SERVER_DOWN) << rc;
  }
  EXPECT_LT(n, 200);
}

}  // namespace
}  // namespace quarn::test
