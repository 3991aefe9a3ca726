// The API frame's lock, the mutex helpers and the library's process-wide
// mutexes.
#include <errno.h>
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include <atomic>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/ldap-int.h"

namespace {

// Wraps pthread locking so that failures become LDAP result codes and trace lines, for plain
// mutexes, for a session's own lock and for a fixed table of process-wide mutexes. A nonzero
// g_fail_locks makes both lock functions report EDEADLK without touching the mutex; unlocking
// ignores it.
std::atomic<int> g_fail_locks{0};

pthread_once_t g_global_mutex_once = PTHREAD_ONCE_INIT;
pthread_mutex_t g_global_mutexes[LDAP_GMUTEX_COUNT];

void create_global_mutexes() {
  for (auto& m : g_global_mutexes) pthread_mutex_init(&m, nullptr);
}

// Handle addresses are shown as 32-bit numbers in the lock traces.
unsigned int trace_address(const void* p) {
  // Only the low 32 bits survive: 0x7f0012345678 is traced as 0x12345678.
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

}  // namespace

void ldap_lock_fail_for_testing(int fail) { g_fail_locks.store(fail); }

int ldap_mutex_lock(pthread_mutex_t* mutex) {
  int rc = g_fail_locks.load() != 0 ? EDEADLK : pthread_mutex_lock(mutex);
  // After a nonzero return the caller does not hold the mutex and must not unlock it.
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_mutex_lock: Error on pthread_mutex_lock, errno = %d\n", rc);
    return LDAP_LOCAL_ERROR;
  }
  return 0;
}

int ldap_mutex_unlock(pthread_mutex_t* mutex) {
  int rc = pthread_mutex_unlock(mutex);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_mutex_unlock: Error on pthread_mutex_unlock, errno = %d\n", rc);
    return LDAP_LOCAL_ERROR;
  }
  return 0;
}

int ldap_frame_lock(LDAP* ld, int flags) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // The handle is checked before its mutex is used, since an invalid one has no lock to rely on.
  if (!ldap_valid_handle(ld)) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Invalid ld in LDAP_LOCK\n");
    return LDAP_PARAM_ERROR;
  }
  int rc = g_fail_locks.load() != 0 ? EDEADLK : pthread_mutex_lock(&ld->ld_mutex);
  if (rc != 0) {
    // Unless the flag is given, ld_errno becomes LDAP_NO_LOCK while the return value is
    // LDAP_LOCAL_ERROR.
    if ((flags & LDAP_FRAME_KEEP_ERRNO_ON_LOCK_FAILURE) == 0) ld->ld_errno = LDAP_NO_LOCK;
    LDAP_TRACE(LDAP_TRC_FLOW, "Error on pthread_mutex_lock, ld = 0x%08x, errno = %d\n",
               trace_address(ld), rc);
    return LDAP_LOCAL_ERROR;
  }
  return 0;
}

// Returns nothing, so a failed unlock shows up only in the trace.
void ldap_frame_unlock(LDAP* ld) {
  int rc = pthread_mutex_unlock(&ld->ld_mutex);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Error on pthread_mutex_unlock, ld = 0x%08x, errno = %d\n",
               trace_address(ld), rc);
  }
}

pthread_mutex_t* ldap_global_mutex(enum ldap_global_mutex_id which) {
  pthread_once(&g_global_mutex_once, create_global_mutexes);
  // Valid ids run from 0 to LDAP_GMUTEX_COUNT - 1; the count itself yields null.
  if (which < 0 || which >= LDAP_GMUTEX_COUNT) return nullptr;
  return &g_global_mutexes[which];
}
