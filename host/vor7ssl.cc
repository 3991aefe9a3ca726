// libvor7ssl: the toolkit's secure-socket library on OpenSSL's libssl.
//
// An environment holds the settings, the key database and, once initialised,
// one SSL_CTX that every connection of the environment shares.  A connection
// wraps one SSL object on the caller's socket.  The handshake verifies the
// server: its chain against the trusted CA certificates of the key database,
// its name against VOR_PEER_NAME (RFC 6125: subjectAltName DNS names and IP
// addresses first, the subject's common name only without DNS names, a
// wildcard only as the whole left-most label).  Only TLS 1.2 and 1.3 are
// spoken.
#include "vor7ssl.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <strings.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cstring>
#include <deque>
#include <new>
#include <string>
#include <vector>

#include "vor7ssl_ciphers.h"
#include "vor7ssl_keydb.h"
#include "vor7ssl_pem.h"
#include "vor7ssl_pkcs11.h"

namespace {

using vor7ssl::KeyDb;
using vor7ssl::KeyDbStatus;
using vor7ssl::PemClient;
using vor7ssl::Wipe;
using vor7ssl::X509Ptr;

// The C interface hands out void pointers, so each object carries a mark of its type. The two
// values must differ, or AsEnv and AsConn could not tell an environment from a connection.
constexpr unsigned kEnvMagic = 0x56454e56;   // "VENV"
constexpr unsigned kConnMagic = 0x56434f4e;  // "VCON"

// Handshake time-out when none is set, and the largest accepted (seconds).
constexpr int kDefaultHandshakeTimeout = 43200;
constexpr int kMaxHandshakeTimeout = 86400 * 30;

struct Env {
  unsigned magic = kEnvMagic;
  std::string keydb_file, keydb_pw, label, stash_file, ciphers;
  std::string pkcs11_driver, pkcs11_token, pkcs11_pw;
  int timeout = kDefaultHandshakeTimeout;
  // FIPS processing asked for at the crypto level (415) or the SSL level
  // (420); either runs the whole context on the FIPS provider.
  bool fips_crypto = false;
  bool fips_ssl = false;
  bool fips() const { return fips_crypto || fips_ssl; }
  bool initialised = false;
  KeyDb db;
  // PKCS#11 mode: the client keys are on this token; the trusted CA
  // certificates come from the key database when it exists, else from
  // OpenSSL's default trust store (SSL_CERT_FILE, SSL_CERT_DIR, the system's).
  std::unique_ptr<vor7ssl::Pkcs11Token> token;
  bool default_trust = false;
  // PEM files (240 to 243) and the default trust store asked for (311).
  std::string ca_file, ca_dir, cert_file, key_file;
  bool want_default_trust = false;
  PemClient pem_client;
  SSL_CTX* ctx = nullptr;
  OSSL_LIB_CTX* libctx = nullptr;  // FIPS processing only
  OSSL_PROVIDER* fips_provider = nullptr;
  std::string error;
  std::deque<std::string> label_strings;
  std::vector<vor_cert_data_elem> label_info;
};

struct Conn {
  unsigned magic = kConnMagic;
  Env* env = nullptr;
  SSL* ssl = nullptr;
  int fd = -1;
  int timeout = 0;     // 0: the environment's
  bool verify = true;  // VOR_VERIFY_SERVER
  bool label_set = false;
  std::string label, ciphers, peer_name, cipher_code, protocol;
  std::string peer_srv_name;  // VOR_PEER_SRV_NAME: an SRV-ID that may stand for peer_name
  std::string error;
  bool handshaken = false;
  // The server ended the connection with an alert against this client:
  // every later read and write gives this code and reason.
  int refused = 0;
  std::string refusal;
  // The server asked for a client certificate and none was presented; and
  // whether any application data has come since the handshake.  A server
  // that then closes at once (some send no alert) refused this client.
  bool certificate_asked_none_sent = false;
  bool data_received = false;
  // What the server presented, as seen by the verification (kept after a
  // failed handshake for diagnosis), and the first failure it found.
  std::vector<X509Ptr> presented;
  int verify_error = X509_V_OK;
  // Depth in the chain of the recorded failure, 0 being the server's own certificate; -1 while no
  // failure is recorded.
  int verify_depth = -1;
  // Backing store of info, a deque for the same reason as label_strings in Env.
  std::deque<std::string> info_strings;
  std::vector<vor_cert_data_elem> info;
};

// OpenSSL writes to the socket with write(2): a peer that has gone away
// would raise SIGPIPE, which ends a host process that keeps the default
// action.  While OpenSSL runs, the signal is blocked for the calling thread
// and one it raised is taken back before the mask is restored.
class SigpipeGuard {
 public:
  // Looks at the pending set before blocking, so that a SIGPIPE which was waiting before OpenSSL
  // ran is remembered as not ours.
  SigpipeGuard() {
    sigemptyset(&pipe_);
    sigaddset(&pipe_, SIGPIPE);
    sigset_t pending;
    sigpending(&pending);
    was_pending_ = sigismember(&pending, SIGPIPE) == 1;
    pthread_sigmask(SIG_BLOCK, &pipe_, &old_);
  }
  // Takes the signal back while it is still blocked; restoring the mask first would deliver it.
  // The zero time-out makes sigtimedwait return at once. A signal that was pending beforehand is
  // left for the host process.
  ~SigpipeGuard() {
    if (!was_pending_) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        struct timespec zero = {0, 0};
        (void)sigtimedwait(&pipe_, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &old_, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t pipe_;
  sigset_t old_;
  bool was_pending_ = false;
};

// Slot in which an SSL object carries its Conn, so that VerifyCallback can find it. It is
// registered once per process and stays negative if that fails, which vor_environment_open checks.
int g_conn_index = -1;
CRYPTO_ONCE g_once = CRYPTO_ONCE_STATIC_INIT;

void InitIndex() { g_conn_index = SSL_get_ex_new_index(0, nullptr, nullptr, nullptr, nullptr); }

// Gives null for a null handle and for one with another mark, so callers can try both conversions
// and see which one fits.
Env* AsEnv(void* h) {
  auto* e = static_cast<Env*>(h);
  return e != nullptr && e->magic == kEnvMagic ? e : nullptr;
}
Conn* AsConn(void* h) {
  auto* c = static_cast<Conn*>(h);
  return c != nullptr && c->magic == kConnMagic ? c : nullptr;
}

// The oldest error OpenSSL queued, as text; clears the queue.
std::string OpenSslError() {
  // Returns an empty string when nothing is queued; HandshakeFailure relies on this to leave out
  // the detail.
  unsigned long e = ERR_get_error();
  std::string s;
  if (e != 0) {
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    s = buf;
  }
  // The queue belongs to the thread and SSL_get_error consults it, so an entry left behind could
  // make a later call on another connection look failed.
  ERR_clear_error();
  return s;
}

// Stores the text that VOR_LAST_ERROR_TEXT hands out and passes the code through, so a caller can
// record and return in one statement.
int Fail(std::string* where, int rc, std::string why) {
  *where = std::move(why);
  return rc;
}

std::string NameText(const X509_NAME* name) {
  BIO* b = BIO_new(BIO_s_mem());
  if (b == nullptr) return {};
  // The RFC 2253 form lists the name from its most specific part, such as the common name,
  // upwards. Dropping the ESC_MSB flag leaves bytes above 127 as UTF-8 text instead of backslash
  // escapes.
  X509_NAME_print_ex(b, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
  char* p = nullptr;
  // p points into the BIO's own memory, so the text is copied before BIO_free.
  long n = BIO_get_mem_data(b, &p);
  std::string s(p != nullptr ? p : "", n > 0 ? static_cast<size_t>(n) : 0);
  BIO_free(b);
  return s;
}

std::string TimeText(const ASN1_TIME* t) {
  struct tm tm;
  // The null test is needed because ASN1_TIME_to_tm takes a null time as the current time, which
  // would be shown as a plausible date.
  if (t == nullptr || ASN1_TIME_to_tm(t, &tm) != 1) return {};
  char buf[32];
  strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Hexadecimal in whole bytes: serial number 10 reads "0A" and 4660 reads "1234". An empty string
// means the conversion failed.
std::string SerialText(const X509* x) {
  BIGNUM* bn = ASN1_INTEGER_to_BN(X509_get0_serialNumber(x), nullptr);
  if (bn == nullptr) return {};
  char* hex = BN_bn2hex(bn);
  std::string s = hex != nullptr ? hex : "";
  OPENSSL_free(hex);
  BN_free(bn);
  return s;
}

// id-on-dnsSRV (RFC 4985): the otherName type of an SRV-ID.
constexpr char kSrvNameOid[] = "1.3.6.1.5.5.7.8.7";

// The SRV-ID of a subjectAltName entry ("_ldap.example.com"), or false when
// the entry is none (or holds a NUL, which no name may).
bool SrvName(const GENERAL_NAME* g, std::string* out) {
  if (g->type != GEN_OTHERNAME || g->d.otherName == nullptr) return false;
  char oid[64];
  if (OBJ_obj2txt(oid, sizeof oid, g->d.otherName->type_id, 1) <= 0 ||
      strcmp(oid, kSrvNameOid) != 0) {
    return false;
  }
  const ASN1_TYPE* v = g->d.otherName->value;
  if (v == nullptr || v->type != V_ASN1_IA5STRING) return false;
  const unsigned char* p = ASN1_STRING_get0_data(v->value.ia5string);
  int n = ASN1_STRING_length(v->value.ia5string);
  if (p == nullptr || n <= 0 || memchr(p, 0, static_cast<size_t>(n)) != nullptr) return false;
  out->assign(reinterpret_cast<const char*>(p), static_cast<size_t>(n));
  return true;
}

// Whether the certificate carries the SRV-ID `want` (RFC 4985, compared as
// DNS names are: without regard to case, with the exact length; no
// wildcards).
bool HasSrvName(X509* x, const std::string& want) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  bool found = false;
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names) && !found; ++i) {
    std::string name;
    found = SrvName(sk_GENERAL_NAME_value(names, i), &name) && name.size() == want.size() &&
            strncasecmp(name.c_str(), want.c_str(), want.size()) == 0;
  }
  GENERAL_NAMES_free(names);
  return found;
}

// The subjectAltName entries: typed ("DNS:a, IP:1.2.3.4, SRV:_ldap.a") and
// bare values one a line.  Names with a NUL inside are shown with "\0".
void AltNames(X509* x, std::string* typed, std::string* values) {
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(x, NID_subject_alt_name, nullptr, nullptr));
  for (int i = 0; names != nullptr && i < sk_GENERAL_NAME_num(names); ++i) {
    const GENERAL_NAME* g = sk_GENERAL_NAME_value(names, i);
    std::string kind, value;
    if (g->type == GEN_DNS || g->type == GEN_EMAIL || g->type == GEN_URI) {
      kind = g->type == GEN_DNS ? "DNS" : g->type == GEN_EMAIL ? "email" : "URI";
      const ASN1_IA5STRING* s = g->d.ia5;
      const unsigned char* p = ASN1_STRING_get0_data(s);
      for (int k = 0; k < ASN1_STRING_length(s); ++k) {
        if (p[k] == 0) {
          value += "\\0";
        } else {
          value += static_cast<char>(p[k]);
        }
      }
    } else if (std::string srv; SrvName(g, &srv)) {
      kind = "SRV";
      value = srv;
    } else if (g->type == GEN_IPADD) {
      kind = "IP";
      char buf[INET6_ADDRSTRLEN] = "";
      const ASN1_OCTET_STRING* s = g->d.ip;
      if (ASN1_STRING_length(s) == 4) {
        inet_ntop(AF_INET, ASN1_STRING_get0_data(s), buf, sizeof buf);
      } else if (ASN1_STRING_length(s) == 16) {
        inet_ntop(AF_INET6, ASN1_STRING_get0_data(s), buf, sizeof buf);
      }
      value = buf;
    } else {
      continue;
    }
    if (!typed->empty()) typed->append(", ");
    typed->append(kind).append(":").append(value);
    if (!values->empty()) values->push_back('\n');
    values->append(value);
  }
  GENERAL_NAMES_free(names);
}

// Stores the value first and points the element at the stored string, since a pointer taken before
// the move could refer to the wrong buffer. The store must live as long as the list. Readers need
// the length, because DER data can hold NUL bytes.
void AddElem(std::deque<std::string>* store, std::vector<vor_cert_data_elem>* list, int id,
             std::string value) {
  store->push_back(std::move(value));
  std::string& s = store->back();
  list->push_back({id, s.data(), static_cast<int>(s.size())});
}

// Appends six elements, or eight with the alternative names, in a fixed order. A value that cannot
// be obtained is added as an empty one, so the count stays the same, and the subject marks where
// the next certificate of a longer list begins.
void AddCertElems(std::deque<std::string>* store, std::vector<vor_cert_data_elem>* list, X509* x,
                  bool with_alt_names) {
  AddElem(store, list, VOR_CERT_SUBJECT, NameText(X509_get_subject_name(x)));
  AddElem(store, list, VOR_CERT_ISSUER, NameText(X509_get_issuer_name(x)));
  AddElem(store, list, VOR_CERT_NOT_BEFORE, TimeText(X509_get0_notBefore(x)));
  AddElem(store, list, VOR_CERT_NOT_AFTER, TimeText(X509_get0_notAfter(x)));
  AddElem(store, list, VOR_CERT_SERIAL, SerialText(x));
  // With a null pointer passed in, i2d_X509 allocates the buffer itself; AddElem copies it before
  // it is freed.
  unsigned char* der = nullptr;
  int n = i2d_X509(x, &der);
  AddElem(store, list, VOR_CERT_DER,
          n > 0 ? std::string(reinterpret_cast<char*>(der), static_cast<size_t>(n)) : "");
  OPENSSL_free(der);
  if (with_alt_names) {
    std::string typed, values;
    AltNames(x, &typed, &values);
    AddElem(store, list, VOR_CERT_ALT_NAMES, typed);
    AddElem(store, list, VOR_CERT_ALT_NAME_VALUES, values);
  }
}

// ---- Verification ----------------------------------------------------------

// Records what the server presented and the first failure; the decision
// stays OpenSSL's (preverify_ok), so every check of the chain and the name
// runs and a failure ends the handshake.
int VerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  SSL* ssl =
      static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
  Conn* c = ssl != nullptr ? static_cast<Conn*>(SSL_get_ex_data(ssl, g_conn_index)) : nullptr;
  if (c == nullptr) return preverify_ok;
  if (c->presented.empty()) {
    if (X509* leaf = X509_STORE_CTX_get0_cert(store)) {
      X509_up_ref(leaf);
      c->presented.emplace_back(leaf);
    }
    STACK_OF(X509)* rest = X509_STORE_CTX_get0_untrusted(store);
    for (int i = 0; rest != nullptr && i < sk_X509_num(rest); ++i) {
      X509* x = sk_X509_value(rest, i);
      if (!c->presented.empty() && X509_cmp(x, c->presented.front().get()) == 0) continue;
      X509_up_ref(x);
      c->presented.emplace_back(x);
    }
  }
  if (!preverify_ok && X509_STORE_CTX_get_error(store) == X509_V_ERR_HOSTNAME_MISMATCH &&
      X509_STORE_CTX_get_error_depth(store) == 0 && !c->peer_srv_name.empty() &&
      !c->presented.empty() && HasSrvName(c->presented.front().get(), c->peer_srv_name)) {
    // Not the DNS name, but the SRV-ID that may stand for it.
    X509_STORE_CTX_set_error(store, X509_V_OK);
    return 1;
  }
  if (!preverify_ok && c->verify_error == X509_V_OK) {
    c->verify_error = X509_STORE_CTX_get_error(store);
    c->verify_depth = X509_STORE_CTX_get_error_depth(store);
  }
  return preverify_ok;
}

