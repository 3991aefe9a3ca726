// Connections of a session and the dispatch of requests: the reference-
// counted connection list, the tree of outstanding requests (a request and
// the referral requests made for it), and the writing of a request without
// holding the session's main lock while the socket is not writable.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/ldap-int.h"
#include "src/libraries/libldap/plugin.h"
#include "src/libraries/libldap/request-int.h"

namespace {

// The session's own stream (the default connection's).
Stream* session_stream(LDAP* ld) { return (Stream*)ld->ld_stream; }

const char* bind_name(int bind) {
  switch (bind) {
    case LDAP_BIND_SYNCHRONOUS:
      return "SYNCHRONOUS";
    case LDAP_BIND_ASYNCHRONOUS:
      return "ASYNCHRONOUS";
    default:
      return "NONE";
  }
}

char* dup_string(const char* s) { return s != nullptr ? ldap_int_strdup(s) : nullptr; }

}  // namespace

const struct ldap_call kNoCall;

void close_stream(LDAP* ld, Stream* sb) {
  int sd = ber_stream_socket(sb);
  mark_select_clear(ld->ld_selectinfo, sd, 0);
  if (ber_stream_secure_connection(sb) != nullptr && ldap_close_secure_stream_hook != nullptr) {
    ldap_close_secure_stream_hook(ld, sb);
  }
  if (sd >= 0) close(sd);
  ber_stream_set_socket(sb, -1);
  ber_stream_release_buffer(sb);
}

namespace {

// The protocol operation tag of an encoded request (0 when it cannot be
// read): LDAPMessage SEQUENCE, messageID INTEGER, then the operation's tag.
// Read from the first byte on a peek copy: no allocation, so a request is
// always recognised on its way out.
int request_op(const BerElement* ber) {
  if (ber == nullptr) return 0;
  return ber_peek(ber, [](BerElement* copy) -> int {
    ber_rewind(copy);
    ber_len_t len = 0;
    if (ber_skip_tag(copy, &len) != LDAP_TAG_MESSAGE) return 0;
    if (ber_peek_tag(copy, &len) != LDAP_TAG_MSGID || ber_skip_element(copy) != 0) return 0;
    ber_tag_t tag = ber_peek_tag(copy, &len);
    return tag == LBER_ERROR || tag > 0xFFu ? 0 : static_cast<int>(tag);
  });
}

// Whether an encoded request is a BindRequest, whose simple password or SASL
// credentials are in the buffer.
bool is_bind_request(const BerElement* ber) { return request_op(ber) == LDAP_REQ_BIND; }

// Frees a request element; a bind request's buffer is wiped first so that
// the password does not linger in freed memory.
void free_request_ber(BerElement* ber) {
  if (ber == nullptr) return;
  if (is_bind_request(ber)) {
    ber_free_wiped(ber);
    return;
  }
  ber_free(ber, 1);
}

// Inserts `lr` as the newest member of the sibling list whose head is *head.
void link_newest(LDAPRequest** head, LDAPRequest* lr) {
  lr->rq_newer = nullptr;
  lr->rq_older = *head;
  if (*head != nullptr) (*head)->rq_newer = lr;
  *head = lr;
}

void unlink_request(LDAP* ld, LDAPRequest* lr) {
  LDAPRequest** head = lr->rq_parent != nullptr ? &lr->rq_parent->rq_child : &ld->ld_requests;
  if (lr->rq_newer != nullptr) {
    lr->rq_newer->rq_older = lr->rq_older;
  } else if (*head == lr) {
    *head = lr->rq_older;
  }
  if (lr->rq_older != nullptr) lr->rq_older->rq_newer = lr->rq_newer;
  lr->rq_newer = lr->rq_older = nullptr;
}

LDAPRequest* find_in_tree(LDAPRequest* lr, int msgid) {
  for (; lr != nullptr; lr = lr->rq_older) {
    if (lr->rq_msgid == msgid) return lr;
    LDAPRequest* found = find_in_tree(lr->rq_child, msgid);
    if (found != nullptr) return found;
  }
  return nullptr;
}

const char* state_name(int state) {
  switch (state) {
    case LDAP_CONNST_NEEDSOCKET:
      return "NeedSocket";
    case LDAP_CONNST_CONNECTING:
      return "Connecting";
    case LDAP_CONNST_CONNECTED:
      return "Connected";
    default:
      return "Unknown";
  }
}

void dump_request_tree(LDAPRequest* lr) {
  for (; lr != nullptr; lr = lr->rq_older) {
    int s = lr->rq_state;
    ldap_trace(LDAP_TRC_ALL, " * msgid %d,  origid %d, status: %s%s%s%s%s%s\n", lr->rq_msgid,
               lr->rq_origid, (s & LDAP_REQST_INPROGRESS) ? "InProgress    " : "",
               (s & LDAP_REQST_CHASINGREFS) ? "ChasingRefs   " : "",
               (s & LDAP_REQST_NOTCONNECTED) ? "NotConnected  " : "",
               (s & LDAP_REQST_WRITING) ? "Writing       " : "",
               (s & LDAP_REQST_AUTOMATICBIND) ? "AutomaticBind " : "",
               (s & LDAP_REQST_RESULTRECEIVED) ? "ResultReceived" : "");
    ldap_trace(LDAP_TRC_ALL, "   outstanding referrals %d, parent count %d\n",
               lr->rq_pending_children,
               lr->rq_parent != nullptr ? lr->rq_parent->rq_pending_children : 0);
    dump_request_tree(lr->rq_child);
  }
}

}  // namespace

