// BER trace dumps.  What the trace shows never includes a secret: on a copy
// of the bytes, the values of "userpassword" attributes and the credentials
// of bind requests (simple and SASL) are overwritten with 'x' first.
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/mask.h"
#include "src/libraries/liblber/protocol.h"

namespace {

// A bounded header parser over the copy being masked; lengths that point
// past the end are clamped, since dumps may show a partial element.
struct Span {
  unsigned char* p;
  size_t n;
};

// Parses the header at `pos` with the codec's header reader; on success sets
// the content start and the (clamped) content length, and whether the
// element is constructed.
bool header_at(const Span& s, size_t pos, size_t* content, size_t* clen, bool* constructed,
               unsigned char* first_tag_byte) {
  if (pos >= s.n) return false;
  struct lber_header h;
  if (lber_parse_header(s.p + pos, s.n - pos, &h) != LBER_HEADER_OK) return false;
  *first_tag_byte = s.p[pos];
  *constructed = ber_tag_is_constructed(s.p[pos]) != 0;
  size_t i = pos + h.size;
  *content = i;
  *clen = h.len > s.n - i ? s.n - i : h.len;
  return true;
}

void blank(const Span& s, size_t from, size_t count) {
  if (from >= s.n) return;
  if (count > s.n - from) count = s.n - from;
  std::memset(s.p + from, 'x', count);
}

// Masks the contents of the element at `pos`: a primitive element's bytes,
// or every primitive value inside a constructed one (a SET OF values).
// Returns the position behind the element.
size_t mask_element(const Span& s, size_t pos, int depth) {
  size_t c, l;
  bool cons;
  unsigned char t;
  if (!header_at(s, pos, &c, &l, &cons, &t)) return s.n;
  if (!cons || depth > 4) {
    blank(s, c, l);
  } else {
    size_t end = c + l;
    size_t q = c;
    while (q < end) {
      size_t next = mask_element(s, q, depth + 1);
      if (next <= q) break;
      q = next;
    }
  }
  return c + l;
}

bool name_at(const Span& s, size_t i, const char* name, size_t n) {
  if (i + n > s.n) return false;
  for (size_t k = 0; k < n; ++k) {
    unsigned char c = s.p[i + k];
    if (c >= 'A' && c <= 'Z') c = static_cast<unsigned char>(c - 'A' + 'a');
    if (c != static_cast<unsigned char>(name[k])) return false;
  }
  return true;
}

// Every OCTET STRING "userpassword" (any case, options such as ";binary"
// allowed) is an attribute description; the element behind it holds its
// value or values.
void mask_userpassword(const Span& s) {
  static const char kName[] = "userpassword";
  const size_t n = sizeof(kName) - 1;
  for (size_t i = 2; i + n <= s.n; ++i) {
    if (!name_at(s, i, kName, n)) continue;
    size_t dlen = s.p[i - 1];
    if (dlen < n || dlen >= 0x80) continue;
    if (dlen > n && (i + n >= s.n || s.p[i + n] != ';')) continue;
    if (i + dlen > s.n) continue;
    mask_element(s, i + dlen, 0);
    i += dlen - 1;
  }
}

// RFC 4511 section 4.2: BindRequest ::= [APPLICATION 0] SEQUENCE { version,
// name, authentication CHOICE { simple [0] OCTET STRING, sasl [3] SEQUENCE {
// mechanism, credentials OPTIONAL } } }.  `pos` is at the BindRequest tag.
void mask_bind_request(const Span& s, size_t pos) {
  size_t c, l;
  bool cons;
  unsigned char t;
  if (!header_at(s, pos, &c, &l, &cons, &t) || t != LDAP_REQ_BIND) return;
  size_t end = c + l;
  size_t q = c;
  for (int skip = 0; skip < 2; ++skip) {  // version, name
    size_t cc, ll;
    if (q >= end || !header_at(s, q, &cc, &ll, &cons, &t)) return;
    q = cc + ll;
  }
  if (q >= end || !header_at(s, q, &c, &l, &cons, &t)) return;
  if (t == LDAP_AUTH_SIMPLE) {
    blank(s, c, l);
  } else if (t == LDAP_AUTH_SASL) {
    size_t mend = c + l;
    size_t cc, ll;
    if (!header_at(s, c, &cc, &ll, &cons, &t)) return;  // mechanism
    size_t cred = cc + ll;
    if (cred < mend) mask_element(s, cred, 0);
  }
}

// A dump may start at an LDAPMessage, at its contents (the messageID, as
// ber_get_next leaves a message) or directly at a protocol operation.
void mask_bind(const Span& s) {
  size_t c, l;
  bool cons;
  unsigned char t;
  if (!header_at(s, 0, &c, &l, &cons, &t)) return;
  if (t == LDAP_REQ_BIND) {
    mask_bind_request(s, 0);
    return;
  }
  if (t == LDAP_TAG_MSGID) {
    mask_bind_request(s, c + l);
    return;
  }
  if (t != LDAP_TAG_MESSAGE) return;
  size_t cc, ll;
  if (!header_at(s, c, &cc, &ll, &cons, &t) || t != LDAP_TAG_MSGID) return;
  mask_bind_request(s, cc + ll);
}

// Dumps `count` bytes at base + from, masked in the context of the whole
// [base, base + total): a window that starts inside a message (a re-flush,
// a read that has moved on) still has its secrets found.
void dump_masked_window(const char* base, size_t total, size_t from, size_t count) {
  if (base == nullptr || count == 0 || from > total || count > total - from) {
    ldap_trace_dump(base, 0, nullptr);
    return;
  }
  char* copy = static_cast<char*>(ldap_int_malloc(total));
  if (copy == nullptr) return;  // showing the unmasked bytes is not an option
  std::memcpy(copy, base, total);
  lber_mask_secrets(copy, total);
  ldap_trace_dump(copy + from, static_cast<long>(count), nullptr);
  std::free(copy);
}

}  // namespace

