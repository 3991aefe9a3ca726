// The tree of outstanding requests of a session -- a request and the
// referral requests and automatic binds made for it -- and what works on
// it: sending and writing requests, reading messages into it (read1msg),
// the steps read1msg leaves to the wait loop, and the referral seams.  Seen
// by the request, result and referral code only.
//
// Locking: as engine.h.
#ifndef QUARN_LIBLDAP_REQUEST_TREE_H
#define QUARN_LIBLDAP_REQUEST_TREE_H

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

struct ldapcontrol;
struct ldap_chased;  // chased-referral record of a top-level request

// ---- Requests -------------------------------------------------------------

#define LDAP_REQST_INPROGRESS 0x01
#define LDAP_REQST_CHASINGREFS 0x02
#define LDAP_REQST_NOTCONNECTED 0x04
#define LDAP_REQST_WRITING 0x08
#define LDAP_REQST_AUTOMATICBIND 0x10
#define LDAP_REQST_RESULTRECEIVED 0x20

// Whether and how send_server_request binds a connection first
// (bind_connection): not at all, waiting for the bind's result, or sending
// the bind and writing the request once its answer has arrived.
enum class BindMode { kNone, kSynchronous, kAsynchronous };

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

// Records and writes a request.  Takes ownership of `ber` and of `srvlist` in
// every case.  `parent` null makes a top-level request.  `lc` null chooses a
// connection from `srvlist` (reused when one exists), else call.target, else
// ld_defconn.  `bind` says whether the connection is bound first.  A
// connection opened here takes no longer than call's deadline allows.
// Returns msgid, or -1 with ld_errno set.
int send_server_request(struct ldap* ld, BerElement* ber, int msgid, LDAPRequest* parent,
                        LDAPServer* srvlist, LDAPConn* lc, BindMode bind,
                        const struct ldap_call& call = kNoCall) REQUIRES(ld->ld_mutex);

// Writes a recorded request on its connection; releases ld_mutex while it
// waits for the socket.  0, or -1 with ld_errno set; after -1 the request
// may be gone (it is freed, with its connection reference, when the write
// or the wait fails).
int flush_request(struct ldap* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex);

// Binds a new referral connection: 0, a bind message id (ASYNCHRONOUS), -1.
// A repeated SASL bind that a plug-in makes is always synchronous, on `lc`
// (through call's target) and within call's deadline.
int bind_connection(struct ldap* ld, LDAPConn* lc, BindMode bind,
                    const struct ldap_call& call = kNoCall) REQUIRES(ld->ld_mutex);

// Frees a request with all its children and unlinks it from the tree.  The
// connection references of the children are released (without unbind); the
// caller releases the reference of `lr` itself.
void free_request(struct ldap* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex);

// The request with wire id `msgid`, searched in walk order, or null.
LDAPRequest* find_request(struct ldap* ld, int msgid) REQUIRES(ld->ld_mutex);

// Frees every request tree of the session (the teardown).
void free_all_requests(struct ldap* ld) REQUIRES(ld->ld_mutex);

// ---- Reading messages into the tree ----------------------------------------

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
// Runs the actions read1msg queued, oldest first, until one hands the
// caller its message or fails; kNothing when all ran.  An action may
// release ld_mutex while it writes; the request it concerns is recorded as
// waiting for its child before that, so the messages other threads take
// meanwhile find it so.
ReadResult run_actions(struct ldap* ld, const struct ldap_waiter& w, const struct ldap_call& call)
    REQUIRES(ld->ld_mutex);
// A connection that can no longer be read: traced ("read1msg: connection on
// sd %d lost (tag 0x%lx, errno %d)\n"), closed, ld_errno `code`.
void lose_connection(struct ldap* ld, LDAPConn* lc, int code, unsigned long tag, int err)
    REQUIRES(ld->ld_mutex);
// Frees the actions still queued (at teardown), and one action.
void free_actions(struct ldap* ld) REQUIRES(ld->ld_mutex);
void free_action(struct ldap_action* action);
// ---- The queue of received messages (result_queue.cc) ----------------------

