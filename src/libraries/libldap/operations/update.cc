// The pieces every update operation shares (add, delete, modify, modify DN,
// extended): writing modifications, closing a request with its controls,
// sending it, and the synchronous wait for its result.
#include "src/libraries/libldap/operations/update.h"

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

// Takes update requests from the control check to the result code. start_update_request supplies
// the element and the id, put_modifications fills the open operation, and put_controls_and_close
// ends the message once the operation is closed. An encoding failure reaches send_update_request
// as its encoded flag, and its -1 can go straight into wait_update_result, which then reports
// ld_errno. The id must be used before another is taken, because sending relies on the current
// ld_msgid.
BerElement* start_update_request(LDAP* ld, LDAPControl*** serverctrls, LDAPControl*** clientctrls,
                                 bool with_controls, int* msgid) REQUIRES(ld->ld_mutex) {
  if (with_controls && verify_and_set_request_controls(ld, serverctrls, clientctrls) != 0) {
    return nullptr;
  }
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return nullptr;
  *msgid = ++ld->ld_msgid;
  return ber;
}

int put_modifications(BerElement* ber, LDAPMod** mods, bool modify) {
  for (LDAPMod** p = mods; p != nullptr && *p != nullptr; ++p) {
    LDAPMod* m = *p;
    const char* type = m->mod_type != nullptr ? m->mod_type : "";
    // The flag is stripped before encoding: LDAP_MOD_REPLACE | LDAP_MOD_BVALUES goes out as
    // LDAP_MOD_REPLACE.
    if (m->mod_op & LDAP_MOD_BVALUES) {
      // Binary values go as they are; only the type is converted.
      int head = modify ? ber_printf(ber, "{e{s", m->mod_op & ~LDAP_MOD_BVALUES, type)
                        : ber_printf(ber, "{s", type);
      // A modify change wraps the attribute in a sequence with its operation, hence one more brace
      // to close than in an add.
      if (head == -1 || ber_printf_w(ber, modify ? "[V]}}" : "[V]}", m->mod_bvalues) == -1) {
        return -1;
      }
    } else {
      int rc = modify ? ber_printf(ber, "{e{s[v]}}", m->mod_op, type, m->mod_values)
                      : ber_printf(ber, "{s[v]}", type, m->mod_values);
      if (rc == -1) return -1;
    }
  }
  return 0;
}

int put_controls_and_close(BerElement* ber, LDAPControl** ctrls) {
  if (put_ctrls_into_ber(ber, ctrls) != 0) return -1;
  return ber_printf(ber, "}") == -1 ? -1 : 0;
}

int send_update_request(LDAP* ld, bool encoded, BerElement* ber, unsigned long tag,
                        const char* dn) {
  if (!encoded) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return -1;
  }
  return send_initial_request(ld, tag, dn, ber);
}

int wait_update_result(LDAP* ld, int msgid) {
  if (msgid == -1) return static_cast<int>(ld->ld_errno);
  LDAPMessage* res = nullptr;
  if (wait4msg_sync(ld, msgid, LDAP_MSG_ALL, &res) <= 0 || res == nullptr) {
    ldap_msgfree(res);
    // The fallback keeps a failed wait from being reported as 0, which means success.
    return ld->ld_errno != 0 ? ld->ld_errno : LDAP_LOCAL_ERROR;
  }
  return ldap_result2error_direct(ld, res, 1);
}