// The same record for a connection that does not verify the server: the
// handshake goes on whatever the verdict.
int AcceptingVerifyCallback(int preverify_ok, X509_STORE_CTX* store) {
  (void)VerifyCallback(preverify_ok, store);
  return 1;
}

// Called by OpenSSL when the server asks for a client certificate and none
// was set for the connection: none is sent, and the connection remembers.
int NoClientCertificate(SSL* ssl, X509** cert, EVP_PKEY** key) {
  (void)cert;
  (void)key;
  if (Conn* c = static_cast<Conn*>(SSL_get_ex_data(ssl, g_conn_index))) {
    c->certificate_asked_none_sent = true;
  }
  return 0;
}

// The identities a server certificate presents, as the name check sees
// them: its subjectAltName entries, and its subject's common name when it
// has no DNS name (only then does that count).
std::string PresentedIdentities(X509* x) {
  std::string typed, values;
  AltNames(x, &typed, &values);
  bool has_dns = typed.rfind("DNS:", 0) == 0 || typed.find(", DNS:") != std::string::npos;
  if (!has_dns) {
    char cn[256];
    int n = X509_NAME_get_text_by_NID(X509_get_subject_name(x), NID_commonName, cn, sizeof cn);
    if (n > 0) typed += (typed.empty() ? "" : ", ") + std::string("CN:") + cn;
  }
  return typed.empty() ? "no name" : typed;
}

