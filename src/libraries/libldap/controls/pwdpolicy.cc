// The password-policy response control (1.3.6.1.4.1.42.2.27.8.5.1): its
// decoder and the texts of its states.
#include <limits.h>
#include <stdlib.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Password-policy states (draft-behera-ldap-password-policy).
const char* const kPwdPolicyTexts[] = {
    "Success",                                      // 0
    "Warning, time before expiration is %ld",       // 1
    "Warning, %ld grace logins remain",             // 2
    "Error, Password has expired",                  // 3
    "Error, Account is locked",                     // 4
    "Error, Password must be changed after reset",  // 5
    "Error, Password may not be modified",          // 6
    "Error, Must supply old password",              // 7
    "Error, Invalid password syntax",               // 8
    "Error, Password too short",                    // 9
    "Error, Password too young",                    // 10
    "Error, Password in History",                   // 11
};
// Derived from the table, so the bounds check in ldap_pwdpolicy_err2string follows when texts are
// added.
constexpr int kPwdPolicyTextCount = sizeof(kPwdPolicyTexts) / sizeof(kPwdPolicyTexts[0]);

const char kUnknownError[] = "Unknown error";

// These indexes are positions in kPwdPolicyTexts and must move with it. Server error codes start
// at 0 and are shifted by kPwdIndexFirstError: code 0 gives 3, "Password has expired", and code 8
// gives 11, "Password in History".
constexpr int kPwdIndexExpiration = 1;
constexpr int kPwdIndexGrace = 2;
constexpr int kPwdIndexFirstError = 3;

// PasswordPolicyResponseValue ::= SEQUENCE {
//   warning [0] CHOICE { timeBeforeExpiration [0] INTEGER,
//                        graceAuthNsRemaining [1] INTEGER } OPTIONAL,
//   error   [1] ENUMERATED OPTIONAL }
// Decodes a control value into the index and number; 0 or 84.
int decode_pwdpolicy(const struct berval& value, int* indexp, long* numberp) {
  // An absent value is refused before a reader is created, so this return has nothing to free.
  if (value.bv_val == nullptr) return LDAP_DECODING_ERROR;
  BerElement* ber = ber_init(&value);
  if (ber == nullptr) return LDAP_NO_MEMORY;
  int rc = 0;
  int warning = 0;
  long number = 0;
  // Zero is a valid error code, so -1 marks that no error member was seen.
  int error = -1;
  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) != LBER_SEQUENCE) {
    rc = LDAP_DECODING_ERROR;
  } else {
    // Ends at the end of the data, which the reader never passes.
    for (ber_tag_t tag = ber_peek_tag(ber, &len); tag != LBER_ERROR && rc == 0;
         tag = ber_peek_tag(ber, &len)) {
      // The members are accepted in whatever order they come, and a repeated one overrides the
      // earlier one.
      if (tag == LDAP_TAG_PWP_WARNING) {
        ber_int_t v = 0;
        ber_tag_t which;
        // Two tags are nested here: the first call steps over the outer [0] header, and
        // ber_get_int then returns the inner tag, which tells the two choices apart. An inner tag
        // that is neither of them fails the decoding.
        if (ber_skip_tag(ber, &len) == LBER_ERROR || (which = ber_get_int(ber, &v)) == LBER_ERROR) {
          rc = LDAP_DECODING_ERROR;
        } else if (which == LDAP_TAG_PWP_EXPIRE) {
          warning = kPwdIndexExpiration;
          number = v;
        } else if (which == LDAP_TAG_PWP_GRACE) {
          warning = kPwdIndexGrace;
          number = v;
        } else {
          rc = LDAP_DECODING_ERROR;
        }
      } else if (tag == LDAP_TAG_PWP_ERROR) {
        ber_int_t v = 0;
        // The upper limit keeps the later addition of kPwdIndexFirstError from overflowing int.
        if (ber_get_int(ber, &v) == LBER_ERROR || v < 0 || v > INT_MAX - kPwdIndexFirstError) {
          rc = LDAP_DECODING_ERROR;
        } else {
          error = v;
        }
      } else if (ber_skip_element(ber) != 0) {
        rc = LDAP_DECODING_ERROR;
      }
    }
  }
  ber_free(ber, 1);
  if (rc != 0) return rc;
  // An error takes precedence over a warning, whose number is then dropped. With neither present,
  // `warning` is still 0 and the result is index 0, "Success", with number 0.
  if (error >= 0) {
    *indexp = kPwdIndexFirstError + error;
    *numberp = 0;
  } else {
    *indexp = warning;
    *numberp = warning != 0 ? number : 0;
  }
  return 0;
}

}  // namespace

// Takes the index that ldap_parse_pwdpolicy_control stores. A server error code beyond the table,
// such as 9, arrives as 12 and gets the unknown text. The result is a constant string despite its
// type: callers must neither change nor free it. Texts 1 and 2 hold a %ld for the number from the
// parser.
extern "C" LDAP_API char* ldap_pwdpolicy_err2string(int err) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_pwdpolicy_err2string\n");
  bool known = err >= 0 && err < kPwdPolicyTextCount;
  return const_cast<char*>(known ? kPwdPolicyTexts[err] : kUnknownError);
}

extern "C" LDAP_API int ldap_parse_pwdpolicy_control(LDAP* ld, LDAPControl** ctrls, int* indexp,
                                                     long* numberp) {
  // Checked before the lock is taken, so this return leaves ld_errno unchanged.
  if (indexp == nullptr || numberp == nullptr) return LDAP_PARAM_ERROR;
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAPControl* ctrl = ldap_find_control_int(LDAP_CONTROL_PWDPOLICY, ctrls);
    int rc = ctrl == nullptr ? LDAP_CONTROL_NOT_FOUND
                             : decode_pwdpolicy(ctrl->ldctl_value, indexp, numberp);
    ld->ld_errno = rc;
    return rc;
  });
}
