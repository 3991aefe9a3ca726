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
struct ldap_chased;      // chased-referral record of a top-level request
struct ldap_attr_index;  // attributes of an entry by name (getattr.h)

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
  // The index of a search entry's attributes by name, built by the first
  // lookup (getattr.h) and then only read; null until then.  Threads that
  // read one message at once may both build it: the first to store it wins.
  // Released by ldap_msgfree.
  std::atomic<struct ldap_attr_index*> msg_attr_index;
};

// ---- Waiting --------------------------------------------------------------

// The interest sets and the results of the last waits of a session, kept per
// descriptor for poll(2), so any descriptor number can be waited on.  Changed
// and read only with ld_mutex held; do_ldap_select takes a snapshot under
// the lock and waits without it.
#define LDAP_SEL_READ 0x1
#define LDAP_SEL_WRITE 0x2
#define LDAP_SEL_EXCEPT 0x4

struct ldap_selectinfo_entry {
  int fd;
  int interest;      // LDAP_SEL_* bits
  int read_result;   // LDAP_SEL_* bits seen by the last read-mode wait
  int write_result;  // LDAP_SEL_* bits seen by the last write-mode wait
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
};

// Returns a new, empty wait record, or null when out of memory.  The session
// owns it; ldap_teardown frees it.
struct ldap_selectinfo* new_select_info(void);
void free_select_info(struct ldap_selectinfo* si);
// Wakes the threads waiting for the reader (see si_cv).
void notify_select_waiters(struct ldap_selectinfo* si);

// Interest bits of a stream's socket: add or remove (0 removes all).
// mark_select returns false when memory for a new descriptor runs out.
bool mark_select(struct ldap_selectinfo* si, int fd, int bits);
void mark_select_clear(struct ldap_selectinfo* si, int fd, int bits);
// Bits of the last read-mode (mode 0) or write-mode (mode 1) wait for fd.
int select_result(const struct ldap_selectinfo* si, int fd, int mode);
void clear_select_result(struct ldap_selectinfo* si, int fd, int mode);
// The entry of descriptor `fd`, or null when it has none.
struct ldap_selectinfo_entry* find_select_entry(struct ldap_selectinfo* si, int fd);

// Modes of do_ldap_select.
#define LDAP_SELECT_READ 0
#define LDAP_SELECT_WRITE 1

// What do_ldap_select returns besides a count of ready descriptors (0 on
// time-out) and -1 (a failed wait, ld_errno 81).  In both cases ld_mutex is
// held, as after any wait, and the caller cleans up what it holds (the
// request or result lock) and fails.
enum ldap_select_status {
  // ld_mutex could not be taken again in the frame's way: it was taken
  // directly, so that the frame's unlock on the way out stays balanced;
  // ld_errno is 82.
  LDAP_SELECT_NOLOCK = -99,
  // Another thread unbound the handle during the wait: the session is
  // closed; the record lives on until this thread's frame is left.
  LDAP_SELECT_GONE = -98,
};

// What ldap_retake_lock found; ld_mutex is held in every case.
enum ldap_relock {
  LDAP_RELOCK_OK,
  LDAP_RELOCK_FAILED,  // taken directly after the frame's way failed; ld_errno 82
  LDAP_RELOCK_GONE,    // the handle was unbound meanwhile (see LDAP_SELECT_GONE)
};

// Takes ld_mutex again after a wait that ran without it (see
// ldap_unlock_for_wait), with the frame's checks ("Invalid ld in LDAP_LOCK\n"
// and the lock-failure trace).  Every caller of a waiting worker runs inside
// an API frame that releases ld_mutex once on its way out, so the lock is
// held again on every path.  The calling thread's frame keeps the record
// alive, so an unbind by another thread is seen in the record itself.
enum ldap_relock ldap_retake_lock(struct ldap* ld) ACQUIRE(ld->ld_mutex);

// ---- Connections and request dispatch --------------------------------------

// Opens the default connection to ld_defhost/ld_defport on ld_stream, makes
// it ld_defconn and sets ld_connected.  0, or -1 with ld_errno set.
int open_default_connection(struct ldap* ld) REQUIRES(ld->ld_mutex);

// Sends a request encoded with the session's current message id (ld_msgid).
// Takes ownership of `ber` in every case.  Returns the message id or -1.
int send_initial_request(struct ldap* ld, unsigned long msgtype, const char* dn, BerElement* ber)
    REQUIRES(ld->ld_mutex);

