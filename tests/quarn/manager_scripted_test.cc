// The manager against a scripted server, for answers slapd will not give:
// certificate attributes holding the hexadecimal text form, the same list
// under both of its names, and a look at the bind request on the wire.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "ldapclient.h"
#include "ldapsearch.h"
#include "plugin_test_util.h"
#include "tests/support/hex.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

using Der = std::vector<uint8_t>;
using Attrs = std::vector<std::pair<std::string, std::vector<std::string>>>;

std::string Raw(const Der& d) { return std::string(d.begin(), d.end()); }

template <typename Container>
std::vector<Der> Ders(const Container& c) {
  std::vector<Der> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back(DerOf(*c.at(i)));
  return out;
}

constexpr char kDn[] = "cn=Scripted CA,o=Example";

// A server that accepts one bind and answers one search with one entry.
class ManagerScripted : public ::testing::Test {
 protected:
  void Serve(const Attrs& attrs) {
    ScriptedServer::Script& s = server_.OnConnection();
    s.Expect(kOpBind).Reply(0, 0x61, 0).Expect(kOpSearch);
    s.SendFor(1, [attrs](int id) { return ber_bytes::Entry(id, kDn, attrs); });
    s.Reply(1, 0x65, 0);
    ASSERT_TRUE(server_.Start());
  }
  std::unique_ptr<VORDIRManager> Manager(int selector = 1) {
    EXPECT_TRUE(plugin_.loaded());
    return plugin_.Make(VORDIRConnectInfo::LDAP(VORString(server_.host()), server_.port(),
                                                VORString(""), VORBuffer(), selector, 0,
                                                VORString("")));
  }
  VORASNx500Name Name() const { return VORASNx500Name(VORString(kDn)); }

  ScriptedServer server_;
  PluginLibrary plugin_;
};

TEST_F(ManagerScripted, HexTextInACertificateAttribute) {
  const Der root = Pki().Read("root-ca.der");
  const Der issuing = Pki().Read("issuing-ca.der");
  Serve({{"cACertificate",
          {"{ASN}" + ToHex(root, HexCase::kUpper), Raw(issuing),
           "{asn}" + ToHex(root, HexCase::kUpper), "not a certificate",
           "{Asn}" + ToHex(issuing, HexCase::kUpper)}}});
  std::unique_ptr<VORASNCertificateContainer> certs(Manager()->getCACertificates(Name()));
  EXPECT_EQ(Ders(*certs), (std::vector<Der>{root, issuing, issuing}));
}

TEST_F(ManagerScripted, UndecodableHexByNameThrows) {
  Serve({{"cACertificate", {"{ASN}3000"}}});
  std::unique_ptr<VORDIRManager> m = Manager();
  EXPECT_THROW(std::unique_ptr<VORASNCertificateContainer>(m->getCACertificates(Name())),
               VORASNException);
}

TEST_F(ManagerScripted, SameListUnderBothNamesComesTwice) {
  const Der crl = Pki().Read("issuing-crl.der");
  Serve({{"certificateRevocationList;binary", {Raw(crl)}},
         {"certificateRevocationList", {Raw(crl)}}});
  std::unique_ptr<VORASNCRLContainer> lists(Manager()->getCRLs(Name()));
  EXPECT_EQ(Ders(*lists), (std::vector<Der>{crl, crl}));
}

TEST_F(ManagerScripted, PlainCertificateNameWinsOverBinaryOption) {
  const Der alice = Pki().Read("alice.der");
  const Der bob = Pki().Read("bob.der");
  Serve({{"userCertificate", {Raw(alice)}}, {"userCertificate;binary", {Raw(bob)}}});
  std::unique_ptr<VORASNCertificateContainer> certs(Manager()->getUserCertificates(Name()));
  EXPECT_EQ(Ders(*certs), std::vector<Der>{alice});
}

TEST(ManagerPolicyScripted, MissingBindDnIsNoMissingEntry) {
  // A server that refuses the bind with "no such object": under policy 1
  // that is a failed login, not an empty result.
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  for (int policy : {1, 2}) {
    SCOPED_TRACE(policy);
    ScriptedServer server;
    server.OnConnection().Expect(kOpBind).Reply(0, 0x61, 32, "o=Example");
    ASSERT_TRUE(server.Start());
    std::unique_ptr<VORDIRManager> m = plugin.Make(VORDIRConnectInfo::LDAP(
        VORString(server.host()), server.port(), VORString("cn=Nobody,o=Example"),
        BufferOf("secret"), 1, policy, VORString("")));
    try {
      std::unique_ptr<VORASNCRLContainer> lists(m->getCRLs(VORASNx500Name(VORString(kDn))));
      EXPECT_EQ(policy, 2) << "the refused login was absorbed";
      EXPECT_EQ(lists->size(), 0u);
    } catch (const VORDIRException& e) {
      EXPECT_EQ(policy, 1);
      EXPECT_EQ(e.getError(), 576009);
    }
  }
}

// The version field of the first bind request (RFC 4511 section 4.2):
// SEQUENCE { INTEGER id, [APPLICATION 0] { INTEGER version, ... } }.
int BindVersion(const Bytes& message) {
  std::size_t i = 0;
  auto skip_header = [&](std::size_t* at) {
    ++*at;  // tag
    uint8_t len = message.at((*at)++);
    if (len & 0x80) *at += len & 0x7f;
  };
  skip_header(&i);         // LDAPMessage
  skip_header(&i);         // messageID tag and length
  i += message.at(i - 1);  // messageID value
  if (message.at(i) != 0x60) return -1;
  skip_header(&i);  // BindRequest
  if (message.at(i) != 0x02) return -1;
  skip_header(&i);
  return message.at(i);
}

