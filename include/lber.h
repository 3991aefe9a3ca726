/*
 * lber.h -- the BER codec of the Quarn LDAP client library.
 *
 * Plain C, usable from C and C++.  Functions return a result or a pointer and
 * never throw; who owns what a function returns is said at each prototype.
 */
#ifndef QUARN_LBER_H
#define QUARN_LBER_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Marks the functions that libquarnldap.so exports. */
#if defined(__GNUC__)
#define LBER_API __attribute__((visibility("default")))
#else
#define LBER_API
#endif

/* ---- Types ------------------------------------------------------------- */

/* A length and a pointer to bytes; bv_val need not be terminated. */
typedef struct berval {
  unsigned long bv_len;
  char* bv_val;
} berval;
/* The name programs written for the common LDAP C library use. */
typedef struct berval BerValue;

/* Tags hold the complete identifier octets of an element (0x30 SEQUENCE,
   0x63 SearchRequest, 0xA0 context 0 constructed); lengths are the definite
   lengths of X.690 section 8.1.3.  Both are unsigned 32-bit. */
typedef uint32_t ber_tag_t;
typedef uint32_t ber_len_t;
typedef int32_t ber_int_t;
typedef int32_t ber_slen_t;

/* An element being written or read; its fields are internal to the codec. */
typedef struct berelement BerElement;

/* The transfer state of one connection: its socket, its SSL handle and its
   read-ahead buffer (fields internal to the library). */
typedef struct stream Stream;

/* ---- BER elements, encoder, decoder, stream I/O ------------------------- */

/* Returned by the tag readers and ber_scanf on failure; as a tag to write,
   "use the element's default tag". */
#define LBER_ERROR ((ber_tag_t)0xFFFFFFFFu)
#define LBER_DEFAULT ((ber_tag_t)0xFFFFFFFFu)

/* Default tags (universal class, X.690 section 8.x). */
#define LBER_BOOLEAN ((ber_tag_t)0x01u)
#define LBER_INTEGER ((ber_tag_t)0x02u)
#define LBER_BITSTRING ((ber_tag_t)0x03u)
#define LBER_OCTETSTRING ((ber_tag_t)0x04u)
#define LBER_NULL ((ber_tag_t)0x05u)
#define LBER_ENUMERATED ((ber_tag_t)0x0Au)
#define LBER_SEQUENCE ((ber_tag_t)0x30u)
#define LBER_SET ((ber_tag_t)0x31u)

/* Bits of the options byte of ber_alloc_t. */
#define LBER_USE_DER 0x01  /* constructed lengths in minimal form */
#define LBER_USE_FAST 0x80 /* fixed-buffer fast mode (not built; ignored) */

/* A new element, zero-filled, with no buffer yet; null when memory is short.
   The caller owns it and frees it with ber_free(ber, 1).  Requests use
   options LBER_USE_DER; with options 0 constructed lengths are written in the
   fixed five-byte form 84 xx xx xx xx. */
LBER_API BerElement* ber_alloc_t(int options);

/* ber_alloc_t(0). */
LBER_API BerElement* ber_alloc(void);

/* Writes elements named by the letters of `format` (t b i e n o s B v V { } [
   ]).  Returns the byte count of the last element written, 0 for an empty
   format, -1 on failure (the element is then unusable: free it).  ber_printf
   converts strings to UTF-8 on version-3 sessions whose strings are local;
   ber_printf_w never converts. */
LBER_API int ber_printf(BerElement* ber, const char* format, ...);
LBER_API int ber_printf_w(BerElement* ber, const char* format, ...);

/* Stores in *bvp a new berval holding a copy of the bytes written (terminated
   by a zero byte not counted in bv_len); free it with ber_bvfree.  A null
   element gives an empty berval.  Returns 0, or -1 with *bvp null. */
LBER_API int ber_flatten(BerElement* ber, struct berval** bvp);

/* Frees the element (null is ignored), its buffer when `freebuf` is non-zero,
   and any constructed element still open. */
LBER_API void ber_free(BerElement* ber, int freebuf);

