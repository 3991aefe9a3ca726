// Decoding certificates and revocation lists: real PKITS files, generated
// ones with known values, and malformed input that must be refused.
#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "tests/host/pki_maker.h"
#include "vorhost.h"

using quarn::test::Bytes;

namespace {

std::string data(const std::string& name) { return std::string(HOST_TEST_DATA_DIR) + "/" + name; }

// The length comes before the pointer. The buffer keeps its own copy of the bytes, so a temporary
// Bytes can be passed in.
VORBuffer buffer(const Bytes& b) { return VORBuffer(b.size(), b.data()); }

// The code of the VORASNException that decoding b into object throws, or 0.
int decodeError(const Bytes& b, VORASNObject& object) {
  // Only VORASNException is turned into a code. An exception of another kind escapes and fails the
  // calling test, so it can't be mistaken for a refusal.
  try {
    VORASNUtility::setDEREncoding(VORASNCBuffer(b.data(), b.size()), object);
    return 0;
  } catch (const VORASNException& e) {
    return e.getError();
  }
}

TEST(HostAsn, DecodesPkitsCertificate) {
  VORASNx509Certificate cert(0);
  Bytes der = quarn::test::readFile(data("GoodCACert.crt"));
  VORASNUtility::setDEREncoding(buffer(der), cert);
  EXPECT_TRUE(cert.isDecoded());
  EXPECT_EQ(cert.getSubject().toString(), "CN=Good CA,O=Test Certificates 2011,C=US");
  EXPECT_EQ(cert.getIssuer().toString(), "CN=Trust Anchor,O=Test Certificates 2011,C=US");
  // Serial numbers come back as hex text with two digits per octet, so the value 2 reads "02".
  EXPECT_EQ(cert.getSerialNumber(), "02");
  EXPECT_EQ(cert.getNotBefore(), "2010-01-01T08:30:00Z");
  EXPECT_EQ(cert.getNotAfter(), "2030-12-31T08:30:00Z");
  // The object must hand back the exact bytes it was given, not a re-encoding of the decoded
  // fields.
  EXPECT_EQ(cert.getDEREncoding(), buffer(der));
  EXPECT_EQ(cert.getSecurityType(), 0);
}

TEST(HostAsn, DecodesPkitsRevocationLists) {
  struct Row {
    const char* file;
    const char* issuer;
    std::vector<std::string> revoked;
  };
  const Row rows[] = {
      {"GoodCACRL.crl", "CN=Good CA,O=Test Certificates 2011,C=US", {"0E", "0F"}},
      {"TrustAnchorRootCRL.crl", "CN=Trust Anchor,O=Test Certificates 2011,C=US", {"68"}},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.file);
    VORASNCertificateList crl(0);
    Bytes der = quarn::test::readFile(data(row.file));
    VORASNUtility::setDEREncoding(buffer(der), crl);
    EXPECT_EQ(crl.getIssuer().toString(), row.issuer);
    EXPECT_EQ(crl.getThisUpdate(), "2010-01-01T08:30:00Z");
    EXPECT_EQ(crl.getNextUpdate(), "2030-12-31T08:30:00Z");
    std::vector<std::string> revoked;
    for (const VORString& s : crl.getRevokedSerialNumbers()) revoked.push_back(s.str());
    // Comparing whole vectors checks the order and the number of the serials as well as their
    // values.
    EXPECT_EQ(revoked, row.revoked);
    EXPECT_EQ(crl.getDEREncoding(), buffer(der));
  }
}

