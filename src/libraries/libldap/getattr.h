// Limits of the entry accessors.
#ifndef QUARN_LIBLDAP_GETATTR_H
#define QUARN_LIBLDAP_GETATTR_H

// Longest attribute name the accessors read (bytes, without the terminator).
#define LDAP_MAX_ATTR_NAME 400

#endif  // QUARN_LIBLDAP_GETATTR_H
