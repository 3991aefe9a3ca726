// Servers that failed: a process-wide memory of the servers that could not
// be connected to or did not answer in time, so that logins try the others
// first for a while instead of waiting for a dead one again.  The back-off
// starts at the "backoff" setting and doubles at each further failure up to
// "backoff_max"; a successful login clears it.
//
// Thread-safety: every function may be called from any thread.
#ifndef QUARN_PLUGIN_SERVERBACKOFF_H
#define QUARN_PLUGIN_SERVERBACKOFF_H

#include <string>
#include <vector>

#include "serverlist.h"

namespace quarn {

// The entries in the order to try at time `now`: those not marked in their
// list order, then the marked ones in their list order; all in list order
// when every one is marked.
std::vector<ServerEntry> orderServers(const std::vector<ServerEntry>& entries, long long now);

// Marks a server as failed at `now` for the next back-off period.
void markServerFailed(const ServerEntry& server, long long now, long first, long max);
// Clears a server's mark after a successful login.
void markServerAnswered(const ServerEntry& server);

// Forgets every mark (tests).
void clearServerMarksForTesting();

}  // namespace quarn

#endif  // QUARN_PLUGIN_SERVERBACKOFF_H
