// BER decoder: the header readers (lber_parse_header among them) and ber_scanf, both on the one
// cursor of cursor.h, which never reads past the end of the data; the bytes come from a peer and
// are not trusted.  Headers follow X.690 section 8.1.2 (identifier octets, at most
// LBER_MAX_TAG_BYTES) and 8.1.3 (definite lengths of at most LBER_MAX_LEN_BYTES length octets; the
// indefinite form reads as length 0).
#include <cstdarg>
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/xlate.h"

// The one reader of an element header, out of line (its body is
// lber_parse_header_inline in header.h, which the cursor's hot paths use).
extern "C" enum lber_header_status lber_parse_header(const unsigned char* p, size_t n,
                                                     struct lber_header* out) {
  return lber_parse_header_inline(p, n, out);
}

std::atomic<bool> ber_counting_work{false};

namespace {

std::atomic<unsigned long> g_work{0};

size_t remaining(const BerElement* ber) {
  if (ber->ber_cur == nullptr || ber->ber_limit == nullptr || ber->ber_cur >= ber->ber_limit)
    return 0;
  return static_cast<size_t>(ber->ber_limit - ber->ber_cur);
}

// Runs read(cursor) over the unread bytes of `ber` and moves its position to
// where the cursor stopped.
template <typename Read>
auto read_element(BerElement* ber, Read read) {
  BerCursor cur(ber->ber_start, ber->ber_cur, ber->ber_limit);
  auto result = read(cur);
  if (ber->ber_cur != nullptr) ber->ber_cur = const_cast<char*>(cur.position());
  return result;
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

// The next OCTET STRING (any tag) as a new zero-terminated heap string; with
// outlen null (a C string without its length) a zero byte inside fails, as
// the string would silently end there.
ber_tag_t get_stringa(BerCursor& cur, char** out, ber_len_t* outlen, bool convert) {
  *out = nullptr;
  const char* p = nullptr;
  ber_len_t len = 0;
  ber_tag_t tag = cur.Take(&p, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  if (outlen == nullptr && len != 0 && std::memchr(p, 0, len) != nullptr) return LBER_ERROR;
  char* s = ber_copy_string(p, len, convert, &len);
  if (s == nullptr) return LBER_ERROR;
  *out = s;
  if (outlen != nullptr) *outlen = len;
  return tag;
}

ber_tag_t get_stringb(BerCursor& cur, char* buf, ber_len_t* buflen, bool convert) {
  const char* p = nullptr;
  ber_len_t len = 0;
  ber_tag_t tag = cur.Take(&p, &len);
  if (tag == LBER_ERROR) return LBER_ERROR;
  if (buf == nullptr || buflen == nullptr || static_cast<uint64_t>(len) + 1 > *buflen)
    return LBER_ERROR;
  if (len != 0 && std::memchr(p, 0, len) != nullptr) return LBER_ERROR;  // see get_stringa
  if (!convert || len == 0) {
    if (len != 0) std::memcpy(buf, p, len);
    buf[len] = '\0';
    *buflen = len;
    return tag;
  }
  char* s = ber_copy_string(p, len, true, &len);
  if (s == nullptr) return LBER_ERROR;
  if (static_cast<uint64_t>(len) + 1 > *buflen) {
    std::free(s);
    return LBER_ERROR;
  }
  std::memcpy(buf, s, static_cast<size_t>(len) + 1);
  std::free(s);
  *buflen = len;
  return tag;
}

ber_tag_t get_berval(BerCursor& cur, struct berval* bv, bool convert) {
  bv->bv_len = 0;
  bv->bv_val = nullptr;
  char* s;
  ber_len_t len = 0;
  ber_tag_t tag = get_stringa(cur, &s, &len, convert);
  if (tag == LBER_ERROR) return LBER_ERROR;
  bv->bv_val = s;
  bv->bv_len = len;
  return tag;
}

ber_tag_t get_bervalp(BerCursor& cur, struct berval** out, bool convert) {
  *out = nullptr;
  if (!convert) {
    // The record and its bytes in one allocation (ber_bvfree knows it): a
    // received value costs one block, not two.
    const char* p = nullptr;
    ber_len_t len = 0;
    ber_tag_t tag = cur.Take(&p, &len);
    if (tag == LBER_ERROR) return LBER_ERROR;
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
  ber_tag_t tag = get_berval(cur, bv, convert);
  if (tag == LBER_ERROR) {
    std::free(bv);
    return LBER_ERROR;
  }
  *out = bv;
  return tag;
}

ber_tag_t get_bitstring(BerCursor& cur, char** out, ber_len_t* bits) {
  *out = nullptr;
  const char* bytes = nullptr;
  ber_len_t len = 0;
  ber_tag_t tag = cur.Take(&bytes, &len);
  if (tag == LBER_ERROR || len == 0) return LBER_ERROR;
  const auto* p = reinterpret_cast<const unsigned char*>(bytes);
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

// Reads the members of a SET OF / SEQUENCE OF into a new null-terminated
// array, each with read_one(member cursor, slot); on failure releases what
// was read with free_one.  Returns the last member's tag, `prev` for an
// empty one (then *out stays null), or LBER_ERROR (then *out is null).  The
// members are read inside the constructed element only, and the position
// ends behind it.
template <typename T, typename ReadOne, typename FreeOne>
ber_tag_t get_array(BerCursor& cur, T*** out, ber_tag_t prev, ReadOne read_one, FreeOne free_one) {
  *out = nullptr;
  BerCursor members;
  if (cur.Enter(&members) == LBER_ERROR) return prev;
  if (members.AtEnd()) return prev;
  // The members go to a few slots on the stack first (more to a growing
  // heap block), so that the array is allocated once, at its size.
  constexpr size_t kOnStack = 16;
  T* local[kOnStack];
  T** slots = local;
  size_t cap = kOnStack, used = 0;
  ber_tag_t rc = LBER_ERROR;
  while (!members.AtEnd()) {
    if (used == cap) {
      size_t ncap = 2 * cap;
      auto** grown =
          static_cast<T**>(ldap_int_realloc(slots == local ? nullptr : slots, ncap * sizeof(T*)));
      if (grown == nullptr) {
        rc = LBER_ERROR;
        break;
      }
      if (slots == local) std::memcpy(grown, local, sizeof local);
      slots = grown;
      cap = ncap;
    }
    rc = read_one(members, &slots[used]);
    if (rc == LBER_ERROR) break;
    ++used;
  }
  // One slot more than the terminator needs: then no block of its own can
  // follow the terminator directly, which is how ber_bvecfree tells a value
  // block (ber_get_value_block) from an array of separate values.
  T** arr = rc == LBER_ERROR ? nullptr : static_cast<T**>(ldap_int_malloc((used + 2) * sizeof(T*)));
  if (arr == nullptr) {
    for (size_t i = 0; i < used; ++i) free_one(slots[i]);
    if (slots != local) std::free(slots);
    return LBER_ERROR;
  }
  std::memcpy(arr, slots, used * sizeof(T*));
  if (slots != local) std::free(slots);
  arr[used] = nullptr;
  arr[used + 1] = nullptr;
  *out = arr;
  return rc;
}

ber_tag_t get_string_array(BerCursor& cur, char*** out, bool convert, ber_tag_t prev) {
  return get_array(
      cur, out, prev,
      [&](BerCursor& m, char** slot) { return get_stringa(m, slot, nullptr, convert); },
      [](char* s) { std::free(s); });
}

ber_tag_t get_berval_array(BerCursor& cur, struct berval*** out, bool convert, ber_tag_t prev) {
  return get_array(
      cur, out, prev,
      [&](BerCursor& m, struct berval** slot) { return get_bervalp(m, slot, convert); },
      [](struct berval* bv) { ber_bvfree(bv); });
}

void trace_scanf_entry(BerElement* ber, const char* fmt, bool may_convert) {
  const char* name = may_convert ? "ber_scanf" : "ber_scanf_w";
  if (ber->ber_cur == ber->ber_start) {
    ldap_trace(LDAP_TRC_BER, "%s fmt (%s) ber:\n", name, fmt);
    ber_dump(ber, 1);
  } else {
    long offset = static_cast<long>(ber->ber_cur - ber->ber_start);
    long length = static_cast<long>(ber->ber_limit - ber->ber_start);
    ldap_trace(LDAP_TRC_BER, "%s fmt (%s) offset=%ld length=%ld\n", name, fmt, offset, length);
  }
}

// The letters of `fmt` over one cursor.
ber_tag_t scan_letters(BerCursor& cur, const char* fmt, va_list ap, bool convert) {
  ber_tag_t rc = 0;
  for (const char* p = fmt; *p != '\0'; ++p) {
    ber_len_t len = 0;
    switch (*p) {
      case 'a': {
        char** out = va_arg(ap, char**);
        rc = get_stringa(cur, out, nullptr, convert);
        break;
      }
      case 's': {
        char* buf = va_arg(ap, char*);
        ber_len_t* buflen = va_arg(ap, ber_len_t*);
        rc = get_stringb(cur, buf, buflen, convert);
        break;
      }
      case 'o':
        rc = get_berval(cur, va_arg(ap, struct berval*), convert);
        break;
      case 'O':
        rc = get_bervalp(cur, va_arg(ap, struct berval**), convert);
        break;
      case 'B': {
        char** out = va_arg(ap, char**);
        ber_len_t* bits = va_arg(ap, ber_len_t*);
        rc = get_bitstring(cur, out, bits);
        break;
      }
      case 'b':
      case 'i':
      case 'e': {
        ber_int_t* out = va_arg(ap, ber_int_t*);
        ber_int_t v = 0;
        rc = cur.GetInt(&v);
        if (rc != LBER_ERROR) *out = v;
        break;
      }
      case 'n':
        rc = cur.SkipHeader(&len);
        if (rc != LBER_ERROR && len != 0) rc = LBER_ERROR;
        break;
      case 't':
        rc = cur.PeekTag();
        *va_arg(ap, ber_tag_t*) = rc;
        break;
      case 'T':
        rc = cur.SkipHeader(&len);
        *va_arg(ap, ber_tag_t*) = rc;
        break;
      case 'l': {
        ber_len_t* out = va_arg(ap, ber_len_t*);
        rc = cur.PeekTag(&len);
        if (rc != LBER_ERROR) *out = len;
        break;
      }
      case 'x':
        rc = cur.Skip();
        break;
      case '{':
      case '[':
        // 'v' and 'V' read the constructed header themselves.
        if (p[1] != 'v' && p[1] != 'V') rc = cur.SkipHeader(&len);
        break;
      case '}':
      case ']':
        break;
      case 'v':
        rc = get_string_array(cur, va_arg(ap, char***), convert, rc);
        break;
      case 'V':
        rc = get_berval_array(cur, va_arg(ap, struct berval***), convert, rc);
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

ber_tag_t ber_vscanf(BerElement* ber, const char* fmt, va_list ap, bool may_convert) {
  if (ber == nullptr || fmt == nullptr) return LBER_ERROR;
  if (LDAP_TRACE_ON(LDAP_TRC_BER)) trace_scanf_entry(ber, fmt, may_convert);
  bool convert = may_convert && wants_local_conversion(ber);
  return read_element(ber, [&](BerCursor& cur) { return scan_letters(cur, fmt, ap, convert); });
}

}  // namespace

// ---- The cursor's helpers (cursor.h) ---------------------------------------------

extern "C" void ber_count_work_for_testing(int on) {
  g_work.store(0, std::memory_order_relaxed);
  ber_counting_work.store(on != 0, std::memory_order_relaxed);
}

extern "C" unsigned long ber_work_for_testing(void) {
  return g_work.load(std::memory_order_relaxed);
}

extern "C" void ber_add_work(unsigned long n) { g_work.fetch_add(n, std::memory_order_relaxed); }

void ber_trace_element(const void* base, const void* at, ber_tag_t tag, ber_len_t len) {
  ldap_trace(LDAP_TRC_BER, "ber_read: tag 0x%lx len=%lu offset=%ld\n",
             static_cast<unsigned long>(tag), static_cast<unsigned long>(len),
             static_cast<long>(static_cast<const char*>(at) - static_cast<const char*>(base)));
}

void ber_start_cursor(const BerElement* ber, BerCursor* cur) {
  cur->Reset(ber->ber_start, ber->ber_cur, ber->ber_limit);
}

void ber_set_position(BerElement* ber, const char* pos) { ber->ber_cur = const_cast<char*>(pos); }

char* ber_copy_string(const char* bytes, ber_len_t len, bool convert, ber_len_t* out_len) {
  char* s = static_cast<char*>(ldap_int_malloc(static_cast<size_t>(len) + 1));
  if (s == nullptr) return nullptr;
  if (len != 0) std::memcpy(s, bytes, len);
  s[len] = '\0';
  if (convert && len != 0 && !convert_to_local(&s, &len)) {
    std::free(s);
    return nullptr;
  }
  if (out_len != nullptr) *out_len = len;
  return s;
}

ber_tag_t ber_get_value_block(BerCursor* cur, struct berval*** out) {
  *out = nullptr;
  // First the count and the bytes, on a copy of the cursor.
  size_t n = 0, bytes = 0;
  {
    BerCursor probe(cur->base(), cur->position(), cur->end());
    BerCursor set;
    if (probe.Enter(&set) == LBER_ERROR) return LBER_ERROR;
    const char* p = nullptr;
    ber_len_t len = 0;
    while (!set.AtEnd()) {
      if (set.Take(&p, &len) == LBER_ERROR) return LBER_ERROR;
      ++n;
      bytes += static_cast<size_t>(len) + 1;
    }
  }
  if (bytes > LBER_VALUE_BLOCK_MAX) {
    // Large values keep a block each, as 'V' reads them: one block that
    // large comes from fresh pages and goes back to the system when freed,
    // which costs more than the allocations it saves.
    return get_berval_array(*cur, out, false, LBER_ERROR);
  }
  BerCursor set;
  ber_tag_t tag = cur->Enter(&set);
  if (n == 0) return tag;
  auto** arr = static_cast<struct berval**>(
      ldap_int_malloc((n + 1) * sizeof(struct berval*) + n * sizeof(struct berval) + bytes));
  if (arr == nullptr) return LBER_ERROR;
  auto* rec = reinterpret_cast<struct berval*>(arr + n + 1);
  char* data = reinterpret_cast<char*>(rec + n);
  for (size_t i = 0; i < n; ++i) {
    const char* p = nullptr;
    ber_len_t len = 0;
    set.Take(&p, &len);  // read above
    rec[i].bv_len = len;
    rec[i].bv_val = data;
    if (len != 0) std::memcpy(data, p, len);
    data[len] = '\0';
    data += static_cast<size_t>(len) + 1;
    arr[i] = &rec[i];
  }
  arr[n] = nullptr;
  *out = arr;
  return tag;
}

bool ber_is_value_block(struct berval* const* bvec) {
  if (bvec == nullptr || bvec[0] == nullptr) return false;
  size_t n = 1;
  while (bvec[n] != nullptr) ++n;
  // The records follow the terminator, and the first value's bytes follow
  // the records: two positions an array of separate blocks never has (the
  // library's own such arrays keep a spare slot behind the terminator).
  const auto* records = reinterpret_cast<const struct berval*>(bvec + n + 1);
  return bvec[0] == records && bvec[0]->bv_val == reinterpret_cast<const char*>(records + n);
}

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
  ber_init_peek(dup, ber);
  dup->ber_tagset = ber->ber_tagset;
  dup->ber_flushpos = ber->ber_flushpos;
  dup->ber_pending_nul = ber->ber_pending_nul;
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
  return read_element(ber, [&](BerCursor& cur) { return cur.PeekTag(len); });
}

LBER_API ber_tag_t ber_skip_tag(BerElement* ber, ber_len_t* len) {
  if (ber == nullptr) return LBER_ERROR;
  return read_element(ber, [&](BerCursor& cur) {
    ber_len_t l = 0;
    ber_tag_t tag = cur.SkipHeader(&l);
    if (tag != LBER_ERROR && len != nullptr) *len = l;
    return tag;
  });
}

LBER_API ber_tag_t ber_peek_short_tag(BerElement* ber, ber_len_t* len) {
  if (ber == nullptr || remaining(ber) < 2) return LBER_ERROR;
  // One identifier octet only: the high-tag-number form is refused.
  if ((static_cast<unsigned char>(ber->ber_cur[0]) & 0x1F) == 0x1F) return LBER_ERROR;
  // The contents must lie inside the data; the position does not move.
  BerCursor probe(ber->ber_start, ber->ber_cur, ber->ber_limit);
  ber_len_t l = 0;
  ber_tag_t tag = probe.SkipHeader(&l);
  if (tag != LBER_ERROR && len != nullptr) *len = l;
  return tag;
}

LBER_API int ber_skip_element(BerElement* ber) {
  if (ber == nullptr) return -1;
  return read_element(ber, [](BerCursor& cur) { return cur.Skip() == LBER_ERROR ? -1 : 0; });
}

LBER_API ber_tag_t ber_get_int(BerElement* ber, ber_int_t* value) {
  if (ber == nullptr) return LBER_ERROR;
  return read_element(ber, [&](BerCursor& cur) {
    ber_int_t v = 0;
    ber_tag_t tag = cur.GetInt(&v);
    if (tag != LBER_ERROR && value != nullptr) *value = v;
    return tag;
  });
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
  return read_element(ber, [&](BerCursor& cur) { return cur.TakeBytes(len); });
}

int ber_converts_strings(const BerElement* ber) { return wants_local_conversion(ber) ? 1 : 0; }

int ber_tag_is_constructed(ber_tag_t tag) {
  while (tag > 0xFF) tag >>= 8;
  return (tag & 0x20) != 0 ? 1 : 0;
}

int ber_with_peek_copy(const BerElement* ber, int (*reader)(BerElement* copy, void* context),
                       void* context) {
  BerElement copy;
  ber_init_peek(&copy, ber);
  return reader(&copy, context);
}

int ber_shares_buffer(const BerElement* a, const BerElement* b) {
  return a != nullptr && b != nullptr && a->ber_start != nullptr && a->ber_start == b->ber_start
             ? 1
             : 0;
}

void ber_init_peek(BerElement* dst, const BerElement* src) {
  ber_init_peek_at(dst, src, src->ber_cur, src->ber_limit);
}

void ber_init_peek_at(BerElement* dst, const BerElement* src, const char* pos, const char* end) {
  // The reading fields only: open constructed elements stay the original's
  // (a copy that shared their records would free them twice).
  dst->ber_start = src->ber_start;
  dst->ber_cur = const_cast<char*>(pos);
  dst->ber_limit = const_cast<char*>(end);
  dst->ber_seqstack = nullptr;
  dst->ber_nexttag = src->ber_nexttag;
  dst->ber_msglen = src->ber_msglen;
  dst->ber_tagset = 0;
  dst->ber_options = src->ber_options;
  dst->ber_flushpos = nullptr;
  dst->ber_utf8 = src->ber_utf8;
  dst->ber_version = src->ber_version;
  dst->ber_pending_nul = nullptr;
  dst->ber_reserved1 = nullptr;
  dst->ber_reserved2 = nullptr;
  dst->ber_seqpool_used = 0;
}

}  // extern "C"
