// The engine as the operations see it: the per-call context, the message
// record that ldap_result hands out, and the named operations -- send a
// request and learn its id, wait for a result, abandon, close the session.
// The engine's own records stay behind connection.h (the connections and
// the wait record) and request_tree.h (the outstanding requests).
//
// Locking: every function here is called with the session's main lock
// (ld_mutex) held exactly once, unless its comment says otherwise.  Functions
// that wait for the network release ld_mutex around the wait and hold
// ld_requestmutex (writers) or ld_resultmutex (readers) instead; the order is
// always ld_requestmutex / ld_resultmutex first, then ld_mutex.
#ifndef QUARN_LIBLDAP_ENGINE_H
#define QUARN_LIBLDAP_ENGINE_H

#include <stddef.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "lber.h"
#include "ldap.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/session/ldap-int.h"

struct ldap_attr_index;  // attributes of an entry by name (getattr.h)

// What one call into the engine carries down to everything it does on the
// caller's behalf, instead of fields of the shared handle: how long it may
// take, and for a bind made inside another call, the connection it goes to
// and that its answer belongs to its own wait.
struct ldap_call {
  bool has_deadline = false;
  struct timespec deadline = {0, 0};  // monotonic clock
  // The connection a bind made for another request goes to (a referral
  // connection repeating the session's SASL bind); null: the default
  // connection.
  struct ldapconn* target = nullptr;
  // A SASL bind made inside another call (a referral connection's bind, or
  // the protocol bind that stands in for a missing plug-in): the requests it
  // sends are answered to its own wait only, never to a wait for any
  // message on another thread.
  bool sync_bind = false;

  const struct timespec* Deadline() const { return has_deadline ? &deadline : nullptr; }
};

// A call without a deadline, target or bind of its own.
extern const struct ldap_call kNoCall;

// ---- Received messages ----------------------------------------------------

// One received response.  The session's queue (ld_responses) is a list of
// chains linked by msg_next; the messages of one request are linked by
// msg_chain.  The first message of a chain keeps msg_last, the last message
// of its chain, so appending a search entry does not walk the chain.
struct ldapmsg {
  int msg_id;           // id of the top-level request (rq_origid)
  int msg_type;         // protocol tag of the response (LDAP_RES_*)
  BerElement* msg_ber;  // positioned at the protocol operation
  struct ldapmsg* msg_chain;
  struct ldapmsg* msg_next;
  struct ldapmsg* msg_last;  // valid in the first message of a chain only
  // The index of a search entry's attributes by name, built by the first
  // lookup (getattr.h) and then only read; null until then.  Threads that
  // read one message at once may both build it: the first to store it wins.
  // Released by ldap_msgfree.
  std::atomic<struct ldap_attr_index*> msg_attr_index;
  // The answer of a request with rq_own_wait: never handed to a wait for
  // any message (valid in the first message of a chain).
  bool msg_own_wait;
};

// ---- Operations -------------------------------------------------------------

// Sends a request encoded with the session's current message id (ld_msgid),
// on call's target connection when it has one, else on the default
// connection (opened first when needed).  Takes ownership of `ber` in every
// case.  Returns the message id or -1.
int send_initial_request(struct ldap* ld, unsigned long msgtype, const char* dn, BerElement* ber,
                         const struct ldap_call& call = kNoCall) REQUIRES(ld->ld_mutex);

// Sends a request encoded with ld_msgid to the server of an LDAP URL: its
// host and port (a URL with a port only: the session's default host), on a
// connection to it (made, and bound as the session binds its referral
// connections, when there is none yet); a URL with neither goes to the
// default connection.  Takes ownership of `ber`.  The message id or -1.
int send_request_for_url(struct ldap* ld, BerElement* ber, const LDAPURLDesc* lud)
    REQUIRES(ld->ld_mutex);

// Worker of ldap_result: the message type, 0 on time-out (ld_errno 85), -1.
// The caller owns *result and frees it with ldap_msgfree.
// `outer` as for wait4msg.
int ldap_result_direct(struct ldap* ld, int msgid, int all, struct timeval* timeout,
                       LDAPMessage** result, const struct ldap_call* outer = nullptr)
    REQUIRES(ld->ld_mutex);
