// Request controls a chaining (proxy) directory server sends with the
// operations it passes on for its clients, so that the server behind it
// audits and authorizes them as the client's own:
//   the audit control ("1.3.18.0.2.10.22"): the unique identifiers of the
//   identities along the chain and the client's address,
//     AuditValue ::= SEQUENCE { uniqueIds SEQUENCE OF OCTET STRING,
//                               sourceIp  OCTET STRING }
//   the group authorization control ("1.3.18.0.2.10.21"): the groups the
//   client belongs to, for the access checks of the operation,
//     GroupAuthorizationValue ::= SEQUENCE OF LDAPDN
// Both values are written as given (UTF-8): control values are never
// converted to or from the local code page.
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/controls/ctrlvalue.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Writes "{s s ... }" of the null-terminated `texts`; false on failure.
bool put_text_sequence(BerElement* ber, char** texts) {
  if (ber_printf_w(ber, "{") == -1) return false;
  for (char** t = texts; *t != nullptr; ++t) {
    if (ber_printf_w(ber, "s", *t) == -1) return false;
  }
  return ber_printf_w(ber, "}") != -1;
}

}  // namespace

extern "C" {

LDAP_API int ldap_create_audit_control(LDAP* ld, char** uniqueids, const char* sourceip,
                                       char iscritical, LDAPControl** ctrlp) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_audit_control: sourceip=%s\n",
               sourceip != nullptr ? sourceip : "(null)");
    if (uniqueids == nullptr || sourceip == nullptr || ctrlp == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return LDAP_PARAM_ERROR;
    }
    return ldap_build_control(ld, LDAP_CONTROL_AUDIT, iscritical, ctrlp, [&](BerElement* ber) {
      return ber_printf_w(ber, "{") != -1 && put_text_sequence(ber, uniqueids) &&
             ber_printf_w(ber, "s}", sourceip) != -1;
    });
  });
}

LDAP_API int ldap_create_group_authorization_control(LDAP* ld, char** groupdns, char iscritical,
                                                     LDAPControl** ctrlp) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_group_authorization_control\n");
    if (groupdns == nullptr || ctrlp == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return LDAP_PARAM_ERROR;
    }
    return ldap_build_control(ld, LDAP_CONTROL_GROUP_AUTHORIZATION, iscritical, ctrlp,
                              [&](BerElement* ber) { return put_text_sequence(ber, groupdns); });
  });
}

}  // extern "C"
