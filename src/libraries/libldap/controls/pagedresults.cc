// The simple paged results control (RFC 2696):
//   realSearchControlValue ::= SEQUENCE { size INTEGER (0..maxInt),
//                                         cookie OCTET STRING }
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/controls/ctrlvalue.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" {

// Turns a finished element into a heap control in two steps: the encoding is flattened into a
// separate berval, then that berval's buffer is moved into the control. The request builders in
// this document that encode BER end here, and `*ctrlp` is written only on success.
int ldap_make_control_from_ber(BerElement* ber, const char* oid, char iscritical,
                               LDAPControl** ctrlp) {
  struct berval* bv = nullptr;
  if (ber_flatten(ber, &bv) != 0) return LDAP_NO_MEMORY;
  LDAPControl* c = static_cast<LDAPControl*>(ldap_int_calloc(1, sizeof(LDAPControl)));
  char* oid_copy = ldap_int_strdup(oid);
  // Both allocations are attempted before the test, so one branch undoes either failure; free()
  // accepts the null one.
  if (c == nullptr || oid_copy == nullptr) {
    free(c);
    free(oid_copy);
    ber_bvfree(bv);
    return LDAP_NO_MEMORY;
  }
  c->ldctl_oid = oid_copy;
  c->ldctl_value = *bv;  // takes over the bytes
  c->ldctl_iscritical = iscritical != 0 ? 1 : 0;
  // Only the berval struct goes; its buffer now belongs to the control, so ber_bvfree here would
  // leave ldctl_value dangling.
  free(bv);
  *ctrlp = c;
  return 0;
}

int ldap_open_control_value(LDAPControl** ctrls, const char* oid, BerElement** berp) {
  LDAPControl* c = ldap_find_control_int(oid, ctrls);
  if (c == nullptr) return LDAP_CONTROL_NOT_FOUND;
  // A control that is present but has no value is reported as a decoding error, distinct from an
  // absent control.
  if (c->ldctl_value.bv_val == nullptr) return LDAP_DECODING_ERROR;
  *berp = ber_init(&c->ldctl_value);
  return *berp != nullptr ? 0 : LDAP_NO_MEMORY;
}

LDAP_API int ldap_create_page_control(LDAP* ld, unsigned long pagesize, struct berval* cookie,
                                      char iscritical, LDAPControl** ctrlp) {
  // The upper bound is the protocol's maxInt, 2147483647, which also keeps the later cast to int
  // exact: 0x7FFFFFFF is accepted, 0x80000000 is refused.
  if (ld == nullptr || ctrlp == nullptr || pagesize > 0x7FFFFFFFul) {
    if (ld != nullptr) ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return LDAP_PARAM_ERROR;
  }
  *ctrlp = nullptr;
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return ldap_accessor_errno(ld, LDAP_NO_MEMORY);
  // The cookie member is not optional, so a missing cookie is sent as a zero-length string, which
  // is how the first page is requested. Later pages pass back the cookie of the previous response.
  const char* cv = cookie != nullptr && cookie->bv_val != nullptr ? cookie->bv_val : "";
  int cl = cookie != nullptr && cookie->bv_val != nullptr ? static_cast<int>(cookie->bv_len) : 0;
  int rc = 0;
  if (ber_printf_w(ber, "{io}", static_cast<int>(pagesize), cv, cl) == -1) {
    rc = LDAP_ENCODING_ERROR;
  } else {
    rc = ldap_make_control_from_ber(ber, LDAP_CONTROL_PAGEDRESULTS, iscritical, ctrlp);
  }
  ber_free(ber, 1);
  return ldap_accessor_errno(ld, rc);
}

// On success the caller owns `*cookiep`; an empty cookie from the server means there are no more
// pages. A negative count is reported as 0, so -1 does not become a huge unsigned number. On a
// decoding failure `*totalcountp` keeps its old value.
LDAP_API int ldap_parse_page_control(LDAP* ld, LDAPControl** ctrls, unsigned long* totalcountp,
                                     struct berval** cookiep) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  // Cleared before the other arguments are checked, so those error returns also leave the caller
  // with a null cookie.
  if (cookiep != nullptr) *cookiep = nullptr;
  if (totalcountp == nullptr || cookiep == nullptr)
    return ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
  BerElement* ber = nullptr;
  int rc = ldap_open_control_value(ctrls, LDAP_CONTROL_PAGEDRESULTS, &ber);
  if (rc != 0) return ldap_accessor_errno(ld, rc);
  int count = 0;
  struct berval* cookie = nullptr;
  if (ber_scanf_w(ber, "{iO}", &count, &cookie) == LBER_ERROR || cookie == nullptr) {
    ber_bvfree(cookie);
    rc = LDAP_DECODING_ERROR;
  } else {
    *totalcountp = count < 0 ? 0 : static_cast<unsigned long>(count);
    *cookiep = cookie;
  }
  ber_free(ber, 1);
  return ldap_accessor_errno(ld, rc);
}

}  // extern "C"
