// PKCS#11 tokens through OpenSSL's engine interface.  OpenSSL 3 marks
// engines deprecated, but Debian's PKCS#11 support for OpenSSL is that
// engine (there is no PKCS#11 provider package here).
#define OPENSSL_SUPPRESS_DEPRECATED 1

#include "vor7ssl_pkcs11.h"

#include <openssl/crypto.h>
#include <openssl/engine.h>
#include <openssl/err.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "vor7ssl.h"

namespace vor7ssl {
namespace {

// RFC 7512 percent-encoding of a path attribute value.
std::string Pct(const std::string& v) {
  // Encoding keeps a label from breaking the URI: "a;b" becomes "a%3Bb", so its semicolon does not
  // end the attribute. The loop uses unsigned char so that bytes above 127 give valid indexes into
  // hex.
  static const char hex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : v) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '_' || c == '~') {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

// Reports the oldest queued error and drops the rest; the text is empty when nothing was queued.
std::string LastError() {
  unsigned long e = ERR_get_error();
  char buf[256] = "";
  if (e != 0) ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

}  // namespace

// Wipes *pin on every path, success included, so the caller cannot use it again. *out is set only
// on success.
int Pkcs11Token::Open(const std::string& driver, const std::string& token_label, std::string* pin,
                      std::unique_ptr<Pkcs11Token>* out, std::string* why) {
  // The engine loads the module only when a key is first asked for: a
  // module that is not there is reported now, at set-up.
  if (access(driver.c_str(), R_OK) != 0) {
    Wipe(pin);
    *why = "cannot load the PKCS#11 module " + driver + ": " + strerror(errno);
    return VOR_ERROR_INITIALIZATION_FAILED;
  }
  std::unique_ptr<Pkcs11Token> t(new Pkcs11Token);
  t->token_ = token_label;
  ENGINE_load_dynamic();
  ENGINE* e = ENGINE_by_id("pkcs11");
  if (e == nullptr) {
    Wipe(pin);
    *why = "OpenSSL's PKCS#11 engine is not installed (libengine-pkcs11-openssl): " + LastError();
    return VOR_API_NOT_AVAILABLE;
  }
  t->engine_ = e;
  // The module path and PIN are set before ENGINE_init. An empty PIN is not passed on at all.
  bool ok = ENGINE_ctrl_cmd_string(e, "MODULE_PATH", driver.c_str(), 0) == 1 &&
            (pin->empty() || ENGINE_ctrl_cmd_string(e, "PIN", pin->c_str(), 0) == 1);
  Wipe(pin);
  if (!ok || ENGINE_init(e) != 1) {
    *why = "cannot load the PKCS#11 module " + driver + ": " + LastError();
    ENGINE_free(e);
    // Cleared so that the destructor, which runs on return, does not release the engine a second
    // time.
    t->engine_ = nullptr;
    return VOR_ERROR_INITIALIZATION_FAILED;
  }
  *out = std::move(t);
  return 0;
}

Pkcs11Token::~Pkcs11Token() {
  // The cached keys depend on the engine, so they go before it. ENGINE_finish then undoes
  // ENGINE_init, and ENGINE_free undoes ENGINE_by_id.
  found_.clear();
  if (engine_ != nullptr) {
    auto* e = static_cast<ENGINE*>(engine_);
    ENGINE_finish(e);
    ENGINE_free(e);
  }
}

// With no token label, "web 1" and "cert" give "pkcs11:object=web%201;type=cert".
std::string Pkcs11Token::Uri(const std::string& label, const char* type) const {
  std::string uri = "pkcs11:";
  if (!token_.empty()) uri += "token=" + Pct(token_) + ";";
  return uri + "object=" + Pct(label) + ";type=" + type;
}

// Loads a pair on first use and answers from found_ afterwards. The lock is held throughout, so
// two threads do not load one label twice. The returned pointers stay owned by the token and must
// not be freed by the caller.
int Pkcs11Token::Find(const std::string& label, X509** cert, EVP_PKEY** key, std::string* why) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = found_.find(label);
  if (it == found_.end()) {
    auto* e = static_cast<ENGINE*>(engine_);
    // The engine command reads id and fills in cert, so the order of these fields matters.
    struct {
      const char* id;
      X509* cert;
    } params = {nullptr, nullptr};
    std::string cert_uri = Uri(label, "cert");
    params.id = cert_uri.c_str();
    if (ENGINE_ctrl_cmd(e, "LOAD_CERT_CTRL", 0, &params, nullptr, 1) != 1 ||
        params.cert == nullptr) {
      *why = "the token has no certificate labelled \"" + label + "\"";
      ERR_clear_error();
      return VOR_KEY_LABEL_NOT_FOUND;
    }
    // Owned from here on, so the certificate is released if the key is missing.
    X509Ptr c(params.cert);
    PkeyPtr k(ENGINE_load_private_key(e, Uri(label, "private").c_str(), nullptr, nullptr));
    if (!k) {
      *why = "the token has no private key labelled \"" + label + "\": " + LastError();
      return VOR_KEY_LABEL_NOT_FOUND;
    }
    // Only complete pairs are cached; after a failure the next call asks the token again.
    it = found_.emplace(label, std::make_pair(std::move(c), std::move(k))).first;
  }
  *cert = it->second.first.get();
  *key = it->second.second.get();
  return 0;
}

}  // namespace vor7ssl
