// BER decoder: the header readers and ber_scanf.
//
// Everything here reads through the cursor helpers at the top of this file,
// which never move ber_cur past ber_limit; the bytes come from a peer and are
// not trusted.  Headers follow X.690 section 8.1.2 (identifier octets, at most
// LBER_MAX_TAG_BYTES) and 8.1.3 (definite lengths of at most
// LBER_MAX_LEN_BYTES length octets; the indefinite form reads as length 0).
#include <strings.h>

#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/xlate.h"

namespace {

// ---- The cursor ---------------------------------------------------------

size_t remaining(const BerElement* ber) {
  if (ber->ber_cur == nullptr || ber->ber_limit == nullptr || ber->ber_cur >= ber->ber_limit)
    return 0;
  return static_cast<size_t>(ber->ber_limit - ber->ber_cur);
}

// Takes k bytes: returns their start and advances, or null (position at the
// end of the data) when fewer than k remain.
const unsigned char* take(BerElement* ber, size_t k) {
  size_t rem = remaining(ber);
  if (k > rem) {
    if (ber->ber_limit != nullptr) ber->ber_cur = ber->ber_limit;
    return nullptr;
  }
  auto* p = reinterpret_cast<const unsigned char*>(ber->ber_cur);
  ber->ber_cur += k;
  return p;
}

// Tag and length of the next element through the one header reader; the
// announced length is not checked against the data.  A failed read leaves
// the position at the end of the data (the header ran past it) or just past
// the octet that made the header unacceptable.
ber_tag_t read_header(BerElement* ber, ber_len_t* len) {
  struct lber_header h;
  switch (lber_parse_header_inline(reinterpret_cast<const unsigned char*>(ber->ber_cur),
                                   remaining(ber), &h)) {
    case LBER_HEADER_OK:
      ber->ber_cur += h.size;
      *len = h.len;
      return h.tag;
    case LBER_HEADER_BAD:
      ber->ber_cur += h.size;
      return LBER_ERROR;
    case LBER_HEADER_SHORT:
      break;
  }
  if (ber->ber_limit != nullptr) ber->ber_cur = ber->ber_limit;
  return LBER_ERROR;
}

// ---- String conversion ---------------------------------------------------

bool wants_local_conversion(const BerElement* ber) {
  if (ber->ber_utf8 != 0) return false;
  return ber->ber_version >= 3;
}

// Converts the zero-terminated heap string *buf of length *len: the
// converter gets the bytes with their terminator and returns the count with
// the terminator.  On success the old buffer is released; on failure *buf
// is untouched and still the caller's.  The input is released here rather
// than by the converter, so that a result refused below cannot leave *buf
// pointing at freed memory.
bool convert_to_local(char** buf, ber_len_t* len) {
  char* b = *buf;
  unsigned long n = static_cast<unsigned long>(*len) + 1;
  if (lber_xlate_hooks.to_local(&b, &n, 0) != 0 || b == nullptr) return false;
  if (n == 0 || n - 1 > 0xFFFFFFFFul) {
    if (b != *buf) std::free(b);
    return false;
  }
  b[n - 1] = '\0';
  if (b != *buf) std::free(*buf);
  *buf = b;
  *len = static_cast<ber_len_t>(n - 1);
  return true;
}

// ---- Element readers -----------------------------------------------------

// The next OCTET STRING (any tag) as a new zero-terminated heap string.
ber_tag_t get_stringa(BerElement* ber, char** out, ber_len_t* outlen, bool convert) {
  *out = nullptr;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  const unsigned char* p = take(ber, len);
  if (p == nullptr) return LBER_ERROR;
  // A C string without its length cannot hold a zero byte: it would end
  // there and silently lose the rest.
  if (outlen == nullptr && len != 0 && std::memchr(p, 0, len) != nullptr) return LBER_ERROR;
  char* s = static_cast<char*>(ldap_int_malloc(static_cast<size_t>(len) + 1));
  if (s == nullptr) return LBER_ERROR;
  if (len != 0) std::memcpy(s, p, len);
  s[len] = '\0';
  if (convert && len != 0 && !convert_to_local(&s, &len)) {
    std::free(s);
    return LBER_ERROR;
  }
  *out = s;
  if (outlen != nullptr) *outlen = len;
  return tag;
}

ber_tag_t get_stringb(BerElement* ber, char* buf, ber_len_t* buflen, bool convert) {
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  if (buf == nullptr || buflen == nullptr || static_cast<uint64_t>(len) + 1 > *buflen)
    return LBER_ERROR;
  const unsigned char* p = take(ber, len);
  if (p == nullptr) return LBER_ERROR;
  if (len != 0 && std::memchr(p, 0, len) != nullptr) return LBER_ERROR;  // see get_stringa
  if (!convert || len == 0) {
    if (len != 0) std::memcpy(buf, p, len);
    buf[len] = '\0';
    *buflen = len;
    return tag;
  }
  char* s = static_cast<char*>(ldap_int_malloc(static_cast<size_t>(len) + 1));
  if (s == nullptr) return LBER_ERROR;
  std::memcpy(s, p, len);
  s[len] = '\0';
  if (!convert_to_local(&s, &len)) {
    std::free(s);
    return LBER_ERROR;
  }
  if (static_cast<uint64_t>(len) + 1 > *buflen) {
    std::free(s);
    return LBER_ERROR;
  }
  std::memcpy(buf, s, static_cast<size_t>(len) + 1);
  std::free(s);
  *buflen = len;
  return tag;
}

ber_tag_t get_berval(BerElement* ber, struct berval* bv, bool convert) {
  bv->bv_len = 0;
  bv->bv_val = nullptr;
  char* s;
  ber_len_t len = 0;
  ber_tag_t tag = get_stringa(ber, &s, &len, convert);
  if (tag == LBER_ERROR) return LBER_ERROR;
  bv->bv_val = s;
  bv->bv_len = len;
  return tag;
}

ber_tag_t get_bervalp(BerElement* ber, struct berval** out, bool convert) {
  *out = nullptr;
  if (!convert) {
    // The record and its bytes in one allocation (ber_bvfree knows it): a
    // received value costs one block, not two.
    ber_len_t len = 0;
    ber_tag_t tag = ber_skip_tag(ber, &len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    const unsigned char* p = take(ber, len);
    if (p == nullptr) return LBER_ERROR;
    auto* bv = static_cast<struct berval*>(
        ldap_int_malloc(sizeof(struct berval) + static_cast<size_t>(len) + 1));
    if (bv == nullptr) return LBER_ERROR;
    bv->bv_val = reinterpret_cast<char*>(bv + 1);
    bv->bv_len = len;
    if (len != 0) std::memcpy(bv->bv_val, p, len);
    bv->bv_val[len] = '\0';
    *out = bv;
    return tag;
  }
  auto* bv = static_cast<struct berval*>(ldap_int_malloc(sizeof(struct berval)));
  if (bv == nullptr) return LBER_ERROR;
  ber_tag_t tag = get_berval(ber, bv, convert);
  if (tag == LBER_ERROR) {
    std::free(bv);
    return LBER_ERROR;
  }
  *out = bv;
  return tag;
}

ber_tag_t get_bitstring(BerElement* ber, char** out, ber_len_t* bits) {
  *out = nullptr;
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR || len == 0) return LBER_ERROR;
  const unsigned char* p = take(ber, len);
  if (p == nullptr) return LBER_ERROR;
  ber_len_t nbytes = len - 1;
  unsigned unused = p[0];
  // X.690 8.6.2.2: 0 to 7 unused bits, and none in an empty string.
  if (unused > 7 || (nbytes == 0 && unused != 0)) return LBER_ERROR;
  char* b = static_cast<char*>(ldap_int_malloc(nbytes == 0 ? 1 : nbytes));
  if (b == nullptr) return LBER_ERROR;
  if (nbytes != 0) std::memcpy(b, p + 1, nbytes);
  *out = b;
  *bits = 8 * nbytes - unused;
  return tag;
}

// Grows a null-terminated pointer array for 'v'/'V' so that slot `used` and
// the terminator fit.
template <typename T>
bool ensure_slot(T*** arr, size_t* cap, size_t used) {
  if (used + 1 < *cap) return true;
  size_t ncap =
      *cap == 0 ? 2 : (*cap <= LBER_ARRAY_DOUBLE_LIMIT ? *cap * 2 : *cap + LBER_ARRAY_STEP);
  auto** grown = static_cast<T**>(ldap_int_realloc(*arr, ncap * sizeof(T*)));
  if (grown == nullptr) return false;
  *arr = grown;
  *cap = ncap;
  return true;
}

// The number of whole elements from the read position up to `last`.
size_t count_members(const BerElement* ber, const char* last) {
  const auto* p = reinterpret_cast<const unsigned char*>(ber->ber_cur);
  const auto* end = reinterpret_cast<const unsigned char*>(last);
  size_t n = 0;
  struct lber_header h;
  while (p < end &&
         lber_parse_header_inline(p, static_cast<size_t>(end - p), &h) == LBER_HEADER_OK &&
         h.len <= static_cast<size_t>(end - p) - h.size) {
    p += h.size + h.len;
    ++n;
  }
  return n;
}

// Reads the members of a SET OF / SEQUENCE OF into a new null-terminated
// array, each with read_one(slot); on failure releases what was read with
// free_one.  Returns the last member's tag, `prev` for an empty one, or
// LBER_ERROR (then *out is null).
template <typename T, typename ReadOne, typename FreeOne>
ber_tag_t get_array(BerElement* ber, T*** out, ber_tag_t prev, ReadOne read_one, FreeOne free_one) {
  *out = nullptr;
  ber_len_t len;
  char* last;
  ber_tag_t tag = ber_first_element(ber, &len, &last);
  if (tag == LBER_ERROR) return prev;
  T** arr = nullptr;
  size_t cap = 0, used = 0;
  // The members are counted first, so that the array is allocated once; a
  // member the count did not see (a damaged list) still gets its slot.
  size_t count = count_members(ber, last);
  if (count != 0) {
    arr = static_cast<T**>(ldap_int_malloc((count + 1) * sizeof(T*)));
    if (arr == nullptr) return LBER_ERROR;
    cap = count + 1;
  }
  ber_tag_t rc = tag;
  for (; tag != LBER_ERROR; tag = ber_next_element(ber, &len, last)) {
    if (!ensure_slot(&arr, &cap, used)) {
      rc = LBER_ERROR;
      break;
    }
    arr[used + 1] = nullptr;
    rc = read_one(&arr[used]);
    if (rc == LBER_ERROR) break;
    ++used;
  }
  if (rc == LBER_ERROR) {
    for (size_t i = 0; i < used; ++i) free_one(arr[i]);
    std::free(arr);
    return LBER_ERROR;
  }
  arr[used] = nullptr;
  *out = arr;
  return rc;
}

ber_tag_t get_string_array(BerElement* ber, char*** out, bool convert, ber_tag_t prev) {
  return get_array(
      ber, out, prev, [&](char** slot) { return get_stringa(ber, slot, nullptr, convert); },
      [](char* s) { std::free(s); });
}

ber_tag_t get_berval_array(BerElement* ber, struct berval*** out, bool convert, ber_tag_t prev) {
  return get_array(
      ber, out, prev, [&](struct berval** slot) { return get_bervalp(ber, slot, convert); },
      [](struct berval* bv) { ber_bvfree(bv); });
}

ber_tag_t ber_vscanf(BerElement* ber, const char* fmt, va_list ap, bool may_convert) {
  if (ber == nullptr || fmt == nullptr) return LBER_ERROR;
  if (LDAP_TRACE_ON(LDAP_TRC_BER)) {
    if (ber->ber_cur == ber->ber_start) {
      if (may_convert) {
        ldap_trace(LDAP_TRC_BER, "ber_scanf fmt (%s) ber:\n", fmt);
      } else {
        ldap_trace(LDAP_TRC_BER, "ber_scanf_w fmt (%s) ber:\n", fmt);
      }
      ber_dump(ber, 1);
    } else {
      long offset = static_cast<long>(ber->ber_cur - ber->ber_start);
      long length = static_cast<long>(ber->ber_limit - ber->ber_start);
      if (may_convert) {
        ldap_trace(LDAP_TRC_BER, "ber_scanf fmt (%s) offset=%ld length=%ld\n", fmt, offset, length);
      } else {
        ldap_trace(LDAP_TRC_BER, "ber_scanf_w fmt (%s) offset=%ld length=%ld\n", fmt, offset,
                   length);
      }
    }
  }
  bool convert = may_convert && wants_local_conversion(ber);
  ber_tag_t rc = 0;
  for (const char* p = fmt; *p != '\0'; ++p) {
    ber_len_t len;
    switch (*p) {
      case 'a': {
        char** out = va_arg(ap, char**);
        rc = get_stringa(ber, out, nullptr, convert);
        break;
      }
      case 's': {
        char* buf = va_arg(ap, char*);
        ber_len_t* buflen = va_arg(ap, ber_len_t*);
        rc = get_stringb(ber, buf, buflen, convert);
        break;
      }
      case 'o':
        rc = get_berval(ber, va_arg(ap, struct berval*), convert);
        break;
      case 'O':
        rc = get_bervalp(ber, va_arg(ap, struct berval**), convert);
        break;
      case 'B': {
        char** out = va_arg(ap, char**);
        ber_len_t* bits = va_arg(ap, ber_len_t*);
        rc = get_bitstring(ber, out, bits);
        break;
      }
      case 'b':
      case 'i':
      case 'e': {
        ber_int_t* out = va_arg(ap, ber_int_t*);
        ber_int_t v = 0;
        rc = ber_get_int(ber, &v);
        if (rc != LBER_ERROR) *out = v;
        break;
      }
      case 'n':
        rc = ber_skip_tag(ber, &len);
        if (rc != LBER_ERROR && len != 0) rc = LBER_ERROR;
        break;
      case 't': {
        ber_tag_t* out = va_arg(ap, ber_tag_t*);
        rc = ber_peek_tag(ber, &len);
        *out = rc;
        break;
      }
      case 'T': {
        ber_tag_t* out = va_arg(ap, ber_tag_t*);
        rc = ber_skip_tag(ber, &len);
        *out = rc;
        break;
      }
      case 'l': {
        ber_len_t* out = va_arg(ap, ber_len_t*);
        rc = ber_peek_tag(ber, &len);
        if (rc != LBER_ERROR) *out = len;
        break;
      }
      case 'x': {
        ber_tag_t tag = ber_peek_tag(ber, &len);
        rc = (tag == LBER_ERROR || ber_skip_element(ber) != 0) ? LBER_ERROR : tag;
        break;
      }
      case '{':
      case '[':
        // 'v' and 'V' read the constructed header themselves.
        if (p[1] != 'v' && p[1] != 'V') rc = ber_skip_tag(ber, &len);
        break;
      case '}':
      case ']':
        break;
      case 'v':
        rc = get_string_array(ber, va_arg(ap, char***), convert, rc);
        break;
      case 'V':
        rc = get_berval_array(ber, va_arg(ap, struct berval***), convert, rc);
        break;
      default:
        LDAP_TRACE(LDAP_TRC_BER, "unknown fmt %c\n", *p);
        rc = LBER_ERROR;
        break;
    }
    if (rc == LBER_ERROR) return LBER_ERROR;
  }
  return rc;
}

}  // namespace

