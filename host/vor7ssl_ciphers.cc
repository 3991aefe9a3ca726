// The cipher table of libvor7ssl (documented in host/README.md).
#include "vor7ssl_ciphers.h"

#include <cstdio>

namespace vor7ssl {
namespace {

struct CipherRow {
  const char* code;     // low byte of the IANA number, upper-case hex
  unsigned iana;        // the suite's number
  bool tls13;           // a TLS 1.3 suite
  const char* openssl;  // OpenSSL's name of the suite
};

// RFC 8446 section B.4 (TLS 1.3) and the TLS 1.2 suites of RFC 5289,
// RFC 5288 and RFC 7905 that OpenSSL's default list prefers.
constexpr CipherRow kCiphers[] = {
    {"01", 0x1301, true, "TLS_AES_128_GCM_SHA256"},
    {"02", 0x1302, true, "TLS_AES_256_GCM_SHA384"},
    {"03", 0x1303, true, "TLS_CHACHA20_POLY1305_SHA256"},
    {"2B", 0xC02B, false, "ECDHE-ECDSA-AES128-GCM-SHA256"},
    {"2C", 0xC02C, false, "ECDHE-ECDSA-AES256-GCM-SHA384"},
    {"2F", 0xC02F, false, "ECDHE-RSA-AES128-GCM-SHA256"},
    {"30", 0xC030, false, "ECDHE-RSA-AES256-GCM-SHA384"},
    {"A8", 0xCCA8, false, "ECDHE-RSA-CHACHA20-POLY1305"},
    {"A9", 0xCCA9, false, "ECDHE-ECDSA-CHACHA20-POLY1305"},
    {"9E", 0x009E, false, "DHE-RSA-AES128-GCM-SHA256"},
    {"9F", 0x009F, false, "DHE-RSA-AES256-GCM-SHA384"},
};

const CipherRow* FindCode(char a, char b) {
  for (const CipherRow& r : kCiphers) {
    if (r.code[0] == a && r.code[1] == b) return &r;
  }
  return nullptr;
}

char Upper(char c) { return c >= 'a' && c <= 'f' ? static_cast<char>(c - 'a' + 'A') : c; }

}  // namespace

bool CipherListToOpenSsl(const std::string& codes, std::string* tls12, std::string* tls13,
                         std::string* bad) {
  tls12->clear();
  tls13->clear();
  if (codes.empty() || codes.size() % 2 != 0) {
    *bad = codes;
    return false;
  }
  for (size_t i = 0; i < codes.size(); i += 2) {
    const CipherRow* r = FindCode(Upper(codes[i]), Upper(codes[i + 1]));
    if (r == nullptr) {
      *bad = codes.substr(i, 2);
      return false;
    }
    std::string* list = r->tls13 ? tls13 : tls12;
    if (!list->empty()) list->push_back(':');
    list->append(r->openssl);
  }
  return true;
}

std::string CipherCode(unsigned protocol_id) {
  char buf[3];
  std::snprintf(buf, sizeof buf, "%02X", protocol_id & 0xFFu);
  return buf;
}

}  // namespace vor7ssl
