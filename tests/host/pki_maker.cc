/*
 * Turns plain descriptions of names, certificates and CRLs into DER bytes through libcrypto. The
 * make functions build a libcrypto object, fill it by way of the shared name and serial helpers,
 * and hand it to encode, which copies the DER into a Bytes. Certificates and CRLs are signed with
 * one key that lives as long as the process. Failures caught by check surface as
 * std::runtime_error, which GoogleTest reports as a failed test.
 */
#include "tests/host/pki_maker.h"

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

namespace quarn::test {
namespace {

// The free function is a template argument, so the deleter has no state and a unique_ptr can be
// built from the raw pointer alone.
template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using KeyPtr = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using NamePtr = std::unique_ptr<X509_NAME, Deleter<X509_NAME, X509_NAME_free>>;

void check(bool ok, const char* what) {
  if (!ok) throw std::runtime_error(std::string("libcrypto failed: ") + what);
}

// Created on the first call and then shared, so any certificate made here carries the public key
// that verifies all the others and the CRLs. The pointer stays owned by the static; callers must
// not free it. The key is new in each run, so signed output is not reproducible byte for byte.
EVP_PKEY* key() {
  static KeyPtr k(EVP_EC_gen("P-256"));
  check(k != nullptr, "EVP_EC_gen");
  return k.get();
}

NamePtr name(const NameParts& parts) {
  NamePtr n(X509_NAME_new());
  // The -1 and 0 append each entry at the end as an RDN of its own, so the order of parts is the
  // DER order. The explicit size lets a value hold control bytes.
  for (const auto& [type, value] : parts)
    check(X509_NAME_add_entry_by_txt(n.get(), type.c_str(), MBSTRING_UTF8,
                                     reinterpret_cast<const unsigned char*>(value.data()),
                                     static_cast<int>(value.size()), -1, 0) == 1,
          "X509_NAME_add_entry_by_txt");
  return n;
}

// The caller owns the result and must free it. BN_hex2bn returns the number of digits it read, so
// zero means failure. The BIGNUM is freed before the last check so that a throw there does not
// leak it.
ASN1_INTEGER* serial(const std::string& hex) {
  BIGNUM* bn = nullptr;
  check(BN_hex2bn(&bn, hex.c_str()) > 0, "BN_hex2bn");
  ASN1_INTEGER* i = BN_to_ASN1_INTEGER(bn, nullptr);
  BN_free(bn);
  check(i != nullptr, "BN_to_ASN1_INTEGER");
  return i;
}

template <class T, class F>
Bytes encode(T* object, F i2d) {
  // Given a null output pointer, the i2d function allocates the buffer itself, which is why it is
  // released with OPENSSL_free after the copy.
  unsigned char* der = nullptr;
  int n = i2d(object, &der);
  check(n > 0, "i2d");
  Bytes out(der, der + n);
  OPENSSL_free(der);
  return out;
}

}  // namespace

Bytes makeCertificate(const CertSpec& spec) {
  std::unique_ptr<X509, Deleter<X509, X509_free>> x(X509_new());
  // Version numbers are stored from zero, so 2 means X.509 v3; likewise the 1 in makeCrl means a
  // v2 CRL.
  check(X509_set_version(x.get(), 2) == 1, "version");
  ASN1_INTEGER* s = serial(spec.serialHex);
  X509_set_serialNumber(x.get(), s);
  ASN1_INTEGER_free(s);
  NamePtr subject = name(spec.subject);
  NamePtr issuer = name(spec.issuer.empty() ? spec.subject : spec.issuer);
  X509_set_subject_name(x.get(), subject.get());
  X509_set_issuer_name(x.get(), issuer.get());
  ASN1_TIME_set(X509_getm_notBefore(x.get()), spec.notBefore);
  ASN1_TIME_set(X509_getm_notAfter(x.get()), spec.notAfter);
  X509_set_pubkey(x.get(), key());
  // Signing has to come last, because the signature covers all the fields set above and a later
  // change would invalidate it.
  check(X509_sign(x.get(), key(), EVP_sha256()) > 0, "X509_sign");
  return encode(x.get(), i2d_X509);
}

Bytes makeCrl(const CrlSpec& spec) {
  std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>> c(X509_CRL_new());
  check(X509_CRL_set_version(c.get(), 1) == 1, "version");
  NamePtr issuer = name(spec.issuer);
  X509_CRL_set_issuer_name(c.get(), issuer.get());
  ASN1_TIME* t = ASN1_TIME_set(nullptr, spec.thisUpdate);
  X509_CRL_set1_lastUpdate(c.get(), t);
  ASN1_TIME_free(t);
  if (spec.nextUpdate) {
    t = ASN1_TIME_set(nullptr, spec.nextUpdate);
    X509_CRL_set1_nextUpdate(c.get(), t);
    ASN1_TIME_free(t);
  }
  for (const std::string& hex : spec.revokedHex) {
    X509_REVOKED* r = X509_REVOKED_new();
    ASN1_INTEGER* s = serial(hex);
    X509_REVOKED_set_serialNumber(r, s);
    ASN1_INTEGER_free(s);
    t = ASN1_TIME_set(nullptr, spec.thisUpdate);
    X509_REVOKED_set_revocationDate(r, t);
    ASN1_TIME_free(t);
    // The add0 call hands r over to the CRL, so it is not freed here, while the serial and the
    // date were copied into r and are. Each entry uses thisUpdate as its revocation date.
    X509_CRL_add0_revoked(c.get(), r);
  }
  check(X509_CRL_sign(c.get(), key(), EVP_sha256()) > 0, "X509_CRL_sign");
  return encode(c.get(), i2d_X509_CRL);
}

Bytes makeName(const NameParts& parts) {
  NamePtr n = name(parts);
  return encode(n.get(), i2d_X509_NAME);
}

Bytes readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  return Bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

}  // namespace quarn::test
