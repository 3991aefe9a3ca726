// Drives the LDAP_DEBUG mask parser with arbitrary text and compares its
// verdict and value with a plain reference reading of the accepted forms:
// [-]decimal digits (modulo 2^32) or 0x/0X and one to eight hex digits.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "src/libraries/libdebug/debug.h"

namespace {

bool reference(const std::string& s, uint32_t* out) {
  if (s.empty()) return false;
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    std::string digits = s.substr(2);
    if (digits.empty() || digits.size() > 8) return false;
    if (digits.find_first_not_of("0123456789abcdefABCDEF") != std::string::npos) return false;
    *out = static_cast<uint32_t>(std::stoul(digits, nullptr, 16));
    return true;
  }
  size_t start = s[0] == '-' ? 1 : 0;
  if (s.find_first_not_of("0123456789", start) != std::string::npos) return false;
  uint64_t value = 0;
  for (size_t i = start; i < s.size(); ++i)
    value = (value * 10 + static_cast<uint64_t>(s[i] - '0')) & 0xFFFFFFFFu;
  *out = start == 1 ? static_cast<uint32_t>(0u - static_cast<uint32_t>(value))
                    : static_cast<uint32_t>(value);
  return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64) return 0;
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // environment values hold no NUL
  uint32_t want = 0;
  uint32_t got = 0x5A5A5A5A;
  bool valid = reference(text, &want);
  int rc = ldap_trace_parse_mask(text.c_str(), &got);
  if (rc != (valid ? 1 : 0)) abort();
  if (valid ? got != want : got != 0x5A5A5A5A) abort();
  return 0;
}
