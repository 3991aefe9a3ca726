// Compare (RFC 4511 section 4.10):
//   CompareRequest ::= [APPLICATION 14] SEQUENCE {
//        entry LDAPDN, ava AttributeValueAssertion }
// The result code is the answer: 6 (compareTrue) or 5 (compareFalse).
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/update.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Encodes and sends one compare request; the message id or -1.  `value` is
// sent as it is (no translation of the local code page: it may be binary).
int ldap_compare_ext_direct(LDAP* ld, const char* dn, const char* attr, const struct berval* value,
                            LDAPControl** serverctrls, LDAPControl** clientctrls,
                            bool with_controls) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_compare\n");
  if (dn == nullptr || attr == nullptr || value == nullptr ||
      (value->bv_val == nullptr && value->bv_len != 0)) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  int msgid = 0;
  BerElement* ber = start_update_request(ld, &serverctrls, &clientctrls, with_controls, &msgid);
  if (ber == nullptr) return -1;
  bool encoded = ber_printf(ber, "{it{s{so}}", msgid, static_cast<ber_tag_t>(LDAP_REQ_COMPARE), dn,
                            attr, value->bv_val != nullptr ? value->bv_val : "",
                            static_cast<ber_len_t>(value->bv_len)) != -1;
  if (encoded) {
    encoded =
        with_controls ? put_controls_and_close(ber, serverctrls) == 0 : ber_printf(ber, "}") != -1;
  }
  return send_update_request(ld, encoded, ber, static_cast<ber_tag_t>(LDAP_REQ_COMPARE), dn);
}

}  // namespace

extern "C" {

LDAP_API int ldap_compare(LDAP* ld, const char* dn, const char* attr, const char* value) {
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    if (value == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return -1;
    }
    struct berval bv = {static_cast<ber_len_t>(strlen(value)), const_cast<char*>(value)};
    return ldap_compare_ext_direct(ld, dn, attr, &bv, nullptr, nullptr, false);
  });
}

LDAP_API int ldap_compare_s(LDAP* ld, const char* dn, const char* attr, const char* value) {
  if (ld == nullptr || value == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    struct berval bv = {static_cast<ber_len_t>(strlen(value)), const_cast<char*>(value)};
    return wait_update_result(ld,
                              ldap_compare_ext_direct(ld, dn, attr, &bv, nullptr, nullptr, false));
  });
}

LDAP_API int ldap_compare_ext(LDAP* ld, const char* dn, const char* attr,
                              const struct berval* bvalue, LDAPControl** serverctrls,
                              LDAPControl** clientctrls, int* msgidp) {
  if (ld == nullptr || msgidp == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    int msgid = ldap_compare_ext_direct(ld, dn, attr, bvalue, serverctrls, clientctrls, true);
    if (msgid == -1) return static_cast<int>(ld->ld_errno);
    *msgidp = msgid;
    return LDAP_SUCCESS;
  });
}

LDAP_API int ldap_compare_ext_s(LDAP* ld, const char* dn, const char* attr,
                                const struct berval* bvalue, LDAPControl** serverctrls,
                                LDAPControl** clientctrls) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return wait_update_result(
        ld, ldap_compare_ext_direct(ld, dn, attr, bvalue, serverctrls, clientctrls, true));
  });
}

}  // extern "C"
