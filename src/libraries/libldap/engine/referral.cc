// Referral chasing (RFC 4511 sections 4.1.10 and 4.5.3): a server that does
// not hold the entry answers with result code 10 and LDAP URLs, a search
// meets a subtree held elsewhere as a search reference, and a version 2
// server writes "Referral:" and one URL a line into its error text.  The
// library re-encodes the caller's request for the first URL whose server can
// be reached and sends it there as a child of the request that received the
// referral; the results of the children are merged into the top-level
// request by read1msg.  Referral depth is bounded by ld_refhoplimit.
#include "src/libraries/libldap/engine/referral.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/liblber/xlate.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/operations/filter.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

constexpr char kReferralHead[] = "Referral:\n";

// Nesting accepted when a stored request is copied element by element; the
// filter encoder nests at most LDAP_FILTER_MAX_DEPTH lists.
constexpr int kMaxCopyDepth = LDAP_FILTER_MAX_DEPTH + 16;

const char* nz(const char* s) { return s != nullptr ? s : "NONE"; }

const char* scope_name(int scope) {
  switch (scope) {
    case -1:
      return "NONE";
    case LDAP_SCOPE_BASE:
      return "BASE";
    case LDAP_SCOPE_ONELEVEL:
      return "ONE";
    case LDAP_SCOPE_SUBTREE:
      return "SUB";
    default:
      return "invalid scope";
  }
}

LDAPRequest* top_of(LDAPRequest* lr) {
  while (lr->rq_parent != nullptr) lr = lr->rq_parent;
  return lr;
}

void free_entries(LDAPChasedEntry* e) {
  while (e != nullptr) {
    LDAPChasedEntry* next = e->ce_next;
    ldap_free_urldesc(e->ce_url);
    free(e);
    e = next;
  }
}

// Copies the next element of `src` into `dst` unchanged (primitive contents
// byte for byte, constructed ones member by member).  False when `src` is
// malformed (*decoding set) or writing fails.
bool copy_element(BerElement* src, BerElement* dst, int depth, bool* decoding) {
  const char* end = nullptr;
  ber_tag_t tag = ber_enter(src, &end);
  if (tag == LBER_ERROR) {
    *decoding = true;
    return false;
  }
  if (!ber_tag_is_constructed(tag)) {
    ber_len_t len = static_cast<ber_len_t>(end - ber_position(src));
    const char* contents = ber_take(src, len);
    return ber_printf_w(dst, "to", tag, contents, static_cast<int>(len)) != -1;
  }
  if (depth >= kMaxCopyDepth) {
    *decoding = true;
    return false;
  }
  if (ber_printf_w(dst, "t{", tag) == -1) return false;
  while (ber_position(src) < end) {
    if (!copy_element(src, dst, depth + 1, decoding)) return false;
  }
  if (ber_position(src) != end) {
    *decoding = true;
    return false;
  }
  return ber_printf_w(dst, "}") != -1;
}

// Whether a stored request element holds any encoded bytes.
bool holds_encoding(const BerElement* ber) {
  return ber_peek(ber, [](BerElement* copy) {
           ber_rewind(copy);
           return ber_remaining(copy) > 0 ? 1 : 0;
         }) != 0;
}

// Copies every element of `src` up to `end`.
bool copy_until(BerElement* src, const char* end, BerElement* dst, bool* decoding) {
  while (ber_position(src) < end) {
    if (!copy_element(src, dst, 0, decoding)) return false;
  }
  if (ber_position(src) != end) {
    *decoding = true;
    return false;
  }
  return true;
}

// Copies `s` (malloc); null stays null.  False when memory runs out.
bool dup_into(char** out, const char* s) {
  *out = nullptr;
  if (s == nullptr) return true;
  *out = ldap_int_strdup(s);
  return *out != nullptr;
}

