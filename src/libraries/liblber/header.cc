// The one reader of a BER element header.
#include "lber.h"
#include "src/libraries/liblber/lber-int.h"

namespace {

// Bits of the first identifier octet and of the first length octet.
constexpr unsigned char kTagNumberMask = 0x1F;  // all ones: high-tag-number form
constexpr unsigned char kMoreTagOctets = 0x80;  // in later identifier octets
constexpr unsigned char kLongLength = 0x80;     // long form: count in the low bits
constexpr unsigned char kLengthCountMask = 0x7F;

}  // namespace

extern "C" enum lber_header_status lber_parse_header(const unsigned char* p, size_t n,
                                                     struct lber_header* out) {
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
