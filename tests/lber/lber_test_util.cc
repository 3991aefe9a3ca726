/*
 * Gives the BER tests a byte view of elements and a pair of counting character-set converters. The
 * converters are plain functions that report through static counters, so recorders share one set
 * of numbers. A recorder puts them into the global hooks when built and restores the earlier hooks
 * when destroyed, so nested recorders must end in reverse order.
 */
#include "tests/lber/lber_test_util.h"

#include <cstdlib>
#include <cstring>

#include "src/libraries/libdebug/debug.h"

namespace quarn::test {

Bytes written(const BerElement* ber) {
  if (ber->ber_start == nullptr) return {};
  return Bytes(ber->ber_start, ber->ber_cur);
}

ReadElement::ReadElement(const Bytes& b) {
  struct berval bv;
  bv.bv_len = b.size();
  bv.bv_val = const_cast<char*>(reinterpret_cast<const char*>(b.data()));
  ber = ber_init(&bv);
}

ReadElement::~ReadElement() { ber_free(ber, 1); }

int XlateRecorder::to_utf8_calls = 0;
int XlateRecorder::to_local_calls = 0;
int XlateRecorder::fail_with = 0;

namespace {

int latin1_to_utf8(char** buf, unsigned long* len, int free_input) {
  ++XlateRecorder::to_utf8_calls;
  // A forced failure is still counted, and it returns before *buf is changed or freed, so the
  // input stays with the caller.
  if (XlateRecorder::fail_with != 0) return XlateRecorder::fail_with;
  std::string out;
  for (unsigned long i = 0; i < *len; ++i) {
    unsigned char c = static_cast<unsigned char>((*buf)[i]);
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else {
      // 0xE9 becomes 0xC0 | 3 = 0xC3, then 0x80 | 0x29 = 0xA9.
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  // The extra byte keeps the request above zero for an empty string; no terminator is written.
  char* r = static_cast<char*>(std::malloc(out.size() + 1));
  std::memcpy(r, out.data(), out.size());
  if (free_input) std::free(*buf);
  *buf = r;
  *len = out.size();
  return 0;
}

int utf8_to_latin1(char** buf, unsigned long* len, int free_input) {
  ++XlateRecorder::to_local_calls;
  if (XlateRecorder::fail_with != 0) return XlateRecorder::fail_with;
  std::string out;
  for (unsigned long i = 0; i < *len; ++i) {
    unsigned char c = static_cast<unsigned char>((*buf)[i]);
    // 0xC3 0xA9 gives (3 << 6) | 0x29 = 0xE9. A lead byte at the very end has no partner and is
    // copied unchanged.
    if ((c & 0xE0) == 0xC0 && i + 1 < *len) {
      out +=
          static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>((*buf)[i + 1]) & 0x3F));
      ++i;
    } else {
      out += static_cast<char>(c);
    }
  }
  char* r = static_cast<char*>(std::malloc(out.size() + 1));
  std::memcpy(r, out.data(), out.size());
  if (free_input) std::free(*buf);
  *buf = r;
  *len = out.size();
  return 0;
}

}  // namespace

XlateRecorder::XlateRecorder() : saved_(lber_xlate_hooks) {
  to_utf8_calls = to_local_calls = fail_with = 0;
  lber_xlate_hooks.to_utf8 = latin1_to_utf8;
  lber_xlate_hooks.to_local = utf8_to_latin1;
}

XlateRecorder::~XlateRecorder() {
  lber_xlate_hooks = saved_;
  fail_with = 0;
}

}  // namespace quarn::test
