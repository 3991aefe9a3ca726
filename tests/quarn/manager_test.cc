// The directory manager against a real directory (the slapd fixture with the
// generated PKI): every retrieval, the error policies, logging in and out,
// the server-down retry and the protocol version.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "ldapclient.h"
#include "ldapdirmanager.h"
#include "plugin_test_util.h"
#include "secret.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

using Der = std::vector<uint8_t>;

// The defaults make an anonymous record: no DN, an empty password, error policy 0 and selector 1,
// which stands for protocol version 3.
VORDIRConnectInfo::LDAP Record(const Slapd& server, int policy = 0, int selector = 1,
                               const std::string& dn = "", const std::string& password = "",
                               const std::string& driver = "") {
  return VORDIRConnectInfo::LDAP(VORString(server.host()), server.port(), VORString(dn),
                                 BufferOf(password), selector, policy, VORString(driver));
}

VORASNx500Name Name(const char* dn) { return VORASNx500Name(VORString(dn)); }

// Copies the DER bytes of each element in container order, so certificates and revocation lists
// alike can be compared with file contents. The result does not depend on the container
// afterwards.
template <typename Container>
std::vector<Der> Ders(const Container& c) {
  std::vector<Der> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back(DerOf(*c.at(i)));
  return out;
}

// An empty file is reported here by name; otherwise it would show up only as a puzzling mismatch
// in the caller.
Der File(const char* name) {
  Der d = Pki().Read(name);
  EXPECT_FALSE(d.empty()) << name;
  return d;
}

class ManagerRetrieval : public ::testing::Test {
 protected:
  // A fatal failure here makes the test framework skip the test body, so the tests use manager_
  // without checking it.
  void SetUp() override {
    ASSERT_TRUE(plugin_.loaded());
    manager_ = plugin_.Make(Record(Slapd::Shared()));
  }
  // Declared before manager_ so that it is destroyed after it: the manager comes out of this
  // library and must go first.
  PluginLibrary plugin_;
  std::unique_ptr<VORDIRManager> manager_;
};

TEST_F(ManagerRetrieval, CACertificatesOfTheEntryItself) {
  // The retrievals return a plain pointer that the caller owns, hence the unique_ptr around each
  // call.
  std::unique_ptr<VORASNCertificateContainer> issuing(
      manager_->getCACertificates(Name(pki::kIssuingCaDn)));
  EXPECT_EQ(Ders(*issuing), std::vector<Der>{File("issuing-ca.der")});
  std::unique_ptr<VORASNCertificateContainer> root(
      manager_->getCACertificates(Name(pki::kRootCaDn)));
  EXPECT_EQ(Ders(*root), std::vector<Der>{File("root-ca.der")});
  // Base-object scope: the entries below the PKI unit are not looked at.
  std::unique_ptr<VORASNCertificateContainer> unit(
      manager_->getCACertificates(Name(pki::kPkiOuDn)));
  EXPECT_EQ(unit->size(), 0u);
}

TEST_F(ManagerRetrieval, UserCertificatesInTheWholeSubtree) {
  std::unique_ptr<VORASNCertificateContainer> all(
      manager_->getUserCertificates(Name(pki::kIssuingCaDn)));
  std::vector<Der> got = Ders(*all);
  std::vector<Der> want = {File("alice.der"), File("bob.der"), File("carol-1.der"),
                           File("carol-2.der")};
  // A directory promises no order among the entries of a subtree search, so both sides are sorted
  // before they are compared.
  std::sort(got.begin(), got.end());
  std::sort(want.begin(), want.end());
  EXPECT_EQ(got, want);

  // Two values of one entry come in the directory's order.
  std::unique_ptr<VORASNCertificateContainer> carol(
      manager_->getUserCertificates(Name(pki::kCarolDn)));
  EXPECT_EQ(Ders(*carol), (std::vector<Der>{File("carol-1.der"), File("carol-2.der")}));

  // An entry without certificate gives an empty container, no exception.
  std::unique_ptr<VORASNCertificateContainer> dave(
      manager_->getUserCertificates(Name(pki::kDaveDn)));
  EXPECT_EQ(dave->size(), 0u);
}

