// Delete (RFC 4511 section 4.8): DelRequest ::= [APPLICATION 10] LDAPDN.
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/update.h"
#include "src/libraries/libldap/session/ldap-int.h"

int ldap_delete_ext_direct(LDAP* ld, const char* dn, LDAPControl** serverctrls,
                           LDAPControl** clientctrls, bool with_controls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_delete\n");
  if (dn == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  int msgid = 0;
  BerElement* ber = start_update_request(ld, &serverctrls, &clientctrls, with_controls, &msgid);
  if (ber == nullptr) return -1;
  bool encoded;
  if (with_controls) {
    encoded = ber_printf(ber, "{its", msgid, static_cast<ber_tag_t>(LDAP_REQ_DELETE), dn) != -1 &&
              put_controls_and_close(ber, serverctrls) == 0;
  } else {
    encoded = ber_printf(ber, "{its}", msgid, static_cast<ber_tag_t>(LDAP_REQ_DELETE), dn) != -1;
  }
  return send_update_request(ld, encoded, ber, LDAP_REQ_DELETE, dn);
}

LDAP_API int ldap_delete(LDAP* ld, const char* dn) {
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_delete_ext_direct(ld, dn, nullptr, nullptr, false);
  });
}

LDAP_API int ldap_delete_s(LDAP* ld, const char* dn) {
  if (ld == nullptr || dn == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return wait_update_result(ld, ldap_delete_ext_direct(ld, dn, nullptr, nullptr, false));
  });
}

LDAP_API int ldap_delete_ext(LDAP* ld, const char* dn, LDAPControl** serverctrls,
                             LDAPControl** clientctrls, int* msgidp) {
  if (ld == nullptr || dn == nullptr || msgidp == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    int msgid = ldap_delete_ext_direct(ld, dn, serverctrls, clientctrls, true);
    if (msgid == -1) return static_cast<int>(ld->ld_errno);
    *msgidp = msgid;
    return LDAP_SUCCESS;
  });
}

LDAP_API int ldap_delete_ext_s(LDAP* ld, const char* dn, LDAPControl** serverctrls,
                               LDAPControl** clientctrls) {
  if (ld == nullptr || dn == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return wait_update_result(ld, ldap_delete_ext_direct(ld, dn, serverctrls, clientctrls, true));
  });
}
