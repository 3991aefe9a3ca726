// Unbind (RFC 4511 section 4.3) and the teardown of a session handle.
#include <errno.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>

#include "ldap_plugin.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/operations/update.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libldap/session/tlsoptions.h"

namespace {

void free_control_array(LDAPControl** ctrls) {
  if (ctrls != nullptr) ldap_controls_free(ctrls);
}

}  // namespace

int send_unbind(LDAP* ld, Stream* sb, LDAPControl** ctrls, WriteWait wait) {
  LDAP_TRACE(LDAP_TRC_FLOW, "send_unbind\n");
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return static_cast<int>(ld->ld_errno);
  int id = ++ld->ld_msgid;
  if (ber_printf(ber, "{itn", id, LDAP_REQ_UNBIND) == -1 ||
      put_controls_and_close(ber, ctrls) != 0) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return LDAP_ENCODING_ERROR;
  }
  // Freed by the write when it goes out, here otherwise.
  WriteOutcome outcome = ldap_write_request(ld, sb, ber, 1, wait);
  if (outcome != WriteOutcome::kWritten) ber_free(ber, 1);
  switch (outcome) {
    case WriteOutcome::kWritten:
    case WriteOutcome::kNotWritable:
    case WriteOutcome::kWaitFailed:
    case WriteOutcome::kWriteFailed:
      return 0;
    case WriteOutcome::kGone:
      return LDAP_LOCAL_ERROR;
    case WriteOutcome::kLockFailed:
    case WriteOutcome::kWithdrawn:
      break;
  }
  return ld->ld_errno == LDAP_LOCAL_ERROR ? LDAP_LOCAL_ERROR : -1;
}

namespace {

// A reader may be filling connection buffers without ld_mutex: the streams
// are freed only once it is out of them, and it leaves them alone after.
void stop_the_reader(struct ldap_selectinfo* si) {
  if (si == nullptr) return;
  ldap_mutex_enter(&si->si_mu);
  si->si_closing = true;
  while (si->si_filling) pthread_cond_wait(&si->si_cv, &si->si_mu);
  ldap_mutex_leave(&si->si_mu);
}

// Closes the session: requests, connections, queue, texts and controls.  The
// eyecatcher is changed, so every later frame check fails.  The wait record
// and the mutexes stay (release_handle).
void close_session(LDAP* ld) REQUIRES(ld->ld_mutex) {
  free_actions(ld);
  free_all_requests(ld);
  free_all_connections(ld);

  ld->ld_eyecatcher[LDAP_EYECATCHER_LEN - 1] = 'U';

  while (ld->ld_responses != nullptr) {
    LDAPMessage* next = ld->ld_responses->msg_next;
    ldap_msgfree(ld->ld_responses);
    ld->ld_responses = next;
  }
  auto drop = [](char*& p) {
    free(p);
    p = nullptr;
  };
  drop(ld->ld_error);
  drop(ld->ld_matched);
  drop(ld->ld_host);
  free(ld->ld_abandoned);
  ld->ld_abandoned = nullptr;
  drop(ld->ld_defhost);
  drop(ld->ld_located_domains);
  drop(ld->ld_host_domain);
  ber_stream_free(ld->ld_stream);
  ld->ld_stream = nullptr;
  drop(ld->ld_ssl_ciphers);
  drop(ld->ld_sasl_mech);
  if (ld->ld_sasl_cred.bv_val != nullptr) {
    ldap_int_wipe(ld->ld_sasl_cred.bv_val, ld->ld_sasl_cred.bv_len);
    drop(ld->ld_sasl_cred.bv_val);
  }
  free_control_array(ld->ld_server_ctrls);
  ld->ld_server_ctrls = nullptr;
  free_control_array(ld->ld_client_ctrls);
  ld->ld_client_ctrls = nullptr;
  drop(ld->ld_ssl_label);
  drop(ld->ld_defconn_host);
  drop(ld->ld_defconn_domain);
  ldap_secure_layer()->release_session(ld);
  ldap_tls_free_settings(ld);
}

// Destroys one of the two inner mutexes (not held by anyone any more).
int destroy_inner_mutex(pthread_mutex_t* m, const char* name) {
  int e = pthread_mutex_trylock(m);
  if (e != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "error on pthread_mutex_lock for ld->%s (during unbind), rc = %d\n",
               name, e);
  } else {
    (void)pthread_mutex_unlock(m);
  }
  e = pthread_mutex_destroy(m);
  if (e != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW,
               "error on pthread_mutex_destroy for ld->%s (during unbind), rc = %d\n", name, e);
    return LDAP_LOCAL_ERROR;
  }
  return 0;
}