TEST_F(ManagerRetrieval, RevocationLists) {
  std::unique_ptr<VORASNCRLContainer> crls(manager_->getCRLs(Name(pki::kIssuingCaDn)));
  EXPECT_EQ(Ders(*crls), std::vector<Der>{File("issuing-crl.der")});
  // ARLs first, then the CRLs, from one search.
  std::unique_ptr<VORASNCRLContainer> arls(manager_->getARLs(Name(pki::kRootCaDn)));
  EXPECT_EQ(Ders(*arls), (std::vector<Der>{File("root-arl.der"), File("root-crl.der")}));
  // An entry without lists.
  std::unique_ptr<VORASNCRLContainer> none(manager_->getCRLs(Name(pki::kAliceDn)));
  EXPECT_EQ(none->size(), 0u);
}

TEST_F(ManagerRetrieval, ViaURLKeepsOnlyRevocationLists) {
  const std::string base = Slapd::Shared().url() + "/";
  struct Row {
    std::string url;
    std::vector<Der> want;
  } rows[] = {
      {base + "cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary",
       {File("issuing-crl.der")}},
      // Every attribute: the CA certificate, names and classes are skipped.
      {base + "cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com",
       {File("issuing-arl.der"), File("issuing-crl.der")}},
      // A lower-case "{asn}" prefix is no hexadecimal form.
      {base + "cn=Hex%20Lower,cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com", {}},
      // Bytes that are no DER are skipped.
      {base + "cn=Broken%20Value,cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com", {}},
  };
  // An empty `want` asks for an empty container and no exception: a value that cannot be used is
  // passed over and does not fail the retrieval.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    std::unique_ptr<VORASNCRLContainer> lists(manager_->getViaURI(VORString(row.url)));
    EXPECT_EQ(Ders(*lists), row.want);
  }
}

// The second call shows that the first leaves the manager able to connect again.
TEST_F(ManagerRetrieval, ValidateConnectionTwice) {
  EXPECT_TRUE(manager_->validateConnection());
  EXPECT_TRUE(manager_->validateConnection());
}

// ---- Error policies -------------------------------------------------------

TEST(ManagerPolicy, MissingBaseEntryAndRefusedBind) {
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  Slapd& server = Slapd::Shared();
  // The parent ou=PKI exists and this entry does not, so the search itself is answered with "no
  // such object".
  const char* missing = "cn=Nobody,ou=PKI,dc=example,dc=com";
  // Policy 0 lets both failures out, policy 1 absorbs the missing entry but not the refused login,
  // and policy 2 absorbs both.
  struct Row {
    int policy;
    bool wrong_password;
    int thrown;  // 0: empty container
  } rows[] = {
      {0, false, 576004}, {1, false, 0},     {2, false, 0},
      {0, true, 576009},  {1, true, 576009}, {2, true, 0},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE("policy " + std::to_string(row.policy) +
                 (row.wrong_password ? ", wrong password" : ", missing entry"));
    std::unique_ptr<VORDIRManager> m =
        plugin.Make(Record(server, row.policy, 1, row.wrong_password ? server.root_dn() : "",
                           row.wrong_password ? "not the password" : ""));
    // Kind 0 is getCRLs, 1 is getCACertificates and 2 is getViaURI, so the six rows make 18
    // retrievals.
    for (int kind = 0; kind < 3; ++kind) {
      // With credentials the URL search logs in first too, and meets the
      // refused bind; anonymously it meets only the missing entry.
      int expected = kind == 2 && !row.wrong_password ? (row.policy == 0 ? 576004 : 0) : row.thrown;
      try {
        std::size_t n = 0;
        if (kind == 0) n = std::unique_ptr<VORASNCRLContainer>(m->getCRLs(Name(missing)))->size();
        if (kind == 1) {
          n = std::unique_ptr<VORASNCertificateContainer>(m->getCACertificates(Name(missing)))
                  ->size();
        }
        if (kind == 2) {
          n = std::unique_ptr<VORASNCRLContainer>(
                  m->getViaURI(VORString(server.url() + "/" + "cn=Nobody,dc=example,dc=com")))
                  ->size();
        }
        // Catches a retrieval that returned although an exception was due. The opposite case fails
        // in the handler, where the error number is compared with an expected 0.
        EXPECT_EQ(expected, 0) << "retrieval " << kind << " did not throw";
        EXPECT_EQ(n, 0u);
      } catch (const VORDIRException& e) {
        EXPECT_EQ(e.getError(), expected) << "retrieval " << kind << ": " << e.what();
      }
    }
  }
}

