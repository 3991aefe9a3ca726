// Binding of the LDAP function table: the rows in binding order and the
// built-in library's addresses.
#include "ldapfunctions.h"

#include <type_traits>

namespace quarn {
namespace {

template <auto Slot>
void storeAddress(LDAPFunctionTable& table, void* address) {
  table.*Slot = reinterpret_cast<std::remove_reference_t<decltype(table.*Slot)>>(address);
}

template <auto Slot>
bool isBound(const LDAPFunctionTable& table) {
  return table.*Slot != nullptr;
}

#define QUARN_LDAP_ROW(name, result, params, missing) \
  {#name, missing, &storeAddress<&LDAPFunctionTable::name>, &isBound<&LDAPFunctionTable::name>},
const LDAPFunctionRow kRows[kLdapFunctionCount] = {QUARN_LDAP_FUNCTIONS(QUARN_LDAP_ROW)};
#undef QUARN_LDAP_ROW

}  // namespace

const LDAPFunctionRow* ldapFunctionRows() { return kRows; }

const LDAPFunctionRow& ldapFunctionRow(LdapFunction function) {
  return kRows[static_cast<std::size_t>(function)];
}

std::size_t bindBuiltinLdapFunctions(LDAPFunctionTable& t) {
  // <ldap.h> declares the built-in library: a signature of the table that
  // disagrees with it fails to compile here, and a function the library lacks
  // fails the plug-in's link.
#define QUARN_LDAP_BIND(name, result, params, missing) t.name = &::name;
  QUARN_LDAP_FUNCTIONS(QUARN_LDAP_BIND)
#undef QUARN_LDAP_BIND
  std::size_t empty = 0;
  for (const LDAPFunctionRow& row : kRows) {
    if (!row.present(t)) ++empty;
  }
  return empty;
}

}  // namespace quarn
