// Internal interface of the update operations (add, delete, modify, modify
// DN, extended): the pieces their request builders and synchronous forms
// share.
//
// REQUIRES: ld_mutex held for every function here.
#ifndef QUARN_LIBLDAP_UPDATE_H
#define QUARN_LIBLDAP_UPDATE_H

#include "lber.h"
#include "ldap.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/session/ldap-int.h"

// The protocol operation tags of the requests (LDAP_REQ_*) are in
// src/libraries/liblber/protocol.h.

// The start of an update request: with `with_controls` the controls are
// checked and the session's put in for null arrays; then an element for the
// session and the next message id in *msgid.  Null when a control is refused
// or memory runs out (ld_errno set).
BerElement* start_update_request(LDAP* ld, LDAPControl*** serverctrls, LDAPControl*** clientctrls,
                                 bool with_controls, int* msgid) REQUIRES(ld->ld_mutex);

// Writes the modifications of an add (`modify` false: "{s[v]}" per
// attribute) or a modify request ("{e{s[v]}}" per change, the operation
// without LDAP_MOD_BVALUES).  Values of modifications with LDAP_MOD_BVALUES
// are written unconverted.  0, or -1 when writing fails.
int put_modifications(BerElement* ber, LDAPMod** mods, bool modify);

// Finishes a request whose protocol operation is closed: the controls (none
// for a null or empty array), then the LDAPMessage.  0, or -1.
int put_controls_and_close(BerElement* ber, LDAPControl** ctrls);

// Sends an encoded request: a failed encoding (`encoded` false) sets
// ld_errno 83 and frees `ber`.  Returns the message id or -1.
int send_update_request(LDAP* ld, bool encoded, BerElement* ber, unsigned long tag, const char* dn)
    REQUIRES(ld->ld_mutex);

// The synchronous end of every update operation: waits without a time limit
// for the result of `msgid` (-1: starting the request failed) and returns
// its code (ldap_result2error, freeing the message), or ld_errno when the
// request could not be started or the wait failed.
int wait_update_result(LDAP* ld, int msgid) REQUIRES(ld->ld_mutex);

// Workers of the public functions (frame already taken).
int ldap_add_ext_direct(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                        LDAPControl** clientctrls) REQUIRES(ld->ld_mutex);
int ldap_add_ext_s_direct(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                          LDAPControl** clientctrls) REQUIRES(ld->ld_mutex);
int ldap_delete_ext_direct(LDAP* ld, const char* dn, LDAPControl** serverctrls,
                           LDAPControl** clientctrls, bool with_controls) REQUIRES(ld->ld_mutex);
int ldap_modify_ext_direct(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                           LDAPControl** clientctrls, bool with_controls) REQUIRES(ld->ld_mutex);
int ldap_rename_direct(LDAP* ld, const char* dn, const char* newrdn, const char* newsuperior,
                       int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                       bool with_controls) REQUIRES(ld->ld_mutex);

#endif  // QUARN_LIBLDAP_UPDATE_H