// A failed login or search leaves the server's diagnostic text and matched
// DN in a diagnostic trace record: on some servers the text is the only
// thing that tells a wrong password from a locked account.
TEST(ManagerDiagnostics, FailuresTraceTheServersTextAndMatchedDn) {
  Slapd& server = Slapd::Shared();
  struct Row {
    const char* what;
    std::string dn, password;
    // Only a part of the diagnostic text. For the missing entry it includes the matched DN, the
    // deepest existing ancestor: for cn=Nobody,ou=PKI,dc=example,dc=com that is
    // ou=PKI,dc=example,dc=com.
    const char* record;
  } rows[] = {
      {"wrong password", server.root_dn(), "not the password", "login failed with result 49"},
      {"missing entry", "", "",
       "search failed with result 32: server text \"\", matched DN \"ou=PKI,dc=example,dc=com\""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Policy 0, so that both failures come out as exceptions. The manager is built before the
    // capture begins, which leaves its construction out of the records.
    LDAPDIRManager m(Record(server, 0, 1, row.dn, row.password));
    HostTraceCapture trace;
    EXPECT_THROW(
        std::unique_ptr<VORASNCRLContainer>(m.getCRLs(Name("cn=Nobody,ou=PKI,dc=example,dc=com"))),
        VORDIRException);
    std::vector<std::string> diagnostics = trace.Diagnostics();
    bool found = false;
    for (const std::string& d : diagnostics)
      found = found || d.find(row.record) != std::string::npos;
    EXPECT_TRUE(found) << ::testing::PrintToString(diagnostics);
  }
}

// ---- Login, logout, copies --------------------------------------------------

TEST(ManagerLogin, WrongPasswordThenStillUsable) {
  Slapd& server = Slapd::Shared();
  LDAPDIRManager bad(Record(server, 0, 1, server.root_dn(), "not the password"));
  // The second attempt must fail exactly like the first, which shows that a refused login leaves
  // nothing behind that changes the next one.
  for (int attempt = 0; attempt < 2; ++attempt) {
    SCOPED_TRACE(attempt);
    try {
      bad.validateConnection();
      FAIL() << "no exception";
    } catch (const VORDIRException& e) {
      EXPECT_EQ(e.getError(), 576009);
      // The whole text is compared. Its last part is taken from the LDAP library at run time, so
      // the test does not depend on the library's wording.
      EXPECT_EQ(e.getMessage().str(),
                "Cannot bind to LDAP server, 127.0.0.1 userDN=" + server.root_dn() +
                    " ldap_simple_bind() rc=49. " + ldap_err2string(49));
    }
    // The session is gone after the refusal, but the result code can still be read from the
    // client.
    EXPECT_FALSE(bad.client()->hasSession());
    EXPECT_EQ(bad.client()->getErrno(), 49);
  }

  LDAPDIRManager good(Record(server, 0, 1, server.root_dn(), server.root_pw()));
  EXPECT_TRUE(good.validateConnection());
  EXPECT_FALSE(good.client()->hasSession()) << "the test leaves the client logged out";
  // No session is open at this point, so the retrieval has to log in by itself.
  std::unique_ptr<VORASNCRLContainer> crls(good.getCRLs(Name(pki::kIssuingCaDn)));
  EXPECT_EQ(crls->size(), 1u);
  EXPECT_TRUE(good.client()->hasSession()) << "a retrieval keeps its session";
}

TEST(ManagerLogin, DuplicateOfLoggedInManagerIsLoggedOut) {
  Slapd& server = Slapd::Shared();
  // Policy 1 differs from Record's default of 0, so the check on the copy below shows that the
  // value was really carried over.
  LDAPDIRManager m(Record(server, 1, 1, server.root_dn(), server.root_pw()));
  std::unique_ptr<VORASNCertificateContainer>(m.getCACertificates(Name(pki::kRootCaDn)));
  ASSERT_TRUE(m.client()->hasSession());
  std::unique_ptr<VORDIRManager> base_copy(m.duplicate());
  // A borrowed view for reaching client() and connectInfo(); base_copy remains the owner.
  auto* copy = dynamic_cast<LDAPDIRManager*>(base_copy.get());
  ASSERT_NE(copy, nullptr);
  EXPECT_NE(copy->client(), m.client());
  EXPECT_FALSE(copy->client()->hasSession());
  EXPECT_EQ(copy->connectInfo().userDN.str(), server.root_dn());
  EXPECT_EQ(copy->connectInfo().errorPolicy, 1);
  // The copy's first retrieval logs in with the DN and password it took over.
  std::unique_ptr<VORASNCertificateContainer> certs(copy->getCACertificates(Name(pki::kRootCaDn)));
  EXPECT_EQ(certs->size(), 1u);
  // Both sessions are open at this moment, so different pointers mean two separate sessions.
  EXPECT_NE(copy->client()->session(), m.client()->session());
}

TEST(ManagerLogin, VersionSelector) {
  // slapd refuses version 2 binds unless told otherwise, which shows the
  // version each selector puts on the wire.
  Slapd& server = Slapd::Shared();
  // Of these selectors only 1 gives version 3. Selector 3 gives version 2, so the number is not
  // the version itself.
  struct Row {
    int selector;
    int version;
  } rows[] = {{1, 3}, {0, 2}, {2, 2}, {3, 2}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.selector);
    LDAPDIRManager m(Record(server, 0, row.selector));
    EXPECT_EQ(m.client()->protocolVersion(), row.version);
    if (row.version == 3) {
      EXPECT_TRUE(m.validateConnection());
    } else {
      try {
        m.validateConnection();
        ADD_FAILURE() << "slapd took a version 2 bind";
      } catch (const VORDIRException& e) {
        // Result 2, a protocol error, arrives as 576002, while the refused password of the tests
        // above arrives as 576009.
        EXPECT_EQ(e.getError(), 576002);
        EXPECT_NE(e.getMessage().str().find("ldap_simple_bind() rc=2."), std::string::npos)
            << e.what();
      }
    }
  }
}

