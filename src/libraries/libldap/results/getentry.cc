// Walking a result chain: its entries and references, and every message
// whatever its type (entries, references, intermediate responses and the
// final result).  These accessors take no lock: the chain belongs to the
// caller.
#include <stdlib.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Steps through a result chain by msg_chain and picks out entries, references or every message,
// and decodes the URLs of a reference and the controls sent with either kind. The walkers return
// pointers into the caller's chain, not copies, so these are valid only while the chain is. With a
// valid handle each walker resets ld_errno to 0, and null then simply means the end. The decoding
// functions read through ber_peek and store their result code in ld_errno as well as returning it.
LDAPMessage* first_of_type(LDAPMessage* m, int type) {
  while (m != nullptr && m->msg_type != type) m = m->msg_chain;
  return m;
}

// Counts from m onward, so starting in the middle of a chain gives what is left; a null chain
// gives 0.
int count_of_type(LDAPMessage* m, int type) {
  int n = 0;
  for (; m != nullptr; m = m->msg_chain) {
    if (m->msg_type == type) ++n;
  }
  return n;
}

}  // namespace

extern "C" {

LDAP_API LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return nullptr;
  ldap_accessor_errno(ld, 0);
  return first_of_type(chain, LDAP_RES_SEARCH_ENTRY);
}

LDAP_API LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry) {
  if (ld == nullptr) return nullptr;
  ldap_accessor_errno(ld, 0);
  // Starts one past the given message, or the same entry would come back forever. In the chain
  // entry A, reference, entry B, result, the call on A skips the reference and returns B, and the
  // call on B returns null.
  return entry == nullptr ? nullptr : first_of_type(entry->msg_chain, LDAP_RES_SEARCH_ENTRY);
}

LDAP_API int ldap_count_entries(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return 0;
  ldap_accessor_errno(ld, 0);
  return count_of_type(chain, LDAP_RES_SEARCH_ENTRY);
}

LDAP_API LDAPMessage* ldap_first_reference(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return nullptr;
  ldap_accessor_errno(ld, 0);
  return first_of_type(chain, LDAP_RES_SEARCH_REFERENCE);
}

LDAP_API LDAPMessage* ldap_next_reference(LDAP* ld, LDAPMessage* ref) {
  if (ld == nullptr) return nullptr;
  ldap_accessor_errno(ld, 0);
  return ref == nullptr ? nullptr : first_of_type(ref->msg_chain, LDAP_RES_SEARCH_REFERENCE);
}

LDAP_API int ldap_count_references(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return 0;
  ldap_accessor_errno(ld, 0);
  return count_of_type(chain, LDAP_RES_SEARCH_REFERENCE);
}

LDAP_API int ldap_parse_reference_np(LDAP* ld, LDAPMessage* ref, char*** referralsp,
                                     LDAPControl*** serverctrlsp, int freeit) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // Cleared before the checks, so the outputs are null after a parameter error too. That return
  // leaves ref unfreed even with freeit set.
  if (referralsp != nullptr) *referralsp = nullptr;
  if (serverctrlsp != nullptr) *serverctrlsp = nullptr;
  if (ref == nullptr || ref->msg_type != LDAP_RES_SEARCH_REFERENCE || ref->msg_ber == nullptr) {
    return ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
  }
  // RFC 4511 section 4.5.3: SearchResultReference ::= [APPLICATION 19]
  // SEQUENCE SIZE (1..MAX) OF uri URI.
  char** urls = nullptr;
  int rc = ber_peek(ref->msg_ber, [&](BerElement* tmp) {
    if (ber_scanf(tmp, "{v}", &urls) == LBER_ERROR) return LDAP_DECODING_ERROR;
    // Must follow the scan: "{v}" moves tmp past the reference's body to where the controls begin.
    return serverctrlsp != nullptr ? get_ctrls_from_ber(tmp, serverctrlsp) : 0;
  });
  // Ownership passes to the caller only on full success. Clearing urls keeps the free below from
  // releasing the caller's array; if the controls fail or no URLs were asked for, that free
  // disposes of them.
  if (rc == 0 && referralsp != nullptr) {
    *referralsp = urls;
    urls = nullptr;
  }
  ldap_value_free(urls);
  if (freeit != 0) ldap_msgfree(ref);
  return ldap_accessor_errno(ld, rc);
}

LDAP_API int ldap_get_entry_controls_np(LDAP* ld, LDAPMessage* entry, LDAPControl*** serverctrlsp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // Unlike in ldap_parse_reference_np, *serverctrlsp is not written on this path.
  if (serverctrlsp == nullptr || entry == nullptr || entry->msg_ber == nullptr) {
    return ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
  }
  *serverctrlsp = nullptr;
  // Skip the object name and the attribute list; the controls follow the
  // entry's body inside the LDAPMessage (RFC 4511 section 4.1.1).
  int rc = ber_peek(entry->msg_ber, [&](BerElement* tmp) {
    BerCursor msg;
    ber_start_cursor(tmp, &msg);
    if (msg.Skip() == LBER_ERROR) return LDAP_DECODING_ERROR;
    // The cursor's progress does not move tmp, and get_ctrls_from_ber reads from tmp, so the
    // position is carried over.
    ber_set_position(tmp, msg.position());
    return get_ctrls_from_ber(tmp, serverctrlsp);
  });
  return ldap_accessor_errno(ld, rc);
}

LDAP_API int ldap_parse_reference(LDAP* ld, LDAPMessage* ref, char*** referralsp,
                                  LDAPControl*** serverctrlsp, int freeit) {
  return ldap_parse_reference_np(ld, ref, referralsp, serverctrlsp, freeit);
}

LDAP_API int ldap_get_entry_controls(LDAP* ld, LDAPMessage* entry, LDAPControl*** serverctrlsp) {
  return ldap_get_entry_controls_np(ld, entry, serverctrlsp);
}

// ---- Every message of a chain ------------------------------------------------

LDAP_API LDAPMessage* ldap_first_message(LDAP* ld, LDAPMessage* chain) {
  if (ld == nullptr) return nullptr;
  ldap_accessor_errno(ld, 0);
  return chain;
}

LDAP_API LDAPMessage* ldap_next_message(LDAP* ld, LDAPMessage* msg) {
  if (ld == nullptr) return nullptr;
  ldap_accessor_errno(ld, 0);
  return msg == nullptr ? nullptr : msg->msg_chain;
}

LDAP_API int ldap_count_messages(LDAP* ld, LDAPMessage* chain) {
  // Here -1 marks a null handle, apart from 0 for an empty chain; the entry and reference counts
  // return 0 for both.
  if (ld == nullptr) return -1;
  ldap_accessor_errno(ld, 0);
  int n = 0;
  // Includes the final result: entry, reference, entry, result counts 4.
  for (LDAPMessage* m = chain; m != nullptr; m = m->msg_chain) ++n;
  return n;
}

}  // extern "C"
