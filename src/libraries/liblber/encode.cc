// BER encoder: ber_printf and the element writers behind it (X.690, definite
// lengths only, as RFC 4511 section 5.1 requires).
//
// Constructed elements are written once: opening one reserves room for its
// tag and a five-byte length, and closing it writes the header and, in
// minimal mode, moves the contents down over the unused length bytes.
#include <cstdarg>
#include <cstddef>
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/xlate.h"

namespace {

// Number of identifier octets of `tag`: the position of its highest non-zero
// byte (a tag of 0 is one zero byte).
int tag_byte_count(ber_tag_t tag) {
  if (tag & 0xFF000000u) return 4;
  if (tag & 0x00FF0000u) return 3;
  if (tag & 0x0000FF00u) return 2;
  return 1;
}

// Bytes of the definite-form length encoding of `len` (X.690 8.1.3.3-5).
int len_byte_count(ber_len_t len) {
  if (len < 0x80u) return 1;
  if (len <= 0xFFu) return 2;
  if (len <= 0xFFFFu) return 3;
  if (len <= 0xFFFFFFu) return 4;
  return 5;
}

// Grows the buffer for a write of n bytes: whole KiB blocks, linearly.
int ber_grow(BerElement* ber, size_t n) {
  size_t have =
      ber->ber_start == nullptr ? 0 : static_cast<size_t>(ber->ber_limit - ber->ber_start) + 1;
  size_t blocks = have / LBER_GROW_BLOCK + (n + LBER_GROW_BLOCK - 1) / LBER_GROW_BLOCK;
  if (blocks == 0) blocks = 1;
  // Element lengths are 32-bit; an element that large cannot be sent anyway.
  if (blocks > (0xFFFFFFFFu / LBER_GROW_BLOCK) - 1) return -1;
  size_t size = blocks * LBER_GROW_BLOCK;
  char* old = ber->ber_start;
  // A new block rather than realloc: the pointers into the old buffer stay
  // valid until they have been moved over.
  char* grown = static_cast<char*>(ldap_int_malloc(size + 1));
  if (grown == nullptr) return -1;
  if (old != nullptr) {
    std::memcpy(grown, old, have);
    auto move = [&](char* p) { return grown + (p - old); };
    ber->ber_cur = move(ber->ber_cur);
    for (Seqorset* s = ber->ber_seqstack; s != nullptr; s = s->sos_next) {
      s->sos_first = move(s->sos_first);
      s->sos_ptr = move(s->sos_ptr);
    }
    // The old block may hold a bind password: leave no copy behind in freed memory.
    explicit_bzero(old, have);
    std::free(old);
  } else {
    ber->ber_cur = grown;
  }
  ber->ber_start = grown;
  ber->ber_limit = grown + size;
  return 0;
}

}  // namespace

// Where the next byte goes: inside the innermost open constructed element,
// or at the end of the outermost bytes.
static char* write_position(BerElement* ber) {
  Seqorset* s = ber->ber_seqstack;
  return s != nullptr ? s->sos_ptr : ber->ber_cur;
}

// Makes room for n bytes at the current write position.
static int ber_reserve(BerElement* ber, size_t n) {
  if (ber->ber_start == nullptr) return ber_grow(ber, n == 0 ? 1 : n);
  if (n > static_cast<size_t>(ber->ber_limit - write_position(ber))) return ber_grow(ber, n);
  return 0;
}

// Accounts for n bytes written at the write position.
static void advance(BerElement* ber, size_t n) {
  Seqorset* s = ber->ber_seqstack;
  if (s != nullptr) {
    s->sos_ptr += n;
    s->sos_clen += static_cast<ber_len_t>(n);
  } else {
    ber->ber_cur += n;
  }
}

// The raw write every writer ends in.  Returns n, or -1 when growth fails.
int ber_write(BerElement* ber, const void* data, size_t n) {
  if (ber_reserve(ber, n) != 0) return -1;
  char* pos = write_position(ber);
  if (n != 0) std::memcpy(pos, data, n);
  advance(ber, n);
  return static_cast<int>(n);
}

