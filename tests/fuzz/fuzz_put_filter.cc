// Arbitrary filter text into put_filter: must never crash, hang or leak,
// whatever the nesting, escapes or parentheses; a filter that encodes must
// give well-formed BER that the decoder can walk to its end, and exactly one
// element (none for a blank text): text after the one filter is refused,
// never dropped or encoded as a second filter.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <string>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/operations/filter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 64 * 1024) return 0;
  // The first byte chooses the already-UTF-8 flag (the conversion and the
  // overline repair run otherwise); the rest is the filter text.
  int is_utf8 = size > 0 ? (data[0] & 1) : 1;
  std::string text(reinterpret_cast<const char*>(data) + (size > 0 ? 1 : 0),
                   size > 0 ? size - 1 : 0);
  text = text.c_str();  // the text ends at its first zero byte
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return 0;
  if (put_filter(ber, text.c_str(), is_utf8) == 0) {
    struct berval* bv = nullptr;
    if (ber_flatten(ber, &bv) == 0 && bv != nullptr) {
      BerElement* in = ber_init(bv);
      if (in != nullptr) {
        // Every element written is complete: skipping them reaches the end.
        int elements = 0;
        while (in->ber_cur < in->ber_limit) {
          if (ber_skip_element(in) != 0) abort();
          ++elements;
        }
        bool blank = text.find_first_not_of(" \t\r\n") == std::string::npos;
        if (elements != (blank ? 0 : 1)) abort();
        ber_free(in, 1);
      }
      ber_bvfree(bv);
    }
  }
  ber_free(ber, 1);
  return 0;
}
