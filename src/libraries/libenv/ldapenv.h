// Environment access of the LDAP library.
//
// The library reads the process environment only through these functions,
// which serialise every getenv and putenv they make under one process-wide
// environment lock (created once, on first use).  The library never writes
// the environment itself: the values it derives (ldap_change_env_var) are its
// own process-wide settings, seen through ldap_getenv and ldap_chkenv.  Applications
// that change the environment while the library runs should use them too;
// their public prototypes are in include/ldap.h ("Environment and
// configuration").
//
// This layer lies below the trace library, which reads its own settings
// (LDAP_DEBUG, LDAP_DEBUG_FILE, LDAP_DEBUG_TIME) through ldap_getenv, and
// below the sessions.  It includes no other part of the library: its own
// trace lines go through the writer that the trace library installs with
// ldap_env_set_trace_writer.
//
// Thread-safety: every function here may be called from any thread.  Plain
// getenv calls elsewhere in the process are not serialised by the lock.
#ifndef QUARN_LIBENV_LDAPENV_H
#define QUARN_LIBENV_LDAPENV_H

#include <stdarg.h>

#include "ldap.h"

#ifdef __cplusplus
extern "C" {
#endif

// The public functions (ldap_getenv, ldap_chkenv, ldap_putenv,
// ldap_change_env_var) and the modes LDAP_ENV_APPEND / LDAP_ENV_PREPEND are
// declared in include/ldap.h with their ownership rules.  In short:
// ldap_getenv returns a heap copy the caller frees with free(); a string
// handed to ldap_putenv belongs to the environment for the rest of the
// process; ldap_change_env_var keeps its result as a setting of the library,
// never in the process environment.

// What a trace line of this layer reports: the flow of a call, or an error.
enum ldap_env_trace_kind { LDAP_ENV_TRACE_FLOW, LDAP_ENV_TRACE_ERROR };

// Receives the trace lines of this layer (a printf format and its arguments);
// it decides whether the line is written.
typedef void (*ldap_env_trace_writer)(enum ldap_env_trace_kind kind, const char* format,
                                      va_list args);

// Installs the writer of this layer's trace lines; null drops them (the state
// before the trace library installs its writer, when no trace is written).
void ldap_env_set_trace_writer(ldap_env_trace_writer writer);

// Test hook: forgets every setting made by ldap_change_env_var, so that the
// process environment counts again for those names.
void ldap_env_reset_settings_for_testing(void);

// Test hook: while `fail` is non-zero every attempt to take the environment
// lock fails, so the lock-failure paths can be exercised.
void ldap_env_fail_lock_for_testing(int fail);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBENV_LDAPENV_H