// Decides between VOR_ERROR_BAD_PEER, a certificate for somebody else, and VOR_ERROR_BAD_CERT, a
// chain that does not verify.
bool IsNameMismatch(int e) {
  return e == X509_V_ERR_HOSTNAME_MISMATCH || e == X509_V_ERR_IP_ADDRESS_MISMATCH ||
         e == X509_V_ERR_EMAIL_MISMATCH;
}

// Puts the peer name into the verification: an IP address (v4 or v6,
// brackets allowed) is compared with the subjectAltName IP addresses only,
// anything else as a DNS name.
bool SetPeerName(SSL* ssl, const std::string& name) {
  std::string n = name;
  // "[::1]" becomes "::1", the form inet_pton accepts. The size test comes first because front and
  // back are undefined on an empty string.
  if (n.size() >= 2 && n.front() == '[' && n.back() == ']') n = n.substr(1, n.size() - 2);
  X509_VERIFY_PARAM* param = SSL_get0_param(ssl);
  unsigned char addr[16];
  // The parsed bytes in addr are not used; the calls only tell whether the name is an address.
  // This branch returns before the server name indication, which carries DNS names and no
  // addresses.
  if (inet_pton(AF_INET, n.c_str(), addr) == 1 || inet_pton(AF_INET6, n.c_str(), addr) == 1) {
    return X509_VERIFY_PARAM_set1_ip_asc(param, n.c_str()) == 1;
  }
  // "*" must be a whole label; a name with a NUL or of the wrong length can
  // never match because OpenSSL compares counted strings.
  X509_VERIFY_PARAM_set_hostflags(param, X509_CHECK_FLAG_NO_PARTIAL_WILDCARDS);
  // Without this call OpenSSL would verify the chain but not whom it was issued to, so a failure
  // ends the handshake. Failing to set the server name indication is tolerated, since the name is
  // still checked.
  if (X509_VERIFY_PARAM_set1_host(param, n.data(), n.size()) != 1) return false;
  // Server name indication, so that a server with several names picks ours.
  (void)SSL_set_tlsext_host_name(ssl, n.c_str());
  return true;
}

// ---- Environment set-up --------------------------------------------------

bool FipsAvailable(Env* e) {
  // The two FIPS attributes may both be switched on; the second call reuses the provider that the
  // first one loaded.
  if (e->fips_provider != nullptr) return true;
  // A library context of its own keeps the FIPS provider away from other users of OpenSSL in the
  // same process.
  OSSL_LIB_CTX* lc = OSSL_LIB_CTX_new();
  OSSL_PROVIDER* p = lc != nullptr ? OSSL_PROVIDER_try_load(lc, "fips", 0) : nullptr;
  // A missing provider is an ordinary answer here, so the errors of the attempt are dropped.
  ERR_clear_error();
  if (p == nullptr) {
    OSSL_LIB_CTX_free(lc);
    return false;
  }
  // From here on the environment owns both, and vor_environment_close releases them.
  e->libctx = lc;
  e->fips_provider = p;
  return true;
}

int BuildContext(Env* e) {
  const SSL_METHOD* m = TLS_client_method();
  SSL_CTX* ctx = e->fips() ? SSL_CTX_new_ex(e->libctx, "fips=yes", m) : SSL_CTX_new(m);
  if (ctx == nullptr) {
    return Fail(&e->error, VOR_ERROR_INITIALIZATION_FAILED,
                "cannot make the TLS context: " + OpenSslError());
  }
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  SSL_CTX_set_max_proto_version(ctx, TLS1_3_VERSION);
  SSL_CTX_set_mode(ctx, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                            SSL_MODE_AUTO_RETRY);
  SSL_CTX_set_session_cache_mode(ctx, SSL_SESS_CACHE_OFF);
  SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, VerifyCallback);
  SSL_CTX_set_client_cert_cb(ctx, NoClientCertificate);
  X509_STORE* store = SSL_CTX_get_cert_store(ctx);
  if (e->default_trust && SSL_CTX_set_default_verify_paths(ctx) != 1) ERR_clear_error();
  for (const X509Ptr& ca : e->db.trusted) {
    // OpenSSL caches a certificate's decoded extensions on first use; done
    // here, before connections of several threads share the certificate.
    (void)X509_check_purpose(ca.get(), -1, 0);
    if (X509_STORE_add_cert(store, ca.get()) != 1) ERR_clear_error();  // duplicates
  }
  for (const vor7ssl::ClientEntry& c : e->db.clients) (void)X509_check_purpose(c.cert.get(), -1, 0);
  if (!e->ca_dir.empty() && SSL_CTX_load_verify_dir(ctx, e->ca_dir.c_str()) != 1) {
    SSL_CTX_free(ctx);
    return Fail(&e->error, VOR_KEYFILE_IO_ERROR,
                "cannot use the CA certificate folder " + e->ca_dir + ": " + OpenSslError());
  }
  if (!e->pem_client.empty()) {
    STACK_OF(X509)* chain = sk_X509_new_null();
    for (const X509Ptr& x : e->pem_client.chain) {
      if (chain != nullptr) sk_X509_push(chain, x.get());
    }
    int ok = chain != nullptr ? SSL_CTX_use_cert_and_key(ctx, e->pem_client.cert.get(),
                                                         e->pem_client.key.get(), chain, 1)
                              : 0;
    sk_X509_free(chain);  // the certificates stay ours; the context took references
    if (ok != 1) {
      SSL_CTX_free(ctx);
      return Fail(&e->error, VOR_ERROR_NO_PRIVATE_KEY,
                  "cannot use the client certificate of " + e->cert_file + ": " + OpenSslError());
    }
  }
  if (!e->ciphers.empty()) {
    std::string t12, t13, bad;
    if (!vor7ssl::CipherListToOpenSsl(e->ciphers, &t12, &t13, &bad) ||
        (!t12.empty() && SSL_CTX_set_cipher_list(ctx, t12.c_str()) != 1) ||
        SSL_CTX_set_ciphersuites(ctx, t13.c_str()) != 1) {
      SSL_CTX_free(ctx);
      ERR_clear_error();
      return Fail(&e->error, VOR_ERROR_BAD_V3_CIPHER, "unknown cipher code \"" + bad + "\"");
    }
    if (t12.empty()) SSL_CTX_set_min_proto_version(ctx, TLS1_3_VERSION);
    if (t13.empty()) SSL_CTX_set_max_proto_version(ctx, TLS1_2_VERSION);
  }
  e->ctx = ctx;
  return 0;
}

// The certificate and key of a client label: from the token in PKCS#11
// mode, else from the key database.  False when there is none.
bool ClientKey(Env* e, const std::string& label, X509** cert, EVP_PKEY** key) {
  // With a token open, the key database is not searched for client keys, even if it holds the same
  // label. The reason for a miss is dropped, as the callers word their own messages.
  if (e->token) {
    std::string why;
    return e->token->Find(label, cert, key, &why) == 0;
  }
  const vor7ssl::ClientEntry* ce = e->db.Find(label);
  // The certificate and key remain the database's; callers use the pointers without freeing them.
  if (ce == nullptr) return false;
  *cert = ce->cert.get();
  *key = ce->key.get();
  return true;
}

