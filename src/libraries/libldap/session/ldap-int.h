// The LDAP session handle and the frame that every public function taking a
// handle runs in.
//
// Thread-safety: a handle may be shared by several threads.  Every field is
// read and written with the handle's main lock (ld_mutex) held, except
// ld_eyecatcher, which the frame reads before locking to reject handles that
// are not (or no longer) valid, and ld_errno, which the entry accessors store
// without the lock (an atomic).  Lock order: ld_requestmutex or
// ld_resultmutex first, then ld_mutex; ld_mutex is released before either of
// the others is taken.
#ifndef QUARN_LIBLDAP_LDAP_INT_H
#define QUARN_LIBLDAP_LDAP_INT_H

#include <pthread.h>
#include <stdint.h>
#include <string.h>
#include <time.h>

#include <atomic>
#include <new>
#include <type_traits>
#include <utility>

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libdebug/mutex.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libenv/thread_annotations.h"

struct ldapconn;         // a connection (connection.h)
struct ldapreq;          // an outstanding request (request_tree.h)
struct ldapmsg;          // a received message (engine.h)
struct ldap_selectinfo;  // the wait record (connection.h)
struct ldap_action;      // a step read1msg leaves to the wait loop (result.cc)
struct ldap_call;        // what one call passes down (engine.h)

// "LDAP HDL" while valid; the teardown turns the last letter into 'U'.
#define LDAP_EYECATCHER "LDAP HDL"
#define LDAP_EYECATCHER_LEN 8

// The last result code of a handle.  The accessors over results (entries,
// values, DNs) read messages the caller owns and store their code here
// without taking ld_mutex, so the word is atomic; it is a relaxed one, as
// nothing is published through it.  Reads and writes look like an int's.
class LdapErrno {
 public:
  LdapErrno& operator=(int code) {
    code_.store(code, std::memory_order_relaxed);
    return *this;
  }
  operator int() const { return code_.load(std::memory_order_relaxed); }

 private:
  std::atomic<int> code_{0};
};

// Bits of ld_optflags.
#define LDAP_BITOPT_REFERRALS 0x2
#define LDAP_BITOPT_RESTART 0x4

// Defaults of a new handle (the other options' defaults are in the option
// table of options.cc).
#define LDAP_DEFAULT_REFHOPLIMIT 10
#define LDAP_DEFAULT_BER_OPTIONS 1

// Value of ld_auth_method when a SASL bind was recorded for re-binds.
#define LDAP_AUTH_METHOD_SASL 2

// The TLS settings that programs written for the common LDAP C library make
// with LDAP_OPT_X_TLS_* (tlsoptions.h).  The strings belong to the record.
struct ldap_tls_options {
  char* cacertfile;  // PEM file of trusted CA certificates
  char* cacertdir;   // folder of trusted CA certificates (`openssl rehash`)
  char* certfile;    // PEM client certificate (and its chain)
  char* keyfile;     // its PEM private key
  int require_cert;  // LDAP_OPT_X_TLS_DEMAND, ...
  int mode;          // LDAP_OPT_X_TLS as last set
  // sslInUse was set by LDAP_OPT_X_TLS_HARD, LDAP_OPT_URI or an ldaps URL
  // of ldap_initialize, to be secured in the environment these settings
  // give (ldap_ssl_session_environment).
  bool on_connect;
  // A file setting changed after the session's SSL environment was made: the
  // next secure connection made while none is open gets a new one.
  bool changed;
};

