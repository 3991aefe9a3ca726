// Referral chasing across a real directory spread over three slapd servers:
//
//   A (default data)                 B (bare dc=example,dc=com)    C (bare)
//   ou=Spread                        ou=Spread                     ou=Spread
//     ou=remote  -> referral to B      ou=remote, cn=r1, cn=r2       ou=far, cn=f1
//     ou=far     -> referral to B      ou=far -> referral to C
//   ou=twourl    -> down server, B
//   ou=loop      -> referral to B    ou=loop -> referral to A (added online)
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/referral/referral_test_util.h"
#include "tests/support/referral_entry.h"
#include "tests/support/slapd_fixture.h"

namespace {

using namespace quarn::test;

// Searches live slapd processes through libldap, with referral objects pointing from one to
// another, and checks the entries, codes and error texts that come back. The suite starts C, then
// B, then A, because a stored URL needs the address of a running server, and adds B's half of the
// loop last. Tests on these shared servers just read them, each through its own handle on A. The
// last two tests start a pair of their own, the referred server closed to anonymous reads, and run
// two rounds that differ in one setting.
constexpr char kSpread[] = "ou=Spread,dc=example,dc=com";
constexpr char kRemote[] = "ou=remote,ou=Spread,dc=example,dc=com";
constexpr char kFar[] = "ou=far,ou=Spread,dc=example,dc=com";
constexpr char kLoop[] = "ou=loop,dc=example,dc=com";
constexpr char kTwoUrl[] = "ou=twourl,dc=example,dc=com";

// The DN goes into the URL without percent-encoding, so it must not contain characters such as a
// space, '?' or '%'.
std::string Url(const Slapd& s, const std::string& dn) { return s.url() + "/" + dn; }

std::string Ou(const std::string& dn, const std::string& ou) {
  return "dn: " + dn + "\nobjectClass: organizationalUnit\nou: " + ou + "\n";
}
std::string Device(const std::string& dn, const std::string& cn) {
  return "dn: " + dn + "\nobjectClass: device\ncn: " + cn + "\n";
}
// extensibleObject is what lets the entry carry ou, its naming attribute, since the referral class
// does not allow it. Each URL becomes one ref line, in the order given.
std::string Referral(const std::string& dn, const std::string& ou,
                     const std::vector<std::string>& refs) {
  std::string l =
      "dn: " + dn + "\nobjectClass: referral\nobjectClass: extensibleObject\nou: " + ou + "\n";
  for (const std::string& r : refs) l += "ref: " + r + "\n";
  return l;
}

// A loopback port on which nothing listens.
int ClosedPort() { return quarn::test::FreePort(); }

// The port travels inside the host string, so the separate port argument stays 0.
Handle Connect(const Slapd& s, int version = LDAP_VERSION3) {
  return NewHandle(s.host() + ":" + std::to_string(s.port()), 0, version);
}

class ReferralSlapdTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SlapdOptions bare;
    bare.load_pki = false;

    SlapdOptions c_opt = bare;
    // Parents come before children in these lists, because an entry can't be loaded under a parent
    // that does not exist yet.
    c_opt.extra_ldif = {Ou(kSpread, "Spread"), Ou(kFar, "far"),
                        Device(std::string("cn=f1,") + kFar, "f1")};
    c_ = new Slapd(c_opt);
    ASSERT_TRUE(c_->Start());

    SlapdOptions b_opt = bare;
    // B holds ou=far as a referral and not as a unit, which makes a search for it that starts on A
    // take two hops: A to B, then B to C.
    b_opt.extra_ldif = {
        Ou(kSpread, "Spread"), Ou(kRemote, "remote"), Device(std::string("cn=r1,") + kRemote, "r1"),
        Device(std::string("cn=r2,") + kRemote, "r2"), Referral(kFar, "far", {Url(*c_, kFar)})};
    b_ = new Slapd(b_opt);
    ASSERT_TRUE(b_->Start());

