// TLS for the quarn command's own LDAP sessions (search): ldaps:// URLs and
// StartTLS, verified against the key database of the TLS options.
#ifndef QUARN_TOOLS_QUARN_TLS_H
#define QUARN_TOOLS_QUARN_TLS_H

#include <ldap.h>

#include <string>

#include "tools/quarn/command.h"
#include "tools/quarn/errors.h"

namespace quarn::tool {

// A session for inv.urls, not yet connected: ldap_initialize, or for
// ldaps:// URLs an SSL session (presenting --cert-label when the server asks)
// after setting up the SSL environment, which -Z needs as well.  The key
// database password is wiped afterwards.  Returns 0 or the library's code;
// *reason receives the secure-socket library's code of a failed set-up.
int InitializeSession(Invocation& inv, LDAP** ld, int* reason);

// StartTLS when -Z asks for it: 0 or the code.
int StartTlsIfAsked(const Invocation& inv, LDAP* ld);

// One line on standard error, as ReportLdapError writes it, for the three
// ways TLS fails, each saying who said what; every one returns the exit
// status.  A set-up of the key database that fails (code of the
// secure-socket library in `reason`):
int ReportTlsSetupFailure(int rc, int reason, const std::string& server);
// StartTLS: the server's refusal with its code and text, or why there was
// no TLS (the handshake, or no proper answer).
int ReportStartTlsFailure(LDAP* ld, int rc, const std::string& server);
// A handshake that failed (116) during `operation`: the reason the
// secure-socket library gives and its code.
int ReportHandshakeFailure(const std::string& operation, LDAP* ld, int rc,
                           const std::string& server);

// The stash file of a key database: its name with the part after the last
// '.' replaced by "sth" (or ".sth" appended).
std::string StashFileOf(const std::string& keydb);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_TLS_H
