// Result reception: matching the responses that arrive on any connection of a
// session to their requests, queueing what the caller has not asked for yet,
// merging the results of referral requests into their parent, and handing a
// caller one message or a whole search (RFC 4511 sections 4.1.1, 4.5.2).
//
// One thread at a time reads the sockets of a session (ld_resultmutex); the
// others wait for that lock and then look in the queue first.  Bytes already
// in a connection's read-ahead buffer are served before anyone waits again,
// so a server that streams a search costs one wait and one read per burst.
#include <errno.h>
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
#include "src/libraries/libldap/controls.h"
#include "src/libraries/libldap/getattr.h"
#include "src/libraries/libldap/ldap-int.h"
#include "src/libraries/libldap/request-int.h"

int (*ldap_secure_failure_hook)(LDAP* ld, Stream* sb) = nullptr;

namespace {

const char* nz(const char* s) { return s != nullptr ? s : "<NULL>"; }

bool is_search_part(int type) {
  return type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE ||
         type == LDAP_RES_SEARCH_RESULT;
}

bool is_abandoned(LDAP* ld, int msgid) REQUIRES(ld->ld_mutex) {
  if (ld->ld_abandoned == nullptr) return false;
  for (int* p = ld->ld_abandoned; *p != -1; ++p) {
    if (*p == msgid) return true;
  }
  return false;
}

void remove_abandoned(LDAP* ld, int msgid) REQUIRES(ld->ld_mutex) {
  if (ld->ld_abandoned == nullptr) return;
  int* p = ld->ld_abandoned;
  while (*p != -1 && *p != msgid) ++p;
  if (*p == -1) return;
  for (; *p != -1; ++p) p[0] = p[1];
}

// Fills a zero-filled message record.
LDAPMessage* init_message(LDAPMessage* m, int id, int type, BerElement* ber) {
  m->msg_id = id;
  m->msg_type = type;
  m->msg_ber = ber;
  m->msg_last = m;
  return m;
}

// Unlinks the chain `lm` whose predecessor in the queue is `prev`.
void unlink_chain(LDAP* ld, LDAPMessage* prev, LDAPMessage* lm) REQUIRES(ld->ld_mutex) {
  if (prev == nullptr) {
    ld->ld_responses = lm->msg_next;
  } else {
    prev->msg_next = lm->msg_next;
  }
  lm->msg_next = nullptr;
}

LDAPMessage* find_chain(LDAP* ld, int msgid, LDAPMessage** prevp) REQUIRES(ld->ld_mutex) {
  LDAPMessage* prev = nullptr;
  for (LDAPMessage* lm = ld->ld_responses; lm != nullptr; prev = lm, lm = lm->msg_next) {
    if (lm->msg_id == msgid) {
      if (prevp != nullptr) *prevp = prev;
      return lm;
    }
  }
  return nullptr;
}

void append_to_chain(LDAPMessage* chain, LDAPMessage* m) {
  chain->msg_last->msg_chain = m;
  chain->msg_last = m;
}

// Looks for the wanted message(s) in the queue, dropping the chains of
// abandoned requests on the way.  The type returned, or LDAP_READ_NOTHING
// when not there.
int check_queue(LDAP* ld, int msgid, int all, LDAPMessage** result) REQUIRES(ld->ld_mutex) {
  LDAPMessage* prev = nullptr;
  for (LDAPMessage* lm = ld->ld_responses; lm != nullptr;) {
    LDAPMessage* next = lm->msg_next;
    if (is_abandoned(ld, lm->msg_id)) {
      remove_abandoned(ld, lm->msg_id);
      unlink_chain(ld, prev, lm);
      ldap_msgfree(lm);
      lm = next;
      continue;
    }
    if (msgid == LDAP_RES_ANY || lm->msg_id == msgid) {
      if (all == LDAP_MSG_ONE) {
        LDAPMessage* rest = lm->msg_chain;
        if (rest != nullptr) {
          rest->msg_next = next;
          rest->msg_last = lm->msg_last;
          if (prev == nullptr) {
            ld->ld_responses = rest;
          } else {
            prev->msg_next = rest;
          }
        } else {
          unlink_chain(ld, prev, lm);
        }
        lm->msg_chain = nullptr;
        lm->msg_next = nullptr;
        lm->msg_last = lm;
        *result = lm;
        ld->ld_errno = LDAP_SUCCESS;
        return lm->msg_type;
      }
      bool search = is_search_part(lm->msg_type);
      if (!search || lm->msg_last->msg_type == LDAP_RES_SEARCH_RESULT) {
        unlink_chain(ld, prev, lm);
        *result = lm;
        ld->ld_errno = LDAP_SUCCESS;
        // A whole search is reported as its result, however it was read.
        return search ? LDAP_RES_SEARCH_RESULT : lm->msg_type;
      }
    }
    prev = lm;
    lm = next;
  }
  return LDAP_READ_NOTHING;
}

// The connection is gone: close its socket and mark it not connected.
void lost_connection(LDAP* ld, LDAPConn* lc, Stream* sb) REQUIRES(ld->ld_mutex) {
  if (sb != nullptr) close_stream(ld, sb);
  if (lc != nullptr) lc->cn_state = 0;
}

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

// Decodes "{iaa" (code, matched DN, error text) from a copy of the element.
bool decode_result(BerElement* ber, int* code, char** matched, char** text, BerElement** copyp) {
  BerElement* copy = ber_dup(ber);
  if (copy == nullptr) return false;
  *matched = *text = nullptr;
  bool ok = ber_scanf(copy, "{iaa", code, matched, text) != LBER_ERROR;
  if (!ok) {
    // What the letters before the failing one read is ours to free.
    free(*matched);
    free(*text);
    *matched = *text = nullptr;
  }
  if (copyp != nullptr && ok) {
    *copyp = copy;
  } else {
    ber_free(copy, 0);
  }
  return ok;
}

// Sending a referral request releases ld_mutex while the socket is not
// writable, so another thread may abandon the request tree meanwhile: true
// when `lr` (wire id `id`) is still recorded.  `lr` itself is not read.
bool still_outstanding(LDAP* ld, int id, const LDAPRequest* lr) REQUIRES(ld->ld_mutex) {
  return find_request(ld, id) == lr;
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
//
// read1msg reads one message and hands it to the piece for its kind; each
// piece owns the message's element (OwnedBer) and either passes it on or
// lets it go when it returns, so it is freed in one place on every path:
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

// One received message on its way through the pieces.
struct Incoming {
  int msgid = 0;                   // what the caller waits for (LDAP_RES_ANY: anything)
  int all = 0;                     // LDAP_MSG_ONE, LDAP_MSG_ALL or LDAP_MSG_RECEIVED
  LDAPMessage** result = nullptr;  // where a message for the caller goes
  int id = 0;                      // the message's id on the wire
  int type = 0;                    // its protocol tag, the message type
  int rid = 0;                     // id of the top-level request: the id the caller knows
  LDAPRequest* lr = nullptr;       // its request
  std::unique_ptr<LDAPRequest, TemporaryFree> notice;  // stand-in of a notice
  // The zero-filled record the message is delivered in, made before the
  // message is taken from the stream so that memory cannot run out between.
  std::unique_ptr<LDAPMessage, RecordFree> record;

  bool unsolicited() const { return notice != nullptr; }
};

// A piece that has not finished with a message yet.
constexpr int kGoOn = 0;

int deliver(LDAP* ld, Incoming& in, int type, OwnedBer ber);
int on_final_result(LDAP* ld, Incoming& in, OwnedBer ber);

// Reads the next message from `sb` into a new element positioned at its
// messageID.  Null when reading fails: ld_errno 90, or the connection is
// lost (81, or 82 for a message that is not an LDAPMessage SEQUENCE, which
// leaves the stream unusable as well, RFC 4511 section 4.1.1) and closed.
//
// The wait for each part of the message ends at `deadline`: then ld_errno
// is 85 and the connection stays; what was read of the message is kept with
// the stream and the next read finishes it.  A message may announce at most
// the session's LDAP_OPT_MAX_INCOMING bytes; a larger one closes the
// connection (84).
OwnedBer receive_message(LDAP* ld, Stream* sb, LDAPConn* lc, const struct timespec* deadline)
    REQUIRES(ld->ld_mutex) {
  OwnedBer ber(ber_stream_take_partial(sb));
  if (ber == nullptr) {
    ber.reset(ber_alloc_t(0));
    if (ber == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      return nullptr;
    }
    ber_zero_init(ber.get(), 0);
    ldap_bind_ber_to_session(ld, ber.get());
  }
  ber_stream_set_read_limits(sb, static_cast<ber_len_t>(ld->ld_max_incoming), deadline);
  ber_len_t len = 0;
  errno = 0;
  ber_tag_t tag = ber_get_next(sb, &len, ber.get());
  int err = errno;
  ber_stream_set_read_limits(sb, static_cast<ber_len_t>(ld->ld_max_incoming), nullptr);
  if (tag == LBER_ERROR && err == ENOMEM) {
    // Nothing was taken from the stream: the connection stays as it is.
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  if (tag == LBER_ERROR && err == ETIMEDOUT) {
    LDAP_TRACE(LDAP_TRC_FLOW, "read1msg: time limit reached while reading from sd %d\n",
               ber_stream_socket(sb));
    // A message begun is finished by the next read; nothing else was taken.
    if (ber_position(ber.get()) != nullptr) ber_stream_keep_partial(sb, ber.release());
    ld->ld_errno = LDAP_TIMEOUT;
    return nullptr;
  }
  if (tag != LDAP_TAG_MESSAGE) {
    ld->ld_errno = tag != LBER_ERROR ? LDAP_LOCAL_ERROR
                   : err == EMSGSIZE ? LDAP_DECODING_ERROR
                                     : LDAP_SERVER_DOWN;
    // A server that refuses this client after a TLS 1.3 handshake (no
    // client certificate, say) ends the connection with an alert.
    if (ld->ld_errno == LDAP_SERVER_DOWN && ldap_secure_failure_hook != nullptr) {
      int refused = ldap_secure_failure_hook(ld, sb);
      if (refused != 0) ld->ld_errno = refused;
    }
    LDAP_TRACE(LDAP_TRC_ERROR, "read1msg: connection on sd %d lost (tag 0x%lx, errno %d)\n",
               ber_stream_socket(sb), static_cast<unsigned long>(tag), errno);
    ber.reset();
    lost_connection(ld, lc, sb);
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
    return LDAP_READ_FAILED;
  }
  if (is_abandoned(ld, id)) {
    remove_abandoned(ld, id);
    return LDAP_READ_NOTHING;
  }
  if (id == 0) {
    auto* lr = static_cast<LDAPRequest*>(ldap_int_calloc(1, sizeof(LDAPRequest)));
    if (lr == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      LDAP_TRACE(LDAP_TRC_FLOW, "failed to allocate lr\n");
      return LDAP_READ_FAILED;
    }
    lr->rq_state = LDAP_REQST_INPROGRESS;
    in->notice.reset(lr);
    in->lr = lr;
  } else {
    in->lr = find_request(ld, id);
    if (in->lr == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "no request for response with msgid %ld (tossing)\n",
                 static_cast<long>(id));
      return LDAP_READ_NOTHING;
    }
  }

  ber_len_t oplen = 0;
  ber_tag_t optag = ber_peek_tag(ber, &oplen);
  // The tag becomes the message type that ldap_result returns, where 0
  // means time-out and negative values errors: a tag of 0 or one that does
  // not fit a positive int is no response the caller could be given.
  if (optag == LBER_ERROR || optag == 0 || optag > 0x7FFFFFFFu) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return LDAP_READ_FAILED;
  }
  in->id = id;
  in->type = static_cast<int>(optag);
  LDAP_TRACE(LDAP_TRC_FLOW, "got %s msgid %ld, original id %d\n",
             in->type == LDAP_RES_SEARCH_REFERENCE ? "searchReference"
             : in->type == LDAP_RES_SEARCH_ENTRY   ? "searchEntry"
                                                   : "result",
             static_cast<long>(id), in->lr->rq_origid);
  in->rid = in->lr->rq_origid;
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

// A search reference of a session that chases referrals: its URLs are
// followed; those that cannot be are kept in the request's unfollowed text.
int on_search_reference(LDAP* ld, Incoming& in, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  LDAP_TRACE(LDAP_TRC_FLOW, "read1msg: V3 searchResultReference has been detected.\n");
  char** refs = nullptr;
  BerElement* copy = ber_dup(ber.get());
  int sent = 0;
  int hadref = 0;
  if (copy != nullptr && ber_scanf(copy, "{v}", &refs) != LBER_ERROR) {
    sent = chase_v3_referrals(ld, lr, &lr->rq_unfollowed, &hadref, refs);
  }
  ber_free(copy, 0);
  if (!still_outstanding(ld, in.id, lr)) {
    free_strings(refs);
    return LDAP_READ_NOTHING;
  }
  if (sent > 0 && lr->rq_child != nullptr && refs != nullptr && refs[0] != nullptr) {
    // The request just sent follows this reference (the newest child).
    free(lr->rq_child->rq_reference);
    lr->rq_child->rq_reference = ldap_int_strdup(refs[0]);
  }
  free_strings(refs);
  // A reference that was followed leaves nothing to report here: the error
  // text gathered so far is other servers' (merged children).
  set_result_code(ld, lr, LDAP_SUCCESS, sent > 0 ? 0 : hadref);
  return sent < 0 ? LDAP_READ_FAILED : LDAP_READ_NOTHING;
}

// Any message but the answer of an automatic bind, by its kind.
int on_message(LDAP* ld, Incoming& in, OwnedBer ber);

// The answer to an automatic bind made on a referral connection for the
// parent request: bound, the parent goes out now; refused, the next URL of
// the referral is tried, and when none can be, the bind's result stands as
// the request's own and is handled as any other message.
int on_automatic_bind_result(LDAP* ld, Incoming& in, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  int code = take_result_into(lr, ber.get(), nullptr);
  LDAPRequest* parent = lr->rq_parent;
  if (code == LDAP_SUCCESS) {
    ber.reset();
    LDAPConn* bc = lr->rq_conn;
    free_request(ld, lr);
    free_connection(ld, bc, 0, 1);
    // The request waiting for the bind goes out now; a failed write frees
    // it with its connection reference.
    return flush_request(ld, parent) != 0 ? LDAP_READ_FAILED : LDAP_READ_NOTHING;
  }
  int sent = chase_next_referral_after_bind_failure(ld, lr);
  if (sent > 0 || !still_outstanding(ld, in.id, lr)) return LDAP_READ_NOTHING;
  lr->rq_res_code = code;
  return on_message(ld, in, std::move(ber));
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

// Records the result in its request and chases the referral it carries (a
// version 3 referral, or a version 2 one in the error text).  kGoOn when
// the result stands, else what read1msg returns: the referral was sent on
// (the request waits for its child), or the tree was abandoned meanwhile.
int chase_result_referral(LDAP* ld, Incoming& in, BerElement* ber) REQUIRES(ld->ld_mutex) {
  LDAPRequest* lr = in.lr;
  BerElement* copy = nullptr;
  int code = take_result_into(lr, ber, &copy);
  int sent = 0;
  int hadref = 0;
  bool referral = false;
  if (code == LDAP_REFERRAL && !in.unsolicited()) {
    LDAP_TRACE(LDAP_TRC_FLOW, "read1msg: V3 Referral has been detected.\n");
    referral = true;
    char** refs = nullptr;
    ber_len_t len = 0;
    if (copy != nullptr && ber_peek_tag(copy, &len) == LDAP_TAG_REFERRAL &&
        ber_scanf(copy, "{v}", &refs) != LBER_ERROR) {
      sent = chase_v3_referrals(ld, lr, &lr->rq_res_text, &hadref, refs);
    }
    free_strings(refs);
  } else if (code != LDAP_SUCCESS && ld->ld_version == LDAP_VERSION2 && !in.unsolicited()) {
    referral = true;
    sent = chase_referrals(ld, lr, &lr->rq_res_text, &hadref);
  }
  ber_free(copy, 0);
  if (!referral) {
    set_result_code(ld, lr, code, 0);
    return kGoOn;
  }
  if (!still_outstanding(ld, in.id, lr)) return LDAP_READ_NOTHING;
  // A version 3 referral that was followed counts as answered by its child,
  // whatever the server wrote in its error text: otherwise a diagnostic text
  // would turn the child's success into code 10.
  set_result_code(ld, lr, code, sent > 0 && code == LDAP_REFERRAL ? 0 : hadref);
  LDAP_TRACE(LDAP_TRC_FLOW, "read1msg:  %d new referrals\n", sent);
  if (sent != 0) return sent < 0 ? LDAP_READ_FAILED : LDAP_READ_NOTHING;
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
    int rc = chase_result_referral(ld, in, ber.get());
    if (rc != kGoOn) return rc;
  }

  if (lr->rq_pending_children > 0) {
    // The result synthesised when the children are done carries the
    // server's controls (a paged-results cookie belongs to this server).
    if (lr->rq_res_ctrls == nullptr) read_response_controls(ber.get(), &lr->rq_res_ctrls);
    return LDAP_READ_NOTHING;
  }

  bool synthesize = false;
  if (lr->rq_parent != nullptr) {
    ber.reset();
    lr = merge_into_ancestors(ld, lr);
    if (lr == nullptr) return LDAP_READ_NOTHING;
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
    free_connection(ld, rc, 0, 1);
  }
  if (ber == nullptr) return LDAP_READ_FAILED;
  return deliver(ld, in, type, std::move(ber));
}

// Hands the message to the caller when it is what the caller waits for (a
// whole search when it asked for all of it), else queues it behind the
// earlier parts of its request or as a chain of its own.
int deliver(LDAP* ld, Incoming& in, int type, OwnedBer ber) REQUIRES(ld->ld_mutex) {
  LDAPMessage* m = init_message(in.record.release(), in.rid, type, ber.release());
  LDAPMessage* prev = nullptr;
  LDAPMessage* chain = find_chain(ld, in.rid, &prev);
  if (in.msgid == LDAP_RES_ANY || in.msgid == in.rid) {
    if (chain != nullptr) {
      // Earlier parts of this request are queued: keep the order.
      append_to_chain(chain, m);
      return check_queue(ld, in.msgid, in.all, in.result);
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
  return LDAP_READ_NOTHING;
}

}  // namespace

namespace {

// Ends request `lr` with a result of its own kind that the library writes:
// `code` and `text`.  A referral request's result is merged into its
// ancestors as a server's would be.  What deliver returns, or
// LDAP_READ_NOTHING while other parts of the tree are outstanding.
int end_request(LDAP* ld, Incoming& in, LDAPRequest* lr, int code, const char* text)
    REQUIRES(ld->ld_mutex) {
  lr->rq_state |= LDAP_REQST_RESULTRECEIVED;
  lr->rq_res_type = final_response_of(lr->rq_op);
  lr->rq_res_code = code;
  free(lr->rq_res_matched);
  lr->rq_res_matched = nullptr;
  free(lr->rq_res_text);
  lr->rq_res_text = ldap_int_strdup(text);
  if (lr->rq_pending_children > 0) return LDAP_READ_NOTHING;
  if (lr->rq_parent != nullptr) {
    lr = merge_into_ancestors(ld, lr);
    if (lr == nullptr) return LDAP_READ_NOTHING;
  }
  int type = lr->rq_res_type;
  in.rid = lr->rq_origid;
  OwnedBer ber = synthesize_result(ld, lr, nullptr);
  LDAPConn* rc = lr->rq_conn;
  free_request(ld, lr);
  free_connection(ld, rc, 0, 1);
  if (ber == nullptr) return LDAP_READ_FAILED;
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
int on_notice_of_disconnection(LDAP* ld, Incoming& in, LDAPConn* lc, Stream* sb)
    REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_ERROR, "Error - read1msg: notice of disconnection on sd %d\n",
             ber_stream_socket(sb));
  lost_connection(ld, lc, sb);
  int handed = LDAP_READ_NOTHING;
  while (LDAPRequest* lr = waiting_on(ld->ld_requests, lc)) {
    Incoming one;
    one.record.reset(static_cast<LDAPMessage*>(ldap_int_calloc(1, sizeof(LDAPMessage))));
    if (one.record == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      return LDAP_READ_FAILED;
    }
    one.msgid = handed > 0 ? INT_MIN : in.msgid;  // one result for the caller
    one.all = in.all;
    one.result = in.result;
    one.lr = lr;
    int rc = end_request(ld, one, lr, LDAP_SERVER_DOWN,
                         "the server closed the connection (notice of disconnection)");
    if (rc == LDAP_READ_FAILED) return rc;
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

}  // namespace

int read1msg(LDAP* ld, int msgid, int all, Stream* sb, LDAPConn* lc, LDAPMessage** result,
             const struct timespec* deadline) {
  LDAP_TRACE(LDAP_TRC_FLOW, "read1msg\n");
  // Referrals chased from here connect within the time that is left.
  ldap_wait_deadline_scope chase_deadline(ld, deadline);
  Incoming in;
  in.record.reset(static_cast<LDAPMessage*>(ldap_int_calloc(1, sizeof(LDAPMessage))));
  if (in.record == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return LDAP_READ_FAILED;
  }
  OwnedBer ber = receive_message(ld, sb, lc, deadline);
  if (ber == nullptr) return LDAP_READ_FAILED;
  in.msgid = msgid;
  in.all = all;
  in.result = result;
  int rc = match_request(ld, ber.get(), &in);
  if (rc == kMisfit) {
    ber.reset();
    return on_misfit_response(ld, in);
  }
  if (rc != kGoOn) return rc;
  if (in.unsolicited() && in.type == LDAP_RES_EXTENDED && lc != nullptr &&
      is_notice_of_disconnection(ber.get())) {
    int handed = on_notice_of_disconnection(ld, in, lc, sb);
    if (handed == LDAP_READ_FAILED) return handed;
    // The notice itself is handed over or queued as it came; queued when a
    // result went to the caller already.
    if (handed > 0) in.msgid = INT_MIN;
    int queued = deliver(ld, in, in.type, std::move(ber));
    return handed > 0 ? handed : queued;
  }
  if (in.lr->rq_state & LDAP_REQST_AUTOMATICBIND) {
    return on_automatic_bind_result(ld, in, std::move(ber));
  }
  return on_message(ld, in, std::move(ber));
}

namespace {

// A wait4msg deadline on the monotonic clock.
struct Deadline {
  bool infinite = true;
  struct timespec at = {0, 0};

  // The point in time for a read, or null when there is none.
  const struct timespec* At() const { return infinite ? nullptr : &at; }

  // Remaining time into *tv; false when it has run out.
  bool Remaining(struct timeval* tv) const {
    if (infinite) return true;
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    long long left_us = (static_cast<long long>(at.tv_sec) - now.tv_sec) * 1000000LL +
                        (at.tv_nsec - now.tv_nsec) / 1000;
    if (left_us <= 0) return false;
    tv->tv_sec = static_cast<time_t>(left_us / 1000000LL);
    tv->tv_usec = static_cast<suseconds_t>(left_us % 1000000LL);
    return true;
  }
};

// Waits, without any session lock, until the reading thread signals
// (generation moves on from `seen`) or the deadline passes.
void wait_for_reader(struct ldap_selectinfo* si, unsigned long seen, const Deadline& deadline) {
  ldap_mutex_enter(&si->si_mu);
  ++si->si_waiters;
  while (si->si_generation == seen) {
    if (deadline.infinite) {
      pthread_cond_wait(&si->si_cv, &si->si_mu);
    } else if (pthread_cond_timedwait(&si->si_cv, &si->si_mu, &deadline.at) == ETIMEDOUT) {
      break;
    }
  }
  --si->si_waiters;
  ldap_mutex_leave(&si->si_mu);
}

unsigned long reader_generation(struct ldap_selectinfo* si) {
  ldap_mutex_enter(&si->si_mu);
  unsigned long g = si->si_generation;
  ldap_mutex_leave(&si->si_mu);
  return g;
}

// A connection whose read-ahead buffer holds a whole message (`whole`) or
// any unread byte, or null.
LDAPConn* conn_with_buffered(LDAP* ld, bool whole) REQUIRES(ld->ld_mutex) {
  for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
    if (lc->cn_state != LDAP_CONNST_CONNECTED) continue;
    if (lc->cn_stream == nullptr) continue;
    if (whole ? ber_stream_holds_whole_message(lc->cn_stream)
              : ber_stream_holds_bytes(lc->cn_stream)) {
      return lc;
    }
  }
  return nullptr;
}

// The deadline of a wait4msg with `timeout` (null: none), traced.
Deadline start_deadline(const struct timeval* timeout) {
  Deadline deadline;
  if (timeout == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg (infinite timeout)\n");
    return deadline;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg (timeout %ld sec, %ld usec)\n",
             static_cast<long>(timeout->tv_sec), static_cast<long>(timeout->tv_usec));
  deadline.infinite = false;
  clock_gettime(CLOCK_MONOTONIC, &deadline.at);
  deadline.at.tv_sec += timeout->tv_sec;
  deadline.at.tv_nsec += static_cast<long>(timeout->tv_usec) * 1000;
  while (deadline.at.tv_nsec >= 1000000000L) {
    deadline.at.tv_nsec -= 1000000000L;
    ++deadline.at.tv_sec;
  }
  return deadline;
}

// What the pieces of wait4msg return when the caller is to wait on.
constexpr int kWaitOn = LDAP_READ_NOTHING;

// One wait4msg call's arguments.
struct Wait {
  int msgid;
  int all;
  LDAPMessage** result;
  struct timeval* tvp;              // the time left, or null: no limit
  const struct timespec* deadline;  // when the wait ends, or null: no limit
};

// Another thread reads for everybody: sleep until it queues something or
// lets go, then look in the queue.  kWaitOn or what wait4msg returns.
int wait_for_other_reader(LDAP* ld, struct ldap_selectinfo* si, unsigned long seen,
                          const Deadline& deadline, const Wait& w) REQUIRES(ld->ld_mutex) {
  ldap_unlock_for_wait(ld);
  wait_for_reader(si, seen, deadline);
  // The caller's frame unlocks ld_mutex on the way out: it is held again on
  // every path.
  if (ldap_retake_lock(ld) != LDAP_RELOCK_OK) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld global lock\n");
    return -1;
  }
  return check_queue(ld, w.msgid, w.all, w.result);
}

// The first connection whose last read-mode wait found input, or null.
LDAPConn* ready_connection(LDAP* ld, struct ldap_selectinfo* si, int bits) REQUIRES(ld->ld_mutex) {
  for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
    if (lc->cn_state == LDAP_CONNST_CONNECTED && lc->cn_stream != nullptr &&
        (select_result(si, ber_stream_socket(lc->cn_stream), LDAP_SELECT_READ) & bits)) {
      return lc;
    }
  }
  return nullptr;
}

// One wait on the session's sockets and a read of each ready connection.
// Called by the reader with ld_resultmutex held, which it keeps except on
// the NOLOCK/GONE path (released there).  kWaitOn, or what wait4msg returns
// (the caller releases ld_resultmutex then).
// Not analysed (nor read_as_reader and wait4msg): ld_resultmutex is taken
// with pthread_mutex_trylock and given up on one path only (*released).
int wait_and_read(LDAP* ld, struct ldap_selectinfo* si, const Wait& w,
                  bool* released) NO_THREAD_SAFETY_ANALYSIS {
  ldap_unlock_for_wait(ld);
  int n = do_ldap_select(ld, w.tvp, nullptr, LDAP_SELECT_READ);
  if (n == LDAP_SELECT_NOLOCK || n == LDAP_SELECT_GONE) {
    (void)ldap_mutex_unlock(&ld->ld_resultmutex);
    notify_select_waiters(si);
    *released = true;
    return -1;
  }
  int err = errno;
  if (LDAPConn* lc = ready_connection(ld, si, LDAP_SEL_EXCEPT)) {
    // An error or hang-up on the socket: the connection is lost.
    LDAP_TRACE(LDAP_TRC_ERROR, "wait4msg: error or hang-up on sd %d\n",
               ber_stream_socket(lc->cn_stream));
    // A TLS server that refused this client said why before it went away.
    int refused =
        ldap_secure_failure_hook != nullptr ? ldap_secure_failure_hook(ld, lc->cn_stream) : 0;
    lost_connection(ld, lc, lc->cn_stream);
    ld->ld_errno = refused != 0 ? refused : LDAP_SERVER_DOWN;
    return -1;
  }
  if (n == -1) {
    LDAP_TRACE(LDAP_TRC_FLOW, "do_ldap_select returned -1: errno %d\n", err);
    if (err == EINTR) return kWaitOn;
    ld->ld_errno = err == ENOMEM ? LDAP_NO_MEMORY : LDAP_SERVER_DOWN;
    return -1;
  }
  if (n == 0) {
    ld->ld_errno = LDAP_TIMEOUT;
    return 0;
  }
  // Read each ready connection once; read1msg may free connections, so the
  // list is searched again after every message.
  while (LDAPConn* lc = ready_connection(ld, si, LDAP_SEL_READ)) {
    clear_select_result(si, ber_stream_socket(lc->cn_stream), LDAP_SELECT_READ);
    int rc = read1msg(ld, w.msgid, w.all, lc->cn_stream, lc, w.result, w.deadline);
    if (rc != LDAP_READ_NOTHING) return rc;
  }
  return kWaitOn;
}

// The reader's turn (ld_resultmutex held): the queue, the rest of a message
// partly buffered, or a wait on the sockets.  Releases ld_resultmutex and
// wakes the waiters on every path.  kWaitOn, or what wait4msg returns.
int read_as_reader(LDAP* ld, struct ldap_selectinfo* si, const Wait& w) NO_THREAD_SAFETY_ANALYSIS {
  int rc = check_queue(ld, w.msgid, w.all, w.result);
  bool released = false;
  if (rc == LDAP_READ_NOTHING) {
    if (LDAPConn* partial = conn_with_buffered(ld, false)) {
      // Part of a message is buffered: the rest is on its way.
      rc = read1msg(ld, w.msgid, w.all, partial->cn_stream, partial, w.result, w.deadline);
    } else {
      rc = wait_and_read(ld, si, w, &released);
    }
  }
  if (released) return rc;
  bool ok = ldap_mutex_unlock(&ld->ld_resultmutex) == 0;
  notify_select_waiters(si);
  if (!ok) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Could not unlock ld_resultmutex\n");
    ld->ld_errno = LDAP_LOCAL_ERROR;
    return -1;
  }
  return rc;
}

}  // namespace

