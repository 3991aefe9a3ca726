// Value decoding, the text test, the modification arrays and the DC-to-host
// rewriting of the object layer: no server needed.
#include <gtest/gtest.h>

#include <sstream>
#include <string>
#include <vector>

#include "ldapclient.h"
#include "ldapdirmanager.h"
#include "ldapsearch.h"
#include "tests/support/hex.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

// Checks the object layer's value handling in memory: telling text from binary, decoding
// certificates, building modification arrays, rewriting DC components into hosts and reading LDIF
// text. Bytes go from the small builders below into an LDAPValue, then through an LDAPEntry into
// LdapModArray, which is where the lengths handed to libldap become visible. The client used here
// never gets a session, so its calls either work on entries in memory or have to refuse. Most
// tests run tables of rows, with SCOPED_TRACE naming the row that failed.
LDAPValue TextValue(const std::string& text) { return LDAPValue::copyOf(text.data(), text.size()); }
LDAPValue BinaryValue(const std::vector<uint8_t>& bytes) {
  return LDAPValue::copyOf(bytes.data(), bytes.size());
}

// Copies the encoding out by pointer and length, since DER may hold zero bytes. Comparing it with
// the input file shows that decoding kept the certificate byte for byte.
std::vector<uint8_t> Der(const VORASNObject& object) {
  const VORBuffer& der = object.getDEREncoding();
  return std::vector<uint8_t>(der.getValue(), der.getValue() + der.getLength());
}

// decodeValue has three outcomes, and two are covered here: true with the object filled, and false
// for a value that doesn't claim to be an object. The prefix is matched exactly as {ASN} or {Asn},
// while the hex digits after it may be in either case.
TEST(ResultsValueDecoding, TextAndBinaryForms) {
  const std::vector<uint8_t> cert = Pki().Read("alice.der");
  ASSERT_FALSE(cert.empty());
  struct Row {
    const char* note;
    LDAPValue value;
    bool accepted;
  } rows[] = {
      {"raw DER", BinaryValue(cert), true},
      {"{ASN} + upper-case hex", TextValue("{ASN}" + ToHex(cert, HexCase::kUpper)), true},
      {"{Asn} + lower-case hex", TextValue("{Asn}" + ToHex(cert, HexCase::kLower)), true},
      {"lower-case prefix is no prefix", TextValue("{asn}" + ToHex(cert, HexCase::kUpper)), false},
      {"upper-case ASN with other case", TextValue("{aSN}" + ToHex(cert, HexCase::kUpper)), false},
      {"plain text", TextValue("cn=Alice Able"), false},
      {"empty text", TextValue(""), false},
      {"prefix alone is cut short", TextValue("{AS"), false},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.note);
    // A new object for each row, so a certificate decoded by an earlier row can't satisfy the
    // comparison below.
    VORASNx509Certificate object(0);
    EXPECT_EQ(decodeValue(row.value, object), row.accepted);
    if (row.accepted) {
      EXPECT_EQ(Der(object), cert);
    }
  }
}

// The third outcome: a value that claims to be an object, by being binary or by carrying the whole
// prefix, throws when it can't be decoded. So "{ASN}" with nothing behind it throws, while the
// shorter "{AS" in the test above is plain text and returns false.
TEST(ResultsValueDecoding, UndecodableValuesThrow) {
  const std::vector<uint8_t> junk = Pki().Read("not-der.bin");
  ASSERT_FALSE(junk.empty());
  const std::vector<uint8_t> crl = Pki().Read("issuing-crl.der");
  struct Row {
    const char* note;
    LDAPValue value;
  } rows[] = {
      {"bytes that are no DER", BinaryValue(junk)},
      {"a CRL is no certificate", BinaryValue(crl)},
      {"{ASN} with bad hex", TextValue("{ASN}30zz")},
      {"{ASN} with nothing after it", TextValue("{ASN}")},
  };
  for (Row& row : rows) {
    SCOPED_TRACE(row.note);
    VORASNx509Certificate object(0);
    EXPECT_THROW(decodeValue(row.value, object), VORASNException);
  }
}

