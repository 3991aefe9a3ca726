#include "tools/quarn/cdp.h"

#include <cstring>

#include "tools/quarn/codec.h"

namespace quarn::tool {
namespace {

// One bounds-checked walk over DER (X.690 section 8.1).
struct Cursor {
  const uint8_t* p;
  const uint8_t* end;

  // Reads one element's tag and contents; false when it does not fit.
  bool Next(uint8_t* tag, Cursor* contents) {
    if (p >= end) return false;
    *tag = *p++;
    if ((*tag & 0x1f) == 0x1f) return false;  // high tag numbers are not used here
    if (p >= end) return false;
    std::size_t len = *p++;
    if (len & 0x80) {
      std::size_t n = len & 0x7f;
      if (n == 0 || n > sizeof(std::size_t) - 1) return false;  // indefinite or absurd
      len = 0;
      for (std::size_t i = 0; i < n; ++i) {
        if (p >= end) return false;
        len = (len << 8) | *p++;
      }
    }
    if (len > static_cast<std::size_t>(end - p)) return false;
    contents->p = p;
    contents->end = p + len;
    p += len;
    return true;
  }
  bool empty() const { return p >= end; }
};

// id-ce-cRLDistributionPoints, 2.5.29.31.
const uint8_t kCdpOid[] = {0x55, 0x1d, 0x1f};

// GeneralNames: collect [6] uniformResourceIdentifier.
void CollectUris(Cursor names, std::vector<std::string>* uris) {
  uint8_t tag;
  Cursor name;
  while (names.Next(&tag, &name)) {
    if (tag == 0x86) uris->emplace_back(reinterpret_cast<const char*>(name.p), name.end - name.p);
  }
}

bool WalkDistributionPoints(Cursor value, std::vector<std::string>* uris) {
  uint8_t tag;
  Cursor seq;
  if (!value.Next(&tag, &seq) || tag != 0x30) return false;
  Cursor point;
  while (seq.Next(&tag, &point)) {
    if (tag != 0x30) return false;
    Cursor field;
    while (point.Next(&tag, &field)) {
      if (tag != 0xa0) continue;  // distributionPoint [0]
      Cursor dp_name;
      uint8_t name_tag;
      if (!field.Next(&name_tag, &dp_name)) return false;
      if (name_tag == 0xa0) CollectUris(dp_name, uris);  // fullName [0]
    }
  }
  return true;
}

}  // namespace

bool CrlDistributionPointUris(const uint8_t* der, std::size_t length,
                              std::vector<std::string>* uris) {
  Cursor all{der, der + length};
  uint8_t tag;
  Cursor cert, tbs;
  if (!all.Next(&tag, &cert) || tag != 0x30) return false;
  if (!cert.Next(&tag, &tbs) || tag != 0x30) return false;
  Cursor field;
  while (tbs.Next(&tag, &field)) {
    if (tag != 0xa3) continue;  // extensions [3]
    Cursor exts;
    if (!field.Next(&tag, &exts) || tag != 0x30) return false;
    Cursor ext;
    while (exts.Next(&tag, &ext)) {
      if (tag != 0x30) return false;
      Cursor oid, part;
      if (!ext.Next(&tag, &oid) || tag != 0x06) return false;
      bool is_cdp = static_cast<std::size_t>(oid.end - oid.p) == sizeof kCdpOid &&
                    std::memcmp(oid.p, kCdpOid, sizeof kCdpOid) == 0;
      while (ext.Next(&tag, &part)) {
        if (tag == 0x04 && is_cdp) {
          if (!WalkDistributionPoints(part, uris)) return false;
        }
      }
    }
    return true;
  }
  return true;
}

bool CertificateDer(const std::string& contents, std::vector<uint8_t>* der) {
  const std::string begin = "-----BEGIN CERTIFICATE-----";
  const std::string end = "-----END CERTIFICATE-----";
  std::size_t b = contents.find(begin);
  if (b == std::string::npos) {
    der->assign(contents.begin(), contents.end());
    return true;
  }
  b += begin.size();
  std::size_t e = contents.find(end, b);
  if (e == std::string::npos) return false;
  return Base64Decode(contents.substr(b, e - b), der);
}

}  // namespace quarn::tool
