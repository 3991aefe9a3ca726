// The one reader of a BER element header (X.690 8.1.2 identifier octets,
// 8.1.3 definite lengths).  Every header the codec reads, from an element, a
// stream or a trace dump, goes through it, so they all give one verdict on
// any input.  It knows nothing of the codec's records: the cursor
// (cursor.h), the stream reader and the trace masking all build on it.
#ifndef QUARN_LIBLBER_HEADER_H
#define QUARN_LIBLBER_HEADER_H

#include <stddef.h>

#include "lber.h"

// Identifier octets of a tag: at most four (the tag is a 32-bit number).
#define LBER_MAX_TAG_BYTES 4u
// Length octets after the 0x8n byte: at most four (lengths are 32-bit).
#define LBER_MAX_LEN_BYTES 4u

#ifdef __cplusplus
extern "C" {
#endif

// What lber_parse_header found.
enum lber_header_status {
  LBER_HEADER_OK,     // a whole header
  LBER_HEADER_SHORT,  // the bytes end inside the header: more are needed
  LBER_HEADER_BAD,    // a tag or a length longer than the codec accepts
};

struct lber_header {
  ber_tag_t tag;  // the identifier octets as one number (OK only)
  ber_len_t len;  // the announced content length, unchecked (OK only)
  size_t size;    // OK: bytes of the header; BAD: bytes read until the fault
};

// The one reader of an element header (X.690 8.1.2 identifier octets, at
// most LBER_MAX_TAG_BYTES; 8.1.3 definite length, at most LBER_MAX_LEN_BYTES
// octets after the 0x8n byte; 0x80 reads as length 0) over `n` bytes at `p`.
// Every header the codec reads, from an element, a stream or a trace dump,
// goes through it.  Never reads outside [p, p + n).
enum lber_header_status lber_parse_header(const unsigned char* p, size_t n,
                                          struct lber_header* out);

// Its body, for the decoder's hot paths to inline.
static inline enum lber_header_status lber_parse_header_inline(const unsigned char* p, size_t n,
                                                               struct lber_header* out) {
  // Bits of the first identifier octet and of the first length octet.
  const unsigned char kTagNumberMask = 0x1F;  // all ones: high-tag-number form
  const unsigned char kMoreTagOctets = 0x80;  // in later identifier octets
  const unsigned char kLongLength = 0x80;     // long form: count in the low bits
  const unsigned char kLengthCountMask = 0x7F;
  size_t i = 0;
  if (i >= n) return LBER_HEADER_SHORT;
  unsigned char b = p[i++];
  ber_tag_t tag = b;
  if ((b & kTagNumberMask) == kTagNumberMask) {
    // High-tag-number form: further octets until one with bit 8 clear.
    unsigned k = 1;
    for (; k < LBER_MAX_TAG_BYTES; ++k) {
      if (i >= n) return LBER_HEADER_SHORT;
      b = p[i++];
      tag = (tag << 8) | b;
      if ((b & kMoreTagOctets) == 0) break;
    }
    if (k == LBER_MAX_TAG_BYTES) {
      out->size = i;
      return LBER_HEADER_BAD;
    }
  }
  if (i >= n) return LBER_HEADER_SHORT;
  b = p[i++];
  ber_len_t len = b;
  if ((b & kLongLength) != 0) {
    unsigned count = b & kLengthCountMask;
    if (count > LBER_MAX_LEN_BYTES) {
      out->size = i;
      return LBER_HEADER_BAD;
    }
    if (n - i < count) return LBER_HEADER_SHORT;
    len = 0;
    for (unsigned k = 0; k < count; ++k) len = (len << 8) | p[i++];
  }
  out->tag = tag;
  out->len = len;
  out->size = i;
  return LBER_HEADER_OK;
}

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLBER_HEADER_H
