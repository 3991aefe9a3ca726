// The library's allocation helpers, with the failure hook for tests, and the
// helpers for strings and secrets built on them.
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "ldap.h"
#include "src/libraries/libldap/ldap-int.h"

namespace {

std::atomic<int> g_fail_alloc_countdown{0};

bool alloc_fails() {
  int n = g_fail_alloc_countdown.load();
  while (n > 0) {
    if (g_fail_alloc_countdown.compare_exchange_weak(n, n - 1)) return n == 1;
  }
  return false;
}

}  // namespace

void ldap_fail_alloc_for_testing(int n) { g_fail_alloc_countdown.store(n > 0 ? n : 0); }

bool ldap_int_alloc_fails(void) { return alloc_fails(); }

void* ldap_int_malloc(size_t size) { return alloc_fails() ? nullptr : malloc(size); }

void* ldap_int_calloc(size_t count, size_t size) {
  return alloc_fails() ? nullptr : calloc(count, size);
}

char* ldap_int_strdup(const char* s) { return alloc_fails() ? nullptr : strdup(s); }

char* ldap_int_strndup(const char* s, size_t n) { return alloc_fails() ? nullptr : strndup(s, n); }

void ldap_int_wipe(void* p, size_t len) {
  if (p == nullptr) return;
  // Volatile stores: a plain memset right before free() may be elided.
  volatile unsigned char* b = static_cast<volatile unsigned char*>(p);
  for (size_t i = 0; i < len; ++i) b[i] = 0;
}

int ldap_replace_string(char** target, const char* value) {
  char* copy = nullptr;
  if (value != nullptr && (copy = ldap_int_strdup(value)) == nullptr) return LDAP_NO_MEMORY;
  free(*target);
  *target = copy;
  return 0;
}