TEST(HostAsn, GeneratedValuesComeBack) {
  quarn::test::CertSpec spec;
  spec.subject = {{"C", "DE"}, {"O", "Beispiel GmbH"}, {"CN", "Jörg Müller"}};
  spec.issuer = {{"C", "DE"}, {"CN", "Issuing CA"}};
  // The first content octet after the sign octet is FF, whose high bit is set, so a DER INTEGER
  // needs the leading 00 to stay positive. The decoder drops that octet: 19 octets go in and the
  // 18 from FF onwards are expected back.
  spec.serialHex = "00FFEE0102030405060708090A0B0C0D0E0F10";
  spec.notBefore = 946684800;  // 2000-01-01T00:00:00Z (UTCTime)
  spec.notAfter = 4102444800;  // 2100-01-01T00:00:00Z (GeneralizedTime)
  VORASNx509Certificate cert;
  VORASNUtility::setDEREncoding(buffer(quarn::test::makeCertificate(spec)), cert);
  // The spec lists C, O, CN, while the text form runs the other way, from CN to C. The non-ASCII
  // letters must come through as the same UTF-8 bytes.
  EXPECT_EQ(cert.getSubject().toString(), "CN=Jörg Müller,O=Beispiel GmbH,C=DE");
  EXPECT_EQ(cert.getIssuer().toString(), "CN=Issuing CA,C=DE");
  EXPECT_EQ(cert.getSerialNumber(), "FFEE0102030405060708090A0B0C0D0E0F10");
  // Both dates print in one form with a four-digit year, whichever of the two ASN.1 time types
  // carried them.
  EXPECT_EQ(cert.getNotBefore(), "2000-01-01T00:00:00Z");
  EXPECT_EQ(cert.getNotAfter(), "2100-01-01T00:00:00Z");

  quarn::test::CrlSpec crlSpec;
  crlSpec.issuer = spec.issuer;
  // The serial 0100 has two octets and no sign octet, so nothing may be stripped from it, unlike
  // the certificate's serial above.
  crlSpec.revokedHex = {"01", "7F", "0100"};
  VORASNCertificateList crl;
  VORASNUtility::setDEREncoding(buffer(quarn::test::makeCrl(crlSpec)), crl);
  // The spec leaves nextUpdate unset, and the field is optional in a CRL. Its absence reads as an
  // empty string and does not throw.
  EXPECT_EQ(crl.getNextUpdate(), "") << "a CRL without nextUpdate";
  std::vector<std::string> revoked;
  for (const VORString& s : crl.getRevokedSerialNumbers()) revoked.push_back(s.str());
  EXPECT_EQ(revoked, (std::vector<std::string>{"01", "7F", "0100"}));
}

// A decoded CRL without entries gives an empty list. That differs from a CRL that was never
// decoded, where the same accessor throws.
TEST(HostAsn, EmptyCrlHasNoRevokedSerials) {
  quarn::test::CrlSpec spec;
  spec.issuer = {{"CN", "Empty"}};
  // This is 2030-12-31T08:30:00Z in seconds since 1970, the text expected below.
  spec.nextUpdate = 1924936200;
  VORASNCertificateList crl;
  VORASNUtility::setDEREncoding(buffer(quarn::test::makeCrl(spec)), crl);
  EXPECT_TRUE(crl.getRevokedSerialNumbers().empty());
  EXPECT_EQ(crl.getNextUpdate(), "2030-12-31T08:30:00Z");
}

// isDecoded and getDEREncoding answer on a fresh object, with false and an empty buffer. The
// accessors for decoded fields throw, so callers can't take an undecoded object for one with blank
// fields.
TEST(HostAsn, AccessorsBeforeDecodingThrow) {
  VORASNx509Certificate cert;
  VORASNCertificateList crl;
  EXPECT_FALSE(cert.isDecoded());
  EXPECT_EQ(cert.getDEREncoding().getLength(), 0u);
  EXPECT_THROW(cert.getSubject(), VORASNException);
  EXPECT_THROW(cert.getSerialNumber(), VORASNException);
  EXPECT_THROW(crl.getIssuer(), VORASNException);
  EXPECT_THROW(crl.getRevokedSerialNumbers(), VORASNException);
}

// Damaged copies of a good certificate and CRL.
class HostAsnDamage : public ::testing::Test {
 protected:
  // GoogleTest builds a new fixture for each test, so both files are read afresh and a test can't
  // spoil these bytes for the next one.
  Bytes cert = quarn::test::readFile(data("GoodCACert.crt"));
  Bytes crl = quarn::test::readFile(data("GoodCACRL.crl"));
};

// The loops stop one byte short of the full size, because the whole file is valid and must be
// accepted. Length 0 is included, so empty input counts as a truncation too.
TEST_F(HostAsnDamage, EveryTruncationIsRefused) {
  for (size_t n = 0; n < cert.size(); ++n) {
    Bytes cut(cert.begin(), cert.begin() + static_cast<std::ptrdiff_t>(n));
    // A new object for each prefix means that isDecoded below tells only about this attempt, not
    // an earlier one.
    VORASNx509Certificate c;
    int code = decodeError(cut, c);
    ASSERT_NE(code, 0) << "prefix of " << n << " bytes accepted";
    ASSERT_FALSE(c.isDecoded());
  }
  for (size_t n = 0; n < crl.size(); ++n) {
    Bytes cut(crl.begin(), crl.begin() + static_cast<std::ptrdiff_t>(n));
    VORASNCertificateList l;
    ASSERT_NE(decodeError(cut, l), 0) << "prefix of " << n << " bytes accepted";
  }
}

