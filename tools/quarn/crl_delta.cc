/*
 * Reads the base CRL number out of a delta CRL by decoding its DER with OpenSSL.
 */
#include "tools/quarn/crl_delta.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

namespace quarn::tool {

std::string DeltaBaseNumber(const VORASNObject& list) {
  const VORBuffer& der = list.getDEREncoding();
  // d2i_X509_CRL advances the pointer it is given, so it gets this local one.
  const unsigned char* p = der.getValue();
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(der.getLength()));
  if (crl == nullptr) return "";
  std::string out;
  // The decoded extension is a separate object, freed apart from the CRL.
  auto* base =
      static_cast<ASN1_INTEGER*>(X509_CRL_get_ext_d2i(crl, NID_delta_crl, nullptr, nullptr));
  if (base != nullptr) {
    BIGNUM* bn = ASN1_INTEGER_to_BN(base, nullptr);
    char* text = bn != nullptr ? BN_bn2dec(bn) : nullptr;
    if (text != nullptr) out = text;
    // Both free calls accept null, so a failed conversion needs no branch and leaves out empty.
    OPENSSL_free(text);
    BN_free(bn);
    ASN1_INTEGER_free(base);
  }
  X509_CRL_free(crl);
  return out;
}

}  // namespace quarn::tool
