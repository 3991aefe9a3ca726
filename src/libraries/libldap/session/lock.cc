// The API frame's lock.
#include <pthread.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libdebug/mutex.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Handle addresses are shown as 32-bit numbers in the lock traces.
unsigned int trace_address(const void* p) {
  return static_cast<unsigned int>(reinterpret_cast<uintptr_t>(p));
}

// One attempt at ld_mutex, with the frame's lock-failure trace.  (A lock
// primitive: pthread's functions carry no annotations.)
int lock_main(LDAP* ld, int flags) TRY_ACQUIRE(0, ld->ld_mutex) NO_THREAD_SAFETY_ANALYSIS {
  int rc = ldap_mutex_lock_quietly(&ld->ld_mutex);
  if (rc != 0) {
    if ((flags & LDAP_FRAME_KEEP_ERRNO_ON_LOCK_FAILURE) == 0) ld->ld_errno = LDAP_NO_LOCK;
    LDAP_TRACE(LDAP_TRC_FLOW, "Error on pthread_mutex_lock, ld = 0x%08x, errno = %d\n",
               trace_address(ld), rc);
    return LDAP_LOCAL_ERROR;
  }
  return 0;
}

void unlock_main(LDAP* ld) RELEASE(ld->ld_mutex) NO_THREAD_SAFETY_ANALYSIS {
  int rc = pthread_mutex_unlock(&ld->ld_mutex);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Error on pthread_mutex_unlock, ld = 0x%08x, errno = %d\n",
               trace_address(ld), rc);
  }
}

}  // namespace

int ldap_frame_lock(LDAP* ld, int flags) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (!ldap_valid_handle(ld)) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Invalid ld in LDAP_LOCK\n");
    return LDAP_PARAM_ERROR;
  }
  int rc = lock_main(ld, flags);
  if (rc != 0) return rc;
  // An unbind that left the record to threads still waiting in it may have
  // released the lock this thread was blocked on: the session is closed.
  if (!ldap_valid_handle(ld)) {
    unlock_main(ld);
    LDAP_TRACE(LDAP_TRC_FLOW, "Invalid ld in LDAP_LOCK\n");
    return LDAP_PARAM_ERROR;
  }
  ++ld->ld_frames;
  return 0;
}

void ldap_frame_unlock(LDAP* ld) {
  if (--ld->ld_frames == 0 && ld->ld_release_pending) {
    ldap_release_handle(ld);  // releases ld_mutex and frees the record
    return;
  }
  unlock_main(ld);
}

void ldap_unlock_for_wait(LDAP* ld) { unlock_main(ld); }

// Not analysed: the failure path takes the mutex with pthread directly.
LockState ldap_retake_lock(LDAP* ld) NO_THREAD_SAFETY_ANALYSIS {
  if (lock_main(ld, LDAP_FRAME_KEEP_ERRNO_ON_LOCK_FAILURE) != 0) {
    // The frame that called the waiting worker unlocks ld_mutex on its way
    // out; returning without it would unlock a mutex this thread does not
    // hold (and let another thread in under our feet).
    (void)pthread_mutex_lock(&ld->ld_mutex);
    ld->ld_errno = LDAP_LOCAL_ERROR;
    return LockState::kFailed;
  }
  // This thread's frame keeps the record alive: reading it is safe, and an
  // unbind made meanwhile shows as the changed eyecatcher.
  if (!ldap_valid_handle(ld)) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Invalid ld in LDAP_LOCK\n");
    return LockState::kGone;
  }
  return LockState::kHeld;
}
