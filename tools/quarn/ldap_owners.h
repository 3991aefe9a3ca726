// Owners of what libquarnldap hands the quarn command, each freed with the
// library's matching call.
#ifndef QUARN_TOOLS_QUARN_LDAP_OWNERS_H
#define QUARN_TOOLS_QUARN_LDAP_OWNERS_H

#include <ldap.h>

#include <memory>

namespace quarn::tool {

template <typename T, auto Free>
struct LdapFree {
  void operator()(T* p) const { Free(p); }
};

inline void FreeBerState(BerElement* b) { ldap_ber_free(b, 0); }
inline void UnbindSession(LDAP* ld) { ldap_unbind(ld); }

// ldap_get_dn, ldap_first_attribute, error strings: ldap_memfree.
using LdapString = std::unique_ptr<char, LdapFree<char, ldap_memfree>>;
using MessagePtr = std::unique_ptr<LDAPMessage, LdapFree<LDAPMessage, ldap_msgfree>>;
using ValuesPtr = std::unique_ptr<char*, LdapFree<char*, ldap_value_free>>;
using BervalsPtr = std::unique_ptr<struct berval*, LdapFree<struct berval*, ldap_value_free_len>>;
using ControlPtr = std::unique_ptr<LDAPControl, LdapFree<LDAPControl, ldap_control_free>>;
using ControlsPtr = std::unique_ptr<LDAPControl*, LdapFree<LDAPControl*, ldap_controls_free>>;
using SortKeysPtr = std::unique_ptr<LDAPSortKey*, LdapFree<LDAPSortKey*, ldap_free_sort_keylist>>;
// The attribute walk's state of ldap_first_attribute.
using BerStatePtr = std::unique_ptr<BerElement, LdapFree<BerElement, FreeBerState>>;
using UrlDescPtr = std::unique_ptr<LDAPURLDesc, LdapFree<LDAPURLDesc, ldap_free_urldesc>>;
// A session, unbound when it goes.
using SessionPtr = std::unique_ptr<LDAP, LdapFree<LDAP, UnbindSession>>;

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_LDAP_OWNERS_H
