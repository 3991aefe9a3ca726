// Walking every message of a result chain, whatever its type: entries,
// references, intermediate responses and the final result.  Like the entry
// accessors these take no lock: the chain belongs to the caller.
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" {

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
  if (ld == nullptr) return -1;
  ldap_accessor_errno(ld, 0);
  int n = 0;
  for (LDAPMessage* m = chain; m != nullptr; m = m->msg_chain) ++n;
  return n;
}

}  // extern "C"