struct ldap {
  char ld_eyecatcher[LDAP_EYECATCHER_LEN + 1];
  Stream* ld_stream GUARDED_BY(ld_mutex);  // stream of the default connection (liblber)
  char* ld_host GUARDED_BY(ld_mutex);      // host of the connection opened last
  // SASL re-bind record, reused to bind referral connections.
  char* ld_sasl_mech GUARDED_BY(ld_mutex);
  int ld_auth_method GUARDED_BY(ld_mutex);  // LDAP_AUTH_METHOD_SASL once recorded
  struct berval ld_sasl_cred GUARDED_BY(ld_mutex);
  int ld_connected GUARDED_BY(ld_mutex);  // 1 once the default connection is open
  int ld_utf8 GUARDED_BY(ld_mutex);       // 1: caller strings are UTF-8; 0: convert on version 3
  int ld_version GUARDED_BY(ld_mutex);    // 2 or 3
  unsigned char ld_ber_options GUARDED_BY(ld_mutex);
  int ld_deref GUARDED_BY(ld_mutex);
  int ld_timelimit GUARDED_BY(ld_mutex);
  int ld_sizelimit GUARDED_BY(ld_mutex);
  LdapErrno ld_errno;
  char* ld_error GUARDED_BY(ld_mutex);
  LDAPControl** ld_server_ctrls GUARDED_BY(ld_mutex);
  LDAPControl** ld_client_ctrls GUARDED_BY(ld_mutex);
  char* ld_matched GUARDED_BY(ld_mutex);
  int ld_msgid GUARDED_BY(ld_mutex);  // last message id used
  // Top-level requests, newest first.
  struct ldapreq* ld_requests GUARDED_BY(ld_mutex);
  // Received, not yet collected.
  struct ldapmsg* ld_responses GUARDED_BY(ld_mutex);
  int* ld_abandoned GUARDED_BY(ld_mutex);  // ended by -1; null when empty
  int ld_refhoplimit GUARDED_BY(ld_mutex);
  // Seconds a connection may take to open; 0: no limit.
  int ld_network_timeout GUARDED_BY(ld_mutex);
  // Seconds a synchronous call without a limit may wait; 0: no limit.
  int ld_timeout GUARDED_BY(ld_mutex);
  // Largest message accepted from a server, in bytes.
  int ld_max_incoming GUARDED_BY(ld_mutex);
  // Bytes one read of a connection may take from its socket (the size of
  // the connection's read buffer).
  int ld_read_size GUARDED_BY(ld_mutex);
  // What read1msg left for the wait loop to do, oldest first (result.cc).
  struct ldap_action* ld_actions GUARDED_BY(ld_mutex);
  unsigned int ld_optflags GUARDED_BY(ld_mutex);  // LDAP_BITOPT_*
  char* ld_defhost GUARDED_BY(ld_mutex);          // host string given to ldap_init
  int ld_defport GUARDED_BY(ld_mutex);
  struct ldapconn* ld_defconn GUARDED_BY(ld_mutex);
  struct ldapconn* ld_conns GUARDED_BY(ld_mutex);
  struct ldap_selectinfo* ld_selectinfo GUARDED_BY(ld_mutex);
  LDAP_REBINDPROC_CALLBACK ld_rebindproc GUARDED_BY(ld_mutex);
  int ld_ssl_timeout GUARDED_BY(ld_mutex);
  char* ld_ssl_ciphers GUARDED_BY(ld_mutex);
  int sslInUse GUARDED_BY(ld_mutex);
  void* ld_ssl_env GUARDED_BY(ld_mutex);
  void* ld_v2_flag GUARDED_BY(ld_mutex);  // LDAP_OPT_V2_FLAG: stored and returned only
  int extError GUARDED_BY(ld_mutex);
  // LDAP_OPT_GSSAPI_OPTION: handed to a GSSAPI plug-in
  int ld_gssapi_option GUARDED_BY(ld_mutex);
  ldap_mutex_t ld_mutex;  // the main lock (recursive)
  int ld_gss_status GUARDED_BY(ld_mutex);
  ldap_mutex_t ld_resultmutex;   // serialises reading of results
  ldap_mutex_t ld_requestmutex;  // serialises writing of requests
  void* ld_sasl_pending_ctx GUARDED_BY(ld_mutex);
  LDAPControl** ld_unbind_ctrls GUARDED_BY(ld_mutex);
  // Client certificate label of an SSL session.
  char* ld_ssl_label GUARDED_BY(ld_mutex);
  // Host the default connection went to (its TLS peer name).
  char* ld_defconn_host GUARDED_BY(ld_mutex);
  // Server location: when ldap_init located the hosts of ld_defhost, the DNS
  // domain each entry was found in, blank-separated in the same order, else
  // null.  Over TLS a located server must prove that domain (RFC 6125
  // section 6: the name the user gave, not the name DNS answered), unless
  // ld_ssl_accept_located_name lets the located target's own name do.
  char* ld_located_domains GUARDED_BY(ld_mutex);
  // The located domain of ld_host; null when not located.
  char* ld_host_domain GUARDED_BY(ld_mutex);
  // The same for the default connection (for StartTLS).
  char* ld_defconn_domain GUARDED_BY(ld_mutex);
  int ld_ssl_accept_located_name GUARDED_BY(ld_mutex);  // LDAP_OPT_SSL_ACCEPT_LOCATED_NAME
  // Threads inside a call on this handle (API frames), counting nested
  // frames.  An unbind while others are inside (waiting without ld_mutex)
  // closes the session but leaves the record and its locks to the last
  // frame out (ld_release_pending), so that no thread ever reads freed
  // memory to learn that the handle was torn down.
  int ld_frames GUARDED_BY(ld_mutex);
  bool ld_release_pending GUARDED_BY(ld_mutex);
  struct ldap_tls_options ld_tls GUARDED_BY(ld_mutex);
  // 1 when LDAP_OPT_X_TLS_REQUIRE_CERT may leave the server unverified
  // (LDAP_TLS_ALLOW_UNVERIFIED or zotldap.conf; never an option of its own).
  int ld_tls_allow_unverified GUARDED_BY(ld_mutex);
};

