/*
 * Remembers failing servers in a process-wide map and sorts server lists by it. markServerFailed
 * sets or lengthens a mark, markServerAnswered erases it, and orderServers only reads the marks.
 * The map is touched only under the one mutex, and traces are written after it is released. An
 * expired mark stays in the map with its period, so a later failure goes on from there.
 */
#include "serverbackoff.h"

#include <cctype>
#include <map>
#include <mutex>

#include "methodtrace.h"

namespace quarn {

namespace {

struct Mark {
  long long until = 0;
  long period = 0;
};

std::mutex g_mutex;
std::map<std::string, Mark>& marks() {
  static std::map<std::string, Mark> m;
  return m;
}

std::string markKey(const ServerEntry& e) {
  std::string key;
  for (char c : e.host) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return key + ":" + std::to_string(e.port);
}

}  // namespace

std::vector<ServerEntry> orderServers(const std::vector<ServerEntry>& entries, long long now) {
  std::vector<ServerEntry> first, later;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    for (const ServerEntry& e : entries) {
      auto it = marks().find(markKey(e));
      bool marked = it != marks().end() && now < it->second.until;
      (marked ? later : first).push_back(e);
    }
  }
  if (first.empty()) return entries;
  if (!later.empty()) {
    QUARN_TRACE_DIAG("server " << later.front().text << " failed recently: " << first.front().text
                               << " is tried first");
  }
  first.insert(first.end(), later.begin(), later.end());
  return first;
}

void markServerFailed(const ServerEntry& server, long long now, long first, long max) {
  if (first <= 0) return;
  long period = 0;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    Mark& m = marks()[markKey(server)];
    // Comparing with max / 2 before doubling keeps the product from overflowing. With first 30 and
    // max 600 the periods run 30, 60, 120, 240, 480, 600, and then stay at 600.
    m.period = m.period == 0 ? first : (m.period >= max / 2 ? max : m.period * 2);
    if (m.period > max) m.period = max;
    m.until = now + m.period;
    period = m.period;
  }
  QUARN_TRACE_DIAG("server " << server.text << " marked as failed for " << period << " s");
}

void markServerAnswered(const ServerEntry& server) {
  bool was_marked = false;
  {
    std::lock_guard<std::mutex> lock(g_mutex);
    was_marked = marks().erase(markKey(server)) != 0;
  }
  if (was_marked) QUARN_TRACE_DIAG("server " << server.text << " answers again: mark cleared");
}

void clearServerMarksForTesting() {
  std::lock_guard<std::mutex> lock(g_mutex);
  marks().clear();
}

}  // namespace quarn