    SlapdOptions a_opt;
    // Chosen before A's LDIF is put together, because the first URL of ou=twourl is built from it.
    // With the dead URL in front, a client that takes the URLs in order has to get past a failed
    // connection before it reaches B.
    down_port_ = ClosedPort();
    a_opt.extra_ldif = {Ou(kSpread, "Spread"), Referral(kRemote, "remote", {Url(*b_, kRemote)}),
                        Referral(kFar, "far", {Url(*b_, kFar)}),
                        Referral(kTwoUrl, "twourl",
                                 {"ldap://127.0.0.1:" + std::to_string(down_port_) + "/" + kRemote,
                                  Url(*b_, kRemote)}),
                        Referral(kLoop, "loop", {Url(*b_, kLoop)})};
    a_ = new Slapd(a_opt);
    ASSERT_TRUE(a_->Start());

    // B's half of the loop needs A's port: stored online, as a referral
    // object itself (ManageDsaIT, RFC 3296).
    Handle ld = Connect(*b_);
    // The add below needs write access, which the root DN has and an anonymous session does not.
    ASSERT_EQ(ldap_simple_bind_s(ld.get(), b_->root_dn().c_str(), b_->root_pw().c_str()), 0);
    std::string ref = Url(*a_, kLoop);
    ASSERT_EQ(AddReferralEntry(ld.get(), kLoop, "loop", ref), LDAP_SUCCESS);
  }
  // If setup stopped at a failed assertion, the servers not yet created are still null pointers,
  // and deleting those does nothing.
  static void TearDownTestSuite() {
    delete a_;
    delete b_;
    delete c_;
    a_ = b_ = c_ = nullptr;
  }

  // A search on A, read one message at a time: every message must carry
  // the id of the search.  The chain of all messages goes to *out.
  void SearchOneByOne(const char* base, int scope, std::vector<std::string>* dns, Outcome* o,
                      int* references = nullptr) {
    Handle ld = Connect(*a_);
    int id = ldap_search(ld.get(), base, scope, "(objectClass=*)", nullptr, 0);
    ASSERT_GT(id, 0);
    if (references != nullptr) *references = 0;
    // Entries and references may arrive in any mixture. The first message of another type ends the
    // loop and must be the search result.
    for (;;) {
      Message m;
      int type = Result(ld.get(), id, LDAP_MSG_ONE, 10000, &m);
      // Zero is a timeout and -1 an error; either would otherwise keep the loop going. The
      // assertion leaves just this helper, so the caller goes on to its own checks with an Outcome
      // whose code is still -1.
      ASSERT_GT(type, 0);
      EXPECT_EQ(ldap_msgid(m.get()), id);
      if (type == LDAP_RES_SEARCH_ENTRY) {
        // One message holds at most one entry here, so this adds one DN per pass, in order of
        // arrival.
        std::vector<std::string> one = EntryDns(ld.get(), m.get());
        dns->insert(dns->end(), one.begin(), one.end());
      } else if (type == LDAP_RES_SEARCH_REFERENCE) {
        if (references != nullptr) ++*references;
      } else {
        EXPECT_EQ(type, LDAP_RES_SEARCH_RESULT);
        *o = Parse(ld.get(), m.get());
        break;
      }
    }
    // Nothing else arrives for this search.
    Message extra;
    // Zero means the wait ran out. A second result, or a late entry from a referred server, would
    // give a positive type instead.
    EXPECT_EQ(Result(ld.get(), id, LDAP_MSG_ONE, 200, &extra), 0);
  }

  static Slapd *a_, *b_, *c_;
  static int down_port_;
};

Slapd* ReferralSlapdTest::a_ = nullptr;
Slapd* ReferralSlapdTest::b_ = nullptr;
Slapd* ReferralSlapdTest::c_ = nullptr;
int ReferralSlapdTest::down_port_ = 0;