// What check_queue returns when the wanted message is not queued.
constexpr int kNotQueued = -2;
// Looks for the wanted message(s) in the queue, dropping the chains of
// abandoned requests on the way.  The type returned, or kNotQueued.
int check_queue(struct ldap* ld, int msgid, int all, LDAPMessage** result) REQUIRES(ld->ld_mutex);
// True when check_queue would find what a wait for (msgid, all) wants;
// changes nothing.
bool queue_ready(struct ldap* ld, int msgid, int all) REQUIRES(ld->ld_mutex);
// The queued chain of request `msgid` (and its predecessor), or null.
LDAPMessage* find_chain(struct ldap* ld, int msgid, LDAPMessage** prevp) REQUIRES(ld->ld_mutex);
void append_to_chain(LDAPMessage* chain, LDAPMessage* m);
// Fills a zero-filled message record.
LDAPMessage* init_message(LDAPMessage* m, int id, int type, BerElement* ber);
// The abandoned list: whether `msgid` is on it, and its removal.
bool is_abandoned(struct ldap* ld, int msgid) REQUIRES(ld->ld_mutex);
void remove_abandoned(struct ldap* ld, int msgid) REQUIRES(ld->ld_mutex);
// Whether a message type is part of a search's answer.
bool is_search_part(int type);
// Decodes "{iaa" (code, matched DN, error text) from a copy of the element;
// the copy, positioned after them, goes to *copyp when given.
bool decode_result(BerElement* ber, int* code, char** matched, char** text, BerElement** copyp);

// Appends a URL to a referral text ("Referral:\n" + one URL a line); a
// leading "Referral:\n" on `url` is dropped, so whole texts can be appended.
// 0, or -1 with ld_errno 90.  (Defined in result.cc, used by the referral
// code as well.)
int append_referral_text(struct ldap* ld, char** textp, const char* url) REQUIRES(ld->ld_mutex);

// ---- Referral seams ---------------------------------------------------------

// Referrals are chased in two steps: read1msg records the URLs of a referral
// (never sending), and the wait loop sends the request for the first URL
// that can be reached after read1msg has returned.

// How a chase came out.
enum class Chase {
  kSent,         // a request was sent for a URL
  kNotFollowed,  // no URL could be followed
  kFailed,       // memory ran out (ld_errno 90)
  // Another thread abandoned the request tree while the send waited: the
  // requests given and their texts are gone and were not touched again.
  kAbandoned,
  // The request sent waits for its new connection's automatic bind
  // (ldap_parked says what it waits for).
  kParked,
};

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
// deadline.  When none can be (kNotFollowed), the record's first URL is
// appended to *textp.
//
// A request sent to a new connection is written only once that
// connection's automatic bind is answered: with `parked` given, the chase
// then stops with Chase::kParked and *parked says what it waits for;
// chase_after_parked_bind goes on once the answer is there.
Chase chase_recorded_referral(struct ldap* ld, LDAPRequest* lr, char** textp,
                              struct ldap_chased* chased, const struct ldap_call& call,
                              struct ldap_parked* parked = nullptr) REQUIRES(ld->ld_mutex);
// The automatic bind of a parked chase was answered with `bind_code`: on
// success the waiting request is written (kSent: the URL is followed), on
// failure (or when that write fails) it goes and the URL is marked failed
// (kNotFollowed: the caller goes on with the referral's next URL).
Chase chase_after_parked_bind(struct ldap* ld, LDAPRequest* lr, struct ldap_chased* chased,
                              const struct ldap_parked& parked, int bind_code)
    REQUIRES(ld->ld_mutex);
// Frees a chased-referral list of a top-level request (null is fine).
void free_chased_list(struct ldap_chased* chased);
// Run by the wait loop when the automatic bind `bindreq` made for its parent
// failed: sends the request for the next URL of the referral that produced
// the parent.  kSent when a new request was sent (the function has then
// freed `bindreq` and its parent); kNotFollowed when none could be (the URL
// is recorded as unfollowed on the grandparent).
Chase chase_next_referral_after_bind_failure(struct ldap* ld, LDAPRequest* bindreq,
                                             const struct ldap_call& call) REQUIRES(ld->ld_mutex);

#endif  // QUARN_LIBLDAP_REQUEST_TREE_H