// Lets a wrong label be refused when it is set, instead of surfacing at the handshake.
bool HasLabel(Env* e, const std::string& label) {
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  return ClientKey(e, label, &cert, &key);
}

// The key database password: the one given, else the stash file's.
int KeyDbPassword(Env* e, std::string* pw) {
  if (!e->keydb_pw.empty()) {
    // Moves the password out of the environment, so the caller holds it and can wipe it. Another
    // initialisation after a failed one therefore needs the password set again, or a stash file.
    pw->swap(e->keydb_pw);
    return 0;
  }
  if (e->stash_file.empty()) {
    return Fail(&e->error, VOR_NO_KEYFILE_PASSWORD, "no key database password and no stash file");
  }
  KeyDbStatus st = vor7ssl::ReadStash(e->stash_file, pw);
  if (st.rc != 0) {
    // A stash file that cannot be read counts as having no password; other failures keep their own
    // code.
    return Fail(&e->error, st.rc == VOR_KEYFILE_IO_ERROR ? VOR_NO_KEYFILE_PASSWORD : st.rc, st.why);
  }
  return 0;
}

int ReadTrust(Env* e) {
  std::string pw;
  int rc = KeyDbPassword(e, &pw);
  if (rc != 0) return rc;
  KeyDbStatus st = vor7ssl::ReadKeyDb(e->keydb_file, pw, &e->db);
  // Wiped before the status is looked at, so that the error return does not leave the password in
  // memory.
  Wipe(&pw);
  if (st.rc != 0) {
    return Fail(&e->error, st.rc == VOR_KEYFILE_IO_ERROR ? VOR_KEYRING_OPEN_ERROR : st.rc, st.why);
  }
  return 0;
}

// The PEM files of the environment: the CA certificates join the trusted
// ones, the client certificate and key become its PEM identity.
int ReadPemFiles(Env* e) {
  if (!e->ca_file.empty()) {
    KeyDbStatus st = vor7ssl::ReadPemCertificates(e->ca_file, &e->db.trusted);
    if (st.rc != 0) return Fail(&e->error, st.rc, st.why);
  }
  if (!e->ca_dir.empty()) {
    struct stat sb;
    if (stat(e->ca_dir.c_str(), &sb) != 0 || !S_ISDIR(sb.st_mode)) {
      return Fail(&e->error, VOR_KEYFILE_IO_ERROR,
                  "the CA certificate folder " + e->ca_dir + " is not a readable folder");
    }
  }
  if (e->cert_file.empty() && !e->key_file.empty()) {
    return Fail(&e->error, VOR_ERROR_NO_CERTIFICATE,
                "a client key file (attribute 243) without its certificate file (242)");
  }
  if (!e->cert_file.empty()) {
    KeyDbStatus st = vor7ssl::ReadPemClient(e->cert_file, e->key_file, &e->pem_client);
    if (st.rc != 0) return Fail(&e->error, st.rc, st.why);
  }
  return 0;
}

int EnvInit(Env* e) {
  if (e->initialised) return Fail(&e->error, VOR_INVALID_STATE, "the environment is initialised");
  bool pkcs11 = !e->pkcs11_driver.empty();
  if (!pkcs11 && (!e->pkcs11_token.empty() || !e->pkcs11_pw.empty())) {
    Wipe(&e->pkcs11_pw);
    return Fail(&e->error, VOR_INVALID_STATE, "a PKCS#11 token without its driver (attribute 213)");
  }
  if (pkcs11) {
    std::string why;
    int rc = vor7ssl::Pkcs11Token::Open(e->pkcs11_driver, e->pkcs11_token, &e->pkcs11_pw, &e->token,
                                        &why);
    if (rc != 0) return Fail(&e->error, rc, why);
    // The trusted CA certificates: a key database where there is one.
    if (!e->keydb_file.empty() && access(e->keydb_file.c_str(), F_OK) == 0) {
      if ((rc = ReadTrust(e)) != 0) return rc;
    } else {
      Wipe(&e->keydb_pw);
      e->default_trust = true;
    }
  } else {
    int rc = ReadPemFiles(e);
    if (rc != 0) return rc;
    bool pem = !e->ca_file.empty() || !e->ca_dir.empty() || e->want_default_trust ||
               !e->pem_client.empty();
    if (e->keydb_file.empty() && !pem) {
      return Fail(&e->error, VOR_KEYRING_OPEN_ERROR, "no key database file was given");
    }
    if (!e->keydb_file.empty() && (rc = ReadTrust(e)) != 0) return rc;
    e->default_trust = e->want_default_trust;
    if (e->db.trusted.empty() && e->ca_dir.empty() && !e->default_trust) {
      return Fail(&e->error, VOR_ERROR_NO_CERTIFICATE,
                  e->keydb_file.empty()
                      ? "no trusted CA certificate was given, so no server can be verified"
                      : "the key database holds no trusted CA certificate, so no server can be "
                        "verified");
    }
  }
  if (!e->label.empty() && !HasLabel(e, e->label)) {
    return Fail(&e->error, VOR_KEY_LABEL_NOT_FOUND,
                "no client certificate labelled \"" + e->label + "\"");
  }
  int rc = BuildContext(e);
  if (rc != 0) return rc;
  e->initialised = true;
  e->error.clear();
  return 0;
}

// ---- Connections ---------------------------------------------------------

int WaitFor(int fd, short events, const struct timespec& deadline) {
  for (;;) {
    struct timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    // The nanosecond difference may be negative and still comes out right: from 10.9 s to 12.1 s
    // it is 2 * 1000 - 800 = 1200 ms.
    long long ms = (static_cast<long long>(deadline.tv_sec) - now.tv_sec) * 1000 +
                   (deadline.tv_nsec - now.tv_nsec) / 1000000;
    // Also keeps a negative value from poll, which would take it as a wait without limit.
    if (ms <= 0) return 0;
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, ms > 0x7fffffff ? 0x7fffffff : static_cast<int>(ms));
    // A signal interrupted the wait; the loop works out the remaining time afresh, so signals do
    // not extend it.
    if (n < 0 && errno == EINTR) continue;
    return n;
  }
}

// The alert the server sent, when the first error OpenSSL queued is the
// receipt of one (its reason is SSL_AD_REASON_OFFSET + the alert), else -1.
int ReceivedAlert() {
  unsigned long e = ERR_peek_error();
  if (e == 0 || ERR_GET_LIB(e) != ERR_LIB_SSL) return -1;
  int reason = ERR_GET_REASON(e);
  return reason > SSL_AD_REASON_OFFSET && reason < SSL_AD_REASON_OFFSET + 256
             ? reason - SSL_AD_REASON_OFFSET
             : -1;
}

// A server's refusal of this client, from the alert it sent (RFC 8446
// section 6.2): the code and the reason; 0 for alerts of other kinds.
int RefusalAlert(int alert, std::string* why) {
  switch (alert) {
    case SSL_AD_CERTIFICATE_REQUIRED:
      *why = "the server requires a client certificate (TLS alert \"certificate required\")";
      return VOR_ERROR_NO_CERTIFICATE;
    case SSL_AD_BAD_CERTIFICATE:
    case SSL_AD_UNSUPPORTED_CERTIFICATE:
    case SSL_AD_CERTIFICATE_REVOKED:
    case SSL_AD_CERTIFICATE_EXPIRED:
    case SSL_AD_CERTIFICATE_UNKNOWN:
      *why = std::string("the server refused the client certificate (TLS alert \"") +
             SSL_alert_desc_string_long(alert) + "\")";
      return VOR_ERROR_BAD_CERTIFICATE;
    case SSL_AD_UNKNOWN_CA:
      *why =
          "the server does not know the issuer of the client certificate (TLS alert \"unknown "
          "CA\")";
      return VOR_ERROR_BAD_CERTIFICATE;
    case SSL_AD_ACCESS_DENIED:
      *why = "the server denied this client access (TLS alert \"access denied\")";
      return VOR_ERROR_PERMISSION_DENIED;
    default:
      return 0;
  }
}