// The server record of a referral URL, or null with ld_errno set: 80 for a
// URL without host, the converter's code, or 90.
LDAPServer* server_for(LDAP* ld, const LDAPURLDesc* lud) REQUIRES(ld->ld_mutex) {
  if (lud->lud_host == nullptr || lud->lud_host[0] == '\0') {
    ld->ld_errno = LDAP_OTHER;
    return nullptr;
  }
  // Host names come in UTF-8; the resolver wants the local code page.
  char* host = ldap_int_strdup(lud->lud_host);
  if (host == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  unsigned long len = strlen(host) + 1;
  int rc = lber_xlate_hooks.to_local(&host, &len, 1);
  ld->ld_errno = rc;
  if (rc != LDAP_SUCCESS) {
    free(host);
    return nullptr;
  }
  host[len > 0 ? len - 1 : 0] = '\0';
  int port = lud->lud_port;
  if (port < 0) {
    // No port in the URL: the secure port when the session runs SSL.
    LDAPConn* def = ld->ld_defconn;
    Stream* def_stream = def != nullptr ? connection_stream(def) : nullptr;
    bool ssl = ld->sslInUse ||
               (def_stream != nullptr && ber_stream_secure_connection(def_stream) != nullptr);
    port = ssl ? LDAPS_PORT : ld->ld_defport;
  }
  LDAPServer* srv = make_server(host, port);
  if (srv == nullptr) ld->ld_errno = LDAP_NO_MEMORY;
  return srv;
}

// Outstanding children of `lr`: those without their result, or still
// waiting for referrals of their own.  Finished children stay in the tree
// until the top-level request goes, so this is what rq_pending_children
// counts; it is recomputed after a failed send, whose clean-up may or may
// not have lowered the count already.
int outstanding_children(const LDAPRequest* lr) {
  int n = 0;
  for (const LDAPRequest* c = lr->rq_child; c != nullptr; c = c->rq_older) {
    if (!(c->rq_state & LDAP_REQST_RESULTRECEIVED) || c->rq_pending_children > 0) ++n;
  }
  return n;
}

// Sending a referral request releases ld_mutex while the automatic bind
// waits for its result and while the socket is not writable, and another
// thread may abandon the request tree meanwhile (ldap_abandon frees it whole).
// Requests are found again by their wire id, which is never reused, so a
// request that is gone is never read.
bool still_recorded(LDAP* ld, int msgid) REQUIRES(ld->ld_mutex) {
  return find_request(ld, msgid) != nullptr;
}

// Parses the URLs of one referral into a new record at the head of the top
// request's list.  See chase_v3_referrals for the results.
int record_referral(LDAP* ld, LDAPRequest* lr, LDAPRequest* top, char** textp, int* hadrefp,
                    char** refs, LDAPChased** out) REQUIRES(ld->ld_mutex) {
  *out = nullptr;
  auto* chased = static_cast<LDAPChased*>(ldap_int_calloc(1, sizeof(LDAPChased)));
  if (chased == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "memory allocation failed for LDAPChased structure\n");
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  chased->ch_next = top->rq_chased;
  top->rq_chased = chased;

  LDAPChasedEntry** tail = &chased->ch_entries;
  for (char** p = refs; p != nullptr && *p != nullptr; ++p) {
    LDAP_TRACE(LDAP_TRC_REFERRAL, "parsing referral: %s\n", *p);
    LDAPURLDesc* lud = nullptr;
    int rc = ldap_url_parse_internal(*p, &lud);
    if (rc != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "error parsing referral: %d - %s\n", rc, ldap_err2string(rc));
      if (rc == LDAP_URL_ERR_MEM) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
      }
      continue;
    }
    if (chased->ch_entries == nullptr) {
      *hadrefp = 1;
      if (lr->rq_hops >= ld->ld_refhoplimit) {
        LDAP_TRACE(LDAP_TRC_ERROR, "more than %d referral hops (dropping)\n", ld->ld_refhoplimit);
        ldap_free_urldesc(lud);
        ld->ld_errno = LDAP_REFERRAL_LIMIT_EXCEEDED;
        return append_referral_text(ld, textp, *p) != 0 ? -1 : 0;
      }
      if (!dup_into(&chased->ch_first_url, *p)) {
        ldap_free_urldesc(lud);
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
      }
    }
    auto* entry = static_cast<LDAPChasedEntry*>(ldap_int_calloc(1, sizeof(LDAPChasedEntry)));
    if (entry == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "memory allocation failed for LDAPChasedEntry structure\n");
      ldap_free_urldesc(lud);
      ld->ld_errno = LDAP_NO_MEMORY;
      return -1;
    }
    entry->ce_url = lud;
    entry->ce_state = LDAP_CHASED_NOT_TRIED;
    *tail = entry;
    tail = &entry->ce_next;
  }
  *out = chased;
  return 0;
}

}  // namespace

