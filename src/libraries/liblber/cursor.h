// The one read cursor of the codec.  Every element the library decodes is
// read through it: the letters of ber_scanf, the header readers, the entry
// accessors and their attribute index.  It is inline and takes no format
// string; it never reads outside the range it was given (the bytes come from
// a peer and are not trusted), and every header goes through the one header
// reader (header.h).  With the BER trace on, each element it reads is traced
// ("ber_read: tag 0x%lx len=%lu offset=%ld\n", the offset from the start of
// the buffer); a peek is not.
//
// Failures leave the position as the element readers of lber.h document: at
// the end of the range when a header or contents run past it, just past the
// octet that made a header unacceptable otherwise.
//
// Thread-safety: a cursor belongs to one thread; several cursors may read one
// buffer at once.
#ifndef QUARN_LIBLBER_CURSOR_H
#define QUARN_LIBLBER_CURSOR_H

#include <stddef.h>
#include <stdint.h>

#include <atomic>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/header.h"

// ---- Test hook: the decoder's work ----------------------------------------------

extern "C" {
// Turns counting on (non-zero: from zero) or off.  While it is on, every
// element header a cursor reads and every name an attribute lookup compares
// counts one, so a test can assert how much work a walk does.
void ber_count_work_for_testing(int on);
// The work counted since counting was last turned on.
unsigned long ber_work_for_testing(void);
// Adds `n` to the count; call ber_note_work instead.
void ber_add_work(unsigned long n);
extern std::atomic<bool> ber_counting_work;
}

inline void ber_note_work(unsigned long n) {
  if (ber_counting_work.load(std::memory_order_relaxed)) ber_add_work(n);
}

// Writes the trace line of one element read at `at` (out of line: cold).
void ber_trace_element(const void* base, const void* at, ber_tag_t tag, ber_len_t len);

// ---- The cursor ---------------------------------------------------------------

class BerCursor {
 public:
  BerCursor() = default;
  // Reads [pos, end) of a buffer that starts at `base` (for the trace's
  // offsets).  A null or inverted range reads as empty.
  BerCursor(const char* base, const char* pos, const char* end) { Reset(base, pos, end); }
  ~BerCursor() {
    if (reads_ != 0) ber_note_work(reads_);
  }
  BerCursor(const BerCursor&) = delete;
  BerCursor& operator=(const BerCursor&) = delete;

  void Reset(const char* base, const char* pos, const char* end) {
    base_ = reinterpret_cast<const unsigned char*>(base);
    p_ = reinterpret_cast<const unsigned char*>(pos);
    end_ = reinterpret_cast<const unsigned char*>(end);
    if (p_ == nullptr || end_ == nullptr || p_ > end_) end_ = p_;
    trace_ = LDAP_TRACE_ON(LDAP_TRC_BER);
  }

  const char* base() const { return reinterpret_cast<const char*>(base_); }
  const char* position() const { return reinterpret_cast<const char*>(p_); }
  const char* end() const { return reinterpret_cast<const char*>(end_); }
  size_t remaining() const { return static_cast<size_t>(end_ - p_); }
  bool AtEnd() const { return p_ == end_; }

  // The tag of the next element (its announced length, unchecked, in *len);
  // the position does not move.  LBER_ERROR for a bad or cut header.
  ber_tag_t PeekTag(ber_len_t* len = nullptr) {
    struct lber_header h;
    if (Parse(&h) != LBER_HEADER_OK) return LBER_ERROR;
    if (len != nullptr) *len = h.len;
    return h.tag;
  }

  // Reads the next header and moves to the first content byte.  Fails when
  // the contents announced run past the end (the position is then behind
  // the header).
  ber_tag_t SkipHeader(ber_len_t* len) {
    ber_len_t l = 0;
    ber_tag_t tag = Header(&l);
    if (tag == LBER_ERROR || l > remaining()) return LBER_ERROR;
    *len = l;
    return tag;
  }