// Records and writes a request.  Takes ownership of `ber` and of `srvlist` in
// every case.  `parent` null makes a top-level request.  `lc` null chooses a
// connection from `srvlist` (reused when one exists) or ld_defconn.  `bind` is
// LDAP_BIND_*.  Returns msgid, or -1 with ld_errno set.
int send_server_request(struct ldap* ld, BerElement* ber, int msgid, LDAPRequest* parent,
                        LDAPServer* srvlist, LDAPConn* lc, int bind) REQUIRES(ld->ld_mutex);

// Writes a recorded request on its connection; releases ld_mutex while it
// waits for the socket.  0, or -1 with ld_errno set; after -1 the request
// may be gone (it is freed, with its connection reference, when the write
// or the wait fails).
int flush_request(struct ldap* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex);

// Makes a connection.  With `connect`, tries the servers of *srvlistp in
// order; the one connected is unlinked from the list.  `use_ldsb` puts it on
// ld_stream.  Returns the connection (pushed on ld_conns) or null.
LDAPConn* new_connection(struct ldap* ld, LDAPServer** srvlistp, int use_ldsb, int connect)
    REQUIRES(ld->ld_mutex);

// The connection to the first server of `srvlist` (any server with `any`).
LDAPConn* find_connection(struct ldap* ld, LDAPServer* srvlist, int any) REQUIRES(ld->ld_mutex);
void use_connection(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// A reference held by a thread across a wait that releases ld_mutex, so the
// connection and its stream outlive the wait even when its requests are
// abandoned meanwhile (silent: no trace).  The unpin that drops the last
// reference frees the connection as free_connection(ld, lc, 0, 1) does.
void pin_connection(LDAPConn* lc);
void unpin_connection(struct ldap* ld, LDAPConn* lc) REQUIRES(ld->ld_mutex);
// Drops a reference; frees the connection at zero or with `force`, sending an
// unbind request first with `unbind`.
void free_connection(struct ldap* ld, LDAPConn* lc, int force, int unbind) REQUIRES(ld->ld_mutex);

// Binds a new referral connection: 0, a bind message id (ASYNCHRONOUS), -1.
int bind_connection(struct ldap* ld, LDAPConn* lc, int bind) REQUIRES(ld->ld_mutex);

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
// While one lives, connections the session opens (to chase a referral) take
// no longer than what is left until `deadline` (monotonic clock; null: no
// deadline).  Made and destroyed with ld_mutex held.
class ldap_wait_deadline_scope {
 public:
  ldap_wait_deadline_scope(struct ldap* ld, const struct timespec* deadline) REQUIRES(ld->ld_mutex);
  ~ldap_wait_deadline_scope();
  ldap_wait_deadline_scope(const ldap_wait_deadline_scope&) = delete;
  ldap_wait_deadline_scope& operator=(const ldap_wait_deadline_scope&) = delete;

 private:
  struct ldap* ld_;
};
// Connects the stream to the first reachable server of a blank-separated host
// list.  0, or -1 with ld_errno set.  Sets ld_host, and ld_host_domain to
// the domain the host was located in when `hostlist` is the session's
// located host list (null otherwise).
int open_ldap_connection(struct ldap* ld, Stream* sb, const char* hostlist, int defport)
    REQUIRES(ld->ld_mutex);

// Seam of the SSL layer: secures a freshly connected stream of a session
// that runs SSL (sslInUse); `host` is the host it connected to and
// `located_domain` the domain server location found that host in (null for
// a host that nobody located): the reference identity the server must
// prove.  Null until the SSL layer installs it; SSL sessions then fail with
// 118 (LDAP_SSL_NOT_AVAILABLE).
extern int (*ldap_secure_stream_hook)(struct ldap* ld, Stream* sb, const char* host,
                                      const char* located_domain);
// Seam of the SSL layer: closes the SSL session of a stream before its
// socket is closed.  Null while no SSL layer is installed.
extern void (*ldap_close_secure_stream_hook)(struct ldap* ld, Stream* sb);
// Seam of the SSL layer: a read or write of a secure stream failed; when the server
// ended the connection with a TLS alert against this client (a client
// certificate required, bad or of an unknown CA, access denied), the hook
// records why (extError, the session's error text) and returns 116
// (LDAP_SSL_HANDSHAKE_FAILED), else 0.  Null while no SSL layer is
// installed.  REQUIRES: ld_mutex held.
extern int (*ldap_secure_failure_hook)(struct ldap* ld, Stream* sb);

// Waits for the stream to become writable (mode 1) or for input on the read
// interest set (mode 0).  Called WITHOUT ld_mutex (inside a frame); returns
// with it held.  Returns the number of ready descriptors, 0 on time-out, -1
// on error (with ld_errno 81), or an ldap_select_status.
int do_ldap_select(struct ldap* ld, struct timeval* timeout, Stream* sb, int mode)
    ACQUIRE(ld->ld_mutex);

// Trace dumps (lines of LDAP_TRC_ALL; wait4msg writes them when LDAP_TRC_DUMP
// is on).
void dump_connections(struct ldap* ld, LDAPConn* lc, int all) REQUIRES(ld->ld_mutex);
void dump_requests_and_responses(struct ldap* ld) REQUIRES(ld->ld_mutex);

// ---- Result reception -----------------------------------------------------

// Worker of ldap_result: the message type, 0 on time-out (ld_errno 85), -1.
// The caller owns *result and frees it with ldap_msgfree.
int ldap_result_direct(struct ldap* ld, int msgid, int all, struct timeval* timeout,
                       LDAPMessage** result) REQUIRES(ld->ld_mutex);
int wait4msg(struct ldap* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result)
    REQUIRES(ld->ld_mutex);
// wait4msg for a synchronous call that has no time limit of its own: it waits
// at most the session's LDAP_OPT_TIMEOUT; on expiry the request is abandoned
// and -1 is returned with ld_errno LDAP_TIMEOUT.
int wait4msg_sync(struct ldap* ld, int msgid, int all, LDAPMessage** result) REQUIRES(ld->ld_mutex);

// What read1msg (and the queue look-up of the result code) returns when it
// has no message for the caller: a message type is positive, 0 is wait4msg's
// time-out.
enum ldap_read_status {
  LDAP_READ_FAILED = -1,   // ld_errno says why
  LDAP_READ_NOTHING = -2,  // nothing for the caller yet: the message was
                           // queued, chased on, tossed or merged
};

// Reads one message from `sb` and hands it to the piece for its kind (see
// result.cc); every wait for its bytes ends at `deadline` (monotonic clock;
// null: none).  A message type for the caller (in *result), or an
// ldap_read_status.
int read1msg(struct ldap* ld, int msgid, int all, Stream* sb, LDAPConn* lc, LDAPMessage** result,
             const struct timespec* deadline = nullptr) REQUIRES(ld->ld_mutex);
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

// Chases the URLs of a referral received by `lr`; URLs not followed are
// appended to *textp.  Returns the number of requests sent (0 or 1) or -1.
// Sending releases ld_mutex: each of the three chasing functions here returns
// -2 (LDAP_CHASE_ABANDONED, referral.h) when another thread abandoned the
// request tree meanwhile; `lr` / `bindreq` and their texts are gone then.
int chase_v3_referrals(struct ldap* ld, LDAPRequest* lr, char** textp, int* hadrefp, char** refs)
    REQUIRES(ld->ld_mutex);
// Version 2: referrals written in the error text after "Referral:\n".
int chase_referrals(struct ldap* ld, LDAPRequest* lr, char** errstrp, int* hadrefp)
    REQUIRES(ld->ld_mutex);
// Frees a chased-referral list of a top-level request (null is fine).
void free_chased_list(struct ldap_chased* chased);
// Called by read1msg when the automatic bind `bindreq` made for its parent
// failed: sends the request for the next URL of the referral that produced
// the parent.  Returns 1 when a new request was sent (the function has then
// freed `bindreq` and its parent), 0 when none could be (the URL is recorded
// as unfollowed on the grandparent), -1 on error.
int chase_next_referral_after_bind_failure(struct ldap* ld, LDAPRequest* bindreq)
    REQUIRES(ld->ld_mutex);

// ---- Abandon and unbind ---------------------------------------------------

int do_abandon(struct ldap* ld, int origid, int msgid, struct ldapcontrol** sctrls,
               struct ldapcontrol** cctrls) REQUIRES(ld->ld_mutex);
// Sends an unbind request on the stream (bounded write wait).  0 or a code.
int send_unbind(struct ldap* ld, Stream* sb, LDAPControl** ctrls = nullptr) REQUIRES(ld->ld_mutex);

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
