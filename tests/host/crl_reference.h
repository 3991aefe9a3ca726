// What libcrypto's own CRL decoder makes of some bytes, in the terms of the
// host's revocation-list accessors, and what the host's object makes of
// them: the tests and the fuzz target hold the two side by side.
#ifndef QUARN_TESTS_HOST_CRL_REFERENCE_H
#define QUARN_TESTS_HOST_CRL_REFERENCE_H

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <memory>
#include <string>
#include <vector>

#include "vorhost.h"

namespace quarn::test {

// One reading of a list: refused (with the host's code), or its parts.
struct CrlReading {
  int code = 0;  // 0: taken; else a VOR_ASN_ERROR_* code (the host's reading only)
  std::string issuerDer;
  std::string thisUpdate;
  std::string nextUpdate;
  std::vector<std::string> serials;

  bool operator==(const CrlReading& o) const {
    return code == o.code && issuerDer == o.issuerDer && thisUpdate == o.thisUpdate &&
           nextUpdate == o.nextUpdate && serials == o.serials;
  }
};

inline std::string libcryptoTime(const ASN1_TIME* t) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return "";
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

inline std::string libcryptoSerial(const ASN1_INTEGER* serial) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(serial, nullptr);
  if (bn == nullptr) return "?";
  char* hex = BN_bn2hex(bn);
  BN_free(bn);
  std::string s = hex != nullptr ? hex : "?";
  OPENSSL_free(hex);
  return s;
}

// libcrypto's reading; a refusal has code VOR_ASN_ERROR_WRONG_TYPE.
inline CrlReading readWithLibcrypto(const uint8_t* data, size_t size) {
  CrlReading r;
  const unsigned char* p = data;
  X509_CRL* crl = d2i_X509_CRL(nullptr, &p, static_cast<long>(size));
  ERR_clear_error();
  if (crl == nullptr) {
    r.code = VOR_ASN_ERROR_WRONG_TYPE;
    return r;
  }
  unsigned char* issuer = nullptr;
  int n = i2d_X509_NAME(X509_CRL_get_issuer(crl), &issuer);
  if (n > 0) r.issuerDer.assign(reinterpret_cast<char*>(issuer), static_cast<size_t>(n));
  OPENSSL_free(issuer);
  r.thisUpdate = libcryptoTime(X509_CRL_get0_lastUpdate(crl));
  r.nextUpdate = libcryptoTime(X509_CRL_get0_nextUpdate(crl));
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl);
  for (int i = 0; revoked != nullptr && i < sk_X509_REVOKED_num(revoked); ++i)
    r.serials.push_back(
        libcryptoSerial(X509_REVOKED_get0_serialNumber(sk_X509_REVOKED_value(revoked, i))));
  X509_CRL_free(crl);
  return r;
}

// The host's reading through VORASNCertificateList.
inline CrlReading readWithHost(const uint8_t* data, size_t size) {
  CrlReading r;
  VORASNCertificateList list(0);
  try {
    VORASNUtility::setDEREncoding(VORASNCBuffer(data, size), list);
  } catch (const VORASNException& e) {
    r.code = e.getError();
    return r;
  }
  VORASNx500Name issuer = list.getIssuer();
  const VORBuffer& der = issuer.getDEREncoding();
  r.issuerDer.assign(reinterpret_cast<const char*>(der.getValue()), der.getLength());
  r.thisUpdate = list.getThisUpdate().str();
  r.nextUpdate = list.getNextUpdate().str();
  for (const VORString& s : list.getRevokedSerialNumbers()) r.serials.push_back(s.str());
  return r;
}

// True when the host refused the bytes before reading them as a list: empty,
// not DER, or bytes after the element.  libcrypto is not asked then.
inline bool refusedAsFraming(int code) {
  return code == VOR_ASN_ERROR_EMPTY || code == VOR_ASN_ERROR_MALFORMED ||
         code == VOR_ASN_ERROR_TRAILING_DATA;
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_HOST_CRL_REFERENCE_H