// ---- The API frame -----------------------------------------------------------

// True when `ld` carries the eyecatcher of a live handle.
inline bool ldap_valid_handle(const LDAP* ld) {
  return ld != nullptr && memcmp(ld->ld_eyecatcher, LDAP_EYECATCHER, LDAP_EYECATCHER_LEN) == 0;
}

// Enters a frame: takes ld_mutex with the frame's checks and counts the
// thread in ld_frames.  Returns 0; LDAP_PARAM_ERROR for a null or invalid
// handle (traced, ld_errno untouched); LDAP_LOCAL_ERROR when the lock fails
// (ld_errno 129, unless `flags` has LDAP_FRAME_KEEP_ERRNO_ON_LOCK_FAILURE).
int ldap_frame_lock(LDAP* ld, int flags = 0) TRY_ACQUIRE(0, ld->ld_mutex);
// Leaves a frame: releases ld_mutex (a failure is traced and otherwise
// ignored).  The last frame out of a handle unbound meanwhile frees it.
void ldap_frame_unlock(LDAP* ld) RELEASE(ld->ld_mutex);

// Releases ld_mutex for a wait inside a frame (the thread stays counted);
// ldap_retake_lock takes it again.
void ldap_unlock_for_wait(LDAP* ld) RELEASE(ld->ld_mutex);

// How a thread that ran without ld_mutex came back; ld_mutex is held in
// every case.
enum class LockState {
  kHeld,
  // Taken directly after the frame's way failed, so that the frame's unlock
  // on the way out stays balanced; ld_errno 82.
  kFailed,
  // Another thread unbound the handle meanwhile: the session is closed; the
  // record lives on until this thread's frame is left.
  kGone,
};

// Takes ld_mutex again after a wait that ran without it (see
// ldap_unlock_for_wait), with the frame's checks ("Invalid ld in LDAP_LOCK\n"
// and the lock-failure trace).  Every caller of a waiting worker runs inside
// an API frame that releases ld_mutex once on its way out, so the lock is
// held again on every path.  The calling thread's frame keeps the record
// alive, so an unbind by another thread is seen in the record itself.
LockState ldap_retake_lock(struct ldap* ld) ACQUIRE(ld->ld_mutex);

// Frame flags.
#define LDAP_FRAME_KEEP_ERRNO 0x1  // do not reset ld_errno on entry
// A lock failure leaves ld_errno as it was (for calls that report it).
#define LDAP_FRAME_KEEP_ERRNO_ON_LOCK_FAILURE 0x2

// Failure values of the frame by kind of function.
#define LDAP_FRAME_MSGID_FAIL (-1)

