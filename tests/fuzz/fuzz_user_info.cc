// Drives the saved user information reader with arbitrary bytes for each
// entry kind: a value comes back only with a terminating byte inside the
// bounds of what it says.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "src/libraries/liblocate/ldapdns.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  for (const char* user : {"", "root", "me"}) {
    for (int kind = 0; kind <= 4; ++kind) {
      char* value = reinterpret_cast<char*>(1);
      int len = -1;
      int rc = ldap_user_info_parse(data, size, user, kind, &value, &len);
      check(rc == 0 || rc == LDAP_NO_SUCH_OBJECT || rc == LDAP_INVALID_SYNTAX ||
            rc == LDAP_PARAM_ERROR);
      if (rc != 0) {
        check(value == nullptr);
        continue;
      }
      check(value != nullptr && len >= 0 && len < 65536 && static_cast<size_t>(len) <= size);
      check(value[len] == '\0');
      free(value);
    }
  }
  return 0;
}
