// The table of LDAP C API functions through which the object layer reaches an
// LDAP library.  It is filled once per client, either from the library built
// into the plug-in or, by name, from an external driver library; nothing in
// the object layer calls an ldap_* function directly.
#ifndef QUARN_PLUGIN_LDAPFUNCTIONS_H
#define QUARN_PLUGIN_LDAPFUNCTIONS_H

#include <ldap.h>

#include <cstddef>

struct timeval;

// The 25 entries in binding order, written once: X(name, result type,
// parameters as the client calls them, record written when a driver lacks
// the function).  The slots of LDAPFunctionTable, their positions, the rows
// of ldapFunctionRows() and the built-in binding are all generated from it.
// Entries 1 to 23 are required of a driver; ldap_get_errno and ldap_ber_free
// may stay empty.  The texts of rows 11 to 23 carry two blanks before
// "symbol"; drivers' users match these records, so they stay as they always
// were.
// clang-format off
#define QUARN_LDAP_FUNCTIONS(X)                                                                   \
  X(ldap_init, LDAP*, (const char* host, int port),                                              \
    "ldap_init symbol not defined in library")                                                   \
  X(ldap_msgfree, int, (LDAPMessage* msg),                                                       \
    "ldap_msgfree symbol not defined in library")                                                \
  X(ldap_err2string, char*, (int err),                                                           \
    "ldap_err2string symbol not defined in library")                                             \
  X(ldap_set_option, int, (LDAP* ld, int option, const void* value),                             \
    "ldap_set_option symbol not defined in library")                                             \
  X(ldap_simple_bind_s, int, (LDAP* ld, const char* dn, const char* passwd),                     \
    "ldap_simple_bind_s symbol not defined in library")                                          \
  X(ldap_unbind, int, (LDAP* ld),                                                                \
    "ldap_unbind symbol not defined in library")                                                 \
  X(ldap_search_st, int, (LDAP* ld, const char* base, int scope, const char* filter,             \
                          char** attrs, int attrsonly, struct timeval* timeout,                  \
                          LDAPMessage** res),                                                    \
    "ldap_search_st symbol not defined in library")                                              \
  X(ldap_url_search_st, int, (LDAP* ld, const char* url, int attrsonly,                          \
                              struct timeval* timeout, LDAPMessage** res),                       \
    "ldap_url_search_st symbol not defined in library")                                          \
  X(ldap_url_parse, int, (const char* url, LDAPURLDesc** ludpp),                                 \
    "ldap_url_parse symbol not defined in library")                                              \
  X(ldap_free_urldesc, void, (LDAPURLDesc* ludp),                                                \
    "ldap_free_urldesc symbol not defined in library")                                           \
  X(ldap_count_entries, int, (LDAP* ld, LDAPMessage* res),                                       \
    "ldap_count_entries  symbol not defined in library")                                         \
  X(ldap_add_s, int, (LDAP* ld, const char* dn, LDAPMod** attrs),                                \
    "ldap_add_s  symbol not defined in library")                                                 \
  X(ldap_delete_s, int, (LDAP* ld, const char* dn),                                              \
    "ldap_delete_s  symbol not defined in library")                                              \
  X(ldap_modify_s, int, (LDAP* ld, const char* dn, LDAPMod** mods),                              \
    "ldap_modify_s  symbol not defined in library")                                              \
  X(ldap_modrdn_s, int, (LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn),        \
    "ldap_modrdn_s  symbol not defined in library")                                              \
  X(ldap_first_entry, LDAPMessage*, (LDAP* ld, LDAPMessage* res),                                \
    "ldap_first_entry  symbol not defined in library")                                           \
  X(ldap_next_entry, LDAPMessage*, (LDAP* ld, LDAPMessage* entry),                               \
    "ldap_next_entry  symbol not defined in library")                                            \
  X(ldap_get_dn, char*, (LDAP* ld, LDAPMessage* entry),                                          \
    "ldap_get_dn  symbol not defined in library")                                                \
  X(ldap_memfree, void, (void* p),                                                               \
    "ldap_memfree  symbol not defined in library")                                               \
  X(ldap_first_attribute, char*, (LDAP* ld, LDAPMessage* entry, BerElement** ber),               \
    "ldap_first_attribute  symbol not defined in library")                                       \
  X(ldap_next_attribute, char*, (LDAP* ld, LDAPMessage* entry, BerElement* ber),                 \
    "ldap_next_attribute  symbol not defined in library")                                        \
  X(ldap_get_values_len, struct berval**, (LDAP* ld, LDAPMessage* entry, const char* attr),      \
    "ldap_get_values_len  symbol not defined in library")                                        \
  X(ldap_value_free_len, void, (struct berval** vals),                                           \
    "ldap_value_free_len  symbol not defined in library")                                        \
  X(ldap_get_errno, int, (LDAP* ld),                                                             \
    "Warning: ldap_get_errno not defined in library - Window implementation?")                   \
  X(ldap_ber_free, void, (BerElement* ber, int freebuf),                                         \
    "Warning: ldap_ber_free not defined in library - Window implementation?")
// clang-format on

namespace quarn {

// One slot per entry, named after the function, empty until bound.
struct LDAPFunctionTable {
#define QUARN_LDAP_SLOT(name, result, params, missing) result(*name) params = nullptr;
  QUARN_LDAP_FUNCTIONS(QUARN_LDAP_SLOT)
#undef QUARN_LDAP_SLOT
};

// One row of the binding order: the symbol name, the record written when a
// driver lacks it, and how to store an address into the table.
struct LDAPFunctionRow {
  const char* name;
  const char* missing;
  void (*store)(LDAPFunctionTable& table, void* address);
  bool (*present)(const LDAPFunctionTable& table);
};

// Positions in the table, one per entry (LdapFunction::ldap_ber_free is
// 24), and the number of entries.
enum class LdapFunction : std::size_t {
#define QUARN_LDAP_POSITION(name, result, params, missing) name,
  QUARN_LDAP_FUNCTIONS(QUARN_LDAP_POSITION)
#undef QUARN_LDAP_POSITION
};
#define QUARN_LDAP_COUNT(name, result, params, missing) +1
inline constexpr std::size_t kLdapFunctionCount = 0 QUARN_LDAP_FUNCTIONS(QUARN_LDAP_COUNT);
#undef QUARN_LDAP_COUNT
static_assert(kLdapFunctionCount == 25, "the table has 25 entries");
// The required entries come first.
inline constexpr std::size_t kLdapRequiredFunctionCount =
    static_cast<std::size_t>(LdapFunction::ldap_get_errno);
static_assert(kLdapRequiredFunctionCount == 23, "entries 1 to 23 are required");

// Rows 1 to 25 in table order, and the row of one entry.
const LDAPFunctionRow* ldapFunctionRows();
const LDAPFunctionRow& ldapFunctionRow(LdapFunction function);

// Fills every entry from the library built into the plug-in.  Returns the
// number of entries left empty (none: the plug-in links only against a
// complete library).
std::size_t bindBuiltinLdapFunctions(LDAPFunctionTable& table);

}  // namespace quarn

#endif  // QUARN_PLUGIN_LDAPFUNCTIONS_H
