// Walking the attribute names of an entry.  The iterator is a reading copy of
// the entry's element over its attribute list: its position is the walk's
// state, it shares the message's buffer and owns nothing but itself.
#include "src/libraries/libldap/results/getattr.h"

#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// The next attribute name of the iterator, or null at the end (*err 0) or
// on an error (*err set).  The name is a copy as long as it is, converted
// to the local code page where the session asks for it.
char* next_attribute(BerElement* it, int* err) {
  *err = 0;
  BerCursor list;
  ber_start_cursor(it, &list);
  LdapAttribute a;
  int rc = ldap_read_attribute(&list, &a);
  if (rc == 0) return nullptr;
  if (rc < 0) {
    *err = LDAP_DECODING_ERROR;
    return nullptr;
  }
  ber_len_t len = 0;
  char* name = ber_copy_string(a.name, a.name_len, ber_converts_strings(it) != 0, &len);
  if (name == nullptr) {
    // A copy that cannot be made is short memory; one that cannot be
    // converted, a name that cannot be decoded.
    *err = ber_converts_strings(it) != 0 ? LDAP_DECODING_ERROR : LDAP_NO_MEMORY;
    return nullptr;
  }
  if (len > LDAP_MAX_ATTR_NAME) {
    free(name);
    *err = LDAP_DECODING_ERROR;
    return nullptr;
  }
  ber_set_position(it, list.position());
  return name;
}

// The iterator's element: made for the session, as every element is; the
// session's dump (with the dump trace on) needs the handle's lock.
BerElement* new_iterator(LDAP* ld) NO_THREAD_SAFETY_ANALYSIS {
  if (!LDAP_TRACE_ON(LDAP_TRC_DUMP)) {
    BerElement* ber = ber_alloc_with_session_options(0, ld->ld_utf8, ld->ld_version);
    if (ber == nullptr) ldap_accessor_errno(ld, LDAP_NO_MEMORY);
    return ber;
  }
  bool locked = pthread_mutex_lock(&ld->ld_mutex) == 0;
  BerElement* ber = alloc_ber_with_options(ld);  // sets ld_errno 90 on failure
  if (locked) pthread_mutex_unlock(&ld->ld_mutex);
  return ber;
}

}  // namespace

extern "C" {

LDAP_API char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry, BerElement** berp) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_attribute\n");
  if (ld == nullptr) return nullptr;
  if (berp == nullptr || entry == nullptr || entry->msg_ber == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  BerElement* ber = new_iterator(ld);
  *berp = ber;
  if (ber == nullptr) return nullptr;
  char* name = nullptr;
  int err = 0;
  BerCursor list;
  if (!ldap_open_attribute_list(entry, &list)) {
    err = LDAP_DECODING_ERROR;
  } else {
    ber_init_peek_at(ber, entry->msg_ber, list.position(), list.end());
    name = next_attribute(ber, &err);
  }
  if (name == nullptr && err != 0) {
    free(ber);
    *berp = nullptr;
  }
  ldap_accessor_errno(ld, err);
  return name;
}

LDAP_API char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber) {
  (void)entry;  // the iterator knows where the walk is
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_attribute\n");
  if (ld == nullptr) return nullptr;
  if (ber == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  int err = 0;
  char* name = next_attribute(ber, &err);
  ldap_accessor_errno(ld, err);
  return name;
}

LDAP_API void ldap_ber_free(BerElement* ber, int freebuf) {
  (void)freebuf;  // the buffer belongs to the message
  free(ber);
}

LDAP_API int ldap_count_attributes(LDAP* ld, LDAPMessage* entry) {
  if (ld == nullptr) return -1;
  if (entry == nullptr || entry->msg_ber == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return -1;
  }
  int n = -1;
  BerCursor list;
  if (ldap_open_attribute_list(entry, &list)) {
    n = 0;
    while (!list.AtEnd() && list.PeekTag() != LDAP_TAG_CONTROLS) {
      if (list.Skip() == LBER_ERROR) {
        n = -1;
        break;
      }
      ++n;
    }
  }
  ldap_accessor_errno(ld, n < 0 ? LDAP_DECODING_ERROR : 0);
  return n;
}

}  // extern "C"
