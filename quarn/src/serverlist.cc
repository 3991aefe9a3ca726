/*
 * Splits a blank-separated server list into entries and joins entries back. parseServerList keeps
 * what was written in text, and joinServerList uses only that, so ports and brackets survive a
 * reordering.
 */
#include "serverlist.h"

#include <strings.h>

#include <cstdlib>

namespace quarn {

namespace {

// Decimal digits from 1 to 65535, else 0.
int parsePort(const std::string& text) {
  // At most five digits keep v at 99999 or less, so it cannot overflow before the range check.
  if (text.empty() || text.size() > 5) return 0;
  int v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return 0;
    v = v * 10 + (c - '0');
  }
  return v <= 65535 ? v : 0;
}

}  // namespace

std::vector<ServerEntry> parseServerList(const std::string& list, int defaultPort) {
  std::vector<ServerEntry> out;
  std::size_t at = 0;
  while (at < list.size()) {
    std::size_t start = list.find_first_not_of(' ', at);
    if (start == std::string::npos) break;
    std::size_t end = list.find(' ', start);
    if (end == std::string::npos) end = list.size();
    ServerEntry e;
    e.text = list.substr(start, end - start);
    e.host = e.text;
    e.port = defaultPort;
    // The number of colons tells the forms apart, since a bare IPv6 address has at least two and
    // its port can only follow a bracket. With default port 389, "a:636" gives "a" and 636,
    // "[::1]:636" gives "::1" and 636, and "::1" keeps 389.
    std::size_t colons = 0;
    for (char c : e.text) colons += c == ':';
    if (!e.text.empty() && e.text[0] == '/') {
      // A local-domain socket path.
    } else if (colons >= 2) {
      std::size_t lb = e.text.find('[');
      std::size_t rb = e.text.find(']');
      if (rb != std::string::npos) {
        std::size_t from = lb != std::string::npos && lb < rb ? lb + 1 : 0;
        e.host = e.text.substr(from, rb - from);
        if (rb + 1 < e.text.size() && e.text[rb + 1] == ':') {
          e.port = parsePort(e.text.substr(rb + 2));
        }
      }
    } else if (colons == 1) {
      std::size_t colon = e.text.find(':');
      e.host = e.text.substr(0, colon);
      e.port = colon + 1 < e.text.size() ? parsePort(e.text.substr(colon + 1)) : defaultPort;
    }
    out.push_back(std::move(e));
    at = end;
  }
  return out;
}

std::string joinServerList(const std::vector<ServerEntry>& entries) {
  std::string out;
  for (const ServerEntry& e : entries) {
    if (!out.empty()) out += ' ';
    out += e.text;
  }
  return out;
}

bool sameHost(const std::string& a, const std::string& b) {
  return strcasecmp(a.c_str(), b.c_str()) == 0;
}

}  // namespace quarn