// ---- Re-encoding -------------------------------------------------------------

namespace {

// One re-encoding: the stored request read on a private cursor, the new one
// written, and what was read that the new one needs.  The pieces return 0 or
// the result code of the failure: 83 writing, 84 reading, 90 memory.
struct Reencoding {
  BerElement* in;
  BerElement* out;
  int msgid;
  LDAPURLDesc* lud;
  char* dn = nullptr;
  char** attrs = nullptr;
  LDAPControl** ctrls = nullptr;
  bool decoding = false;  // set by copy_element: the input was at fault

  ~Reencoding() {
    free(dn);
    if (attrs != nullptr) {
      for (char** a = attrs; *a != nullptr; ++a) free(*a);
      free(attrs);
    }
    ldap_controls_free(ctrls);
  }
  int copy_failure() const { return decoding ? LDAP_DECODING_ERROR : LDAP_ENCODING_ERROR; }
  // The URL's DN when it has one, else the request's own (kept in the URL).
  const char* target_dn() {
    if (lud->lud_dn == nullptr) {
      lud->lud_dn = dn;
      dn = nullptr;
    }
    return lud->lud_dn;
  }
};

// DelRequest ::= [APPLICATION 10] LDAPDN, primitive: the name only.
int reencode_delete(Reencoding& r, ber_tag_t tag) {
  if (ber_scanf(r.in, "a", &r.dn) == LBER_ERROR) return LDAP_DECODING_ERROR;
  return ber_printf(r.out, "{its}", r.msgid, tag, r.target_dn()) == -1 ? LDAP_ENCODING_ERROR : 0;
}

// The search parameters after the base: the URL's scope and filter when it
// has them, the rest and the attribute list as they were.
int reencode_search_parameters(Reencoding& r) {
  ber_int_t scope = 0, deref = 0, sizelimit = 0, timelimit = 0, typesonly = 0;
  if (ber_scanf(r.in, "eiiii", &scope, &deref, &sizelimit, &timelimit, &typesonly) == LBER_ERROR) {
    return LDAP_DECODING_ERROR;
  }
  if (r.lud->lud_scope != -1) scope = r.lud->lud_scope;
  if (ber_printf(r.out, "eeiib", scope, deref, sizelimit, timelimit, typesonly) == -1) {
    return LDAP_ENCODING_ERROR;
  }
  if (r.lud->lud_filter != nullptr) {
    if (ber_skip_element(r.in) != 0) return LDAP_DECODING_ERROR;
    if (put_filter(r.out, r.lud->lud_filter, 0) == -1) return LDAP_ENCODING_ERROR;
  } else if (!copy_element(r.in, r.out, 0, &r.decoding)) {
    return r.copy_failure();
  }
  if (ber_scanf(r.in, "{v}", &r.attrs) == LBER_ERROR) return LDAP_DECODING_ERROR;
  return ber_printf(r.out, "{v}", r.attrs) == -1 ? LDAP_ENCODING_ERROR : 0;
}

// Any other operation: constructed, the entry's name first (an extended
// request's OID instead, which stays), a bind's version before it; for a
// search its parameters; whatever else it carries goes unchanged.
int reencode_operation(Reencoding& r, ber_tag_t tag) {
  const char* op_end = nullptr;
  if (ber_enter(r.in, &op_end) == LBER_ERROR) return LDAP_DECODING_ERROR;
  ber_int_t version = 0;
  if (tag == LDAP_REQ_BIND && ber_scanf(r.in, "i", &version) == LBER_ERROR) {
    return LDAP_DECODING_ERROR;
  }
  ber_len_t len = 0;
  ber_tag_t name_tag = ber_peek_tag(r.in, &len);
  if (name_tag == LBER_ERROR || ber_scanf(r.in, "a", &r.dn) == LBER_ERROR) {
    return LDAP_DECODING_ERROR;
  }
  const char* name = tag == LDAP_REQ_EXTENDED ? r.dn : r.target_dn();
  int w = tag == LDAP_REQ_BIND ? ber_printf(r.out, "{it{its", r.msgid, tag, version, name_tag, name)
                               : ber_printf(r.out, "{it{ts", r.msgid, tag, name_tag, name);
  if (w == -1) return LDAP_ENCODING_ERROR;
  if (tag == LDAP_REQ_SEARCH) {
    int rc = reencode_search_parameters(r);
    if (rc != 0) return rc;
  }
  if (!copy_until(r.in, op_end, r.out, &r.decoding) || ber_printf(r.out, "}") == -1) {
    return r.copy_failure();
  }
  return 0;
}

// The controls after the operation.  The paged-results cookie belongs to the
// first server (RFC 2696 section 3): a referred search goes without it;
// other requests keep theirs unchanged.
int reencode_controls(Reencoding& r, ber_tag_t tag, const char* msg_end) {
  if (tag != LDAP_REQ_SEARCH) {
    return copy_until(r.in, msg_end, r.out, &r.decoding) ? 0 : r.copy_failure();
  }
  int rc = get_ctrls_from_ber(r.in, &r.ctrls);
  if (rc != 0) return rc;
  LDAPControl* paged = ldap_find_control_int(LDAP_CONTROL_PAGEDRESULTS, r.ctrls);
  if (paged != nullptr && ldap_remove_control(paged, &r.ctrls, 1) != 0) return LDAP_NO_MEMORY;
  return put_ctrls_into_ber(r.out, r.ctrls) != 0 ? LDAP_ENCODING_ERROR : 0;
}

// LDAPMessage ::= SEQUENCE { messageID, protocolOp, controls [0] OPTIONAL }
int reencode_message(Reencoding& r) {
  const char* msg_end = nullptr;
  ber_int_t oldid = 0;
  if (ber_enter(r.in, &msg_end) == LBER_ERROR || ber_scanf(r.in, "i", &oldid) == LBER_ERROR) {
    return LDAP_DECODING_ERROR;
  }
  ber_len_t oplen = 0;
  ber_tag_t tag = ber_peek_tag(r.in, &oplen);
  if (tag == LBER_ERROR) return LDAP_DECODING_ERROR;
  if (tag == LDAP_REQ_DELETE) return reencode_delete(r, tag);
  int rc = reencode_operation(r, tag);
  if (rc == 0) rc = reencode_controls(r, tag, msg_end);
  if (rc == 0 && ber_printf(r.out, "}") == -1) rc = LDAP_ENCODING_ERROR;
  return rc;
}

}  // namespace

