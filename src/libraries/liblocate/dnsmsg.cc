// DNS messages (RFC 1035, SRV data of RFC 2782): building queries, checking
// answers and turning SRV, TXT and CNAME records into server entries.  Every
// read goes through one bounds-checked cursor.
#include <arpa/inet.h>
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblocate/ldapdns.h"

namespace {

// A name of at most 255 bytes holds at most 127 labels; more pointers than
// that cannot be part of a sound name.
constexpr int kMaxPointers = 127;

// Big-endian read: the bytes 0x01 0x85 give 0x0185, which is 389. No length is checked here, so
// callers must know that two bytes are there: Cursor::u16 tests for them, and the others test the
// header or record length first.
uint16_t get16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// A cursor over msg[0, end): every read checks the bytes are there.
struct Cursor {
  const uint8_t* msg;
  size_t end;
  size_t pos;
  bool take(size_t n) {
    // pos is compared first because end - pos is unsigned: with pos past end it would wrap to a
    // huge number and pass. Comparing the difference with n also avoids an overflowing pos + n. On
    // failure pos stays where it was.
    if (pos > end || end - pos < n) return false;
    pos += n;
    return true;
  }
  bool u16(uint16_t* v) {
    if (pos > end || end - pos < 2) return false;
    *v = get16(msg + pos);
    pos += 2;
    return true;
  }
};

// A byte string inside a message.
struct Span {
  // Borrowed, never owned: valid only while the buffer beneath lives. No NUL is promised after the
  // n bytes, so string functions need a copy from span_dup.
  const uint8_t* p;
  size_t n;
};

// Compares the whole span and ignores case. The length test comes first, so a short span is not
// read past its end and "services" does not equal "service".
bool span_ieq(Span s, const char* text) {
  size_t n = strlen(text);
  return s.n == n && strncasecmp(reinterpret_cast<const char*>(s.p), text, n) == 0;
}

// A heap copy of a span as text, or null.
char* span_dup(Span s) {
  // The extra byte holds the terminator, so an empty span gives an empty string and null means
  // only a failed allocation. A NUL inside the span is copied too and makes the text look shorter;
  // callers that must refuse one search the span itself.
  char* out = static_cast<char*>(ldap_int_malloc(s.n + 1));
  if (out == nullptr) return nullptr;
  memcpy(out, s.p, s.n);
  out[s.n] = '\0';
  return out;
}

// A printable copy of a span for traces: controls and bytes above 0x7e as
// '?', at most 255 bytes.
void printable(Span s, char out[256]) {
  size_t n = s.n < 255 ? s.n : 255;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = s.p[i];
    out[i] = (c < 0x20 || c > 0x7e) ? '?' : static_cast<char>(c);
  }
  out[n] = '\0';
}

// Decimal digits only, at most 65535.
bool parse_u16(Span s, unsigned short* out) {
  // Five digits suffice for 65535 and keep v at 99999 or less, so the sum cannot overflow. Leading
  // zeros count: "00389" gives 389, while "000389" is refused. *out is written only on success.
  if (s.n == 0 || s.n > 5) return false;
  unsigned long v = 0;
  for (size_t i = 0; i < s.n; ++i) {
    if (s.p[i] < '0' || s.p[i] > '9') return false;
    v = v * 10 + (s.p[i] - '0');
  }
  if (v > 0xFFFF) return false;
  *out = static_cast<unsigned short>(v);
  return true;
}

// The character-strings of one TXT record's data: false when they do not
// fill the data exactly.
bool txt_strings(const uint8_t* data, size_t n, Span* out, size_t max, size_t* count) {
  // Each string is a length byte followed by that many bytes, so 3 a b c 1 d gives the two spans
  // "abc" and "d". Empty data succeeds with a count of 0.
  size_t pos = 0, k = 0;
  while (pos < n) {
    size_t len = data[pos++];
    if (len > n - pos) return false;
    // Strings beyond max are counted but not stored, which lets a caller with room for four tell
    // four strings from five.
    if (k < max) out[k] = Span{data + pos, len};
    ++k;
    pos += len;
  }
  *count = k;
  return true;
}