TEST_F(HostAsnDamage, RefusalsCarryTheirReason) {
  struct Row {
    const char* what;
    Bytes bytes;
    int code;
  };
  Bytes trailing = cert;
  trailing.push_back(0x00);
  Bytes twoCerts = cert;
  twoCerts.insert(twoCerts.end(), cert.begin(), cert.end());
  // The outer length 30 82 03 7C rewritten in the BER-only indefinite form,
  // with end-of-contents octets appended.
  Bytes indefinite = cert;
  indefinite.erase(indefinite.begin() + 1, indefinite.begin() + 4);
  indefinite[1] = 0x80;
  indefinite.push_back(0x00);
  indefinite.push_back(0x00);
  // The outer length written with one octet too many (30 83 00 03 7C).
  Bytes longLength = cert;
  // 83 announces three length octets where 82 announced two. With the inserted 00 the value is
  // still 0x37C, or 892, so the size is right and only the non-minimal form breaks DER.
  longLength[1] = 0x83;
  longLength.insert(longLength.begin() + 2, 0x00);
  // The codes separate bad encoding from the wrong kind of object: a CRL or a Name is sound DER
  // and gets WRONG_TYPE. The text row is malformed by its numbers: 'e' is 0x65, read as a length
  // of 101, while only three bytes follow.
  const Row rows[] = {
      {"empty input", {}, VOR_ASN_ERROR_EMPTY},
      {"one trailing zero byte", trailing, VOR_ASN_ERROR_TRAILING_DATA},
      {"two certificates back to back", twoCerts, VOR_ASN_ERROR_TRAILING_DATA},
      {"indefinite outer length", indefinite, VOR_ASN_ERROR_MALFORMED},
      {"non-minimal outer length", longLength, VOR_ASN_ERROR_MALFORMED},
      {"a CRL given as a certificate", crl, VOR_ASN_ERROR_WRONG_TYPE},
      {"a Name given as a certificate", quarn::test::makeName({{"CN", "x"}}),
       VOR_ASN_ERROR_WRONG_TYPE},
      {"text", Bytes{'h', 'e', 'l', 'l', 'o'}, VOR_ASN_ERROR_MALFORMED},
  };
  // The edit of the outer length assumes the 82 form with two length octets. A replaced test file
  // of another size class stops here instead of giving misleading row results.
  ASSERT_EQ(cert[1], 0x82);
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    VORASNx509Certificate c;
    EXPECT_EQ(decodeError(row.bytes, c), row.code);
  }
  VORASNCertificateList l;
  EXPECT_EQ(decodeError(cert, l), VOR_ASN_ERROR_WRONG_TYPE) << "a certificate given as a CRL";
}

TEST_F(HostAsnDamage, FailedDecodeKeepsEarlierContent) {
  VORASNx509Certificate c;
  VORASNUtility::setDEREncoding(buffer(cert), c);
  // Dropping the last byte makes the input invalid only at its very end. Decoding must therefore
  // finish before anything in the object is replaced, or the serial and the encoding checked below
  // would be lost.
  Bytes bad(cert.begin(), cert.end() - 1);
  EXPECT_THROW(VORASNUtility::setDEREncoding(buffer(bad), c), VORASNException);
  EXPECT_TRUE(c.isDecoded());
  EXPECT_EQ(c.getSerialNumber(), "02");
  EXPECT_EQ(c.getDEREncoding(), buffer(cert));
}

TEST_F(HostAsnDamage, ExceptionIsCatchableAsBase) {
  Bytes text = {'x'};
  VORASNx509Certificate c;
  try {
    VORASNUtility::setDEREncoding(buffer(text), c);
    FAIL() << "no exception";
  } catch (const VORException& e) {
    // The cast succeeds only if the object was thrown as the derived type, so a host that catches
    // the base class can still tell a decoding error from others.
    EXPECT_NE(dynamic_cast<const VORASNException*>(&e), nullptr);
    EXPECT_FALSE(e.getMessage().empty());
  }
}

// A file that can't be opened gives no rows and no error. Callers must check the row count, or
// their loops would pass without testing anything.
std::vector<std::vector<std::string>> readTsv(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    if (line.empty()) continue;
    std::vector<std::string> cols;
    // Splitting keeps empty columns in the middle but loses an empty last one: "a", tab, tab, "b"
    // gives three columns, while "a", tab gives one. Code that reads the last column has to allow
    // for a shorter row.
    std::stringstream ss(line);
    std::string col;
    while (std::getline(ss, col, '\t')) cols.push_back(col);
    rows.push_back(cols);
  }
  return rows;
}