/* A new element for reading a copy of bv's bytes; null when memory is short
   or bv is null.  Free it with ber_free(ber, 1). */
LBER_API BerElement* ber_init(const struct berval* bv);

/* A new element with all fields of `ber` copied; both share one buffer and
   only one of them may free it.  Null when memory is short. */
LBER_API BerElement* ber_dup(BerElement* ber);

/* Clears a caller-provided element and sets its options. */
LBER_API void ber_zero_init(BerElement* ber, int options);

/* After writing (was_writing non-zero) makes the written bytes readable from
   the start; otherwise moves the position to the end of the data. */
LBER_API void ber_reset(BerElement* ber, int was_writing);

/* Header readers.  Each returns the tag read, or LBER_ERROR; after an error
   the position is unspecified and the element is to be abandoned. */
LBER_API ber_tag_t ber_peek_tag(BerElement* ber, ber_len_t* len);
LBER_API ber_tag_t ber_skip_tag(BerElement* ber, ber_len_t* len);
LBER_API ber_tag_t ber_peek_short_tag(BerElement* ber, ber_len_t* len);
LBER_API ber_tag_t ber_get_int(BerElement* ber, ber_int_t* value);
LBER_API ber_tag_t ber_first_element(BerElement* ber, ber_len_t* len, char** last);
LBER_API ber_tag_t ber_next_element(BerElement* ber, ber_len_t* len, char* last);

/* Moves past the next element, never beyond the end of the data; 0 or -1. */
LBER_API int ber_skip_element(BerElement* ber);

/* Reads elements named by the letters of `format` (a s o O B b i e n t T l
   x { } [ ] v V) into the pointers that follow.  Returns the result of the
   last letter (a tag for most), 0 for an empty format, LBER_ERROR on failure;
   what the failing letter allocated is freed and its pointer left null,
   results of earlier letters belong to the caller.  ber_scanf converts
   strings from UTF-8 on version-3 sessions whose strings are local;
   ber_scanf_w never converts.  The C-string letters 'a', 's' and 'v' fail
   on a string that holds a zero byte rather than cut it short there; 'o',
   'O' and 'V' keep every byte. */
LBER_API ber_tag_t ber_scanf(BerElement* ber, const char* format, ...);
LBER_API ber_tag_t ber_scanf_w(BerElement* ber, const char* format, ...);

/* Release what ber_flatten, 'O' and 'V' return (null is ignored).  A value
   that 'O' or 'V' decoded may keep its bytes in the block of its berval:
   release it with these functions (or ldap_value_free_len), never by freeing
   bv_val on its own.  ber_bvecfree also releases an array of
   ldap_get_values_len, which may be one block with its values. */
LBER_API void ber_bvfree(struct berval* bv);
LBER_API void ber_bvecfree(struct berval** bvec);

/* Reads one complete message from the stream into `ber`, which must be fresh
   (zero-initialised) or hold an unfinished read.  Returns its tag with its
   length in *len, or LBER_ERROR; after a failed read the element keeps its
   resume point and a later call continues.  LBER_ERROR with errno ENOMEM:
   memory ran out before anything was taken from the stream, which a later
   call with a fresh element reads on from the same place.  The caller owns
   the buffer (ber_free(ber, 1)). */
LBER_API ber_tag_t ber_get_next(Stream* stream, ber_len_t* len, BerElement* ber);

/* Writes the bytes from the resume point (or the start) to the end of what
   was encoded.  Returns 0 when all are written, -1 on a write error or when
   the peer accepts nothing for about a second; the resume point then stays
   and a later call continues.  With `freeit` the element is freed after a
   complete write only. */
LBER_API int ber_flush(Stream* stream, BerElement* ber, int freeit);

/* Trace dumps (LDAP_TRC_BER).  ber_dump shows the unread bytes (inout 1) or
   the bytes written (otherwise); ber_dump_bytes shows `len` bytes.  Both mask
   passwords and bind credentials in what they show. */
LBER_API void ber_dump(BerElement* ber, int inout);
LBER_API void ber_dump_bytes(const char* data, long len);

#ifdef __cplusplus
}
#endif

#endif /* QUARN_LBER_H */
