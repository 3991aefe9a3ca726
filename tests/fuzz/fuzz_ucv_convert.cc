// Fuzz target: every converter kind over arbitrary input, in all four
// directions.  The first byte picks the converter, the second the direction
// and the room, the third where the text is cut into pieces; the rest is
// the text.  Checks: nothing is written past the room; text fed in pieces
// converts as the whole text does; what goes to UTF-8 is well-formed; and for
// the ASCII-based kinds the count of substitutions is exact (every '?' of
// the output is either a '?' of the input or counted).
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <vector>

#include "src/libraries/libiconv/ucv.h"

namespace {

const char* const kTables[] = {"ISO88591", "CP1252",  "SJIS",  "GBK",    "BIG5",
                               "EUCJP",    "EUCKR",   "EUCTW", "IBM930", "IBM939",
                               "IBM037",   "GB18030", "UTF-8"};
constexpr size_t kCount = sizeof kTables / sizeof kTables[0];
UcvConverter* g_cv[kCount + 1];  // the last: the byte copy (a table kind 9)

void open_all() {
  setenv("TISDIR", QUARN_TEST_TISDIR, 1);
  for (size_t i = 0; i < kCount; ++i) {
    g_cv[i] = ucv_open(kTables[i]);
    if (g_cv[i] == nullptr) abort();
  }
  g_cv[kCount] = nullptr;  // the process default
}

bool ascii_based(const UcvConverter* cv) {
  return cv != nullptr && cv->kind != UCV_KIND_EBCDIC && cv->kind != UCV_KIND_EBCDIC_SOSI &&
         cv->kind != UCV_KIND_COPY;
}

size_t count_q(const unsigned char* p, size_t n) {
  size_t k = 0;
  for (size_t i = 0; i < n; ++i) k += p[i] == '?';
  return k;
}

// Runs one direction over `in` in pieces cut at `cut` (0: whole), into
// exactly `room` bytes.  Returns the bytes written; *all when every input
// byte was consumed.
size_t run(UcvConverter* cv, int dir, const unsigned char* in, size_t n, size_t cut, size_t room,
           std::vector<unsigned char>* out, bool* all) {
  // An exact heap block: ASan sees any write past the room.
  unsigned char* buf = static_cast<unsigned char*>(malloc(room == 0 ? 1 : room));
  ucv_reset(cv);
  const unsigned char* p = in;
  const unsigned char* end = in + n;
  unsigned char* o = buf;
  int st = UCV_DONE;
  while (p < end || (p == end && n == 0)) {
    const unsigned char* piece = cut == 0 || static_cast<size_t>(end - p) <= cut ? end : p + cut;
    const unsigned char* before = p;
    st = ucv_convert(cv, dir, &p, piece, &o, buf + room, piece == end);
    if (st == UCV_OUTPUT_FULL || n == 0) break;
    if (st == UCV_TRUNCATED && p == before) {
      st = ucv_convert(cv, dir, &p, end, &o, buf + room, 1);
      break;
    }
  }
  if (o > buf + room) abort();
  out->assign(buf, o);
  free(buf);
  *all = p == end && st == UCV_DONE;
  return out->size();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static bool opened = (open_all(), true);
  (void)opened;
  if (size < 3) return 0;
  UcvConverter* cv = g_cv[data[0] % (kCount + 1)];
  int dir = data[1] & 3;
  size_t n = size - 3;
  const unsigned char* text = data + 3;
  size_t room = (data[1] & 4) ? (data[1] >> 3) : n * 4 + 8;
  size_t cut = data[2];

  std::vector<unsigned char> whole, pieces;
  bool all_whole, all_pieces;
  UcvConverter* real = ucv_resolve(cv);
  unsigned before = real->substitutions;
  run(cv, dir, text, n, 0, room, &whole, &all_whole);
  unsigned subs = static_cast<uint16_t>(real->substitutions - before);
  run(cv, dir, text, n, cut, room, &pieces, &all_pieces);
  if (all_whole && all_pieces && whole != pieces) abort();

  if (dir == UCV_TO_UTF8 && all_whole) {
    // Well-formed: the built-in UTF-8 converter finds nothing to replace.
    UcvConverter* utf8 = ucv_open("UTF-8");
    unsigned b = utf8->substitutions;
    std::vector<unsigned char> check;
    bool ok;
    run(utf8, UCV_FROM_UTF8, whole.data(), whole.size(), 0, whole.size() + 1, &check, &ok);
    if (utf8->substitutions != b || check != whole) abort();
  }
  bool utf8_side = dir == UCV_TO_UTF8 || dir == UCV_FROM_UTF8;
  if (all_whole && utf8_side && ascii_based(real) && n < 60000) {
    if (count_q(whole.data(), whole.size()) != subs + count_q(text, n)) abort();
  }

  // The whole-text calls, NUL-terminated input included.
  std::vector<char> out(room + 1);
  std::vector<char> z(text, text + n);
  z.push_back('\0');
  long w = dir == UCV_FROM_UTF8
               ? ucv_from_utf8(cv, z.data(), -1, out.data(), static_cast<long>(room))
               : ucv_to_utf8(cv, z.data(), -1, out.data(), static_cast<long>(room));
  if (w < 0 || static_cast<size_t>(w) > room) abort();
  if (room > 0 && (w == 0 || out[static_cast<size_t>(w) - 1] != '\0')) abort();
  return 0;
}
