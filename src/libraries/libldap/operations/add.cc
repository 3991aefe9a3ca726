// Add (RFC 4511 section 4.7) and the freeing of modification lists.
#include <stdlib.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/update.h"
#include "src/libraries/libldap/session/ldap-int.h"

// ---- Add -------------------------------------------------------------------------

int ldap_add_ext_direct(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                        LDAPControl** clientctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW,
             "ldap_add_ext_direct: dn=<%s>, attrs=%p, serverctrls %p, clientctrls %p\n",
             dn != nullptr ? dn : "<NULL>", static_cast<void*>(attrs),
             static_cast<void*>(serverctrls), static_cast<void*>(clientctrls));
  if (dn == nullptr || attrs == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  if (verify_and_set_request_controls(ld, &serverctrls, &clientctrls) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "ldap_add_ext_direct: return(-1), unacceptable controls specified\n");
    return -1;
  }
  // AddRequest ::= [APPLICATION 8] SEQUENCE { entry LDAPDN, attributes
  //   SEQUENCE OF SEQUENCE { type, vals SET OF value } }
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return -1;
  int msgid = ++ld->ld_msgid;
  bool encoded = ber_printf(ber, "{it{s{", msgid, static_cast<ber_tag_t>(LDAP_REQ_ADD), dn) != -1 &&
                 put_modifications(ber, attrs, false) == 0 && ber_printf(ber, "}}") != -1 &&
                 put_controls_and_close(ber, serverctrls) == 0;
  return send_update_request(ld, encoded, ber, LDAP_REQ_ADD, dn);
}

int ldap_add_ext_s_direct(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                          LDAPControl** clientctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW,
             "ldap_add_ext_s_direct: dn=<%s>, attrs=%p, serverctrls %p, clientctrls %p\n", dn,
             static_cast<void*>(attrs), static_cast<void*>(serverctrls),
             static_cast<void*>(clientctrls));
  int msgid = ldap_add_ext_direct(ld, dn, attrs, serverctrls, clientctrls);
  if (msgid == -1) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "ldap_add_ext_s_direct: dn=<%s>, initiation of add request failed, returning rc "
               "= %d\n",
               dn, static_cast<int>(ld->ld_errno));
    return static_cast<int>(ld->ld_errno);
  }
  LDAPMessage* res = nullptr;
  if (wait4msg_sync(ld, msgid, LDAP_MSG_ALL, &res) <= 0 || res == nullptr) {
    ldap_msgfree(res);
    int rc = ld->ld_errno != 0 ? ld->ld_errno : LDAP_LOCAL_ERROR;
    LDAP_TRACE(LDAP_TRC_ERROR,
               "ldap_add_ext_s_direct: dn=<%s>, retrieval of result failed, returning rc = %d\n",
               dn, rc);
    return rc;
  }
  int rc = ldap_result2error_direct(ld, res, 1);
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add_ext_s_direct: dn=<%s>, returning rc = %d\n", dn, rc);
  return rc;
}

LDAP_API int ldap_add(LDAP* ld, const char* dn, LDAPMod** attrs) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add\n");
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_add_ext_direct(ld, dn, attrs, nullptr, nullptr);
  });
}

LDAP_API int ldap_add_ext(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                          LDAPControl** clientctrls, int* msgidp) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add_ext\n");
  if (ld == nullptr || dn == nullptr || attrs == nullptr || msgidp == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    int msgid = ldap_add_ext_direct(ld, dn, attrs, serverctrls, clientctrls);
    if (msgid == -1) return static_cast<int>(ld->ld_errno);
    *msgidp = msgid;
    return LDAP_SUCCESS;
  });
}

LDAP_API int ldap_add_ext_s(LDAP* ld, const char* dn, LDAPMod** attrs, LDAPControl** serverctrls,
                            LDAPControl** clientctrls) {
  if (ld == nullptr || dn == nullptr || attrs == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_add_ext_s_direct(ld, dn, attrs, serverctrls, clientctrls);
  });
}

LDAP_API int ldap_add_s(LDAP* ld, const char* dn, LDAPMod** attrs) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add_s: dn=<%s>, attrs=%p\n", dn != nullptr ? dn : "<NULL>",
             static_cast<void*>(attrs));
  int rc = ldap_add_ext_s(ld, dn, attrs, nullptr, nullptr);
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_add_s: dn=<%s>, returning rc = %d\n",
             dn != nullptr ? dn : "<NULL>", rc);
  return rc;
}

// ---- Modification lists ---------------------------------------------------------

LDAP_API void ldap_mods_free(LDAPMod** mods, int freemods) {
  if (mods == nullptr) return;
  for (LDAPMod** p = mods; *p != nullptr; ++p) {
    LDAPMod* m = *p;
    if (m->mod_op & LDAP_MOD_BVALUES) {
      ber_bvecfree(m->mod_bvalues);
    } else if (m->mod_values != nullptr) {
      for (char** v = m->mod_values; *v != nullptr; ++v) free(*v);
      free(m->mod_values);
    }
    free(m->mod_type);
    free(m);
  }
  if (freemods) free(mods);
}
