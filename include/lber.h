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

/* ---- BER elements, encoder, decoder, stream I/O ------------------------- */

#ifdef __cplusplus
}
#endif

#endif /* QUARN_LBER_H */
