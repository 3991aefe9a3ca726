/*
 * Gathers pairs line by line and hands them over as one entry at a blank line or the end of input.
 */
#include "quarn/src/ldifreader.h"

namespace quarn {

bool readLdifEntries(std::istream& in, std::vector<LdifPairs>* entries) {
  LdifPairs current;
  std::string line;
  while (std::getline(in, line)) {
    // Must precede the blank test, so that a line holding only "\r" still ends an entry.
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.size() > kMaxLdifLineLength) return false;
    if (line.empty()) {
      if (!current.empty()) entries->push_back(std::move(current));
      current.clear();
      continue;
    }
    std::size_t colon = line.find(':');
    // Pairs of the unfinished entry are discarded here.
    if (colon == std::string::npos) return false;
    std::size_t value = line.find_first_not_of(' ', colon + 1);
    current.emplace_back(line.substr(0, colon),
                         value == std::string::npos ? std::string() : line.substr(value));
  }
  // The last entry needs no blank line after it.
  if (!current.empty()) entries->push_back(std::move(current));
  return true;
}

}  // namespace quarn
