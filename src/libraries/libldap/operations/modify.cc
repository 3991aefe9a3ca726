// Modify (RFC 4511 section 4.6): ModifyRequest ::= [APPLICATION 6] SEQUENCE {
//   object LDAPDN, changes SEQUENCE OF SEQUENCE { operation ENUMERATED,
//   modification PartialAttribute } }
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/update.h"
#include "src/libraries/libldap/session/ldap-int.h"

// Shared body of the four modify entry points below, run with ld_mutex held. Returns the message
// id, or -1; a null dn or mods leaves LDAP_PARAM_ERROR in ld_errno before anything is allocated.
int ldap_modify_ext_direct(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                           LDAPControl** clientctrls, bool with_controls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_modify dn(%s)\n", dn != nullptr ? dn : "<NULL>");
  if (dn == nullptr || mods == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  int msgid = 0;
  // The control arrays go in by address, so the serverctrls encoded below is whatever this call
  // leaves there, which need not be the caller's pointer.
  BerElement* ber = start_update_request(ld, &serverctrls, &clientctrls, with_controls, &msgid);
  if (ber == nullptr) return -1;
  // Three sequences are opened here: the message, the request under its own tag, and the list of
  // changes. The "}}" closes the inner two and put_controls_and_close ends the message. The &&
  // chain stops at the first failed write.
  bool encoded =
      ber_printf(ber, "{it{s{", msgid, static_cast<ber_tag_t>(LDAP_REQ_MODIFY), dn) != -1 &&
      put_modifications(ber, mods, true) == 0 && ber_printf(ber, "}}") != -1 &&
      put_controls_and_close(ber, with_controls ? serverctrls : nullptr) == 0;
  // A failed encoding also goes through here, with encoded false, so there is no separate cleanup
  // path for ber in this function.
  return send_update_request(ld, encoded, ber, LDAP_REQ_MODIFY, dn);
}

LDAP_API int ldap_modify(LDAP* ld, const char* dn, LDAPMod** mods) {
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_modify_ext_direct(ld, dn, mods, nullptr, nullptr, false);
  });
}

LDAP_API int ldap_modify_s(LDAP* ld, const char* dn, LDAPMod** mods) {
  if (ld == nullptr || dn == nullptr || mods == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return wait_update_result(ld, ldap_modify_ext_direct(ld, dn, mods, nullptr, nullptr, false));
  });
}

LDAP_API int ldap_modify_ext(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                             LDAPControl** clientctrls, int* msgidp) {
  if (ld == nullptr || dn == nullptr || mods == nullptr || msgidp == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    int msgid = ldap_modify_ext_direct(ld, dn, mods, serverctrls, clientctrls, true);
    // ld_errno is read while the lock is still held, before another thread can overwrite it.
    // *msgidp is written only on success.
    if (msgid == -1) return static_cast<int>(ld->ld_errno);
    *msgidp = msgid;
    return LDAP_SUCCESS;
  });
}

LDAP_API int ldap_modify_ext_s(LDAP* ld, const char* dn, LDAPMod** mods, LDAPControl** serverctrls,
                               LDAPControl** clientctrls) {
  if (ld == nullptr || dn == nullptr || mods == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return wait_update_result(ld,
                              ldap_modify_ext_direct(ld, dn, mods, serverctrls, clientctrls, true));
  });
}