BerElement* re_encode_request(LDAP* ld, BerElement* stored, int msgid, LDAPURLDesc* lud) {
  LDAP_TRACE(LDAP_TRC_ERROR,
             "re_encode_request: new msgid %d, new dn <%s>, new scope <%s>, new filter <%s>\n",
             msgid, nz(lud->lud_dn), scope_name(lud->lud_scope), nz(lud->lud_filter));
  if (stored == nullptr || !holds_encoding(stored)) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return nullptr;
  }
  // A private cursor over the stored bytes: the stored element keeps its
  // position for the next URL.
  BerElement* in = ber_dup(stored);
  if (in == nullptr) {
    ld->ld_errno = LDAP_NO_MEMORY;
    return nullptr;
  }
  ber_rewind(in);
  BerElement* out = alloc_ber_with_options(ld);
  if (out == nullptr) {
    ber_free(in, 0);
    return nullptr;
  }
  int err = 0;
  {
    Reencoding r{in, out, msgid, lud};
    err = reencode_message(r);
  }
  ber_free(in, 0);
  if (err != 0) {
    ld->ld_errno = err;
    ber_free(out, 1);
    return nullptr;
  }
  if (LDAP_TRACE_ON(LDAP_TRC_REENCODE)) {
    ldap_trace(LDAP_TRC_DUMP, "re_encode_request new request is:\n");
    ber_dump(out, 0);
  }
  return out;
}

