// The client's directory writes against slapd: an entry of the results model
// added, its attributes replaced, renamed and deleted.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "ldapclient.h"
#include "ldapsearch.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

VORBuffer Text(const std::string& s) { return VORBuffer(s.size() + 1, s.c_str()); }

// The values of one attribute of one entry, read back with a new search,
// each with its exact bytes (a certificate may well end in a zero byte).
std::vector<std::string> ReadBack(LDAPClient& client, const std::string& dn, const char* attr) {
  std::vector<std::string> out;
  char* attrs[] = {const_cast<char*>(attr), nullptr};
  if (client.search(dn.c_str(), 0, "(objectClass=*)", attrs, 0) != 1) return out;
  LDAPSearchResults results(client);
  LDAPEntry* entry = results.next();
  for (const LDAPValue* v : entry->values(attr)) out.push_back(v->str());
  return out;
}

TEST(ClientWrite, AddReplaceRenameDelete) {
  Slapd& server = Slapd::Shared();
  LDAPClient client(VORConstString(server.host()), VORConstString(""), server.port(), 3);
  if (client.functions().ldap_add_s == nullptr) {
    GTEST_SKIP() << "the built-in LDAP library has no update operations yet";
  }
  const std::string root_pw = server.root_pw();
  client.login(VORConstString(server.root_dn()), VORASNCBuffer(root_pw.data(), root_pw.size()));

  const std::string dn = "cn=Write Test,ou=People,dc=example,dc=com";
  const std::vector<uint8_t> cert = Pki().Read("alice.der");
  LDAPEntry entry;
  entry.insert("dn", Text(dn));
  entry.insert("objectClass", Text("inetOrgPerson"));
  entry.insert("cn", Text("Write Test"));
  entry.insert("cn", Text("Second Name"));
  entry.insert("sn", Text("Test"));
  entry.insert("userCertificate;binary", VORBuffer(cert.size(), cert.data()));
  ASSERT_TRUE(client.addEntry(entry, nullptr)) << client.getErrno();
  EXPECT_EQ(ReadBack(client, dn, "cn"), (std::vector<std::string>{"Write Test", "Second Name"}));
  std::vector<std::string> stored = ReadBack(client, dn, "userCertificate;binary");
  ASSERT_EQ(stored.size(), 1u);
  EXPECT_EQ(stored[0], std::string(cert.begin(), cert.end()));

  // Adding it again fails with "already exists" and throws nothing.
  EXPECT_FALSE(client.addEntry(entry, dn.c_str()));
  EXPECT_EQ(client.getErrno(), 68);

  LDAPEntry change;
  change.insert("description", Text("replaced"));
  ASSERT_TRUE(client.modifyEntry(change, dn.c_str())) << client.getErrno();
  EXPECT_EQ(ReadBack(client, dn, "description"), std::vector<std::string>{"replaced"});

  // A flag byte of 2 keeps the old RDN value.
  const std::string renamed = "cn=Renamed,ou=People,dc=example,dc=com";
  ASSERT_TRUE(client.modifyRDN(dn.c_str(), "cn=Renamed", 2)) << client.getErrno();
  std::vector<std::string> names = ReadBack(client, renamed, "cn");
  EXPECT_NE(std::find(names.begin(), names.end(), "Write Test"), names.end());

  ASSERT_TRUE(client.deleteEntry(renamed.c_str())) << client.getErrno();
  EXPECT_FALSE(client.deleteEntry(renamed.c_str()));
  EXPECT_EQ(client.getErrno(), 32);
}

}  // namespace
}  // namespace quarn::test
