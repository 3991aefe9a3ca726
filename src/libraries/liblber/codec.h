// The codec as the session layer sees it: the named operations on elements
// and streams that libldap uses besides the public ber_* functions.  The
// records themselves (struct berelement, struct stream) stay inside liblber;
// nothing outside it reads or moves their fields or copies them by value.
//
// Positions are pointers into an element's buffer, valid while the element
// and its buffer live; they are only compared with each other and handed
// back to the element they came from.
//
// Thread-safety: as the public codec: an element or a stream belongs to one
// thread at a time.
#ifndef QUARN_LIBLBER_CODEC_H
#define QUARN_LIBLBER_CODEC_H

#include <stddef.h>
#include <time.h>

#include <type_traits>
#include <utility>

#include "lber.h"

extern "C" {

// ---- Reading an element -------------------------------------------------------

// The read position: the next byte a reader takes.
const char* ber_position(const BerElement* ber);
// Bytes between the read position and the end of the data (0 at the end).
size_t ber_remaining(const BerElement* ber);
// Moves the read position back to the first byte of the buffer.
void ber_rewind(BerElement* ber);
// True when both elements read the same buffer (one is a peek copy of the
// other).
int ber_shares_buffer(const BerElement* a, const BerElement* b);

// Enters the element at the read position: reads its header with the codec's
// one header reader (X.690 8.1.2/8.1.3: at most four identifier and four
// length octets), checks that its contents lie inside the data, moves to the
// first content byte and stores where the contents end in *end.  Returns the
// tag, or LBER_ERROR for a bad or truncated header (position then as after a
// failed ber_skip_tag).
ber_tag_t ber_enter(BerElement* ber, const char** end);

// Takes the next `len` raw bytes: returns where they start and moves past
// them, or null (position at the end of the data) when fewer remain.
const char* ber_take(BerElement* ber, ber_len_t len);

// True when ber_scanf converts the strings it reads from this element to the
// local code page (a version-3 session whose UTF-8 flag is clear); readers
// on a cursor (cursor.h) convert with ber_copy_string when it says so.
int ber_converts_strings(const BerElement* ber);

// True for a constructed tag (X.690 8.1.2.5: bit 6 of its first octet).
int ber_tag_is_constructed(ber_tag_t tag);

// Runs reader(copy, context) on a reading copy of `ber` that shares its
// buffer, and returns what the reader returns.  The reads move the copy
// only: `ber` keeps its position, so several threads may read one message
// at once.  Makes no allocation.
int ber_with_peek_copy(const BerElement* ber, int (*reader)(BerElement* copy, void* context),
                       void* context);

// Makes `dst`, an element that owns no buffer (fresh from ber_alloc_t or the
// session's factory), a reading copy of `src` at its position, sharing its
// buffer: free it with ber_free(dst, 0).
void ber_init_peek(BerElement* dst, const BerElement* src);
// The same, reading [pos, end) of src's buffer (positions of a cursor on it).
void ber_init_peek_at(BerElement* dst, const BerElement* src, const char* pos, const char* end);

// ---- Writing an element ---------------------------------------------------------

// The options byte (LBER_USE_DER, LBER_USE_FAST) the element was made with.
unsigned char ber_get_options(const BerElement* ber);
// True when the strings written to the element are taken as UTF-8 already:
// its session's UTF-8 flag is set (a free-standing element: false).
int ber_takes_utf8(const BerElement* ber);

// A new element for a request of a session: ber_alloc_t(options), with the
// session's UTF-8 flag and protocol version as they are now (copied: the
// element never reads the session).  Null when memory is short.
BerElement* ber_alloc_with_session_options(unsigned char options, int utf8, int version);
// The same bindings on an existing element (after ber_zero_init).
void ber_set_session_options(BerElement* ber, unsigned char options, int utf8, int version);

// Frees an element whose buffer holds a secret (a bind request): the whole
// buffer is overwritten with zero bytes first.  Null is ignored.
void ber_free_wiped(BerElement* ber);

// ---- Streams --------------------------------------------------------------------

// A new stream record for socket `sd` (no read-ahead buffer yet); null when
// memory is short.  Free with ber_stream_free.
Stream* ber_stream_new(int sd);
// Frees the read buffers and the record; does not close the socket.
void ber_stream_free(Stream* stream);
// Drops unread bytes (when a connection's socket is replaced).
void ber_stream_clear(Stream* stream);
// Drops the read buffers themselves (unread bytes and memory), for a stream
// whose connection is closed.
void ber_stream_release_buffer(Stream* stream);

// The socket descriptor (-1 when none) and its replacement.
int ber_stream_socket(const Stream* stream);
void ber_stream_set_socket(Stream* stream, int sd);
// The secure-socket connection of the stream, null for plain TCP.
void* ber_stream_secure_connection(const Stream* stream);
void ber_stream_set_secure_connection(Stream* stream, void* conn);
// The secure-socket library's code of the last secure read or write that
// failed on the stream, 0 when none did (cleared when the connection is
// set).
int ber_stream_secure_error(const Stream* stream);

// True when the read-ahead buffer holds a whole message (header and
// contents), so that reading it cannot block; a damaged header counts as
// whole, since reading it fails at once.
int ber_stream_holds_whole_message(const Stream* stream);
// True when the read-ahead buffer holds any unread byte, or the secure
// connection holds decrypted bytes not yet read.
int ber_stream_holds_bytes(const Stream* stream);
// True when the secure connection holds decrypted bytes not yet read: a
// wait on the socket would not see them.
int ber_stream_has_decrypted(const Stream* stream);

// Limits for the next ber_get_next on the stream: `max_incoming` is the
// largest length a message may announce (0: LBER_DEFAULT_MAX_INCOMING); a
// larger one fails with errno EMSGSIZE.  `deadline` (monotonic clock; null:
// none) bounds every wait for the socket: when it passes, ber_get_next fails
// with errno ETIMEDOUT.  Either failure may leave part of a message taken
// from the stream.
void ber_stream_set_read_limits(Stream* stream, ber_len_t max_incoming,
                                const struct timespec* deadline);

// Writes a fresh element (one ber_flush has not started on) to a plain
// stream if the socket takes any of it now: 1 when it was written whole
// (what the socket took at first, the rest as ber_flush writes it, with
// ber_flush's trace; freed with `freeit`), 0 when the socket took nothing
// (nothing is written, traced or freed; always so for a secure stream,
// whose writes wait for the socket first), -1 when the socket refused it
// with an error before taking anything (errno), -2 when the write failed
// after that.  An element ber_flush has started on is given to ber_flush
// (1 or -2).
int ber_flush_if_writable(Stream* stream, BerElement* ber, int freeit);

// ---- The session's reader --------------------------------------------------------
//
// The session reads a connection in two steps: ber_stream_fill takes what
// the socket holds without waiting (called without the session's main lock
// by the one thread that reads the session's sockets), and
// ber_stream_take_message hands over the whole messages received, one at a
// time.  Neither waits; the session waits for the socket itself.

// One read of the socket into the stream without waiting: into the read
// buffer (made `read_size` bytes large; unread bytes move to its front),
// or, while a message too large for that buffer is arriving, straight into
// that message's own buffer.  Returns the bytes read; 0 when the socket had
// nothing (or a secure read found only part of a record); -1 when the peer
// closed the connection (errno 0), the read failed (errno), or memory for
// the buffer ran out (ENOMEM, nothing read).
long ber_stream_fill(Stream* stream, size_t read_size);
// True when the last ber_stream_fill took all the room it offered, so that
// the socket is likely to hold more: the next read is worth trying before a
// wait.
int ber_stream_filled_up(const Stream* stream);
// The bytes still to come of a message that is being received into a
// buffer of its own (0 when none is): the peer announced them.
size_t ber_stream_missing(const Stream* stream);

// Takes the next whole message received: 1 with the message in `ber` (a
// fresh element, as ber_get_next fills it: positioned at the contents of
// the message's SEQUENCE) and its tag in *tag; 0 when no whole message has
// arrived (a message larger than the read buffer moves into a buffer of
// its own then); -1 with errno EIO for a header longer than the codec
// accepts, EMSGSIZE for a message announcing more than `max_incoming`
// bytes (0: LBER_DEFAULT_MAX_INCOMING), ENOMEM when memory ran out (nothing
// is taken then).
int ber_stream_take_message(Stream* stream, BerElement* ber, ber_len_t max_incoming,
                            ber_tag_t* tag);

// ---- The secure-socket library -------------------------------------------------

// The secure-socket library's read and write, bound when the SSL layer loads
// that library (all null until then).  Each returns 0 or a toolkit result
// code and stores the byte count through `count`.  rc_name gives the name of
// a result code for the trace (may be null).
typedef struct lber_secure_socket_ops {
  int (*soc_read)(void* conn, char* buf, int len, int* count);
  int (*soc_write)(void* conn, char* buf, int len, int* count);
  const char* (*rc_name)(int rc);
  // Bytes decrypted and waiting inside the connection (may be null).
  int (*soc_pending)(void* conn);
} LberSecureSocketOps;

// Installs (or, with null, empties) the process-wide table.  The SSL layer
// calls it once after loading the library, before any SSL stream is used.
void ber_set_secure_socket_ops(const LberSecureSocketOps* ops);

}  // extern "C"

// ber_with_peek_copy for a callable: `reader(BerElement* copy)` returning int.
template <typename Reader>
inline int ber_peek(const BerElement* ber, Reader&& reader) {
  using R = std::remove_reference_t<Reader>;
  return ber_with_peek_copy(
      ber, [](BerElement* copy, void* context) { return (*static_cast<R*>(context))(copy); },
      const_cast<std::remove_const_t<R>*>(&reader));
}

#endif  // QUARN_LIBLBER_CODEC_H
