// The codec's one element header reader on arbitrary bytes, checked against
// itself and against the element readers built on it:
// - it never reads outside the bytes (ASan: the replay passes an exact copy);
// - a whole header is at most four identifier and five length octets, and
//   every shorter prefix of it reads as "more bytes needed";
// - ber_peek_tag and ber_skip_tag on an element over the same bytes agree
//   with it: same tag and length, and entering fails exactly when the
//   contents run past the data;
// - the stream query's verdict follows from it (whole header and contents,
//   or a bad header).
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/lber-int.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  struct lber_header h;
  enum lber_header_status st = lber_parse_header(data, size, &h);
  if (st == LBER_HEADER_OK) {
    check(h.size >= 2 && h.size <= size && h.size <= LBER_MAX_TAG_BYTES + 1 + LBER_MAX_LEN_BYTES);
    for (size_t n = 0; n < h.size; ++n) {
      struct lber_header p;
      check(lber_parse_header(data, n, &p) == LBER_HEADER_SHORT);
    }
    struct lber_header again;
    check(lber_parse_header(data, h.size, &again) == LBER_HEADER_OK && again.tag == h.tag &&
          again.len == h.len && again.size == h.size);
  } else if (st == LBER_HEADER_BAD) {
    check(h.size >= 1 && h.size <= size);
  }

  // The element readers over the same bytes.
  struct berval bv;
  bv.bv_len = static_cast<ber_len_t>(size);
  bv.bv_val = const_cast<char*>(reinterpret_cast<const char*>(data));
  BerElement* ber = ber_init(&bv);
  if (ber == nullptr) return 0;
  ber_len_t len = 0;
  ber_tag_t peeked = ber_peek_tag(ber, &len);
  check(ber_remaining(ber) == size);  // peeking does not move
  if (st == LBER_HEADER_OK) {
    check(peeked == h.tag && len == h.len);
    const char* end = nullptr;
    ber_tag_t entered = ber_enter(ber, &end);
    bool fits = h.len <= size - h.size;
    check((entered != LBER_ERROR) == fits);
    if (fits) check(entered == h.tag && ber_remaining(ber) == size - h.size);
    if (fits) check(end == ber_position(ber) + h.len);
  } else {
    check(peeked == LBER_ERROR);
  }
  ber_free(ber, 1);

  // The stream query reads the read-ahead buffer with the same reader.
  Stream* stream = ber_stream_new(-1);
  if (stream == nullptr) return 0;
  char* buf = static_cast<char*>(malloc(size + 1));
  if (buf != nullptr) {
    if (size != 0) memcpy(buf, data, size);
    stream->st_rbuf = buf;
    stream->st_rnext = buf;
    stream->st_rend = buf + size;
    int whole = ber_stream_holds_whole_message(stream);
    bool expected = st == LBER_HEADER_BAD || (st == LBER_HEADER_OK && h.len <= size - h.size);
    check((whole != 0) == expected);
    check((ber_stream_holds_bytes(stream) != 0) == (size != 0));
  }
  ber_stream_free(stream);  // frees the read-ahead buffer
  return 0;
}
