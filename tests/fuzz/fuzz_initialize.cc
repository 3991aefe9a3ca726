// Fuzz target: ldap_initialize's URL lists (blank- and comma-separated, ldap
// and ldapi URLs).  A success gives a handle with a host list; a failure no
// handle.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include <string>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL, as C callers do
  LDAP* ld = reinterpret_cast<LDAP*>(0x1);
  int rc = ldap_initialize(&ld, text.c_str());
  if (rc != LDAP_SUCCESS) {
    if (ld != nullptr) abort();
    return 0;
  }
  if (ld == nullptr || ld->ld_defhost == nullptr) abort();
  ldap_unbind_ext(ld, nullptr, nullptr);
  return 0;
}
