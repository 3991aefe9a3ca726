// Shared helpers of the control builders and parsers.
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

// A reader on the value of the control `oid` in `ctrls` (null allowed).
// 0 with *berp, which the caller frees with ber_free(ber, 1); 93 when there
// is no such control, 84 when it has no value, 90.
int ldap_open_control_value(LDAPControl** ctrls, const char* oid, BerElement** berp);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLDAP_CTRLVALUE_H
