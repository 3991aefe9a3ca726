// ber_get_next fed arbitrary bytes through a socketpair in chunks of random
// size, so that messages and headers are cut at every point and unfinished
// reads are continued.
//
// Input: byte 0 seeds the chunk sizes; the rest is the byte stream.
#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"

namespace {

// Reads every message that is complete so far.  A failed read keeps the
// element when it holds a resume point; otherwise a fresh one is used.
void drain(Stream* st, BerElement* ber) {
  for (;;) {
    ber_len_t len = 0;
    ber_tag_t tag = ber_get_next(st, &len, ber);
    if (tag == LBER_ERROR) {
      if (ber->ber_flushpos == nullptr) {
        free(ber->ber_start);
        ber_zero_init(ber, 0);
      }
      return;
    }
    if (ber->ber_limit - ber->ber_start != static_cast<long>(len) || ber->ber_cur != ber->ber_start)
      abort();
    // Read the message the way the session layer starts: id and operation.
    ber_int_t id;
    ber_tag_t op;
    ber_scanf(ber, "it", &id, &op);
    free(ber->ber_start);
    ber_zero_init(ber, 0);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int fd[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, fd) != 0) return 0;
  fcntl(fd[0], F_SETFL, fcntl(fd[0], F_GETFL) | O_NONBLOCK);
  Stream* st = ber_stream_new(fd[0]);
  BerElement ber;
  ber_zero_init(&ber, 0);
  uint32_t rng = data[0] * 2654435761u + 1;
  size_t pos = 1;
  while (pos < size) {
    rng = rng * 1103515245u + 12345u;
    size_t chunk = 1 + (rng >> 16) % 600;
    if (chunk > size - pos) chunk = size - pos;
    ssize_t w = write(fd[1], data + pos, chunk);
    if (w <= 0) break;
    pos += static_cast<size_t>(w);
    drain(st, &ber);
  }
  close(fd[1]);
  drain(st, &ber);
  free(ber.ber_start);
  ber_stream_free(st);
  close(fd[0]);
  return 0;
}
