// Base64 text of bytes (RFC 4648, with padding), for LDIF test and bench data.
#ifndef QUARN_TESTS_SUPPORT_BASE64_H_
#define QUARN_TESTS_SUPPORT_BASE64_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::test {

// Reads three bytes at a time as one 24-bit number and cuts it into four 6-bit indexes into the
// table; one or two leftover bytes are filled up with zero bits and '='. Empty input gives an
// empty string.
inline std::string Base64(const void* data, std::size_t size) {
  static const char t[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  const auto* in = static_cast<const unsigned char*>(data);
  std::string out;
  out.reserve(size * 4 / 3 + 4);
  std::size_t i = 0;
  // Written as i + 2 < size because size - 2 would wrap around for sizes below two.
  for (; i + 2 < size; i += 3) {
    unsigned v = in[i] << 16 | in[i + 1] << 8 | in[i + 2];
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], t[v & 63]};
  }
  if (i + 1 == size) {
    unsigned v = in[i] << 16;
    // One byte left: "M" (0x4D) gives "TQ==".
    out += {t[v >> 18], t[(v >> 12) & 63], '=', '='};
  } else if (i + 2 == size) {
    unsigned v = in[i] << 16 | in[i + 1] << 8;
    out += {t[v >> 18], t[(v >> 12) & 63], t[(v >> 6) & 63], '='};
  }
  return out;
}
inline std::string Base64(const std::string& bytes) { return Base64(bytes.data(), bytes.size()); }
inline std::string Base64(const std::vector<uint8_t>& bytes) {
  return Base64(bytes.data(), bytes.size());
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_BASE64_H_
