// Reading a CertificateList in place (RFC 5280 section 5.1).
#include <string>

#include "host/crl_layout.h"

namespace vorhost {
namespace {

// First identifier octets of the types a list is made of.
constexpr unsigned char kBoolean = 0x01;
constexpr unsigned char kInteger = 0x02;
constexpr unsigned char kBitString = 0x03;
constexpr unsigned char kOctetString = 0x04;
constexpr unsigned char kObjectIdentifier = 0x06;
constexpr unsigned char kUniversalString = 0x1c;
constexpr unsigned char kBmpString = 0x1e;
constexpr unsigned char kUtcTime = 0x17;
constexpr unsigned char kGeneralizedTime = 0x18;
constexpr unsigned char kSequence = 0x30;
constexpr unsigned char kExplicit0 = 0xa0;  // [0] EXPLICIT, constructed

DerSpan spanOf(const unsigned char* der, const DerElement& e) {
  return DerSpan{static_cast<size_t>(e.start - der), e.size()};
}

// AlgorithmIdentifier ::= SEQUENCE { algorithm OBJECT IDENTIFIER,
//                                    parameters ANY OPTIONAL }
// Parameters are kept as they are, except that a BMPString (two octets a
// character) or UniversalString (four) must hold whole characters.
bool algorithmIdentifier(const DerElement& sequence) {
  DerReader fields(sequence);
  DerElement e;
  if (!fields.nextIf(kObjectIdentifier, &e)) return false;
  if (fields.next(&e)) {
    if (e.identifier() == kBmpString && e.length % 2 != 0) return false;
    if (e.identifier() == kUniversalString && e.length % 4 != 0) return false;
  }
  return fields.atEnd();
}

bool nextTime(DerReader& fields, DerElement* e) {
  return fields.nextIf(kUtcTime, e) || fields.nextIf(kGeneralizedTime, e);
}

// A SEQUENCE OF SEQUENCE: calls fields(reader over a member) for each
// member, which must be a SEQUENCE; false when one is not, or fields is.
template <class Fields>
bool eachSequence(const DerElement& sequenceOf, Fields fields) {
  DerReader list(sequenceOf);
  DerElement member;
  while (!list.atEnd()) {
    if (!list.nextIf(kSequence, &member)) return false;
    DerReader reader(member);
    if (!fields(reader)) return false;
  }
  return true;
}

// Extensions ::= SEQUENCE OF Extension
// Extension  ::= SEQUENCE { extnID OBJECT IDENTIFIER,
//                           critical BOOLEAN DEFAULT FALSE,
//                           extnValue OCTET STRING }
bool extensions(const DerElement& sequence) {
  return eachSequence(sequence, [](DerReader& fields) {
    DerElement e;
    if (!fields.nextIf(kObjectIdentifier, &e)) return false;
    fields.nextIf(kBoolean, &e);
    return fields.nextIf(kOctetString, &e) && fields.atEnd();
  });
}

// revokedCertificates ::= SEQUENCE OF SEQUENCE {
//     userCertificate CertificateSerialNumber,  -- INTEGER
//     revocationDate Time,
//     crlEntryExtensions Extensions OPTIONAL }
bool revokedEntries(const DerElement& sequence) {
  return eachSequence(sequence, [](DerReader& fields) {
    DerElement e;
    if (!fields.nextIf(kInteger, &e) || !nextTime(fields, &e)) return false;
    if (fields.nextIf(kSequence, &e) && !extensions(e)) return false;
    return fields.atEnd();
  });
}

bool refuse(std::string* why, const char* reason) {
  *why = reason;
  return false;
}

}  // namespace

bool readCrlLayout(const unsigned char* der, size_t length, CrlLayout* layout, std::string* why) {
  DerReader whole(der, length);
  DerElement list;
  if (!whole.nextIf(kSequence, &list) || !whole.atEnd()) return refuse(why, "not a SEQUENCE");

  // CertificateList ::= SEQUENCE { tbsCertList TBSCertList,
  //     signatureAlgorithm AlgorithmIdentifier, signatureValue BIT STRING }
  DerReader top(list);
  DerElement tbs, e;
  if (!top.nextIf(kSequence, &tbs)) return refuse(why, "no tbsCertList");
  if (!top.nextIf(kSequence, &e) || !algorithmIdentifier(e))
    return refuse(why, "no signatureAlgorithm");
  if (!top.nextIf(kBitString, &e)) return refuse(why, "no signatureValue");
  if (!top.atEnd()) return refuse(why, "elements after the signature");

  // TBSCertList ::= SEQUENCE { version INTEGER OPTIONAL,
  //     signature AlgorithmIdentifier, issuer Name, thisUpdate Time,
  //     nextUpdate Time OPTIONAL, revokedCertificates ... OPTIONAL,
  //     crlExtensions [0] EXPLICIT Extensions OPTIONAL }
  CrlLayout found;
  DerReader fields(tbs);
  fields.nextIf(kInteger, &e);
  if (!fields.nextIf(kSequence, &e) || !algorithmIdentifier(e))
    return refuse(why, "no signature algorithm in tbsCertList");
  if (!fields.nextIf(kSequence, &e)) return refuse(why, "no issuer");
  found.issuer = spanOf(der, e);
  if (!nextTime(fields, &e)) return refuse(why, "no thisUpdate");
  found.thisUpdate = spanOf(der, e);
  if (nextTime(fields, &e)) found.nextUpdate = spanOf(der, e);
  if (fields.nextIf(kSequence, &e)) {
    if (!revokedEntries(e)) return refuse(why, "a malformed revoked entry");
    found.revoked = spanOf(der, e);
  }
  if (fields.nextIf(kExplicit0, &e)) {
    DerReader tagged(e);
    DerElement crlExtensions;
    if (!tagged.nextIf(kSequence, &crlExtensions) || !tagged.atEnd() || !extensions(crlExtensions))
      return refuse(why, "malformed crlExtensions");
  }
  if (!fields.atEnd()) return refuse(why, "an unexpected element in tbsCertList");
  *layout = found;
  return true;
}

std::string integerHex(const unsigned char* contents, size_t length) {
  static const char kDigits[] = "0123456789ABCDEF";
  const unsigned char* value = contents;
  // The magnitude of a negative value is its two's complement: invert, add
  // one, from the last octet up.
  std::string negated;
  bool negative = length > 0 && (contents[0] & 0x80) != 0;
  if (negative) {
    negated.resize(length);
    unsigned carry = 1;
    for (size_t i = length; i-- > 0;) {
      unsigned v = (~contents[i] & 0xffu) + carry;
      negated[i] = static_cast<char>(v & 0xff);
      carry = v >> 8;
    }
    value = reinterpret_cast<const unsigned char*>(negated.data());
  }
  size_t first = 0;
  while (first < length && value[first] == 0) ++first;
  if (first == length) return "0";
  std::string text;
  text.reserve(1 + 2 * (length - first));
  if (negative) text += '-';
  for (size_t i = first; i < length; ++i) {
    text += kDigits[value[i] >> 4];
    text += kDigits[value[i] & 0x0f];
  }
  return text;
}

}  // namespace vorhost
