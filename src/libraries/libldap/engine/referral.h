// Internal interface of the referral module: the records of the referrals
// chased for one request tree, and the workers that follow them.
//
// REQUIRES: ld_mutex held for every function here.  They run in the wait
// loop after read1msg returned (read1msg only records referrals); sending a
// referral request may release ld_mutex around the write wait.
#ifndef QUARN_LIBLDAP_REFERRAL_H
#define QUARN_LIBLDAP_REFERRAL_H

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"

// States of one URL of a referral.
#define LDAP_CHASED_NOT_TRIED 0
#define LDAP_CHASED_SENT 1
#define LDAP_CHASED_FAILED 2

// One valid URL of a referral, in the order the server gave them.
typedef struct ldap_chased_entry {
  struct ldap_chased_entry* ce_next;
  LDAPURLDesc* ce_url;  // parsed without defaults (port < 0: none given)
  int ce_state;         // LDAP_CHASED_*
} LDAPChasedEntry;

// One referral (result code 10, a search reference, or a version 2 referral
// line) received somewhere in a request tree.  The list hangs from the
// top-level request (rq_chased), newest first, and is freed with it.
typedef struct ldap_chased {
  struct ldap_chased* ch_next;
  LDAPChasedEntry* ch_entries;
  int ch_msgid;        // id of the request sent for it; 0 while none
  char* ch_first_url;  // the first valid URL, for the messages
} LDAPChased;

// Sends the request for the next untried URL of `chased`, as a child of
// `lr` (the request that received the referral).  `top` is the top-level
// request whose stored element is re-encoded.  Chase::kNotFollowed when no
// URL could be followed (each tried URL is left LDAP_CHASED_FAILED).
// With `parked` given, a request sent to a new connection whose automatic
// bind is still unanswered returns Chase::kParked and fills *parked: the
// URL counts as followed, or as failed, once chase_after_parked_bind has the
// bind's answer.  Without it such a request counts as sent.
Chase chase_next_v3_referral(LDAP* ld, LDAPRequest* lr, LDAPRequest* top, LDAPChased* chased,
                             const struct ldap_call& call, struct ldap_parked* parked)
    REQUIRES(ld->ld_mutex);

// Re-encodes the stored request `stored` (a top-level request's element,
// readable from its start; left untouched) for the server of `lud` with the
// message id `msgid`: the URL's DN (else the request's own, which is then
// stored into lud_dn), and for a search the URL's scope and filter when it
// has them and no paged-results control.  Returns a new element the caller
// owns, or null with ld_errno 83 (encoding), 84 (decoding) or 90.
BerElement* re_encode_request(LDAP* ld, BerElement* stored, int msgid, LDAPURLDesc* lud)
    REQUIRES(ld->ld_mutex);

#endif  // QUARN_LIBLDAP_REFERRAL_H
