// The code-page converters that the BER codec calls until the table-driven
// converters take their place: both directions copy the bytes unchanged.
#include <cstdlib>
#include <cstring>

#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/xlate.h"

namespace {

constexpr int kSuccess = 0;
constexpr int kParamError = 89;
constexpr int kNoMemory = 90;

int copy_unchanged(char** buf, unsigned long* len, int free_input) {
  if (buf == nullptr || len == nullptr || (*buf == nullptr && *len != 0)) return kParamError;
  char* out = static_cast<char*>(ldap_int_malloc(*len == 0 ? 1 : *len));
  if (out == nullptr) return kNoMemory;
  if (*len != 0) std::memcpy(out, *buf, *len);
  if (free_input) std::free(*buf);
  *buf = out;
  return kSuccess;
}

}  // namespace

extern "C" {

int xlate_local_to_utf8(char** buf, unsigned long* len, int free_input) {
  return copy_unchanged(buf, len, free_input);
}

int xlate_utf8_to_local(char** buf, unsigned long* len, int free_input) {
  return copy_unchanged(buf, len, free_input);
}

}  // extern "C"
