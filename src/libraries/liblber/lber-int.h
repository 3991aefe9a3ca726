// Internal records of the BER codec and stream I/O, private to liblber: the
// BerElement, the records of open constructed elements and the stream record
// of a connection.  The session layer uses the codec through lber.h, codec.h
// and cursor.h only.
//
// Thread-safety: a BerElement and a Stream belong to one thread at a time;
// nothing here takes a lock.
#ifndef QUARN_LIBLBER_LBER_INT_H
#define QUARN_LIBLBER_LBER_INT_H

#include <stddef.h>
#include <stdint.h>
#include <time.h>

#include "lber.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/header.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Named limits on what the codec writes and what it accepts ----------

// Encoder buffers grow linearly in blocks of this size.
#define LBER_GROW_BLOCK 1024u
// Constructed elements reserve room for a length of this many bytes.
#define LBER_RESERVED_LEN_BYTES 5u
// Largest length a received message may announce (0xFFFFFFFF is refused).
#define LBER_MAX_MESSAGE_LEN 0xFFFFFFFEu
// Largest message a stream accepts unless the session sets its own limit.
#define LBER_DEFAULT_MAX_INCOMING (256u * 1024u * 1024u)
// Read-ahead buffer of a stream (one more byte is allocated behind it).
#define LBER_READ_AHEAD_SIZE 8192u
// ber_get_next does not trust the announced length: the message buffer
// starts at most this large and grows (doubling, capped at the announced
// length) only as bytes actually arrive.
#define LBER_MSG_INITIAL_ALLOC (64u * 1024u)
// The session's reader gives a message larger than its read buffer a buffer
// of the announced length at once when that is at most this large (a peer
// can make it reserve no more than it could by sending the bytes), so the
// rest arrives in reads as large as the socket holds, without reallocation;
// larger messages grow as above.
#define LBER_MSG_ONE_BLOCK_MAX (1024u * 1024u)
// When at least this much of a message is still to come and the read-ahead
// buffer is empty, ber_get_next reads into the message buffer directly, in
// reads as large as the buffer's room (which grows by the rule above).
#define LBER_DIRECT_READ_MIN (2u * LBER_READ_AHEAD_SIZE)
// Plain writes go out in pieces of at most this many bytes.
#define LBER_MAX_WRITE_CHUNK 65535u
// ber_flush retries when a write makes no progress: every 10 ms, a warning
// every 0.1 s, giving up after 1 s.
#define LBER_FLUSH_RETRY_USEC 10000u
#define LBER_FLUSH_WARN_EVERY 10
#define LBER_FLUSH_MAX_RETRIES 100
// A value set of at most this many bytes is read into one block with its
// array (ber_get_value_block); larger ones keep a block per value.
#define LBER_VALUE_BLOCK_MAX (16u * 1024u)
// Records of open constructed elements kept inside the element itself; only
// deeper nesting allocates its records.
#define LBER_SEQ_POOL 8u

// ---- Records -------------------------------------------------------------

// One open constructed element while writing.
typedef struct seqorset {
  BerElement* sos_ber;        // owning element
  ber_len_t sos_clen;         // content length written so far
  ber_tag_t sos_tag;          // the element's tag
  char* sos_first;            // first byte of the element (its tag goes here)
  char* sos_ptr;              // next write position inside the element
  struct seqorset* sos_next;  // enclosing open element, or null
} Seqorset;

struct berelement {
  char* ber_start;            // heap buffer; null until the first write
  char* ber_cur;              // writing: end of the outermost bytes; reading: next byte
  char* ber_limit;            // writing: end of the space (+1 byte behind); reading: end of data
  Seqorset* ber_seqstack;     // innermost open constructed element, or null
  ber_tag_t ber_nexttag;      // tag for the next element; LBER_DEFAULT: the default tag
  ber_len_t ber_msglen;       // length of the message being received
  int ber_tagset;             // set and cleared by the 't' letter
  unsigned char ber_options;  // LBER_USE_DER, LBER_USE_FAST
  char* ber_flushpos;         // resume point of an unfinished transfer, or null
  // Copied from the session when the element is made for it (its UTF-8 flag
  // and protocol version then); 0 and 0 for a free-standing element.
  int ber_utf8;
  int ber_version;
  char* ber_pending_nul;  // in-place string extraction; null otherwise
  void* ber_reserved1;
  void* ber_reserved2;
  // The records of the first LBER_SEQ_POOL open constructed elements: a
  // stack, of which the first ber_seqpool_used are open.  Copies of an
  // element (ber_dup, peeks) start with none in use.
  unsigned char ber_seqpool_used;
  Seqorset ber_seqpool[LBER_SEQ_POOL];
};

// While ber_get_next receives a message, ber_limit marks the end of the
// space allocated so far (which may be less than ber_msglen) and
// ber_flushpos the next byte to fill; once the message is complete
// ber_limit = ber_start + ber_msglen and ber_flushpos is null.

struct stream {
  int st_socket;  // socket descriptor
  void* st_ssl;   // secure-socket connection handle; null for plain TCP
  // The secure-socket library's code of the last secure read or write that
  // failed (0: none): the session tells a server's TLS alert from a lost
  // socket.
  int st_secure_error;
  char* st_rbuf;   // read buffer (st_rcap + 1 bytes), allocated on the first read
  char* st_rnext;  // next unread byte in st_rbuf
  char* st_rend;   // end of the bytes in st_rbuf
  size_t st_rcap;  // room of st_rbuf: LBER_READ_AHEAD_SIZE for ber_get_next, the
                   // session's read size for ber_stream_fill
  // Limits of the message being read by ber_get_next, set by the session
  // before each read (ber_stream_set_read_limits): the largest length a
  // message may announce, and the monotonic time by which each socket read
  // must have data (st_has_deadline false: reads wait as long as the socket
  // does).
  ber_len_t st_max_incoming;
  bool st_has_deadline;
  struct timespec st_deadline;
  // A message too large for the read buffer, received straight into a
  // buffer of its own by ber_stream_fill (null while none): its tag, the
  // announced length, what is allocated and what has arrived.  Its memory
  // follows the bytes that arrive, never the announced length.
  char* st_mbuf;
  ber_tag_t st_mtag;
  size_t st_mlen;
  size_t st_mcap;
  size_t st_mfill;
  // The last ber_stream_fill took all the room it offered: the socket may
  // well hold more.
  bool st_filled_up;
};

// The stream operations the session layer uses (ber_stream_new, ...) are in
// codec.h.

// ---- Encoder primitive ----------------------------------------------------

// The raw write every element writer ends in: n bytes at the write position
// of the innermost open constructed element (or at ber_cur), growing the
// buffer first when they do not fit.  Returns n, or -1 when growth fails.
int ber_write(BerElement* ber, const void* data, size_t n);

// ---- Socket primitives ---------------------------------------------------

// One write attempt of up to n bytes (plain writes: at most
// LBER_MAX_WRITE_CHUNK).  Returns the bytes written, 0 when the socket took
// nothing (would block, interrupted, or a secure-socket failure), -1 on error.
long BerWrite(Stream* stream, const char* buf, long n);
// One read attempt into buf of room n.  Returns the bytes read; -1 when the
// peer closed, on error, or when nothing is available on a non-blocking socket.
long ber_socket_read(Stream* stream, char* buf, long n);

// The secure-socket table (LberSecureSocketOps, ber_set_secure_socket_ops)
// is in codec.h.

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLBER_LBER_INT_H
