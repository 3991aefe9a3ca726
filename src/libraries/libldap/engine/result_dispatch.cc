// Dispatch of received messages (RFC 4511 sections 4.1.1, 4.5.2): matching
// each response to its request, merging the results of referral requests
// into their parent, synthesising the result of a request tree, and the
// steps the dispatch leaves to the wait loop (following referrals, writing a
// request that waited for its automatic bind).
#include <limits.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <memory>
#include <new>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/referral.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

const char* nz(const char* s) { return s != nullptr ? s : "<NULL>"; }
// Sets the code gathered for `lr` from a result (code, had new referrals).
void set_result_code(LDAP* ld, LDAPRequest* lr, int code, int hadref) {
  LDAP_TRACE(LDAP_TRC_ERROR,
             "Setting res_errno: hadref: %d, res_error: <%s>, lderr: %d, ld_errno: %d\n", hadref,
             nz(lr->rq_res_text), code, static_cast<int>(ld->ld_errno));
  if (lr->rq_res_code != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "res_errno was already set\n");
  } else if (!hadref || lr->rq_res_text == nullptr || *lr->rq_res_text == '\0') {
    lr->rq_res_code = (code == LDAP_PARTIAL_RESULTS || code == LDAP_REFERRAL) ? 0 : code;
    LDAP_TRACE(LDAP_TRC_ERROR, "Setting res_errno from clause 1\n");
  } else if (ld->ld_errno != 0) {
    lr->rq_res_code = ld->ld_errno;
    LDAP_TRACE(LDAP_TRC_ERROR, "Setting res_errno from clause 2\n");
  } else if (code == LDAP_REFERRAL) {
    lr->rq_res_code = LDAP_REFERRAL;
    LDAP_TRACE(LDAP_TRC_ERROR, "Setting res_errno from clause 3\n");
  } else {
    lr->rq_res_code = LDAP_PARTIAL_RESULTS;
    LDAP_TRACE(LDAP_TRC_ERROR, "Setting res_errno from clause 4\n");
  }
  LDAP_TRACE(LDAP_TRC_ERROR, "new result:  res_errno: %d, res_error: <%s>, res_matched: <%s>\n",
             lr->rq_res_code, nz(lr->rq_res_text), nz(lr->rq_res_matched));
}

void merge_error_info(LDAP* ld, LDAPRequest* parent, LDAPRequest* child) REQUIRES(ld->ld_mutex) {
  if (LDAP_TRACE_ON(LDAP_TRC_FLOW)) {
    ldap_trace(LDAP_TRC_ERROR, "merge_error_info: parent info  - id=%d, errno=%d, error info=%s\n",
               parent->rq_msgid, parent->rq_res_code, nz(parent->rq_res_text));
    ldap_trace(LDAP_TRC_ERROR, "unfollowed V3 search references=%s\n", nz(parent->rq_unfollowed));
    ldap_trace(LDAP_TRC_ERROR, "merge_error_info: request info - id=%d, errno=%d, error info=%s\n",
               child->rq_msgid, child->rq_res_code, nz(child->rq_res_text));
    ldap_trace(LDAP_TRC_ERROR, "unfollowed V3 search references=%s\n", nz(child->rq_unfollowed));
  }
  int code = child->rq_res_code;
  if (child->rq_reference != nullptr && code != LDAP_SUCCESS && code != LDAP_PARTIAL_RESULTS) {
    // A continuation reference whose server refused or failed: the search's
    // own result and the entries already received stand, and the reference
    // is reported as not followed.
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - search reference %s not followed: the referred server returned %d (%s)\n",
               child->rq_reference, code, nz(child->rq_res_text));
    (void)append_referral_text(ld, &parent->rq_unfollowed, child->rq_reference);
    if (child->rq_unfollowed != nullptr) {
      (void)append_referral_text(ld, &parent->rq_unfollowed, child->rq_unfollowed);
    }
    return;
  }
  if (code == LDAP_PARTIAL_RESULTS) {
    parent->rq_res_code = LDAP_PARTIAL_RESULTS;
    if (child->rq_res_text != nullptr)
      (void)append_referral_text(ld, &parent->rq_res_text, child->rq_res_text);
  } else if (code != LDAP_SUCCESS) {
    if (parent->rq_res_code == LDAP_SUCCESS || parent->rq_res_code == LDAP_REFERRAL) {
      parent->rq_res_code = code;
      free(parent->rq_res_text);
      parent->rq_res_text = child->rq_res_text;
      child->rq_res_text = nullptr;
      if (code >= 0x20 && code <= 0x2F) {
        free(parent->rq_res_matched);
        parent->rq_res_matched = child->rq_res_matched;
        child->rq_res_matched = nullptr;
      }
    } else if (child->rq_res_text != nullptr) {
      (void)append_referral_text(ld, &parent->rq_res_text, child->rq_res_text);
    }
  } else if (child->rq_res_text != nullptr && *child->rq_res_text != '\0') {
    (void)append_referral_text(ld, &parent->rq_res_text, child->rq_res_text);
  }
  if (child->rq_unfollowed != nullptr) {
    (void)append_referral_text(ld, &parent->rq_unfollowed, child->rq_unfollowed);
  }
  LDAP_TRACE(LDAP_TRC_ERROR, "merged parent (id %d) error info:  ", parent->rq_msgid);
  LDAP_TRACE(LDAP_TRC_ERROR, "result errno %d, error <%s>, matched <%s>\n", parent->rq_res_code,
             nz(parent->rq_res_text), nz(parent->rq_res_matched));
}
// The stand-in request record of an unsolicited notification.
void free_temporary(LDAPRequest* lr) {
  free_chased_list(lr->rq_chased);
  free(lr->rq_res_text);
  free(lr->rq_res_matched);
  free(lr->rq_unfollowed);
  free(lr);
}

void free_strings(char** v) {
  if (v == nullptr) return;
  for (char** p = v; *p != nullptr; ++p) free(*p);
  free(v);
}
}  // namespace

// ---- Referral texts ------------------------------------------------------