// ---- Connection references held across a wait --------------------------------

void pin_connection(LDAPConn* lc) { ++lc->cn_refcount; }

void unpin_connection(LDAP* ld, LDAPConn* lc) {
  if (lc->cn_refcount > 1) {
    --lc->cn_refcount;
    return;
  }
  // Everybody else let go during the wait: the last release unbinds it, as
  // the release by the abandoned request would have done.
  free_connection(ld, lc, 0, 1);
}

void pin_for_reader(LDAPConn* lc) {
  pin_connection(lc);
  lc->cn_reader = true;
}

void unpin_for_reader(LDAP* ld, LDAPConn* lc) {
  lc->cn_reader = false;
  if (!lc->cn_released) {
    unpin_connection(ld, lc);
    return;
  }
  // Freed while the reader filled it: what free_connection left is done now.
  Stream* sb = lc->cn_stream;
  if (sb != nullptr) {
    close_stream(ld, sb);
    if (sb != session_stream(ld)) ber_stream_free(sb);
  }
  free(lc);
}

// ---- Server lists ----------------------------------------------------------

void free_servers(LDAPServer* srv) {
  while (srv != nullptr) {
    LDAPServer* next = srv->srv_next;
    free(srv->srv_host);
    free(srv);
    srv = next;
  }
}

// ---- Connections -----------------------------------------------------------

