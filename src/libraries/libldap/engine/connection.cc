// The connections of a session: the reference-counted connection list, the
// server lists they are opened from, and what the rest of the engine may
// ask of a connection.
#include "src/libraries/libldap/engine/connection.h"

#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <atomic>

#include "ldap_plugin.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// The session's own stream (the default connection's).
Stream* session_stream(LDAP* ld) REQUIRES(ld->ld_mutex) { return ld->ld_stream; }

char* dup_string(const char* s) { return s != nullptr ? ldap_int_strdup(s) : nullptr; }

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

}  // namespace

void close_stream(LDAP* ld, Stream* sb) {
  int sd = ber_stream_socket(sb);
  mark_select_clear(ld->ld_selectinfo, sd, 0);
  if (ber_stream_secure_connection(sb) != nullptr) ldap_secure_layer()->close_stream(ld, sb);
  if (sd >= 0) close(sd);
  ber_stream_set_socket(sb, -1);
  ber_stream_release_buffer(sb);
}

// ---- Connection references held across a wait --------------------------------

void pin_connection(LDAPConn* lc) { ++lc->cn_refcount; }

void unpin_connection(LDAP* ld, LDAPConn* lc) {
  if (lc->cn_refcount > 1) {
    --lc->cn_refcount;
    return;
  }
  // Everybody else let go during the wait: the last release unbinds it, as
  // the release by the abandoned request would have done.
  free_connection(ld, lc, Release::kReference, Unbind::kSend);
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

LDAPServer* make_server(char* host, int port) {
  auto* srv = static_cast<LDAPServer*>(ldap_int_calloc(1, sizeof(LDAPServer)));
  if (srv == nullptr) {
    free(host);
    return nullptr;
  }
  srv->srv_host = host;
  srv->srv_port = port;
  return srv;
}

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
  LDAPConn* lc = new_connection(ld, &list, ConnStream::kSession, ConnOpen::kConnect);
  free_servers(list);
  if (lc == nullptr) return -1;
  ld->ld_defconn = lc;
  ++lc->cn_refcount;  // the session's own reference
  ld->ld_connected = 1;
  // The name a later StartTLS must find in the server's certificate.
  if (ldap_replace_string(&ld->ld_defconn_host, ld->ld_host) != 0 ||
      ldap_replace_string(&ld->ld_defconn_domain, ld->ld_host_domain) != 0) {
    free_connection(ld, lc, Release::kForced, Unbind::kNo);
    ld->ld_connected = 0;
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  return 0;
}

LDAPConn* new_connection(LDAP* ld, LDAPServer** srvlistp, ConnStream stream, ConnOpen open,
                         const struct ldap_call& call) {
  bool use_ldsb = stream == ConnStream::kSession;
  bool connect = open == ConnOpen::kConnect;
  LDAP_TRACE(LDAP_TRC_FLOW, "new_connection: connect=%d\n", connect ? 1 : 0);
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
        // The host it reached, and its located domain when the host came
        // from the session's located list.
        int rc = ldap_secure_layer()->secure_stream(ld, sb, ld->ld_host, ld->ld_host_domain);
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
      LDAP_TRACE(LDAP_TRC_ERROR, "new_connection: ld_errno = %d - return(NULL)\n",
                 static_cast<int>(ld->ld_errno));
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

LDAPConn* find_connection(LDAP* ld, LDAPServer* srvlist, ServerMatch match) {
  if (srvlist == nullptr) return nullptr;
  bool any = match == ServerMatch::kAnyServer;
  LDAP_TRACE(LDAP_TRC_FLOW, "find_connection: %s:%d%s, any=%d\n",
             srvlist->srv_host != nullptr ? srvlist->srv_host : "(null)", srvlist->srv_port,
             srvlist->srv_next != nullptr ? " (first in chain of servers)" : "", any ? 1 : 0);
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

// ---- The seam of the SSL layer -----------------------------------------------

namespace {

std::atomic<const struct ldap_secure_seam*> g_secure_layer{&ldap_ssl_seam};

}  // namespace

const struct ldap_secure_seam* ldap_secure_layer(void) {
  return g_secure_layer.load(std::memory_order_acquire);
}

const struct ldap_secure_seam* ldap_install_secure_layer(const struct ldap_secure_seam* seam) {
  return g_secure_layer.exchange(seam, std::memory_order_acq_rel);
}

bool ldap_session_has_secure_connection(LDAP* ld) {
  for (LDAPConn* c = ld->ld_conns; c != nullptr; c = c->cn_next) {
    if (c->cn_stream != nullptr && ber_stream_secure_connection(c->cn_stream) != nullptr) {
      return true;
    }
  }
  return false;
}

void free_connection(LDAP* ld, LDAPConn* lc, Release release, Unbind unbind) {
  if (lc == nullptr) return;
  LDAP_TRACE(LDAP_TRC_FLOW, "free_connection: lc=%p, force=%d, unbind=%d\n", static_cast<void*>(lc),
             release == Release::kForced ? 1 : 0, unbind != Unbind::kNo ? 1 : 0);
  if (release == Release::kReference) {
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
      if (unbind == Unbind::kSend) (void)send_unbind(ld, sb);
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
    if (unbind == Unbind::kIfWritableNow) {
      (void)send_unbind(ld, sb, nullptr, WriteWait::kWritableNow);
    } else if (unbind == Unbind::kSend) {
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

// ---- What the rest of the engine may ask of a connection -------------------

Stream* connection_stream(const LDAPConn* lc) { return lc->cn_stream; }

bool connection_open(const LDAPConn* lc) { return lc->cn_state == LDAP_CONNST_CONNECTED; }

const char* connection_host(const LDAPConn* lc) {
  return lc->cn_server != nullptr ? lc->cn_server->srv_host : nullptr;
}

void connection_lost(LDAP* ld, LDAPConn* lc) {
  if (lc->cn_stream != nullptr) close_stream(ld, lc->cn_stream);
  lc->cn_state = 0;
}

bool connection_listed(LDAP* ld, const LDAPConn* lc) {
  for (LDAPConn* c = ld->ld_conns; c != nullptr && lc != nullptr; c = c->cn_next) {
    if (c == lc) return true;
  }
  return false;
}

void connection_end_run(LDAPConn* lc) {
  lc->cn_run_start_ns = 0;
  lc->cn_run_bytes = 0;
  if (lc->cn_paced) connection_end_pacing(lc);
  lc->cn_paced = false;
  lc->cn_pace_decided = false;
  lc->cn_draining = false;
  lc->cn_drain_bytes = 0;
}

void connection_note_message(LDAPConn* lc, int type) {
  if (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE) {
    if (lc->cn_run_start_ns != 0 || lc->cn_paced) connection_end_run(lc);
    return;
  }
  if (lc->cn_run_start_ns != 0) return;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  lc->cn_run_start_ns = static_cast<long long>(now.tv_sec) * 1000000000LL + now.tv_nsec;
  lc->cn_run_bytes = 0;
}

void connection_keep_sasl_block(LDAPConn* lc, void* block) {
  ldap_plugin_block_free(static_cast<LDAPPluginBlock*>(lc->cn_sasl_ctx));
  lc->cn_sasl_ctx = block;
}

// Every open connection gets its unbind first: freeing the requests drops the
// last reference of a referral connection and closes it silently.
void unbind_connections(LDAP* ld, LDAPControl** ctrls) {
  for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
    if (lc->cn_state == LDAP_CONNST_CONNECTED && lc->cn_stream != nullptr) {
      (void)send_unbind(ld, lc->cn_stream, ctrls);
    }
  }
}

void shut_down_sockets(LDAP* ld) {
  for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
    int sd = lc->cn_stream != nullptr ? ber_stream_socket(lc->cn_stream) : -1;
    if (sd >= 0) (void)shutdown(sd, SHUT_RDWR);
  }
}

void free_all_connections(LDAP* ld) {
  // The SASL plug-in context of the default connection is disposed of first
  // (the others go with their connections below).
  if (ld->ld_defconn != nullptr) connection_keep_sasl_block(ld->ld_defconn, nullptr);
  ldap_plugin_block_free(static_cast<LDAPPluginBlock*>(ld->ld_sasl_pending_ctx));
  ld->ld_sasl_pending_ctx = nullptr;
  while (ld->ld_conns != nullptr) free_connection(ld, ld->ld_conns, Release::kForced, Unbind::kNo);
}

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