int append_referral_text(LDAP* ld, char** textp, const char* url) {
  static const char kHead[] = "Referral:\n";
  const size_t head_len = sizeof kHead - 1;
  if (url == nullptr) return 0;
  if (strncmp(url, kHead, head_len) == 0) url += head_len;
  const char* old = *textp;
  size_t ulen = strlen(url);
  size_t olen = old != nullptr ? strlen(old) : 0;
  const char* sep;
  if (olen == 0) {
    sep = kHead;
  } else if (strstr(old, kHead) != nullptr) {
    sep = "\n";
  } else {
    sep = "\nReferral:\n";
  }
  size_t slen = strlen(sep);
  char* text = static_cast<char*>(ldap_int_malloc(olen + slen + ulen + 1));
  if (text == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  if (olen != 0) memcpy(text, old, olen);
  memcpy(text + olen, sep, slen);
  memcpy(text + olen + slen, url, ulen + 1);
  free(*textp);
  *textp = text;
  return 0;
}
// ---- Reading one message ---------------------------------------------------------

void lose_connection(LDAP* ld, LDAPConn* lc, int code, unsigned long tag, int err) {
  ld->ld_errno = code;
  // A server that refuses this client after a TLS 1.3 handshake (no client
  // certificate, say) ends the connection with an alert.
  if (code == LDAP_SERVER_DOWN) {
    int refused = ldap_secure_layer()->failure(ld, connection_stream(lc));
    if (refused != 0) ld->ld_errno = refused;
  }
  LDAP_TRACE(LDAP_TRC_ERROR, "read1msg: connection on sd %d lost (tag 0x%lx, errno %d)\n",
             ber_stream_socket(connection_stream(lc)), tag, err);
  connection_lost(ld, lc);
}
//
// read1msg takes one whole message that a connection has received and hands
// it to the piece for its kind; each piece owns the message's element
// (OwnedBer) and either passes it on or lets it go when it returns, so it is
// freed in one place on every path:
//
//   receive_message       the element, positioned at the messageID
//   match_request         its id and type; its request or a notice's stand-in
//   on_automatic_bind_result   a referral connection's bind answered
//   on_unsolicited_notice      message id 0 (RFC 4511 section 4.4)
//   on_search_reference        a search reference to follow
//   on_final_result            a result: its referral (chase_result_referral),
//                              its merge into the ancestors, its synthesised
//                              replacement (synthesize_result)
//   deliver               to the caller, or into the queue
//
// No piece sends anything.  What would need a send -- following a
// referral, writing the request that waited for its automatic bind -- is
// queued on the session's action list with what the piece held (the
// message, its delivery record), and the wait loop runs it after read1msg
// has returned (run_actions), before any further message is taken: the
// action goes on exactly where the piece stopped.  So read1msg never
// releases ld_mutex, and nothing it holds can go away under it.

namespace {

struct BerFree {
  void operator()(BerElement* ber) const { ber_free(ber, 1); }
};
using OwnedBer = std::unique_ptr<BerElement, BerFree>;

struct TemporaryFree {
  void operator()(LDAPRequest* lr) const { free_temporary(lr); }
};

struct RecordFree {
  void operator()(LDAPMessage* m) const { free(m); }
};
using OwnedRecord = std::unique_ptr<LDAPMessage, RecordFree>;

// One received message on its way through the pieces.
struct Incoming {
  int msgid = 0;                   // what the caller waits for (LDAP_RES_ANY: anything)
  int all = 0;                     // LDAP_MSG_ONE, LDAP_MSG_ALL or LDAP_MSG_RECEIVED
  LDAPMessage** result = nullptr;  // where a message for the caller goes
  int id = 0;                      // the message's id on the wire
  int type = 0;                    // its protocol tag, the message type
  int rid = 0;                     // id of the top-level request: the id the caller knows
  bool own_wait = false;           // its request's answers go to a wait for rid only
  LDAPRequest* lr = nullptr;       // its request
  std::unique_ptr<LDAPRequest, TemporaryFree> notice;  // stand-in of a notice
  // The zero-filled record the message is delivered in, made before the
  // message is taken from the stream so that memory cannot run out between.
  OwnedRecord record;

  bool unsolicited() const { return notice != nullptr; }
};

// What a piece returns: a message type handed to the caller (> 0), or one
// of these.
constexpr int kGoOn = 0;  // the piece has not finished with the message yet
constexpr int kNothing = -2;
constexpr int kFailed = -1;

ReadResult to_read_result(int rc) {
  if (rc > 0) return {ReadOutcome::kDelivered, rc};
  return {rc == kFailed ? ReadOutcome::kFailed : ReadOutcome::kNothing, 0};
}

int deliver(LDAP* ld, Incoming& in, int type, OwnedBer ber);
int on_final_result(LDAP* ld, Incoming& in, OwnedBer ber);
int final_result_stands(LDAP* ld, Incoming& in, OwnedBer ber);

// The next whole message that `lc` has received, in a new element
// positioned at its messageID; null with *empty when none has arrived, or
// null when taking it fails: ld_errno 90 (nothing taken), or the connection
// is lost (81; 84 for a message larger than the session's
// LDAP_OPT_MAX_INCOMING; 82 for a message that is not an LDAPMessage
// SEQUENCE, which leaves the stream unusable as well, RFC 4511 section
// 4.1.1) and closed.
OwnedBer receive_message(LDAP* ld, LDAPConn* lc, bool* empty) REQUIRES(ld->ld_mutex) {
  *empty = false;
  OwnedBer ber(ber_alloc_t(0));
  if (ber == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  ber_zero_init(ber.get(), 0);
  ldap_bind_ber_to_session(ld, ber.get());
  ber_tag_t tag = LBER_ERROR;
  errno = 0;
  int got = ber_stream_take_message(connection_stream(lc), ber.get(),
                                    static_cast<ber_len_t>(ld->ld_max_incoming), &tag);
  int err = errno;
  if (got == 0) {
    *empty = true;
    return nullptr;
  }
  if (got < 0 && err == ENOMEM) {
    // Nothing was taken from the stream: the connection stays as it is.
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  if (got < 0 || tag != LDAP_TAG_MESSAGE) {
    ber.reset();
    lose_connection(ld, lc,
                    got > 0           ? LDAP_LOCAL_ERROR
                    : err == EMSGSIZE ? LDAP_DECODING_ERROR
                                      : LDAP_SERVER_DOWN,
                    static_cast<unsigned long>(got > 0 ? tag : LBER_ERROR), err);
    return nullptr;
  }
  return ber;
}

// What match_request returns for a response whose kind does not fit its
// request (a search answered with a bind response): see on_misfit_response.
constexpr int kMisfit = 1;

// The result that ends a request with protocol operation `op`, or 0 when
// the operation is not known.
int final_response_of(int op) {
  switch (op) {
    case LDAP_REQ_BIND:
      return LDAP_RES_BIND;
    case LDAP_REQ_SEARCH:
      return LDAP_RES_SEARCH_RESULT;
    case LDAP_REQ_MODIFY:
      return LDAP_RES_MODIFY;
    case LDAP_REQ_ADD:
      return LDAP_RES_ADD;
    case LDAP_REQ_DELETE:
      return LDAP_RES_DELETE;
    case LDAP_REQ_MODDN:
      return LDAP_RES_MODDN;
    case LDAP_REQ_COMPARE:
      return LDAP_RES_COMPARE;
    case LDAP_REQ_EXTENDED:
      return LDAP_RES_EXTENDED;
    default:
      return 0;
  }
}

// Whether a response of type `type` can answer a request with operation
// `op`.  An intermediate response may come for any request (RFC 4511
// section 4.13); a request whose operation is not known takes anything.
bool answers(int op, int type) {
  int final_type = final_response_of(op);
  if (final_type == 0 || type == LDAP_RES_INTERMEDIATE || type == final_type) return true;
  return op == LDAP_REQ_SEARCH &&
         (type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE);
}

// Reads the message's id and type and finds its request: the caller's, a
// referral request made for it, or a stand-in for an unsolicited notice.
// kGoOn, or what read1msg returns when the message ends here: it cannot be
// decoded, its request was abandoned, or no request of the session has its
// id (tossed).
int match_request(LDAP* ld, BerElement* ber, Incoming* in) REQUIRES(ld->ld_mutex) {
  int id = 0;
  if (ber_scanf(ber, "i", &id) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return kFailed;
  }
  if (is_abandoned(ld, id)) {
    remove_abandoned(ld, id);
    return kNothing;
  }
  if (id == 0) {
    auto* lr = static_cast<LDAPRequest*>(ldap_int_calloc(1, sizeof(LDAPRequest)));
    if (lr == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      LDAP_TRACE(LDAP_TRC_FLOW, "failed to allocate lr\n");
      return kFailed;
    }
    lr->rq_state = LDAP_REQST_INPROGRESS;
    in->notice.reset(lr);
    in->lr = lr;
  } else {
    in->lr = find_request(ld, id);
    if (in->lr == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "no request for response with msgid %ld (tossing)\n",
                 static_cast<long>(id));
      return kNothing;
    }
  }

  ber_len_t oplen = 0;
  ber_tag_t optag = ber_peek_tag(ber, &oplen);
  // The tag becomes the message type that ldap_result returns, where 0
  // means time-out and negative values errors: a tag of 0 or one that does
  // not fit a positive int is no response the caller could be given.
  if (optag == LBER_ERROR || optag == 0 || optag > 0x7FFFFFFFu) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return kFailed;
  }
  in->id = id;
  in->type = static_cast<int>(optag);
  LDAP_TRACE(LDAP_TRC_FLOW, "got %s msgid %ld, original id %d\n",
             in->type == LDAP_RES_SEARCH_REFERENCE ? "searchReference"
             : in->type == LDAP_RES_SEARCH_ENTRY   ? "searchEntry"
                                                   : "result",
             static_cast<long>(id), in->lr->rq_origid);
  in->rid = in->lr->rq_origid;
  if (!in->unsolicited()) {
    // The answers of a tree go where its top-level request's go.
    LDAPRequest* top = in->lr;
    while (top->rq_parent != nullptr) top = top->rq_parent;
    in->own_wait = top->rq_own_wait;
  }
  if (!in->unsolicited() && !(in->lr->rq_state & LDAP_REQST_AUTOMATICBIND) &&
      !answers(in->lr->rq_op, in->type)) {
    return kMisfit;
  }
  in->lr->rq_res_type = in->type;
  return kGoOn;
}

// Stores the code, matched DN and text of a result into its request.
int take_result_into(LDAPRequest* lr, BerElement* ber, BerElement** copyp) {
  int code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  if (!decode_result(ber, &code, &matched, &text, copyp)) code = LDAP_DECODING_ERROR;
  free(lr->rq_res_text);
  free(lr->rq_res_matched);
  lr->rq_res_text = text;
  lr->rq_res_matched = matched;
  return code;
}

// The response controls after the protocol operation, read on a copy.
void read_response_controls(BerElement* ber, LDAPControl*** ctrls) {
  BerElement* rest = ber_dup(ber);
  if (rest != nullptr && ber_skip_element(rest) == 0) (void)get_ctrls_from_ber(rest, ctrls);
  ber_free(rest, 0);
}

}  // namespace

// ---- Actions: what the pieces leave to the wait loop --------------------------

// The kinds of step a piece leaves for the wait loop.
enum class ActionKind {
  kChaseResult,     // send the referral of a result (version 3 or 2) on
  kChaseReference,  // send the request that follows a search reference
  kRetryReferral,   // an automatic bind was refused: try the referral's next URL
  kFlushRequest,    // write the request that waited for its automatic bind
};

// One queued step.  The request it is for is found again by its message id
// (ids are never reused): another thread may have abandoned its tree
// between the queueing and the run.
struct ldap_action {
  ActionKind kind;
  int msgid;   // the request (for kRetryReferral: the automatic bind)
  int code;    // the result code of the held message
  int hadref;  // a valid URL was found in the referral
  bool v2;     // kChaseResult: a version 2 referral (error text lines)
  int type;    // the held message: its type, wire id and reported id
  int id;
  int rid;
  bool own_wait;
  BerElement* ber;      // the held message, or null
  LDAPMessage* record;  // its delivery record, or null
  LDAPChased** chased;  // the referrals recorded (owned by the top-level request)
  int nchased;
  char* unfollowed;  // version 2: the URLs not followed so far
  char* first_url;   // kChaseReference: the reference's first URL
  // A chase goes through its records in order; it stops (parks on the
  // automatic bind's request) while the bind of a new connection is
  // unanswered, and goes on from here with the answer.
  int index;            // the record being chased
  int sent;             // requests sent so far
  bool parked_on_bind;  // resumed by the bind's answer: bind_code holds it
  int bind_code;
  struct ldap_parked parked;
  struct ldap_action* next;
};

void free_action(ldap_action* a) {
  ber_free(a->ber, 1);
  free(a->record);
  free(a->chased);
  free(a->unfollowed);
  free(a->first_url);
  free(a);
}

namespace {

// A new action for the message of `in` (its element and record move into
// it); null with ld_errno 90.
ldap_action* new_action(LDAP* ld, ActionKind kind, int msgid, Incoming& in, OwnedBer ber)
    REQUIRES(ld->ld_mutex) {
  auto* a = static_cast<ldap_action*>(ldap_int_calloc(1, sizeof(ldap_action)));
  if (a == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  a->kind = kind;
  a->msgid = msgid;
  a->type = in.type;
  a->id = in.id;
  a->rid = in.rid;
  a->own_wait = in.own_wait;
  a->ber = ber.release();
  a->record = in.record.release();
  return a;
}

void queue_action(LDAP* ld, ldap_action* a) REQUIRES(ld->ld_mutex) {
  ldap_action** at = &ld->ld_actions;
  while (*at != nullptr) at = &(*at)->next;
  *at = a;
}

// Takes back what an action held for the message, for the piece that goes
// on with it.
OwnedBer resume_incoming(ldap_action* a, const struct ldap_waiter& w, LDAPRequest* lr,
                         Incoming* in) {
  in->msgid = w.msgid;
  in->all = w.all;
  in->result = w.result;
  in->id = a->id;
  in->type = a->type;
  in->rid = a->rid;
  in->own_wait = a->own_wait;
  in->lr = lr;
  in->record.reset(a->record);
  a->record = nullptr;
  OwnedBer ber(a->ber);
  a->ber = nullptr;
  return ber;
}

// The automatic bind `lr`, which a chase waits for, is answered with `code`
// (or ends without an answer): the bind goes, and the chase is queued to go
// on with the code.
int resume_parked_chase(LDAP* ld, LDAPRequest* lr, int code) REQUIRES(ld->ld_mutex) {
  ldap_action* a = lr->rq_chase;
  lr->rq_chase = nullptr;
  a->bind_code = code;
  LDAPConn* bc = lr->rq_conn;
  free_request(ld, lr);
  free_connection(ld, bc, Release::kReference, Unbind::kNo);
  queue_action(ld, a);
  return kNothing;
}

// A search reference of a session that chases referrals: its URLs are
// recorded and followed by the wait loop (kChaseReference); those that
// cannot be are kept in the request's unfollowed text.
int on_search_reference(LDAP* ld, Incoming& in, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  LDAP_TRACE(LDAP_TRC_FLOW, "read1msg: V3 searchResultReference has been detected.\n");
  char** refs = nullptr;
  BerElement* copy = ber_dup(ber.get());
  int rc = 0;
  int hadref = 0;
  LDAPChased* chased = nullptr;
  if (copy != nullptr && ber_scanf(copy, "{v}", &refs) != LBER_ERROR) {
    LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals\n");
    ld->ld_errno = LDAP_SUCCESS;
    rc = record_referral_urls(ld, lr, &lr->rq_unfollowed, &hadref, refs, &chased);
  }
  ber_free(copy, 0);
  if (rc == 0 && chased != nullptr) {
    ldap_action* a = new_action(ld, ActionKind::kChaseReference, lr->rq_msgid, in, nullptr);
    LDAPChased** list = static_cast<LDAPChased**>(ldap_int_malloc(sizeof(LDAPChased*)));
    char* first = refs != nullptr && refs[0] != nullptr ? ldap_int_strdup(refs[0]) : nullptr;
    free_strings(refs);
    if (a == nullptr || list == nullptr || (first == nullptr && refs != nullptr)) {
      if (a != nullptr) free_action(a);
      free(list);
      free(first);
      ld->ld_errno = LDAP_NO_MEMORY;
      return kFailed;
    }
    list[0] = chased;
    a->chased = list;
    a->nchased = 1;
    a->hadref = hadref;
    a->first_url = first;
    queue_action(ld, a);
    return kNothing;
  }
  free_strings(refs);
  set_result_code(ld, lr, LDAP_SUCCESS, hadref);
  return rc < 0 ? kFailed : kNothing;
}

// Any message but the answer of an automatic bind, by its kind.
int on_message(LDAP* ld, Incoming& in, OwnedBer ber);

// The answer to an automatic bind made on a referral connection for the
// parent request: bound, the parent goes out now (kFlushRequest); refused,
// the next URL of the referral is tried (kRetryReferral), and when none can
// be, the bind's result stands as the request's own and is handled as any
// other message.
int on_automatic_bind_result(LDAP* ld, Incoming& in, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  int code = take_result_into(lr, ber.get(), nullptr);
  LDAPRequest* parent = lr->rq_parent;
  // A chase waits for this answer: it goes on from the wait loop.
  if (lr->rq_chase != nullptr) return resume_parked_chase(ld, lr, code);
  if (code == LDAP_SUCCESS) {
    ber.reset();
    LDAPConn* bc = lr->rq_conn;
    int parent_id = parent->rq_msgid;
    free_request(ld, lr);
    free_connection(ld, bc, Release::kReference, Unbind::kIfWritableNow);
    // The request waiting for the bind goes out from the wait loop; a
    // failed write frees it with its connection reference.
    ldap_action* a = new_action(ld, ActionKind::kFlushRequest, parent_id, in, nullptr);
    if (a == nullptr) return kFailed;
    queue_action(ld, a);
    return kNothing;
  }
  ldap_action* a = new_action(ld, ActionKind::kRetryReferral, lr->rq_msgid, in, std::move(ber));
  if (a == nullptr) return kFailed;
  a->code = code;
  queue_action(ld, a);
  return kNothing;
}

// An unsolicited notice has no request that could be sent elsewhere: its
// referrals are never chased, and it reaches the caller as it came.
int on_unsolicited_notice(LDAP* ld, Incoming& in, OwnedBer ber) {
  if (in.type == LDAP_RES_SEARCH_ENTRY || in.type == LDAP_RES_SEARCH_REFERENCE) {
    return deliver(ld, in, in.type, std::move(ber));
  }
  return on_final_result(ld, in, std::move(ber));
}

int on_message(LDAP* ld, Incoming& in, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  if (in.unsolicited()) return on_unsolicited_notice(ld, in, std::move(ber));
  if (in.type == LDAP_RES_SEARCH_REFERENCE && (ld->ld_optflags & LDAP_BITOPT_REFERRALS)) {
    return on_search_reference(ld, in, std::move(ber));
  }
  if (in.type == LDAP_RES_SEARCH_ENTRY || in.type == LDAP_RES_SEARCH_REFERENCE) {
    return deliver(ld, in, in.type, std::move(ber));
  }
  return on_final_result(ld, in, std::move(ber));
}

// After a referral of a result was followed (`sent` requests) or not: the
// request's code, and kGoOn when the result stands, else what read1msg
// returns (the request waits for its child, or chasing failed).
int referral_outcome(LDAP* ld, LDAPRequest* lr, int code, int hadref, int sent)
    REQUIRES(ld->ld_mutex) {
  // A version 3 referral that was followed counts as answered by its child,
  // whatever the server wrote in its error text: otherwise a diagnostic text
  // would turn the child's success into code 10.
  set_result_code(ld, lr, code, sent > 0 && code == LDAP_REFERRAL ? 0 : hadref);
  LDAP_TRACE(LDAP_TRC_FLOW, "read1msg:  %d new referrals\n", sent);
  if (sent != 0) return sent < 0 ? kFailed : kNothing;
  return kGoOn;
}

// Queues the chase of the referrals recorded for the result in `in` (the
// message moves into the action).
int queue_result_chase(LDAP* ld, Incoming& in, OwnedBer* ber, int code, int hadref, bool v2,
                       LDAPChased** records, int n, char* unfollowed) REQUIRES(ld->ld_mutex) {
  ldap_action* a = new_action(ld, ActionKind::kChaseResult, in.lr->rq_msgid, in, std::move(*ber));
  if (a == nullptr) {
    free(records);
    free(unfollowed);
    return kFailed;
  }
  a->code = code;
  a->hadref = hadref;
  a->v2 = v2;
  a->chased = records;
  a->nchased = n;
  a->unfollowed = unfollowed;
  queue_action(ld, a);
  return kNothing;
}

// Records the result in its request and the referral it carries (a version
// 3 referral, or a version 2 one in the error text) for the wait loop to
// follow (kChaseResult).  kGoOn when the result stands, else what read1msg
// returns.
int chase_result_referral(LDAP* ld, Incoming& in, OwnedBer* ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  BerElement* copy = nullptr;
  int code = take_result_into(lr, ber->get(), &copy);
  int hadref = 0;
  int rc = 0;
  if (code == LDAP_REFERRAL && !in.unsolicited()) {
    LDAP_TRACE(LDAP_TRC_FLOW, "read1msg: V3 Referral has been detected.\n");
    char** refs = nullptr;
    ber_len_t len = 0;
    LDAPChased* chased = nullptr;
    if (copy != nullptr && ber_peek_tag(copy, &len) == LDAP_TAG_REFERRAL &&
        ber_scanf(copy, "{v}", &refs) != LBER_ERROR) {
      LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals\n");
      ld->ld_errno = LDAP_SUCCESS;
      rc = record_referral_urls(ld, lr, &lr->rq_res_text, &hadref, refs, &chased);
    }
    free_strings(refs);
    ber_free(copy, 0);
    if (rc == 0 && chased != nullptr) {
      auto** records = static_cast<LDAPChased**>(ldap_int_malloc(sizeof(LDAPChased*)));
      if (records == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return kFailed;
      }
      records[0] = chased;
      return queue_result_chase(ld, in, ber, code, hadref, false, records, 1, nullptr);
    }
    return referral_outcome(ld, lr, code, hadref, rc < 0 ? -1 : 0);
  }
  ber_free(copy, 0);
  if (code != LDAP_SUCCESS && ld->ld_version == LDAP_VERSION2 && !in.unsolicited()) {
    LDAP_TRACE(LDAP_TRC_ERROR, "chase_referrals: *errstrp: %s\n",
               lr->rq_res_text != nullptr ? lr->rq_res_text : "<NULL>");
    ld->ld_errno = LDAP_SUCCESS;
    bool found = false;
    LDAPChased** records = nullptr;
    int n = 0;
    char* unfollowed = nullptr;
    rc = record_v2_referrals(ld, lr, lr->rq_res_text, &hadref, &found, &records, &n, &unfollowed);
    if (rc == 0 && n > 0) {
      return queue_result_chase(ld, in, ber, code, hadref, true, records, n, unfollowed);
    }
    free(records);
    if (found) {
      // The error text becomes that of the URLs not followed.
      free(lr->rq_res_text);
      lr->rq_res_text = unfollowed;
      unfollowed = nullptr;
    }
    free(unfollowed);
    return referral_outcome(ld, lr, code, hadref, rc < 0 ? -1 : 0);
  }
  set_result_code(ld, lr, code, 0);
  return kGoOn;
}

// A referral request is finished: its result is folded into its ancestors
// until one is still waiting for something.  Returns the top-level request
// when the whole tree is done, else null.
LDAPRequest* merge_into_ancestors(LDAP* ld, LDAPRequest* lr) REQUIRES(ld->ld_mutex) {
  LDAPRequest* child = lr;
  LDAPRequest* parent = lr->rq_parent;
  for (;;) {
    merge_error_info(ld, parent, child);
    --parent->rq_pending_children;
    parent->rq_state &= ~LDAP_REQST_CHASINGREFS;
    if (parent->rq_pending_children > 0 || !(parent->rq_state & LDAP_REQST_RESULTRECEIVED)) {
      return nullptr;
    }
    if (parent->rq_parent == nullptr) return parent;
    child = parent;
    parent = parent->rq_parent;
  }
}

// The result of a request tree, written from what was gathered in its
// top-level request `lr` with the response controls `ctrls`, and positioned
// as a received message is.  Null with ld_errno 90.
OwnedBer synthesize_result(LDAP* ld, LDAPRequest* lr, LDAPControl** ctrls) REQUIRES(ld->ld_mutex) {
  OwnedBer ber(alloc_ber_with_options(ld));
  int dummy = 0;
  if (ber == nullptr ||
      ber_printf_w(ber.get(), "{it{ess}", lr->rq_msgid, static_cast<ber_tag_t>(lr->rq_res_type),
                   lr->rq_res_code, lr->rq_res_matched != nullptr ? lr->rq_res_matched : "",
                   lr->rq_res_text != nullptr ? lr->rq_res_text : "") == -1 ||
      put_ctrls_into_ber(ber.get(), ctrls) != 0 || ber_printf_w(ber.get(), "}") == -1) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  ber_reset(ber.get(), 1);
  if (ber_scanf(ber.get(), "{i", &dummy) == LBER_ERROR) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  return ber;
}

// A result (anything but a search entry or reference): the request or, for
// a referral request, its whole tree may be done now.
int on_final_result(LDAP* ld, Incoming& in, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  lr->rq_state |= LDAP_REQST_RESULTRECEIVED;
  if (lr->rq_parent != nullptr || (ld->ld_optflags & LDAP_BITOPT_REFERRALS)) {
    int rc = chase_result_referral(ld, in, &ber);
    if (rc != kGoOn) return rc;
  }
  return final_result_stands(ld, in, std::move(ber));
}

// The result of `in` stands (its referral, if any, was not followed): the
// request waits for its children, or is done.
int final_result_stands(LDAP* ld, Incoming& in, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  if (lr->rq_pending_children > 0) {
    // The result synthesised when the children are done carries the
    // server's controls (a paged-results cookie belongs to this server).
    if (lr->rq_res_ctrls == nullptr) read_response_controls(ber.get(), &lr->rq_res_ctrls);
    return kNothing;
  }

  bool synthesize = false;
  if (lr->rq_parent != nullptr) {
    ber.reset();
    lr = merge_into_ancestors(ld, lr);
    if (lr == nullptr) return kNothing;
    synthesize = true;
  }

  // The request is done.  Search references that could not be followed are
  // reported in the error text, so the result is synthesised then, keeping
  // the server's response controls (a paged-results cookie).
  LDAPControl** own_ctrls = nullptr;
  if (lr->rq_unfollowed != nullptr) {
    (void)append_referral_text(ld, &lr->rq_res_text, lr->rq_unfollowed);
    if (!in.unsolicited() && !synthesize) {
      read_response_controls(ber.get(), &own_ctrls);
      ber.reset();
      synthesize = true;
    }
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "request %ld done\n", static_cast<long>(lr->rq_msgid));
  LDAP_TRACE(LDAP_TRC_FLOW, "res_errno: %d, res_error: <%s>, res_matched: <%s>\n", lr->rq_res_code,
             nz(lr->rq_res_text), nz(lr->rq_res_matched));
  int type = in.type;
  if (synthesize) {
    if (own_ctrls == nullptr) {
      own_ctrls = lr->rq_res_ctrls;
      lr->rq_res_ctrls = nullptr;
    }
    type = lr->rq_res_type;
    ber = synthesize_result(ld, lr, own_ctrls);
  }
  ldap_controls_free(own_ctrls);
  if (!in.unsolicited()) {
    LDAPConn* rc = lr->rq_conn;
    free_request(ld, lr);
    free_connection(ld, rc, Release::kReference, Unbind::kIfWritableNow);
  }
  if (ber == nullptr) return kFailed;
  return deliver(ld, in, type, std::move(ber));
}

// Hands the message to the caller when it is what the caller waits for (a
// whole search when it asked for all of it), else queues it behind the
// earlier parts of its request or as a chain of its own.
int deliver(LDAP* ld, Incoming& in, int type, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPMessage* m = init_message(in.record.release(), in.rid, type, ber.release());
  m->msg_own_wait = in.own_wait;
  LDAPMessage* prev = nullptr;
  LDAPMessage* chain = find_chain(ld, in.rid, &prev);
  if ((in.msgid == LDAP_RES_ANY && !in.own_wait) || in.msgid == in.rid) {
    if (chain != nullptr) {
      // Earlier parts of this request are queued: keep the order.
      append_to_chain(chain, m);
      int rc = check_queue(ld, in.msgid, in.all, in.result);
      return rc == kNotQueued ? kNothing : rc;
    }
    if (in.all == LDAP_MSG_ONE || !is_search_part(type)) {
      *in.result = m;
      ld->ld_errno = LDAP_SUCCESS;
      return type;
    }
    if (type == LDAP_RES_SEARCH_RESULT) {
      *in.result = m;
      ld->ld_errno = LDAP_SUCCESS;
      return LDAP_RES_SEARCH_RESULT;
    }
  }
  if (chain != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "adding response id %d type %d:\n", in.rid, type);
    append_to_chain(chain, m);
  } else {
    m->msg_next = ld->ld_responses;
    ld->ld_responses = m;
  }
  return kNothing;
}

// Ends request `lr` with a result of its own kind that the library writes:
// `code` and `text`.  A referral request's result is merged into its
// ancestors as a server's would be.  What deliver returns, or kNothing
// while other parts of the tree are outstanding.
int end_request(LDAP* ld, Incoming& in, LDAPRequest* lr, int code, const char* text)
    REQUIRES(ld->ld_mutex) {
  // An automatic bind a chase waits for: that chase learns of the failure.
  if (lr->rq_chase != nullptr) return resume_parked_chase(ld, lr, code);
  lr->rq_state |= LDAP_REQST_RESULTRECEIVED;
  lr->rq_res_type = final_response_of(lr->rq_op);
  lr->rq_res_code = code;
  free(lr->rq_res_matched);
  lr->rq_res_matched = nullptr;
  free(lr->rq_res_text);
  lr->rq_res_text = ldap_int_strdup(text);
  if (lr->rq_pending_children > 0) return kNothing;
  if (lr->rq_parent != nullptr) {
    lr = merge_into_ancestors(ld, lr);
    if (lr == nullptr) return kNothing;
  }
  int type = lr->rq_res_type;
  in.rid = lr->rq_origid;
  in.own_wait = lr->rq_own_wait;
  OwnedBer ber = synthesize_result(ld, lr, nullptr);
  LDAPConn* rc = lr->rq_conn;
  free_request(ld, lr);
  free_connection(ld, rc, Release::kReference, Unbind::kIfWritableNow);
  if (ber == nullptr) return kFailed;
  return deliver(ld, in, type, std::move(ber));
}

// A response whose kind does not fit its request ends the request with a
// decoding error (84), so the caller's wait ends instead of taking the
// response as an answer or waiting for ever.
int on_misfit_response(LDAP* ld, Incoming& in) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_ERROR,
             "Error - read1msg: response of type 0x%x to request %d of operation 0x%x: not an "
             "answer to it\n",
             static_cast<unsigned>(in.type), in.id, static_cast<unsigned>(in.lr->rq_op));
  return end_request(ld, in, in.lr, LDAP_DECODING_ERROR,
                     "the server answered with a response of another kind");
}