// A holds a referral object under this same DN. One entry together with success therefore means
// that the referral was followed and not handed on.
TEST_F(ReferralSlapdTest, BaseSearchAtAReferralIsAnsweredByTheReferredServer) {
  std::vector<std::string> dns;
  Outcome o;
  SearchOneByOne(kRemote, LDAP_SCOPE_BASE, &dns, &o);
  EXPECT_EQ(dns, std::vector<std::string>({kRemote}));
  EXPECT_EQ(o.code, LDAP_SUCCESS);
}

TEST_F(ReferralSlapdTest, SubtreeSearchSpansThreeServersAndReturnsEveryEntryOnce) {
  std::vector<std::string> dns;
  Outcome o;
  // Starts at -1 so that the 0 checked below must have been set by the helper.
  int references = -1;
  SearchOneByOne(kSpread, LDAP_SCOPE_SUBTREE, &dns, &o, &references);
  // Answers from different servers have no fixed order, so both lists are sorted. Comparing whole
  // vectors also catches an entry delivered twice. Of the six names, ou=Spread comes from A,
  // ou=remote with r1 and r2 from B, and ou=far with f1 from C.
  std::sort(dns.begin(), dns.end());
  std::vector<std::string> expected = {kSpread,
                                       kRemote,
                                       std::string("cn=r1,") + kRemote,
                                       std::string("cn=r2,") + kRemote,
                                       kFar,
                                       std::string("cn=f1,") + kFar};
  std::sort(expected.begin(), expected.end());
  EXPECT_EQ(dns, expected);
  EXPECT_EQ(references, 0);  // all followed
  EXPECT_EQ(o.code, LDAP_SUCCESS);
  // A reference that could not be followed would be listed in this text even though the code is
  // success, as the last test in this file shows.
  EXPECT_EQ(o.text, "");
}

TEST_F(ReferralSlapdTest, TwoHopsAndAWholeChainThroughTheSynchronousForm) {
  Handle ld = Connect(*a_);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_search_s(ld.get(), kFar, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_SUCCESS);
  // From here m owns the chain, while res remains usable as a plain pointer for as long as m
  // lives.
  Message m(res);
  std::vector<std::string> dns = EntryDns(ld.get(), res);
  std::sort(dns.begin(), dns.end());
  // The literal is already in sorted order, "cn=" before "ou=".
  EXPECT_EQ(dns, std::vector<std::string>({std::string("cn=f1,") + kFar, kFar}));
}

TEST_F(ReferralSlapdTest, UnreachableFirstUrlGivesWayToTheSecond) {
  std::vector<std::string> dns;
  Outcome o;
  SearchOneByOne(kTwoUrl, LDAP_SCOPE_BASE, &dns, &o);
  // The entry bears B's name and not ou=twourl, because the DN in the referral URL replaces the
  // base of the search.
  EXPECT_EQ(dns, std::vector<std::string>({kRemote}));
  EXPECT_EQ(o.code, LDAP_SUCCESS);
}

TEST_F(ReferralSlapdTest, RefusalOfTheReferredServerReachesTheCaller) {
  Handle ld = Connect(*a_);
  LDAPMessage* res = nullptr;
  // The name lies below A's referral object, so A can't tell whether it exists and refers the
  // client to B. B has ou=remote but no such child, so it refuses and names ou=remote as the
  // deepest entry it matched.
  std::string missing = std::string("cn=nobody,") + kRemote;
  EXPECT_EQ(ldap_search_s(ld.get(), missing.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0,
                          &res),
            LDAP_NO_SUCH_OBJECT);
  Message m(res);
  Outcome o = Parse(ld.get(), res);
  EXPECT_EQ(o.code, LDAP_NO_SUCH_OBJECT);
  EXPECT_STRCASEEQ(o.matched.c_str(), kRemote);  // B's matched DN
}

