// Reading the CRL distribution points of a certificate (RFC 5280 section
// 4.2.1.13) for the quarn command, through OpenSSL: the URIs of every
// distribution point's full name, in certificate order.
#ifndef QUARN_TOOLS_QUARN_CDP_H
#define QUARN_TOOLS_QUARN_CDP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::tool {

// The uniformResourceIdentifier names of the certificate's CRL distribution
// points extension, added to *uris.  Returns false when `der` is not a
// certificate or its extension does not decode (nothing is added then).
bool CrlDistributionPointUris(const uint8_t* der, std::size_t length,
                              std::vector<std::string>* uris);

// The DER of the first PEM "CERTIFICATE" block, or the input itself when it
// holds none.  Returns false for such a block that does not decode.
bool CertificateDer(const std::string& file_contents, std::vector<uint8_t>* der);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_CDP_H
