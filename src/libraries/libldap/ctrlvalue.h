// Shared helper of the request-control builders.
#ifndef QUARN_LIBLDAP_CTRLVALUE_H
#define QUARN_LIBLDAP_CTRLVALUE_H

#include "lber.h"
#include "ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

// A new control whose value is the bytes written into `ber` (which the
// caller still frees).  0 with *ctrlp, or 90.
int ldap_make_control_from_ber(BerElement* ber, const char* oid, char iscritical,
                               LDAPControl** ctrlp);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLDAP_CTRLVALUE_H
