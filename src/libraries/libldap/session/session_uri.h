// LDAP_OPT_URI: the servers of a session as a list of LDAP URLs, read and
// written (initialize.cc, which turns such lists into host lists for
// ldap_initialize too).
#ifndef QUARN_LIBLDAP_SESSION_URI_H
#define QUARN_LIBLDAP_SESSION_URI_H

#include "src/libraries/libldap/session/ldap-int.h"

// Gives the session the servers of `uris` for the connections opened from
// now on; ldaps URLs make it secure them (as LDAP_OPT_X_TLS_HARD).  0; 89
// for a null, empty or bad list or a URL without a host; 92 for ldaps URLs
// mixed with others; 90; 118.  REQUIRES: ld_mutex held.
int ldap_set_session_uri(LDAP* ld, const char* uris) REQUIRES(ld->ld_mutex);

// A new string at *out with the session's servers as URLs ("ldap://h:389
// ldapi://%2Frun%2Fldapi"), or null when it has none.  0 or 90.
// REQUIRES: ld_mutex held.
int ldap_get_session_uri(LDAP* ld, char** out) REQUIRES(ld->ld_mutex);

#endif  // QUARN_LIBLDAP_SESSION_URI_H