namespace {
// A read that failed because the deadline passed is a time-out as wait4msg
// reports it.
int timed_out(LDAP* ld, int rc) {
  return rc == LDAP_READ_FAILED && ld->ld_errno == LDAP_TIMEOUT ? 0 : rc;
}
}  // namespace

// Only the holder of ld_resultmutex reads from the sockets; the others serve
// whole messages already buffered, look in the queue, and otherwise sleep
// until the reader signals.  So no thread waits in poll for bytes that
// another thread has already taken off the socket.
// Not analysed: see wait_and_read.
int wait4msg(LDAP* ld, int msgid, int all, struct timeval* timeout,
             LDAPMessage** result) NO_THREAD_SAFETY_ANALYSIS {
  Deadline deadline = start_deadline(timeout);
  struct timeval remaining = {0, 0};
  if (timeout != nullptr) remaining = *timeout;
  Wait w = {msgid, all, result, timeout != nullptr ? &remaining : nullptr, deadline.At()};
  struct ldap_selectinfo* si = ld->ld_selectinfo;
  if (si == nullptr) {
    ld->ld_errno = LDAP_LOCAL_ERROR;
    return -1;
  }

  for (;;) {
    if (LDAP_TRACE_ON(LDAP_TRC_DUMP)) {
      dump_connections(ld, ld->ld_conns, 1);
      dump_requests_and_responses(ld);
    }
    if (ld->ld_sync_bind && ld->ld_defconn != nullptr) {
      int rc = read1msg(ld, msgid, all, ld->ld_defconn->cn_stream, ld->ld_defconn, result,
                        deadline.At());
      if (rc != LDAP_READ_NOTHING) return timed_out(ld, rc);
      continue;
    }
    // Messages already read ahead are served first, without a wait.
    if (LDAPConn* lc = conn_with_buffered(ld, true)) {
      int rc = read1msg(ld, msgid, all, lc->cn_stream, lc, result, deadline.At());
      if (rc != LDAP_READ_NOTHING) return rc;
      notify_select_waiters(si);
      continue;
    }

    unsigned long seen = reader_generation(si);
    int tr = pthread_mutex_trylock(&ld->ld_resultmutex);
    int rc = kWaitOn;
    if (tr == EBUSY) {
      rc = wait_for_other_reader(ld, si, seen, deadline, w);
    } else if (tr != 0) {
      LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld_resultmutex\n");
      ld->ld_errno = LDAP_LOCAL_ERROR;
      return -1;
    } else {
      rc = read_as_reader(ld, si, w);
    }
    if (rc != kWaitOn) return timed_out(ld, rc);

    if (!deadline.Remaining(&remaining)) {
      ld->ld_errno = LDAP_TIMEOUT;
      return 0;
    }
    if (timeout != nullptr && tr != EBUSY) {
      LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg:  %ld secs to go\n", static_cast<long>(remaining.tv_sec));
    }
  }
}