bool is_blank(uint8_t c) { return c == ' ' || c == '\t'; }

// Splits a span at blanks into at most `max` words; false when there are more.
size_t split_words(Span s, Span* words, size_t max, bool* too_many) {
  size_t k = 0, i = 0;
  *too_many = false;
  while (i < s.n) {
    while (i < s.n && is_blank(s.p[i])) ++i;
    // Blanks at the end of the span lead here, with no further word to store.
    if (i == s.n) break;
    size_t start = i;
    while (i < s.n && !is_blank(s.p[i])) ++i;
    // Tested only once another word has been found, so with max 4 the text "10 20 389 host " still
    // gives four words, and a fifth word sets *too_many.
    if (k == max) {
      *too_many = true;
      return k;
    }
    words[k++] = Span{s.p + start, i - start};
  }
  return k;
}

// The name comes out of a network message, so it passes through printable before it reaches the
// trace.
void trace_dropped_host(const char* what, Span host) {
  char shown[256];
  printable(host, shown);
  LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid host name in %s record, dropped: %s\n", what, shown);
}

// Fills a new entry's common fields and inserts it.  0 or 90.
int add_entry(ServerInfoEntry** list, char* host, unsigned short prio, unsigned short weight,
              unsigned short port, const char* service, const char* domain) {
  // Takes over host on every path: it is freed here when no entry can be made, and otherwise goes
  // with the entry. Callers must not free it after the call.
  ServerInfoEntry* e = ldap_dns_new_entry();
  if (e == nullptr) {
    free(host);
    return LDAP_NO_MEMORY;
  }
  e->host = host;
  e->priority = prio;
  e->weight = weight;
  e->port = port;
  if ((service != nullptr && (e->service = ldap_int_strdup(service)) == nullptr) ||
      (domain != nullptr && (e->domain = ldap_int_strdup(domain)) == nullptr)) {
    // The entry came zeroed, so a half-filled one can be released, and its next is still null, so
    // no other entry goes with it.
    ldap_dns_free_entries(e);
    return LDAP_NO_MEMORY;
  }
  ldap_dns_insert_by_priority(list, e);
  return 0;
}

// A TXT record of a service query: "prio weight port host" in one string, or
// four strings.  0, 90, or 1 when the record does not hold the four values.
int txt_service_record(const uint8_t* data, size_t n, const char* service, const char* domain,
                       ServerInfoEntry** list) {
  Span strings[4];
  size_t count = 0;
  if (!txt_strings(data, n, strings, 4, &count)) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid TXT record, skipped\n");
    return 1;
  }
  Span words[4];
  if (count == 1) {
    bool too_many = false;
    // "10 20 389 host" gives priority 10, weight 20, port 389 and the host. Fewer or more words
    // make the record one to skip.
    if (split_words(strings[0], words, 4, &too_many) != 4 || too_many) return 1;
  } else if (count == 4) {
    // The four strings are taken as they stand, without trimming. A blank within one later fails
    // in parse_u16 or in ldap_dns_valid_host.
    memcpy(words, strings, sizeof words);
  } else {
    return 1;
  }
  unsigned short prio = 0, weight = 0, port = 0;
  // The host must not be empty, because the test for a final dot reads its last byte. One of four
  // separate strings can have length 0.
  if (!parse_u16(words[0], &prio) || !parse_u16(words[1], &weight) || !parse_u16(words[2], &port) ||
      words[3].n == 0)
    return 1;
  Span host = words[3];
  char* full = nullptr;
  // A final dot marks an absolute name and is dropped; any other host is relative, so "ldap1" with
  // the domain "example.com" becomes "ldap1.example.com". With a null or empty domain the result
  // keeps its final dot, and ldap_dns_valid_host refuses it.
  if (host.p[host.n - 1] == '.') {
    full = span_dup(Span{host.p, host.n - 1});
  } else {
    size_t dn = domain != nullptr ? strlen(domain) : 0;
    full = static_cast<char*>(ldap_int_malloc(host.n + dn + 2));
    if (full != nullptr) {
      memcpy(full, host.p, host.n);
      full[host.n] = '.';
      if (dn != 0) memcpy(full + host.n + 1, domain, dn);
      full[host.n + 1 + dn] = '\0';
    }
  }
  if (full == nullptr) return LDAP_NO_MEMORY;
  // A NUL inside the word would hide the rest of it from the check.
  if (memchr(host.p, '\0', host.n) != nullptr || !ldap_dns_valid_host(full)) {
    trace_dropped_host("TXT", host);
    free(full);
    return 1;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: TXT record found: %d %d %d %s\n", prio, weight, port, full);
  return add_entry(list, full, prio, weight, port, service, domain);
}

