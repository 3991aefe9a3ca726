// The dispatch of requests: the elements they are encoded in, the tree of
// outstanding requests (a request and the referral requests and automatic
// binds made for it), the choice of a connection for each, and its writing.
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ldap_plugin.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"

// ---- Elements bound to a session ---------------------------------------------

void ldap_bind_ber_to_session(LDAP* ld, BerElement* ber) {
  ber_set_session_options(ber, ld->ld_ber_options, ld->ld_utf8, ld->ld_version);
}

BerElement* alloc_ber_with_options(LDAP* ld) {
  if (LDAP_TRACE_ON(LDAP_TRC_DUMP)) {
    ldap_trace_dump(ld, static_cast<long>(sizeof(*ld)), "ld dump: alloc_ber_with_options");
    ldap_dump_handle_direct(ld);
  }
  BerElement* ber = ber_alloc_with_session_options(ld->ld_ber_options, ld->ld_utf8, ld->ld_version);
  if (ber == nullptr) ld->ld_errno = LDAP_NO_MEMORY;
  return ber;
}

// ---- The request tree ----------------------------------------------------------

namespace {

const char* bind_name(BindMode bind) {
  switch (bind) {
    case BindMode::kSynchronous:
      return "SYNCHRONOUS";
    case BindMode::kAsynchronous:
      return "ASYNCHRONOUS";
    default:
      return "NONE";
  }
}

}  // namespace

const struct ldap_call kNoCall;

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
  return send_server_request(ld, ber, ld->ld_msgid, nullptr, nullptr, nullptr, BindMode::kNone,
                             call);
}

int send_server_request(LDAP* ld, BerElement* ber, int msgid, LDAPRequest* parent,
                        LDAPServer* srvlist, LDAPConn* lc, BindMode bind,
                        const struct ldap_call& call) {
  LDAP_TRACE(LDAP_TRC_FLOW, "send_server_request: msgid=%d, bind=%s\n", msgid, bind_name(bind));
  ld->ld_errno = LDAP_SUCCESS;
  if (lc == nullptr) {
    if (srvlist != nullptr) {
      lc = find_connection(ld, srvlist, ServerMatch::kAnyServer);
      if (lc != nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "send_server_request: connection found, setting bind=NONE\n");
        bind = BindMode::kNone;
      } else {
        lc = new_connection(ld, &srvlist, ConnStream::kOwn, ConnOpen::kConnect, call);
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
    free_connection(ld, lc, Release::kReference, Unbind::kNo);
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
  if (bind == BindMode::kSynchronous || bind == BindMode::kAsynchronous) {
    bindid = bind_connection(ld, lc, bind, call);
    // Writing the bind (and a synchronous bind's wait) may release ld_mutex:
    // another thread may have abandoned the request tree meanwhile, which
    // freed `lr` and released its connection reference.  Ids are never
    // reused.
    if (find_request(ld, msgid) == nullptr) {
      if (bindid >= 1 && bind == BindMode::kAsynchronous) {
        LDAPRequest* bindreq = find_request(ld, bindid);
        if (bindreq != nullptr && bindreq->rq_parent == nullptr) {
          LDAPConn* bc = bindreq->rq_conn;
          free_request(ld, bindreq);
          free_connection(ld, bc, Release::kReference, Unbind::kSend);
        }
      }
      ld->ld_errno = LDAP_SERVER_DOWN;
      return -1;
    }
    if (bindid == -1) {
      free_request(ld, lr);
      free_connection(ld, lc, Release::kReference, Unbind::kNo);
      return -1;
    }
  }

  if (!(bind == BindMode::kAsynchronous && bindid >= 1)) {
    if (flush_request(ld, lr) == -1) return -1;
    ld->ld_errno = LDAP_SUCCESS;
    return msgid;
  }

  // The automatic bind is outstanding: the request waits under it as its
  // parent and is written when the bind result arrives.
  LDAPRequest* bindreq = find_request(ld, bindid);
  if (bindreq == nullptr || bindreq->rq_parent != nullptr) {
    free_request(ld, lr);
    free_connection(ld, lc, Release::kReference, Unbind::kNo);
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

// A write on `sb` failed: when the server ended the connection with a TLS
// alert against this client, ld_errno says so (116) instead of 81.
void secure_refusal(LDAP* ld, Stream* sb) REQUIRES(ld->ld_mutex) {
  int refused = ldap_secure_layer()->failure(ld, sb);
  if (refused != 0) ld->ld_errno = refused;
}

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
    free_connection(ld, lc, Release::kReference, Unbind::kNo);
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
      secure_refusal(ld, sb);
      break;
    case WriteOutcome::kWaitFailed:
      // The wait failed: the connection is gone (a server that refused this
      // client over TLS said why).
      if (ld->ld_errno != LDAP_NO_MEMORY) secure_refusal(ld, sb);
      break;
    default:
      // A lock failed (ld_errno 82); the connection is of no use for this
      // request.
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
  return send_server_request(ld, ber, msgid, nullptr, nullptr, lc, BindMode::kNone);
}

}  // namespace

int bind_connection(LDAP* ld, LDAPConn* lc, BindMode bind, const struct ldap_call& call) {
  LDAP_TRACE(LDAP_TRC_FLOW, "bind_connection: lc=%p, bind=%d\n", static_cast<void*>(lc),
             static_cast<int>(bind));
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
      if (bind == BindMode::kAsynchronous) {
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
    if (bind == BindMode::kAsynchronous || id == -1) {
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
    if (lc != nullptr) free_connection(ld, lc, Release::kReference, Unbind::kNo);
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

void free_all_requests(LDAP* ld) {
  while (ld->ld_requests != nullptr) free_request(ld, ld->ld_requests);
}

int send_request_for_url(LDAP* ld, BerElement* ber, const LDAPURLDesc* lud) {
  LDAPServer* srv = nullptr;
  if (lud->lud_host != nullptr || lud->lud_port != 0) {
    const char* host = lud->lud_host != nullptr ? lud->lud_host : ld->ld_defhost;
    char* name = host != nullptr ? ldap_int_strdup(host) : nullptr;
    if (host == nullptr || name != nullptr) {
      srv = make_server(name, lud->lud_host != nullptr ? lud->lud_port : ld->ld_defport);
    }
    if (srv == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      free_request_ber(ber);
      return -1;
    }
  }
  return send_server_request(ld, ber, ld->ld_msgid, nullptr, srv, nullptr, BindMode::kSynchronous);
}
// ---- Dumps -----------------------------------------------------------------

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