extern "C" {

LBER_API BerElement* ber_init(const struct berval* bv) {
  if (bv == nullptr || (bv->bv_len != 0 && bv->bv_val == nullptr)) return nullptr;
  BerElement* ber = ber_alloc_t(0);
  if (ber == nullptr) return nullptr;
  size_t len = bv->bv_len;
  ber->ber_start = static_cast<char*>(ldap_int_malloc(len + 1));
  if (ber->ber_start == nullptr) {
    ber_free(ber, 0);
    return nullptr;
  }
  if (len != 0) std::memcpy(ber->ber_start, bv->bv_val, len);
  ber->ber_start[len] = '\0';
  ber->ber_cur = ber->ber_start;
  ber->ber_limit = ber->ber_start + len;
  return ber;
}

LBER_API BerElement* ber_dup(BerElement* ber) {
  if (ber == nullptr) return nullptr;
  auto* dup = static_cast<BerElement*>(ldap_int_malloc(sizeof(BerElement)));
  if (dup == nullptr) return nullptr;
  *dup = *ber;
  // Open sequence records are the original's to close or free; a copy that
  // shared them would free them twice.
  dup->ber_seqstack = nullptr;
  return dup;
}

LBER_API void ber_zero_init(BerElement* ber, int options) {
  if (ber == nullptr) return;
  std::memset(ber, 0, sizeof(*ber));
  ber->ber_options = static_cast<unsigned char>(options);
  ber->ber_nexttag = LBER_DEFAULT;
}

LBER_API void ber_reset(BerElement* ber, int was_writing) {
  if (ber == nullptr) return;
  if (was_writing) {
    ber->ber_limit = ber->ber_cur;
    ber->ber_cur = ber->ber_start;
  } else {
    ber->ber_cur = ber->ber_limit;
  }
  ber->ber_flushpos = nullptr;
}

LBER_API ber_tag_t ber_peek_tag(BerElement* ber, ber_len_t* len) {
  if (ber == nullptr) return LBER_ERROR;
  char* save = ber->ber_cur;
  ber_len_t l = 0;
  ber_tag_t tag = read_header(ber, &l);
  ber->ber_cur = save;
  if (tag != LBER_ERROR && len != nullptr) *len = l;
  return tag;
}

LBER_API ber_tag_t ber_skip_tag(BerElement* ber, ber_len_t* len) {
  if (ber == nullptr) return LBER_ERROR;
  ber_len_t l = 0;
  ber_tag_t tag = read_header(ber, &l);
  if (tag == LBER_ERROR) return LBER_ERROR;
  // Contents announced beyond the data: the element is truncated.
  if (l > remaining(ber)) return LBER_ERROR;
  if (len != nullptr) *len = l;
  return tag;
}

LBER_API ber_tag_t ber_peek_short_tag(BerElement* ber, ber_len_t* len) {
  if (ber == nullptr || remaining(ber) < 2) return LBER_ERROR;
  const auto* p = reinterpret_cast<const unsigned char*>(ber->ber_cur);
  // One identifier octet only: the high-tag-number form is refused.
  if ((p[0] & 0x1F) == 0x1F) return LBER_ERROR;
  struct lber_header h;
  if (lber_parse_header(p, remaining(ber), &h) != LBER_HEADER_OK ||
      h.len > remaining(ber) - h.size) {
    return LBER_ERROR;
  }
  if (len != nullptr) *len = h.len;
  return h.tag;
}

LBER_API int ber_skip_element(BerElement* ber) {
  if (ber == nullptr) return -1;
  ber_len_t len = 0;
  if (read_header(ber, &len) == LBER_ERROR) return -1;
  return take(ber, len) != nullptr ? 0 : -1;
}

LBER_API ber_tag_t ber_get_int(BerElement* ber, ber_int_t* value) {
  ber_len_t len;
  ber_tag_t tag = ber_skip_tag(ber, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  // X.690 8.3.1: one to four content octets for a 32-bit value; an empty
  // INTEGER is malformed.
  if (len == 0 || len > sizeof(ber_int_t)) return LBER_ERROR;
  const unsigned char* p = take(ber, len);
  if (p == nullptr) return LBER_ERROR;
  uint32_t v = (p[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0u;
  for (ber_len_t i = 0; i < len; ++i) v = (v << 8) | p[i];
  if (value != nullptr) *value = static_cast<ber_int_t>(v);
  return tag;
}

LBER_API ber_tag_t ber_first_element(BerElement* ber, ber_len_t* len, char** last) {
  if (last != nullptr) *last = nullptr;
  ber_len_t l = 0;
  if (ber_skip_tag(ber, &l) == LBER_ERROR) return LBER_ERROR;
  char* end = ber->ber_cur + l;  // ber_skip_tag checked l against the data
  if (last != nullptr) *last = end;
  if (l == 0) return LBER_ERROR;
  return ber_peek_tag(ber, len);
}

LBER_API ber_tag_t ber_next_element(BerElement* ber, ber_len_t* len, char* last) {
  if (ber == nullptr || last == nullptr || ber->ber_cur >= last) return LBER_ERROR;
  return ber_peek_tag(ber, len);
}

LBER_API ber_tag_t ber_scanf(BerElement* ber, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ber_tag_t rc = ber_vscanf(ber, format, ap, true);
  va_end(ap);
  return rc;
}

LBER_API ber_tag_t ber_scanf_w(BerElement* ber, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  ber_tag_t rc = ber_vscanf(ber, format, ap, false);
  va_end(ap);
  return rc;
}

}  // extern "C"

// ---- Operations of the session layer (codec.h) -------------------------------

extern "C" {

const char* ber_position(const BerElement* ber) { return ber->ber_cur; }

size_t ber_remaining(const BerElement* ber) { return remaining(ber); }

void ber_rewind(BerElement* ber) { ber->ber_cur = ber->ber_start; }

ber_tag_t ber_enter(BerElement* ber, const char** end) {
  ber_len_t len = 0;
  ber_tag_t tag = ber_skip_tag(ber, &len);  // contents inside the data
  if (tag == LBER_ERROR) return LBER_ERROR;
  *end = ber->ber_cur + len;
  return tag;
}

const char* ber_take(BerElement* ber, ber_len_t len) {
  return reinterpret_cast<const char*>(take(ber, len));
}

int ber_find_named_sequence(BerElement* ber, const char* name, size_t name_len, size_t max_len,
                            ber_tag_t stop_tag) {
  const auto* p = reinterpret_cast<const unsigned char*>(ber->ber_cur);
  const size_t n = remaining(ber);
  size_t i = 0;
  struct lber_header h;
  // Every header through the one reader; every length checked against what
  // is left, as ber_skip_tag and ber_skip_element check it.
  auto header = [&](struct lber_header* out) {
    return lber_parse_header_inline(p + i, n - i, out) == LBER_HEADER_OK &&
           out->len <= n - i - out->size;
  };
  while (i < n) {
    if (lber_parse_header_inline(p + i, n - i, &h) == LBER_HEADER_OK && h.tag == stop_tag) {
      ber->ber_cur += i;
      return 0;
    }
    // '{': the SEQUENCE's header; 's': the name.
    if (!header(&h)) break;
    i += h.size;
    if (!header(&h) || static_cast<uint64_t>(h.len) > max_len) break;
    i += h.size;
    const char* s = reinterpret_cast<const char*>(p + i);
    if (h.len != 0 && std::memchr(s, 0, h.len) != nullptr) break;
    i += h.len;
    if (h.len == name_len && strncasecmp(s, name, name_len) == 0) {
      ber->ber_cur += i;
      return 1;
    }
    // 'x': the element after the name.
    if (!header(&h)) break;
    i += h.size + h.len;
  }
  if (i >= n) {
    ber->ber_cur += n;
    return 0;
  }
  ber->ber_cur = ber->ber_limit;
  return -1;
}

int ber_converts_strings(const BerElement* ber) { return wants_local_conversion(ber) ? 1 : 0; }

int ber_tag_is_constructed(ber_tag_t tag) {
  while (tag > 0xFF) tag >>= 8;
  return (tag & 0x20) != 0 ? 1 : 0;
}

int ber_with_peek_copy(const BerElement* ber, int (*reader)(BerElement* copy, void* context),
                       void* context) {
  BerElement copy = *ber;
  // Open sequence records stay the original's (see ber_dup).
  copy.ber_seqstack = nullptr;
  return reader(&copy, context);
}

int ber_shares_buffer(const BerElement* a, const BerElement* b) {
  return a != nullptr && b != nullptr && a->ber_start != nullptr && a->ber_start == b->ber_start
             ? 1
             : 0;
}

void ber_init_peek(BerElement* dst, const BerElement* src) {
  *dst = *src;
  dst->ber_seqstack = nullptr;
}

}  // extern "C"
