// LDAP controls (RFC 4511 section 4.1.11): copying and releasing control
// arrays, writing a request's controls, reading a response's controls, and
// the check that every request builder with controls applies.
#include "src/libraries/libldap/controls/controls.h"

#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Counts up to the null terminator and leaves it out, so callers add the slot themselves: n + 1
// for a plain copy, n + 2 for one more record. A null array counts as 0.
int count_controls(LDAPControl** ctrls) {
  int n = 0;
  if (ctrls != nullptr) {
    while (ctrls[n] != nullptr) ++n;
  }
  return n;
}

// A deep copy of one control; null when memory runs out.
LDAPControl* copy_control(const LDAPControl* src) {
  // The zeroed record means that a field the source leaves null stays null in the copy without
  // being set here.
  LDAPControl* c = static_cast<LDAPControl*>(ldap_int_calloc(1, sizeof(LDAPControl)));
  if (c == nullptr) return nullptr;
  if (src->ldctl_oid != nullptr) {
    c->ldctl_oid = ldap_int_strdup(src->ldctl_oid);
    if (c->ldctl_oid == nullptr) {
      free(c);
      return nullptr;
    }
  }
  c->ldctl_iscritical = src->ldctl_iscritical;
  c->ldctl_value.bv_len = src->ldctl_value.bv_len;
  // Null and empty values stay distinct, because put_ctrls_into_ber writes controlValue only for a
  // non-null bv_val. A 5-byte value takes 6 bytes here, and an empty one still gets a 1-byte
  // buffer.
  if (src->ldctl_value.bv_val != nullptr) {
    c->ldctl_value.bv_val = static_cast<char*>(ldap_int_malloc(src->ldctl_value.bv_len + 1));
    if (c->ldctl_value.bv_val == nullptr) {
      free(c->ldctl_oid);
      free(c);
      return nullptr;
    }
    memcpy(c->ldctl_value.bv_val, src->ldctl_value.bv_val, src->ldctl_value.bv_len);
    c->ldctl_value.bv_val[src->ldctl_value.bv_len] = '\0';
  }
  return c;
}

// Reads one Control sequence at the current position into a new record.
// Returns 0, 84 or 90.
int read_one_control(BerElement* ber, LDAPControl** out) {
  // Zeroing lets ldap_control_free take the record at any later failure, and gives criticality its
  // default of FALSE when the element is absent.
  LDAPControl* c = static_cast<LDAPControl*>(ldap_int_calloc(1, sizeof(LDAPControl)));
  if (c == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "get_ctrls_from_ber: No memory for LDAPControl structure\n");
    return LDAP_NO_MEMORY;
  }
  // The sequence header and the OID: Control ::= SEQUENCE { controlType
  // LDAPOID, criticality BOOLEAN DEFAULT FALSE, controlValue OCTET STRING
  // OPTIONAL } (RFC 4511 section 4.1.11).
  const char* end = nullptr;
  bool header_ok = ber_enter(ber, &end) != LBER_ERROR;
  // An OID can decode well and still run past the end of its own sequence, so the position is
  // compared with end as well.
  if (!header_ok || ber_scanf(ber, "a", &c->ldctl_oid) == LBER_ERROR || ber_position(ber) > end) {
    LDAP_TRACE(LDAP_TRC_ERROR, "get_ctrls_from_ber: Error decoding a control OID\n");
    ldap_control_free(c);
    return LDAP_DECODING_ERROR;
  }
  bool have_critical = false;
  bool have_value = false;
  // The two flags enforce order and uniqueness: at most one criticality, then at most one value. A
  // BOOLEAN after the value, a second value or an unknown tag falls to the last branch and gives
  // 84.
  while (ber_position(ber) < end) {
    ber_len_t mlen = 0;
    ber_tag_t tag = ber_peek_tag(ber, &mlen);
    ber_tag_t rc = 0;
    if (tag == LDAP_TAG_CONTROL_CRITICAL && !have_critical && !have_value) {
      int critical = 0;
      rc = ber_scanf(ber, "b", &critical);
      // Any non-zero BOOLEAN is stored as 1.
      c->ldctl_iscritical = critical != 0 ? 1 : 0;
      have_critical = true;
    } else if (tag == LDAP_TAG_CONTROL_VALUE && !have_value) {
      // A control value is binary (often BER itself): never converted.
      struct berval bv = {0, nullptr};
      rc = ber_scanf_w(ber, "o", &bv);
      // Stored before rc is tested, so the record owns whatever the read left in bv and the
      // failure path below releases it with the rest.
      c->ldctl_value = bv;
      have_value = true;
    } else {
      rc = LBER_ERROR;
    }
    if (rc == LBER_ERROR) {
      ldap_control_free(c);
      return LDAP_DECODING_ERROR;
    }
  }
  // The loop also stops when the last element overshoots. With end at offset 20 and a value
  // reaching offset 23, the position is past end and the control is rejected.
  if (ber_position(ber) != end) {
    ldap_control_free(c);
    return LDAP_DECODING_ERROR;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "get_ctrls_from_ber: Control OID = %s, critical = %s, value follows\n",
             c->ldctl_oid, c->ldctl_iscritical ? "Yes" : "No");
  if (c->ldctl_value.bv_val != nullptr) {
    if (LDAP_TRACE_ON(LDAP_TRC_FLOW)) {
      ldap_trace_dump(c->ldctl_value.bv_val, static_cast<long>(c->ldctl_value.bv_len),
                      "get_ctrls_from_ber: control value:");
    }
  } else {
    LDAP_TRACE(LDAP_TRC_FLOW, "get_ctrls_from_ber: control value is NULL. \n");
  }
  *out = c;
  return 0;
}

}  // namespace

