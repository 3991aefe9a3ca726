// Bind operations (RFC 4511 section 4.2): simple binds and SASL binds.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Result codes of the plug-in call that send the bind to the server instead.
bool plugin_missing(int rc) {
  return rc == LDAP_UNAVAILABLE_CRITICAL_EXTENSION || rc == LDAP_CONF_FILE_NOT_OPENED;
}

// Records a SASL bind so that referral connections can be bound the same way.
void record_sasl_bind(LDAP* ld, const char* mechanism, const struct berval* cred,
                      LDAPControl** serverctrls) REQUIRES(ld->ld_mutex) {
  bool cram = strcasecmp(mechanism, LDAP_SASL_CRAM_MD5) == 0;
  bool gssapi = strcasecmp(mechanism, LDAP_SASL_GSSAPI) == 0;
  bool external = strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0;
  if (!cram && !gssapi && !external) return;
  char* mech = ldap_int_strdup(mechanism);
  if (mech == nullptr) return;
  if (cram && cred != nullptr && cred->bv_val != nullptr) {
    char* value = static_cast<char*>(ldap_int_malloc(cred->bv_len + 1));
    if (value == nullptr) {
      free(mech);
      return;
    }
    memcpy(value, cred->bv_val, cred->bv_len);
    value[cred->bv_len] = '\0';
    ld->ld_sasl_cred.bv_len = cred->bv_len;
    ld->ld_sasl_cred.bv_val = value;
  }
  ld->ld_sasl_mech = mech;
  ld->ld_auth_method = LDAP_AUTH_METHOD_SASL;
  if (cram || gssapi) {
    LDAPControl** copy = nullptr;
    if (ldap_copy_controls(&copy, serverctrls) == 0) {
      ldap_controls_free(ld->ld_server_ctrls);
      ld->ld_server_ctrls = copy;
    }
  }
}

}  // namespace

int ldap_simple_bind_direct(LDAP* ld, const char* dn, const char* passwd) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_simple_bind\n");
  if (dn == nullptr) dn = "";
  if (passwd == nullptr) passwd = "";
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return -1;
  int msgid = ++ld->ld_msgid;
  if (ber_printf(ber, "{it{ists}}", msgid, LDAP_REQ_BIND, ld->ld_version, dn, LDAP_AUTH_SIMPLE,
                 passwd) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free_wiped(ber);
    return -1;
  }
  return send_initial_request(ld, LDAP_REQ_BIND, dn, ber);
}

int ldap_simple_bind_s_direct(LDAP* ld, const char* dn, const char* passwd) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_simple_bind_s\n");
  int msgid = ldap_simple_bind_direct(ld, dn, passwd);
  if (msgid == -1) return static_cast<int>(ld->ld_errno);
  LDAPMessage* res = nullptr;
  if (wait4msg_sync(ld, msgid, 1, &res) == -1) return static_cast<int>(ld->ld_errno);
  return ldap_result2error_direct(ld, res, 1);
}

namespace {

// The body of ldap_sasl_bind_direct for a bind that `call` makes: on its
// target connection (the default one when it has none).
int sasl_bind_send(LDAP* ld, const char* dn, const char* mechanism, const struct berval* cred,
                   LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp,
                   const struct ldap_call& call) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_direct\n");
  if (msgidp == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  // Client controls would have to be honoured here; none is supported.
  if (ldap_controls_have_critical(clientctrls != nullptr ? clientctrls : ld->ld_client_ctrls)) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  if (dn == nullptr) dn = "";
  if (mechanism == nullptr) mechanism = "";
  // EXTERNAL takes its identity from the transport (RFC 4422 appendix A).
  // Empty credentials are its empty initial response (no authorisation
  // identity asked for), which a server needs to complete the bind.
  if (strcasecmp(mechanism, LDAP_SASL_EXTERNAL) == 0 && cred != nullptr && cred->bv_len != 0) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  *msgidp = 0;
  LDAPControl** sctrls = serverctrls != nullptr ? serverctrls : ld->ld_server_ctrls;

  char* password = nullptr;
  size_t password_len = 0;  // bytes to wipe: the whole copy, also past a zero byte
  BerElement* ber = nullptr;
  bool encoded;
  if (mechanism[0] == '\0') {
    if (cred != nullptr && cred->bv_val != nullptr) {
      password = static_cast<char*>(ldap_int_malloc(cred->bv_len + 1));
      if (password == nullptr) {
        ld->ld_errno = LDAP_NO_MEMORY;
        return LDAP_NO_MEMORY;
      }
      memcpy(password, cred->bv_val, cred->bv_len);
      password[cred->bv_len] = '\0';
      password_len = cred->bv_len;
    }
    ber = alloc_ber_with_options(ld);
    if (ber == nullptr) {
      ldap_int_wipe(password, password_len);
      free(password);
      return static_cast<int>(ld->ld_errno);
    }
    int msgid = ++ld->ld_msgid;
    encoded = ber_printf(ber, "{it{ist", msgid, LDAP_REQ_BIND, ld->ld_version, dn,
                         LDAP_AUTH_SIMPLE) != -1 &&
              ber_printf(ber, "s}", password != nullptr ? password : "") != -1;
    if (encoded) *msgidp = msgid;
  } else {
    ber = alloc_ber_with_options(ld);
    if (ber == nullptr) return static_cast<int>(ld->ld_errno);
    int msgid = ++ld->ld_msgid;
    encoded = ber_printf(ber, "{it{ist{s", msgid, LDAP_REQ_BIND, ld->ld_version, dn, LDAP_AUTH_SASL,
                         mechanism) != -1;
    // Credentials are bytes, never converted.
    if (encoded && cred != nullptr) {
      encoded = ber_printf_w(ber, "o", cred->bv_val, static_cast<ber_len_t>(cred->bv_len)) != -1;
    }
    encoded = encoded && ber_printf(ber, "}}") != -1;
    if (encoded) *msgidp = msgid;
  }
  if (encoded && sctrls != nullptr && sctrls[0] != nullptr) {
    encoded = put_ctrls_into_ber(ber, sctrls) == 0;
  }
  encoded = encoded && ber_printf(ber, "}") != -1;
  if (!encoded) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free_wiped(ber);
    ldap_int_wipe(password, password_len);
    free(password);
    return LDAP_ENCODING_ERROR;
  }