// Frees the wait record, the mutexes that `made` names (ld_mutex held by
// the caller) and the record.  A lock primitive: it releases and destroys
// the mutexes, which the analysis cannot follow.
int release_handle(LDAP* ld, SessionLocks made) RELEASE(ld->ld_mutex) NO_THREAD_SAFETY_ANALYSIS {
  int lock_level = static_cast<int>(made);
  int rc = 0;
  free_select_info(ld->ld_selectinfo);
  if (lock_level > 0) {
    int e = pthread_mutex_unlock(&ld->ld_mutex);
    if (e != 0) {
      LDAP_TRACE(LDAP_TRC_FLOW, "error on pthread_mutex_unlock (during unbind), rc = %d\n", e);
      rc = LDAP_LOCAL_ERROR;
    }
    e = pthread_mutex_destroy(&ld->ld_mutex);
    if (e != 0) {
      LDAP_TRACE(LDAP_TRC_FLOW, "error on pthread_mutex_destroy (during unbind), rc = %d\n", e);
      rc = LDAP_LOCAL_ERROR;
    }
  }
  if (lock_level >= 2 && destroy_inner_mutex(&ld->ld_resultmutex, "ld_resultmutex") != 0) {
    rc = LDAP_LOCAL_ERROR;
  }
  if (lock_level >= 3 && destroy_inner_mutex(&ld->ld_requestmutex, "ld_requestmutex") != 0) {
    rc = LDAP_LOCAL_ERROR;
  }
  free_control_array(ld->ld_unbind_ctrls);
  memset(static_cast<void*>(ld), 0, sizeof *ld);
  free(ld);
  return rc;
}

}  // namespace

int ldap_teardown(LDAP* ld, Unbind unbind, LDAPControl** unbind_ctrls) {
  if (unbind == Unbind::kSend) unbind_connections(ld, unbind_ctrls);
  // Other threads inside a frame on the handle (the caller's own frame
  // counts one): they are waiting without ld_mutex.
  bool others_inside = ld->ld_frames > 1;
  if (others_inside) {
    // Their waits in poll end with the sockets' shutdown, their waits for
    // the reader with the signal; they find the handle closed when they
    // take ld_mutex again.
    shut_down_sockets(ld);
    stop_the_reader(ld->ld_selectinfo);
  }
  close_session(ld);
  if (others_inside) {
    // The last of them to leave its frame frees the record.
    --ld->ld_frames;
    ld->ld_release_pending = true;
    notify_select_waiters(ld->ld_selectinfo);
    ldap_unlock_for_wait(ld);
    return 0;
  }
  return release_handle(ld, SessionLocks::kAll);
}

int ldap_release_handle(LDAP* ld) { return release_handle(ld, SessionLocks::kAll); }

// A lock primitive as release_handle: the mutexes are taken and destroyed
// as far as they were made.
int ldap_discard_handle(LDAP* ld, SessionLocks made) NO_THREAD_SAFETY_ANALYSIS {
  if (made != SessionLocks::kNone) (void)pthread_mutex_lock(&ld->ld_mutex);
  close_session(ld);
  return release_handle(ld, made);
}

LDAP_API int ldap_unbind(LDAP* ld) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_unbind\n");
  if (ld == nullptr) return 0;
  int rc = ldap_frame_lock(ld);
  if (rc != 0) return rc;  // 89 invalid handle, 82 lock failure (ld_errno 129)
  ld->ld_errno = 0;
  // The teardown releases the lock the frame took.
  return ldap_teardown(ld, Unbind::kSend);
}

LDAP_API int ldap_unbind_s(LDAP* ld) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_unbind_s\n");
  return ldap_unbind(ld);
}

LDAP_API int ldap_unbind_ext(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_unbind_ext\n");
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  int rc = ldap_frame_lock(ld);
  if (rc != 0) return rc;
  ld->ld_errno = 0;
  // The handle goes in every case: client controls have nothing to change
  // in an unbind, which no response answers.
  (void)clientctrls;
  // Like ldap_unbind, a null array sends none (not the session's); a version
  // 2 unbind carries no controls.
  LDAPControl** ctrls = ld->ld_version < LDAP_VERSION3 ? nullptr : serverctrls;
  // The teardown releases the lock the frame took.
  return ldap_teardown(ld, Unbind::kSend, ctrls);
}

LDAP_API int ldap_unbind_ext_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_unbind_ext_s\n");
  return ldap_unbind_ext(ld, serverctrls, clientctrls);
}
