// Abandon (RFC 4511 section 4.11): tell the server to stop working on a
// request and forget it here -- its request tree, its queued responses and,
// through the abandoned list, the responses still to come.
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

bool add_abandoned(LDAP* ld, int msgid) REQUIRES(ld->ld_mutex) {
  int n = 0;
  if (ld->ld_abandoned != nullptr) {
    while (ld->ld_abandoned[n] != -1) ++n;
  }
  int* grown = static_cast<int*>(ldap_int_realloc(ld->ld_abandoned, sizeof(int) * (n + 2)));
  if (grown == nullptr) return false;
  grown[n] = msgid;
  grown[n + 1] = -1;
  ld->ld_abandoned = grown;
  return true;
}

// Writes the encoded AbandonRequest on `sb`; silently not sent when the
// socket does not become writable within the bounded wait.  0, -1, or
// kHandleGone when another thread unbound the handle meanwhile (ld_mutex is
// held; the session's requests and connections are gone).
enum WriteAbandonStatus { kHandleGone = -2 };

int write_abandon(LDAP* ld, Stream* sb, BerElement* ber) REQUIRES(ld->ld_mutex) {
  switch (ldap_write_request(ld, sb, ber, 0, WriteWait::kBounded)) {
    case WriteOutcome::kWritten:
    case WriteOutcome::kNotWritable:
      return 0;
    case WriteOutcome::kWaitFailed:
      // The wait failed; the abandon is simply not sent.
      ld->ld_errno = LDAP_SUCCESS;
      return 0;
    case WriteOutcome::kGone:
      return kHandleGone;
    case WriteOutcome::kWriteFailed:
    case WriteOutcome::kLockFailed:
    case WriteOutcome::kWithdrawn:
      break;
  }
  return -1;
}

}  // namespace

namespace {

// Frees a request tree with its connection reference (the connection is
// unbound when that was its last use).
void forget_request(LDAP* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex) {
  LDAPConn* lc = lr->rq_conn;
  free_request(ld, lr);
  free_connection(ld, lc, Release::kReference, Unbind::kSend);
}

// Abandons the children of request `msgid` first, newest first; each frees
// itself.  Returns the request again (the tree may change while an abandon is
// written), or null when it went meanwhile.
LDAPRequest* abandon_children(LDAP* ld, int origid, int msgid, LDAPRequest* lr,
                              LDAPControl** sctrls, LDAPControl** cctrls) REQUIRES(ld->ld_mutex) {
  while (lr != nullptr && lr->rq_child != nullptr) {
    LDAPRequest* child = lr->rq_child;
    (void)do_abandon(ld, origid, child->rq_msgid, sctrls, cctrls);
    lr = find_request(ld, msgid);
    if (lr != nullptr && lr->rq_child == child) break;
  }
  return lr;
}

// Encodes and writes the AbandonRequest for `msgid` on the connection of
// `lr` (the default connection when there is no record).  Failures go to
// `fail`; returns kHandleGone when the handle was unbound while the write
// waited, else 0.
template <typename Fail>
int send_abandon(LDAP* ld, LDAPRequest* lr, int msgid, LDAPControl** sctrls, Fail&& fail)
    REQUIRES(ld->ld_mutex) {
  Stream* sb = lr != nullptr ? connection_stream(lr->rq_conn) : ld->ld_stream;
  bool connected = lr != nullptr ? connection_open(lr->rq_conn)
                                 : ld->ld_defconn != nullptr && connection_open(ld->ld_defconn);
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) {
    fail(LDAP_NO_MEMORY);
    return 0;
  }
  int rc = 0;
  int id = ++ld->ld_msgid;
  if (ber_printf(ber, "{iti", id, LDAP_REQ_ABANDON, msgid) == -1 ||
      put_ctrls_into_ber(ber, sctrls) != 0 || ber_printf(ber, "}") == -1) {
    fail(LDAP_ENCODING_ERROR);
  } else if (connected && sb != nullptr) {
    // The request may complete and release its connection while the write
    // waits without ld_mutex: keep the stream alive meanwhile.
    LDAPConn* pinned = lr != nullptr ? lr->rq_conn : nullptr;
    if (pinned != nullptr) pin_connection(pinned);
    int wrc = write_abandon(ld, sb, ber);
    if (wrc == kHandleGone) {
      rc = kHandleGone;  // the connection went with the session
    } else {
      // ld_mutex has been held since write_abandon took it again.
      if (wrc != 0) fail(ld->ld_errno != LDAP_SUCCESS ? ld->ld_errno : LDAP_LOCAL_ERROR);
      if (pinned != nullptr) unpin_connection(ld, pinned);
    }
  }
  ber_free(ber, 1);
  return rc;
}

}  // namespace