// ---- Password copies ----------------------------------------------------------

std::vector<std::vector<unsigned char>>* g_wiped = nullptr;
// The observer is a plain function without a context argument, so it reaches the test's list
// through g_wiped, which must be set before a wipe is observed. It copies the bytes, as the buffer
// need not outlive the call.
void RecordWipe(const unsigned char* bytes, std::size_t size) {
  g_wiped->emplace_back(bytes, bytes + size);
}

TEST(ClientLogin, PasswordCopyIsZeroOnEveryWayOut) {
  Slapd& server = Slapd::Shared();
  std::vector<std::vector<unsigned char>> wiped;
  // Set before the observer is installed, because RecordWipe uses the pointer unchecked.
  g_wiped = &wiped;
  SecretCopy::setWipeObserver(&RecordWipe);
  LDAPClient client(VORConstString(server.host()), VORConstString(""), server.port(), 3);
  const std::string right = server.root_pw();
  // Six bytes longer than the right password, so the two records below can be told apart by their
  // size.
  const std::string wrong = "wrong-" + right;
  EXPECT_EQ(
      client.login(VORConstString(server.root_dn()), VORASNCBuffer(right.data(), right.size())), 0);
  // Ends the first session, so that the second login starts without one.
  client.logout(true);
  EXPECT_THROW(
      client.login(VORConstString(server.root_dn()), VORASNCBuffer(wrong.data(), wrong.size())),
      VORDIRException);
  // The observer goes before the pointer it uses, and both go before `client` and `wiped` are
  // destroyed.
  SecretCopy::setWipeObserver(nullptr);
  g_wiped = nullptr;
  // Fatal, since the lines below index both records.
  ASSERT_EQ(wiped.size(), 2u);
  // The password's length plus one: the copy includes a terminating zero byte, and every byte must
  // already be zero when the observer sees it.
  EXPECT_EQ(wiped[0], std::vector<unsigned char>(right.size() + 1, 0));
  EXPECT_EQ(wiped[1], std::vector<unsigned char>(wrong.size() + 1, 0));
  EXPECT_FALSE(client.hasSession());
  EXPECT_EQ(client.getErrno(), 49);
}

TEST(ClientLogin, UriHostOpensASessionWithoutBind) {
  Slapd& server = Slapd::Shared();
  // The host name "URI" stands for no server of its own: login succeeds without one, and the
  // search below takes its server from the URL.
  LDAPClient client(VORConstString("URI"), VORConstString(""), 389, 3);
  EXPECT_EQ(client.login(nullptr, nullptr), 0);
  EXPECT_TRUE(client.hasSession());
  std::string url = server.url() +
                    "/cn=Quarn%20Root%20CA,ou=PKI,dc=example,dc=com?authorityRevocationList;binary";
  // The return value is the number of entries found.
  EXPECT_EQ(client.searchByURI(VORString(url), 0), 1);
}

