// The SSL layer, above the session engine: the secure-socket library bound
// at run time, the process-wide SSL environments with their use counts, and
// securing the connections of a session.  The engine calls this layer only
// through the seam table it defines (ldap_ssl_seam, engine.h).
//
// Thread-safety: loading the library, setting up environments and counting
// their uses run under the process-wide SSL mutex (LDAP_GMUTEX_SSL).  The
// per-session functions run with the session's ld_mutex held; they take the
// SSL mutex after it when they count uses (never the other way round).
#ifndef QUARN_LIBSECURE_LDAP_SSL_H
#define QUARN_LIBSECURE_LDAP_SSL_H

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libenv/thread_annotations.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/session/ldap-int.h"

// The file name of the secure-socket library, opened through the dynamic
// linker's search path.
#define LDAP_VORLIB_NAME "libvor7ssl.so"

// Loads the secure-socket library and resolves its functions (once per
// process).  0, or 118 (LDAP_SSL_NOT_AVAILABLE) after unloading a library
// that lacks one of them.  REQUIRES: the SSL mutex held.
int loadVorlibShared(const char* name);

// Secures the connected socket of `sb` for session `ld`: handshake in the
// session's environment, the server verified against the reference
// identity: `host`, the host connected to, unless server location found it
// in `located_domain` (null: not located); then the server must prove that
// domain, as a DNS name or as the SRV-ID "_ldap.DOMAIN", and the target's
// own name counts only with LDAP_OPT_SSL_ACCEPT_LOCATED_NAME.  On success
// the stream carries the secure connection.  0, or a result code (116 for a
// failed handshake, with the toolkit code in extError and its reason as
// the session's error text).  REQUIRES: ld_mutex held.
int open_ssl_connection(LDAP* ld, Stream* sb, const char* host, const char* located_domain)
    REQUIRES(ld->ld_mutex);

// Makes the new, unconnected session `ld` an SSL session of the current
// environment, presenting `label` (null: none): sets sslInUse and takes one
// use of the environment.  0; 114 (LDAP_SSL_CLIENT_INIT_NOT_CALLED) when no
// environment was set up; 90; 129.
int ldap_ssl_secure_session(LDAP* ld, const char* label);

// Closes the SSL layer of a stream (the socket stays open).  A failure to
// close keeps the handle.
void ssl_close_direct(LDAP* ld, Stream* sb);

// The printable name of a toolkit result code, "NAME: RC=n".  The text lives
// in thread-local storage until the thread's next call.
const char* ssl_rc_text(int rc);

// Session options of the SSL layer (56, 57, 64, 65, 66): 0 with a copy the
// caller frees in *(char**)out, or 89 without SSL.  REQUIRES: ld_mutex held.
int ldap_ssl_get_option(LDAP* ld, int option, void* outvalue) REQUIRES(ld->ld_mutex);

// Drops the session's use of its SSL environment (teardown; the engine frees
// the session's strings).  REQUIRES: ld_mutex held or the handle no longer
// shared.
void ldap_ssl_release_session(LDAP* ld) REQUIRES(ld->ld_mutex);

// Loads the secure-socket library (once per process) under the SSL mutex.
// 0, 118, or 129 when the mutex cannot be taken.
int ldap_ssl_load_library(void);

// Gives `ld` the SSL environment its connections are secured in, when it
// has none, or a new one when its TLS file settings changed and none of its
// connections runs TLS: the process's current environment for a session
// that names no file of its own (tlsoptions.h), else an environment made
// for the session alone from its settings.  0; 113 when that environment
// cannot be made (the toolkit code in extError); 118; 90; 129.
// REQUIRES: ld_mutex held.
int ldap_ssl_session_environment(LDAP* ld) REQUIRES(ld->ld_mutex);

// Drops the session's use of its SSL environment.  REQUIRES: ld_mutex held,
// no connection of the session secured in it.
void ldap_ssl_drop_session_environment(LDAP* ld) REQUIRES(ld->ld_mutex);

// Test hook: forgets the process-wide SSL state as if the process had just
// started (the library stays loaded).  Not thread-safe.
void ldap_ssl_reset_for_testing(void);

#endif  // QUARN_LIBSECURE_LDAP_SSL_H
