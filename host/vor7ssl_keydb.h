// The key database of libvor7ssl: a PKCS#12 file protected by one password.
//
// Every certificate in the file that has no private key beside it is a
// trusted CA certificate.  A certificate with its private key (paired by
// their localKeyID attribute, or by the public key when the file carries no
// ids) is a client certificate; its friendlyName is its label.  The file
// format is the one `openssl pkcs12 -export` writes, so administrators can
// make and read key databases with the openssl command; Write() makes files
// with several labelled client certificates, which that command cannot.
//
// Thread-safety: a KeyDb is used by one thread at a time.
#ifndef QUARN_HOST_VOR7SSL_KEYDB_H
#define QUARN_HOST_VOR7SSL_KEYDB_H

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>
#include <vector>

namespace vor7ssl {

struct X509Free {
  void operator()(X509* x) const { X509_free(x); }
};
struct PkeyFree {
  void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
using X509Ptr = std::unique_ptr<X509, X509Free>;
using PkeyPtr = std::unique_ptr<EVP_PKEY, PkeyFree>;

struct ClientEntry {
  std::string label;
  X509Ptr cert;
  PkeyPtr key;
};

struct KeyDb {
  std::vector<X509Ptr> trusted;      // CA certificates, in file order
  std::vector<ClientEntry> clients;  // labelled certificates with keys

  const ClientEntry* Find(const std::string& label) const;
};

// Result of reading or writing: 0 or a VOR_* code, with a one-line reason.
struct KeyDbStatus {
  int rc = 0;
  std::string why;
};

// Parses the bytes of a PKCS#12 file.  A wrong password gives
// VOR_BAD_FORMAT_OR_INVALID_PASSWORD; bytes that are no PKCS#12 give
// VOR_KEYFILE_INVALID_FORMAT; two client entries with one label give
// VOR_KEYFILE_DUPLICATE_LABEL.
KeyDbStatus ParseKeyDb(const unsigned char* data, size_t len, const std::string& password,
                       KeyDb* out);
// Reads the file and parses it (VOR_KEYFILE_IO_ERROR when it cannot be read).
KeyDbStatus ReadKeyDb(const std::string& path, const std::string& password, KeyDb* out);
// Writes the whole database to `path` (mode 0600, replacing the file, as
// WritePrivateFile does): keys shrouded with AES-256 under PBKDF2,
// certificates in an encrypted safe, a SHA-256 MAC.
KeyDbStatus WriteKeyDb(const std::string& path, const std::string& password, const KeyDb& db);

// Writes `len` bytes as the file `path`, mode 0600, without following any
// link: a new file of an unpredictable name in the same folder, created
// exclusively, written, flushed to disk (fsync), then renamed over `path`.
// A link at `path` is replaced, never written through; readers see the old
// file or the whole new one.  VOR_KEYFILE_IO_ERROR (the system's reason in
// `why`) when it cannot; the temporary file is removed then.
KeyDbStatus WritePrivateFile(const std::string& path, const void* data, size_t len);

// Reads a password file: the whole file without one trailing newline
// ("\n" or "\r\n").  A file that group or others may read is refused with
// VOR_ERROR_PERMISSION_DENIED; a missing one gives VOR_KEYFILE_IO_ERROR.
KeyDbStatus ReadStash(const std::string& path, std::string* password);

// Overwrites the bytes of a string before it is released.
void Wipe(std::string* s);

}  // namespace vor7ssl

#endif  // QUARN_HOST_VOR7SSL_KEYDB_H