// What the frame returns when an exception gets out of its worker: null for
// a function that returns a pointer, -1 for one that returns a message id
// (its lock-failure value is -1 too), false for ldap_locked_void, else the
// code itself.
template <typename R>
inline R ldap_frame_exception_value(R lock_failure_value, int code) {
  if constexpr (std::is_pointer_v<R>) {
    return nullptr;
  } else if constexpr (std::is_same_v<R, bool>) {
    return lock_failure_value;  // ldap_locked_void: the body did not complete
  } else {
    return lock_failure_value == LDAP_FRAME_MSGID_FAIL ? lock_failure_value : static_cast<R>(code);
  }
}

// Runs `body` (a callable returning R) under ld_mutex with the frame's checks:
// a null or invalid handle returns `invalid_value`, a lock failure returns
// `lock_failure_value`.  ld_errno is reset to 0 once the lock is held (not
// before, so that threads sharing the handle do not race on it), unless
// LDAP_FRAME_KEEP_ERRNO is given.
//
// No exception leaves the frame.  Workers that use C++ containers catch
// std::bad_alloc themselves, where they can still release what they hold;
// what gets past them ends here with ld_errno LDAP_NO_MEMORY (any other
// exception: LDAP_LOCAL_ERROR) and ld_mutex released.  The body must not
// throw while it has released ld_mutex or holds another lock.
//
// Each body is a lambda declared REQUIRES(ld->ld_mutex): the analysis checks
// it on its own, since it cannot follow the lock into the body's call here.
template <typename R, typename Body>
inline R ldap_locked(LDAP* ld, R invalid_value, R lock_failure_value, Body&& body,
                     int flags = 0) NO_THREAD_SAFETY_ANALYSIS {
  int rc = ldap_frame_lock(ld, flags);
  if (rc == LDAP_PARAM_ERROR) return invalid_value;
  if (rc != 0) return lock_failure_value;
  if ((flags & LDAP_FRAME_KEEP_ERRNO) == 0) ld->ld_errno = 0;
  int failure = 0;
  try {
    R result = std::forward<Body>(body)();
    ldap_frame_unlock(ld);
    return result;
  } catch (const std::bad_alloc&) {
    failure = LDAP_NO_MEMORY;
  } catch (...) {
    failure = LDAP_LOCAL_ERROR;
  }
  ld->ld_errno = failure;
  ldap_frame_unlock(ld);
  return ldap_frame_exception_value(lock_failure_value, failure);
}

// The same for functions that return nothing.
template <typename Body>
inline bool ldap_locked_void(LDAP* ld, Body&& body, int flags = 0) {
  return ldap_locked(
      ld, false, false,
      // Checked where the body is written (see ldap_locked).
      [&]() NO_THREAD_SAFETY_ANALYSIS {
        std::forward<Body>(body)();
        return true;
      },
      flags);
}

// The process-wide default handle that ldap_set_option/ldap_get_option use
// for a null handle.  Created on first use; never freed.
LDAP* ldap_global_handle(void);
// Gives a new session the process-wide time-outs, message size limit and
// TLS settings.  0, or 90 with no TLS setting copied.
int ldap_take_process_limits(LDAP* ld) REQUIRES(ld->ld_mutex);

// ---- Session helpers -----------------------------------------------------

// A new BerElement for a request on `ld`, bound to its BER options, UTF-8
// flag and protocol version; null with ld_errno 90 when memory runs out.
BerElement* alloc_ber_with_options(LDAP* ld) REQUIRES(ld->ld_mutex);

// Binds an element to the session (options byte, UTF-8 flag, version) the
// way alloc_ber_with_options does, for elements made elsewhere.
void ldap_bind_ber_to_session(LDAP* ld, BerElement* ber) REQUIRES(ld->ld_mutex);

// ---- Options -----------------------------------------------------------------