extern "C" {

// Accepts partly filled records, since free ignores the null pointers in them.
LDAP_API void ldap_control_free(LDAPControl* ctrl) {
  if (ctrl == nullptr) return;
  free(ctrl->ldctl_oid);
  free(ctrl->ldctl_value.bv_val);
  free(ctrl);
}

// Stops at the first null slot, so a partly filled array can be released as long as its unused
// slots are null.
LDAP_API void ldap_controls_free(LDAPControl** ctrls) {
  if (ctrls == nullptr) return;
  for (int i = 0; ctrls[i] != nullptr; ++i) ldap_control_free(ctrls[i]);
  free(ctrls);
}

// A null source gives a null result, but an empty source gives a new array holding only the
// terminator. The difference matters to verify_and_set_request_controls, which replaces only null
// arrays.
int ldap_copy_controls(LDAPControl*** out, LDAPControl** src) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_copy_controls: from=%p\n", static_cast<void*>(src));
  if (out == nullptr) return LDAP_PARAM_ERROR;
  *out = nullptr;
  if (src == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_copy_controls: return(rc=%d), %d controls copied to %p\n", 0, 0,
               static_cast<void*>(nullptr));
    return 0;
  }
  int n = count_controls(src);
  // The zeroed slots supply the terminator and mark how far copying got: if the copy for index 2
  // fails, the release below frees records 0 and 1 and stops.
  LDAPControl** copy = static_cast<LDAPControl**>(ldap_int_calloc(n + 1, sizeof(LDAPControl*)));
  if (copy == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_copy_controls: return(rc=%d), %d controls copied to %p\n",
               LDAP_NO_MEMORY, 0, static_cast<void*>(nullptr));
    return LDAP_NO_MEMORY;
  }
  for (int i = 0; i < n; ++i) {
    copy[i] = copy_control(src[i]);
    if (copy[i] == nullptr) {
      ldap_controls_free(copy);
      LDAP_TRACE(LDAP_TRC_FLOW, "ldap_copy_controls: return(rc=%d), %d controls copied to %p\n",
                 LDAP_NO_MEMORY, 0, static_cast<void*>(nullptr));
      return LDAP_NO_MEMORY;
    }
  }
  *out = copy;
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_copy_controls: return(rc=%d), %d controls copied to %p\n", 0, n,
             static_cast<void*>(copy));
  return 0;
}

// The source comes first here, the reverse of ldap_copy_controls.
LDAP_API int ldap_controls_dup(LDAPControl** src, LDAPControl*** out) {
  return ldap_copy_controls(out, src);
}

// A null result means either a null source or no memory; the caller cannot tell which from the
// return value.
LDAP_API LDAPControl* ldap_control_dup(LDAPControl* src) {
  return src == nullptr ? nullptr : copy_control(src);
}

LDAP_API LDAPControl* ldap_alloc_control(const char* oid, unsigned long len, const char* value,
                                         int iscritical) {
  if (oid == nullptr) return nullptr;
  // A stack record that only borrows the caller's pointers. copy_control reads it without writing,
  // which is why the const_casts are acceptable, and only the deep copy is returned.
  LDAPControl proto;
  proto.ldctl_oid = const_cast<char*>(oid);
  // A null value forces the length to 0, whatever len says.
  proto.ldctl_value.bv_len = value != nullptr ? len : 0;
  proto.ldctl_value.bv_val = const_cast<char*>(value);
  proto.ldctl_iscritical = iscritical != 0 ? 1 : 0;
  return copy_control(&proto);
}