// A server that asked for a client certificate, got none and closed the
// connection before sending anything refused this client, alert or not
// (a TLS 1.3 server checks the certificate only after the client finished
// its handshake).  The code and reason, or 0.
int RefusalByClose(const Conn* c, std::string* why) {
  if (!c->certificate_asked_none_sent || c->data_received) return 0;
  *why =
      "the server requires a client certificate: it asked for one, none was presented, and it "
      "closed the connection";
  return VOR_ERROR_NO_CERTIFICATE;
}

// After a write failed: a server that refused this client has said why in
// an alert before it went away, and the alert may still wait in the socket.
// Reads what is there without blocking; the refusal's code (kept on the
// connection), or 0.
int PendingRefusal(Conn* c) {
  int flags = fcntl(c->fd, F_GETFL);
  bool restore = flags >= 0 && (flags & O_NONBLOCK) == 0;
  if (restore) (void)fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
  char byte;
  int n = SSL_read(c->ssl, &byte, 1);
  std::string why;
  int err = n <= 0 ? SSL_get_error(c->ssl, n) : SSL_ERROR_NONE;
  int code = err == SSL_ERROR_SSL ? RefusalAlert(ReceivedAlert(), &why) : 0;
  if (code == 0 && err != SSL_ERROR_NONE && err != SSL_ERROR_WANT_READ) {
    code = RefusalByClose(c, &why);
  }
  ERR_clear_error();
  if (restore) (void)fcntl(c->fd, F_SETFL, flags);
  if (code != 0) {
    c->refused = code;
    c->refusal = why;
    c->error = why;
  }
  return code;
}

int HandshakeFailure(Conn* c, int ssl_error, bool timed_out) {
  long vr = SSL_get_verify_result(c->ssl);
  if (vr != X509_V_OK || c->verify_error != X509_V_OK) {
    int e = c->verify_error != X509_V_OK ? c->verify_error : static_cast<int>(vr);
    std::string subject;
    if (!c->presented.empty()) {
      size_t d = c->verify_depth > 0 ? static_cast<size_t>(c->verify_depth) : 0;
      if (d < c->presented.size()) subject = NameText(X509_get_subject_name(c->presented[d].get()));
    }
    ERR_clear_error();
    if (IsNameMismatch(e)) {
      std::string expected = "\"" + c->peer_name + "\"";
      if (!c->peer_srv_name.empty()) expected += " or \"" + c->peer_srv_name + "\"";
      std::string presented = c->presented.empty() ? std::string("nothing")
                                                   : PresentedIdentities(c->presented[0].get());
      return Fail(&c->error, VOR_ERROR_BAD_PEER,
                  "the server certificate is not issued for " + expected + ": it names " +
                      presented + " (" + X509_verify_cert_error_string(e) + "; subject " + subject +
                      ")");
    }
    return Fail(&c->error, VOR_ERROR_BAD_CERT,
                std::string("the server certificate chain does not verify: ") +
                    X509_verify_cert_error_string(e) + " (depth " +
                    std::to_string(c->verify_depth) + ", subject " + subject + ")");
  }
  if (timed_out) {
    ERR_clear_error();
    int t = c->timeout > 0 ? c->timeout : c->env->timeout;
    return Fail(&c->error, VOR_ERROR_IO,
                "the TLS handshake did not finish within " + std::to_string(t) + " s");
  }
  std::string refusal;
  if (int code = RefusalAlert(ReceivedAlert(), &refusal)) {
    ERR_clear_error();
    return Fail(&c->error, code, refusal);
  }
  std::string why = OpenSslError();
  if ((ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN ||
       ssl_error == SSL_ERROR_SSL) &&
      RefusalByClose(c, &refusal) != 0) {
    return Fail(&c->error, VOR_ERROR_NO_CERTIFICATE, refusal + " during the TLS handshake");
  }
  if (ssl_error == SSL_ERROR_SYSCALL || ssl_error == SSL_ERROR_ZERO_RETURN) {
    return Fail(&c->error, VOR_ERROR_SOCKET_CLOSED,
                "the server closed the connection during the TLS handshake" +
                    (why.empty() ? std::string() : ": " + why));
  }
  return Fail(&c->error, VOR_ERROR_BAD_MESSAGE, "the TLS handshake failed: " + why);
}

int Handshake(Conn* c) {
  if (c->fd < 0) return Fail(&c->error, VOR_INVALID_STATE, "no socket was set (attribute 300)");
  if (c->peer_name.empty() && c->verify) {
    return Fail(&c->error, VOR_ERROR_BAD_PEER, "no server name to verify was set (attribute 220)");
  }
  Env* e = c->env;
  c->ssl = SSL_new(e->ctx);
  if (c->ssl == nullptr) {
    return Fail(&c->error, VOR_INSUFFICIENT_STORAGE, "cannot make the TLS connection");
  }
  SSL_set_ex_data(c->ssl, g_conn_index, c);
  if (!c->verify) {
    SSL_set_verify(c->ssl, SSL_VERIFY_PEER, AcceptingVerifyCallback);
    if (!c->peer_name.empty()) (void)SSL_set_tlsext_host_name(c->ssl, c->peer_name.c_str());
  } else if (!SetPeerName(c->ssl, c->peer_name)) {
    return Fail(&c->error, VOR_ERROR_BAD_PEER,
                "cannot use the server name \"" + c->peer_name + "\"");
  }
  if (!c->ciphers.empty()) {
    std::string t12, t13, bad;
    if (!vor7ssl::CipherListToOpenSsl(c->ciphers, &t12, &t13, &bad) ||
        (!t12.empty() && SSL_set_cipher_list(c->ssl, t12.c_str()) != 1) ||
        SSL_set_ciphersuites(c->ssl, t13.c_str()) != 1) {
      ERR_clear_error();
      return Fail(&c->error, VOR_ERROR_BAD_V3_CIPHER, "unknown cipher code \"" + bad + "\"");
    }
    if (t12.empty()) SSL_set_min_proto_version(c->ssl, TLS1_3_VERSION);
    if (t13.empty()) SSL_set_max_proto_version(c->ssl, TLS1_2_VERSION);
  }
  const std::string& label = c->label_set ? c->label : e->label;
  if (!label.empty()) {
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    if (!ClientKey(e, label, &cert, &key) ||
        SSL_use_cert_and_key(c->ssl, cert, key, nullptr, 1) != 1) {
      ERR_clear_error();
      return Fail(&c->error, VOR_ERROR_BAD_KEYFILE_LABEL,
                  "cannot use the client certificate \"" + label + "\"");
    }
  }
  if (SSL_set_fd(c->ssl, c->fd) != 1) {
    return Fail(&c->error, VOR_ERROR_IO, "cannot use socket " + std::to_string(c->fd));
  }
  int flags = fcntl(c->fd, F_GETFL);
  if (flags < 0)
    return Fail(&c->error, VOR_ERROR_IO, "socket " + std::to_string(c->fd) + " is bad");
  // Non-blocking while the handshake runs, so that the time-out holds
  // however the server behaves; the caller's mode is restored afterwards.
  (void)fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
  int t = c->timeout > 0 ? c->timeout : e->timeout;
  struct timespec deadline;
  clock_gettime(CLOCK_MONOTONIC, &deadline);
  deadline.tv_sec += t;
  int rc = 0;
  SigpipeGuard no_sigpipe;
  for (;;) {
    int r = SSL_connect(c->ssl);
    if (r == 1) break;
    int err = SSL_get_error(c->ssl, r);
    short ev = err == SSL_ERROR_WANT_READ ? POLLIN : err == SSL_ERROR_WANT_WRITE ? POLLOUT : 0;
    if (ev == 0) {
      rc = HandshakeFailure(c, err, false);
      break;
    }
    int n = WaitFor(c->fd, ev, deadline);
    if (n <= 0) {
      rc = HandshakeFailure(c, err, n == 0);
      break;
    }
  }
  (void)fcntl(c->fd, F_SETFL, flags);
  if (rc != 0) return rc;
  const SSL_CIPHER* cipher = SSL_get_current_cipher(c->ssl);
  c->cipher_code = cipher != nullptr ? vor7ssl::CipherCode(SSL_CIPHER_get_protocol_id(cipher)) : "";
  c->protocol = SSL_get_version(c->ssl);
  c->handshaken = true;
  c->error.clear();
  return 0;
}

