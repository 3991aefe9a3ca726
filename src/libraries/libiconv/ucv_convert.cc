// The conversion engine: one loop per direction over a local decoder or
// encoder chosen by the converter's kind, and the UTF-8 / UTF-16BE side.
//
// Every table value used here was checked when the table was loaded
// (ucv_check_table); what depends on the input (trie page numbers taken from
// the table by input bytes) is checked again as it is used, since it costs
// one compare.
#include <cstring>

#include "src/libraries/libiconv/ucv-format.h"
#include "src/libraries/libiconv/ucv.h"

using namespace ucvfmt;

namespace {

constexpr uint32_t kNone = 0xFFFFFFFEu;     // consumed without a character (shift bytes)
constexpr uint32_t kInvalid = 0xFFFFFFFFu;  // becomes '?'
constexpr unsigned char kShiftOut = 0x0E;
constexpr unsigned char kShiftIn = 0x0F;

// The bytes of EBCDIC that every EBCDIC code page shares (space, letters,
// digits): kind 8 maps them without the file's table.
struct EbcdicInvariants {
  bool marked[256];
  uint16_t code[256];
  EbcdicInvariants() : marked(), code() {
    auto run = [this](int first, int last, int cp) {
      for (int b = first; b <= last; ++b, ++cp) {
        marked[b] = true;
        code[b] = static_cast<uint16_t>(cp);
      }
    };
    run(0x40, 0x40, ' ');
    run(0x81, 0x89, 'a');
    run(0x91, 0x99, 'j');
    run(0xA2, 0xA9, 's');
    run(0xC1, 0xC9, 'A');
    run(0xD1, 0xD9, 'J');
    run(0xE2, 0xE9, 'S');
    run(0xF0, 0xF9, '0');
  }
};
const EbcdicInvariants kEbcdic;

// What one call needs of the record, taken apart once.
struct Ctx {
  UcvConverter* cv;
  int kind;
  const unsigned char* t;  // table, or null for the built-ins
  bool ascii;              // bytes below 0x80 are ASCII
  unsigned char qmark;     // '?' in the local code set
  uint32_t pages_off;
  uint32_t width;  // from-UTF-8 entry width
  const unsigned char* trie;
  uint32_t trie_pages;
  const unsigned char* supp;
  uint32_t supp_count;
  const unsigned char* ranges;
  uint32_t range_count;
  uint32_t dbcs_root;
  uint16_t subst_cp;
};

int effective_kind(const UcvConverter* cv) {
  if (cv->table == nullptr) return cv->kind;
  switch (cv->kind) {
    case UCV_KIND_SBCS:
    case UCV_KIND_DBCS:
    case UCV_KIND_MBCS:
    case UCV_KIND_EBCDIC_SOSI:
    case UCV_KIND_EBCDIC:
    case UCV_KIND_GB18030:
      return cv->kind;
    default:
      return UCV_KIND_COPY;
  }
}

Ctx make_ctx(UcvConverter* cv) {
  Ctx c{};
  c.cv = cv;
  c.kind = effective_kind(cv);
  c.t = cv->table;
  c.ascii = true;
  c.qmark = '?';
  // A table of a kind without conversion rules is never read.
  if (c.t == nullptr || c.kind == UCV_KIND_COPY) return c;
  const unsigned char* d = c.t + kDirectory;
  c.ascii = c.kind != UCV_KIND_EBCDIC && c.kind != UCV_KIND_EBCDIC_SOSI;
  c.qmark = c.t[kSubstByte];
  c.pages_off = get32(c.t + kPagesOffset);
  c.width = (c.kind == UCV_KIND_SBCS || c.kind == UCV_KIND_EBCDIC) ? 1 : 4;
  c.trie = c.t + get32(d + 4 * kDirTrieOffset);
  c.trie_pages = get32(d + 4 * kDirTriePages);
  c.supp = c.t + get32(d + 4 * kDirSuppOffset);
  c.supp_count = get32(d + 4 * kDirSuppCount);
  c.ranges = c.t + get32(d + 4 * kDirRangeOffset);
  c.range_count = get32(d + 4 * kDirRangeCount);
  c.dbcs_root = get32(d + 4 * kDirDbcsRoot);
  c.subst_cp = get16(c.t + kSubstCodePoint);
  return c;
}

inline uint32_t trie_at(const Ctx& c, uint32_t page, unsigned char b) {
  return get32(c.trie + static_cast<size_t>(page) * kTriePageBytes + 4u * b);
}

inline bool is_scalar(uint32_t cp) { return cp <= 0x10FFFF && (cp < 0xD800 || cp > 0xDFFF); }

// ---- The wide side -------------------------------------------------------

// Decodes one UTF-8 character at p.  Returns the bytes it takes with *cp set
// (kInvalid for a malformed sequence: its longest well-formed prefix, at
// least one byte, becomes one '?'), or 0 when the input ends inside a
// character that may still be completed and `final` is clear.  Overlong
// forms, surrogates and values above U+10FFFF are malformed.
int decode_utf8(const unsigned char* p, const unsigned char* end, bool final, uint32_t* cp) {
  unsigned char b = p[0];
  if (b < 0x80) {
    *cp = b;
    return 1;
  }
  int need;
  uint32_t v;
  unsigned char lo = 0x80, hi = 0xBF;  // allowed range of the second byte
  if (b >= 0xC2 && b <= 0xDF) {
    need = 2;
    v = b & 0x1F;
  } else if (b >= 0xE0 && b <= 0xEF) {
    need = 3;
    v = b & 0x0F;
    if (b == 0xE0) lo = 0xA0;
    if (b == 0xED) hi = 0x9F;
  } else if (b >= 0xF0 && b <= 0xF4) {
    need = 4;
    v = b & 0x07;
    if (b == 0xF0) lo = 0x90;
    if (b == 0xF4) hi = 0x8F;
  } else {
    *cp = kInvalid;
    return 1;
  }
  for (int i = 1; i < need; ++i) {
    if (p + i >= end) {
      if (!final) return 0;
      *cp = kInvalid;
      return i;
    }
    unsigned char x = p[i];
    if (i == 1 ? (x < lo || x > hi) : (x < 0x80 || x > 0xBF)) {
      *cp = kInvalid;
      return i;
    }
    v = (v << 6) | (x & 0x3F);
  }
  *cp = v;
  return need;
}

int decode_utf16be(const unsigned char* p, const unsigned char* end, bool final, uint32_t* cp) {
  if (end - p < 2) {
    if (!final) return 0;
    *cp = kInvalid;
    return static_cast<int>(end - p);
  }
  uint32_t u = (static_cast<uint32_t>(p[0]) << 8) | p[1];
  if (u < 0xD800 || u > 0xDFFF) {
    *cp = u;
    return 2;
  }
  if (u >= 0xDC00) {
    *cp = kInvalid;
    return 2;
  }
  if (end - p < 4) {
    if (!final) return 0;
    *cp = kInvalid;
    return static_cast<int>(end - p);
  }
  uint32_t l = (static_cast<uint32_t>(p[2]) << 8) | p[3];
  if (l < 0xDC00 || l > 0xDFFF) {
    *cp = kInvalid;
    return 2;
  }
  *cp = 0x10000 + ((u - 0xD800) << 10) + (l - 0xDC00);
  return 4;
}

inline int utf8_len(uint32_t cp) { return cp < 0x80 ? 1 : cp < 0x800 ? 2 : cp < 0x10000 ? 3 : 4; }

// Writes cp (a scalar value) as UTF-8; false when it does not fit.
inline bool put_utf8(uint32_t cp, unsigned char** out, unsigned char* end) {
  int n = utf8_len(cp);
  unsigned char* o = *out;
  if (end - o < n) return false;
  switch (n) {
    case 1:
      o[0] = static_cast<unsigned char>(cp);
      break;
    case 2:
      o[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
      o[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    case 3:
      o[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
      o[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
      break;
    default:
      o[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
      o[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
      o[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
      o[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
  }
  *out = o + n;
  return true;
}

inline bool put_utf16be(uint32_t cp, unsigned char** out, unsigned char* end) {
  unsigned char* o = *out;
  if (cp < 0x10000) {
    if (end - o < 2) return false;
    o[0] = static_cast<unsigned char>(cp >> 8);
    o[1] = static_cast<unsigned char>(cp);
    *out = o + 2;
    return true;
  }
  if (end - o < 4) return false;
  uint32_t v = cp - 0x10000;
  uint32_t h = 0xD800 + (v >> 10), l = 0xDC00 + (v & 0x3FF);
  o[0] = static_cast<unsigned char>(h >> 8);
  o[1] = static_cast<unsigned char>(h);
  o[2] = static_cast<unsigned char>(l >> 8);
  o[3] = static_cast<unsigned char>(l);
  *out = o + 4;
  return true;
}

// ---- The local side: decoding --------------------------------------------

// GB18030 four-byte characters through the sorted ranges.
uint32_t gb_linear_to_cp(const Ctx& c, uint32_t linear) {
  uint32_t lo = 0, hi = c.range_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const unsigned char* r = c.ranges + 12u * mid;
    uint32_t start = get32(r), count = get32(r + 8);
    if (linear < start) {
      hi = mid;
    } else if (linear - start >= count) {
      lo = mid + 1;
    } else {
      return get32(r + 4) + (linear - start);
    }
  }
  return kInvalid;
}

// Only for code points above U+FFFF (those below have from-UTF-8 pages):
// the ranges of those come last and are sorted by code point too.
bool gb_cp_to_linear(const Ctx& c, uint32_t cp, uint32_t* linear) {
  uint32_t lo = 0, hi = c.range_count;
  while (lo < hi) {  // the first range above U+FFFF
    uint32_t mid = lo + (hi - lo) / 2;
    if (get32(c.ranges + 12u * mid + 4) < 0x10000) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  hi = c.range_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    const unsigned char* r = c.ranges + 12u * mid;
    uint32_t first = get32(r + 4), count = get32(r + 8);
    if (cp < first) {
      hi = mid;
    } else if (cp - first >= count) {
      lo = mid + 1;
    } else {
      *linear = get32(r) + (cp - first);
      return true;
    }
  }
  return false;
}

// A character of `len` bytes through the trie from lead page `page`.
int decode_trie(const Ctx& c, uint32_t page, int len, const unsigned char* p,
                const unsigned char* end, bool final, uint32_t* cp) {
  for (int k = 1; k < len; ++k) {
    if (p + k >= end) {
      if (!final) return 0;
      *cp = kInvalid;
      return static_cast<int>(end - p);
    }
    if (page == 0 || page >= c.trie_pages) {
      *cp = kInvalid;
      return k;
    }
    uint32_t v = trie_at(c, page, p[k]);
    if (v == kBadByte) {
      // The byte cannot continue a character: only the bytes before it are
      // lost, so a delimiter after a stray lead byte survives.
      *cp = kInvalid;
      return k;
    }
    if (k < len - 1) {
      if (v == kUnmapped) {
        // A prefix without any mapping below it: the character becomes one
        // '?', but an ASCII byte is never taken into it.
        int n = k + 1;
        while (n < len && p + n < end && p[n] >= 0x80) ++n;
        if (n < len && p + n == end && !final) return 0;
        *cp = kInvalid;
        return n;
      }
      page = v;
      continue;
    }
    *cp = (v == kUnmapped || !is_scalar(v)) ? kInvalid : v;
    return len;
  }
  *cp = kInvalid;
  return 1;
}

int decode_local(const Ctx& c, const unsigned char* p, const unsigned char* end, bool final,
                 uint32_t* cp) {
  const unsigned char* t = c.t;
  unsigned char b = p[0];
  switch (c.kind) {
    case UCV_KIND_SBCS: {
      if (b < 0x80) {
        *cp = b;
        return 1;
      }
      uint16_t v = get16(t + kToTable + 2 * b);
      *cp = v == kUnmapped16 ? kInvalid : v;
      return 1;
    }
    case UCV_KIND_EBCDIC: {
      uint16_t v = kEbcdic.marked[b] ? kEbcdic.code[b] : get16(t + kToTable + 2 * b);
      *cp = v == kUnmapped16 ? kInvalid : v;
      return 1;
    }
    case UCV_KIND_EBCDIC_SOSI: {
      if (b == kShiftOut || b == kShiftIn) {
        c.cv->to_state = b == kShiftOut;
        *cp = kNone;
        return 1;
      }
      if (c.cv->to_state == 0) {
        uint16_t v = get16(t + kToTable + 2 * b);
        *cp = v == kUnmapped16 ? kInvalid : v;
        return 1;
      }
      if (c.dbcs_root >= c.trie_pages) {
        *cp = kInvalid;
        return 1;
      }
      uint32_t page = trie_at(c, c.dbcs_root, b);
      if (page == kBadByte) {
        *cp = kInvalid;
        return 1;
      }
      return decode_trie(c, page, 2, p, end, final, cp);
    }
    case UCV_KIND_DBCS:
    case UCV_KIND_MBCS:
    case UCV_KIND_GB18030: {
      if (b < 0x80) {
        *cp = b;
        return 1;
      }
      unsigned char cls = t[kClasses + b];
      uint16_t v = get16(t + kToTable + 2 * b);
      if (cls == 1) {
        *cp = v == kUnmapped16 ? kInvalid : v;
        return 1;
      }
      if (cls < 2 || cls > 4) {
        *cp = kInvalid;
        return 1;
      }
      if (c.kind == UCV_KIND_GB18030 && p + 1 < end && p[1] >= 0x30 && p[1] <= 0x39) {
        // Four bytes: lead, digit, 0x81..0xFE, digit.
        for (int k = 2; k < 4; ++k) {
          if (p + k >= end) {
            if (!final) return 0;
            *cp = kInvalid;
            return static_cast<int>(end - p);
          }
          bool ok = k == 2 ? (p[k] >= 0x81 && p[k] <= 0xFE) : (p[k] >= 0x30 && p[k] <= 0x39);
          if (!ok) {
            *cp = kInvalid;
            return 1;  // the digit after the lead byte is read again as ASCII
          }
        }
        uint32_t linear =
            ((static_cast<uint32_t>(b - 0x81) * 10 + (p[1] - 0x30)) * 126 + (p[2] - 0x81)) * 10 +
            (p[3] - 0x30);
        *cp = gb_linear_to_cp(c, linear);
        return 4;
      }
      return decode_trie(c, v, cls, p, end, final, cp);
    }
    case UCV_KIND_UTF8:
      return decode_utf8(p, end, final, cp);
    default:
      *cp = b;
      return 1;
  }
}

// ---- The local side: encoding --------------------------------------------

// The local bytes of cp packed big-endian; 0 when cp has no mapping.
uint32_t lookup_local(const Ctx& c, uint32_t cp) {
  if (cp == 0) return 0x100;  // NUL is NUL everywhere; 0x100 marks "one byte 0x00"
  if (c.ascii && cp < 0x80) return cp;
  if (cp == 0xFFFF) return 0;
  if (cp <= 0xFFFF) {
    uint32_t idx = get16(c.t + kFromIndex + 2 * (cp >> 8));
    const unsigned char* page = c.t + c.pages_off + static_cast<size_t>(kIndexUnit) * idx;
    if (c.width == 1) {
      unsigned char b = page[cp & 0xFF];
      if (b == c.t[kSubstByte] && cp != c.subst_cp) return 0;
      return b == 0 ? 0 : b;
    }
    return get32(page + 4 * (cp & 0xFF));
  }
  if (c.width == 1) return 0;
  uint32_t lo = 0, hi = c.supp_count;
  while (lo < hi) {
    uint32_t mid = lo + (hi - lo) / 2;
    uint32_t key = get32(c.supp + 8u * mid);
    if (cp < key) {
      hi = mid;
    } else if (cp > key) {
      lo = mid + 1;
    } else {
      return get32(c.supp + 8u * mid + 4);
    }
  }
  uint32_t linear;
  if (c.kind == UCV_KIND_GB18030 && gb_cp_to_linear(c, cp, &linear)) {
    uint32_t b4 = linear % 10, b3 = (linear / 10) % 126, b2 = (linear / 1260) % 10,
             b1 = linear / 12600;
    return ((0x81 + b1) << 24) | ((0x30 + b2) << 16) | ((0x81 + b3) << 8) | (0x30 + b4);
  }
  return 0;
}

inline int packed_len(uint32_t v) {
  if (v == 0x100) return 1;
  return v >= 0x1000000 ? 4 : v >= 0x10000 ? 3 : v >= 0x100 ? 2 : 1;
}

// Writes the local form of cp (kInvalid: '?'); -1 when it does not fit.
int encode_local(const Ctx& c, uint32_t cp, unsigned char** out, unsigned char* end) {
  unsigned char* o = *out;
  if (c.kind == UCV_KIND_UTF8) {
    bool sub = cp == kInvalid;
    if (!put_utf8(sub ? '?' : cp, out, end)) return -1;
    return sub ? 0 : 1;
  }
  if (c.kind == UCV_KIND_COPY) {  // byte copy through the UTF-16 directions
    unsigned char b = (cp == kInvalid || cp > 0xFF) ? '?' : static_cast<unsigned char>(cp);
    if (end - o < 1) return -1;
    *o = b;
    *out = o + 1;
    return (cp == kInvalid || cp > 0xFF) ? 0 : 1;
  }
  uint32_t v = cp == kInvalid ? 0 : lookup_local(c, cp);
  bool substituted = v == 0;
  int n = substituted ? 1 : packed_len(v);
  unsigned char bytes[4];
  if (substituted) {
    bytes[0] = c.qmark;
  } else if (v == 0x100) {
    bytes[0] = 0;
  } else {
    for (int i = 0; i < n; ++i) bytes[i] = static_cast<unsigned char>(v >> (8 * (n - 1 - i)));
  }
  if (c.kind == UCV_KIND_EBCDIC_SOSI) {
    // Double-byte characters sit between SO and SI; room for the closing SI
    // is always kept, so that the text can be ended.
    bool dbcs = n == 2;
    bool shift = dbcs != (c.cv->from_state != 0);
    long need = n + (shift ? 1 : 0) + (dbcs ? 1 : 0);
    if (end - o < need) return -1;
    if (shift) *o++ = dbcs ? kShiftOut : kShiftIn;
    c.cv->from_state = dbcs ? 1 : 0;
    std::memcpy(o, bytes, static_cast<size_t>(n));
    *out = o + n;
    return substituted ? 0 : 1;
  }
  if (end - o < n) return -1;
  std::memcpy(o, bytes, static_cast<size_t>(n));
  *out = o + n;
  return substituted ? 0 : 1;
}

void count_substitution(UcvConverter* cv) {
  cv->substitutions = static_cast<uint16_t>(cv->substitutions + 1);
}

// ---- Fast paths for single-byte tables -------------------------------------

int sbcs_to_utf8(const Ctx& c, const unsigned char** in, const unsigned char* in_end,
                 unsigned char** out, unsigned char* out_end) {
  const unsigned char* p = *in;
  unsigned char* o = *out;
  const unsigned char* to = c.t + kToTable;
  int status = UCV_DONE;
  while (p < in_end) {
    unsigned char b = *p;
    if (b < 0x80) {
      if (o == out_end) {
        status = UCV_OUTPUT_FULL;
        break;
      }
      *o++ = b;
      ++p;
      continue;
    }
    uint32_t cp = get16(to + 2 * b);
    bool sub = cp == kUnmapped16;
    if (sub) cp = '?';
    if (!put_utf8(cp, &o, out_end)) {
      status = UCV_OUTPUT_FULL;
      break;
    }
    if (sub) count_substitution(c.cv);
    ++p;
  }
  *in = p;
  *out = o;
  return status;
}

// ---- Fast paths for the ASCII-based multi-byte tables ------------------

// To UTF-8: ASCII and complete two-byte characters are converted here; any
// other character (and the end of a piece) goes through decode_local.
int mbcs_to_utf8(const Ctx& c, const unsigned char** in, const unsigned char* in_end,
                 unsigned char** out, unsigned char* out_end, bool final) {
  const unsigned char* p = *in;
  unsigned char* o = *out;
  const unsigned char* to = c.t + kToTable;
  const unsigned char* cls = c.t + kClasses;
  bool gb = c.kind == UCV_KIND_GB18030;
  int status = UCV_DONE;
  while (p < in_end) {
    unsigned char b = *p;
    if (b < 0x80) {
      if (o == out_end) {
        status = UCV_OUTPUT_FULL;
        break;
      }
      *o++ = b;
      ++p;
      continue;
    }
    uint32_t cp;
    int n;
    if (cls[b] == 2 && in_end - p >= 2 && !(gb && p[1] >= 0x30 && p[1] <= 0x39)) {
      uint32_t page = get16(to + 2 * b);
      uint32_t v = (page != 0 && page < c.trie_pages) ? trie_at(c, page, p[1]) : kBadByte;
      if (v == kBadByte) {
        cp = kInvalid;
        n = 1;
      } else {
        cp = (v == kUnmapped || !is_scalar(v)) ? kInvalid : v;
        n = 2;
      }
    } else {
      n = decode_local(c, p, in_end, final, &cp);
      if (n == 0) {
        status = UCV_TRUNCATED;
        break;
      }
    }
    bool sub = cp == kInvalid;
    if (!put_utf8(sub ? '?' : cp, &o, out_end)) {
      status = UCV_OUTPUT_FULL;
      break;
    }
    if (sub) count_substitution(c.cv);
    p += n;
  }
  *in = p;
  *out = o;
  return status;
}

// ---- From UTF-8 into the single-byte and ASCII-based multi-byte tables ------

// One loop for both: a single-byte table (kSingle) or an ASCII-based
// multi-byte one.
template <bool kSingle>
int fast_from_utf8(const Ctx& c, const unsigned char** in, const unsigned char* in_end,
                   unsigned char** out, unsigned char* out_end, bool final) {
  const unsigned char* p = *in;
  unsigned char* o = *out;
  int status = UCV_DONE;
  while (p < in_end) {
    unsigned char b = *p;
    // Every character of a single-byte table is one byte: a full output
    // stops it before the character is read.
    if ((kSingle || b < 0x80) && o == out_end) {
      status = UCV_OUTPUT_FULL;
      break;
    }
    if (b < 0x80) {
      *o++ = b;
      ++p;
      continue;
    }
    uint32_t cp;
    int n = decode_utf8(p, in_end, final, &cp);
    if (n == 0) {
      status = UCV_TRUNCATED;
      break;
    }
    uint32_t v = cp == kInvalid ? 0 : lookup_local(c, cp);
    int len = kSingle || v == 0 ? 1 : packed_len(v);
    if (out_end - o < len) {
      status = UCV_OUTPUT_FULL;
      break;
    }
    if (v == 0) {
      *o++ = c.qmark;
      count_substitution(c.cv);
    } else if (kSingle) {
      *o++ = v == 0x100 ? 0 : static_cast<unsigned char>(v);
    } else {
      for (int i = len - 1; i >= 0; --i) *o++ = static_cast<unsigned char>(v >> (8 * i));
    }
    p += n;
  }
  *in = p;
  *out = o;
  return status;
}

}  // namespace

extern "C" {

void ucv_reset(UcvConverter* cv) {
  cv = ucv_resolve(cv);
  cv->from_state = 0;
  cv->to_state = 0;
}

int ucv_convert(UcvConverter* cv, int direction, const unsigned char** in,
                const unsigned char* in_end, unsigned char** out, unsigned char* out_end,
                int final) {
  cv = ucv_resolve(cv);
  Ctx c = make_ctx(cv);
  bool to_wide = direction == UCV_TO_UTF8 || direction == UCV_TO_UTF16BE;
  bool utf8_side = direction == UCV_TO_UTF8 || direction == UCV_FROM_UTF8;

  // Byte copy between the local side and UTF-8.
  if (c.kind == UCV_KIND_COPY && utf8_side) {
    size_t n = static_cast<size_t>(in_end - *in);
    size_t room = static_cast<size_t>(out_end - *out);
    size_t k = n < room ? n : room;
    if (k != 0) std::memcpy(*out, *in, k);
    *in += k;
    *out += k;
    return k < n ? UCV_OUTPUT_FULL : UCV_DONE;
  }
  if (c.kind == UCV_KIND_SBCS && direction == UCV_TO_UTF8) {
    return sbcs_to_utf8(c, in, in_end, out, out_end);
  }
  if (c.kind == UCV_KIND_SBCS && direction == UCV_FROM_UTF8) {
    return fast_from_utf8<true>(c, in, in_end, out, out_end, final != 0);
  }
  bool mbcs = c.kind == UCV_KIND_DBCS || c.kind == UCV_KIND_MBCS || c.kind == UCV_KIND_GB18030;
  if (mbcs && direction == UCV_TO_UTF8) {
    return mbcs_to_utf8(c, in, in_end, out, out_end, final != 0);
  }
  if (mbcs && direction == UCV_FROM_UTF8) {
    return fast_from_utf8<false>(c, in, in_end, out, out_end, final != 0);
  }

  const unsigned char* p = *in;
  unsigned char* o = *out;
  int status = UCV_DONE;
  bool ascii_copy = utf8_side && c.ascii && c.kind != UCV_KIND_COPY;
  while (p < in_end) {
    if (ascii_copy && *p < 0x80) {  // ASCII is itself on both sides
      if (o == out_end) {
        status = UCV_OUTPUT_FULL;
        break;
      }
      *o++ = *p++;
      continue;
    }
    uint32_t cp;
    int n;
    if (to_wide) {
      n = c.kind == UCV_KIND_COPY ? (cp = *p, 1) : decode_local(c, p, in_end, final != 0, &cp);
    } else {
      n = utf8_side ? decode_utf8(p, in_end, final != 0, &cp)
                    : decode_utf16be(p, in_end, final != 0, &cp);
    }
    if (n == 0) {
      status = UCV_TRUNCATED;
      break;
    }
    if (cp == kNone) {
      p += n;
      continue;
    }
    if (to_wide) {
      bool sub = cp == kInvalid;
      uint32_t w = sub ? '?' : cp;
      bool ok = utf8_side ? put_utf8(w, &o, out_end) : put_utf16be(w, &o, out_end);
      if (!ok) {
        status = UCV_OUTPUT_FULL;
        break;
      }
      if (sub) count_substitution(cv);
    } else {
      int r = encode_local(c, cp, &o, out_end);
      if (r < 0) {
        status = UCV_OUTPUT_FULL;
        break;
      }
      if (r == 0) count_substitution(cv);
    }
    p += n;
  }
  // The end of the text returns to single bytes, also when the output ran
  // full before it: the encoder kept the room for this byte.
  if (final && !to_wide && c.kind == UCV_KIND_EBCDIC_SOSI && cv->from_state != 0 && o < out_end) {
    *o++ = kShiftIn;
    cv->from_state = 0;
  }
  *in = p;
  *out = o;
  return status;
}

}  // extern "C"

bool ucv_is_utf8(const char* s, size_t len) {
  const unsigned char* p = reinterpret_cast<const unsigned char*>(s);
  const unsigned char* end = p + len;
  while (p < end) {
    uint32_t cp = 0;
    p += decode_utf8(p, end, true, &cp);
    if (cp == kInvalid) return false;
  }
  return true;
}