LDAP_API LDAPControl* ldap_find_control(const char* oid, LDAPControl** ctrls) {
  return ldap_find_control_int(oid, ctrls);
}

// The match is exact and case-sensitive, and records without an OID are skipped. The result still
// belongs to the array, so the caller must not free it separately.
LDAPControl* ldap_find_control_int(const char* oid, LDAPControl** ctrls) {
  if (oid == nullptr || ctrls == nullptr) return nullptr;
  for (int i = 0; ctrls[i] != nullptr; ++i) {
    if (ctrls[i]->ldctl_oid != nullptr && strcmp(ctrls[i]->ldctl_oid, oid) == 0) return ctrls[i];
  }
  return nullptr;
}

int ldap_controls_have_critical(LDAPControl** ctrls) {
  if (ctrls == nullptr) return 0;
  for (int i = 0; ctrls[i] != nullptr; ++i) {
    if (ctrls[i]->ldctl_iscritical != 0) return 1;
  }
  return 0;
}

// The record is found by address, not by OID, so a duplicate of a member does not match. When
// nothing matches, the result is still 0 and ctrl is not released, even with freeit set.
int ldap_remove_control(LDAPControl* ctrl, LDAPControl*** ctrls, int freeit) {
  if (ctrls == nullptr || *ctrls == nullptr || ctrl == nullptr) return 0;
  LDAPControl** old = *ctrls;
  int n = count_controls(old);
  int found = -1;
  for (int i = 0; i < n; ++i) {
    if (old[i] == ctrl) {
      found = i;
      break;
    }
  }
  if (found < 0) return 0;
  // n - 1 remaining controls and the terminator: removing the last control
  // leaves an empty array, not an absent one.
  LDAPControl** rest = static_cast<LDAPControl**>(ldap_int_calloc(n, sizeof(LDAPControl*)));
  if (rest == nullptr) return LDAP_NO_MEMORY;
  int k = 0;
  // With n = 3 and found = 1, old[0] and old[2] move to slots 0 and 1, and slot 2 stays null as
  // the terminator.
  for (int i = 0; i < n; ++i) {
    if (i != found) rest[k++] = old[i];
  }
  free(old);
  if (freeit != 0) ldap_control_free(ctrl);
  *ctrls = rest;
  return 0;
}

int ldap_append_control(LDAPControl* ctrl, LDAPControl*** ctrls) {
  if (ctrl == nullptr || ctrls == nullptr) return LDAP_PARAM_ERROR;
  int n = count_controls(*ctrls);
  // The copy is made before the array is resized. Once the resize succeeds the old pointer may be
  // stale, so nothing that can fail may come between it and the store to *ctrls.
  LDAPControl* copy = copy_control(ctrl);
  if (copy == nullptr) return LDAP_NO_MEMORY;
  // Two existing controls need 4 slots: the two old ones, the new one and the terminator.
  LDAPControl** grown =
      static_cast<LDAPControl**>(ldap_int_realloc(*ctrls, (n + 2) * sizeof(LDAPControl*)));
  if (grown == nullptr) {
    ldap_control_free(copy);
    return LDAP_NO_MEMORY;
  }
  grown[n] = copy;
  grown[n + 1] = nullptr;
  *ctrls = grown;
  return 0;
}

int put_ctrls_into_ber(BerElement* ber, LDAPControl** ctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "put_ctrls_into_ber: ctrls=%p\n", static_cast<void*>(ctrls));
  int rc = 0;
  if (ctrls != nullptr && ctrls[0] != nullptr) {
    // In fast mode everything goes through the unconverted writer.
    bool fast = (ber_get_options(ber) & LBER_USE_FAST) != 0;
    int (*pf)(BerElement*, const char*, ...) = fast ? ber_printf_w : ber_printf;
    if (pf(ber, "t{", LDAP_TAG_CONTROLS) == -1) rc = LDAP_ENCODING_ERROR;
    for (int i = 0; rc == 0 && ctrls[i] != nullptr; ++i) {
      const LDAPControl* c = ctrls[i];
      // Criticality is written even when it is false, and a null OID goes out as an empty string.
      if (pf(ber, "{sb", c->ldctl_oid != nullptr ? c->ldctl_oid : "",
             c->ldctl_iscritical != 0 ? 1 : 0) == -1) {
        rc = LDAP_ENCODING_ERROR;
        break;
      }
      // Values use the unconverted writer in both modes because they are binary. A non-null value
      // of length 0 is written as an empty octet string.
      if (c->ldctl_value.bv_val != nullptr &&
          ber_printf_w(ber, "o", c->ldctl_value.bv_val, static_cast<int>(c->ldctl_value.bv_len)) ==
              -1) {
        rc = LDAP_ENCODING_ERROR;
        break;
      }
      // Closes this Control; the matching call after the loop closes the whole list. Both are
      // skipped after a failure, which leaves sequences open in the element.
      if (pf(ber, "}") == -1) rc = LDAP_ENCODING_ERROR;
    }
    if (rc == 0 && pf(ber, "}") == -1) rc = LDAP_ENCODING_ERROR;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "put_ctrls_into_ber: return(rc=%d)\n", rc);
  return rc;
}

