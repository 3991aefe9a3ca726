// The DN of an entry, and DN strings split into RDNs and attribute-value
// assertions by the DN parser (dnparser.h).
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/results/dnparser.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Gives callers the DN of an entry and cuts DN texts into pieces. ldap_get_dn reads the name from
// the message, while the explode functions and ldap_dn2ufn work on plain text: the parser splits
// it, rdn_text joins the parts again, and dup_string or to_array copies the outcome to the heap.
// Those text functions have no handle, so null is their one sign of failure, for a malformed DN
// and for short memory alike. Callers own what they get.
char* dup_string(const ldap_int_string& s) {
  char* out = static_cast<char*>(ldap_int_malloc(s.size() + 1));
  if (out != nullptr) memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// A null-terminated heap array of heap strings, or null.
char** to_array(const ldap_int_vector<ldap_int_string>& items) {
  // The extra zeroed slot is the terminator; with no items the array holds just that null.
  char** out = static_cast<char**>(ldap_int_calloc(items.size() + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    out[i] = dup_string(items[i]);
    if (out[i] == nullptr) {
      // Only the strings before i exist: a failure at i = 2 frees items 0 and 1, then the array.
      for (size_t k = 0; k < i; ++k) free(out[k]);
      free(out);
      return nullptr;
    }
  }
  return out;
}

// Values stay as written, escapes included. For cn=a and uid=7 with "+" the text is "cn=a+uid=7",
// or "a+7" with notypes.
ldap_int_string rdn_text(const LdapDnRdn& rdn, bool notypes, const char* separator) {
  ldap_int_string s;
  for (size_t i = 0; i < rdn.size(); ++i) {
    if (i > 0) s += separator;
    if (!notypes) {
      s += rdn[i].type;
      s += '=';
    }
    s += rdn[i].value;
  }
  return s;
}

}  // namespace

extern "C" {

// Returns a heap copy for ldap_memfree. Success leaves ld_errno as it was, so test the pointer and
// not the code.
LDAP_API char* ldap_get_dn(LDAP* ld, LDAPMessage* entry) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_dn\n");
  if (ld == nullptr) return nullptr;
  if (entry == nullptr || entry->msg_ber == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  // On a cursor of its own: the message's own position never moves.  The
  // DN is a C string, so a zero byte in it is a decoding error.
  BerCursor msg;
  ber_start_cursor(entry->msg_ber, &msg);
  BerCursor body;
  const char* name = nullptr;
  ber_len_t len = 0;
  char* dn = nullptr;
  // An empty name is valid and skips the scan. Any step that fails leaves dn null.
  if (msg.Enter(&body) != LBER_ERROR && body.Take(&name, &len) != LBER_ERROR &&
      (len == 0 || memchr(name, '\0', len) == nullptr)) {
    dn = ber_copy_string(name, len, ber_converts_strings(entry->msg_ber) != 0, nullptr);
  }
  if (dn == nullptr) {
    ldap_accessor_errno(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  return dn;
}

// Fits single strings; an array from the explode functions needs ldap_value_free, which also frees
// its elements.
LDAP_API void ldap_memfree(void* p) { free(p); }

LDAP_API char** ldap_explode_dn(const char* dn, int notypes) {
  if (dn == nullptr) return nullptr;
  LDAP_TRACE(LDAP_TRC_DN, "ldap_explode_dn(%s)\n", dn);
  // The parser and the strings throw when memory runs out, and an exception must not reach C
  // callers.
  try {
    LdapDnRdns rdns;
    if (!ldap_dn_parse(dn, &rdns, false)) return nullptr;
    ldap_int_vector<ldap_int_string> items;
    for (const LdapDnRdn& rdn : rdns) items.push_back(rdn_text(rdn, notypes != 0, "+"));
    return to_array(items);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

LDAP_API char** ldap_explode_rdn(const char* rdn, int notypes) {
  if (rdn == nullptr) return nullptr;
  LDAP_TRACE(LDAP_TRC_DN, "ldap_explode_rdn(%s)\n", rdn);
  try {
    LdapDnRdns rdns;
    // The size check guards rdns[0] below.
    if (!ldap_dn_parse(rdn, &rdns, true) || rdns.size() != 1) return nullptr;
    ldap_int_vector<ldap_int_string> items;
    for (const LdapDnAva& ava : rdns[0])
      items.push_back(notypes != 0 ? ava.value : ava.type + "=" + ava.value);
    return to_array(items);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

// Drops the types: "cn=a+uid=7,o=x" becomes "a + 7, x".
LDAP_API char* ldap_dn2ufn(const char* dn) {
  if (dn == nullptr) return nullptr;
  LDAP_TRACE(LDAP_TRC_DN, "ldap_dn2ufn(%s)\n", dn);
  try {
    LdapDnRdns rdns;
    if (!ldap_dn_parse(dn, &rdns, false)) return nullptr;
    ldap_int_string ufn;
    for (size_t i = 0; i < rdns.size(); ++i) {
      if (i > 0) ufn += ", ";
      ufn += rdn_text(rdns[i], true, " + ");
    }
    return dup_string(ufn);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
