// Shared helpers of the control builders and parsers.
#ifndef QUARN_LIBLDAP_CTRLVALUE_H
#define QUARN_LIBLDAP_CTRLVALUE_H

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"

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

// The end of a control builder: the control `oid` whose value is what
// write(ber) puts into a new element (false: the value cannot be
// encoded).  *ctrlp is set on success only; the code, 0, 83 or 90, is also
// left in ld_errno.
template <typename Write>
int ldap_build_control(LDAP* ld, const char* oid, char iscritical, LDAPControl** ctrlp,
                       Write&& write) REQUIRES(ld->ld_mutex) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  int rc = LDAP_NO_MEMORY;
  LDAPControl* ctrl = nullptr;
  if (ber != nullptr) {
    rc = write(ber) ? ldap_make_control_from_ber(ber, oid, iscritical, &ctrl) : LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
  }
  if (rc == 0) *ctrlp = ctrl;
  ld->ld_errno = rc;
  return rc;
}
#endif

#endif  // QUARN_LIBLDAP_CTRLVALUE_H