// Text means printable ASCII, space included; a tab, a line break, a zero or a byte from 0x80 up
// makes the value binary. Empty input counts as text. Rows with such bytes give their length
// explicitly, because a std::string built from the bare literal would end at the zero.
TEST(ResultsValueDecoding, TextTestFollowsCharacterClasses) {
  struct Row {
    std::string bytes;
    bool text;
  } rows[] = {
      {"", true},
      {"abc XYZ 019 !#$%&'()*+,-./:;<=>?@[\\]^_`{|}~", true},
      {"tab\there", false},
      {"line\nbreak", false},
      {std::string("high\x80", 5), false},
      {std::string("zero\0byte", 9), false},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.bytes);
    EXPECT_EQ(
        isTextValue(reinterpret_cast<const unsigned char*>(row.bytes.data()), row.bytes.size()),
        row.text);
  }
}

TEST(ResultsEntry, NamesIgnoreCaseAndKeepValueOrder) {
  LDAPEntry entry;
  entry.insert("cn", TextValue("one"));
  entry.insert("CN", TextValue("two"));
  entry.insert("Cn", TextValue("three"));
  // 0x30 is the printable digit 0, so it is the zero byte that makes this value binary.
  entry.insert("userCertificate;binary", BinaryValue({0x30, 0x00}));
  EXPECT_EQ(entry.count("cn"), 3u);
  EXPECT_EQ(entry.count("CN"), 3u);
  // An option suffix makes another name.
  EXPECT_EQ(entry.count("userCertificate"), 0u);
  EXPECT_EQ(entry.count("USERCERTIFICATE;BINARY"), 1u);
  std::vector<const LDAPValue*> values = entry.values("cN");
  ASSERT_EQ(values.size(), 3u);
  EXPECT_EQ(values[0]->str(), "one");
  EXPECT_EQ(values[1]->str(), "two");
  EXPECT_EQ(values[2]->str(), "three");
  EXPECT_TRUE(values[0]->isText());
  EXPECT_FALSE(entry.values("userCertificate;binary").at(0)->isText());
}

// The client is constructed but login() is never called, so nothing has to listen at this address.
// GoogleTest builds a new fixture for each test, so no client state carries over.
class ClientOffline : public ::testing::Test {
 protected:
  LDAPClient client_{VORConstString("127.0.0.1"), VORConstString(""), 389, 3};
};

TEST_F(ClientOffline, AddAttributeKeepsExactBytesAndTheTextFlag) {
  LDAPEntry entry;
  // Length 0 means the value is a C string to be measured, so three bytes are stored here. Binary
  // data needs its real length, as in the next call, whose third byte is zero.
  client_.addAttribute(entry, "dn", "o=x", 0);
  const unsigned char binary[] = {0x30, 0x80, 0x00, 0x01};
  client_.addAttribute(entry, "cACertificate", binary, sizeof binary);
  // The stored form of earlier releases: text and its terminating byte.
  client_.addAttribute(entry, "description", "abc", 4);
  client_.addAttribute(entry, "cn", nullptr, 3);  // nothing is added
  // Four calls leave three values, since the null pointer added none even though its length was 3.
  ASSERT_EQ(entry.size(), 3u);
  const LDAPValue* dn = entry.values("dn").at(0);
  EXPECT_EQ(dn->str(), "o=x");
  EXPECT_TRUE(dn->isText());
  const LDAPValue* cert = entry.values("cacertificate").at(0);
  EXPECT_EQ(cert->size(), sizeof binary);
  EXPECT_FALSE(cert->isText());
  EXPECT_EQ(entry.values("description").at(0)->str(), "abc");
}

