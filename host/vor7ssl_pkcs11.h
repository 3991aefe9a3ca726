// Client keys on a PKCS#11 token, for libvor7ssl's PKCS#11 mode, through
// OpenSSL's PKCS#11 engine (Debian: libengine-pkcs11-openssl) and the
// token's module (for example SoftHSM2's libsofthsm2.so).
//
// A client certificate label names the certificate object and the private
// key object of that label on the token.  The key never leaves the token:
// signatures of the handshake are made by the module.
//
// Thread-safety: Find may be called from several threads.
#ifndef QUARN_HOST_VOR7SSL_PKCS11_H
#define QUARN_HOST_VOR7SSL_PKCS11_H

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "vor7ssl_keydb.h"

namespace vor7ssl {

class Pkcs11Token {
 public:
  // Loads the engine with the module `driver`, logs in to the token
  // `token_label` (empty: the first token the module offers) with *pin,
  // which is wiped.  0 or a VOR_* code with the reason in *why.
  static int Open(const std::string& driver, const std::string& token_label, std::string* pin,
                  std::unique_ptr<Pkcs11Token>* out, std::string* why);
  ~Pkcs11Token();
  Pkcs11Token(const Pkcs11Token&) = delete;
  Pkcs11Token& operator=(const Pkcs11Token&) = delete;

  // The certificate and key labelled `label` (loaded once, then kept):
  // borrowed pointers valid while the token lives, or VOR_KEY_LABEL_NOT_FOUND.
  int Find(const std::string& label, X509** cert, EVP_PKEY** key, std::string* why);

 private:
  Pkcs11Token() = default;
  std::string Uri(const std::string& label, const char* type) const;

  void* engine_ = nullptr;  // ENGINE*
  std::string token_;
  std::mutex mu_;
  std::map<std::string, std::pair<X509Ptr, PkeyPtr>> found_;
};

}  // namespace vor7ssl

#endif  // QUARN_HOST_VOR7SSL_PKCS11_H