TEST_F(ReferralSlapdTest, ReferralLoopIsStoppedByTheHopLimit) {
  Handle ld = Connect(*a_);
  LDAPMessage* res = nullptr;
  // A's entry points at B and B's points back at A, so the chase never meets a real entry. The
  // original request is on A, hop 1 on B, hop 2 on A again; even hops land on A, so hop 10 does
  // too, and the referral it receives names B.
  EXPECT_EQ(ldap_search_s(ld.get(), kLoop, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_REFERRAL_LIMIT_EXCEEDED);
  Message m(res);
  Outcome o = Parse(ld.get(), res);
  EXPECT_EQ(o.code, LDAP_REFERRAL_LIMIT_EXCEEDED);
  // The request ten hops down was on A and was sent on to B once more.
  EXPECT_NE(o.text.find("Referral:\n" + Url(*b_, kLoop)), std::string::npos) << o.text;
}

TEST_F(ReferralSlapdTest, WithChasingOffTheCallerGetsTheReferrals) {
  Handle ld = Connect(*a_);
  ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, LDAP_OPT_OFF), LDAP_OPT_SUCCESS);
  LDAPMessage* res = nullptr;
  // With chasing off, the server's referral result becomes the return value of the call.
  EXPECT_EQ(ldap_search_s(ld.get(), kRemote, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res),
            LDAP_REFERRAL);
  char** refs = nullptr;
  int code = -1;
  // The final 1 frees res while parsing, so no owner is made for it, and the pointer is reused for
  // the next search.
  ASSERT_EQ(ldap_parse_result(ld.get(), res, &code, nullptr, nullptr, &refs, nullptr, 1), 0);
  ASSERT_NE(refs, nullptr);
  // slapd adds the scope of the search to the URL it stores.
  EXPECT_EQ(std::string(refs[0]).rfind(Url(*b_, kRemote), 0), 0u) << refs[0];
  EXPECT_EQ(refs[1], nullptr);
  // The array and its strings belong to the caller once parsed.
  ldap_value_free(refs);

  ASSERT_EQ(
      ldap_search_s(ld.get(), kSpread, LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0, &res),
      LDAP_SUCCESS);
  Message m(res);
  // A subtree search reports referral objects below its base as continuation references, not as
  // entries. A's ou=remote and ou=far therefore raise the reference count to 2, and ou=Spread is
  // the one entry left.
  EXPECT_EQ(EntryDns(ld.get(), res), std::vector<std::string>({kSpread}));
  EXPECT_EQ(ldap_count_references(ld.get(), res), 2);
}

// The rebind callback of the test below: the referred server's root DN.
std::string g_rebind_dn, g_rebind_pw;
int g_rebind_calls = 0;
// The library calls this twice for one rebind: with freeit 0 to obtain the DN, password and
// method, then with freeit set to release the same two strings. They are strdup copies because the
// second call passes them to free. The counter covers both calls.
int RebindProc(LDAP*, char** dnp, char** pwp, int* method, int freeit) {
  ++g_rebind_calls;
  if (freeit) {
    free(*dnp);
    free(*pwp);
    return 0;
  }
  *dnp = strdup(g_rebind_dn.c_str());
  *pwp = strdup(g_rebind_pw.c_str());
  *method = LDAP_AUTH_SIMPLE;
  return 0;
}

