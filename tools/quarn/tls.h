// Sessions of the quarn command's own LDAP use (search): plain, ldaps:// or
// StartTLS, with the key database of the TLS options.
#ifndef QUARN_TOOLS_QUARN_TLS_H
#define QUARN_TOOLS_QUARN_TLS_H

#include <ldap.h>

#include <memory>
#include <string>

#include "tools/quarn/command.h"

namespace quarn::tool {

struct SessionDeleter {
  void operator()(LDAP* ld) const { ldap_unbind(ld); }
};
using Session = std::unique_ptr<LDAP, SessionDeleter>;

// Sets up the SSL environment when the invocation asks for TLS, opens the
// session and, with -Z, runs StartTLS.  Prints what went wrong and returns
// null on failure.  The key database password is wiped afterwards.
Session OpenSession(Invocation& inv);

// What a failed LDAP call on `ld` means, for messages: the code and its text,
// and for a failed TLS handshake which check of the server failed.
std::string DescribeFailure(LDAP* ld, int rc);

// The stash file of a key database: its name with the part after the last
// '.' replaced by "sth" (or ".sth" appended).
std::string StashFileOf(const std::string& keydb);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_TLS_H
