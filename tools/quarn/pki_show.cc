#include "tools/quarn/pki_show.h"

#include <openssl/asn1.h>
#include <openssl/bio.h>
#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

namespace quarn::tool {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
  void operator()(T* p) const { Free(p); }
};
using CrlPtr = std::unique_ptr<X509_CRL, Deleter<X509_CRL, X509_CRL_free>>;
using CertPtr = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using BioPtr = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using IntegerPtr = std::unique_ptr<ASN1_INTEGER, Deleter<ASN1_INTEGER, ASN1_INTEGER_free>>;
using EnumeratedPtr =
    std::unique_ptr<ASN1_ENUMERATED, Deleter<ASN1_ENUMERATED, ASN1_ENUMERATED_free>>;

void FreeOpenSslString(char* s) { OPENSSL_free(s); }
using OpenSslString = std::unique_ptr<char, Deleter<char, FreeOpenSslString>>;

CrlPtr ParseCrl(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return CrlPtr(d2i_X509_CRL(nullptr, &p, static_cast<long>(der.size())));
}

CertPtr ParseCert(const std::vector<uint8_t>& der) {
  const unsigned char* p = der.data();
  return CertPtr(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
}

// Seconds since the epoch of an ASN.1 time; false when it cannot be read.
bool ToTime(const ASN1_TIME* t, time_t* out) {
  struct tm tm = {};
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return false;
  *out = timegm(&tm);
  return true;
}

std::string AsnTimeText(const ASN1_TIME* t) {
  time_t when = 0;
  return ToTime(t, &when) ? TimeText(when) : "";
}

std::string NameText(const X509_NAME* name) {
  BioPtr bio(BIO_new(BIO_s_mem()));
  if (!bio || X509_NAME_print_ex(bio.get(), name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB) < 0) {
    return "";
  }
  char* data = nullptr;
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

// An integer in hexadecimal, as openssl prints serials, or in decimal.
std::string IntegerText(const ASN1_INTEGER* value, bool hex) {
  std::unique_ptr<BIGNUM, Deleter<BIGNUM, BN_free>> bn(ASN1_INTEGER_to_BN(value, nullptr));
  if (!bn) return "";
  OpenSslString text(hex ? BN_bn2hex(bn.get()) : BN_bn2dec(bn.get()));
  return text ? text.get() : "";
}

std::string SerialHex(const ASN1_INTEGER* serial) { return IntegerText(serial, true); }

// RFC 5280 section 5.3.1.
std::string ReasonName(long code) {
  static const char* const kNames[] = {
      "unspecified",   "keyCompromise",        "cACompromise",    "affiliationChanged",
      "superseded",    "cessationOfOperation", "certificateHold", nullptr,
      "removeFromCRL", "privilegeWithdrawn",   "aACompromise"};
  if (code >= 0 && code < static_cast<long>(sizeof kNames / sizeof kNames[0]) &&
      kNames[code] != nullptr) {
    return kNames[code];
  }
  return "reason " + std::to_string(code);
}

}  // namespace

std::string TimeText(time_t t) {
  struct tm tm = {};
  gmtime_r(&t, &tm);
  char buf[80];
  std::snprintf(buf, sizeof buf, "%04d-%02d-%02dT%02d:%02d:%02dZ", tm.tm_year + 1900, tm.tm_mon + 1,
                tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec);
  return buf;
}

CrlFacts ReadCrl(const std::vector<uint8_t>& der, time_t now) {
  CrlFacts f;
  CrlPtr crl = ParseCrl(der);
  if (!crl) {
    f.error = "not a revocation list OpenSSL can read";
    return f;
  }
  f.readable = true;
  f.issuer = NameText(X509_CRL_get_issuer(crl.get()));
  int critical = 0;
  IntegerPtr number(static_cast<ASN1_INTEGER*>(
      X509_CRL_get_ext_d2i(crl.get(), NID_crl_number, &critical, nullptr)));
  if (number) f.crl_number = IntegerText(number.get(), false);
  f.this_update = AsnTimeText(X509_CRL_get0_lastUpdate(crl.get()));
  const ASN1_TIME* next = X509_CRL_get0_nextUpdate(crl.get());
  if (next != nullptr && ToTime(next, &f.next_update_time)) {
    f.next_update = TimeText(f.next_update_time);
    f.stale = f.next_update_time < now;
  }
  STACK_OF(X509_REVOKED)* revoked = X509_CRL_get_REVOKED(crl.get());
  int n = revoked != nullptr ? sk_X509_REVOKED_num(revoked) : 0;
  for (int i = 0; i < n; ++i) {
    X509_REVOKED* r = sk_X509_REVOKED_value(revoked, i);
    RevokedEntry e;
    e.serial = SerialHex(X509_REVOKED_get0_serialNumber(r));
    e.date = AsnTimeText(X509_REVOKED_get0_revocationDate(r));
    EnumeratedPtr reason(static_cast<ASN1_ENUMERATED*>(
        X509_REVOKED_get_ext_d2i(r, NID_crl_reason, &critical, nullptr)));
    if (reason) e.reason = ReasonName(ASN1_ENUMERATED_get(reason.get()));
    f.revoked.push_back(std::move(e));
  }
  return f;
}

CertFacts ReadCertificate(const std::vector<uint8_t>& der, time_t now) {
  CertFacts f;
  CertPtr cert = ParseCert(der);
  if (!cert) {
    f.error = "not a certificate OpenSSL can read";
    return f;
  }
  f.readable = true;
  f.subject = NameText(X509_get_subject_name(cert.get()));
  f.issuer = NameText(X509_get_issuer_name(cert.get()));
  f.serial = SerialHex(X509_get0_serialNumber(cert.get()));
  f.not_before = AsnTimeText(X509_get0_notBefore(cert.get()));
  f.not_after = AsnTimeText(X509_get0_notAfter(cert.get()));
  time_t before = 0, after = 0;
  f.not_yet_valid = ToTime(X509_get0_notBefore(cert.get()), &before) && now < before;
  f.expired = ToTime(X509_get0_notAfter(cert.get()), &after) && after < now;
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (X509_digest(cert.get(), EVP_sha256(), md, &len) == 1) {
    char hex[4];
    for (unsigned int i = 0; i < len; ++i) {
      std::snprintf(hex, sizeof hex, i ? ":%02X" : "%02X", md[i]);
      f.sha256 += hex;
    }
  }
  return f;
}

Verification VerifyCrl(const std::vector<uint8_t>& crl_der,
                       const std::vector<std::vector<uint8_t>>& ca_certs,
                       const std::string& where) {
  Verification v;
  v.state = Verification::kFailed;
  CrlPtr crl = ParseCrl(crl_der);
  if (!crl) {
    v.text = "not verified: the revocation list cannot be read";
    return v;
  }
  const X509_NAME* issuer = X509_CRL_get_issuer(crl.get());
  if (ca_certs.empty()) {
    v.text = "not verified: no CA certificate " + where;
    return v;
  }
  std::string others;   // subjects that are not the issuer
  std::string refused;  // why a certificate with the issuer's name did not do
  for (const std::vector<uint8_t>& der : ca_certs) {
    CertPtr ca = ParseCert(der);
    if (!ca) continue;
    std::string subject = NameText(X509_get_subject_name(ca.get()));
    if (X509_NAME_cmp(X509_get_subject_name(ca.get()), issuer) != 0) {
      others += (others.empty() ? "" : "; ") + subject;
      continue;
    }
    std::string serial = SerialHex(X509_get0_serialNumber(ca.get()));
    // RFC 5280 section 4.2.1.3: a key that signs CRLs has cRLSign.
    if ((X509_get_extension_flags(ca.get()) & EXFLAG_KUSAGE) != 0 &&
        (X509_get_key_usage(ca.get()) & KU_CRL_SIGN) == 0) {
      refused = "the CA certificate (serial " + serial + ") may not sign revocation lists";
      continue;
    }
    EVP_PKEY* key = X509_get0_pubkey(ca.get());
    if (key != nullptr && X509_CRL_verify(crl.get(), key) == 1) {
      v.state = Verification::kVerified;
      v.text = "verified with the CA certificate " + subject + " (serial " + serial + ") " + where;
      return v;
    }
    refused = "the signature does not verify with the CA certificate " + subject + " (serial " +
              serial + ") " + where;
  }
  if (!refused.empty()) {
    v.text = refused;
  } else {
    v.text = "no CA certificate " + where + " is the issuer " + NameText(issuer) +
             (others.empty() ? "" : " (found: " + others + ")");
  }
  v.text = "not verified: " + v.text;
  return v;
}

bool ReadCertificateFile(const std::string& path, std::vector<std::vector<uint8_t>>* certs,
                         std::string* why) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    *why = "cannot read " + path;
    return false;
  }
  std::ostringstream os;
  os << in.rdbuf();
  std::string data = os.str();
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  for (;;) {
    CertPtr cert(PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr));
    if (!cert) break;
    unsigned char* der = nullptr;
    int n = i2d_X509(cert.get(), &der);
    if (n > 0) certs->emplace_back(der, der + n);
    OPENSSL_free(der);
  }
  ERR_clear_error();  // the end of the PEM blocks is left there as an error
  if (certs->empty()) {
    std::vector<uint8_t> der(data.begin(), data.end());
    if (ParseCert(der)) certs->push_back(std::move(der));
  }
  if (certs->empty()) {
    *why = path + " holds no certificate (PEM or DER)";
    return false;
  }
  return true;
}

}  // namespace quarn::tool
