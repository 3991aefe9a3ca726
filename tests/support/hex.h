// Hex text of bytes and bytes of hex text, for test data and messages.
#ifndef QUARN_TESTS_SUPPORT_HEX_H_
#define QUARN_TESTS_SUPPORT_HEX_H_

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quarn::test {

enum class HexCase { kLower, kUpper };

// Two hex digits a byte, in the given case, `separator` between bytes.
inline std::string ToHex(const void* data, std::size_t size, HexCase letters = HexCase::kLower,
                         std::string_view separator = {}) {
  const char* digits = letters == HexCase::kUpper ? "0123456789ABCDEF" : "0123456789abcdef";
  const auto* bytes = static_cast<const unsigned char*>(data);
  std::string out;
  for (std::size_t i = 0; i < size; ++i) {
    if (i != 0) out += separator;
    out += digits[bytes[i] >> 4];
    out += digits[bytes[i] & 15];
  }
  return out;
}
inline std::string ToHex(const std::string& bytes, HexCase letters = HexCase::kLower,
                         std::string_view separator = {}) {
  return ToHex(bytes.data(), bytes.size(), letters, separator);
}
inline std::string ToHex(const std::vector<uint8_t>& bytes, HexCase letters = HexCase::kLower,
                         std::string_view separator = {}) {
  return ToHex(bytes.data(), bytes.size(), letters, separator);
}

// The bytes of hex text, as a byte vector or a std::string; characters that
// are no hex digit (blanks) are skipped, a last lone digit is dropped.
template <class Bytes = std::vector<uint8_t>>
Bytes FromHex(std::string_view text) {
  Bytes out;
  int high = -1;
  for (char c : text) {
    int v;
    if (c >= '0' && c <= '9') {
      v = c - '0';
    } else if (c >= 'a' && c <= 'f') {
      v = c - 'a' + 10;
    } else if (c >= 'A' && c <= 'F') {
      v = c - 'A' + 10;
    } else {
      continue;
    }
    if (high < 0) {
      high = v;
    } else {
      out.push_back(static_cast<typename Bytes::value_type>(high << 4 | v));
      high = -1;
    }
  }
  return out;
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_HEX_H_
