// The one element header reader and the readers built on it: the decoder
// (ber_peek_tag, ber_skip_tag), the stream reader (ber_get_next) and the
// read-ahead query (ber_stream_holds_whole_message) give the same verdict on
// the same header, good or bad.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"

using quarn::test::Bytes;
using quarn::test::hex;
using quarn::test::ReadElement;

namespace {

struct Row {
  const char* bytes;
  lber_header_status status;
  ber_tag_t tag;  // for LBER_HEADER_OK
  ber_len_t len;
  size_t size;  // header bytes (OK), bytes read until the fault (BAD)
};

const Row kRows[] = {
    {"30 03 02 01 05", LBER_HEADER_OK, 0x30, 3, 2},
    {"30 81 03 02 01 05", LBER_HEADER_OK, 0x30, 3, 3},
    {"30 84 00 00 00 03 02 01 05", LBER_HEADER_OK, 0x30, 3, 6},
    {"30 80 00 00", LBER_HEADER_OK, 0x30, 0, 2},  // indefinite: length 0
    {"1F 81 01 01 05", LBER_HEADER_OK, 0x1F8101, 1, 4},
    {"1F 81 81 01 00", LBER_HEADER_OK, 0x1F818101, 0, 5},
    {"1F 81 81 81 01 00", LBER_HEADER_BAD, 0, 0, 4},     // tag of five octets
    {"30 85 00 00 00 00 03", LBER_HEADER_BAD, 0, 0, 2},  // five length octets
    {"30 FF", LBER_HEADER_BAD, 0, 0, 2},                 // the reserved length
    {"30 84 00 00", LBER_HEADER_SHORT, 0, 0, 0},
    {"1F 81 81", LBER_HEADER_SHORT, 0, 0, 0},
    {"30", LBER_HEADER_SHORT, 0, 0, 0},
    {"", LBER_HEADER_SHORT, 0, 0, 0},
};

TEST(BerHeader, OneVerdictForEveryReader) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(r.bytes);
    Bytes b = hex(r.bytes);
    lber_header h;
    ASSERT_EQ(lber_parse_header(b.data(), b.size(), &h), r.status);
    if (r.status != LBER_HEADER_SHORT) {
      EXPECT_EQ(h.size, r.size);
    }
    if (r.status == LBER_HEADER_OK) {
      EXPECT_EQ(h.tag, r.tag);
      EXPECT_EQ(h.len, r.len);
    }
    bool fits = r.status == LBER_HEADER_OK && r.len <= b.size() - r.size;

    // The decoder.
    ReadElement e(b);
    ber_len_t len = 0;
    EXPECT_EQ(ber_peek_tag(e.ber, &len), r.status == LBER_HEADER_OK ? r.tag : LBER_ERROR);
    const char* end = nullptr;
    EXPECT_EQ(ber_enter(e.ber, &end), fits ? r.tag : LBER_ERROR);

    // The read-ahead query: a whole message, or a header that can only fail.
    Stream* st = ber_stream_new(-1);
    ASSERT_NE(st, nullptr);
    st->st_rbuf = static_cast<char*>(malloc(b.size() + 1));
    if (!b.empty()) memcpy(st->st_rbuf, b.data(), b.size());
    st->st_rnext = st->st_rbuf;
    st->st_rend = st->st_rbuf + b.size();
    EXPECT_EQ(ber_stream_holds_whole_message(st) != 0, fits || r.status == LBER_HEADER_BAD);
    ber_stream_free(st);

    // The stream reader, from a peer that then closes.
    int fd[2];
    ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
    if (!b.empty()) {
      ASSERT_EQ(write(fd[1], b.data(), b.size()), static_cast<ssize_t>(b.size()));
    }
    close(fd[1]);
    Stream* in = ber_stream_new(fd[0]);
    BerElement* msg = ber_alloc_t(0);
    ber_len_t mlen = 0;
    EXPECT_EQ(ber_get_next(in, &mlen, msg), fits ? r.tag : LBER_ERROR);
    if (fits) {
      EXPECT_EQ(mlen, r.len);
    }
    ber_free(msg, 1);
    ber_stream_free(in);
    close(fd[0]);
  }
}

}  // namespace