int get_ctrls_from_ber(BerElement* ber, LDAPControl*** ctrls) {
  LDAP_TRACE(LDAP_TRC_FLOW, "get_ctrls_from_ber: ctrls_p=%p\n", static_cast<void*>(ctrls));
  if (ctrls == nullptr) return 0;
  *ctrls = nullptr;
  ber_len_t len = 0;
  if (ber == nullptr || ber_remaining(ber) == 0) return 0;
  // Peeking does not consume the element, so one with another tag is left in place for the caller
  // and counts as no controls.
  if (ber_peek_tag(ber, &len) != LDAP_TAG_CONTROLS) return 0;
  const char* end = nullptr;
  if (ber_enter(ber, &end) == LBER_ERROR) return 0;
  LDAPControl** array = nullptr;
  int n = 0;
  int rc = 0;
  while (ber_position(ber) < end) {
    // Grows by one slot per control: 2 slots for the first, 3 for the second. The result is kept
    // apart from array so that the old block can still be released on failure.
    LDAPControl** grown =
        static_cast<LDAPControl**>(ldap_int_realloc(array, (n + 2) * sizeof(LDAPControl*)));
    if (grown == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "get_ctrls_from_ber: No memory to (re)allocate controls array\n");
      rc = LDAP_NO_MEMORY;
      break;
    }
    array = grown;
    // Resizing does not zero the new slots. Both are cleared before the read, because
    // read_one_control stores a record only on success and the cleanup needs a terminator at index
    // n.
    array[n] = nullptr;
    array[n + 1] = nullptr;
    rc = read_one_control(ber, &array[n]);
    if (rc != 0) break;
    ++n;
  }
  // Catches a last control that ends beyond the list, as read_one_control does for its own
  // elements.
  if (rc == 0 && ber_position(ber) != end) rc = LDAP_DECODING_ERROR;
  if (rc != 0) {
    ldap_controls_free(array);
    return rc;
  }
  *ctrls = array;
  LDAP_TRACE(LDAP_TRC_FLOW, "get_ctrls_from_ber: return(%d), ctrls=%p, %d controls returned\n", 0,
             static_cast<void*>(array), n);
  return 0;
}

int verify_and_set_request_controls(LDAP* ld, LDAPControl*** serverctrls,
                                    LDAPControl*** clientctrls) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_FLOW, "verify_and_set_request_controls: serverctrls=%p, clientctrls=%p\n",
             static_cast<void*>(serverctrls != nullptr ? *serverctrls : nullptr),
             static_cast<void*>(clientctrls != nullptr ? *clientctrls : nullptr));
  // The session's array is used only for the version check below; unlike the server array, it is
  // not handed back through clientctrls.
  LDAPControl** client = clientctrls != nullptr ? *clientctrls : nullptr;
  if (client == nullptr) {
    // The session's client controls were checked when they were set.
    client = ld->ld_client_ctrls;
  } else if (ldap_controls_have_critical(client)) {
    ld->ld_errno = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
    LDAP_TRACE(LDAP_TRC_FLOW,
               "verify_and_set_request_controls: return(LDAP_UNAVAILABLE_CRITICAL_EXTENSION), "
               "unsupported critical client controls\n");
    return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  }
  LDAPControl** server = serverctrls != nullptr ? *serverctrls : nullptr;
  // Only a null array falls back to the session's; an empty one is kept, so a caller can send a
  // request without the session's controls. The array written back is still the session's, so the
  // caller must not free it.
  if (server == nullptr) {
    server = ld->ld_server_ctrls;
    if (serverctrls != nullptr) *serverctrls = server;
  }
  // Counting, rather than testing for null, lets empty arrays through on a version 2 session. The
  // server array has already been written back when this check fails.
  if (ld->ld_version < 3 && (count_controls(server) > 0 || count_controls(client) > 0)) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    LDAP_TRACE(LDAP_TRC_FLOW,
               "verify_and_set_request_controls: return(LDAP_PARAM_ERROR), use of controls "
               "requires ld_version >= 3\n");
    return LDAP_PARAM_ERROR;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "verify_and_set_request_controls: return(LDAP_SUCCESS)\n");
  return 0;
}

}  // extern "C"
