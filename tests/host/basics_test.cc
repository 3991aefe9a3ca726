// Strings, buffers, hex, exceptions, connection records and the manager base.
#include <gtest/gtest.h>

#include <cstring>
#include <memory>
#include <sstream>
#include <string>

#include "vorhost.h"

namespace {

TEST(HostString, EditingAndSearching) {
  VORString s("ldap:///o=x,DC=Example,dc=com?cACertificate");
  EXPECT_EQ(s.find_ignorecase("dc="), 12u);
  // The match at 12 begins before the start position 13, so the search goes on to the lower-case
  // one at 23. Starting at 24 is already past its first letter and finds nothing.
  EXPECT_EQ(s.find_ignorecase("DC=", 13), 23u);
  EXPECT_EQ(s.find_ignorecase("dc=", 24), VORString::npos);
  // An empty search text matches at the start position itself, and a start beyond the end gives
  // npos.
  EXPECT_EQ(s.find_ignorecase("", 5), 5u);
  EXPECT_EQ(s.find_ignorecase("x", 1000), VORString::npos);
  EXPECT_EQ(s.find('?'), 29u);

  VORString t(s, 12, VORString::npos);
  EXPECT_EQ(t, "DC=Example,dc=com?cACertificate");
  EXPECT_EQ(VORString(s, 12, 10), "DC=Example");
  // A start beyond the end gives an empty string, where std::string would throw.
  EXPECT_EQ(VORString(s, 999), "");

  VORString u("ldap:///x");
  // Offset 7 lies between the second and third slash, which is where a host belongs in a URL
  // without one.
  u.insert(7, "host.example");
  EXPECT_EQ(u, "ldap://host.example/x");
  u.erase(7, 5);
  EXPECT_EQ(u, "ldap://example/x");
  u.erase(14);
  EXPECT_EQ(u, "ldap://example");
  u += "/";
  u += 'y';
  // push_back returns the string so that calls can be chained, and append takes just one of the
  // two characters offered.
  u.push_back('z').append("!!", 1);
  EXPECT_EQ(u, "ldap://example/yz!");
  EXPECT_EQ(u.compare("ldap://example/yz!"), 0);
  EXPECT_LT(VORString("a").compare("b"), 0);
  EXPECT_EQ(std::strlen(u.c_str()), u.length());
}

TEST(HostString, AsCStringFillsAndTerminates) {
  VORString s("abcdef");
  char buf[8];
  // The filler makes a missing terminator visible: without it the first comparison would see
  // "cdeXX" and more, not "cde".
  std::memset(buf, 'X', sizeof buf);
  // The arguments are the most characters to copy and then the start. The result doesn't count the
  // terminator, which needs one more byte, so 7 is the largest count that fits this buffer.
  EXPECT_EQ(s.asCString(buf, 3, 2), 3u);
  EXPECT_STREQ(buf, "cde");
  EXPECT_EQ(s.asCString(buf, 7, 4), 2u);  // only two left
  EXPECT_STREQ(buf, "ef");
  EXPECT_EQ(s.asCString(buf, 7, 99), 0u);
  EXPECT_STREQ(buf, "");
  std::ostringstream out;
  s.display(out);
  out << VORConstString("!") << VORString(nullptr);
  EXPECT_EQ(out.str(), "abcdef!");
}

TEST(HostString, ConstStringIsAReadOnlyView) {
  VORConstString c("URI");
  const VORString& asString = c;
  EXPECT_EQ(asString, "URI");
  EXPECT_EQ(c.compare("URI"), 0);
  EXPECT_EQ(c.find_ignorecase("ri"), 1u);
  EXPECT_EQ(VORConstString(VORString("hello"), 1, 3).toString(), "ell");
  // The explicit length keeps the zero byte and what follows it; a plain C string would end after
  // the first letter.
  VORString embedded("a\0b", 3);
  EXPECT_EQ(embedded.length(), 3u);
}

TEST(HostBuffer, CopiesAndViews) {
  unsigned char bytes[] = {0x30, 0x00, 0xff};
  VORBuffer b(sizeof bytes, bytes);
  bytes[0] = 0;
  EXPECT_EQ(b.getLength(), 3u);
  EXPECT_EQ(b.getValue()[0], 0x30) << "the buffer must own a copy";
  // The view points at the buffer's own memory, so it is valid only while that buffer lives
  // unchanged.
  VORASNCBuffer view = b.get();
  EXPECT_EQ(view.getValue(), b.getValue());
  EXPECT_EQ(view.getLength(), 3u);
  VORBuffer empty;
  // Even an empty buffer gives a usable pointer, so callers must test the length and not the
  // pointer.
  EXPECT_NE(empty.getValue(), nullptr);
  EXPECT_EQ(empty.getLength(), 0u);
  VORBuffer copy = b;
  EXPECT_EQ(copy, b);
  // Wiping the copy must leave the source at three bytes, which shows that the two don't share
  // storage.
  copy.wipe();
  EXPECT_EQ(copy.getLength(), 0u);
  EXPECT_EQ(b.getLength(), 3u);
}

// Refused text gives an empty buffer and no exception, so the result alone can't tell bad input
// from empty input. "0x30" has an even length and is refused for its 'x'.
TEST(HostUtility, HexStringToBinary) {
  struct Row {
    const char* hex;
    std::string bytes;  // empty: refused
  };
  const Row rows[] = {
      {"3000", std::string("\x30\x00", 2)},
      {"DEADbeef", "\xde\xad\xbe\xef"},
      {"", ""},
      {"300", ""},    // odd length
      {"30 00", ""},  // separator
      {"3g00", ""},   // not hex
      {"0x30", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.hex);
    VORBuffer b = VORUtility::hexStringToBinary(row.hex);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(b.getValue()), b.getLength()), row.bytes);
  }
  const unsigned char raw[] = {0x00, 0xab, 0x7f};
  EXPECT_EQ(VORUtility::binaryToHexString(VORASNCBuffer(raw, sizeof raw)), "00AB7F");
}

