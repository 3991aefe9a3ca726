// Distinguished names: RFC 2253 strings to names and back.
#include <gtest/gtest.h>

#include <string>

#include "tests/host/pki_maker.h"
#include "vorhost.h"

namespace {

// Names are parsed from strings or decoded from DER, and rendered through this one helper so that
// the tests agree on the form of the text. Most tests then feed the text back in: rendering must
// be a fixed point, and where names are compared with ==, the encodings must agree too. The others
// cover strings that must be refused, copying, and a decode that fails on an object already
// holding a name.
std::string render(const VORASNx500Name& n) {
  return VORASNUtility::getRFC2253String(n, false, 5).str();
}

TEST(HostName, StringsRenderCanonicallyAndStayStable) {
  struct Row {
    const char* in;
    // The canonical text. If it is empty while `in` is not, the string must be refused; if both
    // are empty, the row is the valid empty name.
    const char* out;
  };
  const Row rows[] = {
      {"cn=Issuing CA,o=Example,c=US", "CN=Issuing CA,O=Example,C=US"},
      {"CN=Issuing CA,O=Example,C=US", "CN=Issuing CA,O=Example,C=US"},
      {"commonName=A, organizationName=B ; countryName=US", "CN=A,O=B,C=US"},
      {"OU=Sales+CN=J. Smith,DC=example,DC=net", "OU=Sales+CN=J. Smith,DC=example,DC=net"},
      {"CN=J. Smith+OU=Sales,DC=net", "OU=Sales+CN=J. Smith,DC=net"},  // DER order
      {"CN=a O=b", "CN=a O=b"},  // '=' needs no escape in a value
      {"uid=jsmith,dc=example,dc=com", "UID=jsmith,DC=example,DC=com"},
      {"CN=Before\\0DAfter,O=Test,C=GB", "CN=Before\\0DAfter,O=Test,C=GB"},
      {"CN=L. Eagle,O=Sue\\, Grabbit and Runn,C=GB", "CN=L. Eagle,O=Sue\\, Grabbit and Runn,C=GB"},
      {"CN=\"Sue, Grabbit + Runn\"", "CN=Sue\\, Grabbit \\+ Runn"},
      {"CN=\\#1 \\ ", "CN=\\#1 \\ "},
      {"CN=a\\<b\\>c\\;d\\\\e\\\"f", "CN=a\\<b\\>c\\;d\\\\e\\\"f"},
      {"CN=Lu\\C4\\8Di\\C4\\87", "CN=Lučić"},
      {"CN=Jörg", "CN=Jörg"},
      {"2.5.4.3=by oid,OID.2.5.4.10=org", "CN=by oid,O=org"},
      {"1.3.6.1.4.1.1466.0=#04024869", ""},  // OCTET STRING is not a name value
      {"1.2.3.4=#130474657374,CN=x", "1.2.3.4=#130474657374,CN=x"},
      {"emailAddress=a@b.example,CN=x", "emailAddress=a@b.example,CN=x"},
      {"serialNumber=345,ST=Maryland,L=Gaithersburg",
       "serialNumber=345,ST=Maryland,L=Gaithersburg"},
      {"CN=  padded  ", "CN=padded"},
      {"CN=", "CN="},
      {"", ""},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.in);
    if (!*row.out && *row.in) {
      EXPECT_THROW(VORASNx500Name{VORString(row.in)}, VORASNException);
      continue;
    }
    VORASNx500Name name{VORString(row.in)};
    std::string once = render(name);
    EXPECT_EQ(once, row.out);
    // Parsing the canonical text must change nothing more. Equal text alone would not show a
    // changed string type, so the names are compared as well.
    VORASNx500Name again{VORString(once)};
    EXPECT_EQ(render(again), once) << "second round trip changed the string";
    EXPECT_TRUE(again == name) << "DER differs after the round trip";
  }
}