int do_abandon(LDAP* ld, int origid, int msgid, LDAPControl** sctrls, LDAPControl** cctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "do_abandon origid %d, msgid %d, serverctrls %p, clientctrls %p\n",
             origid, msgid, static_cast<void*>(sctrls), static_cast<void*>(cctrls));
  bool callers = origid == msgid;
  if (callers && verify_and_set_request_controls(ld, &sctrls, &cctrls) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "do_abandon: return(-1), unacceptable controls specified\n");
    return -1;
  }
  LDAPRequest* lr = find_request(ld, msgid);
  if (callers && lr != nullptr && lr->rq_parent != nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_TRC_FLOW,
               "do_abandon: return(-1), msgid %d, API caller cannot abandon child requests\n",
               msgid);
    return -1;
  }
  lr = abandon_children(ld, origid, msgid, lr, sctrls, cctrls);

  // The code of the first failure, kept here rather than in ld_errno:
  // writing the abandon (and unbinding a connection left unused) releases
  // ld_mutex, and the calls of other threads reset ld_errno meanwhile.
  int err = LDAP_SUCCESS;
  auto fail = [&err](int code) {
    if (err == LDAP_SUCCESS) err = code;
  };
  bool send = lr == nullptr || ((lr->rq_state & LDAP_REQST_INPROGRESS) &&
                                !(lr->rq_state & LDAP_REQST_RESULTRECEIVED));
  if (callers && ldap_msgdelete_direct(ld, msgid) == 0) {
    // The complete result was already here: the server is done with it.
    if (lr != nullptr) forget_request(ld, lr);
    ld->ld_errno = LDAP_SUCCESS;
    LDAP_TRACE(LDAP_TRC_FLOW,
               "do_abandon: return(0), msgid %d, abandon not sent to server, request already "
               "completed\n",
               msgid);
    return 0;
  }

  if (send) {
    if (send_abandon(ld, lr, msgid, sctrls, fail) == kHandleGone) return -1;
    // The request may have gone while the main lock was released.
    lr = find_request(ld, msgid);
  }
  if (lr != nullptr) forget_request(ld, lr);

  if (!add_abandoned(ld, msgid)) fail(LDAP_NO_MEMORY);
  ld->ld_errno = err;
  int rc = err == LDAP_SUCCESS ? 0 : -1;
  LDAP_TRACE(LDAP_TRC_FLOW, "do_abandon: done, return(%d), msgid %d\n", rc, msgid);
  return rc;
}

LDAP_API int ldap_abandon(LDAP* ld, int msgid) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon %d\n", msgid);
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon_direct %d\n", msgid);
    return do_abandon(ld, msgid, msgid, nullptr, nullptr);
  });
}

LDAP_API int ldap_abandon_ext(LDAP* ld, int msgid, LDAPControl** serverctrls,
                              LDAPControl** clientctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_abandon_ext %d\n", msgid);
  return ldap_locked<int>(ld, LDAP_LOCAL_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    (void)do_abandon(ld, msgid, msgid, serverctrls, clientctrls);
    return static_cast<int>(ld->ld_errno);
  });
}
