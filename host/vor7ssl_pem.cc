// Reading PEM certificates and keys (RFC 7468) for libvor7ssl.
#include "vor7ssl_pem.h"

#include <errno.h>
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>

#include <cstring>

#include "vor7ssl.h"

namespace vor7ssl {
namespace {

struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

KeyDbStatus Status(int rc, std::string why) { return KeyDbStatus{rc, std::move(why)}; }

// Opens `path` for reading, or says why it cannot be read.
BioPtr OpenFile(const std::string& path, KeyDbStatus* st) {
  BioPtr bio(BIO_new_file(path.c_str(), "r"));
  if (bio == nullptr) {
    int err = errno;
    ERR_clear_error();
    *st = Status(VOR_KEYFILE_IO_ERROR, "cannot read " + path + ": " + std::strerror(err));
  }
  return bio;
}

// A password callback that gives none: an encrypted key cannot be read.
int NoPassword(char*, int, int, void*) { return 0; }

// Every certificate of the BIO, in order.  Reading ends at the first block
// that is no certificate or at the end of the file.
void ReadAll(BIO* bio, std::vector<X509Ptr>* out) {
  for (;;) {
    X509* x = PEM_read_bio_X509(bio, nullptr, NoPassword, nullptr);
    if (x == nullptr) break;
    // Decoded extensions are cached on first use: done here, before
    // connections of several threads share the certificate.
    (void)X509_check_purpose(x, -1, 0);
    out->emplace_back(x);
  }
  ERR_clear_error();
}

}  // namespace

KeyDbStatus ReadPemCertificates(const std::string& path, std::vector<X509Ptr>* out) {
  KeyDbStatus st;
  BioPtr bio = OpenFile(path, &st);
  if (bio == nullptr) return st;
  size_t before = out->size();
  ReadAll(bio.get(), out);
  if (out->size() == before) {
    return Status(VOR_KEYFILE_INVALID_FORMAT, "no PEM certificate in " + path);
  }
  return st;
}

KeyDbStatus ReadPemClient(const std::string& cert_path, const std::string& key_path,
                          PemClient* out) {
  std::vector<X509Ptr> certs;
  KeyDbStatus st = ReadPemCertificates(cert_path, &certs);
  if (st.rc != 0) return st;
  const std::string& kp = key_path.empty() ? cert_path : key_path;
  BioPtr bio = OpenFile(kp, &st);
  if (bio == nullptr) return st;
  PkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, NoPassword, nullptr));
  ERR_clear_error();
  if (key == nullptr) {
    return Status(VOR_ERROR_NO_PRIVATE_KEY,
                  "no private key that can be read without a password in " + kp);
  }
  if (X509_check_private_key(certs.front().get(), key.get()) != 1) {
    ERR_clear_error();
    return Status(
        VOR_ERROR_NO_PRIVATE_KEY,
        "the private key of " + kp + " does not belong to the certificate of " + cert_path);
  }
  out->cert = std::move(certs.front());
  out->key = std::move(key);
  out->chain.clear();
  for (size_t i = 1; i < certs.size(); ++i) out->chain.push_back(std::move(certs[i]));
  return st;
}

}  // namespace vor7ssl
