// Fuzzes the reader of the plug-in's disk cache files; what it accepts must
// encode back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "quarn/src/cachefile.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::CacheFileContents contents;
  if (quarn::parseCacheFile(data, size, &contents)) {
    std::string again = quarn::encodeCacheFile(contents);
    if (again != std::string(reinterpret_cast<const char*>(data), size)) std::abort();
  }
  return 0;
}
