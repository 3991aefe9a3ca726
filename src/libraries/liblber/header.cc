// The one reader of a BER element header, out of line (its body is
// lber_parse_header_inline in lber-int.h, which the decoder's hot paths use).
#include "lber.h"
#include "src/libraries/liblber/lber-int.h"

extern "C" enum lber_header_status lber_parse_header(const unsigned char* p, size_t n,
                                                     struct lber_header* out) {
  return lber_parse_header_inline(p, n, out);
}
