// Stream I/O: whole BER elements between a BerElement and a connection.
//
// ber_get_next reads one LDAP message (RFC 4511 section 5.1: one BER element
// per message, definite length) through the stream's read-ahead buffer and
// can be called again after a failed read to continue where it stopped.
// ber_flush writes an encoded element, retrying for a bounded time when the
// socket takes nothing.
#include <errno.h>
#include <poll.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/mask.h"

namespace {

// The process-wide secure-socket table; empty until the SSL layer loads the
// library.  Read under no lock: it is installed once, before SSL streams
// exist.
std::atomic<const LberSecureSocketOps*> g_secure_ops{nullptr};
LberSecureSocketOps g_secure_ops_storage;

const char* rc_name(const LberSecureSocketOps* ops, int rc) {
  const char* n = ops != nullptr && ops->rc_name != nullptr ? ops->rc_name(rc) : nullptr;
  return n != nullptr ? n : "";
}

// Return code of the secure-socket read that means "closed / would block"
// and is not worth a trace line.
constexpr int kSecureReadQuietRc = 406;

// Adds bytes to the read-ahead buffer with one socket read; unread bytes
// stay (moved to its front).  False when the read fails.
bool refill(Stream* st) {
  if (st->st_rbuf == nullptr) {
    st->st_rbuf = static_cast<char*>(ldap_int_malloc(LBER_READ_AHEAD_SIZE + 1));
    if (st->st_rbuf == nullptr) return false;
    st->st_rnext = st->st_rend = st->st_rbuf;
    st->st_rcap = LBER_READ_AHEAD_SIZE;
  }
  size_t unread = static_cast<size_t>(st->st_rend - st->st_rnext);
  if (unread > 0 && st->st_rnext != st->st_rbuf) std::memmove(st->st_rbuf, st->st_rnext, unread);
  st->st_rnext = st->st_rbuf;
  st->st_rend = st->st_rbuf + unread;
  if (unread >= LBER_READ_AHEAD_SIZE) return true;
  long n = ber_socket_read(st, st->st_rend, static_cast<long>(LBER_READ_AHEAD_SIZE - unread));
  if (n <= 0) return false;
  st->st_rend += n;
  return true;
}

// Copies up to k bytes into dst, refilling the read-ahead buffer as needed;
// copies in blocks.  Returns the count delivered, or -1 when nothing could
// be delivered.
long buffered_read(Stream* st, char* dst, size_t k) {
  size_t done = 0;
  while (done < k) {
    if (st->st_rbuf == nullptr || st->st_rnext >= st->st_rend) {
      if (!refill(st)) return done > 0 ? static_cast<long>(done) : -1;
    }
    size_t avail = static_cast<size_t>(st->st_rend - st->st_rnext);
    size_t n = k - done < avail ? k - done : avail;
    std::memcpy(dst + done, st->st_rnext, n);
    st->st_rnext += n;
    done += n;
  }
  return static_cast<long>(done);
}

// Reads a message header (tag, then length) from the stream.  It is taken
// only once it lies whole in the read-ahead buffer, so a read that fails in
// the middle of a header (the deadline) takes nothing; *used is its size.
bool read_message_header(Stream* st, ber_tag_t* tag, ber_len_t* len, size_t* used) {
  for (;;) {
    if (st->st_rbuf != nullptr && st->st_rnext < st->st_rend) {
      struct lber_header h;
      switch (lber_parse_header(reinterpret_cast<const unsigned char*>(st->st_rnext),
                                static_cast<size_t>(st->st_rend - st->st_rnext), &h)) {
        case LBER_HEADER_OK:
          *tag = h.tag;
          *len = h.len;
          *used = h.size;
          st->st_rnext += h.size;
          return true;
        case LBER_HEADER_BAD:
          errno = EIO;
          return false;
        case LBER_HEADER_SHORT:
          break;
      }
    }
    if (!refill(st)) return false;
  }
}

// Makes room for at least `want` more content bytes behind ber_flushpos
// without exceeding the announced length; doubling keeps an honest large
// message at a few allocations.
bool grow_message(BerElement* ber, size_t want) {
  size_t have = static_cast<size_t>(ber->ber_limit - ber->ber_start);
  size_t filled = static_cast<size_t>(ber->ber_flushpos - ber->ber_start);
  size_t total = ber->ber_msglen;
  if (filled + want <= have) return true;
  size_t ncap = have * 2;
  if (ncap < filled + want) ncap = filled + want;
  if (ncap > total) ncap = total;
  char* grown = static_cast<char*>(ldap_int_realloc(ber->ber_start, ncap + 1));
  if (grown == nullptr) return false;
  ber->ber_start = grown;
  ber->ber_cur = grown;
  ber->ber_flushpos = grown + filled;
  ber->ber_limit = grown + ncap;
  return true;
}

// Waits until the socket has data or the stream's deadline passes.  False
// (errno ETIMEDOUT) when the deadline passed first.  A deadline that has
// passed still takes what is there: a caller's time limit of zero is a poll.
bool wait_readable(Stream* st) {
  if (!st->st_has_deadline) return true;
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_ms = (static_cast<long long>(st->st_deadline.tv_sec) - now.tv_sec) * 1000LL +
                        (st->st_deadline.tv_nsec - now.tv_nsec + 999999L) / 1000000L;
    if (left_ms < 0) left_ms = 0;
    struct pollfd p = {st->st_socket, POLLIN, 0};
    int n = poll(&p, 1, left_ms > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left_ms));
    if (n > 0) return true;  // data, or an error or hang-up that read reports
    if (n < 0 && errno != EINTR) return true;
    if (n == 0 && left_ms == 0) {
      errno = ETIMEDOUT;
      return false;
    }
  }
}