// ---- Chasing -----------------------------------------------------------------

namespace {

// The URL being tried (state LDAP_CHASED_SENT) could not be followed: the
// request's code is restored and the URL marked failed.
void url_failed(LDAP* ld, LDAPRequest* lr, LDAPChasedEntry* e, int code) REQUIRES(ld->ld_mutex) {
  if (code != -1) {
    lr->rq_res_code = code;
    lr->rq_pending_children = outstanding_children(lr);
  }
  LDAP_TRACE(LDAP_TRC_ERROR, "Unable to chase referral URL (%s)\n", ldap_err2string(ld->ld_errno));
  // What ldap_perror would show, but in the trace: a library never writes
  // to the host's standard error on its own.
  LDAP_TRACE(LDAP_TRC_ERROR, "chase_referral: %s%s%s\n", ldap_err2string(ld->ld_errno),
             ld->ld_error != nullptr && ld->ld_error[0] != '\0' ? "; additional info: " : "",
             ld->ld_error != nullptr ? ld->ld_error : "");
  e->ce_state = LDAP_CHASED_FAILED;
}

// The request that `msgid` is, when it waits for its automatic bind: the
// bind's request, else null.
LDAPRequest* pending_bind_of(LDAP* ld, int msgid) REQUIRES(ld->ld_mutex) {
  LDAPRequest* sent = find_request(ld, msgid);
  for (LDAPRequest* c = sent != nullptr ? sent->rq_child : nullptr; c != nullptr; c = c->rq_older) {
    if ((c->rq_state & LDAP_REQST_AUTOMATICBIND) && !(c->rq_state & LDAP_REQST_RESULTRECEIVED)) {
      return c;
    }
  }
  return nullptr;
}

}  // namespace

Chase chase_next_v3_referral(LDAP* ld, LDAPRequest* lr, LDAPRequest* top, LDAPChased* chased,
                             const struct ldap_call& call, struct ldap_parked* parked) {
  LDAP_TRACE(LDAP_TRC_FLOW, "chase_next_v3_referral\n");
  const int lr_id = lr->rq_msgid;
  const int top_id = top->rq_msgid;
  for (LDAPChasedEntry* e = chased->ch_entries; e != nullptr; e = e->ce_next) {
    if (e->ce_state != LDAP_CHASED_NOT_TRIED) continue;
    int msgid = ++ld->ld_msgid;
    BerElement* ber = re_encode_request(ld, top->rq_ber, msgid, e->ce_url);
    LDAPServer* srv = nullptr;
    if (ber != nullptr) {
      srv = server_for(ld, e->ce_url);
      if (srv == nullptr) {
        ber_free(ber, 1);
        ber = nullptr;
      }
    }
    int code = -1;
    if (ber == nullptr) {
      // Memory is short for every URL alike; anything else concerns this one.
      if (ld->ld_errno == LDAP_NO_MEMORY) return Chase::kFailed;
    } else {
      // Raised before sending: the request must not be found complete
      // while its child is on its way (the write may release ld_mutex).
      ++lr->rq_pending_children;
      e->ce_state = LDAP_CHASED_SENT;
      // The automatic bind of a new connection is never waited for here:
      // the request is written once the bind's answer has arrived.
      BindMode bind = lr->rq_res_type == LDAP_RES_BIND ? BindMode::kNone : BindMode::kAsynchronous;
      // A server that cannot be reached marks the parent's code as 81; the
      // next URL may still reach one, so the code is kept for the result.
      code = lr->rq_res_code;
      if (send_server_request(ld, ber, msgid, lr, srv, nullptr, bind, call) == msgid) {
        // Sent: the new request, and so its whole tree, is still there.
        LDAPRequest* bindreq = parked != nullptr ? pending_bind_of(ld, msgid) : nullptr;
        if (bindreq != nullptr) {
          // The URL counts as followed once the bind is answered.
          parked->bind = bindreq;
          parked->msgid = msgid;
          parked->code = code;
          return Chase::kParked;
        }
        chased->ch_msgid = msgid;
        lr->rq_state |= LDAP_REQST_CHASINGREFS;
        return Chase::kSent;
      }
      if (!still_recorded(ld, lr_id) || !still_recorded(ld, top_id)) {
        LDAP_TRACE(LDAP_TRC_FLOW, "chase_next_v3_referral: msgid %d abandoned meanwhile\n", top_id);
        return Chase::kAbandoned;
      }
    }
    url_failed(ld, lr, e, code);
  }
  LDAP_TRACE(LDAP_TRC_ERROR, "Unable to chase any URLs for this referral. First LDAP URL was %s\n",
             chased->ch_first_url != nullptr ? chased->ch_first_url : "<NULL>");
  return Chase::kNotFollowed;
}

