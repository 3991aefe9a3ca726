// Internal interface of the LDAP controls module (RFC 4511 section 4.1.11).
//
// A control array is a null-terminated array of LDAPControl pointers; whoever
// holds an array owns every record in it, each record's OID text and value
// bytes.  Copies made here carry one extra zero byte after each value.
//
// None of these functions takes a session lock; callers that pass a session
// handle hold its main lock.
#ifndef QUARN_LIBLDAP_CONTROLS_H
#define QUARN_LIBLDAP_CONTROLS_H

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"

#ifdef __cplusplus
extern "C" {
#endif

// Writes the controls of a request ("[0] Controls") after the protocol
// operation: nothing for a null or empty array.  Returns 0, or 83
// (LDAP_ENCODING_ERROR) when writing fails; the element is then unusable.
int put_ctrls_into_ber(BerElement* ber, LDAPControl** ctrls);

// Reads the optional controls that follow a response body.  On success *ctrls
// is a new array the caller frees with ldap_controls_free, or null when the
// response carries none.  Returns 0, 84 (decoding error) or 90 (no memory);
// on failure *ctrls is null and nothing is left allocated.  A null ctrls
// pointer reads nothing and returns 0.
int get_ctrls_from_ber(BerElement* ber, LDAPControl*** ctrls);

// Chooses and checks the controls of one request: null arrays are replaced by
// the session's (ld_server_ctrls / ld_client_ctrls; the server array is
// written back).  Returns 0, 12 (a given client control is critical) or 89
// (controls on a version 2 session), also stored in ld_errno.
int verify_and_set_request_controls(LDAP* ld, LDAPControl*** serverctrls,
                                    LDAPControl*** clientctrls) REQUIRES(ld->ld_mutex);

// Non-zero when any control of the array (null allowed) is critical.
int ldap_controls_have_critical(LDAPControl** ctrls);

// Deep copy: *out is a new array (null for a null source).  Returns 0 or 90;
// on failure *out is null.
int ldap_copy_controls(LDAPControl*** out, LDAPControl** src);

// Replaces *ctrls by a new array without `ctrl` (the remaining controls keep
// their order).  The old array is released, not its records; `ctrl` itself
// is released when freeit is non-zero.  Removing the last control leaves an
// empty array (only the terminator).  A control not in the array, or a null
// array, changes nothing.  Returns 0 or 90 (then *ctrls is unchanged).
int ldap_remove_control(LDAPControl* ctrl, LDAPControl*** ctrls, int freeit);

// Appends a deep copy of `ctrl` to *ctrls (null allowed).  Returns 0 or 90
// (then *ctrls is unchanged).
int ldap_append_control(LDAPControl* ctrl, LDAPControl*** ctrls);

// First control of the array (null allowed) whose OID is `oid`, or null.
LDAPControl* ldap_find_control_int(const char* oid, LDAPControl** ctrls);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLDAP_CONTROLS_H
