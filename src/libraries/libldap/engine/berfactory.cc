// The element factory: BER elements for requests, bound to the options,
// UTF-8 flag and protocol version of their session.
#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/session/ldap-int.h"

void ldap_bind_ber_to_session(LDAP* ld, BerElement* ber) {
  ber_set_session_options(ber, ld->ld_ber_options, ld->ld_utf8, ld->ld_version);
}

BerElement* alloc_ber_with_options(LDAP* ld) {
  if (LDAP_TRACE_ON(LDAP_TRC_DUMP)) {
    ldap_trace_dump(ld, static_cast<long>(sizeof(*ld)), "ld dump: alloc_ber_with_options");
    ldap_dump_handle_direct(ld);
  }
  BerElement* ber = ber_alloc_with_session_options(ld->ld_ber_options, ld->ld_utf8, ld->ld_version);
  if (ber == nullptr) ld->ld_errno = LDAP_NO_MEMORY;
  return ber;
}
