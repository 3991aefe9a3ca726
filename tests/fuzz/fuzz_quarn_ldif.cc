// Fuzzes the plug-in's reader of LDIF-like text (lines "name: value", blank
// lines between entries).
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>
#include <vector>

#include "quarn/src/ldifreader.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  std::vector<quarn::LdifPairs> entries;
  quarn::readLdifEntries(in, &entries);
  return 0;
}
