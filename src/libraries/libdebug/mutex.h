// The library's mutex helpers whose failures are traced, and its
// process-wide mutexes.  Every part above the trace takes its locks through
// these, so that one test hook makes any of them fail.
//
// Thread-safety: every function here may be called from any thread.
#ifndef QUARN_LIBDEBUG_MUTEX_H
#define QUARN_LIBDEBUG_MUTEX_H

#include "src/libraries/libenv/thread_annotations.h"

// Lock and unlock with the library's traces: 0, or 82 (LDAP_LOCAL_ERROR).
int ldap_mutex_lock(ldap_mutex_t* mutex) TRY_ACQUIRE(0, *mutex);
int ldap_mutex_unlock(ldap_mutex_t* mutex) RELEASE(*mutex);
// One attempt: true when taken, else false with pthread_mutex_trylock's
// code in *code (EBUSY: held by another thread) when given; no trace.
bool ldap_mutex_trylock(ldap_mutex_t* mutex, int* code = nullptr) TRY_ACQUIRE(true, *mutex);
// pthread_mutex_lock without a trace: 0, or its error code (EDEADLK while
// the test hook below makes locks fail), for callers that trace a failure
// in their own words (the API frame).
int ldap_mutex_lock_quietly(ldap_mutex_t* mutex) TRY_ACQUIRE(0, *mutex);

// Test hook: while non-zero, ldap_mutex_lock, ldap_mutex_lock_quietly and so
// the API frame fail as if pthread_mutex_lock had failed, so the
// lock-failure paths can be exercised.
void ldap_lock_fail_for_testing(int fail);

// The library's process-wide mutexes, created on first use (default, not
// recursive).  The pointer is valid for the life of the process.
enum ldap_global_mutex_id {
  LDAP_GMUTEX_PLUGIN = 0,  // plug-in registry and configuration reading
  LDAP_GMUTEX_SSL,         // SSL environment set-up
  LDAP_GMUTEX_XLATE,       // string translation and opening of converters
  LDAP_GMUTEX_LOCALE,      // locale changes
  LDAP_GMUTEX_COUNT
};
ldap_mutex_t* ldap_global_mutex(enum ldap_global_mutex_id which);

#endif  // QUARN_LIBDEBUG_MUTEX_H
