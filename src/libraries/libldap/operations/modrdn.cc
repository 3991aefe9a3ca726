// Modify DN (RFC 4511 section 4.9): ModifyDNRequest ::= [APPLICATION 12]
//   SEQUENCE { entry LDAPDN, newrdn RelativeLDAPDN, deleteoldrdn BOOLEAN,
//   newSuperior [0] LDAPDN OPTIONAL }
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/update.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Passing null to a %s conversion is undefined, and the traces below run before the null checks.
const char* nz(const char* s) { return s != nullptr ? s : "<NULL>"; }

}  // namespace

// Shared body of all the modify DN entry points, run with ld_mutex held. Returns the message id,
// or -1. The checks come before the allocation, so their early returns have nothing to free.
int ldap_rename_direct(LDAP* ld, const char* dn, const char* newrdn, const char* newsuperior,
                       int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                       bool with_controls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_modrdn dn(%s) newrdn(%s) deleteoldrdn(%d)\n", nz(dn), nz(newrdn),
             deleteoldrdn);
  if (dn == nullptr || newrdn == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  // The arrays are passed by address and may be replaced, so this must precede the encoding, which
  // reads serverctrls again. Entry points without control parameters pass false and skip it.
  if (with_controls && verify_and_set_request_controls(ld, &serverctrls, &clientctrls) != 0) {
    return -1;
  }
  // newSuperior came with version 3 (RFC 4511 section 4.9).
  if (newsuperior != nullptr && ld->ld_version < LDAP_VERSION3) {
    // The request is refused locally: with ld_version 2, a non-null newsuperior ends here and
    // nothing is sent.
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return -1;
  // The id is taken only once the checks and the allocation have succeeded, so a refused call uses
  // none up. With ld_msgid at 4, this request gets 5. The increment relies on the lock.
  int msgid = ++ld->ld_msgid;
  // Leaves two sequences open, the message and the request, so that the optional newSuperior can
  // still be added as the request's last element.
  bool encoded = ber_printf(ber, "{it{ssb", msgid, static_cast<ber_tag_t>(LDAP_REQ_MODDN), dn,
                            newrdn, deleteoldrdn) != -1;
  // Null omits the element altogether. An empty string is not null, so it is still written, as a
  // zero-length DN.
  if (encoded && newsuperior != nullptr) {
    encoded = ber_printf(ber, "ts", LDAP_TAG_NEWSUPERIOR, newsuperior) != -1;
  }
  // The "}" closes only the request; put_controls_and_close ends the message after it, since
  // controls belong to the message and not to the request.
  encoded = encoded && ber_printf(ber, "}") != -1 &&
            put_controls_and_close(ber, with_controls ? serverctrls : nullptr) == 0;
  return send_update_request(ld, encoded, ber, LDAP_REQ_MODDN, dn);
}

// Passes no new superior, so the version check never refuses this call. Null names are caught in
// ldap_rename_direct, which returns -1 and sets ld_errno.
LDAP_API int ldap_modrdn(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn) {
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_rename_direct(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr, false);
  });
}

LDAP_API int ldap_modrdn2(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn) {
  return ldap_modrdn(ld, dn, newrdn, deleteoldrdn);
}

LDAP_API int ldap_modrdn_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_modrdn_s dn(%s) newrdn(%s) deleteoldrdn(%d)\n", nz(dn),
             nz(newrdn), deleteoldrdn);
  // Bad arguments are returned as the result code itself here, and ld_errno is left untouched.
  if (ld == nullptr || dn == nullptr || newrdn == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return wait_update_result(
        ld, ldap_rename_direct(ld, dn, newrdn, nullptr, deleteoldrdn, nullptr, nullptr, false));
  });
}

LDAP_API int ldap_modrdn2_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn) {
  return ldap_modrdn_s(ld, dn, newrdn, deleteoldrdn);
}

LDAP_API int ldap_rename(LDAP* ld, const char* dn, const char* newrdn, const char* newsuperior,
                         int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls,
                         int* msgidp) {
  if (ld == nullptr || dn == nullptr || newrdn == nullptr || msgidp == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    int msgid = ldap_rename_direct(ld, dn, newrdn, newsuperior, deleteoldrdn, serverctrls,
                                   clientctrls, true);
    // Turns the -1 into the error code kept in the session, read before the lock is given up.
    if (msgid == -1) return static_cast<int>(ld->ld_errno);
    *msgidp = msgid;
    return LDAP_SUCCESS;
  });
}

LDAP_API int ldap_rename_s(LDAP* ld, const char* dn, const char* newrdn, const char* newsuperior,
                           int deleteoldrdn, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  if (ld == nullptr || dn == nullptr || newrdn == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    // The result is handed on unchecked, so wait_update_result receives -1 as well as real message
    // ids.
    return wait_update_result(ld, ldap_rename_direct(ld, dn, newrdn, newsuperior, deleteoldrdn,
                                                     serverctrls, clientctrls, true));
  });
}
