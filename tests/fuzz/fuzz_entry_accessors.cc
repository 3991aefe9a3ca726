// Arbitrary bytes as a received search entry or reference (the BER from the
// protocol operation on, as the result reader hands it out), walked by every
// accessor: the DN, each attribute name with its text and binary values, the
// attribute count, the entry's controls and a reference's URLs.  Nothing may
// crash, read outside the message or leak, and reading never moves the
// message's own position.
//
// Input: byte 0 bit 0 makes the message a search reference, bit 1 reads it
// through a version-3 session with local strings (names and values are
// translated: the accessors' converting paths); the rest is the message.
// After the walk the first name is looked up again, away from where the walk
// stands, and so is a name the entry need not hold.
#include <stddef.h>
#include <stdint.h>
#include <stdlib.h>

#include "lber.h"
#include "ldap.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/results/getattr.h"

namespace {

// Never connected: the accessors use the handle for ld_errno and for the
// options of the elements they read with.
LDAP* Session(bool local) {
  static LDAP* utf8 = ldap_init("127.0.0.1", 389);
  static LDAP* converting = [] {
    LDAP* ld = ldap_init("127.0.0.1", 389);
    int v3 = LDAP_VERSION3;
    if (ld != nullptr) {
      ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &v3);
      ldap_set_option(ld, LDAP_OPT_UTF8_IO, LDAP_OPT_OFF);
    }
    return ld;
  }();
  return local ? converting : utf8;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0 || size > 64 * 1024) return 0;
  bool local = (data[0] & 2) != 0;
  LDAP* ld = Session(local);
  if (ld == nullptr) return 0;
  // The first byte chooses the message type; the rest is the message.
  struct berval bv = {size - 1, const_cast<char*>(reinterpret_cast<const char*>(data) + 1)};
  BerElement* ber = ber_init(&bv);
  if (ber == nullptr) return 0;
  if (local) ber_set_session_options(ber, 0, 0, LDAP_VERSION3);
  LDAPMessage msg = {};
  msg.msg_id = 1;
  msg.msg_type = (data[0] & 1) != 0 ? LDAP_RES_SEARCH_REFERENCE : LDAP_RES_SEARCH_ENTRY;
  msg.msg_ber = ber;
  msg.msg_last = &msg;
  char* start = ber->ber_cur;

  ldap_memfree(ldap_get_dn(ld, &msg));
  BerElement* it = nullptr;
  int names = 0;
  char* first = nullptr;
  // Every name read consumes bytes, so the walk ends; the count is a guard.
  for (char* a = ldap_first_attribute(ld, &msg, &it); a != nullptr;
       a = ldap_next_attribute(ld, &msg, it)) {
    if (++names <= 1000) {
      ldap_value_free_len(ldap_get_values_len(ld, &msg, a));
      ldap_value_free(ldap_get_values(ld, &msg, a));
    }
    if (first == nullptr) {
      first = a;
    } else {
      ldap_memfree(a);
    }
  }
  ldap_ber_free(it, 0);
  for (const char* name : {static_cast<const char*>(first), "objectClass"}) {
    if (name == nullptr) continue;
    ldap_value_free_len(ldap_get_values_len(ld, &msg, name));
    ldap_value_free(ldap_get_values(ld, &msg, name));
  }
  ldap_memfree(first);
  (void)ldap_count_attributes(ld, &msg);
  LDAPControl** ctrls = nullptr;
  (void)ldap_get_entry_controls(ld, &msg, &ctrls);
  ldap_controls_free(ctrls);
  char** urls = nullptr;
  ctrls = nullptr;
  (void)ldap_parse_reference(ld, &msg, &urls, &ctrls, 0);
  ldap_value_free(urls);
  ldap_controls_free(ctrls);

  if (ber->ber_cur != start) abort();  // a reader moved the message's position
  ldap_free_attribute_index(&msg);
  ber_free(ber, 1);
  return 0;
}