// The URL of a host's "service" attribute: ldap[s]://host[:port][/suffix[?...]].
// Returns false when malformed.
bool parse_service_url(Span v, Span* host, unsigned short* port, bool* has_port, int* sec,
                       Span* suffix, bool* has_suffix) {
  size_t i;
  // The scheme sets the security flag and the default port together; an explicit port later
  // overwrites the default. auto_server_locate filters on the flag: 1 for ldap, 2 for ldaps.
  if (v.n >= 7 && strncasecmp(reinterpret_cast<const char*>(v.p), "ldap://", 7) == 0) {
    i = 7;
    *sec = 1;
    *port = 389;
  } else if (v.n >= 8 && strncasecmp(reinterpret_cast<const char*>(v.p), "ldaps://", 8) == 0) {
    i = 8;
    *sec = 2;
    *port = 636;
  } else {
    return false;
  }
  size_t start = i;
  if (i < v.n && v.p[i] == '[') {  // an IPv6 literal runs to its bracket
    while (i < v.n && v.p[i] != ']') ++i;
    if (i == v.n) return false;
    ++i;
  } else {
    while (i < v.n && v.p[i] != '/' && v.p[i] != ':') ++i;
  }
  if (i == start) return false;
  *host = Span{v.p + start, i - start};
  *has_port = false;
  if (i < v.n && v.p[i] == ':') {
    size_t ps = ++i;
    while (i < v.n && v.p[i] != '/') ++i;
    if (!parse_u16(Span{v.p + ps, i - ps}, port)) return false;
    *has_port = true;
  } else if (i < v.n && v.p[i] != '/') {
    // Reached only after a bracketed literal, as in "[::1]x", since the scan of other hosts stops
    // at '/', ':' or the end.
    return false;
  }
  *has_suffix = false;
  if (i < v.n) {  // at '/'
    size_t ss = ++i;
    while (i < v.n && v.p[i] != '?') ++i;
    if (i == ss) return false;
    *suffix = Span{v.p + ss, i - ss};
    *has_suffix = true;
  }
  return true;
}

// Applies one "service" value.  0, 90, or 1 for a malformed URL (traced).
int apply_service(Span value, ServerInfoEntry* e) {
  // The checks and both copies are finished before e is changed, so a malformed URL or a failed
  // allocation leaves the entry as it was.
  Span host{}, suffix{};
  unsigned short port = 0;
  bool has_port = false, has_suffix = false;
  int sec = 0;
  bool ok = parse_service_url(value, &host, &port, &has_port, &sec, &suffix, &has_suffix);
  char* h = nullptr;
  if (ok) {
    if ((h = span_dup(host)) == nullptr) return LDAP_NO_MEMORY;
    ok = memchr(host.p, '\0', host.n) == nullptr && ldap_dns_valid_host(h);
    // A suffix is a DN: no control characters.
    for (size_t i = 0; ok && has_suffix && i < suffix.n; ++i)
      if (suffix.p[i] < 0x20 || suffix.p[i] == 0x7f) ok = false;
  }
  if (!ok) {
    // h is still null when the URL did not parse, which free accepts.
    free(h);
    char shown[256];
    printable(value, shown);
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: Invalid URL line: %s\n", shown);
    return 1;
  }
  char* s = nullptr;
  if (has_suffix && (s = span_dup(suffix)) == nullptr) {
    free(h);
    return LDAP_NO_MEMORY;
  }
  free(e->host);
  e->host = h;
  e->sec_flag = sec;
  // A port known from the service record is kept. The URL's port, given or default, only fills a
  // 0.
  if (e->port == 0) e->port = port;
  // s is null when the URL has no suffix, so such a URL also clears an earlier one.
  free(e->suffix);
  e->suffix = s;
  return 0;
}

