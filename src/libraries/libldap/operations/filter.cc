// Text search filters into their BER form (RFC 4515 strings, RFC 4511
// section 4.5.1.7 Filter).
//
// The walk works in place on a private, writable copy of the filter text:
// items are cut out by writing a zero byte over their closing parenthesis and
// restoring it afterwards, so no member is copied again.  Nesting is bounded
// by LDAP_FILTER_MAX_DEPTH: filters arrive from outside (the filter of an LDAP
// URL found in a certificate) and a filter of a few thousand '(' must not
// exhaust the stack.
#include "src/libraries/libldap/operations/filter.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/liblber/xlate.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

char* skip_ws(char* s) {
  while (is_ws(*s)) ++s;
  return s;
}

// The first ')' of `s` that no '(' of `s` opened -- for an item whose '('
// lies just before `s`, the one that closes it -- or null; then *open (may
// be null) counts the '(' left open.  A character directly after a
// backslash is never a parenthesis.
char* unmatched_right_paren(char* s, int* open) {
  int depth = 0;
  for (; *s != '\0'; ++s) {
    if (*s == '\\') {
      if (s[1] == '\0') break;
      ++s;
    } else if (*s == '(') {
      ++depth;
    } else if (*s == ')' && --depth < 0) {
      return s;
    }
  }
  if (open != nullptr) *open = depth;
  return nullptr;
}

// The ')' that closes an item whose '(' lies just before `s`.  Null when
// there is none.
char* find_right_paren(char* s) { return unmatched_right_paren(s, nullptr); }

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  return -1;
}

// Strips trailing whitespace in place, but keeps a whitespace character that
// a backslash escapes.
void strip_trailing_ws(char* s) {
  size_t n = strlen(s);
  while (n > 0 && is_ws(s[n - 1])) {
    if (n >= 2 && s[n - 2] == '\\') break;
    s[--n] = '\0';
  }
}

int put_filter_walk(BerElement* ber, char* s, int depth);

int put_simple_filter(BerElement* ber, char* item);

// Writes the members of an and/or/not list: every member is parenthesised.
int put_filter_list(BerElement* ber, char* s, int depth) {
  for (;;) {
    while (*s == ' ') ++s;
    if (*s == '\0') return 0;
    char* end = find_right_paren(s + 1);
    if (end == nullptr) return -1;
    char saved = end[1];
    end[1] = '\0';
    int rc = put_filter_walk(ber, s, depth);
    end[1] = saved;
    if (rc != 0) return -1;
    s = end + 1;
  }
}

// `s` points at the operator; returns the position after the list's ')' or
// null for a bad filter.
char* put_complex_filter(BerElement* ber, char* s, unsigned tag, int depth) {
  if (depth >= LDAP_FILTER_MAX_DEPTH) {
    LDAP_TRACE(LDAP_TRC_ERROR, "put_filter: nesting deeper than %d\n", LDAP_FILTER_MAX_DEPTH);
    return nullptr;
  }
  if (ber_printf_w(ber, "t{", tag) == -1) return nullptr;
  char* end = find_right_paren(s + 1);
  if (end == nullptr) return nullptr;
  *end = '\0';
  int rc = put_filter_list(ber, s + 1, depth + 1);
  *end = ')';
  if (rc != 0) return nullptr;
  if (ber_printf_w(ber, "}") == -1) return nullptr;
  return end + 1;
}

int put_substring_filter(BerElement* ber, const char* type, char* value) {
  if (ber_printf_w(ber, "t{s{", LDAP_FILTER_SUBSTRINGS, type) == -1) return -1;
  bool first = true;
  for (char* piece = value;;) {
    char* star = strchr(piece, '*');
    if (star != nullptr) *star = '\0';
    if (*piece != '\0') {
      unsigned tag = first ? LDAP_SUBSTRING_INITIAL
                           : (star == nullptr ? LDAP_SUBSTRING_FINAL : LDAP_SUBSTRING_ANY);
      if (filter_unescape(piece) != 0) return -1;
      if (ber_printf_w(ber, "ts", tag, piece) == -1) return -1;
    }
    if (star == nullptr) break;
    piece = star + 1;
    first = false;
  }
  return ber_printf_w(ber, "}}") == -1 ? -1 : 0;
}