// ---- The results model over a real result ----------------------------------------

TEST(ResultsModel, CopiesEntriesDnAndValues) {
  Slapd& server = Slapd::Shared();
  LDAPClient client(VORConstString(server.host()), VORConstString(""), server.port(), 3);
  client.login(nullptr, nullptr);
  // The attribute list is made of writable char pointers and ends with a null pointer, so the
  // names are arrays and not literals.
  char cn[] = "cn";
  char uc[] = "userCertificate";
  char* attrs[] = {cn, uc, nullptr};
  // Must find the entry before the results object is built, as its constructor throws when there
  // are none.
  ASSERT_EQ(client.search(pki::kCarolDn, 0, "(objectClass=*)", attrs, 0), 1);
  LDAPSearchResults results(client);
  ASSERT_EQ(results.size(), 1u);
  LDAPEntry* entry = results.next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(results.next(), nullptr);
  // Asking again past the end still gives null and does not start over.
  EXPECT_EQ(results.next(), nullptr);

  // The entry's own name is kept like an attribute under the key "dn", and keys are looked up
  // without regard to case.
  std::vector<const LDAPValue*> dn = entry->values("DN");
  ASSERT_EQ(dn.size(), 1u);
  EXPECT_EQ(dn[0]->str(), pki::kCarolDn);
  EXPECT_TRUE(dn[0]->isText());
  std::vector<const LDAPValue*> name = entry->values("cn");
  ASSERT_EQ(name.size(), 1u);
  EXPECT_EQ(name[0]->str(), "Carol Cole");
  EXPECT_TRUE(name[0]->isText());
  // The server names the values with the binary transfer option.
  EXPECT_EQ(entry->count("userCertificate"), 0u);
  std::vector<const LDAPValue*> certs = entry->values("userCertificate;binary");
  ASSERT_EQ(certs.size(), 2u);
  // Built from data() and size(), since DER may contain zero bytes and cannot be read as a C
  // string.
  EXPECT_EQ(std::vector<uint8_t>(certs[0]->data(), certs[0]->data() + certs[0]->size()),
            Pki().Read("carol-1.der"));
  EXPECT_EQ(certs[1]->size(), Pki().Read("carol-2.der").size());
  EXPECT_FALSE(certs[1]->isText());
  // The entries were read once; the model no longer needs the result.
  client.releaseLastResult();
  // Read through a pointer taken before the release, so the value's bytes must belong to the model
  // and not to the library's result.
  EXPECT_EQ(certs[1]->size(), Pki().Read("carol-2.der").size());

  results.rewind();
  // The same pointer as before: rewind moves the position back and does not build the entries
  // anew.
  EXPECT_EQ(results.next(), entry);
  // Unlike the end of a walk, this drops the entries, so next() finds nothing from here on.
  results.erase();
  EXPECT_EQ(results.next(), nullptr);
}

TEST(ResultsModel, NothingFoundThrows) {
  Slapd& server = Slapd::Shared();
  LDAPClient client(VORConstString(server.host()), VORConstString(""), server.port(), 3);
  client.login(nullptr, nullptr);
  // The entry exists but does not match the filter, so the search succeeds with a count of 0. A
  // missing base entry would be a failed search instead.
  ASSERT_EQ(client.search(pki::kDaveDn, 0, "(userCertificate=*)", nullptr, 0), 0);
  try {
    LDAPSearchResults results(client);
    FAIL() << "no exception";
  } catch (const VORDIRException&) {
    // The directory exception has its own handler, placed first, so that it cannot pass for the
    // plain VORException expected below.
    FAIL() << "a directory exception";
  } catch (const VORException& e) {
    // No directory error lies behind this exception, so its number is 0 and the text alone tells
    // what happened.
    EXPECT_EQ(e.getError(), 0);
    EXPECT_EQ(e.getMessage().str(), "LDAPSearchResults: zero entries found.");
  }
}

// ---- A server that goes away --------------------------------------------------------

class ManagerServerDown : public ::testing::Test {
 protected:
  // A server of the test's own, because these tests stop or restart it and the shared one serves
  // other tests.
  void SetUp() override { ASSERT_TRUE(server_.Start()); }
  Slapd server_;
};

