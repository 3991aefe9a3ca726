// Binding of the LDAP function table: the rows in binding order and the
// built-in library's addresses.
#include "ldapfunctions.h"

#include <sys/time.h>

// The built-in library's functions, declared with the signatures the client
// calls them with: a declaration that disagrees with <ldap.h> fails to
// compile here, and a function the library lacks fails the plug-in's link.
extern "C" {
LDAP* ldap_init(const char* host, int port);
int ldap_msgfree(LDAPMessage* msg);
char* ldap_err2string(int err);
int ldap_set_option(LDAP* ld, int option, const void* value);
int ldap_simple_bind_s(LDAP* ld, const char* dn, const char* passwd);
int ldap_unbind(LDAP* ld);
int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                   int attrsonly, struct timeval* timeout, LDAPMessage** res);
int ldap_url_search_st(LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                       LDAPMessage** res);
int ldap_url_parse(const char* url, LDAPURLDesc** ludpp);
void ldap_free_urldesc(LDAPURLDesc* ludp);
int ldap_count_entries(LDAP* ld, LDAPMessage* res);
#ifndef LDAP_MOD_BVALUES
// <ldap.h> without its update section.
int ldap_add_s(LDAP* ld, const char* dn, struct ldapmod** attrs);
int ldap_delete_s(LDAP* ld, const char* dn);
int ldap_modify_s(LDAP* ld, const char* dn, struct ldapmod** mods);
int ldap_modrdn_s(LDAP* ld, const char* dn, const char* newrdn, int deleteoldrdn);
#endif
LDAPMessage* ldap_first_entry(LDAP* ld, LDAPMessage* res);
LDAPMessage* ldap_next_entry(LDAP* ld, LDAPMessage* entry);
char* ldap_get_dn(LDAP* ld, LDAPMessage* entry);
void ldap_memfree(void* p);
char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** ber);
char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber);
struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* attr);
void ldap_value_free_len(struct berval** vals);
int ldap_get_errno(LDAP* ld);
void ldap_ber_free(BerElement* ber, int freebuf);
}

namespace quarn {
namespace {

#define QUARN_ROW(fn, missing)                                                                        \
  LDAPFunctionRow {                                                                                   \
#fn, missing,                                                                                     \
        [](LDAPFunctionTable & t,                                                                     \
           void*                                                                                      \
               a) { t.fn = reinterpret_cast<decltype(t.fn)>(a); },                                    \
                                                                [](const LDAPFunctionTable&           \
                                                                       t) { return t.fn !=            \
                                                                                   nullptr; } \
  }

// The texts of rows 11 to 23 carry two blanks before "symbol"; drivers'
// users match these records, so they are kept as they always were.
const LDAPFunctionRow kRows[kLdapFunctionCount] = {
    QUARN_ROW(ldap_init, "ldap_init symbol not defined in library"),
    QUARN_ROW(ldap_msgfree, "ldap_msgfree symbol not defined in library"),
    QUARN_ROW(ldap_err2string, "ldap_err2string symbol not defined in library"),
    QUARN_ROW(ldap_set_option, "ldap_set_option symbol not defined in library"),
    QUARN_ROW(ldap_simple_bind_s, "ldap_simple_bind_s symbol not defined in library"),
    QUARN_ROW(ldap_unbind, "ldap_unbind symbol not defined in library"),
    QUARN_ROW(ldap_search_st, "ldap_search_st symbol not defined in library"),
    QUARN_ROW(ldap_url_search_st, "ldap_url_search_st symbol not defined in library"),
    QUARN_ROW(ldap_url_parse, "ldap_url_parse symbol not defined in library"),
    QUARN_ROW(ldap_free_urldesc, "ldap_free_urldesc symbol not defined in library"),
    QUARN_ROW(ldap_count_entries, "ldap_count_entries  symbol not defined in library"),
    QUARN_ROW(ldap_add_s, "ldap_add_s  symbol not defined in library"),
    QUARN_ROW(ldap_delete_s, "ldap_delete_s  symbol not defined in library"),
    QUARN_ROW(ldap_modify_s, "ldap_modify_s  symbol not defined in library"),
    QUARN_ROW(ldap_modrdn_s, "ldap_modrdn_s  symbol not defined in library"),
    QUARN_ROW(ldap_first_entry, "ldap_first_entry  symbol not defined in library"),
    QUARN_ROW(ldap_next_entry, "ldap_next_entry  symbol not defined in library"),
    QUARN_ROW(ldap_get_dn, "ldap_get_dn  symbol not defined in library"),
    QUARN_ROW(ldap_memfree, "ldap_memfree  symbol not defined in library"),
    QUARN_ROW(ldap_first_attribute, "ldap_first_attribute  symbol not defined in library"),
    QUARN_ROW(ldap_next_attribute, "ldap_next_attribute  symbol not defined in library"),
    QUARN_ROW(ldap_get_values_len, "ldap_get_values_len  symbol not defined in library"),
    QUARN_ROW(ldap_value_free_len, "ldap_value_free_len  symbol not defined in library"),
    QUARN_ROW(ldap_get_errno,
              "Warning: ldap_get_errno not defined in library - Window implementation?"),
    QUARN_ROW(ldap_ber_free,
              "Warning: ldap_ber_free not defined in library - Window implementation?"),
};

#undef QUARN_ROW

}  // namespace

const LDAPFunctionRow* ldapFunctionRows() { return kRows; }

std::size_t bindBuiltinLdapFunctions(LDAPFunctionTable& t) {
  t.ldap_init = &::ldap_init;
  t.ldap_msgfree = &::ldap_msgfree;
  t.ldap_err2string = &::ldap_err2string;
  t.ldap_set_option = &::ldap_set_option;
  t.ldap_simple_bind_s = &::ldap_simple_bind_s;
  t.ldap_unbind = &::ldap_unbind;
  t.ldap_search_st = &::ldap_search_st;
  t.ldap_url_search_st = &::ldap_url_search_st;
  t.ldap_url_parse = &::ldap_url_parse;
  t.ldap_free_urldesc = &::ldap_free_urldesc;
  t.ldap_count_entries = &::ldap_count_entries;
  t.ldap_add_s = &::ldap_add_s;
  t.ldap_delete_s = &::ldap_delete_s;
  t.ldap_modify_s = &::ldap_modify_s;
  t.ldap_modrdn_s = &::ldap_modrdn_s;
  t.ldap_first_entry = &::ldap_first_entry;
  t.ldap_next_entry = &::ldap_next_entry;
  t.ldap_get_dn = &::ldap_get_dn;
  t.ldap_memfree = &::ldap_memfree;
  t.ldap_first_attribute = &::ldap_first_attribute;
  t.ldap_next_attribute = &::ldap_next_attribute;
  t.ldap_get_values_len = &::ldap_get_values_len;
  t.ldap_value_free_len = &::ldap_value_free_len;
  t.ldap_get_errno = &::ldap_get_errno;
  t.ldap_ber_free = &::ldap_ber_free;
  std::size_t empty = 0;
  for (const LDAPFunctionRow& row : kRows) {
    if (!row.present(t)) ++empty;
  }
  return empty;
}

}  // namespace quarn