// Waits for the wanted message(s) with `timeout` (null: no limit).  `outer`
// is the call the wait is made for (a synchronous bind inside another call);
// null: the wait is a call of its own.
int wait4msg(struct ldap* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result,
             const struct ldap_call* outer = nullptr) REQUIRES(ld->ld_mutex);
// wait4msg for a synchronous call that has no time limit of its own: it waits
// at most the session's LDAP_OPT_TIMEOUT; on expiry the request is abandoned
// and -1 is returned with ld_errno LDAP_TIMEOUT.
int wait4msg_sync(struct ldap* ld, int msgid, int all, LDAPMessage** result,
                  const struct ldap_call* outer = nullptr) REQUIRES(ld->ld_mutex);

int ldap_msgdelete_direct(struct ldap* ld, int msgid) REQUIRES(ld->ld_mutex);
int ldap_parse_result_direct(struct ldap* ld, LDAPMessage* res, int* errcodep, char** matchedp,
                             char** errmsgp, char*** referralsp, struct ldapcontrol*** serverctrlsp,
                             int freeit) REQUIRES(ld->ld_mutex);

int do_abandon(struct ldap* ld, int origid, int msgid, struct ldapcontrol** sctrls,
               struct ldapcontrol** cctrls) REQUIRES(ld->ld_mutex);

// Whether a connection gets an unbind request before it is closed.
enum class Unbind {
  kNo,
  kSend,          // with the bounded write wait of unbind requests
  kIfWritableNow  // only when the socket takes it at once: the caller never waits
};

// The mutexes of a session made so far, in the order ldap_init makes them.
enum class SessionLocks { kNone = 0, kMain = 1, kMainAndResult = 2, kAll = 3 };

// Closes and frees the session of an unbind: requests, connections
// (unbinding them with Unbind::kSend, `unbind_ctrls` going with the unbind
// requests), queue, strings and the three mutexes (ld_mutex held by the
// caller).  Returns 0 or 82.  The handle is gone for the caller afterwards.
// When other threads are inside a frame on the handle (waiting), their
// sockets are shut down and they are woken; the record, its wait record and
// its mutexes then stay until the last of them leaves its frame
// (ldap_release_handle).
int ldap_teardown(struct ldap* ld, Unbind unbind, LDAPControl** unbind_ctrls = nullptr)
    RELEASE(ld->ld_mutex);
// Frees what a closed session keeps for the frames still inside it: the wait
// record, the three mutexes (ld_mutex held by the caller) and the record.
// Returns 0 or 82.
int ldap_release_handle(struct ldap* ld) RELEASE(ld->ld_mutex);
// Frees a handle that ldap_init or ldap_open could not complete, with the
// mutexes `made` (none of them held by the caller; no other thread knows the
// handle).  No unbind is sent.  Returns 0 or 82.
int ldap_discard_handle(struct ldap* ld, SessionLocks made);

// ---- Connections, as the rest of the engine sees them -----------------------
//
// The records are connection.h's; everything else goes through these.

typedef struct ldapconn LDAPConn;
typedef struct ldap_server LDAPServer;

// Frees a whole server list (null is fine).
void free_servers(LDAPServer* srv);

// Opens the default connection to ld_defhost/ld_defport on ld_stream, makes
// it ld_defconn and sets ld_connected.  0, or -1 with ld_errno set.
int open_default_connection(struct ldap* ld) REQUIRES(ld->ld_mutex);

// A server record for `host` (taken) and `port`; null when memory is short
// (then `host` is freed).
LDAPServer* make_server(char* host, int port);