// Stores the identifier octets of `tag`, most significant first.
static int put_tag_bytes(unsigned char* out, ber_tag_t tag) {
  int n = tag_byte_count(tag);
  for (int i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(tag >> (8 * (n - 1 - i)));
  return n;
}

// Stores the definite-form length octets of `len`.
static int put_len_bytes(unsigned char* out, ber_len_t len) {
  int m = len_byte_count(len);
  if (m == 1) {
    out[0] = static_cast<unsigned char>(len);
    return 1;
  }
  out[0] = static_cast<unsigned char>(0x80 + (m - 1));
  for (int i = 1; i < m; ++i) out[i] = static_cast<unsigned char>(len >> (8 * (m - 1 - i)));
  return m;
}

static int ber_put_tag(BerElement* ber, ber_tag_t tag) {
  unsigned char b[4];
  return ber_write(ber, b, static_cast<size_t>(put_tag_bytes(b, tag)));
}

// Tag and length, then the contents: two raw writes, each growing the
// buffer by the linear rule for its own size.  (Tag and length together
// grow exactly as they would written apart: at most one block.)
static int ber_put_tlv(BerElement* ber, ber_tag_t tag, const void* data, ber_len_t len) {
  unsigned char hdr[9];
  int h;
  if (tag <= 0xFFu && len < 0x80u) {
    // One identifier and one length octet: nearly every element of a request.
    hdr[0] = static_cast<unsigned char>(tag);
    hdr[1] = static_cast<unsigned char>(len);
    h = 2;
  } else {
    h = put_tag_bytes(hdr, tag);
    h += put_len_bytes(hdr + h, len);
  }
  // When the whole element fits, no growth is due for either write: both
  // go in at once.
  char* pos = write_position(ber);
  size_t total = static_cast<size_t>(h) + len;
  if (ber->ber_start != nullptr && total <= static_cast<size_t>(ber->ber_limit - pos)) {
    for (int i = 0; i < h; ++i) pos[i] = static_cast<char>(hdr[i]);
    if (len != 0) std::memcpy(pos + h, data, len);
    advance(ber, total);
    return static_cast<int>(total);
  }
  if (ber_write(ber, hdr, static_cast<size_t>(h)) < 0) return -1;
  if (len != 0 && ber_write(ber, data, len) < 0) return -1;
  return h + static_cast<int>(len);
}

// INTEGER / ENUMERATED: shortest two's-complement form (X.690 8.3.2).
static int ber_put_int_or_enum(BerElement* ber, ber_int_t value, ber_tag_t tag) {
  uint32_t u = static_cast<uint32_t>(value);
  unsigned char bytes[4];
  for (int i = 0; i < 4; ++i) bytes[i] = static_cast<unsigned char>(u >> (8 * (3 - i)));
  unsigned char fill = value < 0 ? 0xFF : 0x00;
  int first = 0;
  while (first < 3 && bytes[first] == fill) ++first;
  // Keep one more byte when the top bit of the first byte kept disagrees
  // with the sign.
  if (first > 0 && ((bytes[first] & 0x80) != 0) != (value < 0)) --first;
  return ber_put_tlv(ber, tag, bytes + first, static_cast<ber_len_t>(4 - first));
}

static int ber_put_boolean(BerElement* ber, int value, ber_tag_t tag) {
  unsigned char v = value != 0 ? 0xFF : 0x00;
  return ber_put_tlv(ber, tag, &v, 1);
}

static int ber_put_null(BerElement* ber, ber_tag_t tag) {
  return ber_put_tlv(ber, tag, nullptr, 0);
}

static int ber_put_bitstring(BerElement* ber, const char* bits, ber_len_t nbits, ber_tag_t tag) {
  ber_len_t nbytes = nbits / 8 + ((nbits % 8) != 0 ? 1 : 0);
  if (nbytes != 0 && bits == nullptr) return -1;
  unsigned char hdr[10];
  int h = put_tag_bytes(hdr, tag);
  h += put_len_bytes(hdr + h, nbytes + 1);
  hdr[h++] = static_cast<unsigned char>(8 * nbytes - nbits);
  if (ber_write(ber, hdr, static_cast<size_t>(h)) < 0) return -1;
  if (nbytes != 0 && ber_write(ber, bits, nbytes) < 0) return -1;
  return h + static_cast<int>(nbytes);
}

// OCTET STRING, converted to UTF-8 when `convert` says so.
static int ber_put_ostring(BerElement* ber, const char* str, ber_len_t len, ber_tag_t tag,
                           bool convert) {
  if (len == 0) return ber_put_tlv(ber, tag, nullptr, 0);
  if (str == nullptr) {
    // The tag goes out first, as with any other failed value.
    ber_put_tag(ber, tag);
    return -1;
  }
  if (!convert) return ber_put_tlv(ber, tag, str, len);
  char* buf = const_cast<char*>(str);
  unsigned long n = len;
  if (lber_xlate_hooks.to_utf8(&buf, &n, 0) != 0 || buf == nullptr) {
    ber_put_tag(ber, tag);
    return -1;
  }
  int rc = n > 0xFFFFFFFFul ? -1 : ber_put_tlv(ber, tag, buf, static_cast<ber_len_t>(n));
  if (buf != str) std::free(buf);
  return rc;
}

// Gives back the record of a closed (or abandoned) constructed element: the
// innermost of the pool, or a block of its own.
static void release_seqorset(BerElement* ber, Seqorset* s) {
  if (s >= ber->ber_seqpool && s < ber->ber_seqpool + LBER_SEQ_POOL) {
    --ber->ber_seqpool_used;
  } else {
    std::free(s);
  }
}

static int ber_start_seqorset(BerElement* ber, ber_tag_t tag) {
  size_t need = static_cast<size_t>(tag_byte_count(tag)) + LBER_RESERVED_LEN_BYTES;
  char* pos = write_position(ber);
  if (ber->ber_start == nullptr || static_cast<size_t>(ber->ber_limit - pos) < need) {
    if (ber_grow(ber, 1) != 0) return -1;
  }
  // The record comes from the element while its pool lasts (a request
  // nests a few levels deep); every field is set below.
  Seqorset* s;
  if (ber->ber_seqpool_used < LBER_SEQ_POOL) {
    s = &ber->ber_seqpool[ber->ber_seqpool_used++];
  } else {
    s = static_cast<Seqorset*>(ldap_int_malloc(sizeof(Seqorset)));
    if (s == nullptr) return -1;
  }
  s->sos_ber = ber;
  s->sos_tag = tag;
  s->sos_first = write_position(ber);
  s->sos_ptr = s->sos_first + need;
  s->sos_clen = 0;
  s->sos_next = ber->ber_seqstack;
  ber->ber_seqstack = s;
  return 0;
}

static int ber_put_seqorset(BerElement* ber) {
  Seqorset* s = ber->ber_seqstack;
  if (s == nullptr) {
    // A closing letter without an open element is a caller error; refuse it
    // without touching the buffer.
    LDAP_TRACE(LDAP_TRC_BER, "ber_printf: no constructed element open\n");
    return -1;
  }
  ber_len_t clen = s->sos_clen;
  unsigned char hdr[9];
  int t = put_tag_bytes(hdr, s->sos_tag);
  int m;
  if (ber->ber_options & LBER_USE_DER) {
    m = put_len_bytes(hdr + t, clen);
  } else {
    m = 5;
    hdr[t] = 0x84;
    for (int i = 0; i < 4; ++i) hdr[t + 1 + i] = static_cast<unsigned char>(clen >> (8 * (3 - i)));
  }
  char* contents = s->sos_first + t + LBER_RESERVED_LEN_BYTES;
  std::memcpy(s->sos_first, hdr, static_cast<size_t>(t + m));
  if (m != static_cast<int>(LBER_RESERVED_LEN_BYTES) && clen != 0) {
    std::memmove(s->sos_first + t + m, contents, clen);
  }
  size_t total = static_cast<size_t>(t + m) + clen;
  ber->ber_seqstack = s->sos_next;
  if (ber->ber_seqstack != nullptr) {
    ber->ber_seqstack->sos_ptr += total;
    ber->ber_seqstack->sos_clen += static_cast<ber_len_t>(total);
  } else {
    ber->ber_cur += total;
  }
  release_seqorset(ber, s);
  return static_cast<int>(total);
}

namespace {

// Whether strings written on this element are to be converted to UTF-8.
bool wants_utf8_conversion(const BerElement* ber) {
  if (ber->ber_utf8 != 0) return false;
  return ber->ber_version >= 3;
}

ber_tag_t take_tag(BerElement* ber, ber_tag_t dflt) {
  ber_tag_t tag = ber->ber_nexttag == LBER_DEFAULT ? dflt : ber->ber_nexttag;
  return tag;
}

int ber_vprintf(BerElement* ber, const char* fmt, va_list ap, bool may_convert) {
  if (ber == nullptr || fmt == nullptr) return -1;
  bool convert = may_convert && wants_utf8_conversion(ber);
  int rc = 0;
  for (const char* p = fmt; *p != '\0'; ++p) {
    if (*p == 't') {
      ber->ber_tagset = 1;
      ber->ber_nexttag = va_arg(ap, ber_tag_t);
      ber->ber_tagset = 0;
      continue;
    }
    switch (*p) {
      case 'b':
        rc = ber_put_boolean(ber, va_arg(ap, int), take_tag(ber, LBER_BOOLEAN));
        break;
      case 'i':
        rc = ber_put_int_or_enum(ber, va_arg(ap, int), take_tag(ber, LBER_INTEGER));
        break;
      case 'e':
        rc = ber_put_int_or_enum(ber, va_arg(ap, int), take_tag(ber, LBER_ENUMERATED));
        break;
      case 'n':
        rc = ber_put_null(ber, take_tag(ber, LBER_NULL));
        break;
      case 'o': {
        const char* s = va_arg(ap, const char*);
        ber_len_t len = va_arg(ap, ber_len_t);
        rc = ber_put_ostring(ber, s, len, take_tag(ber, LBER_OCTETSTRING), convert);
        break;
      }
      case 's': {
        const char* s = va_arg(ap, const char*);
        if (s == nullptr) {
          rc = -1;
          break;
        }
        rc = ber_put_ostring(ber, s, static_cast<ber_len_t>(std::strlen(s)),
                             take_tag(ber, LBER_OCTETSTRING), convert);
        break;
      }
      case 'B': {
        const char* s = va_arg(ap, const char*);
        int bits = va_arg(ap, int);
        rc = bits < 0 ? -1
                      : ber_put_bitstring(ber, s, static_cast<ber_len_t>(bits),
                                          take_tag(ber, LBER_BITSTRING));
        break;
      }
      case 'v': {
        char** v = va_arg(ap, char**);
        ber_tag_t tag = take_tag(ber, LBER_OCTETSTRING);
        for (int i = 0; v != nullptr && v[i] != nullptr; ++i) {
          rc = ber_put_ostring(ber, v[i], static_cast<ber_len_t>(std::strlen(v[i])), tag, convert);
          if (rc < 0) break;
        }
        break;
      }
      case 'V': {
        struct berval** v = va_arg(ap, struct berval**);
        ber_tag_t tag = take_tag(ber, LBER_OCTETSTRING);
        for (int i = 0; v != nullptr && v[i] != nullptr; ++i) {
          if (v[i]->bv_len > 0xFFFFFFFFul) {
            rc = -1;
            break;
          }
          rc = ber_put_ostring(ber, v[i]->bv_val, static_cast<ber_len_t>(v[i]->bv_len), tag,
                               convert);
          if (rc < 0) break;
        }
        break;
      }
      case '{':
        rc = ber_start_seqorset(ber, take_tag(ber, LBER_SEQUENCE));
        break;
      case '[':
        rc = ber_start_seqorset(ber, take_tag(ber, LBER_SET));
        break;
      case '}':
      case ']':
        rc = ber_put_seqorset(ber);
        break;
      default:
        LDAP_TRACE(LDAP_TRC_BER, "unknown fmt %c\n", *p);
        rc = -1;
        break;
    }
    ber->ber_nexttag = LBER_DEFAULT;
    if (rc < 0) return -1;
  }
  return rc;
}

}  // namespace

extern "C" {

LBER_API BerElement* ber_alloc_t(int options) {
  auto* ber = static_cast<BerElement*>(ldap_int_malloc(sizeof(BerElement)));
  if (ber == nullptr) return nullptr;
  // Zero-filled but for the records of the pool, which are set when used.
  std::memset(ber, 0, offsetof(BerElement, ber_seqpool));
  ber->ber_options = static_cast<unsigned char>(options);
  ber->ber_nexttag = LBER_DEFAULT;
  return ber;
}

LBER_API BerElement* ber_alloc(void) { return ber_alloc_t(0); }

BerElement* ber_alloc_with_session_options(unsigned char options, int utf8, int version) {
  BerElement* ber = ber_alloc_t(options);
  if (ber != nullptr) ber_set_session_options(ber, options, utf8, version);
  return ber;
}

void ber_set_session_options(BerElement* ber, unsigned char options, int utf8, int version) {
  if (ber == nullptr) return;
  ber->ber_options = options;
  ber->ber_utf8 = utf8;
  ber->ber_version = version;
}

unsigned char ber_get_options(const BerElement* ber) { return ber->ber_options; }

int ber_takes_utf8(const BerElement* ber) { return ber->ber_utf8 != 0 ? 1 : 0; }

void ber_free_wiped(BerElement* ber) {
  if (ber == nullptr) return;
  if (ber->ber_start != nullptr) {
    // Writing: the data ends at ber_cur inside the space up to ber_limit;
    // reading: at ber_limit.  The whole of both goes.
    const char* end = ber->ber_limit > ber->ber_cur ? ber->ber_limit : ber->ber_cur;
    ldap_int_wipe(ber->ber_start, static_cast<size_t>(end - ber->ber_start));
  }
  ber_free(ber, 1);
}

LBER_API int ber_printf(BerElement* ber, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = ber_vprintf(ber, format, ap, true);
  va_end(ap);
  return rc;
}

LBER_API int ber_printf_w(BerElement* ber, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int rc = ber_vprintf(ber, format, ap, false);
  va_end(ap);
  return rc;
}

LBER_API int ber_flatten(BerElement* ber, struct berval** bvp) {
  if (bvp == nullptr) return -1;
  *bvp = nullptr;
  auto* bv = static_cast<struct berval*>(ldap_int_calloc(1, sizeof(struct berval)));
  if (bv == nullptr) return -1;
  if (ber != nullptr && ber->ber_start != nullptr) {
    size_t len = static_cast<size_t>(ber->ber_cur - ber->ber_start);
    bv->bv_val = static_cast<char*>(ldap_int_malloc(len + 1));
    if (bv->bv_val == nullptr) {
      std::free(bv);
      return -1;
    }
    std::memcpy(bv->bv_val, ber->ber_start, len);
    bv->bv_val[len] = '\0';
    bv->bv_len = len;
  }
  *bvp = bv;
  return 0;
}

LBER_API void ber_free(BerElement* ber, int freebuf) {
  if (ber == nullptr) return;
  // Constructed elements left open (after a failed encoding) are released
  // with the element rather than leaked.
  Seqorset* s = ber->ber_seqstack;
  while (s != nullptr) {
    Seqorset* next = s->sos_next;
    release_seqorset(ber, s);
    s = next;
  }
  if (freebuf && ber->ber_start != nullptr) std::free(ber->ber_start);
  std::free(ber);
}

LBER_API void ber_bvfree(struct berval* bv) {
  if (bv == nullptr) return;
  // A decoded value may share the record's block (see get_bervalp).
  if (bv->bv_val != reinterpret_cast<char*>(bv + 1)) std::free(bv->bv_val);
  std::free(bv);
}

LBER_API void ber_bvecfree(struct berval** bvec) {
  if (bvec == nullptr) return;
  if (ber_is_value_block(bvec)) {
    std::free(bvec);
    return;
  }
  for (size_t i = 0; bvec[i] != nullptr; ++i) ber_bvfree(bvec[i]);
  std::free(bvec);
}

}  // extern "C"