  int rc = send_initial_request(ld, LDAP_REQ_BIND, dn, ber, call) == -1 ? ld->ld_errno : 0;
  ldap_int_wipe(password, password_len);
  free(password);
  return rc;
}

}  // namespace

int ldap_sasl_bind_direct(LDAP* ld, const char* dn, const char* mechanism,
                          const struct berval* cred, LDAPControl** serverctrls,
                          LDAPControl** clientctrls, int* msgidp) {
  return sasl_bind_send(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp, kNoCall);
}

int ldap_sasl_bind_on(LDAP* ld, const char* dn, const char* mechanism, const struct berval* cred,
                      const struct ldap_call& call, int* msgidp) {
  return sasl_bind_send(ld, dn, mechanism, cred, nullptr, nullptr, msgidp, call);
}

int ldap_parse_sasl_bind_result_direct(LDAP* ld, LDAPMessage* res, struct berval** servercredp,
                                       int freeit) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_sasl_bind_result_direct \n");
  if (servercredp != nullptr) *servercredp = nullptr;
  if (res == nullptr || res->msg_type != LDAP_RES_BIND || res->msg_ber == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  ber_int_t code = 0;
  char* matched = nullptr;
  char* error = nullptr;
  bool decoded = false;
  // Read from a copy so that the message keeps its position.
  BerElement* copy = ber_dup(res->msg_ber);
  if (copy != nullptr) {
    decoded = ber_scanf(copy, "{iaa", &code, &matched, &error) != LBER_ERROR;
    if (decoded) {
      ber_len_t len = 0;
      if (ber_peek_tag(copy, &len) == LDAP_TAG_REFERRAL) ber_skip_element(copy);
      if (servercredp != nullptr) {
        // BindResponse serverSaslCreds [7] (RFC 4511 section 4.2.2).  Only
        // that tag is taken: the message's controls [0] follow the
        // operation, and a response without credentials must not hand them
        // out as the server's credentials.
        struct berval* cred = nullptr;
        if (ber_peek_tag(copy, &len) != LDAP_TAG_SASL_RES_CREDS ||
            ber_scanf_w(copy, "O}", &cred) == LBER_ERROR) {
          LDAP_TRACE(LDAP_TRC_FLOW,
                     "No credentials were returned from the server for the sasl_bind\n");
        } else {
          *servercredp = cred;
        }
      }
    }
    ber_free(copy, 0);
  }
  free(matched);
  free(error);
  if (freeit == 1) ldap_msgfree(res);
  if (code != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, " msgrc in ldap_sasl_bind returned non-zero value of 0x%x \n",
               static_cast<unsigned int>(code));
    ld->ld_errno = code;
    return code;
  }
  if (!decoded) {
    ld->ld_errno = LDAP_DECODING_ERROR;
    return LDAP_DECODING_ERROR;
  }
  return 0;
}

int ldap_sasl_bind_s_direct(LDAP* ld, const char* dn, const char* mechanism,
                            const struct berval* cred, LDAPControl** serverctrls,
                            LDAPControl** clientctrls, struct berval** servercredp,
                            const struct ldap_call* call) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_s_direct \n");
  int msgid = 0;
  int rc = sasl_bind_send(ld, dn, mechanism, cred, serverctrls, clientctrls, &msgid,
                          call != nullptr ? *call : kNoCall);
  if (rc != 0) return rc;
  LDAPMessage* res = nullptr;
  if (wait4msg_sync(ld, msgid, 1, &res, call) == -1) return static_cast<int>(ld->ld_errno);

  int prc = ldap_keep_bind_controls(ld, res);
  if (prc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "ldap_sasl_bind_s_direct: couldn't parse result for controls. rc = %d\n", prc);
  }
  return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, 1);
}

