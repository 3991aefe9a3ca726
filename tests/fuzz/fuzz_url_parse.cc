// Fuzz target: LDAP URL parsing, with and without the defaults.  Checks that
// a successful parse gives a consistent record.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);  // stops at a NUL, as C callers do
  (void)ldap_is_ldap_url(text.c_str());

  LDAPURLDesc* lud = nullptr;
  int rc = ldap_url_parse(text.c_str(), &lud);
  if (rc != 0) {
    if (lud != nullptr) abort();
  } else {
    if (lud == nullptr || lud->lud_scheme == nullptr || lud->lud_filter == nullptr) abort();
    if (lud->lud_string != nullptr) abort();
    if (lud->lud_scope < 0 || lud->lud_scope > 2) abort();
    if (lud->lud_port < 0) abort();
    bool local = strcasecmp(lud->lud_scheme, "ldapi") == 0;
    if (strcasecmp(lud->lud_scheme, "ldap") != 0 && strcasecmp(lud->lud_scheme, "ldaps") != 0 &&
        !local) {
      abort();
    }
    if (local && lud->lud_port != 0) abort();
    if (lud->lud_attrs != nullptr) {
      for (char** a = lud->lud_attrs; *a != nullptr; ++a) (void)strlen(*a);
    }
    ldap_free_urldesc(lud);
  }

  lud = nullptr;
  if (ldap_url_parse_internal(text.c_str(), &lud) == 0) ldap_free_urldesc(lud);
  return 0;
}
