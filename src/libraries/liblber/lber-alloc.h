// The allocator of liblber: malloc and friends, with a test hook that makes
// the n-th allocation from now fail so that tests can sweep every
// allocation of a code path.
#ifndef QUARN_LIBLBER_LBER_ALLOC_H
#define QUARN_LIBLBER_LBER_ALLOC_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* lber_malloc(size_t n);
void* lber_calloc(size_t count, size_t n);
void* lber_realloc(void* p, size_t n);

// Test hook: with n > 0 the n-th allocation from now (1 = the next one)
// fails, and so does none after it; 0 turns failures off.  Returns the
// number of allocations made since the last call.
long lber_alloc_fail_after_for_testing(long n);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLBER_LBER_ALLOC_H
