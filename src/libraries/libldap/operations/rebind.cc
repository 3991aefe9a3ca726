// The referral re-bind callback by its C API name: the same as setting
// option 9 (LDAP_OPT_REBIND_FN).
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" LDAP_API int ldap_set_rebind_proc(LDAP* ld, LDAP_REBINDPROC_CALLBACK rebindproc) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  return ldap_set_option(ld, LDAP_OPT_REBIND_FN, reinterpret_cast<const void*>(rebindproc));
}