int open_default_connection(LDAP* ld) {
  LDAP_TRACE(LDAP_TRC_FLOW, "open_default_connection\n");
  auto* srv = static_cast<LDAPServer*>(ldap_int_calloc(1, sizeof(LDAPServer)));
  if (srv == nullptr ||
      (ld->ld_defhost != nullptr && (srv->srv_host = dup_string(ld->ld_defhost)) == nullptr)) {
    free(srv);
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  srv->srv_port = ld->ld_defport;
  LDAPServer* list = srv;
  LDAPConn* lc = new_connection(ld, &list, 1, 1);
  free_servers(list);
  if (lc == nullptr) return -1;
  ld->ld_defconn = lc;
  ++lc->cn_refcount;  // the session's own reference
  ld->ld_connected = 1;
  // The name a later StartTLS must find in the server's certificate.
  if (ldap_replace_string(&ld->ld_defconn_host, ld->ld_host) != 0) {
    free_connection(ld, lc, 1, 0);
    ld->ld_connected = 0;
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  return 0;
}

LDAPConn* new_connection(LDAP* ld, LDAPServer** srvlistp, int use_ldsb, int connect,
                         const struct ldap_call& call) {
  LDAP_TRACE(LDAP_TRC_FLOW, "new_connection: connect=%d\n", connect);
  if (connect && (srvlistp == nullptr || *srvlistp == nullptr)) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_TRC_FLOW, "new_connection: LDAP_PARAM_ERROR - return(NULL)\n");
    return nullptr;
  }
  auto* lc = static_cast<LDAPConn*>(ldap_int_calloc(1, sizeof(LDAPConn)));
  Stream* sb = nullptr;
  if (lc != nullptr) sb = use_ldsb ? session_stream(ld) : ber_stream_new(-1);
  if (lc == nullptr || sb == nullptr) {
    free(lc);
    ld->ld_errno = LDAP_NO_MEMORY;
    LDAP_TRACE(LDAP_TRC_FLOW, "new_connection: LDAP_NO_MEMORY - return(NULL)\n");
    return nullptr;
  }
  lc->cn_stream = sb;
  lc->cn_sasl_ctx = ld->ld_sasl_pending_ctx;
  ld->ld_sasl_pending_ctx = nullptr;

  if (connect) {
    LDAPServer* prev = nullptr;
    LDAPServer* srv = *srvlistp;
    for (; srv != nullptr; prev = srv, srv = srv->srv_next) {
      if (open_ldap_connection(ld, sb, srv->srv_host, srv->srv_port, call.Deadline()) != 0)
        continue;
      // A referral connection of a session whose default connection runs SSL
      // is secured too, even when the session flag is not set.
      Stream* def = ld->ld_defconn != nullptr ? ld->ld_defconn->cn_stream : nullptr;
      if (!use_ldsb && def != nullptr && ber_stream_secure_connection(def) != nullptr &&
          !ld->sslInUse) {
        int rc = ldap_secure_stream_hook != nullptr ? ldap_secure_stream_hook(ld, sb, srv->srv_host)
                                                    : LDAP_SSL_NOT_AVAILABLE;
        if (rc != LDAP_SUCCESS) {
          ld->ld_errno = rc;
          close(ber_stream_socket(sb));
          ber_stream_set_socket(sb, -1);
          continue;
        }
      }
      break;
    }
    if (srv == nullptr) {
      if (!use_ldsb) ber_stream_free(sb);
      ld->ld_sasl_pending_ctx = lc->cn_sasl_ctx;
      free(lc);
      LDAP_TRACE(LDAP_TRC_ERROR, "new_connection: ld_errno = %d - return(NULL)\n", ld->ld_errno);
      return nullptr;
    }
    if (prev == nullptr) {
      *srvlistp = srv->srv_next;
    } else {
      prev->srv_next = srv->srv_next;
    }
    srv->srv_next = nullptr;
    lc->cn_server = srv;
  }
  lc->cn_state = LDAP_CONNST_CONNECTED;
  lc->cn_lastused = time(nullptr);
  lc->cn_next = ld->ld_conns;
  ld->ld_conns = lc;
  LDAP_TRACE(LDAP_TRC_FLOW, "new_connection: successful - return(lc=%p)\n", static_cast<void*>(lc));
  return lc;
}

LDAPConn* find_connection(LDAP* ld, LDAPServer* srvlist, int any) {
  if (srvlist == nullptr) return nullptr;
  LDAP_TRACE(LDAP_TRC_FLOW, "find_connection: %s:%d%s, any=%d\n",
             srvlist->srv_host != nullptr ? srvlist->srv_host : "(null)", srvlist->srv_port,
             srvlist->srv_next != nullptr ? " (first in chain of servers)" : "", any);
  for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
    LDAPServer* cs = lc->cn_server;
    if (cs == nullptr || cs->srv_host == nullptr) continue;
    for (LDAPServer* srv = srvlist; srv != nullptr; srv = any ? srv->srv_next : nullptr) {
      if (srv->srv_host != nullptr && strcasecmp(srv->srv_host, cs->srv_host) == 0 &&
          srv->srv_port == cs->srv_port) {
        LDAP_TRACE(LDAP_TRC_FLOW, "find_connection: successful - return(lc=%p)\n",
                   static_cast<void*>(lc));
        return lc;
      }
    }
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "find_connection: not found - return(NULL)\n");
  return nullptr;
}

void use_connection(LDAP* ld, LDAPConn* lc) {
  ++lc->cn_refcount;
  lc->cn_lastused = time(nullptr);
  LDAP_TRACE(LDAP_TRC_FLOW, "use_connection: lc=%p, new refcount=%d\n", static_cast<void*>(lc),
             lc->cn_refcount);
}