TEST_F(ManagerServerDown, OneRetryWithANewLoginThenThePolicy) {
  for (int policy : {0, 2}) {
    SCOPED_TRACE(policy);
    // The first round ends with the server stopped, so the second has to start it again.
    if (!server_.running()) {
      ASSERT_TRUE(server_.Start());
    }
    LDAPDIRManager m(Record(server_, policy));
    // Opens the session that the outage then breaks; without it there would be no old connection
    // to lose and nothing to retry.
    std::unique_ptr<VORASNCRLContainer> first(m.getCRLs(Name(pki::kIssuingCaDn)));
    ASSERT_EQ(first->size(), 1u);
    LDAP* old_session = m.client()->session();
    ASSERT_NE(old_session, nullptr);
    server_.Stop();

    // Begins after the first retrieval, so its login does not enter the counts below.
    HostTraceCapture trace;
    try {
      std::unique_ptr<VORASNCRLContainer> second(m.getCRLs(Name(pki::kIssuingCaDn)));
      // Reached when the retrieval returned, which only policy 2 may allow here, and then with an
      // empty container.
      EXPECT_NE(policy, 0) << "policy 0 passes the failed login on";
      EXPECT_EQ(second->size(), 0u);
    } catch (const VORDIRException& e) {
      EXPECT_EQ(policy, 0);
      EXPECT_EQ(e.getError(), 576002) << e.what();
    }
    std::vector<std::string> retry;
    for (const std::string& text : trace.Diagnostics()) {
      if (text.find("Retrying.") != std::string::npos) retry.push_back(text);
    }
    // One retry and no more; fatal because the text is read through retry[0].
    ASSERT_EQ(retry.size(), 1u);
    bool matches = false;
    // The lost connection may be reported as 81 (server down) or 91 (connect error), so both are
    // allowed. The rest of the text, including the library's message for that code, must match
    // exactly.
    for (int code : {81, 91}) {
      matches |= retry[0] == "Error(" + std::to_string(code) + ") from ldap_search().  " +
                                 ldap_err2string(code) + "  Retrying.";
    }
    EXPECT_TRUE(matches) << retry[0];
    // Exactly one new login, which failed.
    std::vector<std::string> entries = trace.Texts(0x100, 0x80000000UL);
    // Compares whole texts, so only the manager's own "login" record counts; the client's
    // "LDAPClient::login()" is a different one.
    EXPECT_EQ(std::count(entries.begin(), entries.end(), "login"), 1);
    EXPECT_FALSE(m.client()->hasSession());
    // The code left in the client comes from the failed new login, and it too may be either of the
    // two.
    int code = m.client()->getErrno();
    EXPECT_TRUE(code == 81 || code == 91) << code;
  }
}

TEST_F(ManagerServerDown, ServerBackAfterRetryIsUsedAgain) {
  // Under policy 2 a failed retry would give an empty container and no exception, so the
  // comparison of the lists at the end is what proves that it worked.
  LDAPDIRManager m(Record(server_, 2));
  ASSERT_EQ(std::unique_ptr<VORASNCRLContainer>(m.getCRLs(Name(pki::kIssuingCaDn)))->size(), 1u);
  // The manager keeps the host and port from its record, so the server has to come back at the
  // same address.
  ASSERT_TRUE(server_.Restart());
  // The old session's connection is gone; the retry logs in again and finds
  // the lists on the restarted server.
  HostTraceCapture trace;
  std::unique_ptr<VORASNCRLContainer> again(m.getCRLs(Name(pki::kIssuingCaDn)));
  EXPECT_EQ(Ders(*again), std::vector<Der>{File("issuing-crl.der")});
}

TEST_F(ManagerServerDown, UrlSearchIsNotRetried) {
  LDAPDIRManager m(Record(server_, 2));
  std::string url =
      server_.url() +
      "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary";
  // Shows that the URL is good while the server runs, so the empty container further down is due
  // to the outage alone.
  ASSERT_EQ(std::unique_ptr<VORASNCRLContainer>(m.getViaURI(VORString(url)))->size(), 1u);
  server_.Stop();
  HostTraceCapture trace;
  std::unique_ptr<VORASNCRLContainer> none(m.getViaURI(VORString(url)));
  EXPECT_EQ(none->size(), 0u);
  std::vector<std::string> diagnostics = trace.Diagnostics();
  // One failed search leaves one record; a second attempt would add to it.
  ASSERT_EQ(diagnostics.size(), 1u);
  // The match starts after the error number, so it does not depend on which code the library
  // reports.
  EXPECT_NE(diagnostics[0].find(") from ldap_url_search_st().  "), std::string::npos)
      << diagnostics[0];
  EXPECT_EQ(diagnostics[0].find("Retrying."), std::string::npos);
}

}  // namespace
}  // namespace quarn::test