TEST(ManagerWire, SelectorOnePutsVersionThreeOnTheWire) {
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  for (int selector : {1, 0, 2}) {
    SCOPED_TRACE(selector);
    ScriptedServer server;
    server.OnConnection().Expect(kOpBind).Reply(0, 0x61, 0);
    ASSERT_TRUE(server.Start());
    std::unique_ptr<VORDIRManager> m =
        plugin.Make(VORDIRConnectInfo::LDAP(VORString(server.host()), server.port(), VORString(""),
                                            VORBuffer(), selector, 0, VORString("")));
    EXPECT_TRUE(m->validateConnection());
    ASSERT_TRUE(server.WaitForCount(kOpBind, 1, 5000));
    std::vector<ReceivedRequest> got = server.Received();
    ASSERT_FALSE(got.empty());
    EXPECT_EQ(BindVersion(got[0].bytes), selector == 1 ? 3 : 2);
    // validateConnection unbinds.
    EXPECT_TRUE(server.WaitForCount(kOpUnbind, 1, 5000));
  }
}

}  // namespace
}  // namespace quarn::test

namespace quarn::test {
namespace {

TEST(ResultsScripted, NamesOfOneKeyExactBytesAndTextFlags) {
  ScriptedServer server;
  ScriptedServer::Script& s = server.OnConnection();
  s.Expect(test::kOpBind).Reply(0, 0x61, 0).Expect(test::kOpSearch);
  s.SendFor(1, [](int id) {
    return ber_bytes::Entry(id, "o=x",
                            {{"cn", {"abc"}},
                             {"CN", {"second"}},
                             {"jpegPhoto", {std::string("a\x80z", 3)}},
                             {"description", {"tab\there", ""}}});
  });
  s.Reply(1, 0x65, 0);
  ASSERT_TRUE(server.Start());

  LDAPClient client(VORConstString(server.host()), VORConstString(""), server.port(), 3);
  client.login(nullptr, nullptr);
  ASSERT_EQ(client.search("o=x", 0, "(objectClass=*)", nullptr, 0), 1);
  LDAPSearchResults results(client);
  LDAPEntry* entry = results.next();
  ASSERT_NE(entry, nullptr);
  EXPECT_EQ(results.next(), nullptr);

  struct Row {
    const char* name;
    std::vector<std::string> bytes;  // exact, no terminating byte
    std::vector<bool> text;
  } rows[] = {
      {"dn", {"o=x"}, {true}},
      // A byte with the high bit set is no text.
      {"jpegphoto", {std::string("a\x80z", 3)}, {false}},
      // A tab is no text either; an empty value is text.
      {"description", {"tab\there", ""}, {false, true}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::string> got;
    std::vector<bool> text;
    for (const LDAPValue* v : entry->values(row.name)) {
      got.push_back(v->str());
      text.push_back(v->isText());
    }
    EXPECT_EQ(got, row.bytes);
    EXPECT_EQ(text, row.text);
  }
  // 'cn' and 'CN' are one key: counting either form gives both values.  (The
  // library answers a request for "CN" with the first attribute that matches
  // without regard to case, so which bytes the second holds is its choice.)
  EXPECT_EQ(entry->count("cn"), 2u);
  EXPECT_EQ(entry->count("CN"), 2u);
  std::vector<const LDAPValue*> names = entry->values("Cn");
  ASSERT_EQ(names.size(), 2u);
  EXPECT_EQ(names[0]->str(), "abc");
}

// ZOT_LDAP_TIMEOUT bounds the login and the searches: a server that stops
// answering fails the retrieval through the error policy instead of holding
// it for ever.
TEST(ManagerTimeout, AServerThatStopsAnsweringFailsTheRetrievalInTime) {
  struct Row {
    const char* what;
    bool answer_bind;
    int policy;
    int thrown;  // 0: an empty container
  } rows[] = {
      {"bind never answered", false, 0, 576002},
      {"search never answered", true, 0, 576004},
      {"search never answered, policy 2", true, 2, 0},
  };
  setenv("ZOT_LDAP_TIMEOUT", "1", 1);
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    ScriptedServer server;
    ScriptedServer::Script& s = server.OnConnection();
    s.Expect(kOpBind);
    if (row.answer_bind) s.Reply(0, 0x61, 0).Expect(kOpSearch);
    ASSERT_TRUE(server.Start());
    std::unique_ptr<VORDIRManager> m =
        plugin.Make(VORDIRConnectInfo::LDAP(VORString(server.host()), server.port(), VORString(""),
                                            VORBuffer(), 1, row.policy, VORString("")));
    auto start = std::chrono::steady_clock::now();
    int thrown = 0;
    std::string text;
    try {
      std::unique_ptr<VORASNCRLContainer> lists(m->getCRLs(VORASNx500Name(VORString(kDn))));
      EXPECT_EQ(lists->size(), 0u);
    } catch (const VORDIRException& e) {
      thrown = e.getError();
      text = e.getMessage().str();
    }
    EXPECT_EQ(thrown, row.thrown) << text;
    if (row.thrown == 576004) {
      EXPECT_NE(text.find("rc=85"), std::string::npos) << text;
    }
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(8));
  }
  unsetenv("ZOT_LDAP_TIMEOUT");
}

}  // namespace
}  // namespace quarn::test