void (*ldap_close_secure_stream_hook)(LDAP* ld, Stream* sb) = nullptr;

void free_connection(LDAP* ld, LDAPConn* lc, int force, int unbind) {
  if (lc == nullptr) return;
  LDAP_TRACE(LDAP_TRC_FLOW, "free_connection: lc=%p, force=%d, unbind=%d\n", static_cast<void*>(lc),
             force, unbind);
  if (!force) {
    --lc->cn_refcount;
    if (lc->cn_refcount >= 1) {
      lc->cn_lastused = time(nullptr);
      LDAP_TRACE(LDAP_TRC_FLOW, "free_connection: lc=%p, not freed, refcnt %d\n",
                 static_cast<void*>(lc), lc->cn_refcount);
      return;
    }
  }
  Stream* sb = lc->cn_stream;
  // Out of the list first: the unbind below releases ld_mutex while it
  // waits, and no other thread may pick this connection up meanwhile (a
  // referral to the same server, a reader polling it, a request sent on
  // the default connection).
  for (LDAPConn** pp = &ld->ld_conns; *pp != nullptr; pp = &(*pp)->cn_next) {
    if (*pp == lc) {
      *pp = lc->cn_next;
      break;
    }
  }
  lc->cn_next = nullptr;
  bool was_default = ld->ld_defconn == lc;
  if (was_default) ld->ld_defconn = nullptr;
  if (lc->cn_reader && !ldap_reader_stopped(ld->ld_selectinfo)) {
    // The reader may be filling the stream without ld_mutex: the socket is
    // shut down to end its wait, and it frees the rest (unpin_for_reader).
    if (lc->cn_state == LDAP_CONNST_CONNECTED && sb != nullptr) {
      if (unbind == 1) (void)send_unbind(ld, sb);
      int sd = ber_stream_socket(sb);
      if (sd >= 0) (void)shutdown(sd, SHUT_RDWR);
    }
    lc->cn_state = 0;
    lc->cn_released = true;
    free_servers(lc->cn_server);
    lc->cn_server = nullptr;
    ldap_plugin_block_free(static_cast<LDAPPluginBlock*>(lc->cn_sasl_ctx));
    lc->cn_sasl_ctx = nullptr;
    LDAP_TRACE(LDAP_TRC_FLOW, "free_connection: lc=%p, actually freed\n", static_cast<void*>(lc));
    return;
  }
  if (lc->cn_state == LDAP_CONNST_CONNECTED && sb != nullptr) {
    if (unbind == LDAP_UNBIND_IF_WRITABLE) {
      (void)send_unbind(ld, sb, nullptr, WriteWait::kWritableNow);
    } else if (unbind) {
      (void)send_unbind(ld, sb);
    }
    close_stream(ld, sb);
  }
  lc->cn_state = 0;
  free_servers(lc->cn_server);
  if (sb != nullptr && sb != session_stream(ld)) ber_stream_free(sb);
  // The parameter block of the SASL bind made on this connection goes with it.
  ldap_plugin_block_free(static_cast<LDAPPluginBlock*>(lc->cn_sasl_ctx));
  lc->cn_sasl_ctx = nullptr;
  LDAP_TRACE(LDAP_TRC_FLOW, "free_connection: lc=%p, actually freed\n", static_cast<void*>(lc));
  // Later requests without a connection of their own fail with 81 rather
  // than use a connection that is gone.
  if (was_default || ld->ld_defconn == lc) ld->ld_defconn = nullptr;
  free(lc);
}

// ---- Requests ----------------------------------------------------------------

int send_initial_request(LDAP* ld, unsigned long msgtype, const char* dn, BerElement* ber,
                         const struct ldap_call& call) {
  (void)msgtype;
  (void)dn;
  LDAP_TRACE(LDAP_TRC_FLOW, "send_initial_request\n");
  if (call.target == nullptr && !ld->ld_connected && open_default_connection(ld) != 0) {
    free_request_ber(ber);
    return -1;
  }
  return send_server_request(ld, ber, ld->ld_msgid, nullptr, nullptr, nullptr, LDAP_BIND_NONE,
                             call);
}

