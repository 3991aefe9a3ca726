// Distinguished names inside libvorhost: the OpenSSL side of VORASNx500Name.
#ifndef QUARN_HOST_VORNAME_INTERNAL_H
#define QUARN_HOST_VORNAME_INTERNAL_H

#include <openssl/x509.h>

#include <string>

#include "vorhost.h"

struct VORASNx500Name::Impl {
  X509_NAME* name = nullptr;
};

namespace vorhost {

// Parses an RFC 2253 / RFC 4514 string into a new name (caller frees with
// X509_NAME_free).  Throws VORASNException (VOR_ASN_ERROR_BAD_NAME).
X509_NAME* parseRFC2253(const std::string& text);

// Renders name in RFC 2253 form (see VORASNUtility::getRFC2253String).
std::string renderRFC2253(const X509_NAME* name, bool reverse);

}  // namespace vorhost

#endif  // QUARN_HOST_VORNAME_INTERNAL_H