Chase chase_after_parked_bind(LDAP* ld, LDAPRequest* lr, LDAPChased* chased,
                              const struct ldap_parked& parked, int bind_code) {
  const int lr_id = lr->rq_msgid;
  const int top_id = top_of(lr)->rq_msgid;
  LDAPRequest* sent = find_request(ld, parked.msgid);
  if (bind_code == LDAP_SUCCESS && sent != nullptr) {
    if (flush_request(ld, sent) == 0) {
      chased->ch_msgid = parked.msgid;
      // Written under ld_mutex: `lr` is still there.
      lr->rq_state |= LDAP_REQST_CHASINGREFS;
      return Chase::kSent;
    }
    // The write failed, and took the request with it.
  } else if (sent != nullptr) {
    // Refused: the connection goes without an unbind, as after a bind that
    // was waited for.
    ld->ld_errno = bind_code;
    LDAPConn* lc = sent->rq_conn;
    free_request(ld, sent);
    free_connection(ld, lc, Release::kReference, Unbind::kNo);
  }
  if (!still_recorded(ld, lr_id) || !still_recorded(ld, top_id)) return Chase::kAbandoned;
  for (LDAPChasedEntry* e = chased->ch_entries; e != nullptr; e = e->ce_next) {
    if (e->ce_state == LDAP_CHASED_SENT) {
      url_failed(ld, lr, e, parked.code);
      break;
    }
  }
  return Chase::kNotFollowed;
}

int record_referral_urls(LDAP* ld, LDAPRequest* lr, char** textp, int* hadrefp, char** refs,
                         LDAPChased** chasedp) {
  *chasedp = nullptr;
  int hadref = 0;
  LDAPChased* chased = nullptr;
  int rc = record_referral(ld, lr, top_of(lr), textp, &hadref, refs, &chased);
  if (hadrefp != nullptr) *hadrefp = hadref;
  if (rc != 0 || chased == nullptr) return rc;
  if (chased->ch_entries == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "No valid LDAP URLs in this referral (dropping)\n");
    return 0;
  }
  *chasedp = chased;
  return 0;
}

Chase chase_recorded_referral(LDAP* ld, LDAPRequest* lr, char** textp, LDAPChased* chased,
                              const struct ldap_call& call, struct ldap_parked* parked) {
  Chase rc = chase_next_v3_referral(ld, lr, top_of(lr), chased, call, parked);
  if (rc == Chase::kSent) return rc;
  // `lr` and `textp` went with the abandoned tree; or the URL being tried
  // waits for its automatic bind.
  if (rc == Chase::kAbandoned || rc == Chase::kParked) return rc;
  // Not followed: the caller reads the URL in the error text.
  if (append_referral_text(ld, textp, chased->ch_first_url) != 0) return Chase::kFailed;
  return rc;
}