// Waits (without a time limit; the socket is the caller's, in its mode)
// until OpenSSL can go on after a WANT_READ / WANT_WRITE.
bool WaitToRetry(int fd, int err) {
  struct pollfd p = {fd, static_cast<short>(err == SSL_ERROR_WANT_WRITE ? POLLOUT : POLLIN), 0};
  for (;;) {
    int n = poll(&p, 1, -1);
    if (n < 0 && errno == EINTR) continue;
    return n > 0;
  }
}

int BuildInfo(Conn* c) {
  // Each call starts afresh, so a list handed out earlier for this connection is no longer valid.
  c->info_strings.clear();
  c->info.clear();
  if (c->presented.empty()) {
    return Fail(&c->error, VOR_CERTIFICATE_NOT_AVAILABLE, "the server presented no certificate");
  }
  for (size_t i = 0; i < c->presented.size(); ++i) {
    // The alternative names are listed for the server's own certificate alone. With three
    // certificates presented the list has 8 + 6 + 6 elements, then the verdict and the end mark,
    // 22 in all.
    AddCertElems(&c->info_strings, &c->info, c->presented[i].get(), i == 0);
  }
  std::string verdict = "ok";
  if (c->verify_error != X509_V_OK) {
    verdict = std::string(X509_verify_cert_error_string(c->verify_error)) + " (depth " +
              std::to_string(c->verify_depth) + ")";
  }
  AddElem(&c->info_strings, &c->info, VOR_CERT_VERIFY, verdict);
  // The caller gets no count; an element with id 0 and a null pointer ends the list.
  c->info.push_back({0, nullptr, 0});
  return 0;
}

int SetBuffer(void* h, int attr, const std::string& v) {
  if (Env* e = AsEnv(h)) {
    if (e->initialised && attr != VOR_KEYRING_LABEL) {
      return Fail(&e->error, VOR_INVALID_STATE, "the environment is initialised already");
    }
    switch (attr) {
      case VOR_KEYRING_FILE:
        e->keydb_file = v;
        return 0;
      case VOR_KEYRING_PW:
        Wipe(&e->keydb_pw);
        e->keydb_pw = v;
        return 0;
      case VOR_KEYRING_LABEL:
        if (e->initialised && !v.empty() && !HasLabel(e, v)) {
          return Fail(&e->error, VOR_ERROR_BAD_KEYFILE_LABEL,
                      "no client certificate \"" + v + "\"");
        }
        e->label = v;
        return 0;
      case VOR_KEYRING_STASH:
        e->stash_file = v;
        return 0;
      case VOR_V3_CIPHER_SPECS: {
        std::string a, b, bad;
        if (!v.empty() && !vor7ssl::CipherListToOpenSsl(v, &a, &b, &bad)) {
          return Fail(&e->error, VOR_ERROR_BAD_V3_CIPHER, "unknown cipher code \"" + bad + "\"");
        }
        e->ciphers = v;
        return 0;
      }
      case VOR_PKCS11_DRIVER_PATH:
        e->pkcs11_driver = v;
        return 0;
      case VOR_PKCS11_TOKEN_LABEL:
        e->pkcs11_token = v;
        return 0;
      case VOR_PKCS11_TOKEN_PWD:
        Wipe(&e->pkcs11_pw);
        e->pkcs11_pw = v;
        return 0;
      case VOR_CA_CERT_FILE:
        e->ca_file = v;
        return 0;
      case VOR_CA_CERT_DIR:
        e->ca_dir = v;
        return 0;
      case VOR_CLIENT_CERT_FILE:
        e->cert_file = v;
        return 0;
      case VOR_CLIENT_KEY_FILE:
        e->key_file = v;
        return 0;
      default:
        return Fail(&e->error, VOR_ATTRIBUTE_INVALID_ID, "attribute " + std::to_string(attr));
    }
  }
  if (Conn* c = AsConn(h)) {
    if (c->ssl != nullptr) return Fail(&c->error, VOR_INVALID_STATE, "the handshake has run");
    switch (attr) {
      case VOR_KEYRING_LABEL:
        if (!v.empty() && !HasLabel(c->env, v)) {
          return Fail(&c->error, VOR_ERROR_BAD_KEYFILE_LABEL,
                      "the key database has no client certificate labelled \"" + v + "\"");
        }
        c->label = v;
        c->label_set = true;
        return 0;
      case VOR_V3_CIPHER_SPECS: {
        std::string a, b, bad;
        if (!v.empty() && !vor7ssl::CipherListToOpenSsl(v, &a, &b, &bad)) {
          return Fail(&c->error, VOR_ERROR_BAD_V3_CIPHER, "unknown cipher code \"" + bad + "\"");
        }
        c->ciphers = v;
        return 0;
      }
      case VOR_PEER_NAME:
        c->peer_name = v;
        return 0;
      case VOR_PEER_SRV_NAME:
        c->peer_srv_name = v;
        return 0;
      default:
        return Fail(&c->error, VOR_ATTRIBUTE_INVALID_ID, "attribute " + std::to_string(attr));
    }
  }
  return VOR_INVALID_HANDLE;
}

}  // namespace

