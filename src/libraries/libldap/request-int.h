// Connections, outstanding requests, received messages and the wait record of
// an LDAP session, and the workers that send requests and collect results.
//
// Locking: every function here is called with the session's main lock
// (ld_mutex) held exactly once, unless its comment says otherwise.  Functions
// that wait for the network release ld_mutex around the wait and hold
// ld_requestmutex (writers) or ld_resultmutex (readers) instead; the order is
// always ld_requestmutex / ld_resultmutex first, then ld_mutex.
#ifndef QUARN_LIBLDAP_REQUEST_INT_H
#define QUARN_LIBLDAP_REQUEST_INT_H

#include <poll.h>
#include <pthread.h>
#include <sys/time.h>
#include <time.h>

#include <atomic>

#include "lber.h"
#include "ldap.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/ldap-int.h"

struct ldap;
struct ldapcontrol;
struct ldap_chased;  // chased-referral record of a top-level request

// ---- Server list ----------------------------------------------------------

// One server of a server list.  Lists given to new_connection are consumed:
// the server that was connected is unlinked and kept by the connection.
typedef struct ldap_server {
  char* srv_host;  // host name, numeric address or local-domain path ('/...')
  int srv_port;
  struct ldap_server* srv_next;
} LDAPServer;

// Frees a whole server list (null is fine).
void free_servers(LDAPServer* srv);

// ---- Connections ----------------------------------------------------------

#define LDAP_CONNST_NEEDSOCKET 1
#define LDAP_CONNST_CONNECTING 2
#define LDAP_CONNST_CONNECTED 3

typedef struct ldapconn {
  Stream* cn_stream;  // ld_stream for the default connection, else private
  void* cn_sasl_ctx;  // SASL plug-in context handed over at creation
  int cn_refcount;    // requests using it, plus one for being the default
  time_t cn_lastused;
  int cn_state;  // LDAP_CONNST_*; 0 once the connection was lost
  LDAPServer* cn_server;
  struct ldapconn* cn_next;
  // In the reader's wait: its stream is filled without ld_mutex.  A
  // connection freed meanwhile is only unlinked and its socket shut down
  // (cn_released); the reader frees it when it lets go (unpin_connection).
  bool cn_reader;
  bool cn_released;
} LDAPConn;

// ---- Requests -------------------------------------------------------------

#define LDAP_REQST_INPROGRESS 0x01
#define LDAP_REQST_CHASINGREFS 0x02
#define LDAP_REQST_NOTCONNECTED 0x04
#define LDAP_REQST_WRITING 0x08
#define LDAP_REQST_AUTOMATICBIND 0x10
#define LDAP_REQST_RESULTRECEIVED 0x20

// Values of the `bind` argument of send_server_request / bind_connection.
#define LDAP_BIND_NONE 0
#define LDAP_BIND_SYNCHRONOUS 1
#define LDAP_BIND_ASYNCHRONOUS 2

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

typedef struct ldapreq {
  int rq_msgid;             // id of this request on the wire
  int rq_state;             // LDAP_REQST_* bits
  int rq_pending_children;  // child requests still outstanding
  int rq_origid;            // id of the top-level request the caller knows
  int rq_hops;              // referral depth below the top-level request
  int rq_op;                // protocol operation tag of the request (0: unknown)
  int rq_res_type;          // tag of the response received
  int rq_res_code;          // result code gathered for this request tree
  char* rq_res_text;
  char* rq_res_matched;
  BerElement* rq_ber;  // the encoded request, kept for re-encoding
  LDAPConn* rq_conn;
  struct ldap_chased* rq_chased;  // top-level requests only
  char* rq_unfollowed;            // search references not followed
  // A request that follows a search continuation reference: the reference's
  // first URL (null for any other request).  Its failure does not fail the
  // search: the reference is reported as not followed instead.
  char* rq_reference;
  struct ldapreq* rq_parent;
  struct ldapreq* rq_child;  // newest child
  struct ldapreq* rq_newer;
  struct ldapreq* rq_older;
  // Response controls of the request's own result when it arrived before
  // its referral children were done, for the result synthesized then.
  struct ldapcontrol** rq_res_ctrls;
  // Sent by a synchronous SASL bind made inside another call (ldap_call's
  // sync_bind): its answer goes only to a wait for its own id.
  bool rq_own_wait;
  // An automatic bind that a referral chase waits for: the chase, resumed
  // with the bind's answer (freed with the request).
  struct ldap_action* rq_chase;
} LDAPRequest;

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
  // Where, in msg_ber's buffer, the attribute that ldap_first_attribute or
  // ldap_next_attribute named last begins (null: none yet): the values of
  // that attribute are found there without a scan of the entry, so a walk
  // over a wide entry costs its size once.  Threads reading one message may
  // overwrite each other's hint; a hint that names another attribute only
  // means a scan.
  std::atomic<const char*> msg_attr_hint;
  // The answer of a request with rq_own_wait: never handed to a wait for
  // any message (valid in the first message of a chain).
  bool msg_own_wait;
};