// A reference held by a thread across a wait that releases ld_mutex, so the
// connection and its stream outlive the wait even when its requests are
// abandoned meanwhile (silent: no trace).  The unpin that drops the last
// reference frees the connection as free_connection(ld, lc, Release::kReference, Unbind::kSend)
// does.
void pin_connection(LDAPConn* lc);
void unpin_connection(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// How free_connection lets go of a connection.
enum class Release {
  kReference,  // one reference: freed when it was the last
  kForced      // freed whatever its references
};
// Lets go of a connection; a connection freed gets an unbind request first
// as `unbind` says.
void free_connection(struct ldap* ld, LDAPConn* lc, Release release, Unbind unbind)
    REQUIRES(ld->ld_mutex);

// How writing an encoded request ended (ldap_write_request).
enum class WriteOutcome {
  kWritten,
  kNotWritable,  // the bounded wait ended before the socket became writable
  kWriteFailed,  // ber_flush failed: ld_errno 81
  kWaitFailed,   // the wait failed or found an error pending: ld_errno 81 (90)
  kLockFailed,   // ld_requestmutex or ld_mutex could not be taken: ld_errno 82
  kGone,         // the handle was unbound during the wait
  kWithdrawn,    // after the wait, `still_wanted` said the write is not wanted
};

// How long ldap_write_request may wait for the socket.
enum class WriteWait {
  kUnbounded,   // until it is writable (requests)
  kBounded,     // about a second (abandon and unbind requests)
  kWritableNow  // not at all: only when it is writable at once and no other
                // thread is writing (unbinds from inside read1msg)
};

// Writes `ber` on `sb` once the socket is writable, serialised with the
// session's other writers by ld_requestmutex: at once when the socket takes
// it, otherwise with ld_mutex released around the wait (ld_requestmutex
// first, then ld_mutex, as everywhere).  After such a wait `still_wanted`
// (when given) is asked, with ld_mutex held, whether `ber` may still be
// written; what it guards may have gone meanwhile.  With `freeit` the
// element is freed once written.  The traces are those of the request lock
// ("Could not lock ld_requestmutex\n", "Could not unlock
// ld_requestmutex\n") and of the wait ("Error pending during write
// select\n").  ld_mutex is held on return in every case.
WriteOutcome ldap_write_request(struct ldap* ld, Stream* sb, BerElement* ber, int freeit,
                                WriteWait wait, bool (*still_wanted)(struct ldap*, void*) = nullptr,
                                void* context = nullptr) REQUIRES(ld->ld_mutex);

// Sends an unbind request on the stream (bounded write wait; with
// WriteWait::kWritableNow only when the socket takes it at once).  0 or a
// code.
int send_unbind(struct ldap* ld, Stream* sb, LDAPControl** ctrls = nullptr,
                WriteWait wait = WriteWait::kBounded) REQUIRES(ld->ld_mutex);

// The connection's stream (the session's own for the default connection).
Stream* connection_stream(const LDAPConn* lc);
// True while the connection is open.
bool connection_open(const LDAPConn* lc);
// The host the connection reached, or null.
const char* connection_host(const LDAPConn* lc);
// Tells the connection the kind of message (its protocol tag) just taken
// from it: a run of search entries and references may be read in batches;
// any other message ends the run.
void connection_note_message(LDAPConn* lc, int type);
// The connection is gone: its socket is closed and it is marked not open.
void connection_lost(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// True when `lc` is one of the session's connections.
bool connection_listed(struct ldap* ld, const LDAPConn* lc) REQUIRES(ld->ld_mutex);
// Gives the connection the parameter block of the SASL bind made on it,
// freeing the one it had.
void connection_keep_sasl_block(LDAPConn* lc, void* block);
// Every open connection gets an unbind request (the teardown's first step),
// and, for a teardown while other threads wait inside the session, every
// socket is shut down so that their waits end.
void unbind_connections(struct ldap* ld, LDAPControl** ctrls) REQUIRES(ld->ld_mutex);
void shut_down_sockets(struct ldap* ld) REQUIRES(ld->ld_mutex);
// Frees every connection (forced), the default connection's SASL block
// first, and the pending SASL block of the session.
void free_all_connections(struct ldap* ld) REQUIRES(ld->ld_mutex);

// ---- The seam of the SSL layer ---------------------------------------------
//
// The SSL layer (src/libraries/libsecure) lies above the engine: it works on
// the sessions through the functions of this header and of ldap-int.h, and
// the engine reaches it only through this table, which the layer defines
// (ldap_ssl_seam), as the code-page layer defines the codec's converters
// (liblber/xlate.h).  Until the layer has loaded the secure-socket library
// its functions answer as without it: no stream is secured (118), nothing
// is read of a secure connection (89), no environment is there (114).
// Every member is set.
struct ldap_secure_seam {
  // Secures the connected stream `sb` of an SSL session, `host` being the
  // host it connected to and `located_domain` the domain server location
  // found that host in (null for a host that nobody located): the reference
  // identity the server must prove.  0, or a code (116 for a failed
  // handshake, 118 before the library is loaded).  REQUIRES: ld_mutex held.
  int (*secure_stream)(struct ldap* ld, Stream* sb, const char* host, const char* located_domain);
  // Closes the SSL session of a stream; the socket stays open.
  // REQUIRES: ld_mutex held.
  void (*close_stream)(struct ldap* ld, Stream* sb);
  // A read or write of a secure stream failed: when the server ended the
  // connection with a TLS alert against this client (a client certificate
  // required, bad or of an unknown CA, access denied), records why
  // (extError, the session's error text) and returns 116
  // (LDAP_SSL_HANDSHAKE_FAILED), else 0.  REQUIRES: ld_mutex held.
  int (*failure)(struct ldap* ld, Stream* sb);
  // Session options that read the secure connection or the session's
  // environment (56, 57, 64, 65, 66): 0 with a copy the caller frees in
  // *(char**)outvalue, or a code (89 before the library is loaded).
  // REQUIRES: ld_mutex held.
  int (*get_option)(struct ldap* ld, int option, void* outvalue);
  // Makes the new, unconnected session an SSL session of the current
  // environment, presenting `label` (null: none); takes the session's frame
  // itself.  0, or a code: 114 (LDAP_SSL_CLIENT_INIT_NOT_CALLED) when no
  // environment was set up.
  int (*secure_session)(struct ldap* ld, const char* label);
  // Drops the session's use of its environment (the teardown).
  // REQUIRES: ld_mutex held or the handle no longer shared.
  void (*release_session)(struct ldap* ld);
  // Loads the secure-socket library (once per process): 0, 118, or 129
  // when the SSL mutex cannot be taken.
  int (*load_library)(void);
  // Gives the session the environment its connections are secured in, when
  // it has none, or a new one when its TLS file settings changed and none
  // of its connections runs TLS (ld_tls).  0, 113, 118, 90 or 129.
  // REQUIRES: ld_mutex held.
  int (*session_environment)(struct ldap* ld);
  // Drops the session's use of its environment; no connection of the
  // session may be secured in it.  REQUIRES: ld_mutex held.
  void (*drop_session_environment)(struct ldap* ld);
};

// The SSL layer's table (src/libraries/libsecure/ldap_ssl.cc).
extern const struct ldap_secure_seam ldap_ssl_seam;

// The table the engine calls: ldap_ssl_seam unless a test installed a
// stand-in.
const struct ldap_secure_seam* ldap_secure_layer(void);
// Test hook: installs `seam` (a complete table that outlives its use) and
// returns the table installed before.
const struct ldap_secure_seam* ldap_install_secure_layer(const struct ldap_secure_seam* seam);

// True when a connection of the session runs TLS.  REQUIRES: ld_mutex held.
bool ldap_session_has_secure_connection(struct ldap* ld) REQUIRES(ld->ld_mutex);

// Trace dumps of the session's connections and of its requests and queued
// responses (lines of LDAP_TRC_ALL; wait4msg writes them when LDAP_TRC_DUMP
// is on).  dump_connections starts at `lc` and shows the rest of the list
// with `all`.
void dump_connections(struct ldap* ld, struct ldapconn* lc, int all) REQUIRES(ld->ld_mutex);
void dump_requests_and_responses(struct ldap* ld) REQUIRES(ld->ld_mutex);

#endif  // QUARN_LIBLDAP_ENGINE_H