// `attr` is the text before the ':' that precedes the '=':
// type | [type] ':' ["dn:"] [rule] | [type] ':' "dn".  A lone type
// ("cn:=x") is a match on that type; "dn" right before the ":=" is the
// DN-attributes flag ("ou:dn:=x"), as people write these filters.  The value
// is sent as it stands.
int put_extensible_filter(BerElement* ber, char* attr, const char* value) {
  char* rest;
  char* colon = strchr(attr, ':');
  if (colon == nullptr) {
    rest = attr + strlen(attr);  // type only
  } else {
    *colon = '\0';
    rest = colon + 1;
  }
  const char* type = attr[0] != '\0' ? attr : nullptr;
  if (*rest == ':') return -1;
  int dn_attributes = 0;
  if (strncasecmp(rest, "dn:", 3) == 0) {  // RFC 4515: "dn" in any case
    dn_attributes = 1;
    rest += 3;
    if (*rest == ':') return -1;
  } else if (strcasecmp(rest, "dn") == 0) {
    dn_attributes = 1;
    rest += 2;
  }
  const char* rule = rest[0] != '\0' ? rest : nullptr;
  // An extensible match names a rule, a type or both.
  if (rule == nullptr && type == nullptr) return -1;
  if (ber_printf_w(ber, "t{", LDAP_FILTER_EXT) == -1) return -1;
  if (rule != nullptr && ber_printf_w(ber, "ts", LDAP_FILTER_EXT_RULE, rule) == -1) return -1;
  if (type != nullptr && ber_printf_w(ber, "ts", LDAP_FILTER_EXT_TYPE, type) == -1) return -1;
  if (ber_printf_w(ber, "to", LDAP_FILTER_EXT_VALUE, value, static_cast<int>(strlen(value))) ==
      -1) {
    return -1;
  }
  if (ber_printf_w(ber, "tb}", LDAP_FILTER_EXT_DNATTRS, dn_attributes) == -1) return -1;
  return 0;
}

// One item without its parentheses: attribute, operator, value.
int put_simple_filter(BerElement* ber, char* item) {
  char* eq = strchr(item, '=');
  // An item that starts with '=' has no attribute description at all.
  if (eq == nullptr || eq == item) return -1;
  *eq = '\0';
  char* value = skip_ws(eq + 1);
  strip_trailing_ws(value);

  unsigned tag;
  char* op = eq - 1;
  switch (*op) {
    case '<':
      tag = LDAP_FILTER_LE;
      *op = '\0';
      break;
    case '>':
      tag = LDAP_FILTER_GE;
      *op = '\0';
      break;
    case '~':
      tag = LDAP_FILTER_APPROX;
      *op = '\0';
      break;
    case ':':
      *op = '\0';
      return put_extensible_filter(ber, item, value);
    default:
      if (strchr(value, '*') != nullptr) {
        if (strcmp(value, "*") == 0) {
          return ber_printf_w(ber, "ts", LDAP_FILTER_PRESENT, item) == -1 ? -1 : 0;
        }
        return put_substring_filter(ber, item, value);
      }
      tag = LDAP_FILTER_EQUALITY;
      break;
  }
  if (filter_unescape(value) != 0) return -1;
  return ber_printf_w(ber, "t{ss}", tag, item, value) == -1 ? -1 : 0;
}

// True when the parentheses of a bare item balance: none closes more than
// were opened, and all that were opened are closed.
bool balanced(char* s) {
  int open = 0;
  return unmatched_right_paren(s, &open) == nullptr && open == 0;
}