int ldap_keep_bind_controls(LDAP* ld, LDAPMessage* res) {
  LDAPControl** ctrls = nullptr;
  int errcode = 0;
  int rc = ldap_parse_result_direct(ld, res, &errcode, nullptr, nullptr, nullptr, &ctrls, 0);
  if (rc != 0) ctrls = nullptr;
  ldap_controls_free(ld->ld_unbind_ctrls);
  ld->ld_unbind_ctrls = nullptr;
  if (ctrls != nullptr) {
    LDAPControl** copy = nullptr;
    if (ldap_copy_controls(&copy, ctrls) == 0) ld->ld_unbind_ctrls = copy;
    ldap_controls_free(ctrls);
  }
  return rc;
}

// ---- Public entry points ----------------------------------------------------

extern "C" LDAP_API int ldap_simple_bind(LDAP* ld, const char* dn, const char* passwd) {
  return ldap_locked(
      ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) { return ldap_simple_bind_direct(ld, dn, passwd); });
}

extern "C" LDAP_API int ldap_simple_bind_s(LDAP* ld, const char* dn, const char* passwd) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_simple_bind_s_direct(ld, dn, passwd);
  });
}

extern "C" LDAP_API int ldap_bind(LDAP* ld, const char* dn, const char* cred, int method) {
  return ldap_locked(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_bind\n");
    if (method != LDAP_AUTH_SIMPLE) {
      ld->ld_errno = LDAP_AUTH_UNKNOWN;
      return -1;
    }
    return ldap_simple_bind_direct(ld, dn, cred);
  });
}

extern "C" LDAP_API int ldap_bind_s(LDAP* ld, const char* dn, const char* cred, int method) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_bind_s\n");
    if (method != LDAP_AUTH_SIMPLE) {
      ld->ld_errno = LDAP_AUTH_UNKNOWN;
      return LDAP_AUTH_UNKNOWN;
    }
    return ldap_simple_bind_s_direct(ld, dn, cred);
  });
}

extern "C" LDAP_API int ldap_sasl_bind(LDAP* ld, const char* dn, const char* mechanism,
                                       const struct berval* cred, LDAPControl** serverctrls,
                                       LDAPControl** clientctrls, int* msgidp) {
  return ldap_locked(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_sasl_bind_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp);
  });
}

extern "C" LDAP_API int ldap_sasl_bind_s(LDAP* ld, const char* dn, const char* mechanism,
                                         const struct berval* cred, LDAPControl** serverctrls,
                                         LDAPControl** clientctrls, struct berval** servercredp) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_s\n");
  return ldap_locked(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) {
    // What ldap_get_bind_controls hands out belongs to this bind from now
    // on, also when it fails before a response arrives.
    ldap_controls_free(ld->ld_unbind_ctrls);
    ld->ld_unbind_ctrls = nullptr;
    if (mechanism == nullptr || mechanism[0] == '\0') {
      return ldap_sasl_bind_s_direct(ld, dn, mechanism, cred, serverctrls, clientctrls,
                                     servercredp);
    }
    // A plug-in hands no server credentials back.
    if (servercredp != nullptr) *servercredp = nullptr;
    if (ld->ld_sasl_mech == nullptr) record_sasl_bind(ld, mechanism, cred, serverctrls);
    // The exchange is this call's own: its answers are never handed to a
    // thread that waits for any message.
    struct ldap_call own;
    own.sync_bind = true;
    int rc = ldap_sasl_bind_s_call_plugin(ld, dn, mechanism, cred, serverctrls, clientctrls, own);
    if (rc == 0) return 0;
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_sasl_bind_s_call_plugin() returns rc = %d\n", rc);
    LDAP_TRACE(LDAP_TRC_FLOW, "Attempting to bind with ldap_sasl_bind_s_direct() instead\n");
    if (!plugin_missing(rc)) return rc;
    return ldap_sasl_bind_s_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, servercredp,
                                   &own);
  });
}

extern "C" LDAP_API int ldap_parse_sasl_bind_result(LDAP* ld, LDAPMessage* res,
                                                    struct berval** servercredp, int freeit) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, freeit);
  });
}

extern "C" LDAP_API int ldap_get_bind_controls(LDAP* ld, LDAPControl*** ctrlsp) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_bind_controls\n");
    if (ctrlsp == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return LDAP_PARAM_ERROR;
    }
    int rc = ldap_copy_controls(ctrlsp, ld->ld_unbind_ctrls);
    ld->ld_errno = rc;
    return rc;
  });
}
