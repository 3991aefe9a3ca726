// Retrieval by URL from a directory whose suffix names its own host in dc=
// components, with revocation lists held in their own attribute and in the
// hexadecimal text form of a description.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "ldapdirmanager.h"
#include "plugin_test_util.h"
#include "tests/support/hex.h"
#include "tests/support/slapd_fixture.h"
#include "tools/quarn/codec.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

using Der = std::vector<uint8_t>;

// A suffix whose dc= components spell 127.0.0.1.
constexpr char kSuffix[] = "dc=127,dc=0,dc=0,dc=1";
constexpr char kListsDn[] = "cn=Lists,dc=127,dc=0,dc=0,dc=1";

// Keeps one private server for the whole suite, because the shared one has a different suffix. The
// tests only read from it, so they can run in any order.
class ManagerDcHost : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const Der crl = Pki().Read("issuing-crl.der");
    const Der root_crl = Pki().Read("root-crl.der");
    const Der arl = Pki().Read("issuing-arl.der");
    const Der junk = Pki().Read("not-der.bin");
    // The descriptions differ in the case of their marker and of their hex digits. The "{asn}"
    // value repeats the list already held in the attribute, so taking it by mistake would show up
    // as a fourth result.
    std::string ldif = std::string("dn: ") + kListsDn +
                       "\n"
                       "objectClass: cRLDistributionPoint\n"
                       "objectClass: extensibleObject\n"
                       "cn: Lists\n"
                       "certificateRevocationList;binary:: " +
                       tool::Base64Encode(crl.data(), crl.size()) +
                       "\n"
                       "description: {ASN}" +
                       ToHex(root_crl, HexCase::kUpper) +
                       "\n"
                       "description: {Asn}" +
                       ToHex(arl, HexCase::kLower) +
                       "\n"
                       "description: {asn}" +
                       ToHex(crl, HexCase::kLower) +
                       "\n"
                       "description: a plain description\n"
                       "jpegPhoto:: " +
                       tool::Base64Encode(junk.data(), junk.size()) + "\n";
    SlapdOptions options;
    options.suffix = kSuffix;
    options.load_pki = false;
    options.extra_ldif = {ldif};
    server_ = new Slapd(options);
    ASSERT_TRUE(server_->Start());
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }

  // The host "URI" and port 389 are not those of the test server; the tests reach it through the
  // URL they pass to getViaURI. Only the error policy varies.
  VORDIRConnectInfo::LDAP Record(int policy) const {
    return VORDIRConnectInfo::LDAP(VORString("URI"), 389, VORString(""), VORBuffer(), 1, policy,
                                   VORString(""));
  }

  static Slapd* server_;
};
Slapd* ManagerDcHost::server_ = nullptr;

// Keeps the container's order, so comparing the result checks count and order as well as content.
template <typename Container>
std::vector<Der> Ders(const Container& c) {
  std::vector<Der> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back(DerOf(*c.at(i)));
  return out;
}

TEST_F(ManagerDcHost, HostlessUrlIsSearchedAtTheHostOfItsDcComponents) {
  LDAPDIRManager m(Record(0));
  // No host before the port: the client puts "127.0.0.1" from the DN there.
  std::string url = "ldap://:" + std::to_string(server_->port()) + "/" + kListsDn +
                    "?certificateRevocationList;binary";
  // Must exist before the call, since the searched URL is read back from the records it captures.
  HostTraceCapture trace;
  std::unique_ptr<VORASNCRLContainer> lists(m.getViaURI(VORString(url)));
  EXPECT_EQ(Ders(*lists), std::vector<Der>{Pki().Read("issuing-crl.der")});
  std::string searched =
      "LDAPClient::searchByURI(ldap://127.0.0.1:" + std::to_string(server_->port()) + "/" +
      kListsDn + "?certificateRevocationList;binary )";
  std::vector<std::string> entries = trace.Texts(0x100, 0x80000000UL);
  EXPECT_NE(std::find(entries.begin(), entries.end(), searched), entries.end());
}

TEST_F(ManagerDcHost, UrlWalkTakesEveryDecodableValue) {
  LDAPDIRManager m(Record(0));
  // Names no attribute, unlike the URL in the test above, so the values to decode are looked for
  // across the whole entry.
  std::string url = server_->url() + "/" + kListsDn;
  std::unique_ptr<VORASNCRLContainer> lists(m.getViaURI(VORString(url)));
  // In attribute-name order: the CRL attribute, then the descriptions in
  // their own order; "{asn}", plain text, names, classes and the undecodable
  // photo are left out.
  EXPECT_EQ(Ders(*lists),
            (std::vector<Der>{Pki().Read("issuing-crl.der"), Pki().Read("root-crl.der"),
                              Pki().Read("issuing-arl.der")}));
}

TEST_F(ManagerDcHost, UrlErrorsFollowThePolicy) {
  // The suffix exists but this entry does not, so the search ends with result 32.
  std::string url = server_->url() + "/cn=Missing," + kSuffix;
  for (int policy : {0, 1, 2}) {
    SCOPED_TRACE(policy);
    LDAPDIRManager m(Record(policy));
    try {
      std::unique_ptr<VORASNCRLContainer> lists(m.getViaURI(VORString(url)));
      // Getting here means nothing was thrown, which is right for policies 1 and 2 only; they turn
      // the failure into an empty container.
      EXPECT_NE(policy, 0);
      EXPECT_EQ(lists->size(), 0u);
    } catch (const VORDIRException& e) {
      EXPECT_EQ(policy, 0);
      EXPECT_EQ(e.getError(), 576004);
      // A search from the end limited to position 0 is a prefix test, which leaves the rest of the
      // message free.
      EXPECT_EQ(e.getMessage().str().rfind(
                    "Error searching LDAP server by URI. ldap_url_search_st() rc=32. ", 0),
                0u)
          << e.what();
    }
  }
}

}  // namespace
}  // namespace quarn::test
