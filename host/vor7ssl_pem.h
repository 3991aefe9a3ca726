// PEM files for libvor7ssl, the alternative to the key database that
// programs written for other LDAP libraries name: a file of trusted CA
// certificates, and a client certificate (with the chain after it) and its
// private key in two files (or both in one).
//
// Thread-safety: the functions keep no state; the objects they fill are
// used by one thread at a time.
#ifndef QUARN_HOST_VOR7SSL_PEM_H
#define QUARN_HOST_VOR7SSL_PEM_H

#include <string>
#include <vector>

#include "vor7ssl_keydb.h"

namespace vor7ssl {

// A client identity read from PEM files.
struct PemClient {
  X509Ptr cert;
  PkeyPtr key;
  std::vector<X509Ptr> chain;  // the certificates after the first, in file order
  bool empty() const { return cert == nullptr; }
};

// Appends every certificate of the PEM file `path` to *out.  A file that
// cannot be read gives VOR_KEYFILE_IO_ERROR, one without a certificate
// VOR_KEYFILE_INVALID_FORMAT.
KeyDbStatus ReadPemCertificates(const std::string& path, std::vector<X509Ptr>* out);

// The client certificate of `cert_path` and the key of `key_path` (empty:
// the key is in `cert_path` too).  The key must not be encrypted.  Failures:
// VOR_KEYFILE_IO_ERROR, VOR_KEYFILE_INVALID_FORMAT (no certificate),
// VOR_ERROR_NO_PRIVATE_KEY (no key, an encrypted key, or a key that does not
// belong to the certificate).
KeyDbStatus ReadPemClient(const std::string& cert_path, const std::string& key_path,
                          PemClient* out);

}  // namespace vor7ssl

#endif  // QUARN_HOST_VOR7SSL_PEM_H
