// The library's allocator.  Every allocation of the library, from the codec
// up to the sessions, goes through these functions, so that one test hook
// can make any of them fail and count them all.
//
// The memory is the C library's: what these return is released with free()
// (the library's free functions and the application's free() alike).  They
// return null when memory runs out, or when the test hook says so; nothing
// here throws except ldap_int_allocator, which C++ containers use (see
// below).
//
// Thread-safety: every function may be called from any thread; the test hook
// is meant for tests that allocate from one thread at a time.
#ifndef QUARN_LIBENV_ALLOC_H
#define QUARN_LIBENV_ALLOC_H

#include <stddef.h>
#include <stdint.h>

#include <new>
#include <string>
#include <vector>

void* ldap_int_malloc(size_t size);
void* ldap_int_calloc(size_t count, size_t size);
// As realloc: on failure `p` stays allocated and unchanged.
void* ldap_int_realloc(void* p, size_t size);
char* ldap_int_strdup(const char* s);
char* ldap_int_strndup(const char* s, size_t n);
// Replaces *target by a copy of `value` (null allowed), freeing what it
// held.  0, or 90 (LDAP_NO_MEMORY) with *target untouched.
int ldap_replace_string(char** target, const char* value);

// Overwrites `len` bytes at `p` (null allowed) with zero bytes in a way the
// compiler cannot drop as a dead store before free(): for secrets.
void ldap_int_wipe(void* p, size_t len);

// Test hook.  With n > 0 the n-th allocation from now (1: the next one)
// fails, and with `and_after` every allocation after it as well; 0 turns
// failures off.  Returns the number of allocations made since the previous
// call.  Allocations are counted from the first call on.
long ldap_alloc_fail_after_for_testing(long n, bool and_after = false);

// The allocator of the C++ containers the library uses inside
// (ldap_int_string, ldap_int_vector).  A failed allocation throws
// std::bad_alloc: code that uses such a container catches it where it can
// still release what it holds and returns LDAP_NO_MEMORY; the API frame
// (ldap_locked) catches what gets past as a last resort.
template <typename T>
struct ldap_int_allocator {
  using value_type = T;

  ldap_int_allocator() noexcept = default;
  template <typename U>
  ldap_int_allocator(const ldap_int_allocator<U>&) noexcept {}

  T* allocate(size_t n) {
    if (n > SIZE_MAX / sizeof(T)) throw std::bad_array_new_length();
    void* p = ldap_int_malloc(n * sizeof(T));
    if (p == nullptr) throw std::bad_alloc();
    return static_cast<T*>(p);
  }
  void deallocate(T* p, size_t) noexcept { free(p); }

  template <typename U>
  bool operator==(const ldap_int_allocator<U>&) const noexcept {
    return true;
  }
};

using ldap_int_string = std::basic_string<char, std::char_traits<char>, ldap_int_allocator<char>>;
template <typename T>
using ldap_int_vector = std::vector<T, ldap_int_allocator<T>>;

#endif  // QUARN_LIBENV_ALLOC_H