TEST_F(ClientOffline, ModArraySendsTextWithoutTerminatorAndSkipsLowerCaseDn) {
  const std::vector<uint8_t> cert = Pki().Read("alice.der");
  LDAPEntry entry;
  entry.insert("dn", TextValue("cn=x,o=y"));
  entry.insert("cn", TextValue("first"));
  entry.insert("cn", TextValue("second"));
  entry.insert("userCertificate", BinaryValue(cert));
  // Values that share a name are gathered into one LDAPMod: the two cn values and the certificate
  // give two modifications. The lower-case dn names the entry and is not sent as an attribute.
  LdapModArray mods(entry, 0);
  ASSERT_EQ(mods.size(), 2u);
  // libldap walks the array until it meets a null pointer, so the terminator must follow the last
  // modification. The value lists below end the same way.
  EXPECT_EQ(mods.get()[2], nullptr);
  const LDAPMod& cn = mods.at(0);
  EXPECT_STREQ(cn.mod_type, "cn");
  // 0x80 is LDAP_MOD_BVALUES combined with operation 0, add. Without that flag libldap would read
  // the values as C strings and cut binary ones at their first zero byte.
  EXPECT_EQ(cn.mod_op, 0x80);
  ASSERT_NE(cn.mod_bvalues[0], nullptr);
  EXPECT_EQ(std::string(cn.mod_bvalues[0]->bv_val, cn.mod_bvalues[0]->bv_len), "first");
  EXPECT_EQ(std::string(cn.mod_bvalues[1]->bv_val, cn.mod_bvalues[1]->bv_len), "second");
  EXPECT_EQ(cn.mod_bvalues[2], nullptr);
  const LDAPMod& uc = mods.at(1);
  EXPECT_STREQ(uc.mod_type, "userCertificate");
  EXPECT_EQ(uc.mod_bvalues[0]->bv_len, cert.size());
  EXPECT_EQ(uc.mod_bvalues[1], nullptr);

  // Replace sets operation 2; a DN stored under "DN" is an attribute.
  LDAPEntry upper;
  upper.insert("DN", TextValue("cn=x,o=y"));
  LdapModArray replace(upper, 2);
  ASSERT_EQ(replace.size(), 1u);
  // 0x80 | 2, the same flag combined with LDAP_MOD_REPLACE.
  EXPECT_EQ(replace.at(0).mod_op, 0x82);
  EXPECT_STREQ(replace.at(0).mod_type, "DN");
}

TEST_F(ClientOffline, ModArrayLengthsStayInsideTheValue) {
  // Values put into an entry with an explicit length need not end in a zero
  // byte; the length sent never reaches past the value's own bytes.
  struct Row {
    const char* note;
    std::string bytes;
    // Expected bv_len. One byte is dropped just where a final zero follows text: "abc\0" goes from
    // 4 to 3. "ab\0cd" keeps all 5 because its zero is not last, and "ab\x01" keeps 3 because its
    // last byte is not a zero.
    std::size_t sent;
  } rows[] = {
      {"text with its terminating byte", std::string("abc\0", 4), 3},
      {"text without terminating byte", "abcd", 4},
      {"one printable byte", "a", 1},
      {"printable, then a control byte", std::string("ab\x01", 3), 3},
      {"zero in the middle", std::string("ab\0cd", 5), 5},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    LDAPEntry entry;
    client_.addAttribute(entry, "description", row.bytes.data(), row.bytes.size());
    LdapModArray mods(entry, 0);
    ASSERT_EQ(mods.size(), 1u);
    ASSERT_NE(mods.at(0).mod_bvalues[0], nullptr);
    EXPECT_EQ(mods.at(0).mod_bvalues[0]->bv_len, row.sent);
  }
}

