/*
 * ldif.h -- not provided by the Quarn LDAP client library.
 *
 * The header of another LDAP library has its LDIF routines (ldif_parse_line,
 * ldif_put, ldif_open, ...).  This one has no equivalent, so a program that
 * needs them stops here instead of compiling against a header that does not
 * belong to the library it links.
 */
#error \
    "libquarnldap has no LDIF routines (<ldif.h>: ldif_parse_line, ldif_put, ldif_open, ...); write and read LDIF (RFC 2849) in the program, or build it against the library that provides <ldif.h> (see libquarnldap(3), PORTING)"
