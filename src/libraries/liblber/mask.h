// Masking of secrets in bytes about to be shown in the trace.
#ifndef QUARN_LIBLBER_MASK_H
#define QUARN_LIBLBER_MASK_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Overwrites with 'x', in place, every value of a "userpassword" attribute
// (any case) found anywhere in the bytes, and the credentials of a simple or
// SASL bind request when the bytes start with one (with or without its
// LDAPMessage envelope).  Never reads outside [data, data + len).
void lber_mask_secrets(char* data, size_t len);

// ber_dump_bytes of [base + from, base + total), masked in the context of
// the whole range (ber_flush uses it for a re-flush).
void lber_dump_bytes_in(const char* base, size_t total, size_t from);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLBER_MASK_H