TEST_F(ClientOffline, ModArrayDisplay) {
  LDAPEntry entry;
  entry.insert("cn", TextValue("abc"));
  LdapModArray mods(entry, 0);
  std::ostringstream os;
  os << mods;
  // The operation is printed in decimal with the flag included, so an add shows as 128, which is
  // 0x80.
  EXPECT_EQ(os.str(), " Operation: 128\n Attribute: cn\n  (Len)Val: (3) abc\n");
}

// Without a session the write calls report failure by returning false, unlike search(), which
// throws.
TEST_F(ClientOffline, WritesWithoutSessionSendNothing) {
  LDAPEntry entry;
  entry.insert("dn", TextValue("cn=x,o=y"));
  entry.insert("cn", TextValue("x"));
  EXPECT_FALSE(client_.addEntry(entry, nullptr));
  EXPECT_FALSE(client_.modifyEntry(entry, "cn=x,o=y"));
  EXPECT_FALSE(client_.deleteEntry("cn=x,o=y"));
  EXPECT_FALSE(client_.modifyRDN("cn=x,o=y", "cn=z", 1));
}

// The dc= values are joined with dots and put where the empty host stands, before a port if there
// is one; the rest of the URL stays as it was. Names match in any case and values keep theirs, so
// DC=Example,Dc=Org gives Example.Org. A question mark after the components ends the list, which
// keeps dc=q in the filter out of a.b.c. An empty value after another still adds its dot, giving
// "a.", but a lone "dc=" leaves the URL unchanged.
TEST_F(ClientOffline, ConvertDCtoHost) {
  struct Row {
    const char* url;
    const char* expected;
  } rows[] = {
      {"ldap:///dc=example,dc=com", "ldap://example.com/dc=example,dc=com"},
      {"ldap:///cn=CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary",
       "ldap://example.com/cn=CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary"},
      {"ldap:///o=x,DC=Example,Dc=Org??base", "ldap://Example.Org/o=x,DC=Example,Dc=Org??base"},
      {"ldap:///cn=no,o=components?cn", "ldap:///cn=no,o=components?cn"},
      {"ldap:///dc=a,dc=b,dc=c?x?sub?(dc=q)", "ldap://a.b.c/dc=a,dc=b,dc=c?x?sub?(dc=q)"},
      {"ldap://:3890/dc=example,dc=com", "ldap://example.com:3890/dc=example,dc=com"},
      // The host goes after the scheme's "://" also for ldaps.
      {"ldaps:///dc=example,dc=com", "ldaps://example.com/dc=example,dc=com"},
      // Degenerate components from a certificate's distribution point.
      {"ldap:///dc=", "ldap:///dc="},
      {"ldap:///DC=a,dc=", "ldap://a./DC=a,dc="},
      {"ldap:///dc=a?", "ldap://a/dc=a?"},
      {"ldap:///?dc=a", "ldap://a/?dc=a"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.url);
    EXPECT_EQ(client_.convertDCtoHost(VORString(row.url)).str(), row.expected);
  }
}

TEST_F(ClientOffline, ErrorTextsAndErrnoWithoutSession) {
  EXPECT_FALSE(client_.hasSession());
  EXPECT_EQ(client_.getErrno(), 0);
  EXPECT_EQ(client_.errorMessage(49).str(), std::string(ldap_err2string(49)));
  // A search without session is refused before anything is sent.
  try {
    client_.search("o=x", 0, "(cn=*)", nullptr, 0);
    // FAIL() records the failure and returns from the test; it throws nothing the handler below
    // could catch.
    FAIL() << "no exception";
  } catch (const VORDIRException& e) {
    EXPECT_EQ(e.getError(), 576002);
    EXPECT_EQ(e.getMessage().str(), "LDAP server 127.0.0.1 did not bind");
  }
}

}  // namespace
}  // namespace quarn::test