// Replaces *field by a non-empty value.  0 or 90.
int apply_text(Span value, char** field) {
  if (value.n == 0) return 0;
  char* copy = span_dup(value);
  if (copy == nullptr) return LDAP_NO_MEMORY;
  // The old text is released only once the copy exists, so a failed allocation leaves *field
  // intact.
  free(*field);
  *field = copy;
  return 0;
}

// One TXT record of a host.  0 or 90.
int host_txt_record(const uint8_t* data, size_t n, ServerInfoEntry* e) {
  // The strings are applied one by one as they are read, so those before a broken string have
  // already taken effect. A broken record still returns 0 and the walk goes on to the next one.
  size_t pos = 0;
  while (pos < n) {
    size_t len = data[pos++];
    if (len > n - pos) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid TXT record, skipped\n");
      return 0;
    }
    Span s{data + pos, len};
    pos += len;
    const uint8_t* colon = static_cast<const uint8_t*>(memchr(s.p, ':', s.n));
    if (colon == nullptr) continue;
    Span key{s.p, static_cast<size_t>(colon - s.p)};
    size_t v = static_cast<size_t>(colon - s.p) + 1;
    while (v < s.n && is_blank(s.p[v])) ++v;
    Span value{s.p + v, s.n - v};
    int rc = 0;
    if (span_ieq(key, "service")) {
      rc = apply_service(value, e);
      if (rc == 1) return 0;  // the rest of this record is skipped
    } else if (span_ieq(key, "ldaptype")) {
      if (span_ieq(value, "master")) e->replica = 1;
      if (span_ieq(value, "replica")) e->replica = 2;
    } else if (span_ieq(key, "ldapvendor")) {
      rc = apply_text(value, &e->vendor);
    } else if (span_ieq(key, "ldapinfo")) {
      rc = apply_text(value, &e->info);
    }
    if (rc != 0) return rc;
  }
  return 0;
}

// Walks the answer section, calling `fn(type, data, n)` for every record of
// class IN.  0, the first nonzero result of fn, or 135.
template <typename Fn>
int walk_answers(const LDAPDnsReply* r, Fn&& fn) {
  // Starts at the offset that ldap_dns_check_reply stored behind the question. fn gets the data as
  // an offset, not a pointer, because a name inside it may point back to an earlier part of the
  // message.
  Cursor c{r->msg, r->len, r->answers};
  for (unsigned i = 0; i < r->ancount; ++i) {
    // A truncated answer may end at a record boundary before its count.
    if (r->truncated && c.pos == r->len) break;
    char owner[LDAP_DNS_MAX_NAME + 1];
    size_t pos = c.pos;
    uint16_t type = 0, klass = 0, rdlen = 0;
    bool ok = ldap_dns_read_name(r->msg, r->len, &pos, r->len, owner) == 0;
    c.pos = pos;
    // The four bytes skipped between class and data length are the time to live. The chain stops
    // at the first read that does not fit.
    ok = ok && c.u16(&type) && c.u16(&klass) && c.take(4) && c.u16(&rdlen);
    size_t data = c.pos;
    ok = ok && c.take(rdlen);
    if (!ok) {
      // In a truncated reply a record cut in the middle ends the walk without an error, and the
      // complete ones before it count. Without that flag the same bytes make the message invalid.
      if (r->truncated) break;
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid DNS message\n");
      return LDAP_DNS_INVALID_DATA;
    }
    if (klass != 1) continue;
    int rc = fn(type, data, static_cast<size_t>(rdlen));
    if (rc != 0) return rc;
  }
  return 0;
}

}  // namespace

