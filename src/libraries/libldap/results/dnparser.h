// The DN parser: DN and RDN texts split into attribute-value assertions as
// written (RFC 4514, and in the lenient syntax also what RFC 1779 allowed:
// quoted values, ';' between RDNs, "OID." before a numeric type, blanks
// around separators), and the value texts decoded into their bytes.
//
// Thread-safety: the functions keep no state.  They allocate through the
// library's allocator and throw std::bad_alloc when it fails.
#ifndef QUARN_LIBLDAP_DNPARSER_H
#define QUARN_LIBLDAP_DNPARSER_H

#include "src/libraries/libenv/alloc.h"

// One attribute-value assertion as written: the type and the value texts,
// without the blanks around them.
struct LdapDnAva {
  ldap_int_string type;
  ldap_int_string value;
};
using LdapDnRdn = ldap_int_vector<LdapDnAva>;
using LdapDnRdns = ldap_int_vector<LdapDnRdn>;

enum class LdapDnSyntax {
  kLenient,  // RFC 4514 with what RFC 1779 allowed
  kStrict,   // RFC 4514 only
};

// Parses a whole DN (or, with single_rdn, exactly one RDN) into *out.
// False when the text is no DN in that syntax; *out then holds what was
// parsed before the fault.
bool ldap_dn_parse(const char* text, LdapDnRdns* out, bool single_rdn,
                   LdapDnSyntax syntax = LdapDnSyntax::kLenient);

// The bytes a value text of the parser stands for: escapes and quotes
// undone, or for "#hex" the bytes of the hex pairs (*binary set).
ldap_int_string ldap_dn_decode_value(const ldap_int_string& text, bool* binary);

// The type without an "OID." prefix.
ldap_int_string ldap_dn_bare_type(const ldap_int_string& type);

#endif  // QUARN_LIBLDAP_DNPARSER_H