// A request of the tree under `lr` (itself included) that waits for an
// answer on connection `lc`, or null.
LDAPRequest* waiting_on(LDAPRequest* lr, const LDAPConn* lc) {
  for (; lr != nullptr; lr = lr->rq_older) {
    if (LDAPRequest* child = waiting_on(lr->rq_child, lc)) return child;
    if (lr->rq_conn == lc && !(lr->rq_state & LDAP_REQST_RESULTRECEIVED)) return lr;
  }
  return nullptr;
}

// The notice of disconnection (RFC 4511 section 4.4.1): the server is
// closing the connection.  It is closed at once and every request waiting
// on it ends with 81; the first result the caller waits for is handed over,
// the others are queued.  Returns what read1msg returns.
int on_notice_of_disconnection(LDAP* ld, Incoming& in, LDAPConn* lc) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_ERROR, "Error - read1msg: notice of disconnection on sd %d\n",
             ber_stream_socket(connection_stream(lc)));
  connection_lost(ld, lc);
  int handed = kNothing;
  while (LDAPRequest* lr = waiting_on(ld->ld_requests, lc)) {
    Incoming one;
    one.record.reset(static_cast<LDAPMessage*>(ldap_int_calloc(1, sizeof(LDAPMessage))));
    if (one.record == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      return kFailed;
    }
    one.msgid = handed > 0 ? INT_MIN : in.msgid;  // one result for the caller
    one.all = in.all;
    one.result = in.result;
    one.lr = lr;
    int rc = end_request(ld, one, lr, LDAP_SERVER_DOWN,
                         "the server closed the connection (notice of disconnection)");
    if (rc == kFailed) return rc;
    if (rc > 0) handed = rc;
  }
  ld->ld_errno = LDAP_SERVER_DOWN;
  return handed;
}

