// Walking the attribute names of an entry.  The iterator is a peek copy of
// the entry's element: it shares the message's buffer and owns nothing but
// itself.
#include "src/libraries/libldap/getattr.h"

#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/engine.h"
#include "src/libraries/libldap/ldap-int.h"

namespace {

// The next attribute name of the iterator, or null at the end (*err 0) or
// on an error (*err set).
char* next_attribute(BerElement* ber, int* err, LDAPMessage* entry) {
  *err = 0;
  ber_len_t len = 0;
  // The attribute list ends at the end of the data or where the entry's
  // controls begin.
  if (ber_remaining(ber) == 0 || ber_peek_tag(ber, &len) == LDAP_TAG_CONTROLS) return nullptr;
  if (!LDAP_TRACE_ON(LDAP_TRC_BER) && ber_converts_strings(ber) == 0) {
    // "{sx}" without the format machinery (and so without its trace, which
    // is off): the attribute's SEQUENCE, its type (longer than
    // LDAP_MAX_ATTR_NAME or holding a zero byte is a decoding error), then
    // the value set skipped.  The copy is as long as the name.
    const char* name = nullptr;
    if (ber_skip_tag(ber, &len) == LBER_ERROR || ber_skip_tag(ber, &len) == LBER_ERROR ||
        static_cast<uint64_t>(len) > LDAP_MAX_ATTR_NAME || (name = ber_take(ber, len)) == nullptr ||
        (len != 0 && memchr(name, '\0', len) != nullptr)) {
      *err = LDAP_DECODING_ERROR;
      return nullptr;
    }
    char* buf = static_cast<char*>(ldap_int_malloc(static_cast<size_t>(len) + 1));
    if (buf == nullptr) {
      *err = LDAP_NO_MEMORY;
      return nullptr;
    }
    if (len != 0) memcpy(buf, name, len);
    buf[len] = '\0';
    if (ber_skip_element(ber) != 0) {
      *err = LDAP_DECODING_ERROR;
      free(buf);
      return nullptr;
    }
    return buf;
  }
  char* buf = static_cast<char*>(ldap_int_malloc(LDAP_MAX_ATTR_NAME + 1));
  if (buf == nullptr) {
    *err = LDAP_NO_MEMORY;
    return nullptr;
  }
  const char* start = ber_position(ber);
  ber_len_t size = LDAP_MAX_ATTR_NAME + 1;
  if (ber_scanf(ber, "{sx}", buf, &size) == LBER_ERROR) {
    *err = LDAP_DECODING_ERROR;
    free(buf);
    return nullptr;
  }
  if (entry != nullptr) entry->msg_attr_hint.store(start, std::memory_order_relaxed);
  return buf;
}

}  // namespace

bool ldap_enter_attribute_list(BerElement* ber) {
  if (LDAP_TRACE_ON(LDAP_TRC_BER)) return ber_scanf(ber, "{x{") != LBER_ERROR;
  ber_len_t len = 0;
  return ber_skip_tag(ber, &len) != LBER_ERROR && ber_skip_element(ber) == 0 &&
         ber_skip_tag(ber, &len) != LBER_ERROR;
}

extern "C" {

// Not analysed: ld_mutex is taken with pthread around the element's
// allocation only, which goes ahead without it when the lock fails.
LDAP_API char* ldap_first_attribute(LDAP* ld, LDAPMessage* entry,
                                    BerElement** berp) NO_THREAD_SAFETY_ANALYSIS {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_first_attribute\n");
  if (ld == nullptr) return nullptr;
  if (berp == nullptr || entry == nullptr || entry->msg_ber == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  BerElement* ber = nullptr;
  {
    bool locked = pthread_mutex_lock(&ld->ld_mutex) == 0;
    ber = alloc_ber_with_options(ld);  // sets ld_errno 90 on failure
    if (locked) pthread_mutex_unlock(&ld->ld_mutex);
  }
  *berp = ber;
  if (ber == nullptr) return nullptr;
  ber_init_peek(ber, entry->msg_ber);
  char* name = nullptr;
  int err = 0;
  // Enter the entry, skip the object name, enter the attribute list.
  if (!ldap_enter_attribute_list(ber)) {
    err = LDAP_DECODING_ERROR;
  } else {
    name = next_attribute(ber, &err, entry);
  }
  if (name == nullptr && err != 0) {
    free(ber);
    *berp = nullptr;
  }
  ldap_accessor_errno(ld, err);
  return name;
}

LDAP_API char* ldap_next_attribute(LDAP* ld, LDAPMessage* entry, BerElement* ber) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_next_attribute\n");
  if (ld == nullptr) return nullptr;
  if (ber == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  // The hint is kept only for the entry whose buffer the iterator reads.
  if (entry != nullptr && (entry->msg_ber == nullptr || !ber_shares_buffer(ber, entry->msg_ber))) {
    entry = nullptr;
  }
  int err = 0;
  char* name = next_attribute(ber, &err, entry);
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
  int n = ber_peek(entry->msg_ber, [](BerElement* tmp) {
    if (!ldap_enter_attribute_list(tmp)) return -1;
    int count = 0;
    ber_len_t len = 0;
    while (ber_remaining(tmp) > 0 && ber_peek_tag(tmp, &len) != LDAP_TAG_CONTROLS) {
      if (ber_skip_element(tmp) != 0) return -1;
      ++count;
    }
    return count;
  });
  ldap_accessor_errno(ld, n < 0 ? LDAP_DECODING_ERROR : 0);
  return n;
}

}  // extern "C"
