// Fuzzes the quarn command's reader of certificates: PEM unwrapping and the
// walk to the CRL distribution point URIs.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "tools/quarn/cdp.cc"
#include "tools/quarn/codec.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> uris;
  quarn::tool::CrlDistributionPointUris(data, size, &uris);
  std::vector<uint8_t> der;
  if (quarn::tool::CertificateDer(std::string(reinterpret_cast<const char*>(data), size), &der)) {
    uris.clear();
    quarn::tool::CrlDistributionPointUris(der.data(), der.size(), &uris);
  }
  return 0;
}
