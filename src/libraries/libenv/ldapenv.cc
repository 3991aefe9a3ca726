// Environment access under the process-wide environment lock.
#include "src/libraries/libenv/ldapenv.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "src/libraries/libenv/alloc.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kParamError = 89;  // LDAP_PARAM_ERROR
constexpr int kNoMemory = 90;    // LDAP_NO_MEMORY

pthread_once_t g_env_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_env_lock;
bool g_env_lock_ready = false;
std::atomic<bool> g_fail_lock{false};
std::atomic<ldap_env_trace_writer> g_trace_writer{nullptr};

__attribute__((format(printf, 2, 3))) void env_trace(ldap_env_trace_kind kind, const char* format,
                                                     ...) {
  ldap_env_trace_writer writer = g_trace_writer.load(std::memory_order_acquire);
  if (writer == nullptr) return;
  va_list args;
  va_start(args, format);
  writer(kind, format, args);
  va_end(args);
}

void create_env_lock() { g_env_lock_ready = pthread_mutex_init(&g_env_lock, nullptr) == 0; }

bool env_lock() {
  pthread_once(&g_env_once, create_env_lock);
  if (!g_env_lock_ready || g_fail_lock.load(std::memory_order_relaxed)) return false;
  return pthread_mutex_lock(&g_env_lock) == 0;
}

void env_unlock() { pthread_mutex_unlock(&g_env_lock); }

// Entries built by ldap_change_env_var.  The environment points to them, and
// other code may still hold a pointer from getenv, so they are never freed;
// an entry with the same text is reused instead of built again, which keeps
// the memory bounded by the number of distinct values.
struct OwnedEntry {
  OwnedEntry* next;
  char* text;  // points just past the record, in the same allocation
};

OwnedEntry* new_entry(size_t length) {
  OwnedEntry* e = static_cast<OwnedEntry*>(ldap_int_malloc(sizeof(OwnedEntry) + length + 1));
  if (e != nullptr) {
    e->next = nullptr;
    e->text = reinterpret_cast<char*>(e + 1);
  }
  return e;
}
OwnedEntry* g_owned = nullptr;  // guarded by g_env_lock

// REQUIRES: g_env_lock held.  Takes `built`; returns the text of the kept
// entry with the same contents (`built` itself when it is new).
char* keep_entry(OwnedEntry* built) {
  for (OwnedEntry* e = g_owned; e != nullptr; e = e->next) {
    if (strcmp(e->text, built->text) == 0) {
      free(built);
      return e->text;
    }
  }
  built->next = g_owned;
  g_owned = built;
  return built->text;
}

char ascii_fold(char c) {
  if (c >= 'A' && c <= 'Z') return static_cast<char>(c - 'A' + 'a');
  if (c == '\\') return '/';
  return c;
}

// True when `value` occurs in `list` as a whole element: at the start or after
// a separator, and followed by a separator, a blank or the end.
bool holds_element(const char* list, char separator, const char* value) {
  size_t n = strlen(value);
  for (const char* start = list;; ++start) {
    if (start == list || start[-1] == separator) {
      size_t i = 0;
      while (i < n && start[i] != '\0' && ascii_fold(start[i]) == ascii_fold(value[i])) ++i;
      if (i == n) {
        char after = start[n];
        if (after == separator || after == ' ' || after == '\0') return true;
      }
    }
    if (*start == '\0') return false;
  }
}

const char* or_null_text(const char* s) { return s != nullptr ? s : "NULL"; }

}  // namespace

extern "C" {

char* ldap_getenv(const char* name) {
  char* copy = nullptr;
  bool copy_failed = false;
  if (name != nullptr && name[0] != '\0' && env_lock()) {
    const char* value = getenv(name);
    if (value != nullptr) {
      copy = ldap_int_strdup(value);
      copy_failed = copy == nullptr;
    }
    env_unlock();
  }
  if (copy_failed)
    env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_getenv: strdup failed for %s value\n", name);
  env_trace(LDAP_ENV_TRACE_FLOW, "ldap_getenv: %s=%s\n", or_null_text(name), or_null_text(copy));
  return copy;
}

int ldap_chkenv(const char* name) {
  int set = 0;
  if (name != nullptr && name[0] != '\0' && env_lock()) {
    set = getenv(name) != nullptr ? 1 : 0;
    env_unlock();
  }
  env_trace(LDAP_ENV_TRACE_FLOW, "ldap_chkenv: environment variable %s %s\n", or_null_text(name),
            set ? "is set" : "is NOT set");
  return set;
}

int ldap_putenv(char* entry) {
  if (entry == nullptr || entry[0] == '\0') {
    env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_putenv: invalid input\n");
    return 0;
  }
  if (!env_lock()) {
    env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_putenv: lock failed\n");
    return 0;
  }
  int rc = putenv(entry);
  int saved_errno = errno;
  env_unlock();
  if (rc != 0) {
    env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_putenv: putenv failed for %s, errno=%d\n", entry,
              saved_errno);
    return -1;
  }
  env_trace(LDAP_ENV_TRACE_FLOW, "ldap_putenv: %s\n", entry);
  return 0;
}

int ldap_change_env_var(int mode, const char* name, char separator, const char* value) {
  env_trace(LDAP_ENV_TRACE_FLOW, "ldap_change_env_var: env=%s\n", or_null_text(name));
  // An empty name or one holding '=' would make putenv set some other
  // variable (or none at all).
  if (name == nullptr || value == nullptr || name[0] == '\0' || strchr(name, '=') != nullptr)
    return kParamError;

  // The read and the write happen under one hold of the lock, so that two
  // threads changing one variable at once cannot lose each other's value.
  if (!env_lock()) {
    env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_putenv: lock failed\n");
    return kSuccess;
  }
  const char* current = getenv(name);
  env_trace(LDAP_ENV_TRACE_FLOW, "ldap_getenv: %s=%s\n", name, or_null_text(current));
  if (current != nullptr && holds_element(current, separator, value)) {
    env_unlock();
    return kSuccess;
  }

  size_t name_len = strlen(name);
  size_t value_len = strlen(value);
  size_t current_len = current != nullptr ? strlen(current) : 0;
  size_t length = name_len + 1 + value_len + (current_len > 0 ? 1 + current_len : 0);
  OwnedEntry* built = new_entry(length);
  if (built == nullptr) {
    env_unlock();
    return kNoMemory;
  }
  char* p = built->text;
  memcpy(p, name, name_len);
  p += name_len;
  *p++ = '=';
  if (current_len == 0) {
    memcpy(p, value, value_len);
    p += value_len;
  } else {
    bool append = mode == LDAP_ENV_APPEND;
    const char* first = append ? current : value;
    const char* second = append ? value : current;
    size_t first_len = append ? current_len : value_len;
    size_t second_len = append ? value_len : current_len;
    memcpy(p, first, first_len);
    p += first_len;
    *p++ = separator;
    memcpy(p, second, second_len);
    p += second_len;
  }
  *p = '\0';

  char* entry = keep_entry(built);
  int rc = putenv(entry);
  env_unlock();

  if (rc != 0) {
    env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_putenv: putenv failed for %s, errno=%d\n", entry,
              ENOMEM);
    return kNoMemory;
  }
  env_trace(LDAP_ENV_TRACE_FLOW, "ldap_putenv: %s\n", entry);
  return kSuccess;
}

void ldap_env_set_trace_writer(ldap_env_trace_writer writer) {
  g_trace_writer.store(writer, std::memory_order_release);
}

void ldap_env_fail_lock_for_testing(int fail) {
  g_fail_lock.store(fail != 0, std::memory_order_relaxed);
}

}  // extern "C"