// Waits, without a time limit, until the socket has data, an error or a
// hang-up (for a stream that has no deadline).
void wait_readable_unbounded(int fd) {
  struct pollfd p = {fd, POLLIN, 0};
  while (poll(&p, 1, -1) < 0 && errno == EINTR) {
  }
}

// One read of at most n bytes that never waits: the bytes the socket (or
// the secure connection) holds now.  >0 bytes; 0 nothing there; -1 closed
// (errno 0) or failed.
long read_once(Stream* st, char* buf, size_t n) {
  if (st->st_ssl != nullptr) {
    const LberSecureSocketOps* ops = g_secure_ops.load();
    if (ops == nullptr || ops->soc_read == nullptr) return -1;
    int len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    int count = 0;
    int rc = ops->soc_read(st->st_ssl, buf, len, &count);
    if (rc != 0) {
      if (rc != kSecureReadQuietRc) {
        LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_socket_read: vor_secure_soc_read() rc=%d %s\n", rc,
                   rc_name(ops, rc));
      }
      return -1;
    }
    // Count 0: the socket held only part of a record.
    return count > len ? len : count;
  }
  ssize_t r;
  do {
    r = recv(st->st_socket, buf, n, MSG_DONTWAIT);
    if (r < 0 && errno == ENOTSOCK) r = read(st->st_socket, buf, n);
  } while (r < 0 && errno == EINTR);
  if (r > 0) return static_cast<long>(r);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return 0;
  if (r == 0) errno = 0;  // the peer closed the connection
  return -1;
}

// Makes room in the own buffer of a large message for `want` more bytes,
// doubling and capped at the announced length (see grow_message).
bool grow_large(Stream* st, size_t want) {
  if (st->st_mfill + want <= st->st_mcap) return true;
  size_t ncap = st->st_mcap * 2;
  if (ncap < st->st_mfill + want) ncap = st->st_mfill + want;
  if (ncap > st->st_mlen) ncap = st->st_mlen;
  char* grown = static_cast<char*>(ldap_int_realloc(st->st_mbuf, ncap + 1));
  if (grown == nullptr) return false;
  st->st_mbuf = grown;
  st->st_mcap = ncap;
  return true;
}

// Hands a whole message's contents (`buf` of `len` bytes, len + 1
// allocated) to a fresh element, positioned as ber_get_next leaves it.
void hand_over(BerElement* ber, char* buf, size_t len, ber_tag_t tag) {
  buf[len] = '\0';
  ber->ber_start = ber->ber_cur = buf;
  ber->ber_limit = buf + len;
  ber->ber_nexttag = tag;
  ber->ber_msglen = len;
  ber->ber_flushpos = nullptr;
  if (LDAP_TRACE_ON(LDAP_TRC_BER)) {
    ldap_trace(LDAP_TRC_BER, "ber_get_next: tag 0x%lx len=%ld contents:\n",
               static_cast<unsigned long>(tag), static_cast<long>(len));
    ber_dump(ber, 1);
  }
}

