// The plain LDIF-like text the results model can also be built from: lines of
// "name: value", a blank line ending an entry.  Only the standard library is
// used here, so the reader can be fuzzed on its own.
#ifndef QUARN_PLUGIN_LDIFREADER_H
#define QUARN_PLUGIN_LDIFREADER_H

#include <cstddef>
#include <istream>
#include <string>
#include <utility>
#include <vector>

namespace quarn {

// Longest line accepted, without its line break.
inline constexpr std::size_t kMaxLdifLineLength = 4000;

// One entry: its (name, value) pairs in file order.
using LdifPairs = std::vector<std::pair<std::string, std::string>>;

// Reads every entry of `in`.  A line is split at its first ':'; blanks after
// the colon are not part of the value; a trailing carriage return is
// dropped.  Returns false, with the entries read so far, for a line without
// ':' or longer than kMaxLdifLineLength.
bool readLdifEntries(std::istream& in, std::vector<LdifPairs>* entries);

}  // namespace quarn

#endif  // QUARN_PLUGIN_LDIFREADER_H
