// The shape of a CertificateList (RFC 5280 section 5.1) read in place from
// its DER: a revocation list keeps its encoding and nothing else, and its
// accessors read the parts they need from there when asked.  A list of tens
// of megabytes thus costs its own size once, whatever it holds.
#ifndef QUARN_HOST_CRL_LAYOUT_H
#define QUARN_HOST_CRL_LAYOUT_H

#include <cstddef>
#include <string>

#include "host/der_check.h"

namespace vorhost {

// One element of the list, as an offset from the list's first octet, so that
// it holds for every copy of the bytes.
struct DerSpan {
  size_t offset = 0;
  size_t size = 0;  // the whole element; 0 when it is absent

  bool present() const { return size != 0; }
};

struct CrlLayout {
  DerSpan issuer;      // the Name
  DerSpan thisUpdate;  // the Time
  DerSpan nextUpdate;  // the Time; absent when the list has none
  DerSpan revoked;     // revokedCertificates; absent when the list has none
};

// Reads where the parts of the CertificateList der[0, length) lie.  The
// bytes must be one element that checkDerElement accepted.  Checked: every
// SEQUENCE of the list, its entries and extensions holds the elements its
// type names, in order, with the right tags and nothing else;
// AlgorithmIdentifier parameters that are a BMPString or UniversalString
// have whole characters.  Not looked into: the issuer Name (the name decoder
// does that), the contents of times, the version number and extension
// values.  On failure returns false with a short reason in *why and leaves
// *layout untouched.
bool readCrlLayout(const unsigned char* der, size_t length, CrlLayout* layout, std::string* why);

// Calls each(contents, length) with the serial number INTEGER of every
// revoked entry, in list order.  der and layout are those that
// readCrlLayout accepted (or a copy of der).
template <class Each>
void forEachRevokedSerial(const unsigned char* der, const CrlLayout& layout, Each each) {
  if (!layout.revoked.present()) return;
  DerReader list(der + layout.revoked.offset, layout.revoked.size);
  DerElement revoked;
  if (!list.next(&revoked)) return;
  DerReader entries(revoked);
  DerElement entry;
  while (entries.next(&entry)) {
    DerReader fields(entry);
    DerElement serial;
    if (!fields.next(&serial)) return;
    each(serial.contents, serial.length);
  }
}

// The value of an INTEGER's contents (two's complement, most significant
// octet first; length > 0) as text: upper-case hex, two digits for each octet
// of the magnitude without leading zero octets, '-' before a negative value,
// "0" for zero.
std::string integerHex(const unsigned char* contents, size_t length);

}  // namespace vorhost

#endif  // QUARN_HOST_CRL_LAYOUT_H