void sleep_retry_interval() {
  struct timespec ts;
  ts.tv_sec = 0;
  ts.tv_nsec = static_cast<long>(LBER_FLUSH_RETRY_USEC) * 1000L;
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

}  // namespace

extern "C" {

void ber_set_secure_socket_ops(const LberSecureSocketOps* ops) {
  if (ops == nullptr) {
    g_secure_ops.store(nullptr);
    return;
  }
  g_secure_ops_storage = *ops;
  g_secure_ops.store(&g_secure_ops_storage);
}

Stream* ber_stream_new(int sd) {
  auto* st = static_cast<Stream*>(ldap_int_calloc(1, sizeof(Stream)));
  if (st != nullptr) st->st_socket = sd;
  return st;
}

namespace {
void drop_partial(Stream* st) {
  std::free(st->st_mbuf);
  st->st_mbuf = nullptr;
  st->st_mlen = st->st_mcap = st->st_mfill = 0;
}
}  // namespace

void ber_stream_free(Stream* st) {
  if (st == nullptr) return;
  drop_partial(st);
  std::free(st->st_rbuf);
  std::free(st);
}

void ber_stream_clear(Stream* st) {
  if (st == nullptr) return;
  drop_partial(st);
  st->st_rnext = st->st_rend = st->st_rbuf;
}

void ber_stream_release_buffer(Stream* st) {
  if (st == nullptr) return;
  drop_partial(st);
  std::free(st->st_rbuf);
  st->st_rbuf = st->st_rnext = st->st_rend = nullptr;
  st->st_rcap = 0;
}

int ber_stream_socket(const Stream* st) { return st->st_socket; }

void ber_stream_set_socket(Stream* st, int sd) { st->st_socket = sd; }

void* ber_stream_secure_connection(const Stream* st) { return st->st_ssl; }

void ber_stream_set_secure_connection(Stream* st, void* conn) {
  st->st_ssl = conn;
  st->st_secure_error = 0;
}

int ber_stream_secure_error(const Stream* st) { return st->st_secure_error; }

int ber_stream_holds_whole_message(const Stream* st) {
  if (st != nullptr && st->st_mbuf != nullptr) return st->st_mfill >= st->st_mlen ? 1 : 0;
  if (st == nullptr || st->st_rbuf == nullptr || st->st_rnext >= st->st_rend) return 0;
  const auto* p = reinterpret_cast<const unsigned char*>(st->st_rnext);
  size_t n = static_cast<size_t>(st->st_rend - st->st_rnext);
  if (st->st_mbuf != nullptr) return st->st_mfill >= st->st_mlen ? 1 : 0;
  struct lber_header h;
  switch (lber_parse_header(p, n, &h)) {
    case LBER_HEADER_OK:
      return n - h.size >= h.len ? 1 : 0;
    case LBER_HEADER_BAD:
      return 1;
    case LBER_HEADER_SHORT:
      break;
  }
  return 0;
}

void ber_stream_set_read_limits(Stream* st, ber_len_t max_incoming,
                                const struct timespec* deadline) {
  if (st == nullptr) return;
  st->st_max_incoming = max_incoming;
  st->st_has_deadline = deadline != nullptr;
  if (deadline != nullptr) st->st_deadline = *deadline;
}

int ber_stream_has_decrypted(const Stream* st) {
  if (st == nullptr || st->st_ssl == nullptr) return 0;
  const LberSecureSocketOps* ops = g_secure_ops.load();
  return ops != nullptr && ops->soc_pending != nullptr && ops->soc_pending(st->st_ssl) > 0 ? 1 : 0;
}

int ber_stream_holds_bytes(const Stream* st) {
  if (st == nullptr) return 0;
  if (st->st_rbuf != nullptr && st->st_rnext < st->st_rend) return 1;
  if (st->st_mbuf != nullptr && st->st_mfill > 0) return 1;
  // Bytes the secure-socket library has decrypted already are no more
  // visible to a wait on the socket than buffered bytes.
  return ber_stream_has_decrypted(st);
}

long BerWrite(Stream* st, const char* buf, long n) {
  if (st == nullptr || buf == nullptr || n < 0) return -1;
  if (st->st_ssl != nullptr) {
    const LberSecureSocketOps* ops = g_secure_ops.load();
    if (ops == nullptr || ops->soc_write == nullptr) return -1;
    int len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    int count = 0;
    int rc = ops->soc_write(st->st_ssl, const_cast<char*>(buf), len, &count);
    if (rc != 0) {
      st->st_secure_error = rc;
      LDAP_TRACE(LDAP_TRC_ERROR, "BerWrite() vor_secure_soc_write() rc=%d %s\n", rc,
                 rc_name(ops, rc));
      return 0;
    }
    return count < 0 ? 0 : count;
  }
  size_t len =
      static_cast<size_t>(n) > LBER_MAX_WRITE_CHUNK ? LBER_MAX_WRITE_CHUNK : static_cast<size_t>(n);
  // send() with MSG_NOSIGNAL: a peer that has gone away must give an error,
  // not a SIGPIPE that ends the host process.  Descriptors that are not
  // sockets fall back to write().
  // MSG_DONTWAIT: a peer that reads nothing makes ber_flush give up after
  // its retries instead of blocking the caller in send for ever.
  ssize_t w = send(st->st_socket, buf, len, MSG_NOSIGNAL | MSG_DONTWAIT);
  if (w < 0 && errno == ENOTSOCK) w = write(st->st_socket, buf, len);
  if (w < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return 0;
  return static_cast<long>(w);
}

long ber_socket_read(Stream* st, char* buf, long n) {
  if (st == nullptr || buf == nullptr || n <= 0) return -1;
  if (st->st_ssl != nullptr) {
    const LberSecureSocketOps* ops = g_secure_ops.load();
    if (ops == nullptr || ops->soc_read == nullptr) return -1;
    // Bytes the secure connection has decrypted already are read at once;
    // otherwise the wait for the socket keeps to the stream's deadline, as
    // for a plain socket.
    // A read that gives nothing (count 0: the socket held only part of a
    // record) waits for the socket again, under the same deadline.
    int len = n > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(n);
    // Without a deadline the first read is tried at once.
    for (bool again = false;; again = true) {
      bool decrypted = ops->soc_pending != nullptr && ops->soc_pending(st->st_ssl) > 0;
      if (!decrypted && !wait_readable(st)) return -1;
      if (!decrypted && again && !st->st_has_deadline) wait_readable_unbounded(st->st_socket);
      int count = 0;
      int rc = ops->soc_read(st->st_ssl, buf, len, &count);
      if (rc != 0) {
        st->st_secure_error = rc;
        if (rc != kSecureReadQuietRc) {
          LDAP_TRACE(LDAP_TRC_ERROR, "Error - ber_socket_read: vor_secure_soc_read() rc=%d %s\n",
                     rc, rc_name(ops, rc));
        }
        return -1;
      }
      if (count > 0) return count > len ? len : count;
    }
  }
  if (!wait_readable(st)) return -1;
  ssize_t r;
  do {
    r = read(st->st_socket, buf, static_cast<size_t>(n));
  } while (r < 0 && errno == EINTR);
  if (r == 0) errno = 0;  // the peer closed the connection
  return r > 0 ? static_cast<long>(r) : -1;
}

LBER_API ber_tag_t ber_get_next(Stream* st, ber_len_t* len, BerElement* ber) {
  LDAP_TRACE(LDAP_TRC_BER, "ber_get_next\n");
  if (st == nullptr || ber == nullptr) return LBER_ERROR;
  if (ber->ber_flushpos == nullptr) {
    ber_tag_t tag;
    ber_len_t l;
    size_t header_len = 0;
    if (!read_message_header(st, &tag, &l, &header_len)) return LBER_ERROR;
    if (l > LBER_MAX_MESSAGE_LEN) return LBER_ERROR;
    ber_len_t max = st->st_max_incoming != 0 ? st->st_max_incoming : LBER_DEFAULT_MAX_INCOMING;
    if (l > max) {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "Error - ber_get_next: message of %lu bytes is larger than the limit of %lu\n",
                 static_cast<unsigned long>(l), static_cast<unsigned long>(max));
      errno = EMSGSIZE;
      return LBER_ERROR;
    }
    ber->ber_nexttag = tag;
    ber->ber_msglen = l;
    if (len != nullptr) *len = l;
    // The peer chose the length: allocate what has arrived or a modest first
    // block, never the announced size up front.
    size_t buffered = st->st_rbuf != nullptr ? static_cast<size_t>(st->st_rend - st->st_rnext) : 0;
    size_t first = buffered > LBER_MSG_INITIAL_ALLOC ? buffered : LBER_MSG_INITIAL_ALLOC;
    if (first > l) first = l;
    char* buf = static_cast<char*>(ldap_int_malloc(first + 1));
    if (buf == nullptr) {
      // Give the header back when it still lies whole in the read-ahead
      // buffer, so that the stream stays in step for a later call.
      if (static_cast<size_t>(st->st_rnext - st->st_rbuf) >= header_len) {
        st->st_rnext -= header_len;
        errno = ENOMEM;
      } else {
        errno = EIO;
      }
      return LBER_ERROR;
    }
    // A previous message's buffer left in a fresh element is not ours to
    // free: callers pass a fresh element (ber_zero_init).
    ber->ber_start = ber->ber_cur = ber->ber_flushpos = buf;
    ber->ber_limit = buf + first;
  } else if (len != nullptr) {
    *len = ber->ber_msglen;
  }
  size_t total = ber->ber_msglen;
  for (;;) {
    size_t filled = static_cast<size_t>(ber->ber_flushpos - ber->ber_start);
    if (filled >= total) break;
    size_t left = total - filled;
    // Ask for what is buffered or one read-ahead block, whichever is more,
    // so that memory follows the bytes that actually arrive.
    size_t buffered = st->st_rbuf != nullptr ? static_cast<size_t>(st->st_rend - st->st_rnext) : 0;
    size_t chunk = buffered > LBER_READ_AHEAD_SIZE ? buffered : LBER_READ_AHEAD_SIZE;
    if (chunk > left) chunk = left;
    if (!grow_message(ber, chunk)) {
      errno = EIO;  // part of the message is taken: see ber_get_next in lber.h
      return LBER_ERROR;
    }
    size_t room = static_cast<size_t>(ber->ber_limit - ber->ber_flushpos);
    size_t want = room < left ? room : left;
    if (left >= LBER_DIRECT_READ_MIN) {
      // A large rest: take what the read-ahead buffer holds, then read
      // straight into the message, as much as its allocated room takes,
      // instead of 8 KiB at a time through the read-ahead buffer.  Nothing
      // past this message is taken from the socket.
      if (buffered == 0) {
        long got = ber_socket_read(st, ber->ber_flushpos, static_cast<long>(want));
        if (got <= 0) return LBER_ERROR;
        ber->ber_flushpos += got;
        continue;
      }
      if (want > buffered) want = buffered;
    }
    long got = buffered_read(st, ber->ber_flushpos, want);
    if (got <= 0) return LBER_ERROR;
    ber->ber_flushpos += got;
    if (static_cast<size_t>(got) < want) return LBER_ERROR;
  }
  ber->ber_start[total] = '\0';
  ber->ber_cur = ber->ber_start;
  ber->ber_limit = ber->ber_start + total;
  if (LDAP_TRACE_ON(LDAP_TRC_BER)) {
    ldap_trace(LDAP_TRC_BER, "ber_get_next: tag 0x%lx len=%ld contents:\n",
               static_cast<unsigned long>(ber->ber_nexttag), static_cast<long>(total));
    ber_dump(ber, 1);
  }
  ber->ber_flushpos = nullptr;
  return ber->ber_nexttag;
}

long ber_stream_fill(Stream* st, size_t read_size) {
  if (st == nullptr) return -1;
  st->st_filled_up = false;
  if (st->st_mbuf != nullptr) {
    // A large message: straight into its buffer, never past its end, so
    // the bytes of the next message stay on the socket for the read buffer.
    size_t left = st->st_mlen - st->st_mfill;
    if (left == 0) return 0;
    size_t step = left < read_size ? left : read_size;
    if (!grow_large(st, step)) {
      errno = ENOMEM;
      return -1;
    }
    size_t room = st->st_mcap - st->st_mfill;
    size_t want = room < left ? room : left;
    long got = read_once(st, st->st_mbuf + st->st_mfill, want);
    if (got > 0) st->st_mfill += static_cast<size_t>(got);
    // Its last bytes came: what the server wrote next (often its result)
    // has likely come too.
    st->st_filled_up = got > 0 && static_cast<size_t>(got) == want;
    return got;
  }
  size_t unread = st->st_rbuf != nullptr ? static_cast<size_t>(st->st_rend - st->st_rnext) : 0;
  if (st->st_rbuf == nullptr || st->st_rcap < read_size) {
    // Made (or grown to the session's read size) while it holds at most
    // part of one message.
    char* buf = static_cast<char*>(ldap_int_malloc(read_size + 1));
    if (buf == nullptr) {
      errno = ENOMEM;
      return -1;
    }
    if (unread > 0) std::memcpy(buf, st->st_rnext, unread);
    std::free(st->st_rbuf);
    st->st_rbuf = buf;
    st->st_rcap = read_size;
  } else if (unread > 0 && st->st_rnext != st->st_rbuf) {
    std::memmove(st->st_rbuf, st->st_rnext, unread);
  }
  st->st_rnext = st->st_rbuf;
  st->st_rend = st->st_rbuf + unread;
  if (unread >= st->st_rcap) return 0;
  size_t want = st->st_rcap - unread;
  long got = read_once(st, st->st_rend, want);
  if (got > 0) st->st_rend += got;
  st->st_filled_up = got > 0 && static_cast<size_t>(got) == want;
  return got;
}

int ber_stream_filled_up(const Stream* st) { return st != nullptr && st->st_filled_up ? 1 : 0; }

size_t ber_stream_missing(const Stream* st) {
  if (st == nullptr || st->st_mbuf == nullptr) return 0;
  return st->st_mlen - st->st_mfill;
}

int ber_stream_take_message(Stream* st, BerElement* ber, ber_len_t max_incoming, ber_tag_t* tag) {
  if (st == nullptr || ber == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (st->st_mbuf != nullptr) {
    if (st->st_mfill < st->st_mlen) return 0;
    LDAP_TRACE(LDAP_TRC_BER, "ber_get_next\n");
    *tag = st->st_mtag;
    hand_over(ber, st->st_mbuf, st->st_mlen, st->st_mtag);
    st->st_mbuf = nullptr;
    st->st_mlen = st->st_mcap = st->st_mfill = 0;
    return 1;
  }
  if (st->st_rbuf == nullptr || st->st_rnext >= st->st_rend) return 0;
  size_t n = static_cast<size_t>(st->st_rend - st->st_rnext);
  struct lber_header h;
  switch (lber_parse_header(reinterpret_cast<const unsigned char*>(st->st_rnext), n, &h)) {
    case LBER_HEADER_SHORT:
      return 0;
    case LBER_HEADER_BAD:
      LDAP_TRACE(LDAP_TRC_BER, "ber_get_next\n");
      errno = EIO;
      return -1;
    case LBER_HEADER_OK:
      break;
  }
  ber_len_t max = max_incoming != 0 ? max_incoming : LBER_DEFAULT_MAX_INCOMING;
  if (h.len > LBER_MAX_MESSAGE_LEN || h.len > max) {
    LDAP_TRACE(LDAP_TRC_BER, "ber_get_next\n");
    if (h.len <= LBER_MAX_MESSAGE_LEN) {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "Error - ber_get_next: message of %lu bytes is larger than the limit of %lu\n",
                 static_cast<unsigned long>(h.len), static_cast<unsigned long>(max));
      errno = EMSGSIZE;
    } else {
      errno = EIO;
    }
    return -1;
  }
  size_t len = h.len;
  size_t have = n - h.size;
  if (have < len && h.size + len <= st->st_rcap) return 0;  // the rest fits: wait for it
  // A whole message is copied out; one larger than the read buffer gets a
  // buffer of its own: of its length when that is at most
  // LBER_MSG_ONE_BLOCK_MAX, else first of what has arrived or a modest
  // block, since the peer chose the length and memory follows the bytes
  // that arrive.
  size_t first =
      have >= len ? len : (have > LBER_MSG_INITIAL_ALLOC ? have : LBER_MSG_INITIAL_ALLOC);
  if (len <= LBER_MSG_ONE_BLOCK_MAX || first > len) first = len;
  char* buf = static_cast<char*>(ldap_int_malloc(first + 1));
  if (buf == nullptr) {
    errno = ENOMEM;
    return -1;
  }
  size_t take = have < len ? have : len;
  if (take > 0) std::memcpy(buf, st->st_rnext + h.size, take);
  st->st_rnext += h.size + take;
  if (take == len) {
    LDAP_TRACE(LDAP_TRC_BER, "ber_get_next\n");
    *tag = h.tag;
    hand_over(ber, buf, len, h.tag);
    return 1;
  }
  st->st_mbuf = buf;
  st->st_mtag = h.tag;
  st->st_mlen = len;
  st->st_mcap = first;
  st->st_mfill = take;
  return 0;
}

namespace {

// ber_flush, and ber_flush_if_writable when `first` holds what a first
// write already took (-1: none was made).
int flush_element(Stream* st, BerElement* ber, int freeit, long first) {
  long n = static_cast<long>(ber->ber_cur - ber->ber_flushpos);
  if (LDAP_TRACE_ON(LDAP_TRC_BER)) {
    ldap_trace(LDAP_TRC_BER, "ber_flush: %ld bytes to sd=%d%s\n", n, st->st_socket,
               ber->ber_flushpos != ber->ber_start ? " (re-flush)" : "");
    // The n bytes, masked with the whole message in view.
    lber_dump_bytes_in(ber->ber_start, static_cast<size_t>(ber->ber_cur - ber->ber_start),
                       static_cast<size_t>(ber->ber_flushpos - ber->ber_start));
  }
  int retries = 0;
  while (n > 0) {
    long w = first >= 0 ? first : BerWrite(st, ber->ber_flushpos, n);
    first = -1;
    if (w < 0) return -1;
    if (w > 0) {
      if (w > n) w = n;
      ber->ber_flushpos += w;
      n -= w;
      retries = 0;
      continue;
    }
    ++retries;
    if (retries > LBER_FLUSH_MAX_RETRIES) {
      LDAP_TRACE(LDAP_TRC_IO, "ERROR: write to sd=%d TIMED OUT!\n", st->st_socket);
      return -1;
    }
    if (retries % LBER_FLUSH_WARN_EVERY == 1) {
      LDAP_TRACE(LDAP_TRC_IO, "Warning: write to sd=%d retried %d times...\n", st->st_socket,
                 retries);
    }
    sleep_retry_interval();
  }
  ber->ber_flushpos = nullptr;
  if (freeit) ber_free(ber, 1);
  return 0;
}

}  // namespace

LBER_API int ber_flush(Stream* st, BerElement* ber, int freeit) {
  if (st == nullptr || ber == nullptr) return -1;
  if (ber->ber_start == nullptr) {
    // Nothing was encoded: nothing to send.
    LDAP_TRACE(LDAP_TRC_BER, "ber_flush: %ld bytes to sd=%d%s\n", 0L, st->st_socket, "");
    if (freeit) ber_free(ber, 1);
    return 0;
  }
  if (ber->ber_flushpos == nullptr) ber->ber_flushpos = ber->ber_start;
  return flush_element(st, ber, freeit, -1);
}

int ber_flush_if_writable(Stream* st, BerElement* ber, int freeit) {
  if (st == nullptr || ber == nullptr) return -1;
  if (st->st_ssl != nullptr) return 0;
  if (ber->ber_start == nullptr || ber->ber_flushpos != nullptr) {
    return ber_flush(st, ber, freeit) == 0 ? 1 : -2;
  }
  long n = static_cast<long>(ber->ber_cur - ber->ber_start);
  long w = n > 0 ? BerWrite(st, ber->ber_start, n) : 0;
  if (w < 0) return -1;
  if (w == 0 && n > 0) return 0;
  // The socket took some: the rest follows as ber_flush writes it, with its
  // trace as if it had made the first write.
  ber->ber_flushpos = ber->ber_start;
  return flush_element(st, ber, freeit, w) == 0 ? 1 : -2;
}

}  // extern "C"
