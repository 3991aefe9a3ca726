// Process-wide trace facility of the LDAP library.
//
// Every diagnostic goes through ldap_trace() under one of the category codes
// below; the process-wide mask decides which categories are written.  Call
// sites use LDAP_TRACE so that no argument is evaluated while tracing is off:
// the cost of a silent trace statement is one call to ldap_trace_mask() and a
// test.
//
// Thread-safety: every function here may be called from any thread.
#ifndef QUARN_LIBDEBUG_DEBUG_H
#define QUARN_LIBDEBUG_DEBUG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

// Category codes: 0xC8010000 + n * 0x10000 selects entry n of the mask table.
#define LDAP_TRC_FLOW     0xC8010000u
#define LDAP_TRC_IO       0xC8040000u
#define LDAP_TRC_XLATE    0xC8050000u
#define LDAP_TRC_BER      0xC8060000u
#define LDAP_TRC_DN       0xC80D0000u
#define LDAP_TRC_REFERRAL 0xC8100000u
#define LDAP_TRC_ERROR    0xC8110000u
#define LDAP_TRC_DUMP     0xC8120000u
#define LDAP_TRC_ALL      0xC8130000u

// Returns the current trace mask; 0 means tracing is off.
uint32_t ldap_trace_mask(void);

// Stores a new process-wide trace mask.
void ldap_trace_set_mask(uint32_t mask);

// Returns the mask bits of category code `code` (0 for an invalid code), for
// call sites that test the mask themselves before a dump.
uint32_t ldap_trace_category_bits(uint32_t code);

// Writes one message of category `code`; returns `code`.
uint32_t ldap_trace(uint32_t code, const char* format, ...)
    __attribute__((format(printf, 2, 3)));

// Writes a boxed hexadecimal dump of `length` bytes at `data`, headed by
// `title` when it is a non-empty string.  Tests no category: the caller does.
void ldap_trace_dump(const void* data, long length, const char* title);

// One-time initialisation from LDAP_DEBUG_FILE and LDAP_DEBUG, then applies
// LDAP_DEBUG_TIME.  ldap_init and ldap_open call it first.
void ldap_trace_init(void);

#ifdef __cplusplus
}
#endif

// The call-site form: arguments are evaluated only when tracing is on.
#define LDAP_TRACE(code, ...)                 \
  do {                                        \
    if (ldap_trace_mask() != 0) {             \
      ldap_trace((code), __VA_ARGS__);        \
    }                                         \
  } while (0)

// True when the current mask intersects the bits of `code` (dump guards).
#define LDAP_TRACE_ON(code) ((ldap_trace_mask() & ldap_trace_category_bits(code)) != 0)

#endif  // QUARN_LIBDEBUG_DEBUG_H