TEST(ReferralSlapdRebindTest, CallbackCredentialsOpenAServerClosedToAnonymousReads) {
  constexpr char kPrivate[] = "ou=private,dc=example,dc=com";
  SlapdOptions d_opt;
  d_opt.load_pki = false;
  d_opt.extra_ldif = {Ou(kPrivate, "private")};
  // Any bound identity may read and anonymous sessions see nothing. The root DN is not subject to
  // access rules, so its credentials open the entry.
  d_opt.extra_config = {"access to * by users read by * none"};
  Slapd d(d_opt);
  ASSERT_TRUE(d.Start());
  SlapdOptions a_opt;
  a_opt.extra_ldif = {Referral(kPrivate, "private", {Url(d, kPrivate)})};
  Slapd a(a_opt);
  ASSERT_TRUE(a.Start());
  // The callback has no parameter for data of the test's own, so the credentials reach it through
  // globals.
  g_rebind_dn = d.root_dn();
  g_rebind_pw = d.root_pw();

  // The anonymous round shows that the entry really is hidden, so success in the other round must
  // come from the callback. Each round opens a new handle, and no identity carries over.
  for (bool with_callback : {false, true}) {
    SCOPED_TRACE(with_callback ? "with callback" : "anonymous");
    g_rebind_calls = 0;
    Handle ld = Connect(a);
    if (with_callback) {
      ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REBIND_FN, reinterpret_cast<void*>(&RebindProc)),
                LDAP_OPT_SUCCESS);
    }
    LDAPMessage* res = nullptr;
    int rc =
        ldap_search_s(ld.get(), kPrivate, LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
    Message m(res);
    if (with_callback) {
      EXPECT_EQ(rc, LDAP_SUCCESS);
      EXPECT_EQ(EntryDns(ld.get(), res), std::vector<std::string>({kPrivate}));
      EXPECT_EQ(g_rebind_calls, 2);  // asked, then released
    } else {
      // Version 3 without a callback: no bind, and the server hides the entry.
      EXPECT_EQ(rc, LDAP_NO_SUCH_OBJECT);
      EXPECT_EQ(EntryDns(ld.get(), res), std::vector<std::string>());
    }
  }
}

// As on a directory whose partitions refuse anonymous searches: a subtree
// search from the naming context returns the entries and a continuation
// reference; following it anonymously is refused.  The search keeps its
// entries and its own success, and reports the reference as not followed.
TEST(ReferralSlapdReferenceTest, RefusedContinuationReferenceKeepsTheSearchsEntriesAndResult) {
  constexpr char kPrivate[] = "ou=private,dc=example,dc=com";
  SlapdOptions d_opt;
  d_opt.load_pki = false;
  d_opt.extra_ldif = {Ou(kPrivate, "private")};
  d_opt.extra_config = {"access to * by users read by * none"};
  Slapd d(d_opt);
  ASSERT_TRUE(d.Start());
  SlapdOptions a_opt;
  a_opt.extra_ldif = {Referral(kPrivate, "private", {Url(d, kPrivate)})};
  Slapd a(a_opt);
  ASSERT_TRUE(a.Start());

  // Filled in the first round and compared in the second, so the round without chasing has to come
  // first.
  std::vector<std::string> without_chasing;
  for (bool chase : {false, true}) {
    SCOPED_TRACE(chase ? "chasing" : "not chasing");
    Handle ld = Connect(a);
    ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_REFERRALS, chase ? LDAP_OPT_ON : LDAP_OPT_OFF),
              LDAP_OPT_SUCCESS);
    LDAPMessage* res = nullptr;
    int rc = ldap_search_s(ld.get(), a.suffix().c_str(), LDAP_SCOPE_SUBTREE, "(objectClass=*)",
                           nullptr, 0, &res);
    Message m(res);
    EXPECT_EQ(rc, LDAP_SUCCESS);
    std::vector<std::string> dns = EntryDns(ld.get(), res);
    // Keeps the comparison below from passing on two empty or nearly empty lists; A is loaded with
    // the default data.
    EXPECT_GT(dns.size(), 3u);
    Outcome o = Parse(ld.get(), res);
    EXPECT_EQ(o.code, LDAP_SUCCESS);
    if (!chase) {
      without_chasing = dns;
      EXPECT_EQ(ldap_count_references(ld.get(), res), 1);
    } else {
      EXPECT_EQ(dns, without_chasing);  // every entry of the first server kept
      // rfind with position 0 tests for a prefix, which leaves room for a scope that slapd may
      // append to the URL.
      EXPECT_EQ(o.text.rfind("Referral:\n" + Url(d, kPrivate), 0), 0u) << o.text;
    }
  }
}

}  // namespace
