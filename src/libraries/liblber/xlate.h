// The code-page conversion seam of the BER codec.
//
// ber_printf converts the strings of a version-3 session whose ld_utf8 flag
// is clear from the local code page to UTF-8, and ber_scanf converts them
// back, by calling xlate_local_to_utf8 / xlate_utf8_to_local, the string
// translators of the code-page layer (src/libraries/libcodepage), which lies
// above the codec.
//
// The codec calls the converters only through lber_xlate_hooks, which the
// code-page layer defines with its converters; so do the filter encoder and
// referral chasing of libldap, and tests replace them to observe when (and
// with what) they are called.
#ifndef QUARN_LIBLBER_XLATE_H
#define QUARN_LIBLBER_XLATE_H

#ifdef __cplusplus
extern "C" {
#endif

// Converts *len bytes at *buf.  On success *buf is replaced by a new heap
// buffer (malloc; the caller frees it) holding the converted bytes and *len
// by their count; with free_input non-zero the input buffer is freed.  On
// failure nothing is replaced or freed.  Returns an LDAP result code
// (0 success, 90 no memory, 160..163 translation errors).
int xlate_local_to_utf8(char** buf, unsigned long* len, int free_input);
int xlate_utf8_to_local(char** buf, unsigned long* len, int free_input);

typedef int (*lber_xlate_fn)(char** buf, unsigned long* len, int free_input);

// The converters the codec calls; they start as xlate_local_to_utf8 and
// xlate_utf8_to_local (the table is defined in libcodepage/charset.cc).
// Replaced only by tests, while no codec call runs.
typedef struct lber_xlate_hooks_t {
  lber_xlate_fn to_utf8;
  lber_xlate_fn to_local;
} lber_xlate_hooks_t;
extern lber_xlate_hooks_t lber_xlate_hooks;

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLBER_XLATE_H