TEST(HostException, CopiesCarryEverythingAndCatchByBase) {
  VORDIRException original("ldapclient.cc", 42, 576009, "Cannot bind to LDAP server, x");
  VORDIRException copy = original;
  // Every field starts out different from the original, so one that assignment forgot would show
  // up below.
  VORDIRException assigned("other.cc", 1, 1, "other");
  assigned = original;
  for (const VORDIRException* e : {&copy, &assigned}) {
    EXPECT_STREQ(e->getFile(), "ldapclient.cc");
    EXPECT_EQ(e->getLine(), 42);
    EXPECT_EQ(e->getError(), 576009);
    EXPECT_EQ(e->getMessage(), "Cannot bind to LDAP server, x");
    EXPECT_NE(std::string(e->what()).find("576009"), std::string::npos);
  }
  try {
    throw copy;
  } catch (const VORException& e) {
    EXPECT_NE(dynamic_cast<const VORDIRException*>(&e), nullptr);
    EXPECT_EQ(e.getError(), 576009);
  }
  try {
    throw VORException(__FILE__, __LINE__, 0,
                       std::string("LDAPSearchResults: zero entries found."));
  } catch (const std::exception& e) {
    EXPECT_NE(std::string(e.what()).find("zero entries found."), std::string::npos);
  }
}