namespace quarn::test {
namespace {

// Entry and exit records nest like the calls: every exit closes the latest
// open entry with the same text, also on the way out by an exception.
void ExpectNested(const std::vector<VORTraceRecord>& records) {
  // Used as a stack of the calls still running. Entries a and b followed by exits b and a pass;
  // exit a straight after entry b fails, as the latest open text is b.
  std::vector<std::string> open;
  for (const VORTraceRecord& r : records) {
    // Records of other components may lie in between and do not take part in the nesting.
    if (r.component != 0x100) continue;
    if (r.level == 0x80000000UL) {
      EXPECT_FALSE(r.file.empty()) << r.text;
      EXPECT_GT(r.line, 0) << r.text;
      open.push_back(r.text);
    } else if (r.level == 0x40000000UL) {
      EXPECT_TRUE(r.file.empty()) << r.text;
      EXPECT_EQ(r.line, 0) << r.text;
      // Fatal, so that back() and pop_back() are not reached with an empty stack.
      ASSERT_FALSE(open.empty()) << "exit without entry: " << r.text;
      EXPECT_EQ(open.back(), r.text);
      open.pop_back();
    }
  }
  EXPECT_TRUE(open.empty()) << "unclosed: " << (open.empty() ? "" : open.back());
}

TEST(ManagerTrace, EntryAndExitRecordsNestOnEveryWayOut) {
  Slapd& server = Slapd::Shared();
  HostTraceCapture trace;
  {
    // Both managers live in this inner block, so their destructors have run and left their records
    // before the records are read.
    LDAPDIRManager bad(Record(server, 0, 1, server.root_dn(), "not the password"));
    // Here the calls are left by an exception, and their exit records must still come in the right
    // order.
    EXPECT_THROW(bad.validateConnection(), VORDIRException);
    LDAPDIRManager good(Record(server));
    // The temporary pointer frees the container at once; only the trace of the call matters.
    std::unique_ptr<VORASNCRLContainer>(good.getARLs(Name(pki::kRootCaDn)));
  }
  std::vector<VORTraceRecord> records = trace.Records();
  ExpectNested(records);
  std::vector<std::string> entries = trace.Texts(0x100, 0x80000000UL);
  for (const char* text : {"commonCtor", "LDAPClient(127.0.0.1 , ", "validateConnection", "login",
                           "LDAPClient::login", "getARLs", "getRevocationLists", "doSearch",
                           "LDAPSearchResults::LDAPSearchResults(LDAPClient & client)", "erase",
                           "~LDAPDIRManager", "~LDAPClient()", "LDAPClient::logout()"}) {
    bool found = false;
    // Compares beginnings, because many of the texts go on with arguments such as a host or a DN.
    for (const std::string& e : entries) found |= e.rfind(text, 0) == 0;
    EXPECT_TRUE(found) << text;
  }
  // The client's login record shows the bind DN in parentheses. `bad` leaves the form with the DN
  // and the anonymous `good` the empty one.
  std::string user_login = "LDAPClient::login(" + server.root_dn() + ")";
  EXPECT_NE(std::find(entries.begin(), entries.end(), user_login), entries.end());
  EXPECT_NE(std::find(entries.begin(), entries.end(), "LDAPClient::login()"), entries.end());
  // getARLs asks for both kinds of list, each with and without the binary option, in one filter.
  // The DN appears with its attribute types in upper case, as the name object writes them.
  std::string search = std::string("LDAPClient::search( -b ") +
                       "CN=Quarn Root CA,OU=PKI,DC=example,DC=com  "
                       "(|(authorityRevocationList;binary=*)(authorityRevocationList=*)"
                       "(certificateRevocationList;binary=*)(certificateRevocationList=*)) )";
  EXPECT_NE(std::find(entries.begin(), entries.end(), search), entries.end());
}

}  // namespace
}  // namespace quarn::test
