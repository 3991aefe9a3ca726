// Referral chasing.  Not built yet: every referral is reported as not
// chased, its URLs going to the text of unfollowed referrals so that the
// caller sees them in the error text of the final result.
#include <stdlib.h>

#include "src/libraries/libldap/ldap-int.h"
#include "src/libraries/libldap/request-int.h"

int chase_v3_referrals(LDAP* ld, LDAPRequest* lr, char** textp, int* hadrefp, char** refs) {
  (void)lr;
  LDAP_TRACE(LDAP_TRC_ERROR, "chase_v3_referrals\n");
  ld->ld_errno = LDAP_SUCCESS;
  if (hadrefp != nullptr) *hadrefp = 0;
  if (refs == nullptr || refs[0] == nullptr) return 0;
  if (hadrefp != nullptr) *hadrefp = 1;
  for (char** p = refs; *p != nullptr; ++p) {
    if (append_referral_text(ld, textp, *p) != 0) return -1;
  }
  return 0;
}

int chase_referrals(LDAP* ld, LDAPRequest* lr, char** errstrp, int* hadrefp) {
  (void)lr;
  (void)errstrp;
  ld->ld_errno = LDAP_SUCCESS;
  if (hadrefp != nullptr) *hadrefp = 0;
  return 0;
}

int chase_next_referral_after_bind_failure(LDAP* ld, LDAPRequest* bindreq) {
  (void)ld;
  (void)bindreq;
  return 0;
}

void free_chased_list(struct ldap_chased* chased) {
  // No chased-referral records are made while referrals are not chased.
  (void)chased;
}
