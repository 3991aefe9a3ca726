// Internal interface of the text filter encoder (RFC 4515 strings into the
// RFC 4511 section 4.5.1.7 Filter choice).
#ifndef QUARN_LIBLDAP_FILTER_H
#define QUARN_LIBLDAP_FILTER_H

#include "lber.h"

#ifdef __cplusplus
extern "C" {
#endif

// Deepest nesting of and/or/not lists that put_filter accepts.  Filters come
// from outside (LDAP URLs in certificates); anything deeper is a bad filter.
enum { LDAP_FILTER_MAX_DEPTH = 256 };

// Writes the filter text as one Filter element into `ber`.  The text is one
// filter, in parentheses or a bare item ("cn=x"), with whitespace around it
// at most: a second filter after the first ("(a=1)(b=2)"), other trailing
// text or an unbalanced parenthesis makes it a bad filter.  Unless is_utf8 is
// non-zero or the element's session has ld_utf8 set, the text is first
// converted from the local code page.  An empty (or blank) text writes
// nothing.  Returns 0, or -1 for a bad filter or a failed write; what was
// already written stays (the caller frees the element).
int put_filter(BerElement* ber, const char* filter, int is_utf8);

// Replaces each "\XX" escape of a value by the byte it denotes, in place;
// "\00" stays as written (a zero byte cannot be carried in the text).
// Returns 0, or -1 for a backslash not followed by two hexadecimal digits.
int filter_unescape(char* value);

// Replaces each U+203E OVERLINE (E2 80 BE) before the first '<', '=' or '>'
// of the text by '~', in place: local code pages that map '~' to the
// overline would otherwise turn "cn~=x" into an equality match.
void filter_repair_overline(char* text);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBLDAP_FILTER_H
