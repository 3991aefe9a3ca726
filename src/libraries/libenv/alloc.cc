// The library's allocator, its failure hook for tests, the wiping of
// secrets before their memory goes back, and the string helpers built on
// them.
#include "src/libraries/libenv/alloc.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ldap.h"

namespace {

// Nothing is counted until a test first calls the hook, so that allocation
// costs one relaxed load in a program that never does.
std::atomic<bool> g_watching{false};
std::atomic<long> g_count{0};
// Allocations to go until the one that fails; 0: none fails.
std::atomic<long> g_countdown{0};
std::atomic<bool> g_and_after{false};
// Set once the failing allocation of an `and_after` run has come.
std::atomic<bool> g_failing{false};

// Blocks up to this size are zero-filled by ldap_int_calloc itself.
constexpr size_t kSmallBlock = 1024;

bool hook_fails() {
  if (!g_watching.load(std::memory_order_relaxed)) return false;
  g_count.fetch_add(1, std::memory_order_relaxed);
  if (g_failing.load(std::memory_order_relaxed)) return true;
  long n = g_countdown.load(std::memory_order_relaxed);
  while (n > 0) {
    if (g_countdown.compare_exchange_weak(n, n - 1, std::memory_order_relaxed)) {
      if (n != 1) return false;
      if (g_and_after.load(std::memory_order_relaxed)) {
        g_failing.store(true, std::memory_order_relaxed);
      }
      return true;
    }
  }
  return false;
}

// A failure the hook makes looks like one of the C library's.
bool must_fail() {
  if (!hook_fails()) return false;
  errno = ENOMEM;
  return true;
}

}  // namespace

void* ldap_int_malloc(size_t size) { return must_fail() ? nullptr : malloc(size); }

void* ldap_int_calloc(size_t count, size_t size) {
  if (must_fail()) return nullptr;
  // Small records (the library's usual case) are taken with malloc and
  // filled: the C library serves those from its per-thread cache, which
  // its calloc passes by.
  size_t total = 0;
  if (!__builtin_mul_overflow(count, size, &total) && total != 0 && total <= kSmallBlock) {
    void* p = malloc(total);
    if (p != nullptr) memset(p, 0, total);
    return p;
  }
  return calloc(count, size);
}

void* ldap_int_realloc(void* p, size_t size) { return must_fail() ? nullptr : realloc(p, size); }

char* ldap_int_strdup(const char* s) { return must_fail() ? nullptr : strdup(s); }

char* ldap_int_strndup(const char* s, size_t n) { return must_fail() ? nullptr : strndup(s, n); }

void ldap_int_wipe(void* p, size_t len) {
  if (p == nullptr) return;
  // Volatile stores: a plain memset right before free() may be elided.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < len; ++i) b[i] = 0;
}

long ldap_alloc_fail_after_for_testing(long n, bool and_after) {
  g_watching.store(true, std::memory_order_relaxed);
  g_failing.store(false, std::memory_order_relaxed);
  g_and_after.store(and_after, std::memory_order_relaxed);
  g_countdown.store(n > 0 ? n : 0, std::memory_order_relaxed);
  return g_count.exchange(0, std::memory_order_relaxed);
}

int ldap_replace_string(char** target, const char* value) {
  char* copy = nullptr;
  if (value != nullptr && (copy = ldap_int_strdup(value)) == nullptr) return LDAP_NO_MEMORY;
  free(*target);
  *target = copy;
  return 0;
}
