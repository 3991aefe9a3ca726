// Environment access under the process-wide environment lock.
#include "src/libraries/libenv/ldapenv.h"

#include <errno.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libenv/thread_annotations.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kParamError = 89;  // LDAP_PARAM_ERROR
constexpr int kNoMemory = 90;    // LDAP_NO_MEMORY

pthread_once_t g_env_once = PTHREAD_ONCE_INIT;
ldap_mutex_t g_env_lock;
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

// Takes the environment lock (made on first use) for an ldap_lock: true
// when held.  Not analysed: a lock primitive over pthread's unannotated
// functions.
bool take_env(ldap_mutex_t* lock) NO_THREAD_SAFETY_ANALYSIS {
  pthread_once(&g_env_once, create_env_lock);
  if (!g_env_lock_ready || g_fail_lock.load(std::memory_order_relaxed)) return false;
  return pthread_mutex_lock(lock) == 0;
}

// The library's own process-wide settings, made by ldap_change_env_var.
// They are never written into the process environment: changing the
// environment of a multi-threaded host races with every getenv its own
// threads make.  ldap_getenv and ldap_chkenv see a setting in place of the
// environment's value; an explicit ldap_putenv of the same name drops it, so
// the caller's value counts again.
struct Setting {
  Setting* next;
  char* name;
  char* value;
};
Setting* g_settings GUARDED_BY(g_env_lock) = nullptr;

Setting* find_setting(const char* name, size_t name_len) REQUIRES(g_env_lock) {
  for (Setting* s = g_settings; s != nullptr; s = s->next) {
    if (strncmp(s->name, name, name_len) == 0 && s->name[name_len] == '\0') return s;
  }
  return nullptr;
}

// The value the library sees for `name`.
const char* lookup(const char* name) REQUIRES(g_env_lock) {
  if (const Setting* s = find_setting(name, strlen(name)); s != nullptr) return s->value;
  return getenv(name);
}

// Takes `value` (a heap string); false when memory runs out (`value` is
// freed then).
bool store_setting(const char* name, char* value) REQUIRES(g_env_lock) {
  Setting* s = find_setting(name, strlen(name));
  if (s == nullptr) {
    s = static_cast<Setting*>(ldap_int_malloc(sizeof(Setting)));
    char* name_copy = s != nullptr ? ldap_int_strdup(name) : nullptr;
    if (name_copy == nullptr) {
      free(s);
      free(value);
      return false;
    }
    s->name = name_copy;
    s->value = nullptr;
    s->next = g_settings;
    g_settings = s;
  }
  free(s->value);
  s->value = value;
  return true;
}

void drop_setting(const char* name, size_t name_len) REQUIRES(g_env_lock) {
  for (Setting** link = &g_settings; *link != nullptr; link = &(*link)->next) {
    Setting* s = *link;
    if (strncmp(s->name, name, name_len) == 0 && s->name[name_len] == '\0') {
      *link = s->next;
      free(s->name);
      free(s->value);
      free(s);
      return;
    }
  }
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
  if (name != nullptr && name[0] != '\0') {
    ldap_lock lock(&g_env_lock, take_env);
    const char* value = lock.held() ? lookup(name) : nullptr;
    if (value != nullptr) {
      copy = ldap_int_strdup(value);
      copy_failed = copy == nullptr;
    }
  }
  if (copy_failed)
    env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_getenv: strdup failed for %s value\n", name);
  env_trace(LDAP_ENV_TRACE_FLOW, "ldap_getenv: %s=%s\n", or_null_text(name), or_null_text(copy));
  return copy;
}

int ldap_chkenv(const char* name) {
  int set = 0;
  if (name != nullptr && name[0] != '\0') {
    ldap_lock lock(&g_env_lock, take_env);
    set = lock.held() && lookup(name) != nullptr ? 1 : 0;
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
  int rc;
  int saved_errno;
  {
    ldap_lock lock(&g_env_lock, take_env);
    if (!lock.held()) {
      env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_putenv: lock failed\n");
      return 0;
    }
    rc = putenv(entry);
    saved_errno = errno;
    if (rc == 0) {
      const char* eq = strchr(entry, '=');
      drop_setting(entry, eq != nullptr ? static_cast<size_t>(eq - entry) : strlen(entry));
    }
  }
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
  // The trace is written after the lock is released (the trace writer may
  // read the environment itself), from a copy that no other thread can free.
  char* shown = nullptr;
  bool stored = false;
  {
    ldap_lock lock(&g_env_lock, take_env);
    if (!lock.held()) {
      env_trace(LDAP_ENV_TRACE_ERROR, "Error - ldap_putenv: lock failed\n");
      return kSuccess;
    }
    const char* current = lookup(name);
    env_trace(LDAP_ENV_TRACE_FLOW, "ldap_getenv: %s=%s\n", name, or_null_text(current));
    if (current != nullptr && holds_element(current, separator, value)) return kSuccess;

    size_t value_len = strlen(value);
    size_t current_len = current != nullptr ? strlen(current) : 0;
    size_t length = value_len + (current_len > 0 ? 1 + current_len : 0);
    char* built = static_cast<char*>(ldap_int_malloc(length + 1));
    if (built == nullptr) return kNoMemory;
    char* p = built;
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
    shown = ldap_int_strdup(built);
    stored = shown != nullptr && store_setting(name, built);
    if (shown == nullptr) free(built);
  }
  if (stored) env_trace(LDAP_ENV_TRACE_FLOW, "ldap_putenv: %s=%s\n", name, shown);
  free(shown);
  return stored ? kSuccess : kNoMemory;
}

void ldap_env_set_trace_writer(ldap_env_trace_writer writer) {
  g_trace_writer.store(writer, std::memory_order_release);
}

namespace {
void drop_all_settings() {
  ldap_lock lock(&g_env_lock, take_env);
  if (!lock.held()) return;
  while (g_settings != nullptr) drop_setting(g_settings->name, strlen(g_settings->name));
}

// The settings go with the library: a host that unloads a plug-in carrying
// this library (dlclose) gets their memory back instead of losing it.
__attribute__((destructor)) void release_settings_at_unload() { drop_all_settings(); }
}  // namespace

void ldap_env_reset_settings_for_testing(void) { drop_all_settings(); }

void ldap_env_fail_lock_for_testing(int fail) {
  g_fail_lock.store(fail != 0, std::memory_order_relaxed);
}

}  // extern "C"