TEST(HostConnectInfo, DuplicateIsADeepOwnedCopy) {
  const char pw[] = "secret";
  // The length 6 leaves out the terminating zero of the seven-byte array.
  auto* record = new VORDIRConnectInfo::LDAP("ldap.example", 1389, "cn=admin", VORBuffer(6, pw), 1,
                                             2, "/opt/driver.so");
  std::unique_ptr<VORDIRConnectInfo> base(record);
  std::unique_ptr<VORDIRConnectInfo> dup(base->duplicate());
  base.reset();  // the copy must not refer to the original
  // This must be an ASSERT, because the static_cast below is valid only for a record of this kind.
  ASSERT_TRUE(dup->isKindOf(VORDIRConnectInfo::LDAP::getClassName()));
  auto* ldap = static_cast<VORDIRConnectInfo::LDAP*>(dup.get());
  EXPECT_EQ(ldap->host, "ldap.example");
  EXPECT_EQ(ldap->port, 1389);
  EXPECT_EQ(ldap->userDN, "cn=admin");
  EXPECT_EQ(ldap->password, VORBuffer(6, pw));
  EXPECT_EQ(ldap->protocolVersion, 1);
  EXPECT_EQ(ldap->errorPolicy, 2);
  EXPECT_EQ(ldap->driverPath, "/opt/driver.so");
  EXPECT_TRUE(ldap->isKindOf("VORDIRConnectInfo"));
  EXPECT_FALSE(ldap->isKindOf("LDAPDIRManager"));
  EXPECT_EQ(VORDIRConnectInfo::LDAP::getClassName(), "VORDIRConnectInfo::LDAP");
}

// A record of another kind, as a host might pass by mistake.
class OtherRecord : public VORDIRConnectInfo {
 public:
  OtherRecord* duplicate() const override { return new OtherRecord(*this); }
};

// OtherRecord doesn't override isKindOf, so the base class answers and knows only its own name.
// Code given a base pointer can thus check the kind before casting.
TEST(HostConnectInfo, OtherKindsAreNotLdap) {
  OtherRecord other;
  EXPECT_FALSE(other.isKindOf(VORDIRConnectInfo::LDAP::getClassName()));
  EXPECT_TRUE(other.isKindOf("VORDIRConnectInfo"));
}

// The smallest manager: checks the base answers and the virtual order a
// host relies on (calls through base pointers reach the override).
class StubManager : public VORDIRManager {
 public:
  StubManager* duplicate() const override { return new StubManager(*this); }
  VORASNCertificateContainer* getCACertificates(const VORASNx500Name&) override {
    // The container owns its elements, and the caller owns the container; the test below puts such
    // a result in a unique_ptr.
    return new VORASNCertificateContainer(1);
  }
  VORASNCertificateContainer* getUserCertificates(const VORASNx500Name&) override {
    return nullptr;
  }
  VORASNCRLContainer* getARLs(const VORASNx500Name&) override { return nullptr; }
  VORASNCRLContainer* getCRLs(const VORASNx500Name&) override { return new VORASNCRLContainer(1); }
  VORASNCRLContainer* getViaURI(const VORString&) override { return nullptr; }
  bool validateConnection() override { return true; }
  bool isKindOf(const VORString& name) const override {
    // Handing other names to the base class keeps the object recognisable as a VORDIRManager too.
    return name == "StubManager" || VORDIRManager::isKindOf(name);
  }
  VORString getClassName() const override { return "StubManager"; }
};

TEST(HostManager, BaseAnswersForItsOwnName) {
  std::unique_ptr<VORDIRManager> m(new StubManager);
  EXPECT_TRUE(m->isKindOf("VORDIRManager"));
  EXPECT_TRUE(m->isKindOf("StubManager"));
  EXPECT_FALSE(m->isKindOf("LDAPDIRManager"));
  EXPECT_EQ(m->getClassName(), "StubManager");
  std::unique_ptr<VORDIRManager> d(m->duplicate());
  EXPECT_TRUE(d->validateConnection());
  std::unique_ptr<VORASNCRLContainer> crls(d->getCRLs(VORASNx500Name()));
  // Nothing found is an empty container here, not a null pointer, so it can be dereferenced
  // directly.
  EXPECT_TRUE(crls->empty());
}

}  // namespace
