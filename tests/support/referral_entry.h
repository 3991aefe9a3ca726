// Storing a referral object on a test server: an entry of the object classes
// referral and extensibleObject whose ref attribute names one URL, added
// with the ManageDsaIT control (RFC 3296) so that the server keeps it as an
// entry rather than answering with a referral.
#ifndef QUARN_TESTS_SUPPORT_REFERRAL_ENTRY_H_
#define QUARN_TESTS_SUPPORT_REFERRAL_ENTRY_H_

#include <string>

#include "ldap.h"

namespace quarn::test {

// The ManageDsaIT control's OID.
inline constexpr char kManageDsaIt[] = "2.16.840.1.113730.3.4.2";

// Adds `dn` (ou `ou`) as a referral to `url` over `ld`; returns what
// ldap_add_ext_s returns.
inline int AddReferralEntry(LDAP* ld, const char* dn, const char* ou, std::string url) {
  char* oc[] = {const_cast<char*>("referral"), const_cast<char*>("extensibleObject"), nullptr};
  char* ous[] = {const_cast<char*>(ou), nullptr};
  char* refs[] = {url.data(), nullptr};
  LDAPMod m_oc = {LDAP_MOD_ADD, const_cast<char*>("objectClass"), {oc}};
  LDAPMod m_ou = {LDAP_MOD_ADD, const_cast<char*>("ou"), {ous}};
  LDAPMod m_ref = {LDAP_MOD_ADD, const_cast<char*>("ref"), {refs}};
  LDAPMod* mods[] = {&m_oc, &m_ou, &m_ref, nullptr};
  LDAPControl manage = {const_cast<char*>(kManageDsaIt), {0, nullptr}, 1};
  LDAPControl* ctrls[] = {&manage, nullptr};
  return ldap_add_ext_s(ld, dn, mods, ctrls, nullptr);
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_REFERRAL_ENTRY_H_