// Whose defaults ldap_set_option_defaults gives.
enum ldap_option_defaults {
  LDAP_DEFAULTS_SESSION,  // a handle made by ldap_init
  LDAP_DEFAULTS_PROCESS,  // the process-wide default handle
};
// Gives a zero-filled handle the defaults of its options and BER options,
// all from the option table (the handle is not shared yet; its lock is held
// all the same).
void ldap_set_option_defaults(LDAP* ld, enum ldap_option_defaults which) REQUIRES(ld->ld_mutex);
// The name of an option's constant ("LDAP_OPT_SIZELIMIT"), or null for a
// number that is no option.  A static string.
const char* ldap_option_name(int option);

// ---- Workers (REQUIRES: ld_mutex held) -----------------------------------

int ldap_result2error_direct(LDAP* ld, LDAPMessage* res, int freeit) REQUIRES(ld->ld_mutex);
int ldap_set_option_direct(LDAP* ld, int option, const void* value) REQUIRES(ld->ld_mutex);
int ldap_get_option_direct(LDAP* ld, int option, void* outvalue) REQUIRES(ld->ld_mutex);

int ldap_simple_bind_direct(LDAP* ld, const char* dn, const char* passwd) REQUIRES(ld->ld_mutex);
int ldap_simple_bind_s_direct(LDAP* ld, const char* dn, const char* passwd) REQUIRES(ld->ld_mutex);
int ldap_sasl_bind_direct(LDAP* ld, const char* dn, const char* mechanism,
                          const struct berval* cred, LDAPControl** serverctrls,
                          LDAPControl** clientctrls, int* msgidp) REQUIRES(ld->ld_mutex);
// `call`: the call the bind is made for (null: a call of its own): its
// target connection and that the answer is for this wait only.
int ldap_sasl_bind_s_direct(LDAP* ld, const char* dn, const char* mechanism,
                            const struct berval* cred, LDAPControl** serverctrls,
                            LDAPControl** clientctrls, struct berval** servercredp,
                            const struct ldap_call* call = nullptr) REQUIRES(ld->ld_mutex);
// Sends a SASL bind (as ldap_sasl_bind_direct, without controls) on call's
// target connection; 0 with the message id in *msgidp, or a result code.
int ldap_sasl_bind_on(LDAP* ld, const char* dn, const char* mechanism, const struct berval* cred,
                      const struct ldap_call& call, int* msgidp) REQUIRES(ld->ld_mutex);
// Binds through a SASL plug-in: 0 or a result code; 12 when no plug-in serves
// the mechanism, 192 when the plug-in configuration cannot be read.  The
// plug-in's calls back into the library (the block's call table) take
// `call`: they bind on its target connection, with its deadline.
int ldap_sasl_bind_s_call_plugin(LDAP* ld, const char* dn, const char* mechanism,
                                 const struct berval* cred, LDAPControl** serverctrls,
                                 LDAPControl** clientctrls, const struct ldap_call& call)
    REQUIRES(ld->ld_mutex);
// Sends an extended request and waits for its result: the server's code,
// or the library's.  *retoidp / *retdatap as ldap_extended_operation_s.
int ldap_extended_operation_s_direct(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                     LDAPControl** serverctrls, LDAPControl** clientctrls,
                                     char** retoidp, struct berval** retdatap)
    REQUIRES(ld->ld_mutex);
int ldap_parse_sasl_bind_result_direct(LDAP* ld, LDAPMessage* res, struct berval** servercredp,
                                       int freeit) REQUIRES(ld->ld_mutex);
// Replaces the response controls kept from the last SASL bind
// (ld_unbind_ctrls, what ldap_get_bind_controls hands out) by a copy of
// those of the bind result `res`, which stays the caller's: none when it
// carries none or cannot be read.  Returns what ldap_parse_result returns
// on it.
int ldap_keep_bind_controls(LDAP* ld, LDAPMessage* res) REQUIRES(ld->ld_mutex);

// Parses a URL without applying the defaults (port -1 plain / -2 secure when
// absent, scope -1, no filter).  Results as ldap_url_parse.
int ldap_url_parse_internal(const char* url, LDAPURLDesc** ludpp);

// Traces the handle's fields that differ from their defaults (no lock).
void ldap_dump_handle_direct(LDAP* ld);

#endif  // QUARN_LIBLDAP_LDAP_INT_H