  // Reads the next element whole: `inner` reads its contents, and this
  // cursor moves past it.
  ber_tag_t Enter(BerCursor* inner) {
    ber_len_t len = 0;
    ber_tag_t tag = SkipHeader(&len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    inner->base_ = base_;
    inner->p_ = p_;
    inner->end_ = p_ + len;
    inner->trace_ = trace_;
    p_ += len;
    return tag;
  }

  // Reads the next element as its contents: *bytes and *len, in place.
  ber_tag_t Take(const char** bytes, ber_len_t* len) {
    ber_tag_t tag = SkipHeader(len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    *bytes = reinterpret_cast<const char*>(p_);
    p_ += *len;
    return tag;
  }

  // Moves past the next element, never beyond the end: contents that run
  // past it leave the position at the end and fail.
  ber_tag_t Skip() {
    ber_len_t len = 0;
    ber_tag_t tag = Header(&len);
    if (tag == LBER_ERROR) return LBER_ERROR;
    if (len > remaining()) {
      p_ = end_;
      return LBER_ERROR;
    }
    p_ += len;
    return tag;
  }

  // The next `n` raw bytes, or null (position at the end) when fewer remain.
  const char* TakeBytes(size_t n) {
    if (n > remaining()) {
      p_ = end_;
      return nullptr;
    }
    const unsigned char* at = p_;
    p_ += n;
    return reinterpret_cast<const char*>(at);
  }

  // INTEGER, ENUMERATED or BOOLEAN (any tag): one to four content octets
  // (X.690 8.3.1; an empty one is malformed), sign-extended.
  ber_tag_t GetInt(ber_int_t* value) {
    ber_len_t len = 0;
    ber_tag_t tag = SkipHeader(&len);
    if (tag == LBER_ERROR || len == 0 || len > sizeof(ber_int_t)) return LBER_ERROR;
    uint32_t v = (p_[0] & 0x80) != 0 ? 0xFFFFFFFFu : 0u;
    for (ber_len_t i = 0; i < len; ++i) v = (v << 8) | p_[i];
    p_ += len;
    *value = static_cast<ber_int_t>(v);
    return tag;
  }

 private:
  enum lber_header_status Parse(struct lber_header* h) {
    ++reads_;
    return lber_parse_header_inline(p_, remaining(), h);
  }

  // Reads a header and moves behind it; the length is not checked against
  // what remains.
  ber_tag_t Header(ber_len_t* len) {
    struct lber_header h;
    switch (Parse(&h)) {
      case LBER_HEADER_OK:
        if (trace_) ber_trace_element(base_, p_, h.tag, h.len);
        p_ += h.size;
        *len = h.len;
        return h.tag;
      case LBER_HEADER_BAD:
        p_ += h.size;
        return LBER_ERROR;
      case LBER_HEADER_SHORT:
        break;
    }
    p_ = end_;
    return LBER_ERROR;
  }

  const unsigned char* base_ = nullptr;
  const unsigned char* p_ = nullptr;
  const unsigned char* end_ = nullptr;
  unsigned long reads_ = 0;  // headers parsed, for the work count
  bool trace_ = false;
};

// ---- Cursors over elements, and the strings they read ----------------------------

// Points `cur` at the unread bytes of `ber` (from its position to the end of
// its data).
void ber_start_cursor(const BerElement* ber, BerCursor* cur);
// Moves the read position of `ber` to `pos`, a position of a cursor started
// on it (or on an element sharing its buffer).
void ber_set_position(BerElement* ber, const char* pos);

// A new zero-terminated heap copy of `len` bytes, converted from UTF-8 to the
// local code page when `convert` is set (see ber_converts_strings); its
// length in *out_len.  Null when memory runs out or the conversion fails.
char* ber_copy_string(const char* bytes, ber_len_t len, bool convert, ber_len_t* out_len);

// Reads the next element, a SET OF or SEQUENCE OF values, into one block:
// the null-terminated array of pointers, then the berval records, then each
// value's bytes (zero-terminated, not counted in bv_len).  The block is
// released whole with ber_bvecfree (ldap_value_free_len), which recognises
// it; a value of it is never released on its own.  Values of more than
// LBER_VALUE_BLOCK_MAX bytes together come as 'V' gives them instead (an
// array and a block per value).  Returns the element's tag, with *out null
// for an empty set, or LBER_ERROR with *out null when it cannot be read or
// memory runs out.
ber_tag_t ber_get_value_block(BerCursor* cur, struct berval*** out);
// True for an array made by ber_get_value_block.
bool ber_is_value_block(struct berval* const* bvec);

#endif  // QUARN_LIBLBER_CURSOR_H