// ---- Entries -----------------------------------------------------------------

ServerInfoEntry* ldap_dns_new_entry(void) {
  // The zeroing matters: null strings let ldap_dns_free_entries take an entry at any stage, and a
  // port of 0 means that none is known yet.
  return static_cast<ServerInfoEntry*>(ldap_int_calloc(1, sizeof(ServerInfoEntry)));
}

ServerInfoEntry* ldap_dns_copy_entry(const ServerInfoEntry* src) {
  ServerInfoEntry* e = ldap_dns_new_entry();
  if (e == nullptr) return nullptr;
  *e = *src;
  // The struct assignment also copied the links and string pointers of src. They are cleared
  // before the first allocation, since a cleanup after a failed copy would otherwise free the
  // strings and neighbours of src.
  e->previous = e->next = nullptr;
  e->host = e->suffix = e->service = e->domain = e->vendor = e->info = nullptr;
  struct {
    char** to;
    const char* from;
  } fields[] = {{&e->host, src->host},     {&e->suffix, src->suffix}, {&e->service, src->service},
                {&e->domain, src->domain}, {&e->vendor, src->vendor}, {&e->info, src->info}};
  for (auto& f : fields) {
    if (f.from != nullptr && (*f.to = ldap_int_strdup(f.from)) == nullptr) {
      ldap_dns_free_entries(e);
      return nullptr;
    }
  }
  return e;
}

// Keeps the list sorted by rising priority. The scan passes equal numbers, so a new 10 put into 5,
// 10, 20 lands after the old 10. ldap_dns_load_balance needs equal priorities to lie side by side.
void ldap_dns_insert_by_priority(ServerInfoEntry** list, ServerInfoEntry* e) {
  e->previous = e->next = nullptr;
  if (*list == nullptr) {
    *list = e;
    return;
  }
  ServerInfoEntry* p = *list;
  ServerInfoEntry* last = nullptr;
  while (p != nullptr && p->priority <= e->priority) {
    last = p;
    p = p->next;
  }
  if (last == nullptr) {  // before the head
    e->next = *list;
    (*list)->previous = e;
    *list = e;
    return;
  }
  // e is linked to both neighbours before last->next is overwritten, because that pointer is the
  // way to the rest of the list.
  e->previous = last;
  e->next = last->next;
  if (last->next != nullptr) last->next->previous = e;
  last->next = e;
}

// Moves the nodes without copying them, so *list owns them afterwards. more must be the head of
// its own chain and must not be freed separately. A null more changes nothing, which callers use
// for empty results.
void ldap_dns_append_list(ServerInfoEntry** list, ServerInfoEntry* more) {
  if (more == nullptr) return;
  if (*list == nullptr) {
    more->previous = nullptr;
    *list = more;
    return;
  }
  ServerInfoEntry* tail = *list;
  while (tail->next != nullptr) tail = tail->next;
  tail->next = more;
  more->previous = tail;
}

void ldap_dns_remove_entry(ServerInfoEntry** list, ServerInfoEntry* e) {
  if (e->previous != nullptr) e->previous->next = e->next;
  if (e->next != nullptr) e->next->previous = e->previous;
  if (*list == e) *list = e->next;
  // The links are cleared first, because ldap_dns_free_entries follows next and would release the
  // rest of the list as well.
  e->previous = e->next = nullptr;
  ldap_dns_free_entries(e);
}

size_t ldap_dns_list_length(const ServerInfoEntry* list) {
  size_t n = 0;
  for (; list != nullptr; list = list->next) ++n;
  return n;
}

extern "C" LDAP_API void ldap_server_free_list(ServerInfoEntry* list) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_server_free_list(%p)\n", (void*)list);
  ldap_dns_free_entries(list);
}