// ---- Waiting --------------------------------------------------------------

// The read interest of a session's sockets (a socket is read once a request
// was written on it), and the hand-over between the thread that reads the
// sockets and the others.  The entries are changed and read only with
// ld_mutex held.
#define LDAP_SEL_READ 0x1
#define LDAP_SEL_WRITE 0x2
#define LDAP_SEL_EXCEPT 0x4

struct ldap_selectinfo_entry {
  int fd;
  int interest;  // LDAP_SEL_* bits
};

struct ldap_selectinfo {
  struct ldap_selectinfo_entry* si_entries;
  int si_count;
  int si_capacity;
  // Hand-over between the thread that reads the sockets (the holder of
  // ld_resultmutex) and the threads waiting for it: the reader counts up
  // si_generation and signals si_cv whenever it queued a response or let
  // go of ld_resultmutex, so a waiter looks in the queue again instead of
  // sleeping until the reader's own response comes.  si_mu is a leaf lock:
  // nothing else is taken while it is held.
  ldap_mutex_t si_mu;
  pthread_cond_t si_cv;
  unsigned long si_generation GUARDED_BY(si_mu);
  int si_waiters GUARDED_BY(si_mu);
  // The reader fills connection buffers without ld_mutex: si_filling is set
  // while it does.  A teardown sets si_closing and waits until si_filling is
  // clear before it frees the streams; a reader that finds si_closing set
  // leaves the streams alone.
  bool si_filling GUARDED_BY(si_mu);
  bool si_closing GUARDED_BY(si_mu);
};

// Returns a new, empty wait record, or null when out of memory.  The session
// owns it; ldap_teardown frees it.
struct ldap_selectinfo* new_select_info(void);
void free_select_info(struct ldap_selectinfo* si);
// Wakes the threads waiting for the reader (see si_cv).
void notify_select_waiters(struct ldap_selectinfo* si);
// True once a teardown has stopped the reader (si_closing).
bool ldap_reader_stopped(struct ldap_selectinfo* si);

// Interest bits of a stream's socket: add or remove (0 removes all).
// mark_select returns false when memory for a new descriptor runs out.
bool mark_select(struct ldap_selectinfo* si, int fd, int bits);
void mark_select_clear(struct ldap_selectinfo* si, int fd, int bits);
// The interest bits of descriptor `fd` (0 when it has none).
int select_interest(const struct ldap_selectinfo* si, int fd);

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

// The one wait of the engine without ld_mutex: releases it, takes `first`
// when given (a writer's ld_requestmutex, lock order; failure: "Could not
// lock ld_requestmutex\n", no wait, LockState::kFailed with ld_errno 82),
// waits in poll(2) for `fds` up to `timeout_ms` (-1: no limit; trace
// "do_ldap_select\n"), runs `after(context)` when given (still without
// ld_mutex), and takes ld_mutex again with the frame's checks ("Could not
// lock ld global lock\n" when that fails).  *count and *err are poll's
// result and errno.  `first` is held on return only with LockState::kHeld.
LockState ldap_poll_unlocked(struct ldap* ld, struct pollfd* fds, size_t n, int timeout_ms,
                             int* count, int* err, ldap_mutex_t* first = nullptr,
                             void (*after)(void* context) = nullptr, void* context = nullptr)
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

// ---- Connections and request dispatch --------------------------------------

// Opens the default connection to ld_defhost/ld_defport on ld_stream, makes
// it ld_defconn and sets ld_connected.  0, or -1 with ld_errno set.
int open_default_connection(struct ldap* ld) REQUIRES(ld->ld_mutex);