int wait4msg_sync(LDAP* ld, int msgid, int all, LDAPMessage** result) REQUIRES(ld->ld_mutex) {
  struct timeval limit = {ld->ld_timeout, 0};
  int rc = wait4msg(ld, msgid, all, ld->ld_timeout > 0 ? &limit : nullptr, result);
  if (rc != 0) return rc;
  LDAP_TRACE(LDAP_TRC_ERROR, "Error - request %d: no result within %d seconds, abandoned\n", msgid,
             ld->ld_timeout);
  (void)do_abandon(ld, msgid, msgid, nullptr, nullptr);
  ld->ld_errno = LDAP_TIMEOUT;
  return -1;
}

int ldap_result_direct(LDAP* ld, int msgid, int all, struct timeval* timeout,
                       LDAPMessage** result) {
  *result = nullptr;
  int rc = check_queue(ld, msgid, all, result);
  if (rc != LDAP_READ_NOTHING) return rc;
  return wait4msg(ld, msgid, all, timeout, result);
}

int ldap_msgdelete_direct(LDAP* ld, int msgid) {
  LDAPMessage* prev = nullptr;
  LDAPMessage* lm = find_chain(ld, msgid, &prev);
  if (lm == nullptr) return -1;
  unlink_chain(ld, prev, lm);
  int first = lm->msg_type;
  ldap_msgfree(lm);
  return (first == LDAP_RES_SEARCH_ENTRY || first == LDAP_RES_SEARCH_REFERENCE) ? -1 : 0;
}

