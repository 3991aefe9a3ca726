// Internal interface of the search module: the request builder shared by
// searches, URL searches and the synchronous forms.
//
// REQUIRES: ld_mutex held for every function here.
#ifndef QUARN_LIBLDAP_SEARCH_H
#define QUARN_LIBLDAP_SEARCH_H

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"

#ifdef __cplusplus
extern "C" {
#endif

struct timeval;

// Encodes a SearchRequest with the session's next message id (ld_msgid is
// incremented): base (null: ""), scope, ld_deref, the limits, the flag, the
// filter and the attribute list, then `serverctrls` (null: none).  Returns
// the element, or null with ld_errno 83 (encoding), 87 (bad filter) or 90.
BerElement* build_search_request(LDAP* ld, const char* base, int scope, const char* filter,
                                 char** attrs, int attrsonly, LDAPControl** serverctrls,
                                 int timelimit, int sizelimit) REQUIRES(ld->ld_mutex);

// Worker of ldap_search: message id or -1 with ld_errno set.
int ldap_search_direct(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                       int attrsonly) REQUIRES(ld->ld_mutex);

// Worker of ldap_search_ext: 0 with *msgidp, or a result code.
int ldap_search_ext_direct(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                           int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                           struct timeval* timeout, int sizelimit, int* msgidp)
    REQUIRES(ld->ld_mutex);

// Waits for the complete result of `msgid` (no limit for a null timeout).
// A time-out abandons the request and returns 85 with *res null; otherwise
// the code of the final result (the chain stays with the caller in *res).
int search_wait_result(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** res)
    REQUIRES(ld->ld_mutex);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLDAP_SEARCH_H
