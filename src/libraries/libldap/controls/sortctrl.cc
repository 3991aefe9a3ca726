// Server-side sorting controls (RFC 2891):
//   SortKeyList ::= SEQUENCE OF SEQUENCE {
//       attributeType   AttributeDescription,
//       orderingRule    [0] MatchingRuleId OPTIONAL,
//       reverseOrder    [1] BOOLEAN DEFAULT FALSE }
//   SortResult ::= SEQUENCE {
//       sortResult  ENUMERATED,
//       attributeType [0] AttributeDescription OPTIONAL }
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/controls/ctrlvalue.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Copies the strings into a C key that ldap_free_sort_keylist can release. An empty rule leaves
// sk_matchruleoid null, which makes ldap_create_sort_control omit the rule. On failure the partly
// filled key is freed here.
LDAPSortKey* new_key(const ldap_int_string& type, const ldap_int_string& rule, bool reverse) {
  LDAPSortKey* k = static_cast<LDAPSortKey*>(ldap_int_calloc(1, sizeof(LDAPSortKey)));
  if (k == nullptr) return nullptr;
  k->sk_attrtype = ldap_int_strdup(type.c_str());
  if (!rule.empty()) k->sk_matchruleoid = ldap_int_strdup(rule.c_str());
  k->sk_reverseorder = reverse ? 1 : 0;
  // A null rule copy counts as a failure only when a rule was given.
  if (k->sk_attrtype == nullptr || (!rule.empty() && k->sk_matchruleoid == nullptr)) {
    free(k->sk_attrtype);
    free(k->sk_matchruleoid);
    free(k);
    return nullptr;
  }
  return k;
}

}  // namespace

extern "C" {

// Frees the keys up to the first null slot, then the array, so it also works on a list that is
// only partly filled.
LDAP_API void ldap_free_sort_keylist(LDAPSortKey** keys) {
  if (keys == nullptr) return;
  for (int i = 0; keys[i] != nullptr; ++i) {
    free(keys[i]->sk_attrtype);
    free(keys[i]->sk_matchruleoid);
    free(keys[i]);
  }
  free(keys);
}

// Parses keys separated by spaces, each written as [-]attribute[:rule], into a null-terminated
// array that the caller releases with ldap_free_sort_keylist. One malformed word rejects the whole
// text, and `*keysp` then stays null.
LDAP_API int ldap_create_sort_keylist(LDAPSortKey*** keysp, const char* text) {
  if (keysp == nullptr) return LDAP_PARAM_ERROR;
  *keysp = nullptr;
  if (text == nullptr) return LDAP_PARAM_ERROR;
  try {
    // Keys are gathered in C++ containers first, so a syntax error halfway through can return
    // without freeing anything by hand.
    struct Key {
      ldap_int_string type, rule;
      bool reverse;
    };
    ldap_int_vector<Key> keys;
    const char* p = text;
    for (;;) {
      while (*p == ' ') ++p;
      if (*p == '\0') break;
      const char* start = p;
      while (*p != '\0' && *p != ' ') ++p;
      ldap_int_string word(start, p - start);
      Key k{"", "", false};
      size_t pos = 0;
      // The word has at least one character here, because spaces and the end of the text were
      // handled above.
      if (word[0] == '-') {
        k.reverse = true;
        pos = 1;
      }
      size_t colon = word.find(':', pos);
      k.type =
          word.substr(pos, colon == ldap_int_string::npos ? ldap_int_string::npos : colon - pos);
      if (colon != ldap_int_string::npos) {
        k.rule = word.substr(colon + 1);
        if (k.rule.empty()) return LDAP_PARAM_ERROR;
      }
      if (k.type.empty()) return LDAP_PARAM_ERROR;
      keys.push_back(k);
    }
    if (keys.empty()) return LDAP_PARAM_ERROR;
    // The extra slot is the terminator. It is not written explicitly, so the array has to start
    // out zeroed.
    LDAPSortKey** out =
        static_cast<LDAPSortKey**>(ldap_int_calloc(keys.size() + 1, sizeof(LDAPSortKey*)));
    if (out == nullptr) return LDAP_NO_MEMORY;
    for (size_t i = 0; i < keys.size(); ++i) {
      out[i] = new_key(keys[i].type, keys[i].rule, keys[i].reverse);
      if (out[i] == nullptr) {
        // Slot i is null after the failure, so the release stops there, having freed the keys
        // before it.
        ldap_free_sort_keylist(out);
        return LDAP_NO_MEMORY;
      }
    }
    *keysp = out;
    return 0;
  } catch (const std::bad_alloc&) {
    return LDAP_NO_MEMORY;
  }
}

// Encodes the list piece by piece: the outer sequence is opened before the loop and closed after
// it, with one inner sequence for each key. The keys are only read and stay with the caller.
LDAP_API int ldap_create_sort_control(LDAP* ld, LDAPSortKey** keys, char iscritical,
                                      LDAPControl** ctrlp) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (keys == nullptr || keys[0] == nullptr || ctrlp == nullptr) {
    return ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
  }
  *ctrlp = nullptr;
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  if (ber == nullptr) return ldap_accessor_errno(ld, LDAP_NO_MEMORY);
  int rc = 0;
  if (ber_printf_w(ber, "{") == -1) rc = LDAP_ENCODING_ERROR;
  for (int i = 0; rc == 0 && keys[i] != nullptr; ++i) {
    const LDAPSortKey* k = keys[i];
    // The order of these calls is the order of the members on the wire. The rule is written only
    // when set, and the reverse flag only when true, since DER leaves out a member equal to its
    // default.
    if (k->sk_attrtype == nullptr || ber_printf_w(ber, "{s", k->sk_attrtype) == -1 ||
        (k->sk_matchruleoid != nullptr &&
         ber_printf_w(ber, "ts", LDAP_TAG_SORT_ORDERING_RULE, k->sk_matchruleoid) == -1) ||
        (k->sk_reverseorder != 0 && ber_printf_w(ber, "tb", LDAP_TAG_SORT_REVERSE, 1) == -1) ||
        ber_printf_w(ber, "}") == -1) {
      // A key without an attribute is the caller's mistake and is told apart from a failed
      // encoding.
      rc = k->sk_attrtype == nullptr ? LDAP_PARAM_ERROR : LDAP_ENCODING_ERROR;
    }
  }
  if (rc == 0 && ber_printf_w(ber, "}") == -1) rc = LDAP_ENCODING_ERROR;
  if (rc == 0) rc = ldap_make_control_from_ber(ber, LDAP_CONTROL_SORTREQUEST, iscritical, ctrlp);
  ber_free(ber, 1);
  return ldap_accessor_errno(ld, rc);
}

