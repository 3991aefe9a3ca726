// Helpers the SSL tests share: what a session's options say after a secure
// connection, and a search that shows the session works.
#ifndef QUARN_TESTS_SSL_SSL_TEST_UTIL_H_
#define QUARN_TESTS_SSL_SSL_TEST_UTIL_H_

#include <gtest/gtest.h>

#include <string>

#include "ldap.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {

// LDAP_OPT_EXT_ERROR: the secure-socket code of the last failure.
inline int ExtError(LDAP* ld) {
  int ext = -1;
  EXPECT_EQ(0, ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext));
  return ext;
}

// A string option as the session reads it, or "<none>".
inline std::string StringOption(LDAP* ld, int option) {
  char* v = nullptr;
  if (ldap_get_option(ld, option, &v) != 0 || v == nullptr) return "<none>";
  std::string s = v;
  ldap_memfree(v);
  return s;
}

// The entries under ou=People of the default data, or minus the result code.
inline int CountPeople(LDAP* ld) {
  LDAPMessage* res = nullptr;
  int rc = ldap_search_s(ld, pki::kPeopleOuDn, LDAP_SCOPE_ONELEVEL, "(uid=*)", nullptr, 0, &res);
  int n = rc == 0 ? ldap_count_entries(ld, res) : -rc;
  ldap_msgfree(res);
  return n;
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_SSL_SSL_TEST_UTIL_H_
