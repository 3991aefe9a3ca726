// Calling the plug-in the way a PKI toolkit does: load libquarn.so through
// the host's loader, find its library entry "vor7drld", build a connection
// record from the invocation and hand the manager to the subcommand.
#ifndef QUARN_TOOLS_QUARN_PLUGIN_H
#define QUARN_TOOLS_QUARN_PLUGIN_H

#include <functional>
#include <string>

#include "tools/quarn/command.h"
#include "vorhost.h"

namespace quarn::tool {

// Where the command finds a plug-in library of this project (NAME is
// "libquarn.so" or "libquarnsasl.so"): in the plug-in folder relative to
// the command's own file, <bindir>/../<libdir>/quarn/NAME, else in the
// "quarn" folder beside the libquarnldap the command runs with.  The build
// tree has the same layout (links made by the build), so no path of the
// build is compiled in.  The first candidate that exists, else the first
// candidate (for the error to name it).
std::string PluginLibraryPath(const std::string& name);

// Runs `work` with a manager of the invocation's connection record and
// returns its exit status; the host exceptions it throws are printed and
// exit 1.  The password is wiped once the record holds its copy.
int RunThroughPlugin(Invocation& inv, const std::function<int(VORDIRManager&)>& work);

// For url and cdp with -D but no -H, -h or -p: the plug-in logs in to the
// server the URL names (when it names one), so that its search runs on the
// bound session.
void LoginToTheServerOf(Invocation& inv, const std::string& url);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_PLUGIN_H
