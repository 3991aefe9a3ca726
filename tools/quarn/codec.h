// Text encodings the quarn command writes: base64 (RFC 4648 section 4) and
// PEM blocks through OpenSSL, JSON strings and LDIF lines (RFC 2849).
#ifndef QUARN_TOOLS_QUARN_CODEC_H
#define QUARN_TOOLS_QUARN_CODEC_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::tool {

// One line of base64, without line breaks.
std::string Base64Encode(const uint8_t* bytes, std::size_t length);

// "-----BEGIN LABEL-----", base64 in lines of 64, "-----END LABEL-----".
std::string Pem(const std::string& label, const std::vector<uint8_t>& der);

// A JSON string literal with the quotes.  Line feed, carriage return and
// tab are written \n, \r and \t; with `short_escapes` false they are
// written \u00XX as every other control character is.
std::string JsonString(const std::string& text, bool short_escapes = true);

// The line length LDIF is folded at by default: lines of at most 78
// columns, continuation lines a space and 77 more, as the usual LDAP tools
// print them.
inline constexpr std::size_t kLdifWidth = 78;

// Whether LDIF can give the value as it is (an RFC 2849 SAFE-STRING that
// does not end in a blank); otherwise it is written in base64.
bool LdifSafe(const uint8_t* value, std::size_t length);

// `line` folded into lines of at most `width` columns (below 2: not folded),
// continuation lines starting with a space, with the final line break.
std::string LdifFold(const std::string& line, std::size_t width);

// One LDIF attribute line ("name: value" or "name:: base64"), folded into
// lines of at most `width` columns (0: not folded), with its line break.
std::string LdifLine(const std::string& name, const uint8_t* value, std::size_t length,
                     std::size_t width = kLdifWidth);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_CODEC_H