// Whether an unsolicited extended response is the notice of disconnection:
// its responseName.
bool is_notice_of_disconnection(BerElement* ber) {
  static const char kOid[] = "1.3.6.1.4.1.1466.20036";
  return ber_peek(ber, [](BerElement* copy) -> int {
           int code = 0;
           char* matched = nullptr;
           char* text = nullptr;
           bool read = ber_scanf(copy, "{iaa", &code, &matched, &text) != LBER_ERROR;
           free(matched);
           free(text);
           if (!read) return 0;
           ber_len_t len = 0;
           if (ber_peek_tag(copy, &len) == LDAP_TAG_REFERRAL && ber_skip_element(copy) != 0) {
             return 0;
           }
           if (ber_peek_tag(copy, &len) != LDAP_TAG_EXOP_RES_OID) return 0;
           (void)ber_skip_tag(copy, &len);
           const char* oid = ber_take(copy, len);
           return oid != nullptr && len == sizeof kOid - 1 && memcmp(oid, kOid, len) == 0 ? 1 : 0;
         }) != 0;
}

// ---- Running the actions -----------------------------------------------------

// What run_chase returns when the chase waits for an automatic bind: the
// action lives on with the bind's request.
constexpr int kParked = -4;

// kChaseResult and kChaseReference: the recorded referrals are followed,
// one after the other; then the piece goes on as on_final_result (or
// on_search_reference) would have.
int run_chase(LDAP* ld, ldap_action* a, const struct ldap_waiter& w, const struct ldap_call& call)
    REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = find_request(ld, a->msgid);
  if (lr == nullptr) return kNothing;  // abandoned meanwhile
  bool reference = a->kind == ActionKind::kChaseReference;
  auto textp = [&]() -> char** {
    return reference ? &lr->rq_unfollowed : a->v2 ? &a->unfollowed : &lr->rq_res_text;
  };
  bool failed = false;
  // A record goes on from the URL after the one whose bind was refused.
  bool continuing = false;
  if (a->parked_on_bind) {
    a->parked_on_bind = false;
    Chase rc = chase_after_parked_bind(ld, lr, a->chased[a->index], a->parked, a->bind_code);
    if (rc == Chase::kAbandoned) return kNothing;
    lr = find_request(ld, a->msgid);
    if (lr == nullptr) return kNothing;
    if (rc == Chase::kSent) {
      ++a->sent;
      ++a->index;
    } else {
      continuing = true;
    }
  }
  while (a->index < a->nchased) {
    // Each referral is chased from a clean code, as when it was recorded.
    if (!continuing) ld->ld_errno = LDAP_SUCCESS;
    continuing = false;
    Chase rc = chase_recorded_referral(ld, lr, textp(), a->chased[a->index], call, &a->parked);
    if (rc == Chase::kParked) {
      a->parked_on_bind = true;
      a->parked.bind->rq_chase = a;
      return kParked;
    }
    if (rc == Chase::kAbandoned) return kNothing;  // `lr` went with its tree
    if (rc == Chase::kFailed) {
      failed = true;
      break;
    }
    if (rc == Chase::kSent) ++a->sent;
    ++a->index;
  }
  int sent = failed ? -1 : a->sent;
  if (reference) {
    if (sent > 0 && lr->rq_child != nullptr && a->first_url != nullptr) {
      // The request just sent follows this reference (the newest child).
      free(lr->rq_child->rq_reference);
      lr->rq_child->rq_reference = a->first_url;
      a->first_url = nullptr;
    }
    // A reference that was followed leaves nothing to report here: the
    // error text gathered so far is other servers' (merged children).
    set_result_code(ld, lr, LDAP_SUCCESS, sent > 0 ? 0 : a->hadref);
    return sent < 0 ? kFailed : kNothing;
  }
  if (a->v2) {
    free(lr->rq_res_text);
    lr->rq_res_text = a->unfollowed;
    a->unfollowed = nullptr;
  }
  int rc = referral_outcome(ld, lr, a->code, a->hadref, sent);
  if (rc != kGoOn) return rc;
  Incoming in;
  OwnedBer ber = resume_incoming(a, w, lr, &in);
  return final_result_stands(ld, in, std::move(ber));
}