void ldap_dns_free_entries(ServerInfoEntry* list) {
  while (list != nullptr) {
    ServerInfoEntry* next = list->next;
    free(list->host);
    free(list->suffix);
    free(list->service);
    free(list->domain);
    free(list->vendor);
    free(list->info);
    free(list);
    list = next;
  }
}

// Accepts a bracketed IPv6 literal or a dotted name of letters, digits, '-' and '_'.
// "_ldap._tcp.example.com" passes, while "a..b" and "a.b." fail on an empty label.
bool ldap_dns_valid_host(const char* host) {
  if (host == nullptr || host[0] == '\0') return false;
  size_t n = strlen(host);
  if (host[0] == '[') {
    // n - 2 is the length between the brackets. It must be at least 1 and leave room in inner for
    // the terminator.
    if (n < 3 || host[n - 1] != ']' || n - 2 >= INET6_ADDRSTRLEN) return false;
    char inner[INET6_ADDRSTRLEN];
    memcpy(inner, host + 1, n - 2);
    inner[n - 2] = '\0';
    unsigned char addr[16];
    return inet_pton(AF_INET6, inner, addr) == 1;
  }
  // A name of n characters takes n + 2 bytes in a message, one length byte in front and the root
  // byte at the end, so 253 is the most that fits into 255.
  if (n > 253) return false;
  size_t label = 0;
  for (size_t i = 0; i < n; ++i) {
    unsigned char c = static_cast<unsigned char>(host[i]);
    if (c == '.') {
      if (label == 0) return false;  // empty label
      label = 0;
      continue;
    }
    if (!(isalnum(c) || c == '-' || c == '_')) return false;
    if (++label > LDAP_DNS_MAX_LABEL) return false;
  }
  return label != 0;  // no trailing dot
}

// ---- Messages --------------------------------------------------------------

int ldap_dns_build_query(uint16_t id, const char* name, int type, uint8_t* buf, size_t cap,
                         size_t* len) {
  if (type != LDAP_DNS_TYPE_ANY && type != LDAP_DNS_TYPE_TXT) return LDAP_DNS_INVALID_DATA;
  size_t n = strlen(name);
  if (n > 0 && name[n - 1] == '.') --n;  // an absolute name
  // Wire length: one length byte per label plus the characters, plus the root.
  if (n == 0 || n + 2 > LDAP_DNS_MAX_NAME || cap < n + 2 + 16) return LDAP_DNS_INVALID_DATA;
  // The test above covers all the writes below: 12 header bytes, n + 2 for the name, 4 for type
  // and class. "example.com" has n = 11, so the query takes 12 + 13 + 4 = 29 bytes.
  uint8_t* p = buf;
  const uint8_t header[12] = {
      static_cast<uint8_t>(id >> 8), static_cast<uint8_t>(id), 0x01, 0x00, 0, 1, 0, 0, 0, 0, 0, 0};
  memcpy(p, header, sizeof header);
  p += sizeof header;
  size_t start = 0;
  // The test is <=, so that an empty last label is seen and refused: "a.b.." loses one dot, and
  // the other leaves nothing after it. On such a failure buf is partly written, but *len is not
  // set.
  while (start <= n) {
    size_t end = start;
    while (end < n && name[end] != '.') ++end;
    size_t label = end - start;
    if (label == 0 || label > LDAP_DNS_MAX_LABEL) return LDAP_DNS_INVALID_DATA;
    *p++ = static_cast<uint8_t>(label);
    memcpy(p, name + start, label);
    p += label;
    start = end + 1;
  }
  *p++ = 0;
  *p++ = static_cast<uint8_t>(type >> 8);
  *p++ = static_cast<uint8_t>(type);
  *p++ = 0;
  *p++ = 1;
  *len = static_cast<size_t>(p - buf);
  return 0;
}