// Sends a request encoded with the session's current message id (ld_msgid),
// on call's target connection when it has one, else on the default
// connection (opened first when needed).  Takes ownership of `ber` in every
// case.  Returns the message id or -1.
int send_initial_request(struct ldap* ld, unsigned long msgtype, const char* dn, BerElement* ber,
                         const struct ldap_call& call = kNoCall) REQUIRES(ld->ld_mutex);

// Records and writes a request.  Takes ownership of `ber` and of `srvlist` in
// every case.  `parent` null makes a top-level request.  `lc` null chooses a
// connection from `srvlist` (reused when one exists), else call.target, else
// ld_defconn.  `bind` is LDAP_BIND_*.  A connection opened here takes no
// longer than call's deadline allows.  Returns msgid, or -1 with ld_errno
// set.
int send_server_request(struct ldap* ld, BerElement* ber, int msgid, LDAPRequest* parent,
                        LDAPServer* srvlist, LDAPConn* lc, int bind,
                        const struct ldap_call& call = kNoCall) REQUIRES(ld->ld_mutex);

// Writes a recorded request on its connection; releases ld_mutex while it
// waits for the socket.  0, or -1 with ld_errno set; after -1 the request
// may be gone (it is freed, with its connection reference, when the write
// or the wait fails).
int flush_request(struct ldap* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex);

// Makes a connection.  With `connect`, tries the servers of *srvlistp in
// order, each within what is left of call's deadline; the one connected is
// unlinked from the list.  `use_ldsb` puts it on ld_stream.  Returns the
// connection (pushed on ld_conns) or null.
LDAPConn* new_connection(struct ldap* ld, LDAPServer** srvlistp, int use_ldsb, int connect,
                         const struct ldap_call& call = kNoCall) REQUIRES(ld->ld_mutex);

