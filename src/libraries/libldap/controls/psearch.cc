// Persistent search (draft-ietf-ldapext-psearch-03): the request control that
// keeps a search open for the changes that follow, and the entry change
// notification a server attaches to each entry it sends for a change.
//   PersistentSearch ::= SEQUENCE { changeTypes INTEGER,
//                                   changesOnly BOOLEAN,
//                                   returnECs   BOOLEAN }
//   EntryChangeNotification ::= SEQUENCE {
//       changeType   ENUMERATED { add (1), delete (2), modify (4), modDN (8) },
//       previousDN   LDAPDN OPTIONAL,     -- modifyDN operations only
//       changeNumber INTEGER OPTIONAL }   -- if supported
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/controls/ctrlvalue.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// The largest INTEGER a change number is read from: a long of 64 bits.
constexpr ber_len_t kMaxChangeNumberOctets = 8;

bool is_change_type(ber_int_t v) {
  return v == LDAP_CHANGETYPE_ADD || v == LDAP_CHANGETYPE_DELETE || v == LDAP_CHANGETYPE_MODIFY ||
         v == LDAP_CHANGETYPE_MODDN;
}

// A change number: an INTEGER of one to eight octets (X.690 8.3), which
// servers with large change logs may send beyond 32 bits.
bool read_change_number(BerElement* ber, long* out) {
  ber_len_t len = 0;
  if (ber_skip_tag(ber, &len) != LBER_INTEGER || len == 0 || len > kMaxChangeNumberOctets) {
    return false;
  }
  const char* p = ber_take(ber, len);
  if (p == nullptr) return false;
  const unsigned char* u = reinterpret_cast<const unsigned char*>(p);
  unsigned long v = (u[0] & 0x80) != 0 ? ~0ul : 0ul;
  for (ber_len_t i = 0; i < len; ++i) v = (v << 8) | u[i];
  *out = static_cast<long>(v);
  return true;
}

struct EntryChange {
  int type = 0;
  char* previous_dn = nullptr;
  bool have_number = false;
  long number = 0;
};

// Decodes the value of an entry change notification; 0, 84 or 90.  On
// failure nothing is left allocated in `out`.
int decode_entrychange(BerElement* ber, EntryChange* out) {
  const char* end = nullptr;
  if (ber_enter(ber, &end) != LBER_SEQUENCE) return LDAP_DECODING_ERROR;
  ber_len_t len = 0;
  ber_int_t type = 0;
  // An INTEGER is read alike, as the other control readers do.
  ber_tag_t tag = ber_peek_tag(ber, &len);
  if ((tag != LBER_ENUMERATED && tag != LBER_INTEGER) || ber_get_int(ber, &type) == LBER_ERROR ||
      !is_change_type(type)) {
    return LDAP_DECODING_ERROR;
  }
  out->type = type;
  int rc = 0;
  if (ber_position(ber) < end && ber_peek_tag(ber, &len) == LBER_OCTETSTRING) {
    // A DN as the server wrote it (UTF-8): control values are never
    // converted to the local code page.
    if (ber_scanf_w(ber, "a", &out->previous_dn) == LBER_ERROR) rc = LDAP_DECODING_ERROR;
  }
  if (rc == 0 && ber_position(ber) < end) {
    if (read_change_number(ber, &out->number)) {
      out->have_number = true;
    } else {
      rc = LDAP_DECODING_ERROR;
    }
  }
  // Nothing may follow the last member, inside the sequence or after it.
  if (rc == 0 && (ber_position(ber) != end || ber_remaining(ber) != 0)) rc = LDAP_DECODING_ERROR;
  if (rc != 0) {
    free(out->previous_dn);
    out->previous_dn = nullptr;
  }
  return rc;
}

}  // namespace

extern "C" {

LDAP_API int ldap_create_persistentsearch_control(LDAP* ld, int changetypes, int changesonly,
                                                  int return_echg_ctls, char iscritical,
                                                  LDAPControl** ctrlp) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_create_persistentsearch_control: changetypes=%d\n",
               changetypes);
    if (ctrlp == nullptr || changetypes <= 0 || (changetypes & ~LDAP_CHANGETYPE_ANY) != 0) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return LDAP_PARAM_ERROR;
    }
    return ldap_build_control(
        ld, LDAP_CONTROL_PERSISTENTSEARCH, iscritical, ctrlp, [&](BerElement* ber) {
          return ber_printf_w(ber, "{ibb}", changetypes, changesonly != 0 ? 1 : 0,
                              return_echg_ctls != 0 ? 1 : 0) != -1;
        });
  });
}

LDAP_API int ldap_parse_entrychange_control(LDAP* ld, LDAPControl** ctrls, int* chgtypep,
                                            char** prevdnp, int* chgnumpresentp, long* chgnump) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_parse_entrychange_control\n");
    BerElement* ber = nullptr;
    int rc = ldap_open_control_value(ctrls, LDAP_CONTROL_ENTRYCHANGE, &ber);
    EntryChange change;
    if (rc == 0) {
      rc = decode_entrychange(ber, &change);
      ber_free(ber, 1);
    }
    if (rc == 0) {
      if (chgtypep != nullptr) *chgtypep = change.type;
      if (prevdnp != nullptr) {
        *prevdnp = change.previous_dn;
        change.previous_dn = nullptr;
      }
      if (chgnumpresentp != nullptr) *chgnumpresentp = change.have_number ? 1 : 0;
      if (chgnump != nullptr) *chgnump = change.have_number ? change.number : 0;
    }
    free(change.previous_dn);
    ld->ld_errno = rc;
    return rc;
  });
}

}  // extern "C"
