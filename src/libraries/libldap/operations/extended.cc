// Extended operations (RFC 4511 section 4.12):
//   ExtendedRequest ::= [APPLICATION 23] SEQUENCE { requestName [0] OID,
//     requestValue [1] OCTET STRING OPTIONAL }
//   ExtendedResponse ::= [APPLICATION 24] SEQUENCE { COMPONENTS OF LDAPResult,
//     responseName [10] OID OPTIONAL, responseValue [11] OCTET STRING OPTIONAL }
#include <stdlib.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/update.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

int extended_direct(LDAP* ld, const char* reqoid, struct berval* reqdata, LDAPControl** serverctrls,
                    LDAPControl** clientctrls) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_extended_operation\n");
  if (reqoid == nullptr || reqoid[0] == '\0' ||
      (reqdata != nullptr && reqdata->bv_len != 0 && reqdata->bv_val == nullptr)) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  if (verify_and_set_request_controls(ld, &serverctrls, &clientctrls) != 0) return -1;
  // Extended operations came with version 3.
  if (ld->ld_version < LDAP_VERSION3) {
    ld->ld_errno = LDAP_NOT_SUPPORTED;
    return -1;
  }
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return -1;
  int msgid = ++ld->ld_msgid;
  bool encoded = ber_printf(ber, "{it{ts", msgid, static_cast<ber_tag_t>(LDAP_REQ_EXTENDED),
                            LDAP_TAG_EXOP_REQ_OID, reqoid) != -1;
  if (encoded && reqdata != nullptr) {
    encoded = ber_printf_w(ber, "to", LDAP_TAG_EXOP_REQ_VALUE, reqdata->bv_val,
                           static_cast<int>(reqdata->bv_len)) != -1;
  }
  encoded = encoded && ber_printf(ber, "}") != -1 && put_controls_and_close(ber, serverctrls) == 0;
  return send_update_request(ld, encoded, ber, LDAP_REQ_EXTENDED, nullptr);
}

int parse_extended_direct(LDAP* ld, LDAPMessage* res, char** retoidp, struct berval** retdatap) {
  if (res == nullptr || res->msg_type != LDAP_RES_EXTENDED || res->msg_ber == nullptr) {
    return ld->ld_errno = LDAP_PARAM_ERROR;
  }
  BerElement* ber = ber_dup(res->msg_ber);
  if (ber == nullptr) return ld->ld_errno = LDAP_NO_MEMORY;
  ber_int_t code = 0;
  char* matched = nullptr;
  char* text = nullptr;
  char* oid = nullptr;
  struct berval* value = nullptr;
  int rc = LDAP_SUCCESS;
  ber_len_t len = 0;
  const char* end = nullptr;
  if (ber_enter(ber, &end) == LBER_ERROR) {
    rc = LDAP_DECODING_ERROR;
  } else {
    if (ber_scanf(ber, "iaa", &code, &matched, &text) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
    while (rc == LDAP_SUCCESS && ber_position(ber) < end) {
      ber_tag_t tag = ber_peek_tag(ber, &len);
      if (tag == LDAP_TAG_EXOP_RES_OID && oid == nullptr) {
        if (ber_scanf(ber, "a", &oid) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
      } else if (tag == LDAP_TAG_EXOP_RES_VALUE && value == nullptr) {
        if (ber_scanf_w(ber, "O", &value) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
      } else if (tag == LDAP_TAG_REFERRAL) {
        if (ber_skip_element(ber) != 0) rc = LDAP_DECODING_ERROR;
      } else {
        rc = LDAP_DECODING_ERROR;
      }
    }
  }
  ber_free(ber, 0);
  if (rc == LDAP_SUCCESS && (ldap_replace_string(&ld->ld_matched, matched) != 0 ||
                             ldap_replace_string(&ld->ld_error, text) != 0)) {
    rc = LDAP_NO_MEMORY;
  }
  free(matched);
  free(text);
  if (rc != LDAP_SUCCESS) {
    free(oid);
    ber_bvfree(value);
    return ld->ld_errno = rc;
  }
  if (retoidp != nullptr) {
    *retoidp = oid;
  } else {
    free(oid);
  }
  if (retdatap != nullptr) {
    *retdatap = value;
  } else {
    ber_bvfree(value);
  }
  ld->ld_errno = code;
  return LDAP_SUCCESS;
}

}  // namespace

LDAP_API int ldap_extended_operation(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                     LDAPControl** serverctrls, LDAPControl** clientctrls,
                                     int* msgidp) {
  if (ld == nullptr || reqoid == nullptr || msgidp == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    int msgid = extended_direct(ld, reqoid, reqdata, serverctrls, clientctrls);
    if (msgid == -1) return static_cast<int>(ld->ld_errno);
    *msgidp = msgid;
    return LDAP_SUCCESS;
  });
}

LDAP_API int ldap_parse_extended_result(LDAP* ld, LDAPMessage* res, char** retoidp,
                                        struct berval** retdatap, int freeit) {
  if (retoidp != nullptr) *retoidp = nullptr;
  if (retdatap != nullptr) *retdatap = nullptr;
  int rc = ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return parse_extended_direct(ld, res, retoidp, retdatap);
  });
  if (freeit) ldap_msgfree(res);
  return rc;
}

int ldap_extended_operation_s_direct(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                     LDAPControl** serverctrls, LDAPControl** clientctrls,
                                     char** retoidp, struct berval** retdatap) {
  int msgid = extended_direct(ld, reqoid, reqdata, serverctrls, clientctrls);
  if (msgid == -1) return static_cast<int>(ld->ld_errno);
  LDAPMessage* res = nullptr;
  if (wait4msg_sync(ld, msgid, LDAP_MSG_ALL, &res) <= 0 || res == nullptr) {
    ldap_msgfree(res);
    return ld->ld_errno != 0 ? ld->ld_errno : LDAP_LOCAL_ERROR;
  }
  int rc = parse_extended_direct(ld, res, retoidp, retdatap);
  ldap_msgfree(res);
  return rc != LDAP_SUCCESS ? rc : ld->ld_errno;
}

LDAP_API int ldap_extended_operation_s(LDAP* ld, const char* reqoid, struct berval* reqdata,
                                       LDAPControl** serverctrls, LDAPControl** clientctrls,
                                       char** retoidp, struct berval** retdatap) {
  if (retoidp != nullptr) *retoidp = nullptr;
  if (retdatap != nullptr) *retdatap = nullptr;
  if (ld == nullptr || reqoid == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR,
                          [&]() REQUIRES(ld->ld_mutex) -> int {
                            return ldap_extended_operation_s_direct(
                                ld, reqoid, reqdata, serverctrls, clientctrls, retoidp, retdatap);
                          });
}
