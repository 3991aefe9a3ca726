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
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include <new>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls.h"
#include "src/libraries/libldap/ldap-int.h"
#include "src/libraries/libldap/request-int.h"

namespace {

const char* nz(const char* s) { return s != nullptr ? s : "<NULL>"; }

bool is_search_part(int type) {
  return type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE ||
         type == LDAP_RES_SEARCH_RESULT;
}

bool is_abandoned(LDAP* ld, int msgid) {
  if (ld->ld_abandoned == nullptr) return false;
  for (int* p = ld->ld_abandoned; *p != -1; ++p) {
    if (*p == msgid) return true;
  }
  return false;
}

void remove_abandoned(LDAP* ld, int msgid) {
  if (ld->ld_abandoned == nullptr) return;
  int* p = ld->ld_abandoned;
  while (*p != -1 && *p != msgid) ++p;
  if (*p == -1) return;
  for (; *p != -1; ++p) p[0] = p[1];
}

LDAPMessage* new_message(int id, int type, BerElement* ber) {
  auto* m = static_cast<LDAPMessage*>(calloc(1, sizeof(LDAPMessage)));
  if (m == nullptr) return nullptr;
  m->msg_id = id;
  m->msg_type = type;
  m->msg_ber = ber;
  m->msg_last = m;
  return m;
}

// Unlinks the chain `lm` whose predecessor in the queue is `prev`.
void unlink_chain(LDAP* ld, LDAPMessage* prev, LDAPMessage* lm) {
  if (prev == nullptr) {
    ld->ld_responses = lm->msg_next;
  } else {
    prev->msg_next = lm->msg_next;
  }
  lm->msg_next = nullptr;
}

LDAPMessage* find_chain(LDAP* ld, int msgid, LDAPMessage** prevp) {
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
// abandoned requests on the way.  The type returned, or -2 when not there.
int check_queue(LDAP* ld, int msgid, int all, LDAPMessage** result) {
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
  return -2;
}

// The connection is gone: close its socket and mark it not connected.
void lost_connection(LDAP* ld, LDAPConn* lc, Stream* sb) {
  if (sb != nullptr) close_stream(ld, sb);
  if (lc != nullptr) lc->cn_state = 0;
}

// Sets the code gathered for `lr` from a result (code, had new referrals).
void set_result_code(LDAP* ld, LDAPRequest* lr, int code, int hadref) {
  LDAP_TRACE(LDAP_TRC_ERROR,
             "Setting res_errno: hadref: %d, res_error: <%s>, lderr: %d, ld_errno: %d\n", hadref,
             nz(lr->rq_res_text), code, ld->ld_errno);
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

void merge_error_info(LDAP* ld, LDAPRequest* parent, LDAPRequest* child) {
  if (LDAP_TRACE_ON(LDAP_TRC_FLOW)) {
    ldap_trace(LDAP_TRC_ERROR, "merge_error_info: parent info  - id=%d, errno=%d, error info=%s\n",
               parent->rq_msgid, parent->rq_res_code, nz(parent->rq_res_text));
    ldap_trace(LDAP_TRC_ERROR, "unfollowed V3 search references=%s\n", nz(parent->rq_unfollowed));
    ldap_trace(LDAP_TRC_ERROR, "merge_error_info: request info - id=%d, errno=%d, error info=%s\n",
               child->rq_msgid, child->rq_res_code, nz(child->rq_res_text));
    ldap_trace(LDAP_TRC_ERROR, "unfollowed V3 search references=%s\n", nz(child->rq_unfollowed));
  }
  int code = child->rq_res_code;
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
bool still_outstanding(LDAP* ld, int id, const LDAPRequest* lr) {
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
  char* text = static_cast<char*>(malloc(olen + slen + ulen + 1));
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

// ---- Reading -----------------------------------------------------------------

int read1msg(LDAP* ld, int msgid, int all, Stream* sb, LDAPConn* lc, LDAPMessage** result) {
  LDAP_TRACE(LDAP_TRC_FLOW, "read1msg\n");
  BerElement* ber = ber_alloc_t(0);
  if (ber == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  ber_zero_init(ber, 0);
  ldap_bind_ber_to_session(ld, ber);
  ber_len_t len = 0;
  ber_tag_t tag = ber_get_next(sb, &len, ber);
  if (tag != LBER_SEQUENCE) {
    // A failed read is a lost server; a message that is not an LDAPMessage
    // SEQUENCE leaves the stream unusable as well (RFC 4511 section 4.1.1).
    ld->ld_errno = tag == LBER_ERROR ? LDAP_SERVER_DOWN : LDAP_LOCAL_ERROR;
    LDAP_TRACE(LDAP_TRC_ERROR, "read1msg: connection on sd %d lost (tag 0x%lx, errno %d)\n",
               ber_stream_socket(sb), static_cast<unsigned long>(tag), errno);
    ber_free(ber, 1);
    lost_connection(ld, lc, sb);
    return -1;
  }

  // The element holds the contents of the LDAPMessage SEQUENCE.
  int id = 0;
  if (ber_scanf(ber, "i", &id) == LBER_ERROR) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    ber_free(ber, 1);
    return -1;
  }
  if (is_abandoned(ld, id)) {
    remove_abandoned(ld, id);
    ber_free(ber, 1);
    return -2;
  }

  LDAPRequest* lr;
  bool temporary = false;
  if (id == 0) {
    // An unsolicited notification (RFC 4511 section 4.4).
    lr = static_cast<LDAPRequest*>(calloc(1, sizeof(LDAPRequest)));
    if (lr == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      LDAP_TRACE(LDAP_TRC_FLOW, "failed to allocate lr\n");
      ber_free(ber, 1);
      return -1;
    }
    lr->rq_state = LDAP_REQST_INPROGRESS;
    temporary = true;
  } else {
    lr = find_request(ld, id);
    if (lr == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "no request for response with msgid %ld (tossing)\n",
                 static_cast<long>(id));
      ber_free(ber, 1);
      return -2;
    }
  }

  ber_len_t oplen = 0;
  ber_tag_t optag = ber_peek_tag(ber, &oplen);
  // The tag becomes the message type that ldap_result returns, where 0
  // means time-out and negative values errors: a tag of 0 or one that does
  // not fit a positive int is no response the caller could be given.
  if (optag == LBER_ERROR || optag == 0 || optag > 0x7FFFFFFFu) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    if (temporary) free_temporary(lr);
    ber_free(ber, 1);
    return -1;
  }
  int type = static_cast<int>(optag);
  LDAP_TRACE(LDAP_TRC_FLOW, "got %s msgid %ld, original id %d\n",
             type == LDAP_RES_SEARCH_REFERENCE ? "searchReference"
             : type == LDAP_RES_SEARCH_ENTRY   ? "searchEntry"
                                               : "result",
             static_cast<long>(id), lr->rq_origid);
  int rid = lr->rq_origid;
  lr->rq_res_type = type;

  // The response to an automatic bind made for the parent request.
  if (lr->rq_state & LDAP_REQST_AUTOMATICBIND) {
    int code = 0;
    char* matched = nullptr;
    char* text = nullptr;
    if (!decode_result(ber, &code, &matched, &text, nullptr)) code = LDAP_DECODING_ERROR;
    free(lr->rq_res_text);
    free(lr->rq_res_matched);
    lr->rq_res_text = text;
    lr->rq_res_matched = matched;
    LDAPRequest* parent = lr->rq_parent;
    if (code == LDAP_SUCCESS) {
      ber_free(ber, 1);
      LDAPConn* bc = lr->rq_conn;
      free_request(ld, lr);
      free_connection(ld, bc, 0, 1);
      // The request waiting for the bind goes out now; a failed write frees
      // it with its connection reference.
      if (flush_request(ld, parent) != 0) return -1;
      return -2;
    }
    int sent = chase_next_referral_after_bind_failure(ld, lr);
    if (sent > 0 || !still_outstanding(ld, id, lr)) {
      ber_free(ber, 1);
      return -2;
    }
    lr->rq_res_code = code;
  }

  if (type == LDAP_RES_SEARCH_REFERENCE && (ld->ld_optflags & LDAP_BITOPT_REFERRALS) &&
      !temporary) {
    LDAP_TRACE(LDAP_TRC_FLOW, "read1msg: V3 searchResultReference has been detected.\n");
    char** refs = nullptr;
    BerElement* copy = ber_dup(ber);
    int sent = 0;
    int hadref = 0;
    if (copy != nullptr && ber_scanf(copy, "{v}", &refs) != LBER_ERROR) {
      sent = chase_v3_referrals(ld, lr, &lr->rq_unfollowed, &hadref, refs);
    }
    free_strings(refs);
    ber_free(copy, 0);
    if (!still_outstanding(ld, id, lr)) {
      ber_free(ber, 1);
      return -2;
    }
    // A reference that was followed leaves nothing to report here: the
    // error text gathered so far is other servers' (merged children).
    set_result_code(ld, lr, LDAP_SUCCESS, sent > 0 ? 0 : hadref);
    ber_free(ber, 1);
    if (temporary) free_temporary(lr);
    return sent < 0 ? -1 : -2;
  }

  bool synthesize = false;
  if (type != LDAP_RES_SEARCH_ENTRY && type != LDAP_RES_SEARCH_REFERENCE) {
    lr->rq_state |= LDAP_REQST_RESULTRECEIVED;
    if (lr->rq_parent != nullptr || (ld->ld_optflags & LDAP_BITOPT_REFERRALS)) {
      int code = 0;
      char* matched = nullptr;
      char* text = nullptr;
      BerElement* copy = nullptr;
      if (!decode_result(ber, &code, &matched, &text, &copy)) code = LDAP_DECODING_ERROR;
      free(lr->rq_res_text);
      free(lr->rq_res_matched);
      lr->rq_res_text = text;
      lr->rq_res_matched = matched;
      int sent = 0;
      int hadref = 0;
      bool referral = false;
      // An unsolicited notification has no request that could be sent
      // elsewhere: its referrals are not chased.
      if (code == LDAP_REFERRAL && !temporary) {
        LDAP_TRACE(LDAP_TRC_FLOW, "read1msg: V3 Referral has been detected.\n");
        referral = true;
        char** refs = nullptr;
        if (copy != nullptr && ber_peek_tag(copy, &len) == LDAP_TAG_REFERRAL &&
            ber_scanf(copy, "{v}", &refs) != LBER_ERROR) {
          sent = chase_v3_referrals(ld, lr, &lr->rq_res_text, &hadref, refs);
        }
        free_strings(refs);
      } else if (code != LDAP_SUCCESS && ld->ld_version == LDAP_VERSION2 && !temporary) {
        referral = true;
        sent = chase_referrals(ld, lr, &lr->rq_res_text, &hadref);
      }
      ber_free(copy, 0);
      if (referral && !still_outstanding(ld, id, lr)) {
        ber_free(ber, 1);
        return -2;
      }
      if (referral) {
        // A version 3 referral that was followed counts as answered by its
        // child, whatever the server wrote in its error text: otherwise a
        // diagnostic text would turn the child's success into code 10.
        set_result_code(ld, lr, code, sent > 0 && code == LDAP_REFERRAL ? 0 : hadref);
        LDAP_TRACE(LDAP_TRC_FLOW, "read1msg:  %d new referrals\n", sent);
        if (sent != 0) {
          ber_free(ber, 1);
          if (temporary) free_temporary(lr);
          return sent < 0 ? -1 : -2;
        }
      } else {
        set_result_code(ld, lr, code, 0);
      }
    }

    if (lr->rq_pending_children > 0) {
      // The result synthesized when the children are done carries the
      // server's controls (a paged-results cookie belongs to this server).
      if (lr->rq_res_ctrls == nullptr) {
        BerElement* rest = ber_dup(ber);
        if (rest != nullptr && ber_skip_element(rest) == 0) {
          (void)get_ctrls_from_ber(rest, &lr->rq_res_ctrls);
        }
        ber_free(rest, 0);
      }
      ber_free(ber, 1);
      return -2;
    }

    if (lr->rq_parent != nullptr) {
      // A referral request is finished: fold it into its ancestors until one
      // is still waiting for something.
      ber_free(ber, 1);
      ber = nullptr;
      LDAPRequest* child = lr;
      LDAPRequest* parent = lr->rq_parent;
      for (;;) {
        merge_error_info(ld, parent, child);
        --parent->rq_pending_children;
        parent->rq_state &= ~LDAP_REQST_CHASINGREFS;
        if (parent->rq_pending_children > 0 || !(parent->rq_state & LDAP_REQST_RESULTRECEIVED)) {
          return -2;
        }
        if (parent->rq_parent == nullptr) break;
        child = parent;
        parent = parent->rq_parent;
      }
      lr = parent;
      synthesize = true;
    }

    // The request is done.  Search references that could not be followed
    // are reported in the error text, so the result is synthesized then,
    // keeping the server's response controls (a paged-results cookie).
    LDAPControl** own_ctrls = nullptr;
    if (lr->rq_unfollowed != nullptr) {
      (void)append_referral_text(ld, &lr->rq_res_text, lr->rq_unfollowed);
      if (!temporary && !synthesize) {
        BerElement* rest = ber_dup(ber);
        if (rest != nullptr && ber_skip_element(rest) == 0) {
          (void)get_ctrls_from_ber(rest, &own_ctrls);
        }
        ber_free(rest, 0);
        ber_free(ber, 1);
        ber = nullptr;
        synthesize = true;
      }
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "request %ld done\n", static_cast<long>(lr->rq_msgid));
    LDAP_TRACE(LDAP_TRC_FLOW, "res_errno: %d, res_error: <%s>, res_matched: <%s>\n",
               lr->rq_res_code, nz(lr->rq_res_text), nz(lr->rq_res_matched));
    if (synthesize) {
      if (own_ctrls == nullptr) {
        own_ctrls = lr->rq_res_ctrls;
        lr->rq_res_ctrls = nullptr;
      }
      type = lr->rq_res_type;
      ber = alloc_ber_with_options(ld);
      int dummy = 0;
      if (ber == nullptr ||
          ber_printf_w(ber, "{it{ess}", lr->rq_msgid, static_cast<ber_tag_t>(lr->rq_res_type),
                       lr->rq_res_code, lr->rq_res_matched != nullptr ? lr->rq_res_matched : "",
                       lr->rq_res_text != nullptr ? lr->rq_res_text : "") == -1 ||
          put_ctrls_into_ber(ber, own_ctrls) != 0 || ber_printf_w(ber, "}") == -1) {
        ber_free(ber, 1);
        ber = nullptr;
        ld->ld_errno = LDAP_NO_MEMORY;
      } else {
        ber_reset(ber, 1);
        if (ber_scanf(ber, "{i", &dummy) == LBER_ERROR) {
          ber_free(ber, 1);
          ber = nullptr;
          ld->ld_errno = LDAP_NO_MEMORY;
        }
      }
    }
    ldap_controls_free(own_ctrls);
    if (temporary) {
      free_temporary(lr);
    } else {
      LDAPConn* rc = lr->rq_conn;
      free_request(ld, lr);
      free_connection(ld, rc, 0, 1);
    }
    if (ber == nullptr) return -1;
  }

  // Delivery.
  if (temporary && (type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE)) {
    free_temporary(lr);
  }
  LDAPMessage* m = new_message(rid, type, ber);
  if (m == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    ber_free(ber, 1);
    return -1;
  }
  LDAPMessage* prev = nullptr;
  LDAPMessage* chain = find_chain(ld, rid, &prev);
  if (msgid == LDAP_RES_ANY || msgid == rid) {
    if (chain != nullptr) {
      // Earlier parts of this request are queued: keep the order.
      append_to_chain(chain, m);
      return check_queue(ld, msgid, all, result);
    }
    if (all == LDAP_MSG_ONE || !is_search_part(type)) {
      *result = m;
      ld->ld_errno = LDAP_SUCCESS;
      return type;
    }
    if (type == LDAP_RES_SEARCH_RESULT) {
      *result = m;
      ld->ld_errno = LDAP_SUCCESS;
      return LDAP_RES_SEARCH_RESULT;
    }
  }
  if (chain != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "adding response id %d type %d:\n", rid, type);
    append_to_chain(chain, m);
  } else {
    m->msg_next = ld->ld_responses;
    ld->ld_responses = m;
  }
  return -2;
}

namespace {

// A wait4msg deadline on the monotonic clock.
struct Deadline {
  bool infinite = true;
  struct timespec at = {0, 0};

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
  pthread_mutex_lock(&si->si_mu);
  ++si->si_waiters;
  while (si->si_generation == seen) {
    if (deadline.infinite) {
      pthread_cond_wait(&si->si_cv, &si->si_mu);
    } else if (pthread_cond_timedwait(&si->si_cv, &si->si_mu, &deadline.at) == ETIMEDOUT) {
      break;
    }
  }
  --si->si_waiters;
  pthread_mutex_unlock(&si->si_mu);
}

unsigned long reader_generation(struct ldap_selectinfo* si) {
  pthread_mutex_lock(&si->si_mu);
  unsigned long g = si->si_generation;
  pthread_mutex_unlock(&si->si_mu);
  return g;
}

// A connection whose read-ahead buffer holds a whole message (`whole`) or
// any unread byte, or null.
LDAPConn* conn_with_buffered(LDAP* ld, bool whole) {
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

}  // namespace

// Only the holder of ld_resultmutex reads from the sockets; the others serve
// whole messages already buffered, look in the queue, and otherwise sleep
// until the reader signals.  So no thread waits in poll for bytes that
// another thread has already taken off the socket.
int wait4msg(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result) {
  Deadline deadline;
  struct timeval remaining = {0, 0};
  if (timeout == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg (infinite timeout)\n");
  } else {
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
    remaining = *timeout;
  }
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
      int rc = read1msg(ld, msgid, all, ld->ld_defconn->cn_stream, ld->ld_defconn, result);
      if (rc != -2) return rc;
      continue;
    }
    // Messages already read ahead are served first, without a wait.
    if (LDAPConn* lc = conn_with_buffered(ld, true)) {
      int rc = read1msg(ld, msgid, all, lc->cn_stream, lc, result);
      if (rc != -2) return rc;
      notify_select_waiters(si);
      continue;
    }

    unsigned long seen = reader_generation(si);
    int tr = pthread_mutex_trylock(&ld->ld_resultmutex);
    if (tr == EBUSY) {
      // Another thread reads for everybody; wait for it to queue something
      // or to let go, then look in the queue again.
      ldap_frame_unlock(ld);
      wait_for_reader(si, seen, deadline);
      // The caller's frame unlocks ld_mutex on the way out: it must be held
      // again on every path, short of a handle torn down meanwhile.
      int relock = ldap_retake_lock(ld);
      if (relock != LDAP_RELOCK_OK) {
        LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld global lock\n");
        return -1;
      }
      int rc = check_queue(ld, msgid, all, result);
      if (rc != -2) return rc;
      if (!deadline.Remaining(&remaining)) {
        ld->ld_errno = LDAP_TIMEOUT;
        return 0;
      }
      continue;
    }
    if (tr != 0) {
      LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld_resultmutex\n");
      ld->ld_errno = LDAP_LOCAL_ERROR;
      return -1;
    }

    // This thread is the reader now.
    auto release = [ld, si]() -> bool {
      bool ok = ldap_mutex_unlock(&ld->ld_resultmutex) == 0;
      notify_select_waiters(si);
      if (!ok) {
        LDAP_TRACE(LDAP_TRC_FLOW, "Could not unlock ld_resultmutex\n");
        ld->ld_errno = LDAP_LOCAL_ERROR;
      }
      return ok;
    };
    int rc = check_queue(ld, msgid, all, result);
    if (rc != -2) return release() ? rc : -1;

    if (LDAPConn* partial = conn_with_buffered(ld, false)) {
      // Part of a message is buffered: the rest is on its way.
      rc = read1msg(ld, msgid, all, partial->cn_stream, partial, result);
      if (rc != -2) return release() ? rc : -1;
    } else {
      struct timeval* tvp = timeout != nullptr ? &remaining : nullptr;
      ldap_frame_unlock(ld);
      int n = do_ldap_select(ld, tvp, nullptr, LDAP_SELECT_READ);
      if (n == LDAP_SELECT_GONE) return -1;
      if (n == LDAP_SELECT_NOLOCK) {
        (void)ldap_mutex_unlock(&ld->ld_resultmutex);
        notify_select_waiters(si);
        return -1;
      }
      int err = errno;
      for (LDAPConn* lc = ld->ld_conns; lc != nullptr; lc = lc->cn_next) {
        if (lc->cn_state == LDAP_CONNST_CONNECTED && lc->cn_stream != nullptr &&
            (select_result(si, ber_stream_socket(lc->cn_stream), LDAP_SELECT_READ) &
             LDAP_SEL_EXCEPT)) {
          // An error or hang-up on the socket: the connection is lost.
          LDAP_TRACE(LDAP_TRC_ERROR, "wait4msg: error or hang-up on sd %d\n",
                     ber_stream_socket(lc->cn_stream));
          lost_connection(ld, lc, lc->cn_stream);
          ld->ld_errno = LDAP_SERVER_DOWN;
          release();
          return -1;
        }
      }
      if (n == -1) {
        LDAP_TRACE(LDAP_TRC_FLOW, "do_ldap_select returned -1: errno %d\n", err);
        if (err != EINTR) {
          ld->ld_errno = LDAP_SERVER_DOWN;
          release();
          return -1;
        }
      } else if (n == 0) {
        ld->ld_errno = LDAP_TIMEOUT;
        return release() ? 0 : -1;
      } else {
        // Read each ready connection once; read1msg may free connections,
        // so the list is searched again after every message.
        for (;;) {
          LDAPConn* lc = ld->ld_conns;
          for (; lc != nullptr; lc = lc->cn_next) {
            if (lc->cn_state == LDAP_CONNST_CONNECTED && lc->cn_stream != nullptr &&
                (select_result(si, ber_stream_socket(lc->cn_stream), LDAP_SELECT_READ) &
                 LDAP_SEL_READ)) {
              break;
            }
          }
          if (lc == nullptr) break;
          clear_select_result(si, ber_stream_socket(lc->cn_stream), LDAP_SELECT_READ);
          rc = read1msg(ld, msgid, all, lc->cn_stream, lc, result);
          if (rc != -2) return release() ? rc : -1;
        }
      }
    }
    if (!release()) return -1;

    if (!deadline.Remaining(&remaining)) {
      ld->ld_errno = LDAP_TIMEOUT;
      return 0;
    }
    if (timeout != nullptr) {
      LDAP_TRACE(LDAP_TRC_FLOW, "wait4msg:  %ld secs to go\n", static_cast<long>(remaining.tv_sec));
    }
  }
}

int ldap_result_direct(LDAP* ld, int msgid, int all, struct timeval* timeout,
                       LDAPMessage** result) {
  *result = nullptr;
  int rc = check_queue(ld, msgid, all, result);
  if (rc != -2) return rc;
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
  return ldap_locked<int>(ld, -1, -1, [&]() -> int {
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
    ber_free(lm->msg_ber, 1);
    free(lm);
    lm = next;
  }
  return type;
}

LDAP_API int ldap_msgdelete(LDAP* ld, int msgid) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msgdelete\n");
  return ldap_locked<int>(ld, -1, -1, [&]() { return ldap_msgdelete_direct(ld, msgid); });
}

LDAP_API int ldap_msgid(LDAPMessage* lm) { return lm != nullptr ? lm->msg_id : -1; }

LDAP_API int ldap_msgtype(LDAPMessage* lm) { return lm != nullptr ? lm->msg_type : -1; }

LDAP_API int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matchedp,
                               char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp,
                               int freeit) {
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() {
    return ldap_parse_result_direct(ld, res, errcodep, matchedp, errmsgp, referralsp, serverctrlsp,
                                    freeit);
  });
}