// The connection to the first server of `srvlist` (any server with `any`).
LDAPConn* find_connection(struct ldap* ld, LDAPServer* srvlist, int any) REQUIRES(ld->ld_mutex);
void use_connection(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// A reference held by a thread across a wait that releases ld_mutex, so the
// connection and its stream outlive the wait even when its requests are
// abandoned meanwhile (silent: no trace).  The unpin that drops the last
// reference frees the connection as free_connection(ld, lc, 0, 1) does.
void pin_connection(LDAPConn* lc);
void unpin_connection(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// The reader's reference: as pin_connection, and the connection is marked
// cn_reader while the reader fills it without ld_mutex.
void pin_for_reader(LDAPConn* lc);
void unpin_for_reader(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// Drops a reference; frees the connection at zero or with `force`, sending an
// unbind request first with `unbind` (1; LDAP_UNBIND_IF_WRITABLE: only when
// the socket takes it at once, so that the caller never waits).
#define LDAP_UNBIND_IF_WRITABLE 2
void free_connection(struct ldap* ld, LDAPConn* lc, int force, int unbind) REQUIRES(ld->ld_mutex);

// Binds a new referral connection: 0, a bind message id (ASYNCHRONOUS), -1.
// A repeated SASL bind that a plug-in makes is always synchronous, on `lc`
// (through call's target) and within call's deadline.
int bind_connection(struct ldap* ld, LDAPConn* lc, int bind, const struct ldap_call& call = kNoCall)
    REQUIRES(ld->ld_mutex);

// Frees a request with all its children and unlinks it from the tree.  The
// connection references of the children are released (without unbind); the
// caller releases the reference of `lr` itself.
void free_request(struct ldap* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex);

// Closes the socket of a connection's stream (its secure session first) and
// drops its read-ahead buffer; the stream record stays.
void close_stream(struct ldap* ld, Stream* sb) REQUIRES(ld->ld_mutex);

// The request with wire id `msgid`, searched in walk order, or null.
LDAPRequest* find_request(struct ldap* ld, int msgid) REQUIRES(ld->ld_mutex);

// Connects the stream to one host ('/' starts a local-domain path).  Result
// code: 0, 81 (LDAP_SERVER_DOWN) or 91 (LDAP_CONNECT_ERROR).  No lock needed.
int connect_to_host(Stream* sb, const char* host, int port, long timeout_ms = 0);
// Connects the stream to the first reachable server of a blank-separated host
// list, each connect taking no longer than the network time-out and what is
// left until `deadline` (monotonic clock; null: none).  0, or -1 with
// ld_errno set.  Sets ld_host.
int open_ldap_connection(struct ldap* ld, Stream* sb, const char* hostlist, int defport,
                         const struct timespec* deadline = nullptr) REQUIRES(ld->ld_mutex);

// Seam of the SSL layer: secures a freshly connected stream of a session
// that runs SSL (sslInUse); `host` is the host it connected to, which the
// server must prove.  Null until the SSL layer installs it; SSL sessions
// then fail with 118 (LDAP_SSL_NOT_AVAILABLE).
extern int (*ldap_secure_stream_hook)(struct ldap* ld, Stream* sb, const char* host);
// Seam of the SSL layer: closes the SSL session of a stream before its
// socket is closed.  Null while no SSL layer is installed.
extern void (*ldap_close_secure_stream_hook)(struct ldap* ld, Stream* sb);

// Trace dumps (lines of LDAP_TRC_ALL; wait4msg writes them when LDAP_TRC_DUMP
// is on).
void dump_connections(struct ldap* ld, LDAPConn* lc, int all) REQUIRES(ld->ld_mutex);
void dump_requests_and_responses(struct ldap* ld) REQUIRES(ld->ld_mutex);

// ---- Result reception -----------------------------------------------------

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

// What one wait asks for: a message of request `msgid` (LDAP_RES_ANY: of
// any request), one message or a whole search (`all`), and where it goes.
struct ldap_waiter {
  int msgid;
  int all;
  LDAPMessage** result;
};

// What read1msg (and the steps of the wait loop) came to.
enum class ReadOutcome {
  kDelivered,  // a message for the caller is in *result
  kNothing,    // a message was taken and queued, chased on, tossed or merged
  kEmpty,      // the connection holds no whole message
  kFailed,     // ld_errno says why
};
struct ReadResult {
  ReadOutcome outcome;
  int type;  // kDelivered: the message type handed over
};

// Takes the next whole message that connection `lc` has received and hands
// it to the piece for its kind (see result.cc).  Never waits and never
// releases ld_mutex: what a piece would send (a referral request, a request
// that waited for its automatic bind) is queued on the session's action
// list for the wait loop.
ReadResult read1msg(struct ldap* ld, const struct ldap_waiter& w, LDAPConn* lc)
    REQUIRES(ld->ld_mutex);
// Frees the actions still queued (at teardown), and one action.
void free_actions(struct ldap* ld) REQUIRES(ld->ld_mutex);
void free_action(struct ldap_action* action);
int ldap_msgdelete_direct(struct ldap* ld, int msgid) REQUIRES(ld->ld_mutex);
int ldap_parse_result_direct(struct ldap* ld, LDAPMessage* res, int* errcodep, char** matchedp,
                             char** errmsgp, char*** referralsp, struct ldapcontrol*** serverctrlsp,
                             int freeit) REQUIRES(ld->ld_mutex);

// Appends a URL to a referral text ("Referral:\n" + one URL a line); a
// leading "Referral:\n" on `url` is dropped, so whole texts can be appended.
// 0, or -1 with ld_errno 90.  (Defined in result.cc, used by the referral
// code as well.)
int append_referral_text(struct ldap* ld, char** textp, const char* url) REQUIRES(ld->ld_mutex);

// ---- Referral seams ---------------------------------------------------------

// Referrals are chased in two steps: read1msg records the URLs of a referral
// (never sending), and the wait loop sends the request for the first URL
// that can be reached after read1msg has returned.

// Records the URLs of a referral received by `lr` on its top-level request.
// Returns -1 with ld_errno set, or 0 with *chasedp the record to chase, or
// null when nothing is to be chased (the hop limit was reached, ld_errno
// 101, or no URL is valid); a URL not followed then is appended to *textp.
// *hadrefp: whether any URL was valid.
int record_referral_urls(struct ldap* ld, LDAPRequest* lr, char** textp, int* hadrefp, char** refs,
                         struct ldap_chased** chasedp) REQUIRES(ld->ld_mutex);
// Version 2: the referral lines that follow "Referral:\n" in `errstr` (an
// error text), each recorded as a referral of its own into records[0..*n)
// (a new array the caller frees; null when none).  *found: whether the text
// names referrals at all; lines not to be chased are appended to
// *unfollowedp.  0, or -1 with ld_errno set.
int record_v2_referrals(struct ldap* ld, LDAPRequest* lr, const char* errstr, int* hadrefp,
                        bool* found, struct ldap_chased*** records, int* n, char** unfollowedp)
    REQUIRES(ld->ld_mutex);
// What a parked chase waits for.
struct ldap_parked {
  LDAPRequest* bind;  // the automatic bind (valid until the chase goes on)
  int msgid;          // the request sent, waiting under the bind
  int code;           // the code of the chasing request before the send
};
// Sends the request for the first URL of a recorded referral that can be
// reached, as a child of `lr`; connections take no longer than call's
// deadline.  When none can be, the record's first URL is appended to
// *textp.  Returns 1 when a request was sent, 0 when none could be, -1, or
// LDAP_CHASE_ABANDONED (referral.h) when another thread abandoned the
// request tree while the send waited: `lr` and its texts are gone then.
//
// A request sent to a new connection is written only once that
// connection's automatic bind is answered: with `parked` given, the chase
// then stops with LDAP_CHASE_PARKED (referral.h) and *parked says what it
// waits for; chase_after_parked_bind goes on once the answer is there.
int chase_recorded_referral(struct ldap* ld, LDAPRequest* lr, char** textp,
                            struct ldap_chased* chased, const struct ldap_call& call,
                            struct ldap_parked* parked = nullptr) REQUIRES(ld->ld_mutex);
// The automatic bind of a parked chase was answered with `bind_code`: on
// success the waiting request is written (1: the URL is followed), on
// failure (or when that write fails) it goes and the URL is marked failed
// (0: the caller goes on with the referral's next URL).
// LDAP_CHASE_ABANDONED when the tree went meanwhile.
int chase_after_parked_bind(struct ldap* ld, LDAPRequest* lr, struct ldap_chased* chased,
                            const struct ldap_parked& parked, int bind_code) REQUIRES(ld->ld_mutex);
// Frees a chased-referral list of a top-level request (null is fine).
void free_chased_list(struct ldap_chased* chased);
// Run by the wait loop when the automatic bind `bindreq` made for its parent
// failed: sends the request for the next URL of the referral that produced
// the parent.  Returns 1 when a new request was sent (the function has then
// freed `bindreq` and its parent), 0 when none could be (the URL is recorded
// as unfollowed on the grandparent), -1 on error, or LDAP_CHASE_ABANDONED.
int chase_next_referral_after_bind_failure(struct ldap* ld, LDAPRequest* bindreq,
                                           const struct ldap_call& call) REQUIRES(ld->ld_mutex);

// ---- Abandon and unbind ---------------------------------------------------

int do_abandon(struct ldap* ld, int origid, int msgid, struct ldapcontrol** sctrls,
               struct ldapcontrol** cctrls) REQUIRES(ld->ld_mutex);
// Sends an unbind request on the stream (bounded write wait; with
// WriteWait::kWritableNow only when the socket takes it at once).  0 or a
// code.
int send_unbind(struct ldap* ld, Stream* sb, LDAPControl** ctrls = nullptr,
                WriteWait wait = WriteWait::kBounded) REQUIRES(ld->ld_mutex);

// Closes and frees the session: requests, connections (unbinding them when
// `send_unbind`), queue, strings, and the mutexes by `lock_level`: 0 none
// created, 1 only ld_mutex, 2 also ld_resultmutex, 3 all three (ld_mutex
// held by the caller; 1 and 2 too).  Returns 0 or 82.  The handle is gone
// for the caller afterwards.  When other threads are inside a frame on the
// handle (waiting), their sockets are shut down and they are woken; the
// record, its wait record and its mutexes then stay until the last of them
// leaves its frame (ldap_release_handle).
// `unbind_ctrls` go with the unbind requests.
int ldap_teardown(struct ldap* ld, int send_unbind, int lock_level,
                  LDAPControl** unbind_ctrls = nullptr) RELEASE(ld->ld_mutex);
// Frees what a closed session keeps for the frames still inside it: the wait
// record, the three mutexes (ld_mutex held by the caller) and the record.
// Returns 0 or 82.
int ldap_release_handle(struct ldap* ld) RELEASE(ld->ld_mutex);

#endif  // QUARN_LIBLDAP_REQUEST_INT_H
