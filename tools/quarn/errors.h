// One format for every failure the quarn command reports from a directory,
// on one line of standard error:
//
//   quarn: OPERATION failed: CODE TEXT[; server said: INFO][; matched DN: DN] (server URL)
//
// and the exit status that goes with it: the LDAP result code, as the usual
// LDAP tools exit (32 no such object, 49 invalid credentials, 81 server
// down, ...); 1 for failures that carry no code.
#ifndef QUARN_TOOLS_QUARN_ERRORS_H
#define QUARN_TOOLS_QUARN_ERRORS_H

#include <ldap.h>

#include <string>
#include <vector>

namespace quarn::tool {

// The exit status of an LDAP result code: the code itself when it fits an
// exit status (1 to 255), else 1.
int ExitCodeFor(int ldap_code);

// Prints the line and returns ExitCodeFor(code).  `text` defaults to the
// library's text of the code.
int ReportLdapError(const std::string& operation, int code, const std::string& server,
                    const std::string& info = "", const std::string& matched = "",
                    const std::string& text = "");

// What a result code means, in the plain words a failure message starts with
// ("the server cannot be reached", "no such entry"); "" for the codes whose
// own text says it well enough.
std::string PlainWords(int code);

// "PLAIN WORDS (CODE TEXT[; server said: INFO])", or "CODE TEXT..." where
// there are no plain words for the code.
std::string DescribeFailure(int code, const std::string& info = "");

// The server of `urls` the session is connected to, as its URL; all of them,
// blank-separated, when that cannot be told.
std::string ConnectedServer(LDAP* ld, const std::vector<std::string>& urls);

// The same for the last result of a session: the code of `rc`, with the
// server's explanation and matched DN kept in the handle.
int ReportSessionError(const std::string& operation, LDAP* ld, int rc, const std::string& server);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_ERRORS_H
