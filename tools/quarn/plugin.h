// Calling the plug-in the way a PKI toolkit does: load libquarn.so through
// the host's loader, find its library entry "vor7drld", build a connection
// record from the invocation and hand the manager to the subcommand.
#ifndef QUARN_TOOLS_QUARN_PLUGIN_H
#define QUARN_TOOLS_QUARN_PLUGIN_H

#include <functional>
#include <string>

#include "tools/quarn/command.h"
#include "tools/quarn/progress.h"
#include "vorhost.h"

namespace quarn::tool {

// A failure of the plug-in, as the command reports it.
struct PluginFailure {
  int status = kExitError;  // the exit status: the LDAP code, else 1
  int ldap_code = 0;        // the LDAP result code behind it; 0 for none
  int directory_error = 0;  // the directory error's code; 0 for other exceptions
  std::string plain;        // what happened, in plain words ("no such entry DN")
  std::string detail;       // the plug-in's code and text ("directory error 576004: ...")
  std::string server_said;  // the server's own text, when it gave one
};

struct PluginCall {
  // The DN or URL the work is about, for the messages.
  std::string target;
  // Reports a failure and returns the exit status; by default the one line
  // of tools/quarn/errors.h.
  std::function<int(const PluginFailure&)> on_failure;
};

// Where the command finds a plug-in library of this project (NAME is
// "libquarn.so" or "libquarnsasl.so"): in the plug-in folder relative to
// the command's own file, <bindir>/../<libdir>/quarn/NAME, else in the
// "quarn" folder beside the libquarnldap the command runs with.  The build
// tree has the same layout (links made by the build), so no path of the
// build is compiled in.  The first candidate that exists, else the first
// candidate (for the error to name it).
std::string PluginLibraryPath(const std::string& name);

// Runs `work` with a manager of the invocation's connection record and
// returns its exit status; the host exceptions it throws are reported
// through `call.on_failure`.  The password is wiped once the record holds
// its copy.
int RunThroughPlugin(Invocation& inv, const std::function<int(VORDIRManager&)>& work,
                     const PluginCall& call = {});

// Whether the plug-in answered from its retrieval cache since the watch
// began: it says so in a diagnostic record, which the command keeps unless
// --trace prints the records instead (then no hit is seen).
class CacheHitWatch {
 public:
  CacheHitWatch();
  bool Hit() const;

 private:
  std::size_t start_;
};

// Runs a call of the plug-in's manager with the wait shown on a terminal
// (after a second, "quarn: crls: waiting for SERVER: N s").
template <typename F>
auto WhileWaiting(const Invocation& inv, F&& f) {
  WaitProgress progress("quarn: " + inv.subcommand + ": waiting for " + inv.ServerText(),
                        !inv.trace);
  return f();
}

// For url and cdp with -D but no -H, -h or -p: the plug-in logs in to the
// server the URL names (when it names one), so that its search runs on the
// bound session.
void LoginToTheServerOf(Invocation& inv, const std::string& url);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_PLUGIN_H
