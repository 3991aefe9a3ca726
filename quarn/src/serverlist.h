// The servers of a connection record: its host field holds one host name or
// a list of them separated by blanks, each "host", "host:port",
// "[IPv6 address]:port" or a bare IPv6 address, in the order the library
// tries them.
#ifndef QUARN_PLUGIN_SERVERLIST_H
#define QUARN_PLUGIN_SERVERLIST_H

#include <string>
#include <vector>

namespace quarn {

struct ServerEntry {
  std::string text;  // the entry as written in the list
  std::string host;  // without brackets
  int port = 0;      // the entry's port, or the record's when it names none
};

// The entries of `list`; an entry whose port is not a number from 1 to
// 65535 keeps port 0 (it names no server the library can reach).
std::vector<ServerEntry> parseServerList(const std::string& list, int defaultPort);

// The entries joined again, in the given order.
std::string joinServerList(const std::vector<ServerEntry>& entries);

// Whether two host names are the same (without regard to case).
bool sameHost(const std::string& a, const std::string& b);

}  // namespace quarn

#endif  // QUARN_PLUGIN_SERVERLIST_H
