// The proxied authorization control (RFC 4370): the operation is performed
// under the authorization identity the control names instead of the bound
// one.  Its value is the authzId itself (RFC 4513 section 5.2.1.8), here
// always the "dn:" form, not wrapped in BER.
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

constexpr char kDnPrefix[] = "dn:";
constexpr size_t kDnPrefixLen = sizeof kDnPrefix - 1;

}  // namespace

extern "C" LDAP_API int ldap_create_proxiedauth_control(LDAP* ld, const char* dn,
                                                        LDAPControl** ctrlp) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_proxiedauth_control: dn=%s\n",
               dn != nullptr ? dn : "(null)");
    if (dn == nullptr || ctrlp == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return LDAP_PARAM_ERROR;
    }
    size_t dn_len = strlen(dn);
    char* value = static_cast<char*>(ldap_int_malloc(kDnPrefixLen + dn_len + 1));
    if (value == nullptr) {
      ld->ld_errno = LDAP_NO_MEMORY;
      return LDAP_NO_MEMORY;
    }
    memcpy(value, kDnPrefix, kDnPrefixLen);
    memcpy(value + kDnPrefixLen, dn, dn_len + 1);
    // RFC 4370 section 3: the criticality must be TRUE, so that a server
    // that does not know the control refuses the operation rather than
    // performing it under the bound identity.
    LDAPControl* ctrl =
        ldap_alloc_control(LDAP_CONTROL_PROXIEDAUTH, kDnPrefixLen + dn_len, value, 1);
    free(value);
    int rc = ctrl != nullptr ? 0 : LDAP_NO_MEMORY;
    if (rc == 0) *ctrlp = ctrl;
    ld->ld_errno = rc;
    return rc;
  });
}