// Reads the server's sort result and, if present, the name of the attribute it complains about.
// The return value tells only whether the control could be read; the outcome of the sort is in
// `*resultp`. On success the caller owns `*attributep`, which is null when the server named no
// attribute.
LDAP_API int ldap_parse_sort_control(LDAP* ld, LDAPControl** ctrls, unsigned long* resultp,
                                     char** attributep) {
  if (ld == nullptr) return LDAP_PARAM_ERROR;
  if (attributep != nullptr) *attributep = nullptr;
  if (resultp == nullptr) return ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
  BerElement* ber = nullptr;
  int rc = ldap_open_control_value(ctrls, LDAP_CONTROL_SORTRESPONSE, &ber);
  if (rc != 0) return ldap_accessor_errno(ld, rc);
  int result = 0;
  // The format leaves the sequence open because an optional member may follow the result code.
  if (ber_scanf_w(ber, "{e", &result) == LBER_ERROR) {
    rc = LDAP_DECODING_ERROR;
  } else {
    *resultp = static_cast<unsigned long>(result);
    ber_len_t len = 0;
    if (ber_remaining(ber) > 0 && ber_peek_tag(ber, &len) == LDAP_TAG_SORT_ATTRIBUTE) {
      char* attr = nullptr;
      if (ber_scanf_w(ber, "a", &attr) == LBER_ERROR) {
        rc = LDAP_DECODING_ERROR;
      } else if (attributep != nullptr) {
        *attributep = attr;
      } else {
        // The name is decoded even when the caller did not ask for it, so that a malformed one is
        // still reported; the copy is then dropped.
        free(attr);
      }
    }
  }
  ber_free(ber, 1);
  return ldap_accessor_errno(ld, rc);
}

}  // extern "C"