int ldap_parse_result_direct(LDAP* ld, LDAPMessage* res, int* errcodep, char** matchedp,
                             char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp,
                             int freeit) {
  if (matchedp != nullptr) *matchedp = nullptr;
  if (errmsgp != nullptr) *errmsgp = nullptr;
  if (referralsp != nullptr) *referralsp = nullptr;
  if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
  LDAPMessage* lm = res;
  while (lm != nullptr &&
         (lm->msg_type == LDAP_RES_SEARCH_ENTRY || lm->msg_type == LDAP_RES_SEARCH_REFERENCE)) {
    lm = lm->msg_chain;
  }
  int rc = LDAP_SUCCESS;
  if (lm == nullptr) {
    rc = 1;  // no result message in the chain
  } else {
    int code = 0;
    char* matched = nullptr;
    char* text = nullptr;
    char** refs = nullptr;
    LDAPControl** ctrls = nullptr;
    BerElement* copy = nullptr;
    if (!decode_result(lm->msg_ber, &code, &matched, &text, &copy)) {
      rc = LDAP_DECODING_ERROR;
    } else {
      ber_len_t len = 0;
      if (code == LDAP_REFERRAL && ber_peek_tag(copy, &len) == LDAP_TAG_REFERRAL) {
        if (referralsp != nullptr) {
          if (ber_scanf(copy, "{v}", &refs) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
        } else if (ber_skip_element(copy) != 0) {
          rc = LDAP_DECODING_ERROR;
        }
      }
      ber_free(copy, 0);
      if (rc == LDAP_SUCCESS && serverctrlsp != nullptr) {
        // The controls follow the protocol operation at the message level.
        BerElement* whole = ber_dup(lm->msg_ber);
        if (whole == nullptr) {
          rc = LDAP_NO_MEMORY;
        } else {
          if (ber_skip_element(whole) != 0) {
            rc = LDAP_DECODING_ERROR;
          } else {
            rc = get_ctrls_from_ber(whole, &ctrls);
          }
          ber_free(whole, 0);
        }
      }
    }
    if (errcodep != nullptr) *errcodep = code;
    if (rc == LDAP_SUCCESS) {
      if (matchedp != nullptr) {
        *matchedp = matched;
        matched = nullptr;
      }
      if (errmsgp != nullptr) {
        *errmsgp = text;
        text = nullptr;
      }
      if (referralsp != nullptr) {
        *referralsp = refs;
        refs = nullptr;
      }
      if (serverctrlsp != nullptr) {
        *serverctrlsp = ctrls;
        ctrls = nullptr;
      }
    }
    free(matched);
    free(text);
    free_strings(refs);
    ldap_controls_free(ctrls);
  }
  if (freeit) ldap_msgfree(res);
  if (rc != LDAP_SUCCESS) ld->ld_errno = rc;
  return rc;
}

// ---- Public functions ------------------------------------------------------

LDAP_API int ldap_result(LDAP* ld, int msgid, int all, struct timeval* timeout,
                         LDAPMessage** result) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_result\n");
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) -> int {
    if (result == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return -1;
    }
    try {
      return ldap_result_direct(ld, msgid, all, timeout, result);
    } catch (const std::bad_alloc&) {
      ld->ld_errno = LDAP_NO_MEMORY;
      return -1;
    }
  });
}

LDAP_API int ldap_msgfree(LDAPMessage* lm) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msgfree\n");
  int type = 0;
  while (lm != nullptr) {
    LDAPMessage* next = lm->msg_chain;
    type = lm->msg_type;
    ldap_free_attribute_index(lm);
    ber_free(lm->msg_ber, 1);
    free(lm);
    lm = next;
  }
  return type;
}

LDAP_API int ldap_msgdelete(LDAP* ld, int msgid) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msgdelete\n");
  return ldap_locked<int>(
      ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) { return ldap_msgdelete_direct(ld, msgid); });
}

LDAP_API int ldap_msgid(LDAPMessage* lm) { return lm != nullptr ? lm->msg_id : -1; }

LDAP_API int ldap_msgtype(LDAPMessage* lm) { return lm != nullptr ? lm->msg_type : -1; }

LDAP_API int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matchedp,
                               char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp,
                               int freeit) {
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_parse_result_direct(ld, res, errcodep, matchedp, errmsgp, referralsp, serverctrlsp,
                                    freeit);
  });
}
