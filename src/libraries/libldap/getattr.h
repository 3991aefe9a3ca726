// Shared pieces of the entry accessors.
//
// The accessors read messages the caller owns and take the session's lock
// only to store their result in ld_errno, so that threads sharing a handle
// never write it at the same time.
#ifndef QUARN_LIBLDAP_GETATTR_H
#define QUARN_LIBLDAP_GETATTR_H

#include <pthread.h>

#include "src/libraries/libldap/ldap-int.h"

// Longest attribute name the accessors read (bytes, without the terminator).
#define LDAP_MAX_ATTR_NAME 400

// Moves a reading copy of an entry to its attribute list, as ber_scanf's
// "{x{" does: into the entry, past its name, into the list.  With the BER
// trace off the letters are read without ber_scanf (which would only trace
// them).  False when the entry cannot be decoded.
bool ldap_enter_attribute_list(BerElement* ber);

// Stores `code` in ld_errno under ld_mutex (recursive: callers that already
// hold it may use it too) and returns it.
inline int ldap_accessor_errno(LDAP* ld, int code) {
  bool locked = pthread_mutex_lock(&ld->ld_mutex) == 0;
  ld->ld_errno = code;
  if (locked) pthread_mutex_unlock(&ld->ld_mutex);
  return code;
}

#endif  // QUARN_LIBLDAP_GETATTR_H