int send_server_request(LDAP* ld, BerElement* ber, int msgid, LDAPRequest* parent,
                        LDAPServer* srvlist, LDAPConn* lc, int bind, const struct ldap_call& call) {
  LDAP_TRACE(LDAP_TRC_FLOW, "send_server_request: msgid=%d, bind=%s\n", msgid, bind_name(bind));
  ld->ld_errno = LDAP_SUCCESS;
  if (lc == nullptr) {
    if (srvlist != nullptr) {
      lc = find_connection(ld, srvlist, 1);
      if (lc != nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "send_server_request: connection found, setting bind=NONE\n");
        bind = LDAP_BIND_NONE;
      } else {
        lc = new_connection(ld, &srvlist, 0, 1, call);
      }
    } else {
      lc = call.target != nullptr ? call.target : ld->ld_defconn;
    }
  }
  free_servers(srvlist);

  if (lc == nullptr || lc->cn_state != LDAP_CONNST_CONNECTED) {
    free_request_ber(ber);
    if (ld->ld_errno == LDAP_SUCCESS) ld->ld_errno = LDAP_SERVER_DOWN;
    if (parent != nullptr && parent->rq_res_code == 0) parent->rq_res_code = LDAP_SERVER_DOWN;
    return -1;
  }
  use_connection(ld, lc);

  auto* lr = static_cast<LDAPRequest*>(ldap_int_calloc(1, sizeof(LDAPRequest)));
  if (lr == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    free_connection(ld, lc, 0, 0);
    free_request_ber(ber);
    return -1;
  }
  lr->rq_msgid = msgid;
  lr->rq_state = LDAP_REQST_INPROGRESS;
  lr->rq_res_code = 0;
  lr->rq_ber = ber;
  lr->rq_op = request_op(ber);
  lr->rq_conn = lc;
  lr->rq_own_wait = call.sync_bind;
  if (parent != nullptr) {
    lr->rq_origid = parent->rq_origid;
    lr->rq_hops = parent->rq_hops + 1;
    lr->rq_parent = parent;
    link_newest(&parent->rq_child, lr);
  } else {
    lr->rq_origid = msgid;
    link_newest(&ld->ld_requests, lr);
  }

  int bindid = 0;
  if (bind == LDAP_BIND_SYNCHRONOUS || bind == LDAP_BIND_ASYNCHRONOUS) {
    bindid = bind_connection(ld, lc, bind, call);
    // Writing the bind (and a synchronous bind's wait) may release ld_mutex:
    // another thread may have abandoned the request tree meanwhile, which
    // freed `lr` and released its connection reference.  Ids are never
    // reused.
    if (find_request(ld, msgid) == nullptr) {
      if (bindid >= 1 && bind == LDAP_BIND_ASYNCHRONOUS) {
        LDAPRequest* bindreq = find_request(ld, bindid);
        if (bindreq != nullptr && bindreq->rq_parent == nullptr) {
          LDAPConn* bc = bindreq->rq_conn;
          free_request(ld, bindreq);
          free_connection(ld, bc, 0, 1);
        }
      }
      ld->ld_errno = LDAP_SERVER_DOWN;
      return -1;
    }
    if (bindid == -1) {
      free_request(ld, lr);
      free_connection(ld, lc, 0, 0);
      return -1;
    }
  }

  if (!(bind == LDAP_BIND_ASYNCHRONOUS && bindid >= 1)) {
    if (flush_request(ld, lr) == -1) return -1;
    ld->ld_errno = LDAP_SUCCESS;
    return msgid;
  }

  // The automatic bind is outstanding: the request waits under it as its
  // parent and is written when the bind result arrives.
  LDAPRequest* bindreq = find_request(ld, bindid);
  if (bindreq == nullptr || bindreq->rq_parent != nullptr) {
    free_request(ld, lr);
    free_connection(ld, lc, 0, 0);
    return -1;
  }
  unlink_request(ld, bindreq);
  bindreq->rq_parent = lr;
  bindreq->rq_origid = lr->rq_origid;
  bindreq->rq_hops = lr->rq_hops + 1;
  bindreq->rq_state |= LDAP_REQST_AUTOMATICBIND;
  link_newest(&lr->rq_child, bindreq);
  ++lr->rq_pending_children;
  return msgid;
}

