// The traced mutex helpers and the process-wide mutexes (see mutex.h).
#include "src/libraries/libdebug/mutex.h"

#include <errno.h>
#include <pthread.h>

#include <atomic>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"

namespace {

std::atomic<int> g_fail_locks{0};

// Makes the first callers of ldap_global_mutex, even concurrent ones, initialise the array exactly
// once; later calls go straight to the lookup.
pthread_once_t g_global_mutex_once = PTHREAD_ONCE_INIT;
ldap_mutex_t g_global_mutexes[LDAP_GMUTEX_COUNT];

void create_global_mutexes() {
  for (auto& m : g_global_mutexes) pthread_mutex_init(&m, nullptr);
}

}  // namespace

// Neither ldap_mutex_unlock nor ldap_mutex_trylock reads this flag, so a mutex taken before the
// hook was set can still be released.
void ldap_lock_fail_for_testing(int fail) { g_fail_locks.store(fail); }

// The lock primitives themselves: pthread's functions carry no annotations.
int ldap_mutex_lock_quietly(ldap_mutex_t* mutex) NO_THREAD_SAFETY_ANALYSIS {
  // A forced failure returns before the mutex is touched, so the caller does not hold it and must
  // not unlock it.
  return g_fail_locks.load() != 0 ? EDEADLK : pthread_mutex_lock(mutex);
}

int ldap_mutex_lock(ldap_mutex_t* mutex) NO_THREAD_SAFETY_ANALYSIS {
  int rc = ldap_mutex_lock_quietly(mutex);
  if (rc != 0) {
    // The number traced is pthread's return value, since these functions report errors that way
    // and not through errno; the caller sees just LDAP_LOCAL_ERROR.
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_mutex_lock: Error on pthread_mutex_lock, errno = %d\n", rc);
    return LDAP_LOCAL_ERROR;
  }
  return 0;
}

int ldap_mutex_unlock(ldap_mutex_t* mutex) NO_THREAD_SAFETY_ANALYSIS {
  int rc = pthread_mutex_unlock(mutex);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_mutex_unlock: Error on pthread_mutex_unlock, errno = %d\n", rc);
    return LDAP_LOCAL_ERROR;
  }
  return 0;
}

bool ldap_mutex_trylock(ldap_mutex_t* mutex, int* code) NO_THREAD_SAFETY_ANALYSIS {
  int rc = pthread_mutex_trylock(mutex);
  // Written on success too, where it becomes 0.
  if (code != nullptr) *code = rc;
  return rc == 0;
}

ldap_mutex_t* ldap_global_mutex(enum ldap_global_mutex_id which) {
  pthread_once(&g_global_mutex_once, create_global_mutexes);
  // Valid ids run from 0 to LDAP_GMUTEX_COUNT - 1, here 0 to 3; the count itself yields null.
  if (which < 0 || which >= LDAP_GMUTEX_COUNT) return nullptr;
  return &g_global_mutexes[which];
}
