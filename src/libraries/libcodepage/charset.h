// Code-page translation, the part of the library above the codec and the
// converters.  The public calls (ldap_set_locale, ldap_set_iconv_codepage,
// ldap_xlate_*, ...) are declared in include/ldap.h; xlate_local_to_utf8 and
// xlate_utf8_to_local, which the BER codec, the filter encoder and referral
// chasing call through the codec's seam, in src/libraries/liblber/xlate.h.
#ifndef QUARN_LIBCODEPAGE_CHARSET_H
#define QUARN_LIBCODEPAGE_CHARSET_H

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

// Test hook: copies the remembered locale name and the local code page name
// ("" when absent) into the two buffers.
void ldap_xlate_state_for_testing(char* locale, size_t locale_size, char* codepage,
                                  size_t codepage_size);

#ifdef __cplusplus
}
#endif

#endif  // QUARN_LIBCODEPAGE_CHARSET_H