int ldap_dns_read_name(const uint8_t* msg, size_t len, size_t* pos, size_t limit, char* out) {
  if (limit > len) limit = len;
  size_t p = *pos;
  size_t after = 0;  // where the name ends in the stream, once a pointer was taken
  bool jumped = false;
  int pointers = 0;
  size_t wire = 1;  // the root byte
  size_t o = 0;
  for (;;) {
    if (p >= limit) return LDAP_DNS_INVALID_DATA;
    uint8_t b = msg[p];
    if ((b & 0xC0) == 0xC0) {
      if (p + 1 >= limit) return LDAP_DNS_INVALID_DATA;
      // The bytes 0xC0 0x0C give 12, the first byte after the header. Going backwards does not by
      // itself end a loop, since the labels read after a jump can lead to the same pointer again;
      // the pointer count and the wire length stop it.
      size_t target = (static_cast<size_t>(b & 0x3F) << 8) | msg[p + 1];
      // Backwards only, never into the header, a bounded number of times.
      if (target >= p || target < LDAP_DNS_HEADER_LEN || ++pointers > kMaxPointers)
        return LDAP_DNS_INVALID_DATA;
      // Only the first pointer decides where the stream goes on, two bytes after its start. Later
      // jumps leave that place alone.
      if (!jumped) after = p + 2;
      jumped = true;
      p = target;
      limit = len;  // earlier names may lie anywhere before
      continue;
    }
    if ((b & 0xC0) != 0) return LDAP_DNS_INVALID_DATA;  // extended label types
    if (b == 0) {
      ++p;
      break;
    }
    size_t label = b;
    // wire counts the name as if it were written out without pointers, so a compressed one cannot
    // outgrow the LDAP_DNS_MAX_NAME + 1 bytes that callers provide. The subtraction cannot wrap,
    // because p < limit was tested above.
    wire += label + 1;
    if (wire > LDAP_DNS_MAX_NAME || label > limit - p - 1) return LDAP_DNS_INVALID_DATA;
    if (o != 0) out[o++] = '.';
    for (size_t i = 0; i < label; ++i) {
      // The '?' keeps a NUL from cutting the text short, and ldap_dns_valid_host refuses it later.
      unsigned char c = msg[p + 1 + i];
      out[o++] = (c < 0x20 || c == 0x7f) ? '?' : static_cast<char>(c);
    }
    p += label + 1;
  }
  // *pos moves only after a complete read; a failed one leaves it alone. The root name gives an
  // empty string.
  out[o] = '\0';
  *pos = jumped ? after : p;
  return 0;
}

// Sorts a packet into invalid, foreign, error code or usable. *out is filled only for
// LDAP_DNS_REPLY_OK and then points into msg, so the buffer must stay unchanged while the reply is
// in use.
int ldap_dns_check_reply(const uint8_t* msg, size_t len, uint16_t id, const char* qname, int qtype,
                         LDAPDnsReply* out) {
  if (len < LDAP_DNS_HEADER_LEN) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid DNS message\n");
    return LDAP_DNS_INVALID_DATA;
  }
  uint16_t got_id = get16(msg), flags = get16(msg + 2), qdcount = get16(msg + 4),
           ancount = get16(msg + 6);
  if (got_id != id || (flags & LDAP_DNS_FLAG_QR) == 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: Oops, wrong packet\n");
    return LDAP_DNS_REPLY_FOREIGN;
  }
  int rcode = flags & 0x0F;
  // A server that refuses or fails may leave out the question; answers
  // without an error repeat exactly the question asked.
  if (rcode == 0) {
    if (qdcount != 1) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: Oops, wrong packet\n");
      return LDAP_DNS_REPLY_FOREIGN;
    }
  }
  Cursor c{msg, len, LDAP_DNS_HEADER_LEN};
  // An error reply without a question skips this loop. A question that is present must match,
  // whatever the response code.
  for (unsigned i = 0; i < qdcount; ++i) {
    char name[LDAP_DNS_MAX_NAME + 1];
    size_t pos = c.pos;
    uint16_t type = 0, klass = 0;
    if (ldap_dns_read_name(msg, len, &pos, len, name) != 0) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid DNS message\n");
      return LDAP_DNS_INVALID_DATA;
    }
    c.pos = pos;
    if (!c.u16(&type) || !c.u16(&klass)) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid DNS message\n");
      return LDAP_DNS_INVALID_DATA;
    }
    // Names read from a message carry no final dot, so one on qname is left out of the comparison.
    size_t qn = strlen(qname);
    if (qn > 0 && qname[qn - 1] == '.') --qn;
    if (strlen(name) != qn || strncasecmp(name, qname, qn) != 0 || type != qtype || klass != 1) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: Oops, wrong packet\n");
      return LDAP_DNS_REPLY_FOREIGN;
    }
  }
  // Tested after the question, so an error that belongs to another name is reported as foreign and
  // not as the answer to this query.
  if (rcode != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: DNS response code = %d\n", rcode);
    return LDAP_DNS_REPLY_RCODE;
  }
  out->msg = msg;
  out->len = len;
  out->id = got_id;
  out->flags = flags;
  out->ancount = ancount;
  out->answers = c.pos;
  out->truncated = (flags & LDAP_DNS_FLAG_TC) != 0;
  return LDAP_DNS_REPLY_OK;
}