namespace {

// What flush_request asks the write once it waited without ld_mutex.
struct FlushTarget {
  int msgid;
  LDAPRequest* lr;
};

// The request is still recorded (it may have been abandoned, and freed
// with its element, during the wait).
bool request_still_there(LDAP* ld, void* context) REQUIRES(ld->ld_mutex) {
  auto* t = static_cast<FlushTarget*>(context);
  return find_request(ld, t->msgid) == t->lr;
}

}  // namespace

int flush_request(LDAP* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_FLOW, "flush_request: msgid=%d\n", lr->rq_msgid);
  int msgid = lr->rq_msgid;
  LDAPConn* lc = lr->rq_conn;
  Stream* sb = lc->cn_stream;
  // The caller never learns the id of a request that was not written, so a
  // request that fails here is not left behind in the tree.
  auto drop = [ld, msgid, lr, lc]() REQUIRES(ld->ld_mutex) {
    if (find_request(ld, msgid) != lr) return;
    free_request(ld, lr);
    free_connection(ld, lc, 0, 0);
  };
  if (lc->cn_state != LDAP_CONNST_CONNECTED) {
    ld->ld_errno = LDAP_SERVER_DOWN;
    drop();
    return -1;
  }
  // Read once written; the entry is made first, so that running out of
  // memory cannot leave a request written whose answer is never read.
  if (!mark_select(ld->ld_selectinfo, ber_stream_socket(sb), LDAP_SEL_READ | LDAP_SEL_EXCEPT)) {
    ld->ld_errno = LDAP_NO_MEMORY;
    drop();
    return -1;
  }
  // If the write waits without ld_mutex, the request may be abandoned and
  // its connection freed with it: the wait keeps a reference of its own.
  pin_connection(lc);
  FlushTarget target{msgid, lr};
  WriteOutcome outcome = ldap_write_request(ld, sb, lr->rq_ber, 0, WriteWait::kUnbounded,
                                            request_still_there, &target);
  if (outcome == WriteOutcome::kGone) {
    // Unbound meanwhile: the request and its connection went with the
    // session.
    return -1;
  }
  unpin_connection(ld, lc);
  switch (outcome) {
    case WriteOutcome::kWritten:
      // Kept readable from the start so that a referral can re-encode it.
      if (lr->rq_parent == nullptr) ber_reset(lr->rq_ber, 1);
      LDAP_TRACE(LDAP_TRC_ERROR, "flush_request: msgid=%d - return(%d)\n", msgid, 0);
      return 0;
    case WriteOutcome::kWithdrawn:
      ld->ld_errno = LDAP_SERVER_DOWN;
      return -1;
    case WriteOutcome::kWriteFailed:
      LDAP_TRACE(LDAP_TRC_ERROR, "flush_request: msgid=%d, ber_flush failed, return(-1)\n", msgid);
      break;
    default:
      // The wait or a lock failed (ld_errno says which); the connection is
      // of no use for this request.
      break;
  }
  drop();
  return -1;
}

namespace {

// Sends a simple BindRequest (RFC 4511 section 4.2) on `lc`.  The message
// id, or -1 with ld_errno set.
int send_simple_bind_on(LDAP* ld, LDAPConn* lc, const char* dn, const char* passwd)
    REQUIRES(ld->ld_mutex) {
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return -1;
  int msgid = ++ld->ld_msgid;
  if (ber_printf(ber, "{it{ists}}", msgid, static_cast<ber_tag_t>(LDAP_REQ_BIND), ld->ld_version,
                 dn != nullptr ? dn : "", static_cast<ber_tag_t>(LDAP_AUTH_SIMPLE),
                 passwd != nullptr ? passwd : "") == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free_wiped(ber);
    return -1;
  }
  return send_server_request(ld, ber, msgid, nullptr, nullptr, lc, LDAP_BIND_NONE);
}

}  // namespace

