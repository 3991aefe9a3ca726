// Internal records of the BER codec and stream I/O, private to liblber: the
// BerElement, the records of open constructed elements, the stream record of
// a connection and the header reader.  The session layer uses the codec
// through lber.h and codec.h only.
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
// Largest message a stream accepts unless the session sets its own limit.
#define LBER_DEFAULT_MAX_INCOMING (256u * 1024u * 1024u)
// Read-ahead buffer of a stream (one more byte is allocated behind it).
#define LBER_READ_AHEAD_SIZE 8192u
// ber_get_next does not trust the announced length: the message buffer
// starts at most this large and grows (doubling, capped at the announced
// length) only as bytes actually arrive.
#define LBER_MSG_INITIAL_ALLOC (64u * 1024u)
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
  // Copied from the session when the element is made for it (its UTF-8 flag
  // and protocol version then); 0 and 0 for a free-standing element.
  int ber_utf8;
  int ber_version;
  char* ber_pending_nul;  // in-place string extraction; null otherwise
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
};

// The stream operations the session layer uses (ber_stream_new, ...) are in
// codec.h.

// ---- The header reader ---------------------------------------------------

// What lber_parse_header found.
enum lber_header_status {
  LBER_HEADER_OK,     // a whole header
  LBER_HEADER_SHORT,  // the bytes end inside the header: more are needed
  LBER_HEADER_BAD,    // a tag or a length longer than the codec accepts
};

struct lber_header {
  ber_tag_t tag;  // the identifier octets as one number (OK only)
  ber_len_t len;  // the announced content length, unchecked (OK only)
  size_t size;    // OK: bytes of the header; BAD: bytes read until the fault
};

// The one reader of an element header (X.690 8.1.2 identifier octets, at
// most LBER_MAX_TAG_BYTES; 8.1.3 definite length, at most LBER_MAX_LEN_BYTES
// octets after the 0x8n byte; 0x80 reads as length 0) over `n` bytes at `p`.
// Every header the codec reads, from an element, a stream or a trace dump,
// goes through it.  Never reads outside [p, p + n).
enum lber_header_status lber_parse_header(const unsigned char* p, size_t n,
                                          struct lber_header* out);

// Its body, for the decoder's hot paths to inline.
static inline enum lber_header_status lber_parse_header_inline(const unsigned char* p, size_t n,
                                                               struct lber_header* out) {
  // Bits of the first identifier octet and of the first length octet.
  const unsigned char kTagNumberMask = 0x1F;  // all ones: high-tag-number form
  const unsigned char kMoreTagOctets = 0x80;  // in later identifier octets
  const unsigned char kLongLength = 0x80;     // long form: count in the low bits
  const unsigned char kLengthCountMask = 0x7F;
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