TEST(HostName, StringOrderIsReverseOfDerOrder) {
  // libcrypto builds the Name in DER order: C first, CN last.
  quarn::test::Bytes der =
      quarn::test::makeName({{"C", "US"}, {"O", "Example"}, {"CN", "Issuing CA"}});
  VORASNx500Name fromDer(VORASNCBuffer(der.data(), der.size()));
  EXPECT_EQ(render(fromDer), "CN=Issuing CA,O=Example,C=US");
  // The flag set to true keeps the DER order; false, as in render(), turns it round.
  EXPECT_EQ(VORASNUtility::getRFC2253String(fromDer, true, 5), "C=US,O=Example,CN=Issuing CA");
  EXPECT_EQ(fromDer.getRDNCount(), 3u);
  // A string is read the other way about: its first part, the CN, becomes the last RDN of the
  // encoding. Without that, the text would still look plausible but would not match a
  // certificate's name.
  VORASNx500Name fromString(VORString("CN=Issuing CA,O=Example,C=US"));
  EXPECT_EQ(VORASNUtility::getRFC2253String(fromString, true, 5), "C=US,O=Example,CN=Issuing CA");
}

TEST(HostName, NameFromStringMatchesTheCertificateSubject) {
  // PKITS names are PrintableStrings; a name parsed from the same text must
  // give the same DER, so a DN string and a certificate name compare equal.
  quarn::test::Bytes der =
      quarn::test::readFile(std::string(HOST_TEST_DATA_DIR) + "/GoodCACert.crt");
  VORASNx509Certificate cert;
  VORASNUtility::setDEREncoding(VORBuffer(der.size(), der.data()), cert);
  VORASNx500Name parsed(VORString("CN=Good CA,O=Test Certificates 2011,C=US"));
  // This needs more than the same text. The parser has to reverse the parts and also pick
  // PrintableString for the values.
  EXPECT_TRUE(parsed == cert.getSubject());
}

TEST(HostName, OptionalAttributeTypesRenderAsLdapNames) {
  quarn::test::Bytes der = quarn::test::readFile(std::string(HOST_TEST_DATA_DIR) +
                                                 "/RFC3280OptionalAttributeTypesCACert.crt");
  VORASNx509Certificate cert;
  VORASNUtility::setDEREncoding(VORBuffer(der.size(), der.data()), cert);
  std::string s = render(cert.getSubject());
  EXPECT_EQ(s,
            "title=M.D.,generationQualifier=III,SN=CA,pseudonym=Fictitious,initials=Q,"
            "givenName=John,L=Gaithersburg,O=Test Certificates 2011,C=US");
  // The names printed for these less common types must be accepted by the parser too, and lead
  // back to the certificate's encoding.
  EXPECT_TRUE(VORASNx500Name(VORString(s)) == cert.getSubject());
}

TEST(HostName, ControlAndEdgeCharactersAreEscaped) {
  quarn::test::Bytes der =
      quarn::test::makeName({{"CN", std::string(" lead\ttab,") + '\x01' + "end "}});
  VORASNx500Name n(VORASNCBuffer(der.data(), der.size()));
  // Spaces are escaped here because they stand at the two ends of the value. A control character
  // becomes a backslash and two hex digits, so the tab is \09.
  EXPECT_EQ(render(n), "CN=\\ lead\\09tab\\,\\01end\\ ");
  VORASNx500Name back(VORString(render(n)));
  EXPECT_EQ(render(back), render(n));
}

TEST(HostName, DerNamesRenderAndTheirStringsRenderTheSame) {
  // Other string types render as UTF-8.  The AVAs of a multi-valued RDN come
  // out in the DER order of the encodings that their text parses back to,
  // so that a name decoded from DER and the name parsed from its string
  // render alike (the plug-in's search bases).
  struct Row {
    const char* what;
    const char* der;
    const char* out;
  };
  // In the row that changes its place, the CN pair is 11 octets long as a BMPString and sorts
  // after the OU pair of 10. As UTF-8 the CN pair is 10 octets long as well, so the attribute
  // types decide, and 550403 comes before 55040B.
  const Row rows[] = {
      {"BMPString", "300F310D300B06035504031E04004A00F6", "CN=J\xc3\xb6"},
      {"T61String (as Latin-1)", "300D310B3009060355040314024AF6", "CN=J\xc3\xb6"},
      {"UniversalString", "30133111300F06035504031C080000004A000000F6", "CN=J\xc3\xb6"},
      {"SET members not in DER order",
       "3021311F300F060355040313084A2E20536D697468300C060355040B130553616C6573",
       "OU=Sales+CN=J. Smith"},
      {"a BMPString that is shorter as UTF-8 changes its place",
       "301B3119300A060355040B1303616263300B06035504031E04004A00F6", "CN=J\xc3\xb6+OU=abc"},
      {"Latin-1 bytes in a PrintableString, beside an unnamed type",
       "302D311E300C060355040B1305536194A373300E06032F040313074A2E20536D6974310B300906035504061302"
       "5553",
       "C=US,1.7.4.3=#13074A2E20536D6974+OU=Sa\xc2\x94\xc2\xa3s"},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    quarn::test::Bytes der = quarn::test::FromHex(row.der);
    VORASNx500Name fromDer(VORASNCBuffer(der.data(), der.size()));
    std::string once = render(fromDer);
    EXPECT_EQ(once, row.out);
    VORASNx500Name parsed{VORString(once)};
    // Sorting by the encodings as they arrived would fail here: the parsed name has other string
    // types and could put the members in another order.
    EXPECT_EQ(render(parsed), once) << "rendering is not a fixed point";
  }
  // A BMPString has two octets to a character, so three octets cannot be one. The constructor
  // itself must throw, not the later rendering.
  quarn::test::Bytes oddBmp = quarn::test::FromHex("300E310C300A06035504031E03004A00");
  EXPECT_THROW(VORASNx500Name(VORASNCBuffer(oddBmp.data(), oddBmp.size())), VORASNException);
}