int bind_connection(LDAP* ld, LDAPConn* lc, int bind, const struct ldap_call& call) {
  LDAP_TRACE(LDAP_TRC_FLOW, "bind_connection: lc=%p, bind=%d\n", static_cast<void*>(lc), bind);
  char* dn = nullptr;
  char* passwd = nullptr;
  int method = LDAP_AUTH_SIMPLE;
  bool from_callback = false;
  if (ld->ld_rebindproc != nullptr) {
    int rc = ld->ld_rebindproc(ld, &dn, &passwd, &method, 0);
    LDAP_TRACE(LDAP_TRC_FLOW, "bind_connection: rebind proc called, rc=%d\n", rc);
    if (rc != 0) {
      ld->ld_errno = rc;
      return -1;
    }
    from_callback = true;
    if (ld->ld_version >= 3 && method == LDAP_AUTH_SIMPLE && (dn == nullptr || *dn == '\0') &&
        (passwd == nullptr || *passwd == '\0')) {
      LDAP_TRACE(LDAP_TRC_FLOW,
                 "bind_connection: bind suppressed, ld_version >= 3 and ld_rebindproc specified "
                 "anonymous bind\n");
      ld->ld_rebindproc(ld, &dn, &passwd, &method, 1);
      LDAP_TRACE(LDAP_TRC_FLOW, "bind_connection: return( %d )\n", 0);
      return 0;
    }
  } else if (ld->ld_version >= 3) {
    LDAP_TRACE(LDAP_TRC_FLOW,
               "bind_connection: return( 0 ), bind suppressed, ld_version >= 3 and ld_rebindproc "
               "== NULL\n");
    return 0;
  }

  int rc;
  if (ld->ld_auth_method == LDAP_AUTH_METHOD_SASL && ld->ld_sasl_mech != nullptr) {
    // Repeat the session's SASL bind on this connection: through the
    // mechanism's plug-in, synchronously (the plug-in talks to the server
    // itself), or, when it has none, as one protocol SASL bind, which an
    // automatic bind sends without waiting.  The connection is the call's
    // target: other threads' requests still go to the default connection.
    struct berval cred;
    cred.bv_len = passwd != nullptr ? strlen(passwd) : 0;
    cred.bv_val = passwd;
    bool external = strcasecmp(ld->ld_sasl_mech, "EXTERNAL") == 0;
    const char* bind_dn = external ? nullptr : dn;
    const struct berval* bind_cred = external || passwd == nullptr ? nullptr : &cred;
    struct ldap_call on_lc = call;
    on_lc.target = lc;
    on_lc.sync_bind = true;
    rc = ldap_sasl_bind_s_call_plugin(ld, bind_dn, ld->ld_sasl_mech, bind_cred, nullptr, nullptr,
                                      on_lc);
    if (rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION || rc == LDAP_CONF_FILE_NOT_OPENED) {
      if (bind == LDAP_BIND_ASYNCHRONOUS) {
        int msgid = 0;
        on_lc.sync_bind = false;
        rc = ldap_sasl_bind_on(ld, bind_dn, ld->ld_sasl_mech, bind_cred, on_lc, &msgid);
        rc = rc == 0 ? msgid : -1;
      } else {
        rc = ldap_sasl_bind_s_direct(ld, bind_dn, ld->ld_sasl_mech, bind_cred, nullptr, nullptr,
                                     nullptr, &on_lc);
        if (rc != 0) rc = -1;
      }
    } else if (rc != 0) {
      rc = -1;
    }
  } else {
    // A simple bind goes on this connection itself: the wait for its result
    // releases ld_mutex, and requests that other threads send meanwhile
    // still go to the session's own server.
    int id = send_simple_bind_on(ld, lc, dn, passwd);
    if (bind == LDAP_BIND_ASYNCHRONOUS || id == -1) {
      rc = id;
    } else {
      LDAPMessage* res = nullptr;
      if (wait4msg_sync(ld, id, LDAP_MSG_ALL, &res, &call) <= 0 || res == nullptr) {
        ldap_msgfree(res);
        rc = -1;
      } else {
        rc = ldap_result2error_direct(ld, res, 1) != 0 ? -1 : 0;
      }
    }
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "bind_connection: ldap_bind API called, result=%d\n", rc);
  if (from_callback) ld->ld_rebindproc(ld, &dn, &passwd, &method, 1);
  LDAP_TRACE(LDAP_TRC_FLOW, "bind_connection: return( %d )\n", rc);
  return rc;
}