// X.690 rule-by-rule vectors: none is a certificate, so a DER-valid one is
// refused as the wrong type and every other one as malformed or trailing.
TEST(HostAsnVectors, X690DerVerdicts) {
  auto rows = readTsv(data("x690-vectors.tsv"));
  ASSERT_EQ(rows.size(), 60u);
  for (const auto& r : rows) {
    SCOPED_TRACE(r[0] + " " + r[2]);
    Bytes b = quarn::test::FromHex(r[1]);
    // WRONG_TYPE is the best result possible here, since it shows that the encoding passed the DER
    // rules and only the kind of object was refused.
    bool derValid = r[4] == "valid";
    VORASNx509Certificate c;
    int code = decodeError(b, c);
    if (derValid)
      EXPECT_EQ(code, VOR_ASN_ERROR_WRONG_TYPE);
    else
      EXPECT_TRUE(code == VOR_ASN_ERROR_MALFORMED || code == VOR_ASN_ERROR_TRAILING_DATA)
          << "code " << code;
  }
}

TEST(HostAsnVectors, WycheproofSignatureEncodings) {
  auto rows = readTsv(data("wycheproof-ecdsa-der.tsv"));
  ASSERT_EQ(rows.size(), 164u);
  for (const auto& r : rows) {
    ASSERT_GE(r.size(), 7u);  // the empty signature has no last column
    SCOPED_TRACE("tcId " + r[0] + ": " + r[4]);
    Bytes b = quarn::test::FromHex(r.size() > 7 ? r[7] : "");
    bool derOk = r[6] == "ok";
    // Each signature goes to a certificate first and then to a CRL, and both must refuse it by the
    // same rules.
    for (int kind = 0; kind < 2; ++kind) {
      VORASNx509Certificate cert;
      VORASNCertificateList crl;
      // The cast gives the two branches a common type. Without it the conditional would have to
      // reconcile two different classes.
      VORASNObject& o = kind ? static_cast<VORASNObject&>(crl) : cert;
      int code = decodeError(b, o);
      if (derOk)
        EXPECT_EQ(code, VOR_ASN_ERROR_WRONG_TYPE);
      else
        EXPECT_TRUE(code == VOR_ASN_ERROR_MALFORMED || code == VOR_ASN_ERROR_TRAILING_DATA ||
                    code == VOR_ASN_ERROR_EMPTY)
            << "code " << code;
    }
  }
}

// ---- Containers -------------------------------------------------------------

// Counts live instances so that tests see what a container deletes.
class CountedCert : public VORASNx509Certificate {
 public:
  static int live;
  CountedCert() { ++live; }
  // The container deletes through a pointer to a base class, so the count falls only because the
  // destructor is virtual. Instances must be made with the default constructor, the one that
  // counts.
  ~CountedCert() override { --live; }
};
int CountedCert::live = 0;

TEST(HostContainer, OwnershipOneDeletesWhatItHolds) {
  CountedCert::live = 0;
  {
    VORASNCertificateContainer c(1);
    // The container takes over these pointers, so the test must not delete them itself.
    c.push_back(new CountedCert);
    c.push_back(new CountedCert);
    c.push_back(static_cast<VORASNx509Certificate*>(nullptr));  // ignored
    EXPECT_EQ(c.size(), 2u);
    EXPECT_EQ(CountedCert::live, 2);
  }
  EXPECT_EQ(CountedCert::live, 0);
}

TEST(HostContainer, OwnershipZeroOnlyRefers) {
  CountedCert a, b;
  {
    VORASNCertificateContainer c(0);
    c.push_back(&a);
    c.push_back(&b);
    EXPECT_EQ(c.at(0), &a);
    EXPECT_EQ(c.at(1), &b);
  }
  // Both objects live on the stack, so a container that deleted them would be an error. The 2
  // relies on the count being 0 at the start, as it is at program start and after the test above.
  EXPECT_EQ(CountedCert::live, 2);
}

TEST(HostContainer, RefusesOtherKindsAndBadIndexes) {
  VORASNCRLContainer crls;
  auto* cert = new VORASNx509Certificate;
  // Through the general pointer type the wrong kind shows only at run time, so the refusal has to
  // be an exception.
  EXPECT_THROW(crls.push_back(static_cast<VORASNObject*>(cert)), VORException);
  delete cert;  // not taken over
  EXPECT_TRUE(crls.empty());
  crls.push_back(new VORASNCertificateList);
  // With one element held, index 1 is the first invalid one, which tests the bound exactly.
  EXPECT_THROW(crls.at(1), VORException);
  size_t n = 0;
  for (VORASNObject* o : crls) n += o->isKindOf("VORASNCertificateList");
  EXPECT_EQ(n, 1u);
  EXPECT_TRUE(crls.isKindOf("VORASNObjectContainer"));
  // A container built without an argument owns its elements, so the list pushed above needs no
  // delete here.
  EXPECT_EQ(crls.getOwnership(), 1);
}

}  // namespace
