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
#include <stdio.h>
#include <time.h>

#ifdef __cplusplus
extern "C" {
#endif

// Category codes: 0xC8010000 + n * 0x10000 selects entry n of the mask table.
#define LDAP_TRC_FLOW 0xC8010000u
#define LDAP_TRC_REENCODE 0xC8020000u  // re-encoded referral requests (dumped)
#define LDAP_TRC_IO 0xC8040000u
#define LDAP_TRC_XLATE 0xC8050000u
#define LDAP_TRC_BER 0xC8060000u
#define LDAP_TRC_DN 0xC80D0000u
#define LDAP_TRC_REFERRAL 0xC8100000u
#define LDAP_TRC_ERROR 0xC8110000u
#define LDAP_TRC_DUMP 0xC8120000u
#define LDAP_TRC_ALL 0xC8130000u

// Returns the current trace mask; 0 means tracing is off.
uint32_t ldap_trace_mask(void);

// Stores a new process-wide trace mask.
void ldap_trace_set_mask(uint32_t mask);

// Returns the mask bits of category code `code` (0 for an invalid code), for
// call sites that test the mask themselves before a dump.
uint32_t ldap_trace_category_bits(uint32_t code);

// Writes one message of category `code`; returns `code`.
uint32_t ldap_trace(uint32_t code, const char* format, ...) __attribute__((format(printf, 2, 3)));

// Writes a boxed hexadecimal dump of `length` bytes at `data`, headed by
// `title` when it is a non-empty string.  Tests no category: the caller does.
void ldap_trace_dump(const void* data, long length, const char* title);

// One-time initialisation from LDAP_DEBUG_FILE and LDAP_DEBUG, then applies
// LDAP_DEBUG_TIME.  ldap_init and ldap_open call it first.
void ldap_trace_init(void);

// The identifier that prefixes the calling thread's messages ("T%d "): the
// kernel thread id, a decimal integer that tells the threads of a process
// apart.
int ldap_trace_thread_id(void);

// Parses a trace mask as LDAP_DEBUG gives it: decimal digits with an optional
// leading '-' (negative values set the high bits; "-" alone is 0), or "0x"/
// "0X" and one to eight hexadecimal digits.  Stores the mask in *mask and
// returns 1 for a valid value; returns 0 and leaves *mask untouched otherwise.
int ldap_trace_parse_mask(const char* text, uint32_t* mask);

// ---- Test hooks ----
// Sends every message and dump line to `stream` instead of the selected
// output (the LDAP_DEBUG_FILE stream or standard error); null restores the
// normal choice.  The caller keeps ownership of the stream.
void ldap_trace_set_stream_for_testing(FILE* stream);

// Replaces the clock of the timestamp prefix; null restores time().
void ldap_trace_set_clock_for_testing(time_t (*clock)(void));

// Turns the timestamp prefix on or off (LDAP_DEBUG_TIME can only turn it off).
void ldap_trace_set_timestamps_for_testing(int on);

#ifdef __cplusplus
}
#endif

// The call-site form: arguments are evaluated only when tracing is on.
#define LDAP_TRACE(code, ...)          \
  do {                                 \
    if (ldap_trace_mask() != 0) {      \
      ldap_trace((code), __VA_ARGS__); \
    }                                  \
  } while (0)

// True when the current mask intersects the bits of `code` (dump guards).
// With tracing off it costs what LDAP_TRACE costs: one call and a test.
#define LDAP_TRACE_ON(code) \
  (ldap_trace_mask() != 0 && (ldap_trace_mask() & ldap_trace_category_bits(code)) != 0)

#endif  // QUARN_LIBDEBUG_DEBUG_H
