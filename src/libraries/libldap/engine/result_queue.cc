// The queue of received messages of a session: chains of the responses
// of each request, taken by ldap_result whole or one message at a time, and
// the list of abandoned ids whose late responses are dropped.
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
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Unlinks the chain `lm` whose predecessor in the queue is `prev`.
void unlink_chain(LDAP* ld, LDAPMessage* prev, LDAPMessage* lm) REQUIRES(ld->ld_mutex) {
  if (prev == nullptr) {
    ld->ld_responses = lm->msg_next;
  } else {
    prev->msg_next = lm->msg_next;
  }
  // Cuts the detached chain off from the queue, whose next chain it would otherwise still point
  // to.
  lm->msg_next = nullptr;
}

}  // namespace

bool is_search_part(int type) {
  return type == LDAP_RES_SEARCH_ENTRY || type == LDAP_RES_SEARCH_REFERENCE ||
         type == LDAP_RES_SEARCH_RESULT;
}

// The id list ends with -1, and a null list means that no ids are recorded.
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
  // Shifts the later ids down together with the terminator: removing 7 from {4, 7, 9, -1} leaves
  // {4, 9, -1, -1}.
  for (; *p != -1; ++p) p[0] = p[1];
}

// Fills a zero-filled message record.
LDAPMessage* init_message(LDAPMessage* m, int id, int type, BerElement* ber) {
  m->msg_id = id;
  m->msg_type = type;
  m->msg_ber = ber;
  // A lone message is its own last one, so append_to_chain needs no case for a chain of one.
  m->msg_last = m;
  return m;
}

// The predecessor is written only on a match, and is null when the chain heads the queue.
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

// Only the head's msg_last is kept up to date, so `chain` must be the head, never a later message.
void append_to_chain(LDAPMessage* chain, LDAPMessage* m) {
  chain->msg_last->msg_chain = m;
  chain->msg_last = m;
}

// Looks for the wanted message(s) in the queue, dropping the chains of
// abandoned requests on the way.  The type returned, or kNotQueued
// when not there.
int check_queue(LDAP* ld, int msgid, int all, LDAPMessage** result) {
  LDAPMessage* prev = nullptr;
  for (LDAPMessage* lm = ld->ld_responses; lm != nullptr;) {
    // Saved first, because the chain may be freed below; prev then stays as it is, since lm has
    // left the queue.
    LDAPMessage* next = lm->msg_next;
    if (is_abandoned(ld, lm->msg_id)) {
      remove_abandoned(ld, lm->msg_id);
      unlink_chain(ld, prev, lm);
      ldap_msgfree(lm);
      lm = next;
      continue;
    }
    // LDAP_RES_ANY passes over chains marked msg_own_wait; asking for their exact id still finds
    // them.
    if ((msgid == LDAP_RES_ANY && !lm->msg_own_wait) || lm->msg_id == msgid) {
      if (all == LDAP_MSG_ONE) {
        LDAPMessage* rest = lm->msg_chain;
        // The second message takes over the head's place and its head-only fields. From entry A,
        // entry B, result R, A is returned and B becomes the head with R as its last.
        if (rest != nullptr) {
          rest->msg_next = next;
          rest->msg_last = lm->msg_last;
          rest->msg_own_wait = lm->msg_own_wait;
          if (prev == nullptr) {
            ld->ld_responses = rest;
          } else {
            prev->msg_next = rest;
          }
        } else {
          unlink_chain(ld, prev, lm);
        }
        // The message leaves as a chain of one, so freeing it does not touch the rest still
        // queued.
        lm->msg_chain = nullptr;
        lm->msg_next = nullptr;
        lm->msg_last = lm;
        *result = lm;
        ld->ld_errno = LDAP_SUCCESS;
        return lm->msg_type;
      }
      bool search = is_search_part(lm->msg_type);
      // A search is handed over whole only once its result has arrived; until then its chain stays
      // queued and the scan goes on.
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
  return kNotQueued;
}

// Applies the tests of check_queue without changing the queue, so reader_ends can ask it on behalf
// of sleeping waiters. The two must agree, or a waiter sleeps on beside its message or wakes for
// nothing.
bool queue_ready(LDAP* ld, int msgid, int all) {
  for (LDAPMessage* lm = ld->ld_responses; lm != nullptr; lm = lm->msg_next) {
    if (is_abandoned(ld, lm->msg_id)) continue;
    if (!((msgid == LDAP_RES_ANY && !lm->msg_own_wait) || lm->msg_id == msgid)) continue;
    if (all == LDAP_MSG_ONE || !is_search_part(lm->msg_type) ||
        lm->msg_last->msg_type == LDAP_RES_SEARCH_RESULT) {
      return true;
    }
  }
  return false;
}

int ldap_msgdelete_direct(LDAP* ld, int msgid) {
  LDAPMessage* prev = nullptr;
  LDAPMessage* lm = find_chain(ld, msgid, &prev);
  if (lm == nullptr) return -1;
  unlink_chain(ld, prev, lm);
  int first = lm->msg_type;
  ldap_msgfree(lm);
  // The chain is gone in either case; -1 here means that it began with an entry or reference, and
  // is also the answer for an unknown id.
  return (first == LDAP_RES_SEARCH_ENTRY || first == LDAP_RES_SEARCH_REFERENCE) ? -1 : 0;
}

// ---- Public functions ------------------------------------------------------

LDAP_API int ldap_msgfree(LDAPMessage* lm) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_msgfree\n");
  int type = 0;
  while (lm != nullptr) {
    // Follows msg_chain only, so other chains are not freed; a queued chain must be unlinked
    // first. The type returned is that of the last message freed, or 0 for null.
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

// Looks at the first message only: a whole search that ldap_result reports as
// LDAP_RES_SEARCH_RESULT gives LDAP_RES_SEARCH_ENTRY here if an entry leads the chain.
LDAP_API int ldap_msgtype(LDAPMessage* lm) { return lm != nullptr ? lm->msg_type : -1; }