// kRetryReferral: the next URL after a refused automatic bind; when none
// can be sent, the bind's result stands as the request's own.
int run_retry_referral(LDAP* ld, ldap_action* a, const struct ldap_waiter& w,
                       const struct ldap_call& call) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = find_request(ld, a->msgid);
  if (lr == nullptr) return kNothing;
  Chase rc = chase_next_referral_after_bind_failure(ld, lr, call);
  if (rc == Chase::kSent || rc == Chase::kAbandoned || find_request(ld, a->msgid) != lr) {
    return kNothing;
  }
  lr->rq_res_code = a->code;
  Incoming in;
  OwnedBer ber = resume_incoming(a, w, lr, &in);
  return on_message(ld, in, std::move(ber));
}

int run_action(LDAP* ld, ldap_action* a, const struct ldap_waiter& w, const struct ldap_call& call)
    REQUIRES(ld->ld_mutex) {
  switch (a->kind) {
    case ActionKind::kChaseResult:
    case ActionKind::kChaseReference:
      return run_chase(ld, a, w, call);
    case ActionKind::kRetryReferral:
      return run_retry_referral(ld, a, w, call);
    case ActionKind::kFlushRequest: {
      LDAPRequest* lr = find_request(ld, a->msgid);
      if (lr == nullptr) return kNothing;
      return flush_request(ld, lr) != 0 ? kFailed : kNothing;
    }
  }
  return kNothing;
}

}  // namespace

