// The two-character cipher codes of libvor7ssl.
//
// A code is the low byte of the cipher suite's IANA number in upper-case
// hex ("2F" for 0xC02F).  The codes that a cipher list (attribute
// 206) may name are the suites of the table in vor7ssl_ciphers.cc: TLS 1.3
// suites and TLS 1.2 suites with forward secrecy and AEAD.  The code of the
// suite in use (attribute 207) follows the same rule.
#ifndef QUARN_HOST_VOR7SSL_CIPHERS_H
#define QUARN_HOST_VOR7SSL_CIPHERS_H

#include <string>

namespace vor7ssl {

// OpenSSL's names for a list of cipher codes: the TLS 1.2 cipher list and the
// TLS 1.3 suites (either may come out empty).  False, with the offending
// code in *bad, when the text is not a sequence of known two-character
// codes.
bool CipherListToOpenSsl(const std::string& codes, std::string* tls12, std::string* tls13,
                         std::string* bad);

// The code of the suite with IANA number `protocol_id` (two characters).
std::string CipherCode(unsigned protocol_id);

}  // namespace vor7ssl

#endif  // QUARN_HOST_VOR7SSL_CIPHERS_H
