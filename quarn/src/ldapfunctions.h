// The table of LDAP C API functions through which the object layer reaches an
// LDAP library.  It is filled once per client, either from the library built
// into the plug-in or, by name, from an external driver library; nothing in
// the object layer calls an ldap_* function directly.
#ifndef QUARN_PLUGIN_LDAPFUNCTIONS_H
#define QUARN_PLUGIN_LDAPFUNCTIONS_H

#include <ldap.h>

#include <cstddef>

struct timeval;
#ifndef LDAP_MOD_BVALUES
struct ldapmod;
#endif

namespace quarn {

// The modification record of the update operations.  Until <ldap.h> carries
// the update section (it defines LDAP_MOD_BVALUES with it), the C API's usual
// struct ldapmod stands in; LdapModArray checks the layout it fills.
#ifdef LDAP_MOD_BVALUES
using LdapModType = LDAPMod;
#else
using LdapModType = ::ldapmod;
#endif

// Signatures as the client calls them (the LDAP C API's).
using LdapInitFn = LDAP* (*)(const char* host, int port);
using LdapMsgfreeFn = int (*)(LDAPMessage* msg);
using LdapErr2stringFn = char* (*)(int err);
using LdapSetOptionFn = int (*)(LDAP* ld, int option, const void* value);
using LdapSimpleBindSFn = int (*)(LDAP* ld, const char* dn, const char* passwd);
using LdapUnbindFn = int (*)(LDAP* ld);
using LdapSearchStFn = int (*)(LDAP* ld, const char* base, int scope, const char* filter,
                               char** attrs, int attrsonly, struct timeval* timeout,
                               LDAPMessage** res);
using LdapUrlSearchStFn = int (*)(LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                                  LDAPMessage** res);
using LdapUrlParseFn = int (*)(const char* url, LDAPURLDesc** ludpp);
using LdapFreeUrldescFn = void (*)(LDAPURLDesc* ludp);
using LdapCountEntriesFn = int (*)(LDAP* ld, LDAPMessage* res);
using LdapAddSFn = int (*)(LDAP* ld, const char* dn, LdapModType** attrs);
using LdapDeleteSFn = int (*)(LDAP* ld, const char* dn);
using LdapModifySFn = int (*)(LDAP* ld, const char* dn, LdapModType** mods);
using LdapModrdnSFn = int (*)(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
using LdapFirstEntryFn = LDAPMessage* (*)(LDAP* ld, LDAPMessage* res);
using LdapNextEntryFn = LDAPMessage* (*)(LDAP* ld, LDAPMessage* entry);
using LdapGetDnFn = char* (*)(LDAP* ld, LDAPMessage* entry);
using LdapMemfreeFn = void (*)(void* p);
using LdapFirstAttributeFn = char* (*)(LDAP* ld, LDAPMessage* entry, BerElement** ber);
using LdapNextAttributeFn = char* (*)(LDAP* ld, LDAPMessage* entry, BerElement* ber);
using LdapGetValuesLenFn = struct berval** (*)(LDAP* ld, LDAPMessage* entry, const char* attr);
using LdapValueFreeLenFn = void (*)(struct berval** vals);
using LdapGetErrnoFn = int (*)(LDAP* ld);
using LdapBerFreeFn = void (*)(BerElement* ber, int freebuf);

// The 25 entries, in binding order.  Entries 1 to 23 are required of a
// driver; ldap_get_errno and ldap_ber_free may stay empty.
struct LDAPFunctionTable {
  LdapInitFn ldap_init = nullptr;                       // 1
  LdapMsgfreeFn ldap_msgfree = nullptr;                 // 2
  LdapErr2stringFn ldap_err2string = nullptr;           // 3
  LdapSetOptionFn ldap_set_option = nullptr;            // 4
  LdapSimpleBindSFn ldap_simple_bind_s = nullptr;       // 5
  LdapUnbindFn ldap_unbind = nullptr;                   // 6
  LdapSearchStFn ldap_search_st = nullptr;              // 7
  LdapUrlSearchStFn ldap_url_search_st = nullptr;       // 8
  LdapUrlParseFn ldap_url_parse = nullptr;              // 9
  LdapFreeUrldescFn ldap_free_urldesc = nullptr;        // 10
  LdapCountEntriesFn ldap_count_entries = nullptr;      // 11
  LdapAddSFn ldap_add_s = nullptr;                      // 12
  LdapDeleteSFn ldap_delete_s = nullptr;                // 13
  LdapModifySFn ldap_modify_s = nullptr;                // 14
  LdapModrdnSFn ldap_modrdn_s = nullptr;                // 15
  LdapFirstEntryFn ldap_first_entry = nullptr;          // 16
  LdapNextEntryFn ldap_next_entry = nullptr;            // 17
  LdapGetDnFn ldap_get_dn = nullptr;                    // 18
  LdapMemfreeFn ldap_memfree = nullptr;                 // 19
  LdapFirstAttributeFn ldap_first_attribute = nullptr;  // 20
  LdapNextAttributeFn ldap_next_attribute = nullptr;    // 21
  LdapGetValuesLenFn ldap_get_values_len = nullptr;     // 22
  LdapValueFreeLenFn ldap_value_free_len = nullptr;     // 23
  LdapGetErrnoFn ldap_get_errno = nullptr;              // 24, optional
  LdapBerFreeFn ldap_ber_free = nullptr;                // 25, optional
};

// One row of the binding order: the symbol name, the record written when a
// driver lacks it, and how to store an address into the table.
struct LDAPFunctionRow {
  const char* name;
  const char* missing;
  void (*store)(LDAPFunctionTable& table, void* address);
  bool (*present)(const LDAPFunctionTable& table);
};

inline constexpr std::size_t kLdapFunctionCount = 25;
inline constexpr std::size_t kLdapRequiredFunctionCount = 23;

// Rows 1 to 25 in table order.
const LDAPFunctionRow* ldapFunctionRows();

// Fills every entry from the library built into the plug-in.  Returns the
// number of entries left empty (none: the plug-in links only against a
// complete library).
std::size_t bindBuiltinLdapFunctions(LDAPFunctionTable& table);

}  // namespace quarn

#endif  // QUARN_PLUGIN_LDAPFUNCTIONS_H