void free_request(LDAP* ld, LDAPRequest* lr) {
  LDAP_TRACE(LDAP_TRC_FLOW, "free_request (origid %d, msgid %d)%s\n", lr->rq_origid, lr->rq_msgid,
             lr->rq_parent != nullptr ? " - child request" : "");
  while (lr->rq_child != nullptr) {
    LDAPRequest* child = lr->rq_child;
    LDAPConn* lc = child->rq_conn;
    free_request(ld, child);
    // The reference a child request holds on its (referral) connection goes
    // with it; the caller releases the reference of `lr` itself.
    if (lc != nullptr) free_connection(ld, lc, 0, 0);
  }
  if (lr->rq_parent != nullptr) {
    --lr->rq_parent->rq_pending_children;
  } else {
    free_chased_list(lr->rq_chased);
    lr->rq_chased = nullptr;
  }
  unlink_request(ld, lr);
  free_request_ber(lr->rq_ber);
  free(lr->rq_res_text);
  free(lr->rq_res_matched);
  free(lr->rq_unfollowed);
  free(lr->rq_reference);
  ldap_controls_free(lr->rq_res_ctrls);
  if (lr->rq_chase != nullptr) free_action(lr->rq_chase);
  free(lr);
}

LDAPRequest* find_request(LDAP* ld, int msgid) { return find_in_tree(ld->ld_requests, msgid); }

// ---- Dumps -----------------------------------------------------------------

void dump_connections(LDAP* ld, LDAPConn* lc, int all) {
  if (!LDAP_TRACE_ON(LDAP_TRC_ALL)) return;
  ldap_trace(LDAP_TRC_ALL, "** Connection%s:\n", all ? "s" : "");
  for (; lc != nullptr; lc = all ? lc->cn_next : nullptr) {
    const char* host = lc->cn_server != nullptr && lc->cn_server->srv_host != nullptr
                           ? lc->cn_server->srv_host
                           : "(null)";
    ldap_trace(LDAP_TRC_ALL, "* host: %s  port: %d%s\n", host,
               lc->cn_server != nullptr ? lc->cn_server->srv_port : 0,
               lc->cn_stream == session_stream(ld) ? "  (default)" : "");
    ldap_trace(LDAP_TRC_ALL, "  refcnt: %d  status: %s\n", lc->cn_refcount,
               state_name(lc->cn_state));
    char when[64];
    struct tm tmv;
    time_t t = lc->cn_lastused;
    if (localtime_r(&t, &tmv) == nullptr || asctime_r(&tmv, when) == nullptr) {
      snprintf(when, sizeof when, "%ld\n", static_cast<long>(t));
    }
    ldap_trace(LDAP_TRC_ALL, "  last used: %s\n", when);
  }
}

void dump_requests_and_responses(LDAP* ld) {
  if (!LDAP_TRACE_ON(LDAP_TRC_ALL)) return;
  ldap_trace(LDAP_TRC_ALL, "** Outstanding Requests:\n");
  if (ld->ld_requests == nullptr) {
    ldap_trace(LDAP_TRC_ALL, "   Empty\n");
  } else {
    dump_request_tree(ld->ld_requests);
  }
  ldap_trace(LDAP_TRC_ALL, "** Response Queue:\n");
  if (ld->ld_responses == nullptr) {
    ldap_trace(LDAP_TRC_ALL, "   Empty\n");
    return;
  }
  for (LDAPMessage* lm = ld->ld_responses; lm != nullptr; lm = lm->msg_next) {
    ldap_trace(LDAP_TRC_ALL, " * msgid %d,  type %d (0x%x)\n", lm->msg_id, lm->msg_type,
               static_cast<unsigned>(lm->msg_type));
    if (lm->msg_chain != nullptr) {
      ldap_trace(LDAP_TRC_ALL, "   chained responses:\n");
      for (LDAPMessage* c = lm->msg_chain; c != nullptr; c = c->msg_chain) {
        ldap_trace(LDAP_TRC_ALL, "  * msgid %d,  type %d (0x%x)\n", c->msg_id, c->msg_type,
                   static_cast<unsigned>(c->msg_type));
      }
    }
  }
}
