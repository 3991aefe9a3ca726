// Text cut into the lists the C API takes, for the fuzz targets.
#ifndef QUARN_TESTS_FUZZ_SPLIT_H_
#define QUARN_TESTS_FUZZ_SPLIT_H_

#include <string>
#include <vector>

namespace quarn::fuzz {

// The pieces of text between separators; an empty text is one empty piece.
inline std::vector<std::string> Split(const std::string& text, char separator) {
  std::vector<std::string> pieces;
  for (size_t at = 0; at <= text.size();) {
    size_t end = text.find(separator, at);
    if (end == std::string::npos) end = text.size();
    pieces.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return pieces;
}

// Pointers into the pieces, with a null at the end.  The pieces must outlive
// the result.
inline std::vector<char*> NullEnded(std::vector<std::string>& pieces) {
  std::vector<char*> list;
  for (std::string& p : pieces) list.push_back(p.data());
  list.push_back(nullptr);
  return list;
}

}  // namespace quarn::fuzz

#endif  // QUARN_TESTS_FUZZ_SPLIT_H_
