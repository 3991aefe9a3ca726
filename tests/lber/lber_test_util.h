// Small helpers shared by the BER tests.
#ifndef QUARN_TESTS_LBER_LBER_TEST_UTIL_H
#define QUARN_TESTS_LBER_LBER_TEST_UTIL_H

#include <cstdio>
#include <string>
#include <vector>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/xlate.h"
#include "tests/support/hex.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {

using Bytes = std::vector<unsigned char>;

// The BER tests write bytes as X.690 does: "30 03 02 01 05" -> bytes
// (blanks ignored), and bytes -> "30 03 02 01 05".
inline Bytes hex(const std::string& text) { return FromHex(text); }
inline std::string to_hex(const Bytes& b) { return ToHex(b, HexCase::kUpper, " "); }
inline std::string to_hex(const char* p, size_t n) { return ToHex(p, n, HexCase::kUpper, " "); }

// The bytes written into `ber` (ber_start to ber_cur).
Bytes written(const BerElement* ber);

// An element for reading a copy of `b`; freed by the owner.
struct ReadElement {
  explicit ReadElement(const Bytes& b);
  ~ReadElement();
  ReadElement(const ReadElement&) = delete;
  ReadElement& operator=(const ReadElement&) = delete;
  BerElement* ber;
};

// Replaces the codec's converters while alive with counting Latin-1 <->
// UTF-8 converters, so that a test sees whether and which way a string was
// converted.
class XlateRecorder {
 public:
  XlateRecorder();
  ~XlateRecorder();
  XlateRecorder(const XlateRecorder&) = delete;
  XlateRecorder& operator=(const XlateRecorder&) = delete;
  static int to_utf8_calls;
  static int to_local_calls;
  // When set, the converters fail with this result code.
  static int fail_with;

 private:
  lber_xlate_hooks_t saved_;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_LBER_LBER_TEST_UTIL_H