// Adds the records of one type to *list. After an error the entries added so far stay there, and
// the caller has to free them.
int ldap_dns_extract(const LDAPDnsReply* r, int rtype, const char* service, const char* domain,
                     ServerInfoEntry** list) {
  return walk_answers(r, [&](uint16_t type, size_t data, size_t n) -> int {
    if (type != rtype) return 0;
    const uint8_t* d = r->msg + data;
    if (rtype == LDAP_DNS_TYPE_SRV || rtype == LDAP_DNS_TYPE_CNAME) {
      // For a CNAME the data is the name alone, so the three numbers stay 0; server_query replaces
      // a port that is still 0 by 389.
      unsigned short prio = 0, weight = 0, port = 0;
      size_t pos = data;
      if (rtype == LDAP_DNS_TYPE_SRV) {
        // Six bytes of numbers plus a name of at least one byte.
        if (n < 7) return LDAP_DNS_INVALID_DATA;
        prio = get16(d);
        weight = get16(d + 2);
        port = get16(d + 4);
        pos += 6;
      }
      char target[LDAP_DNS_MAX_NAME + 1];
      // The target must fill the record's data exactly.
      if (ldap_dns_read_name(r->msg, r->len, &pos, data + n, target) != 0 || pos != data + n) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: invalid DNS message\n");
        return LDAP_DNS_INVALID_DATA;
      }
      const char* what = rtype == LDAP_DNS_TYPE_SRV ? "SRV" : "CNAME";
      // A bad host name costs only its own record, while a name that cannot be read ends the walk
      // with an error. The target "." reads as an empty string and is dropped here too.
      if (!ldap_dns_valid_host(target)) {
        trace_dropped_host(what, Span{reinterpret_cast<const uint8_t*>(target), strlen(target)});
        return 0;
      }
      if (rtype == LDAP_DNS_TYPE_SRV)
        LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: SRV record found: %d %d %d %s\n", prio, weight, port,
                   target);
      else
        LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: CNAME record found: %d %d %d %s\n", prio, weight, port,
                   target);
      char* host = ldap_int_strdup(target);
      if (host == nullptr) return LDAP_NO_MEMORY;
      return add_entry(list, host, prio, weight, port, service, domain);
    }
    int rc = txt_service_record(d, n, service, domain, list);
    // walk_answers stops at a nonzero result, so the 1 for an unusable record becomes 0 and the
    // later records are still read.
    return rc == 1 ? 0 : rc;
  });
}

// Records take effect in message order, so a later vendor or info text replaces an earlier one.
// When memory runs out, the changes made until then remain in e.
int ldap_dns_apply_host_txt(const LDAPDnsReply* r, ServerInfoEntry* e) {
  return walk_answers(r, [&](uint16_t type, size_t data, size_t n) -> int {
    if (type != LDAP_DNS_TYPE_TXT) return 0;
    return host_txt_record(r->msg + data, n, e);
  });
}
