/*
 * Support code for the code-set tests: it points the converters at the generated tables, changes
 * environment variables for a limited time, and turns text into forms that are easy to compare.
 * The environment belongs to the whole process, so changes to it reach every thread.
 */
#include "tests/charset/charset_test_util.h"

#include <cstdio>
#include <cstdlib>
#include <vector>

namespace quarn::test {

void UseGeneratedTables() { setenv("TISDIR", kTisDir, 1); }

ScopedEnv::ScopedEnv(const char* name, const char* value) : name_(name) {
  // Copied at once, since setenv or unsetenv may invalidate the pointer from getenv. old_ stays
  // empty for an unset variable, which the destructor then unsets again.
  if (const char* old = getenv(name)) old_ = old;
  if (value != nullptr) {
    setenv(name, value, 1);
  } else {
    unsetenv(name);
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    unsetenv(name_.c_str());
  }
}

// Picks the length by range: U+00FC takes two bytes, 0xC0 | 3 and 0x80 | 0x3C, giving C3 BC.
std::string Utf8(uint32_t cp) {
  std::string s;
  if (cp < 0x80) {
    s += static_cast<char>(cp);
  } else if (cp < 0x800) {
    s += static_cast<char>(0xC0 | (cp >> 6));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    s += static_cast<char>(0xE0 | (cp >> 12));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    s += static_cast<char>(0xF0 | (cp >> 18));
    s += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    s += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (cp & 0x3F));
  }
  return s;
}

std::string Hex(const std::string& s) {
  std::string out;
  char b[4];
  // unsigned char keeps bytes from 0x80 up from being sign-extended and printed as FFFFFFC3.
  for (unsigned char c : s) {
    std::snprintf(b, sizeof b, "%02X ", c);
    out += b;
  }
  if (!out.empty()) out.pop_back();
  return out;
}

std::string ToUtf8(UcvConverter* cv, const std::string& in) {
  // Four output bytes per input byte, plus 8 so that empty input still has a buffer.
  std::vector<char> out(in.size() * 4 + 8);
  long n = ucv_to_utf8(cv, in.data(), static_cast<long>(in.size()), out.data(),
                       static_cast<long>(out.size()));
  return std::string(out.data(), static_cast<size_t>(n));
}

std::string FromUtf8(UcvConverter* cv, const std::string& in) {
  std::vector<char> out(in.size() * 4 + 8);
  long n = ucv_from_utf8(cv, in.data(), static_cast<long>(in.size()), out.data(),
                         static_cast<long>(out.size()));
  return std::string(out.data(), static_cast<size_t>(n));
}

}  // namespace quarn::test