TEST(HostName, LongObjectIdentifiersRenderWhole) {
  // Grows by ten characters a turn from 11 to 201, so that an identifier cut to a small fixed
  // buffer would show. An attribute type without a name keeps its value in the # form, as the hex
  // of the whole element.
  std::string oid = "1.3.6.1.4.1";
  while (oid.size() < 200) oid += ".123456789";
  VORASNx500Name name{VORString(oid + "=#130161,CN=x")};
  std::string once = render(name);
  EXPECT_EQ(once, oid + "=#130161,CN=x");
  EXPECT_TRUE(VORASNx500Name(VORString(once)) == name);
}

TEST(HostName, BadStringsAreRefused) {
  const char* rows[] = {
      "CN",           // no '='
      "=value",       // no type
      "CN=a,",        // ends with a separator
      "CN=a,,O=b",    // empty RDN
      "foo=bar",      // unknown type
      "1.2..3=x",     // bad OID
      "CN=a\\",       // dangling escape
      "CN=a\\zz",     // bad escape
      "CN=a\\4",      // half a hex escape
      "CN=\"open",    // unterminated quote
      "CN=a\"b",      // raw quote
      "CN=#0",        // odd hex
      "CN=#3000",     // hex that is not a string element
      "CN=\xff\xfe",  // not UTF-8
      "CN=a;;",       // separator run
  };
  for (const char* row : rows) {
    SCOPED_TRACE(row);
    try {
      VORASNx500Name n{VORString(row)};
      // Reached when the constructor did not throw; the rendered name shows what the string was
      // taken for.
      ADD_FAILURE() << "accepted as " << render(n);
    } catch (const VORASNException& e) {
      // Whatever the fault, be it syntax, identifier, escape or encoding, the caller sees this one
      // code.
      EXPECT_EQ(e.getError(), VOR_ASN_ERROR_BAD_NAME);
    }
  }
}

TEST(HostName, EmptyNameAndCopies) {
  VORASNx500Name empty;
  EXPECT_EQ(render(empty), "");
  EXPECT_EQ(empty.getRDNCount(), 0u);
  VORASNx500Name a(VORString("CN=a,O=b"));
  VORASNx500Name b = a;
  VORASNx500Name c;
  // Assigns over a name that already exists, where the line for b constructs a new one; both ways
  // must give an equal name.
  c = b;
  EXPECT_TRUE(c == a);
  EXPECT_EQ(render(c), "CN=a,O=b");
  // The last argument is checked: 5 is accepted throughout these tests, and 4 is refused even
  // though the name is valid.
  EXPECT_THROW(VORASNUtility::getRFC2253String(a, false, 4), VORException);
}

TEST(HostName, DecodesIntoNameObjectStrictly) {
  quarn::test::Bytes der = quarn::test::makeName({{"CN", "x"}});
  VORASNx500Name n;
  VORASNUtility::setDEREncoding(VORBuffer(der.size(), der.data()), n);
  EXPECT_EQ(render(n), "CN=x");
  // One octet after a complete name is enough for a refusal; the decoder must not stop quietly at
  // the end of the element.
  der.push_back(0);
  EXPECT_THROW(VORASNUtility::setDEREncoding(VORBuffer(der.size(), der.data()), n),
               VORASNException);
  // The failed decode must leave the earlier name in place, neither emptied nor half replaced.
  EXPECT_EQ(render(n), "CN=x");
}

}  // namespace
