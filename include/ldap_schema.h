/*
 * ldap_schema.h -- not provided by the Quarn LDAP client library.
 *
 * The header of another LDAP library has the schema parser (LDAPObjectClass,
 * ldap_str2objectclass, ldap_str2attributetype, ...).  This one has no
 * equivalent, so a program that needs it stops here instead of compiling
 * against a header that does not belong to the library it links.
 */
#error \
    "libquarnldap has no schema parser (<ldap_schema.h>: ldap_str2objectclass, ldap_str2attributetype, ...); read the subschema entry's values with ldap_get_values_len and parse them in the program, or build it against the library that provides <ldap_schema.h> (see libquarnldap(3), PORTING)"