extern "C" {

void lber_mask_secrets(char* data, size_t len) {
  if (data == nullptr || len == 0) return;
  Span s{reinterpret_cast<unsigned char*>(data), len};
  mask_userpassword(s);
  mask_bind(s);
}

LBER_API void ber_dump_bytes(const char* data, long len) {
  if (!LDAP_TRACE_ON(LDAP_TRC_BER)) return;
  size_t n = len > 0 ? static_cast<size_t>(len) : 0;
  dump_masked_window(data, n, 0, n);
}

void lber_dump_bytes_in(const char* base, size_t total, size_t from) {
  if (!LDAP_TRACE_ON(LDAP_TRC_BER)) return;
  dump_masked_window(base, total, from, from <= total ? total - from : 0);
}

LBER_API void ber_dump(BerElement* ber, int inout) {
  if (ber == nullptr || !LDAP_TRACE_ON(LDAP_TRC_BER)) return;
  ldap_trace(LDAP_TRC_BER, "ber_dump: buf=%p ptr=%p end=%p\n", static_cast<void*>(ber->ber_start),
             static_cast<void*>(ber->ber_cur), static_cast<void*>(ber->ber_limit));
  size_t total = 0, from = 0, n = 0;
  if (ber->ber_start != nullptr && ber->ber_cur != nullptr && ber->ber_limit != nullptr) {
    if (inout == 1) {
      total = ber->ber_limit > ber->ber_start ? static_cast<size_t>(ber->ber_limit - ber->ber_start)
                                              : 0;
      from = ber->ber_cur > ber->ber_start ? static_cast<size_t>(ber->ber_cur - ber->ber_start) : 0;
      n = from < total ? total - from : 0;
    } else {
      total =
          ber->ber_cur > ber->ber_start ? static_cast<size_t>(ber->ber_cur - ber->ber_start) : 0;
      n = total;
    }
  }
  ldap_trace(LDAP_TRC_BER, "          current len=%ld, contents:\n", static_cast<long>(n));
  dump_masked_window(ber->ber_start, total, from, n);
}

}  // extern "C"