// Writes the one filter of `s`: an item in parentheses (an and/or/not list or
// a simple item), or a bare item without them ("cn=jensen").  Whitespace may
// surround it; anything else after it -- a second filter, a stray ')' -- makes
// the filter bad, so that "(uid=a)(cn=x)" is never sent as "(uid=a)" alone.
int put_filter_walk(BerElement* ber, char* s, int depth) {
  s = skip_ws(s);
  if (*s == '\0') return 0;
  if (*s == ')') {
    LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: end\n");
    return -1;
  }
  if (*s != '(') {
    // A bare item such as "cn=jensen": the rest of the text.
    LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: default\n");
    strip_trailing_ws(s);
    if (!balanced(s)) {
      LDAP_TRACE(LDAP_TRC_ERROR, "put_filter: unbalanced parenthesis\n");
      return -1;
    }
    return put_simple_filter(ber, s);
  }
  s = skip_ws(s + 1);
  unsigned tag = 0;
  switch (*s) {
    case '&':
      LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: AND\n");
      tag = LDAP_FILTER_AND;
      break;
    case '|':
      LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: OR\n");
      tag = LDAP_FILTER_OR;
      break;
    case '!':
      LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: NOT\n");
      tag = LDAP_FILTER_NOT;
      break;
    default:
      break;
  }
  if (tag != 0) {
    s = put_complex_filter(ber, s, tag, depth);
    if (s == nullptr) return -1;
  } else {
    LDAP_TRACE(LDAP_TRC_FLOW, "put_filter: simple\n");
    char* end = find_right_paren(s);
    if (end == nullptr) return -1;
    *end = '\0';
    int rc = put_simple_filter(ber, s);
    *end = ')';
    if (rc != 0) return -1;
    s = end + 1;
  }
  if (*skip_ws(s) != '\0') {
    LDAP_TRACE(LDAP_TRC_ERROR, "put_filter: text after the end of the filter\n");
    return -1;
  }
  return 0;
}

}  // namespace

extern "C" int filter_unescape(char* value) {
  LDAP_TRACE(LDAP_TRC_FLOW, "into compress_hex \"%s\"\n", value);
  if (strchr(value, '\\') == nullptr) return 0;
  char* w = value;
  for (char* r = value; *r != '\0';) {
    if (*r != '\\') {
      *w++ = *r++;
      continue;
    }
    int hi = hex_value(r[1]);
    int lo = hi < 0 ? -1 : hex_value(r[2]);
    if (hi < 0 || lo < 0) return -1;
    if (hi == 0 && lo == 0) {
      // A zero byte cannot travel in the text: "\00" is sent as written.
      *w++ = r[0];
      *w++ = r[1];
      *w++ = r[2];
    } else {
      *w++ = static_cast<char>((hi << 4) | lo);
    }
    r += 3;
  }
  *w = '\0';
  LDAP_TRACE(LDAP_TRC_FLOW, "Compressed put_filter \"%s\"\n", value);
  return 0;
}

extern "C" void filter_repair_overline(char* text) {
  // Some local code pages turn '~' into U+203E OVERLINE (E2 80 BE in UTF-8).
  // Only the operator of the first item can be affected in practice, so the
  // repair stops at the first '<', '=' or '>'.
  char* w = text;
  char* r = text;
  while (*r != '\0' && *r != '<' && *r != '=' && *r != '>') {
    if (static_cast<unsigned char>(r[0]) == 0xE2 && static_cast<unsigned char>(r[1]) == 0x80 &&
        static_cast<unsigned char>(r[2]) == 0xBE) {
      *w++ = '~';
      r += 3;
    } else {
      *w++ = *r++;
    }
  }
  if (w != r) memmove(w, r, strlen(r) + 1);
}

extern "C" int put_filter(BerElement* ber, const char* filter, int is_utf8) {
  if (ber == nullptr || filter == nullptr) return -1;
  char* text = nullptr;
  bool session_utf8 = ber_takes_utf8(ber) != 0;
  if (is_utf8 == 0 && !session_utf8) {
    char* buf = ldap_int_strdup(filter);
    if (buf == nullptr) return -1;
    unsigned long len = strlen(buf);
    if (lber_xlate_hooks.to_utf8(&buf, &len, 1) != 0) {
      free(buf);
      return -1;
    }
    // The converted bytes need not be terminated, and a zero byte inside
    // them would cut the text short: keep exactly len bytes, terminated.
    text = static_cast<char*>(ldap_int_malloc(len + 1));
    if (text == nullptr) {
      free(buf);
      return -1;
    }
    memcpy(text, buf, len);
    text[len] = '\0';
    free(buf);
    filter_repair_overline(text);
  } else {
    text = ldap_int_strdup(filter);
    if (text == nullptr) return -1;
  }
  int rc = text[0] == '\0' ? 0 : put_filter_walk(ber, text, 0);
  free(text);
  return rc;
}
