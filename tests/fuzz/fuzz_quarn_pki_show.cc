// Fuzzes what the quarn command reads out of the certificates and revocation
// lists a directory returns: the facts it shows (CRL number, revoked entries
// and their reasons, validity, fingerprint) and the verification of a list
// against certificates, each from the same bytes.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "tools/quarn/pki_show.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint8_t> der(data, data + size);
  const time_t now = 1800000000;
  quarn::tool::CrlFacts crl = quarn::tool::ReadCrl(der, now);
  quarn::tool::CertFacts cert = quarn::tool::ReadCertificate(der, now);
  if (crl.readable || cert.readable) {
    // Halves as the list and as its issuer's certificate.
    std::vector<uint8_t> first(der.begin(), der.begin() + static_cast<long>(size / 2));
    std::vector<uint8_t> second(der.begin() + static_cast<long>(size / 2), der.end());
    quarn::tool::VerifyCrl(der, {der, first, second}, "in the fuzz input");
  }
  return 0;
}