namespace quarn::test {
namespace {

TEST(ClientLoginOffline, SessionThatCannotBeOpened) {
  // The library opens no session for a URL without host when no server can
  // be located for it.
  for (const char* host : {"", "ldap:///"}) {
    SCOPED_TRACE(host);
    LDAPClient client(VORConstString(host), VORConstString(""), 389, 3);
    try {
      client.login(nullptr, nullptr);
      FAIL() << "no exception";
    } catch (const VORDIRException& e) {
      EXPECT_EQ(e.getError(), 576002);
      // The host is repeated as given, so an empty one leaves ":389." right after the two spaces.
      // The reason is the text for code 0, because opening the session failed without an LDAP
      // result code.
      EXPECT_EQ(e.getMessage().str(), std::string("Cannot open connection to LDAP server:  ") +
                                          host + ":389.  ldap_init() returned " +
                                          ldap_err2string(0));
    }
    // A failed login must leave the client without a session, the state in which search() and the
    // writes refuse to run.
    EXPECT_FALSE(client.hasSession());
  }
}

}  // namespace
}  // namespace quarn::test

namespace quarn::test {
namespace {

// Blank lines separate entries, and a run of them adds no empty entry. A line is split at its
// first colon, so later colons belong to the value. Spaces before the value and a carriage return
// at the end are dropped, which leaves one byte of "cn:  a\r\n". An attribute with nothing after
// its colon is kept with an empty value.
TEST(ResultsLdif, EntriesFromText) {
  std::istringstream in(
      "dn: cn=a,o=x\n"
      "cn:  a\r\n"
      "description:\n"
      "\n"
      "\n"
      "dn: cn=b,o=x\n"
      "CN: b\n"
      "cn: second: with a colon\n");
  LDAPSearchResults results(in);
  ASSERT_EQ(results.size(), 2u);
  LDAPEntry* a = results.next();
  EXPECT_EQ(a->values("dn").at(0)->str(), "cn=a,o=x");
  EXPECT_EQ(a->values("cn").at(0)->size(), 1u);
  EXPECT_EQ(a->values("description").at(0)->size(), 0u);
  LDAPEntry* b = results.next();
  ASSERT_EQ(b->count("cn"), 2u);
  EXPECT_EQ(b->values("cn").at(1)->str(), "second: with a colon");
  // The end of the results is a null pointer. The entry b is still used after this call.
  EXPECT_EQ(results.next(), nullptr);

  LDAPClient client(VORConstString("127.0.0.1"), VORConstString(""), 389, 3);
  ASSERT_NE(client.getAttributeValue(*b, "Cn"), nullptr);
  EXPECT_EQ(client.getAttributeValue(*b, "sn"), nullptr);
  // Removes both cn values at once, matching the name in any case, and leaves the other attributes
  // alone.
  client.removeAttribute(*b, "CN");
  EXPECT_EQ(b->count("cn"), 0u);
  EXPECT_EQ(b->count("dn"), 1u);
}

// The constructor parses the whole stream, so malformed text shows up there as an exception and
// not later in next().
TEST(ResultsLdif, MalformedText) {
  struct Row {
    const char* note;
    std::string text;
  } rows[] = {
      {"line without colon", "dn: cn=a\nno colon here\n"},
      {"line of 4001 characters", "dn: cn=a\ncn: " + std::string(4001 - 4, 'x') + "\n"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    std::istringstream in(row.text);
    try {
      LDAPSearchResults results(in);
      ADD_FAILURE() << "no exception";
    } catch (const VORException& e) {
      EXPECT_EQ(e.getError(), 0);
      EXPECT_EQ(e.getMessage().str(), "ldif file is malformed.");
    }
  }
  // 4000 characters are still a line.
  std::istringstream longest("cn: " + std::string(4000 - 4, 'x') + "\n");
  // The limit counts the whole line without its line break: "cn: " takes 4 characters and the
  // value 3996. The entry also counts without a dn line or a closing blank line.
  LDAPSearchResults results(longest);
  EXPECT_EQ(results.size(), 1u);
}

}  // namespace
}  // namespace quarn::test
