/*
 * Wraps malloc, calloc and realloc so that a test can make one chosen request return null and
 * count the requests made.
 */
#include "src/libraries/liblber/lber-alloc.h"

#include <atomic>
#include <cstdlib>

namespace {

// Countdown to the failing allocation; 0: never fail.  Process-wide, for
// single-threaded tests only.
std::atomic<long> g_fail_countdown{0};
std::atomic<long> g_count{0};

// Failed requests are counted too. With the countdown at 3, two requests pass, the third fails and
// leaves 0, so later ones pass.
bool should_fail() {
  g_count.fetch_add(1, std::memory_order_relaxed);
  long c = g_fail_countdown.load(std::memory_order_relaxed);
  if (c == 0) return false;
  if (c == 1) {
    g_fail_countdown.store(0, std::memory_order_relaxed);
    return true;
  }
  g_fail_countdown.store(c - 1, std::memory_order_relaxed);
  return false;
}

}  // namespace

extern "C" {

void* lber_malloc(size_t n) { return should_fail() ? nullptr : std::malloc(n); }

void* lber_calloc(size_t count, size_t n) {
  return should_fail() ? nullptr : std::calloc(count, n);
}

// An injected failure leaves p allocated and still owned by the caller, as when realloc itself
// fails.
void* lber_realloc(void* p, size_t n) { return should_fail() ? nullptr : std::realloc(p, n); }

// Returns the requests counted since the previous call and restarts the count; n <= 0 turns
// injection off.
long lber_alloc_fail_after_for_testing(long n) {
  g_fail_countdown.store(n < 0 ? 0 : n, std::memory_order_relaxed);
  return g_count.exchange(0, std::memory_order_relaxed);
}

}  // extern "C"
