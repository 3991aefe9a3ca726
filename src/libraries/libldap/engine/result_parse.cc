// Parsing a result message: code, matched DN, error text, referral URLs
// and response controls (RFC 4511 section 4.1.9).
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

// Takes a null-terminated array whose strings and array were allocated separately; null is
// accepted, so a list never filled or already handed over can be passed.
void free_strings(char** v) {
  if (v == nullptr) return;
  for (char** p = v; *p != nullptr; ++p) free(*p);
  free(v);
}

}  // namespace

// Decodes "{iaa" (code, matched DN, error text) from a copy of the element.
bool decode_result(BerElement* ber, int* code, char** matched, char** text, BerElement** copyp) {
  BerElement* copy = ber_dup(ber);
  // Returns before the outputs are cleared, so the caller must have set matched and text to null
  // if it frees them after a failure.
  if (copy == nullptr) return false;
  *matched = *text = nullptr;
  bool ok = ber_scanf(copy, "{iaa", code, matched, text) != LBER_ERROR;
  if (!ok) {
    // What the letters before the failing one read is ours to free.
    free(*matched);
    free(*text);
    *matched = *text = nullptr;
  }
  // Only a successful decode hands the copy over, positioned just after the error text, where a
  // referral may follow.
  if (copyp != nullptr && ok) {
    *copyp = copy;
  } else {
    // The 0 frees the element but leaves its buffer, which the message still uses.
    ber_free(copy, 0);
  }
  return ok;
}

int ldap_parse_result_direct(LDAP* ld, LDAPMessage* res, int* errcodep, char** matchedp,
                             char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp,
                             int freeit) {
  // Cleared before anything can fail: after an error the caller finds null here, not stale
  // pointers.
  if (matchedp != nullptr) *matchedp = nullptr;
  if (errmsgp != nullptr) *errmsgp = nullptr;
  if (referralsp != nullptr) *referralsp = nullptr;
  if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
  LDAPMessage* lm = res;
  // For a chain of entry, entry, reference, result this stops at the fourth message; a chain of
  // entries alone runs out to null.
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
      // The referral list is optional, so the tag is peeked at without being consumed.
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
          // This fresh copy starts at the operation again, so a single skip passes the code, texts
          // and referral together.
          if (ber_skip_element(whole) != 0) {
            rc = LDAP_DECODING_ERROR;
          } else {
            rc = get_ctrls_from_ber(whole, &ctrls);
          }
          ber_free(whole, 0);
        }
      }
    }
    // Set even when parsing fails later: with malformed controls the caller still gets the
    // server's code, while the strings stay null.
    if (errcodep != nullptr) *errcodep = code;
    // Ownership moves to the caller only on full success. Each pointer handed over is nulled, so
    // the frees below release just what was not taken.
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
  // Frees the whole chain from its head, not only the result message, and does so on failure too.
  if (freeit) ldap_msgfree(res);
  if (rc != LDAP_SUCCESS) ld->ld_errno = rc;
  return rc;
}
// ---- Public functions ------------------------------------------------------

LDAP_API int ldap_parse_result(LDAP* ld, LDAPMessage* res, int* errcodep, char** matchedp,
                               char** errmsgp, char*** referralsp, LDAPControl*** serverctrlsp,
                               int freeit) {
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_parse_result_direct(ld, res, errcodep, matchedp, errmsgp, referralsp, serverctrlsp,
                                    freeit);
  });
}