int record_v2_referrals(LDAP* ld, LDAPRequest* lr, const char* errstr, int* hadrefp, bool* found,
                        LDAPChased*** records, int* n, char** unfollowedp) {
  *found = false;
  *records = nullptr;
  *n = 0;
  if (hadrefp != nullptr) *hadrefp = 0;
  if (errstr == nullptr) return 0;
  const char* p = strcasestr(errstr, kReferralHead);
  if (p == nullptr) return 0;
  *found = true;
  p += sizeof kReferralHead - 1;
  int capacity = 0;
  while (*p != '\0') {
    const char* eol = strchr(p, '\n');
    const char* next = eol != nullptr ? eol + 1 : p + strlen(p);
    size_t len = eol != nullptr ? static_cast<size_t>(eol - p) : strlen(p);
    if (len > 0 && p[len - 1] == '\r') --len;
    if (len > 0) {
      char* url = ldap_int_strndup(p, len);
      if (url == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return -1;
      }
      LDAP_TRACE(LDAP_TRC_FLOW, "chase_referrals: V2 Referral has been detected. ref=%s\n", url);
      LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals\n");
      ld->ld_errno = LDAP_SUCCESS;
      char* refs[2] = {url, nullptr};
      int had = 0;
      LDAPChased* chased = nullptr;
      int rc = record_referral_urls(ld, lr, unfollowedp, &had, refs, &chased);
      free(url);
      if (had && hadrefp != nullptr) *hadrefp = 1;
      if (rc < 0) return -1;
      if (chased != nullptr) {
        if (*n == capacity) {
          int grown = capacity == 0 ? 2 : capacity * 2;
          void* more = ldap_int_realloc(*records, sizeof(LDAPChased*) * grown);
          if (more == nullptr) {
            ld->ld_errno = LDAP_NO_MEMORY;
            return -1;
          }
          *records = static_cast<LDAPChased**>(more);
          capacity = grown;
        }
        (*records)[(*n)++] = chased;
      }
    }
    p = next;
  }
  return 0;
}

Chase chase_next_referral_after_bind_failure(LDAP* ld, LDAPRequest* bindreq,
                                             const struct ldap_call& call) {
  // bindreq: the automatic bind; its parent the referral request waiting for
  // it; the grandparent the request that received the referral.
  LDAPRequest* waiting = bindreq->rq_parent;
  if (waiting == nullptr || waiting->rq_parent == nullptr) return Chase::kNotFollowed;
  LDAPRequest* lr = waiting->rq_parent;
  LDAPRequest* top = top_of(lr);
  LDAPChased* chased = top->rq_chased;
  while (chased != nullptr && chased->ch_msgid != waiting->rq_msgid) chased = chased->ch_next;
  if (chased == nullptr) return Chase::kNotFollowed;
  for (LDAPChasedEntry* e = chased->ch_entries; e != nullptr; e = e->ce_next) {
    if (e->ce_state == LDAP_CHASED_SENT) e->ce_state = LDAP_CHASED_FAILED;
  }
  chased->ch_msgid = 0;
  Chase rc = chase_next_v3_referral(ld, lr, top, chased, call, nullptr);
  // bindreq went with its tree.
  if (rc == Chase::kAbandoned) return rc;
  if (rc == Chase::kSent || rc == Chase::kParked) {
    // The refused connection goes without an unbind.
    LDAPConn* lc = waiting->rq_conn;
    free_request(ld, waiting);  // with bindreq
    free_connection(ld, lc, Release::kReference, Unbind::kNo);
    return Chase::kSent;
  }
  // Nothing else to try: the waiting request will never be sent, so it
  // counts as answered by its failed bind and is merged as such.
  waiting->rq_state |= LDAP_REQST_RESULTRECEIVED;
  waiting->rq_res_type = lr->rq_res_type;
  if (append_referral_text(ld, &lr->rq_unfollowed, chased->ch_first_url) != 0)
    return Chase::kFailed;
  return rc;
}

void free_chased_list(struct ldap_chased* chased) {
  while (chased != nullptr) {
    LDAPChased* next = chased->ch_next;
    free_entries(chased->ch_entries);
    free(chased->ch_first_url);
    free(chased);
    chased = next;
  }
}
