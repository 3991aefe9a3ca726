// The values of one attribute of an entry, text or binary.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/engine.h"
#include "src/libraries/libldap/getattr.h"
#include "src/libraries/libldap/ldap-int.h"

namespace {

// Leaves `tmp` at the value set of the first attribute named `type`
// (compared without regard to case).  False when the entry cannot be decoded
// or has no such attribute.
bool find_attribute(BerElement* tmp, const char* type) {
  char buf[LDAP_MAX_ATTR_NAME + 1];
  ber_len_t size = sizeof buf;
  // Entry, skip the object name, attribute list, first attribute, its type.
  if (!ldap_enter_attribute_list(tmp)) return false;
  // Names that ber_scanf would convert are compared after conversion, and
  // with the BER trace on every step is a traced ber_scanf; otherwise the
  // list is read as "{s" and "x}" read it, with the names compared in place
  // (longer than the buffer or holding a zero byte is a decoding error).
  if (!LDAP_TRACE_ON(LDAP_TRC_BER) && ber_converts_strings(tmp) == 0) {
    return ber_find_named_sequence(tmp, type, strlen(type), sizeof buf - 1, LDAP_TAG_CONTROLS) == 1;
  }
  // The list ends at the end of the data or where the entry's controls
  // begin: never read a control as if it were an attribute.
  ber_len_t len = 0;
  for (;;) {
    if (ber_remaining(tmp) == 0 || ber_peek_tag(tmp, &len) == LDAP_TAG_CONTROLS) return false;
    size = sizeof buf;
    if (ber_scanf(tmp, "{s", buf, &size) == LBER_ERROR) return false;
    if (strcasecmp(buf, type) == 0) return true;
    if (ber_scanf(tmp, "x}") == LBER_ERROR) return false;
  }
}

// Leaves `tmp` at the value set of the attribute that begins at `hint` when
// that attribute is named `type`; false otherwise (tmp is then spent).
bool attribute_at(BerElement* tmp, const char* hint, const char* type) {
  const char* at = ber_position(tmp);
  if (hint == nullptr || hint < at || static_cast<size_t>(hint - at) > ber_remaining(tmp)) {
    return false;
  }
  if (hint > at && ber_take(tmp, static_cast<ber_len_t>(hint - at)) == nullptr) return false;
  char buf[LDAP_MAX_ATTR_NAME + 1];
  ber_len_t size = sizeof buf;
  return ber_scanf(tmp, "{s", buf, &size) != LBER_ERROR && strcasecmp(buf, type) == 0;
}

// Runs read(tmp) on a peek copy of the entry left at the value set of the
// attribute `type`: the one its attribute walk is at when that is the one,
// else the first so named.  1 when found and read.
template <typename Read>
int read_attribute(LDAPMessage* entry, const char* type, Read read) {
  const char* hint = entry->msg_attr_hint.load(std::memory_order_relaxed);
  if (hint != nullptr) {
    int at = ber_peek(entry->msg_ber, [&](BerElement* tmp) {
      return attribute_at(tmp, hint, type) ? (read(tmp) ? 1 : -1) : 0;
    });
    if (at != 0) return at > 0 ? 1 : 0;
  }
  return ber_peek(entry->msg_ber,
                  [&](BerElement* tmp) { return find_attribute(tmp, type) && read(tmp) ? 1 : 0; });
}

}  // namespace

extern "C" {

LDAP_API struct berval** ldap_get_values_len(LDAP* ld, LDAPMessage* entry, const char* type) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_values_len\n");
  if (ld == nullptr) return nullptr;
  if (entry == nullptr || entry->msg_ber == nullptr || type == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  struct berval** values = nullptr;
  int found = read_attribute(
      entry, type, [&](BerElement* tmp) { return ber_scanf_w(tmp, "[V]", &values) != LBER_ERROR; });
  if (found == 0) {
    ber_bvecfree(values);
    ldap_accessor_errno(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  ldap_accessor_errno(ld, 0);
  return values;
}

LDAP_API char** ldap_get_values(LDAP* ld, LDAPMessage* entry, const char* type) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_values\n");
  if (ld == nullptr) return nullptr;
  if (entry == nullptr || entry->msg_ber == nullptr || type == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  char** values = nullptr;
  int found = read_attribute(
      entry, type, [&](BerElement* tmp) { return ber_scanf(tmp, "[v]", &values) != LBER_ERROR; });
  if (found == 0) {
    ldap_value_free(values);
    ldap_accessor_errno(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  ldap_accessor_errno(ld, 0);
  return values;
}

LDAP_API int ldap_count_values(char** values) {
  int n = 0;
  if (values != nullptr) {
    while (values[n] != nullptr) ++n;
  }
  return n;
}

LDAP_API int ldap_count_values_len(struct berval** values) {
  int n = 0;
  if (values != nullptr) {
    while (values[n] != nullptr) ++n;
  }
  return n;
}

LDAP_API void ldap_value_free(char** values) {
  if (values == nullptr) return;
  for (int i = 0; values[i] != nullptr; ++i) free(values[i]);
  free(values);
}

LDAP_API void ldap_value_free_len(struct berval** values) {
  if (values == nullptr) return;
  for (int i = 0; values[i] != nullptr; ++i) ber_bvfree(values[i]);
  free(values);
}

}  // extern "C"
