/*
 * Brings a certificate's bytes to DER and reads the URIs out of its distribution-point extension,
 * with OpenSSL doing the decoding. CertificateDer runs first and re-encodes a PEM block; input
 * without the PEM marker passes through unexamined, so bad bytes there are rejected by the later
 * decode in CrlDistributionPointUris. The two functions share no state: results go to the caller's
 * containers.
 */
#include "tools/quarn/cdp.h"

#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <climits>
#include <memory>

namespace quarn::tool {
namespace {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;

}  // namespace

bool CrlDistributionPointUris(const uint8_t* der, std::size_t length,
                              std::vector<std::string>* uris) {
  // d2i_X509 takes its length as a long, so a larger size has to be refused before the cast.
  if (length > static_cast<std::size_t>(LONG_MAX)) return false;
  // d2i_X509 advances the pointer it is given, hence a copy.
  const unsigned char* p = der;
  X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(length)));
  if (!cert) return false;
  // -1: no such extension (no points, no fault); -2: more than one; 0 or 1
  // with a null result: the extension does not decode.
  int critical = -1;
  auto* points = static_cast<CRL_DIST_POINTS*>(
      X509_get_ext_d2i(cert.get(), NID_crl_distribution_points, &critical, nullptr));
  if (points == nullptr) return critical == -1;
  for (int i = 0; i < sk_DIST_POINT_num(points); ++i) {
    const DIST_POINT* point = sk_DIST_POINT_value(points, i);
    // The full name of the point's distributionPoint (RFC 5280 section
    // 4.2.1.13); a name relative to the issuer carries no URI.
    if (point->distpoint == nullptr || point->distpoint->type != 0) continue;
    const GENERAL_NAMES* names = point->distpoint->name.fullname;
    for (int j = 0; j < sk_GENERAL_NAME_num(names); ++j) {
      const GENERAL_NAME* name = sk_GENERAL_NAME_value(names, j);
      if (name->type != GEN_URI) continue;
      const ASN1_IA5STRING* uri = name->d.uniformResourceIdentifier;
      // Built from pointer and length, so a NUL byte inside the name does not cut it short.
      uris->emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(uri)),
                         static_cast<std::size_t>(ASN1_STRING_length(uri)));
    }
  }
  CRL_DIST_POINTS_free(points);
  return true;
}

bool CertificateDer(const std::string& contents, std::vector<uint8_t>* der) {
  if (contents.find("-----BEGIN CERTIFICATE-----") == std::string::npos) {
    der->assign(contents.begin(), contents.end());
    return true;
  }
  if (contents.size() > static_cast<std::size_t>(INT_MAX)) return false;
  std::unique_ptr<BIO, int (*)(BIO*)> bio(
      BIO_new_mem_buf(contents.data(), static_cast<int>(contents.size())), &BIO_free);
  if (!bio) return false;
  X509Ptr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
  if (!cert) return false;
  // A null out makes i2d_X509 allocate the buffer, which is why OPENSSL_free follows the copy.
  unsigned char* out = nullptr;
  int n = i2d_X509(cert.get(), &out);
  if (n <= 0) return false;
  der->assign(out, out + n);
  OPENSSL_free(out);
  return true;
}

}  // namespace quarn::tool
