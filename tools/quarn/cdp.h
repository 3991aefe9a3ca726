// Reading the CRL distribution points of a certificate (RFC 5280 section
// 4.2.1.13) for the quarn command: the URIs of every distribution point's
// full name, in certificate order.
#ifndef QUARN_TOOLS_QUARN_CDP_H
#define QUARN_TOOLS_QUARN_CDP_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quarn::tool {

// Nesting depth accepted inside a certificate before the reader gives up.
inline constexpr int kMaxDerDepth = 16;

// The uniformResourceIdentifier names of the certificate's CRL distribution
// points extension.  Returns false when `der` is not a certificate the reader
// can walk (the list then holds what was found before the fault).
bool CrlDistributionPointUris(const uint8_t* der, std::size_t length,
                              std::vector<std::string>* uris);

// The DER of a PEM "CERTIFICATE" block, or the input itself when it is no
// PEM.  Returns false for PEM whose base64 does not decode.
bool CertificateDer(const std::string& file_contents, std::vector<uint8_t>* der);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_CDP_H