ReadResult run_actions(LDAP* ld, const struct ldap_waiter& w, const struct ldap_call& call) {
  while (ldap_action* a = ld->ld_actions) {
    ld->ld_actions = a->next;
    a->next = nullptr;
    int rc = run_action(ld, a, w, call);
    if (rc == kParked) continue;  // kept by the automatic bind's request
    free_action(a);
    if (rc != kNothing) return to_read_result(rc);
  }
  return {ReadOutcome::kNothing, 0};
}

void free_actions(LDAP* ld) {
  while (ldap_action* a = ld->ld_actions) {
    ld->ld_actions = a->next;
    free_action(a);
  }
}

ReadResult read1msg(LDAP* ld, const struct ldap_waiter& w, LDAPConn* lc) {
  Incoming in;
  in.record.reset(static_cast<LDAPMessage*>(ldap_int_calloc(1, sizeof(LDAPMessage))));
  if (in.record == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return {ReadOutcome::kFailed, 0};
  }
  bool empty = false;
  OwnedBer ber = receive_message(ld, lc, &empty);
  if (empty) return {ReadOutcome::kEmpty, 0};
  LDAP_TRACE(LDAP_TRC_FLOW, "read1msg\n");
  if (ber == nullptr) return {ReadOutcome::kFailed, 0};
  in.msgid = w.msgid;
  in.all = w.all;
  in.result = w.result;
  int rc = match_request(ld, ber.get(), &in);
  if (in.type != 0) connection_note_message(lc, in.type);
  if (rc == kMisfit) {
    ber.reset();
    return to_read_result(on_misfit_response(ld, in));
  }
  if (rc != kGoOn) return to_read_result(rc);
  if (in.unsolicited() && in.type == LDAP_RES_EXTENDED && is_notice_of_disconnection(ber.get())) {
    int handed = on_notice_of_disconnection(ld, in, lc);
    if (handed == kFailed) return to_read_result(handed);
    // The notice itself is handed over or queued as it came; queued when a
    // result went to the caller already.
    if (handed > 0) in.msgid = INT_MIN;
    int queued = deliver(ld, in, in.type, std::move(ber));
    return to_read_result(handed > 0 ? handed : queued);
  }
  if (in.lr->rq_state & LDAP_REQST_AUTOMATICBIND) {
    return to_read_result(on_automatic_bind_result(ld, in, std::move(ber)));
  }
  return to_read_result(on_message(ld, in, std::move(ber)));
}
