// Internal records of the BER codec and stream I/O: the BerElement, the
// records of open constructed elements, the stream record of a connection,
// and the hooks through which the session layer binds elements to a session
// and the SSL layer plugs in the secure-socket library.
//
// Thread-safety: a BerElement and a Stream belong to one thread at a time;
// nothing here takes a lock.
#ifndef QUARN_LIBLBER_LBER_INT_H
#define QUARN_LIBLBER_LBER_INT_H

#include <stddef.h>
#include <stdint.h>

#include "lber.h"

#ifdef __cplusplus
extern "C" {
#endif

// ---- Named limits on what the codec writes and what it accepts ----------

// Encoder buffers grow linearly in blocks of this size.
#define LBER_GROW_BLOCK 1024u
// Constructed elements reserve room for a length of this many bytes.
#define LBER_RESERVED_LEN_BYTES 5u
// Identifier octets of a tag: at most four (the tag is a 32-bit number).
#define LBER_MAX_TAG_BYTES 4u
// Length octets after the 0x8n byte: at most four (lengths are 32-bit).
#define LBER_MAX_LEN_BYTES 4u
// Largest length a received message may announce (0xFFFFFFFF is refused).
#define LBER_MAX_MESSAGE_LEN 0xFFFFFFFEu
// Read-ahead buffer of a stream (one more byte is allocated behind it).
#define LBER_READ_AHEAD_SIZE 8192u
// ber_get_next does not trust the announced length: the message buffer
// starts at most this large and grows (doubling, capped at the announced
// length) only as bytes actually arrive.
#define LBER_MSG_INITIAL_ALLOC (64u * 1024u)
// Plain writes go out in pieces of at most this many bytes.
#define LBER_MAX_WRITE_CHUNK 65535u
// ber_flush retries when a write makes no progress: every 10 ms, a warning
// every 0.1 s, giving up after 1 s.
#define LBER_FLUSH_RETRY_USEC 10000u
#define LBER_FLUSH_WARN_EVERY 10
#define LBER_FLUSH_MAX_RETRIES 100
// 'v' and 'V' arrays double up to this capacity, then grow by this step.
#define LBER_ARRAY_DOUBLE_LIMIT 1023u
#define LBER_ARRAY_STEP 1024u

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
  int* ber_utf8;              // session's ld_utf8, or null for a free-standing element
  int* ber_version;           // session's protocol version, or null
  char* ber_pending_nul;      // in-place string extraction; null otherwise
  void* ber_reserved1;
  void* ber_reserved2;
};

// While ber_get_next receives a message, ber_limit marks the end of the
// space allocated so far (which may be less than ber_msglen) and
// ber_flushpos the next byte to fill; once the message is complete
// ber_limit = ber_start + ber_msglen and ber_flushpos is null.

struct stream {
  int st_socket;   // socket descriptor
  void* st_ssl;    // secure-socket connection handle; null for plain TCP
  char* st_rbuf;   // read-ahead buffer (LBER_READ_AHEAD_SIZE + 1), on first read
  char* st_rnext;  // next unread byte in st_rbuf
  char* st_rend;   // end of the bytes in st_rbuf
};

// A new stream record for socket `sd` (no read-ahead buffer yet); null when
// memory is short.  Free with ber_stream_free.
Stream* ber_stream_new(int sd);
// Frees the read-ahead buffer and the record; does not close the socket.
void ber_stream_free(Stream* stream);
// Drops unread read-ahead bytes (when a connection's socket is replaced).
void ber_stream_clear(Stream* stream);

// ---- Encoder primitive ----------------------------------------------------

// The raw write every element writer ends in: n bytes at the write position
// of the innermost open constructed element (or at ber_cur), growing the
// buffer first when they do not fit.  Returns n, or -1 when growth fails.
int ber_write(BerElement* ber, const void* data, size_t n);

// ---- Session bindings (used by alloc_ber_with_options and read1msg) ------

// A new element for a request of a session: ber_alloc_t(options), then
// ber_options = options, ber_utf8 = utf8, ber_version = version (both point
// into the session handle and are only read).  Null when memory is short.
BerElement* ber_alloc_with_session_options(unsigned char options, int* utf8, int* version);
// The same bindings on an existing element (after ber_zero_init).
void ber_set_session_options(BerElement* ber, unsigned char options, int* utf8, int* version);

// ---- Socket primitives ---------------------------------------------------

// One write attempt of up to n bytes (plain writes: at most
// LBER_MAX_WRITE_CHUNK).  Returns the bytes written, 0 when the socket took
// nothing (would block, interrupted, or a secure-socket failure), -1 on error.
long BerWrite(Stream* stream, const char* buf, long n);
// One read attempt into buf of room n.  Returns the bytes read; -1 when the
// peer closed, on error, or when nothing is available on a non-blocking socket.
long ber_socket_read(Stream* stream, char* buf, long n);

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

// True when the stream's SSL connection holds decrypted bytes that no
// socket wait would announce.
int ber_stream_secure_pending(Stream* stream);

// Installs (or, with null, empties) the process-wide table.  The SSL layer
// calls it once after loading the library, before any SSL stream is used.
void ber_set_secure_socket_ops(const LberSecureSocketOps* ops);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLBER_LBER_INT_H