extern "C" {

int vor_environment_open(void** env) {
  if (env == nullptr) return VOR_INVALID_HANDLE;
  // The slot is process-wide, so it is registered once however many environments are opened, also
  // when threads open them at the same time.
  CRYPTO_THREAD_run_once(&g_once, InitIndex);
  if (g_conn_index < 0) return VOR_INTERNAL_ERROR;
  *env = new (std::nothrow) Env;
  return *env != nullptr ? 0 : VOR_INSUFFICIENT_STORAGE;
}

int vor_environment_init(void* env) {
  Env* e = AsEnv(env);
  if (e == nullptr) return VOR_INVALID_HANDLE;
  // C callers cannot handle C++ exceptions, so running out of memory is turned into a return code
  // at this boundary.
  try {
    return EnvInit(e);
  } catch (const std::bad_alloc&) {
    // Memory may have run out before KeyDbPassword took the password, which would then still be
    // here.
    Wipe(&e->keydb_pw);
    return VOR_INSUFFICIENT_STORAGE;
  }
}

// The connections must be closed first, since they point to this object. The TLS context goes
// before the provider and the library context it was made from.
int vor_environment_close(void** env) {
  if (env == nullptr) return VOR_INVALID_HANDLE;
  Env* e = AsEnv(*env);
  if (e == nullptr) return VOR_INVALID_HANDLE;
  SSL_CTX_free(e->ctx);
  e->token.reset();
  if (e->fips_provider != nullptr) OSSL_PROVIDER_unload(e->fips_provider);
  OSSL_LIB_CTX_free(e->libctx);
  // A string's destructor releases its memory without clearing it, so the passwords are
  // overwritten beforehand.
  Wipe(&e->keydb_pw);
  Wipe(&e->pkcs11_pw);
  e->magic = 0;
  delete e;
  *env = nullptr;
  return 0;
}

// The connection copies nothing from the environment. A label or time-out changed there before the
// handshake therefore still applies, unless the connection has its own.
int vor_secure_soc_open(void* env, void** conn) {
  Env* e = AsEnv(env);
  if (e == nullptr || conn == nullptr) return VOR_INVALID_HANDLE;
  if (!e->initialised)
    return Fail(&e->error, VOR_INVALID_STATE, "the environment is not initialised");
  Conn* c = new (std::nothrow) Conn;
  if (c == nullptr) return VOR_INSUFFICIENT_STORAGE;
  c->env = e;
  *conn = c;
  return 0;
}

int vor_secure_soc_init(void* conn) {
  Conn* c = AsConn(conn);
  if (c == nullptr) return VOR_INVALID_HANDLE;
  if (c->ssl != nullptr) return Fail(&c->error, VOR_INVALID_STATE, "the handshake has run");
  try {
    return Handshake(c);
  } catch (const std::bad_alloc&) {
    return VOR_INSUFFICIENT_STORAGE;
  }
}

int vor_secure_soc_read(void* conn, char* buf, int len, int* count) {
  Conn* c = AsConn(conn);
  if (c == nullptr || count == nullptr) return VOR_INVALID_HANDLE;
  *count = 0;
  if (!c->handshaken) return VOR_INVALID_STATE;
  if (c->refused != 0) return Fail(&c->error, c->refused, c->refusal);
  if (buf == nullptr || len <= 0) return VOR_INVALID_BUFFER_SIZE;
  SigpipeGuard no_sigpipe;
  // The socket is read without blocking: a server that stalls inside a
  // record must not hold the caller past its deadline.  With nothing to
  // give yet, the read ends with a count of 0; the caller waits for the
  // socket under its own deadline and calls again.
  int flags = fcntl(c->fd, F_GETFL);
  bool restore = flags >= 0 && (flags & O_NONBLOCK) == 0;
  if (restore) (void)fcntl(c->fd, F_SETFL, flags | O_NONBLOCK);
  int total = 0;
  int rc = 0;
  while (total < len) {
    int n = SSL_read(c->ssl, buf + total, len - total);
    if (n > 0) {
      c->data_received = true;
      total += n;
      // Take what is decrypted already; the socket may show nothing more.
      if (SSL_pending(c->ssl) > 0) continue;
      break;
    }
    int err = SSL_get_error(c->ssl, n);
    if (total > 0) break;
    if (err == SSL_ERROR_WANT_READ) {
      ERR_clear_error();
      break;  // a count of 0: nothing whole to give yet
    }
    if (err == SSL_ERROR_WANT_WRITE && WaitToRetry(c->fd, err)) continue;
    std::string refusal;
    if (int code = err == SSL_ERROR_SSL ? RefusalAlert(ReceivedAlert(), &refusal) : 0) {
      // The server refused this client after the handshake (TLS 1.3 checks
      // the client's certificate once the client has finished).
      c->refused = code;
      c->refusal = refusal;
      c->error = refusal;
      rc = code;
    } else if (int closed = RefusalByClose(c, &refusal)) {
      c->refused = closed;
      c->refusal = refusal;
      c->error = refusal;
      rc = closed;
    } else {
      c->error = err == SSL_ERROR_ZERO_RETURN ? "the server closed the connection"
                                              : "read failed: " + OpenSslError();
      rc = VOR_ERROR_IO;
    }
    ERR_clear_error();
    break;
  }
  if (restore) (void)fcntl(c->fd, F_SETFL, flags);
  if (rc != 0) return rc;
  *count = total;
  return 0;
}

int vor_secure_soc_write(void* conn, char* buf, int len, int* count) {
  Conn* c = AsConn(conn);
  if (c == nullptr || count == nullptr) return VOR_INVALID_HANDLE;
  *count = 0;
  if (!c->handshaken) return VOR_INVALID_STATE;
  if (c->refused != 0) return Fail(&c->error, c->refused, c->refusal);
  if (buf == nullptr || len < 0) return VOR_INVALID_BUFFER_SIZE;
  if (len == 0) return 0;
  SigpipeGuard no_sigpipe;
  int n = SSL_write(c->ssl, buf, len);
  if (n > 0) {
    *count = n;
    return 0;
  }
  int err = SSL_get_error(c->ssl, n);
  if (err == SSL_ERROR_WANT_WRITE || err == SSL_ERROR_WANT_READ) return 0;  // call again
  c->error = "write failed: " + OpenSslError();
  ERR_clear_error();
  // A server that refused this client said why in an alert and went away;
  // the alert is still in the socket.
  if (int code = PendingRefusal(c)) return code;
  return err == SSL_ERROR_ZERO_RETURN ? VOR_ERROR_SOCKET_CLOSED : VOR_ERROR_IO;
}

int vor_secure_soc_close(void** conn) {
  if (conn == nullptr) return VOR_INVALID_HANDLE;
  Conn* c = AsConn(*conn);
  if (c == nullptr) return VOR_INVALID_HANDLE;
  if (c->ssl != nullptr) {
    // One close_notify, not waited for: the socket closes right after.
    if (c->handshaken) {
      SigpipeGuard no_sigpipe;
      (void)SSL_shutdown(c->ssl);
    }
    SSL_free(c->ssl);
    // A failed shutdown may leave errors in the thread's queue, where they would disturb the next
    // connection.
    ERR_clear_error();
  }
  c->magic = 0;
  delete c;
  *conn = nullptr;
  return 0;
}

int vor_attribute_set_numeric_value(void* handle, int attribute, int value) {
  Env* e = AsEnv(handle);
  Conn* c = AsConn(handle);
  if (e == nullptr && c == nullptr) return VOR_INVALID_HANDLE;
  std::string* err = e != nullptr ? &e->error : &c->error;
  switch (attribute) {
    case VOR_FD:
      if (c == nullptr || value < 0)
        return Fail(err, VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE, "socket");
      c->fd = value;
      return 0;
    case VOR_HANDSHAKE_TIMEOUT:
      if (value <= 0 || value > kMaxHandshakeTimeout) {
        return Fail(err, VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE,
                    "handshake time-out " + std::to_string(value));
      }
      (e != nullptr ? e->timeout : c->timeout) = value;
      return 0;
    case VOR_V2_SESSION_TIMEOUT:
    case VOR_V3_SESSION_TIMEOUT:
      // TLS sessions are not cached: each connection makes a full handshake.
      return value >= 0 ? 0 : Fail(err, VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE, "cache size");
    case VOR_DEFAULT_TRUST:
      if (e == nullptr || (value != 0 && value != 1)) {
        return Fail(err, VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE,
                    "default trust is 0 or 1, per environment");
      }
      if (e->initialised) return Fail(err, VOR_INVALID_STATE, "the environment is initialised");
      e->want_default_trust = value == 1;
      return 0;
    case VOR_VERIFY_SERVER:
      if (c == nullptr || (value != 0 && value != 1)) {
        return Fail(err, VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE,
                    "verification is 0 or 1, per connection");
      }
      if (c->ssl != nullptr) return Fail(err, VOR_INVALID_STATE, "the handshake has run");
      c->verify = value == 1;
      return 0;
    default:
      return Fail(err, VOR_ATTRIBUTE_INVALID_ID, "attribute " + std::to_string(attribute));
  }
}

int vor_attribute_get_numeric_value(void* handle, int attribute, int* value) {
  if (value == nullptr) return VOR_INVALID_BUFFER_SIZE;
  Env* e = AsEnv(handle);
  Conn* c = AsConn(handle);
  if (e == nullptr && c == nullptr) return VOR_INVALID_HANDLE;
  switch (attribute) {
    case VOR_FD:
      if (c == nullptr) return VOR_ATTRIBUTE_INVALID_ID;
      *value = c->fd;
      return 0;
    // A connection reports the value its handshake would use: its own, or the environment's when
    // none is set.
    case VOR_HANDSHAKE_TIMEOUT:
      *value = e != nullptr ? e->timeout : (c->timeout > 0 ? c->timeout : c->env->timeout);
      return 0;
    // These bytes are decrypted already and do not make the socket readable, so a caller should
    // ask for them before waiting in poll.
    case VOR_PENDING_BYTES:
      if (c == nullptr) return VOR_ATTRIBUTE_INVALID_ID;
      *value = c->ssl != nullptr && c->handshaken ? SSL_pending(c->ssl) : 0;
      return 0;
    default:
      return VOR_ATTRIBUTE_INVALID_ID;
  }
}

int vor_attribute_set_enum(void* handle, int attribute, int value) {
  Env* e = AsEnv(handle);
  Conn* c = AsConn(handle);
  if (e == nullptr && c == nullptr) return VOR_INVALID_HANDLE;
  std::string* err = e != nullptr ? &e->error : &c->error;
  switch (attribute) {
    case VOR_PROTOCOL_SSLV2:
      // SSL 2 (and 3, and TLS below 1.2) is never spoken.
      return value == VOR_PROTOCOL_SSLV2_OFF
                 ? 0
                 : Fail(err, VOR_ATTRIBUTE_INVALID_ENUMERATION, "SSL version 2 cannot be enabled");
    case VOR_SESSION_TYPE:
      return value == VOR_CLIENT_SESSION
                 ? 0
                 : Fail(err, VOR_ATTRIBUTE_INVALID_ENUMERATION, "only client sessions are served");
    case VOR_CRYPTO_BASE:
      return value == VOR_BASE_CRYPTO_ICC
                 ? 0
                 : Fail(err, VOR_ATTRIBUTE_INVALID_ENUMERATION, "crypto base");
    case VOR_FIPS_MODE_PROCESSING:
    case VOR_SSL_FIPS_MODE_PROCESSING: {
      bool on = value == (attribute == VOR_FIPS_MODE_PROCESSING ? VOR_FIPS_MODE_PROCESSING_ON
                                                                : VOR_SSL_FIPS_MODE_PROCESSING_ON);
      // Switching off is accepted for the crypto-level attribute only; the SSL-level one takes no
      // value but its ON.
      if (!on &&
          !(attribute == VOR_FIPS_MODE_PROCESSING && value == VOR_FIPS_MODE_PROCESSING_OFF)) {
        return Fail(err, VOR_ATTRIBUTE_INVALID_ENUMERATION, "FIPS mode value");
      }
      if (e == nullptr) return Fail(err, VOR_ATTRIBUTE_INVALID_ID, "FIPS mode is per environment");
      // The choice of provider is built into the TLS context and cannot be changed afterwards.
      if (e->initialised) return Fail(err, VOR_INVALID_STATE, "the environment is initialised");
      if (on && !FipsAvailable(e)) {
        // Never run in normal mode while FIPS processing was asked for.
        return Fail(err, VOR_API_NOT_AVAILABLE,
                    "FIPS processing was asked for, but this OpenSSL installation has no FIPS "
                    "provider");
      }
      (attribute == VOR_FIPS_MODE_PROCESSING ? e->fips_crypto : e->fips_ssl) = on;
      return 0;
    }
    default:
      return Fail(err, VOR_ATTRIBUTE_INVALID_ID, "attribute " + std::to_string(attribute));
  }
}

int vor_attribute_get_enum(void* handle, int attribute, int* value) {
  Env* e = AsEnv(handle);
  // These settings are kept per environment, so a connection answers with those of its own.
  if (e == nullptr) e = AsConn(handle) != nullptr ? AsConn(handle)->env : nullptr;
  if (e == nullptr) return VOR_INVALID_HANDLE;
  if (value == nullptr) return VOR_INVALID_BUFFER_SIZE;
  switch (attribute) {
    case VOR_PROTOCOL_SSLV2:
      *value = VOR_PROTOCOL_SSLV2_OFF;
      return 0;
    case VOR_SESSION_TYPE:
      *value = VOR_CLIENT_SESSION;
      return 0;
    case VOR_FIPS_MODE_PROCESSING:
      *value = e->fips_crypto ? VOR_FIPS_MODE_PROCESSING_ON : VOR_FIPS_MODE_PROCESSING_OFF;
      return 0;
    default:
      return VOR_ATTRIBUTE_INVALID_ID;
  }
}

int vor_attribute_set_buffer(void* handle, int attribute, const char* value, int length) {
  if (AsEnv(handle) == nullptr && AsConn(handle) == nullptr) return VOR_INVALID_HANDLE;
  if (value == nullptr || length < 0) return VOR_ATTRIBUTE_INVALID_LENGTH;
  try {
    // A length of 0 means that value ends with a NUL; otherwise exactly that many bytes count, so
    // "abc" with length 2 sets "ab". An empty string with length 0 clears a setting.
    std::string v =
        length == 0 ? std::string(value) : std::string(value, static_cast<size_t>(length));
    int rc = SetBuffer(handle, attribute, v);
    // The value may be a password, and SetBuffer has stored its own copy.
    Wipe(&v);
    return rc;
  } catch (const std::bad_alloc&) {
    return VOR_INSUFFICIENT_STORAGE;
  }
}

int vor_attribute_get_buffer(void* handle, int attribute, char** value, int* length) {
  if (value == nullptr || length == nullptr) return VOR_INVALID_BUFFER_SIZE;
  const std::string* s = nullptr;
  if (Env* e = AsEnv(handle)) {
    switch (attribute) {
      case VOR_KEYRING_FILE:
        s = &e->keydb_file;
        break;
      case VOR_KEYRING_LABEL:
        s = &e->label;
        break;
      case VOR_KEYRING_STASH:
        s = &e->stash_file;
        break;
      case VOR_V3_CIPHER_SPECS:
        s = &e->ciphers;
        break;
      case VOR_LAST_ERROR_TEXT:
        s = &e->error;
        break;
      case VOR_CA_CERT_FILE:
        s = &e->ca_file;
        break;
      case VOR_CA_CERT_DIR:
        s = &e->ca_dir;
        break;
      case VOR_CLIENT_CERT_FILE:
        s = &e->cert_file;
        break;
      case VOR_CLIENT_KEY_FILE:
        s = &e->key_file;
        break;
      default:
        return VOR_ATTRIBUTE_INVALID_ID;
    }
  } else if (Conn* c = AsConn(handle)) {
    switch (attribute) {
      case VOR_KEYRING_FILE:
        s = &c->env->keydb_file;
        break;
      case VOR_KEYRING_LABEL:
        s = c->label_set ? &c->label : &c->env->label;
        break;
      case VOR_V3_CIPHER_SPECS:
        s = c->ciphers.empty() ? &c->env->ciphers : &c->ciphers;
        break;
      case VOR_CONNECT_CIPHER:
        if (!c->handshaken) return VOR_INVALID_STATE;
        s = &c->cipher_code;
        break;
      case VOR_CONNECT_PROTOCOL:
        if (!c->handshaken) return VOR_INVALID_STATE;
        s = &c->protocol;
        break;
      case VOR_PEER_NAME:
        s = &c->peer_name;
        break;
      case VOR_PEER_SRV_NAME:
        s = &c->peer_srv_name;
        break;
      case VOR_LAST_ERROR_TEXT:
        s = &c->error;
        break;
      default:
        return VOR_ATTRIBUTE_INVALID_ID;
    }
  } else {
    return VOR_INVALID_HANDLE;
  }
  *value = const_cast<char*>(s->c_str());
  *length = static_cast<int>(s->size());
  return 0;
}

// Works after a failed handshake too, to show what the server sent. The list belongs to the
// connection and is replaced by the next call.
int vor_attribute_get_cert_info(void* conn, int attribute, vor_cert_data_elem** list) {
  Conn* c = AsConn(conn);
  if (c == nullptr) return VOR_INVALID_HANDLE;
  if (list == nullptr) return VOR_INVALID_BUFFER_SIZE;
  if (attribute != VOR_PARTNER_CERT_INFO) return VOR_ATTRIBUTE_INVALID_ID;
  try {
    int rc = BuildInfo(c);
    if (rc != 0) return rc;
  } catch (const std::bad_alloc&) {
    return VOR_INSUFFICIENT_STORAGE;
  }
  *list = c->info.data();
  return 0;
}

int vor_attribute_set_callback(void* handle, int attribute, void* callback) {
  (void)attribute;
  (void)callback;
  // No callback is supported, whatever the attribute; a valid handle only changes which error is
  // returned.
  if (AsEnv(handle) == nullptr && AsConn(handle) == nullptr) return VOR_INVALID_HANDLE;
  return VOR_API_NOT_AVAILABLE;
}

int vor_get_cert_by_label(void* env, const char* label, vor_cert_data_elem** list) {
  Env* e = AsEnv(env);
  if (e == nullptr) return VOR_INVALID_HANDLE;
  if (label == nullptr || list == nullptr) return VOR_INVALID_BUFFER_SIZE;
  if (!e->initialised) return VOR_INVALID_STATE;
  X509* cert = nullptr;
  EVP_PKEY* key = nullptr;
  if (!ClientKey(e, label, &cert, &key)) return VOR_KEY_LABEL_NOT_FOUND;
  try {
    // The list is kept in the environment, so the next call replaces it. Strings and elements are
    // cleared together, as the elements point into the strings.
    e->label_strings.clear();
    e->label_info.clear();
    AddCertElems(&e->label_strings, &e->label_info, cert, true);
    e->label_info.push_back({0, nullptr, 0});
  } catch (const std::bad_alloc&) {
    return VOR_INSUFFICIENT_STORAGE;
  }
  *list = e->label_info.data();
  return 0;
}

}  // extern "C"
