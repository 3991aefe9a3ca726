// TLS as programs written for the common LDAP C library ask for it: the
// LDAP_OPT_X_TLS_* options of a session (or of the process-wide default
// handle, whose settings new sessions copy), their process-wide defaults
// from the LDAPTLS_* environment variables, and TLS on connect.  The
// environment these settings give is made by the SSL layer above
// (session_environment of its seam, engine.h).
//
// Thread-safety: the option functions run with ld_mutex held; the copy runs
// with the process-wide handle's mutex held and the new session unshared.
#ifndef QUARN_LIBLDAP_TLSOPTIONS_H
#define QUARN_LIBLDAP_TLSOPTIONS_H

#include <stdint.h>

#include "src/libraries/libldap/session/ldap-int.h"

// The setter of option `option` (one of LDAP_OPT_X_TLS, _CACERTFILE,
// _CACERTDIR, _CERTFILE, _KEYFILE, _REQUIRE_CERT, _NEWCTX); `ival` is the
// integer read as the option table says, `arg` the argument as given.  0 or
// a result code; the settings stay as they were on failure.
int ldap_tls_set_option(LDAP* ld, int option, intptr_t ival, const void* arg)
    REQUIRES(ld->ld_mutex);
// The getter: a new string (null when none) at *(char**)out, or an int at
// *(int*)out.  0, 89 or 90.
int ldap_tls_get_option(LDAP* ld, int option, void* out) REQUIRES(ld->ld_mutex);

// Makes `ld` secure every connection it opens (ldaps), in the environment
// its settings give.  0, or 118 when the secure-socket library cannot be
// loaded.
int ldap_tls_secure_on_connect(LDAP* ld) REQUIRES(ld->ld_mutex);

// True when the session names a file of its own (CA file or folder, client
// certificate or key).
bool ldap_tls_names_files(const LDAP* ld) REQUIRES(ld->ld_mutex);

// Reads the process-wide defaults from LDAPTLS_CACERT, LDAPTLS_CACERTDIR,
// LDAPTLS_CERT, LDAPTLS_KEY and LDAPTLS_REQCERT into the default handle
// (not yet shared; its ld_tls_allow_unverified already set).  A value that
// cannot be used is traced and ignored.
void ldap_tls_read_process_settings(LDAP* global);

// Copies the TLS settings of `from` into the fresh session `to`.  0, or 90
// with nothing copied.
int ldap_tls_copy_settings(LDAP* to, const LDAP* from);

// Releases the settings' strings (teardown).
void ldap_tls_free_settings(LDAP* ld);

#endif  // QUARN_LIBLDAP_TLSOPTIONS_H
