// Shared pieces of the entry accessors: reading the attribute list of an
// entry, and the index of its attributes by name.
//
// The accessors read messages the caller owns and take no lock: their result
// code goes to the handle's ld_errno, which is atomic.
#ifndef QUARN_LIBLDAP_GETATTR_H
#define QUARN_LIBLDAP_GETATTR_H

#include "src/libraries/liblber/cursor.h"
#include "src/libraries/libldap/session/ldap-int.h"

// Longest attribute name the accessors read (bytes, without the terminator).
#define LDAP_MAX_ATTR_NAME 400

// Stores `code` in ld_errno and returns it.
inline int ldap_accessor_errno(LDAP* ld, int code) {
  ld->ld_errno = code;
  return code;
}

// Leaves `list` over the attribute list of a search entry (RFC 4511 section
// 4.5.2: the entry's SEQUENCE, past its object name, into the list).  False
// when the entry cannot be decoded.
bool ldap_open_attribute_list(const LDAPMessage* entry, BerCursor* list);

// One attribute of an entry as it lies in the message: its type in place
// (not converted) and where its value set begins and its SEQUENCE ends
// (base: the start of the message's buffer).
struct LdapAttribute {
  const char* base;
  const char* name;
  ber_len_t name_len;
  const char* values;
  const char* end;
};

// Reads the next attribute from `list`: 1 when read, 0 at the end of the
// list (or where the entry's controls begin), -1 when it cannot be decoded
// (no SEQUENCE, no value set, or a type longer than LDAP_MAX_ATTR_NAME bytes
// or holding a zero byte).
int ldap_read_attribute(BerCursor* list, LdapAttribute* out);

// Finds the first attribute of `entry` named `type` (compared without regard
// to ASCII case; with a session that converts strings, the types as
// converted to the local code page).  The first call on an entry builds an
// index of its attributes, kept with the message and shared by every thread
// reading it, so that finding each attribute of a wide entry in any order
// costs the entry's size once.  1 when found; 0 when the entry has no such
// attribute before the end of its list or the first attribute that cannot
// be decoded.
int ldap_find_attribute(LDAPMessage* entry, const char* type, LdapAttribute* found);

// Releases the index of a message (ldap_msgfree calls it).
void ldap_free_attribute_index(LDAPMessage* msg);

#endif  // QUARN_LIBLDAP_GETATTR_H
