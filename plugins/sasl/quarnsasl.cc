// libquarnsasl.so: a SASL plug-in of the LDAP library on Cyrus SASL.
//
// It drives any client mechanism that libsasl2 provides (EXTERNAL, PLAIN,
// DIGEST-MD5, SCRAM-SHA-*, GSSAPI, ...) over the library's own bind calls,
// which the parameter block hands over (lpb_api).  A configuration line
// names it for each mechanism:
//
//   plugin sasl SCRAM-SHA-256 /usr/lib/quarn/libquarnsasl.so ldap_plugin_init realm=EXAMPLE
//
// Words of the line (all optional):
//   authzid=ID   authorisation identity to ask for (default: none)
//   realm=NAME   realm (default: the first one the server offers)
//   service=NAME service name (default "ldap")
//   host=NAME    server host name for the mechanism (default: the session's
//                host, without port)
//
// The bind DN of ldap_sasl_bind_s is the authentication identity and the
// credentials are the password.  No security layer is negotiated: integrity
// and confidentiality come from TLS.
//
// Thread-safety: libsasl2 is initialised once, with pthread mutexes; every
// bind has its own SASL connection.
#include <pthread.h>
#include <sasl/sasl.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <string>

#include "ldap.h"
#include "ldap_plugin.h"

#define QUARN_SASL_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

// Status values behind LDAP_PLUGIN_GSS_STATUS: how many status values the
// plug-in reports for the last bind.
constexpr int kStatusNone = 0;      // success
constexpr int kStatusLdap = 1;      // the LDAP result code only
constexpr int kStatusWithSasl = 2;  // also a Cyrus SASL code under 210

// Bind requests one bind may take.
constexpr int kMaxRounds = 16;

void wipe(void* p, size_t n) {
  if (p == nullptr) return;
  volatile unsigned char* v = static_cast<volatile unsigned char*>(p);
  while (n-- > 0) *v++ = 0;
}

// ---- libsasl2 set-up ---------------------------------------------------------

void* mutex_alloc() {
  auto* m = static_cast<pthread_mutex_t*>(malloc(sizeof(pthread_mutex_t)));
  if (m != nullptr && pthread_mutex_init(m, nullptr) != 0) {
    free(m);
    return nullptr;
  }
  return m;
}
int mutex_lock(void* m) {
  return pthread_mutex_lock(static_cast<pthread_mutex_t*>(m)) == 0 ? 0 : -1;
}
int mutex_unlock(void* m) {
  return pthread_mutex_unlock(static_cast<pthread_mutex_t*>(m)) == 0 ? 0 : -1;
}
void mutex_free(void* m) {
  if (m == nullptr) return;
  pthread_mutex_destroy(static_cast<pthread_mutex_t*>(m));
  free(m);
}

pthread_once_t g_sasl_once = PTHREAD_ONCE_INIT;
int g_sasl_init_rc = SASL_FAIL;

void init_sasl() {
  sasl_set_mutex(mutex_alloc, mutex_lock, mutex_unlock, mutex_free);
  g_sasl_init_rc = sasl_client_init(nullptr);
}

// ---- One bind ----------------------------------------------------------------

struct Bind {
  const struct ldap_plugin_api* api = nullptr;
  LDAP* ld = nullptr;
  std::string mechanism;
  std::string authcid;
  std::string authzid;
  std::string realm;
  std::string service = "ldap";
  std::string host;
  const struct berval* password = nullptr;
  sasl_secret_t* secret = nullptr;  // copy of the password for libsasl2
  size_t secret_size = 0;
  LDAPControl** sctrls = nullptr;
  LDAPControl** cctrls = nullptr;
  int* status = nullptr;
  int sasl_code = SASL_OK;  // the failing libsasl2 result, for 210

  ~Bind() {
    if (secret != nullptr) {
      wipe(secret, secret_size);
      free(secret);
    }
  }

  void Trace(const char* format, const char* a = "", const char* b = "") const {
    if (api != nullptr && api->lpa_trace != nullptr) api->lpa_trace(format, a, b);
  }
};

int get_simple(void* context, int id, const char** result, unsigned* len) {
  auto* b = static_cast<Bind*>(context);
  const std::string* value = nullptr;
  if (id == SASL_CB_AUTHNAME) {
    value = &b->authcid;
  } else if (id == SASL_CB_USER) {
    value = &b->authzid;
  } else {
    return SASL_BADPARAM;
  }
  *result = value->c_str();
  if (len != nullptr) *len = static_cast<unsigned>(value->size());
  return SASL_OK;
}

int get_secret(sasl_conn_t*, void* context, int id, sasl_secret_t** psecret) {
  auto* b = static_cast<Bind*>(context);
  if (id != SASL_CB_PASS || psecret == nullptr) return SASL_BADPARAM;
  if (b->secret == nullptr) {
    size_t n = b->password != nullptr && b->password->bv_val != nullptr ? b->password->bv_len : 0;
    b->secret_size = sizeof(sasl_secret_t) + n;
    b->secret = static_cast<sasl_secret_t*>(calloc(1, b->secret_size));
    if (b->secret == nullptr) return SASL_NOMEM;
    b->secret->len = n;
    if (n > 0) memcpy(b->secret->data, b->password->bv_val, n);
  }
  *psecret = b->secret;
  return SASL_OK;
}

int get_realm(void* context, int, const char** availrealms, const char** result) {
  auto* b = static_cast<Bind*>(context);
  if (!b->realm.empty()) {
    *result = b->realm.c_str();
  } else if (availrealms != nullptr && availrealms[0] != nullptr) {
    *result = availrealms[0];
  } else {
    *result = "";
  }
  return SASL_OK;
}

using SimpleFn = int (*)(void*, int, const char**, unsigned*);
using SecretFn = int (*)(sasl_conn_t*, void*, int, sasl_secret_t**);
using RealmFn = int (*)(void*, int, const char**, const char**);
using AnyFn = int (*)(void);

template <typename Fn>
AnyFn any(Fn f) {
  // Through the generic function type, as libsasl2's callback table wants.
  return reinterpret_cast<AnyFn>(reinterpret_cast<void (*)(void)>(f));
}

// The host name a mechanism wants: the first of the session's hosts,
// without brackets and port; a local-domain socket is "localhost".
std::string host_name(const char* hosts) {
  if (hosts == nullptr) return "localhost";
  std::string h(hosts);
  size_t start = h.find_first_not_of(" \t");
  if (start == std::string::npos) return "localhost";
  h = h.substr(start, h.find_first_of(" \t", start) - start);
  if (h.rfind("ldap://", 0) == 0) h = h.substr(7);
  if (!h.empty() && h[0] == '/') return "localhost";
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return close == std::string::npos ? h.substr(1) : h.substr(1, close - 1);
  }
  size_t colon = h.find(':');
  if (colon != std::string::npos && h.find(':', colon + 1) == std::string::npos) h.resize(colon);
  return h.empty() ? "localhost" : h;
}

// Reads the words of the configuration line; false for one it does not
// know (a mistyped line should fail loudly, not bind differently).
bool read_words(Bind* b, char** argv, int argc) {
  for (int i = 0; argv != nullptr && i < argc && argv[i] != nullptr; ++i) {
    std::string w(argv[i]);
    size_t eq = w.find('=');
    std::string key = w.substr(0, eq);
    std::string value = eq == std::string::npos ? "" : w.substr(eq + 1);
    if (eq == std::string::npos) {
      b->Trace("quarnsasl: word without a value on the plug-in line: %s\n", argv[i]);
      return false;
    } else if (key == "authzid") {
      b->authzid = value;
    } else if (key == "realm") {
      b->realm = value;
    } else if (key == "service") {
      b->service = value;
    } else if (key == "host") {
      b->host = value;
    } else {
      b->Trace("quarnsasl: unknown word on the plug-in line: %s\n", argv[i]);
      return false;
    }
  }
  return true;
}

// The LDAP code for a libsasl2 failure.
int ldap_code_for(const Bind& b, int sasl_rc) {
  switch (sasl_rc) {
    case SASL_NOMEM:
      return LDAP_NO_MEMORY;
    case SASL_NOMECH:
      return LDAP_AUTH_UNKNOWN;
    case SASL_INTERACT:
    case SASL_BADPARAM:
      return LDAP_PARAM_ERROR;
    default:
      break;
  }
  if (strcasecmp(b.mechanism.c_str(), "GSSAPI") == 0) return LDAP_SASL_GSS_INIT_SEC_CONTEXT_FAILED;
  return LDAP_LOCAL_ERROR;
}

int sasl_failure(Bind* b, sasl_conn_t* conn, int sasl_rc, const char* where) {
  b->sasl_code = sasl_rc;
  const char* detail =
      conn != nullptr ? sasl_errdetail(conn) : sasl_errstring(sasl_rc, nullptr, nullptr);
  b->Trace("quarnsasl: %s failed: %s\n", where, detail != nullptr ? detail : "");
  if (b->status != nullptr) *b->status = kStatusWithSasl;
  return ldap_code_for(*b, sasl_rc);
}

int ldap_failure(Bind* b, int rc) {
  if (b->status != nullptr) *b->status = kStatusLdap;
  return rc;
}

int session_errno(const Bind& b) {
  int e = LDAP_LOCAL_ERROR;
  if (b.api->lpa_get_option != nullptr)
    (void)b.api->lpa_get_option(b.ld, LDAP_OPT_ERROR_NUMBER, &e);
  return e != 0 ? e : LDAP_LOCAL_ERROR;
}

// The exchange: client steps and bind requests until the server and the
// mechanism both say done.
int run(Bind* b, sasl_conn_t* conn) {
  sasl_interact_t* interact = nullptr;
  const char* out = nullptr;
  unsigned outlen = 0;
  const char* chosen = nullptr;
  int src = sasl_client_start(conn, b->mechanism.c_str(), &interact, &out, &outlen, &chosen);
  if (src != SASL_OK && src != SASL_CONTINUE)
    return sasl_failure(b, conn, src, "sasl_client_start");
  std::string mech = chosen != nullptr ? chosen : b->mechanism;

  for (int round = 1;; ++round) {
    if (round > kMaxRounds) {
      // No mechanism takes this many steps: a server that never ends the
      // exchange is not followed for ever.
      b->Trace("quarnsasl: the server did not end the %s exchange in %s rounds\n", mech.c_str(),
               std::to_string(kMaxRounds).c_str());
      return ldap_failure(b, LDAP_LOCAL_ERROR);
    }
    struct berval cred;
    cred.bv_len = outlen;
    cred.bv_val = const_cast<char*>(out != nullptr ? out : "");
    int msgid = 0;
    int rc = b->api->lpa_sasl_bind(b->ld, nullptr, mech.c_str(), out != nullptr ? &cred : nullptr,
                                   b->sctrls, b->cctrls, &msgid);
    if (rc != LDAP_SUCCESS) return ldap_failure(b, rc);
    LDAPMessage* res = nullptr;
    int type = b->api->lpa_result(b->ld, msgid, 1, nullptr, &res);
    if (type <= 0 || res == nullptr) {
      if (res != nullptr) b->api->lpa_msgfree(res);
      return ldap_failure(b, type == 0 ? LDAP_TIMEOUT : session_errno(*b));
    }
    struct berval* scred = nullptr;
    rc = b->api->lpa_parse_sasl_bind_result(b->ld, res, &scred, 1);
    if (rc != LDAP_SUCCESS && rc != LDAP_SASL_BIND_IN_PROGRESS) {
      b->api->lpa_bvfree(scred);
      b->Trace("quarnsasl: the server refused the bind in round %s%s\n",
               std::to_string(round).c_str(), "");
      return ldap_failure(b, rc);
    }
    // The server's data goes to the mechanism: a challenge when the bind is
    // in progress, the server's proof (mutual authentication) on success.
    if (rc == LDAP_SASL_BIND_IN_PROGRESS || (src == SASL_CONTINUE && scred != nullptr)) {
      out = nullptr;
      outlen = 0;
      src = sasl_client_step(conn, scred != nullptr ? scred->bv_val : "",
                             scred != nullptr ? static_cast<unsigned>(scred->bv_len) : 0, &interact,
                             &out, &outlen);
      b->api->lpa_bvfree(scred);
      scred = nullptr;
      if (src != SASL_OK && src != SASL_CONTINUE)
        return sasl_failure(b, conn, src, "sasl_client_step");
    }
    b->api->lpa_bvfree(scred);
    if (rc == LDAP_SUCCESS) {
      if (src != SASL_OK) {
        // The server says done but the mechanism has not verified it.
        b->Trace("quarnsasl: the server ended the %s exchange before the mechanism%s\n",
                 mech.c_str(), "");
        return sasl_failure(b, conn, SASL_BADSERV, "mutual authentication");
      }
      if (b->status != nullptr) *b->status = kStatusNone;
      return LDAP_SUCCESS;
    }
  }
}

void* param(LDAPPluginBlock* block, int id) {
  void* v = nullptr;
  return block->lpb_get(block, id, &v) == 0 ? v : nullptr;
}

int quarn_sasl_bind(LDAPPluginBlock* block) {
  if (block == nullptr || block->lpb_get == nullptr) return LDAP_PARAM_ERROR;
  Bind b;
  b.api = block->lpb_api;
  b.ld = static_cast<LDAP*>(param(block, LDAP_PLUGIN_SESSION));
  const char* mech = static_cast<const char*>(param(block, LDAP_PLUGIN_MECHANISM));
  if (b.api == nullptr || b.api->lpa_version < LDAP_PLUGIN_API_VERSION || b.ld == nullptr ||
      mech == nullptr || *mech == '\0')
    return LDAP_PARAM_ERROR;
  b.mechanism = mech;
  const char* dn = static_cast<const char*>(param(block, LDAP_PLUGIN_BIND_DN));
  if (dn != nullptr) b.authcid = dn;
  b.password = static_cast<const struct berval*>(param(block, LDAP_PLUGIN_CREDENTIALS));
  b.sctrls = static_cast<LDAPControl**>(param(block, LDAP_PLUGIN_SERVER_CTRLS));
  b.cctrls = static_cast<LDAPControl**>(param(block, LDAP_PLUGIN_CLIENT_CTRLS));
  b.status = static_cast<int*>(param(block, LDAP_PLUGIN_GSS_STATUS));
  int argc = static_cast<int>(reinterpret_cast<intptr_t>(param(block, LDAP_PLUGIN_ARGC)));
  if (!read_words(&b, static_cast<char**>(param(block, LDAP_PLUGIN_ARGV)), argc))
    return ldap_failure(&b, LDAP_PARAM_ERROR);
  if (b.host.empty()) b.host = host_name(static_cast<const char*>(param(block, LDAP_PLUGIN_HOST)));

  pthread_once(&g_sasl_once, init_sasl);
  if (g_sasl_init_rc != SASL_OK)
    return sasl_failure(&b, nullptr, g_sasl_init_rc, "sasl_client_init");

  sasl_callback_t callbacks[] = {
      {SASL_CB_AUTHNAME, any<SimpleFn>(get_simple), &b},
      {SASL_CB_USER, any<SimpleFn>(get_simple), &b},
      {SASL_CB_PASS, any<SecretFn>(get_secret), &b},
      {SASL_CB_GETREALM, any<RealmFn>(get_realm), &b},
      {SASL_CB_LIST_END, nullptr, nullptr},
  };
  sasl_conn_t* conn = nullptr;
  int src =
      sasl_client_new(b.service.c_str(), b.host.c_str(), nullptr, nullptr, callbacks, 0, &conn);
  if (src != SASL_OK) return sasl_failure(&b, nullptr, src, "sasl_client_new");
  // No security layer: ask for none, whatever the mechanism could offer.
  sasl_security_properties_t props;
  memset(&props, 0, sizeof props);
  props.min_ssf = 0;
  props.max_ssf = 0;
  props.maxbufsize = 0;
  src = sasl_setprop(conn, SASL_SEC_PROPS, &props);
  // EXTERNAL is offered by libsasl2 only with an external identity; the
  // transport (a local socket or TLS) gives the real one to the server.
  if (src == SASL_OK && strcasecmp(mech, "EXTERNAL") == 0) {
    // (libsasl2 takes an empty identity for none.)
    src =
        sasl_setprop(conn, SASL_AUTH_EXTERNAL, b.authcid.empty() ? "external" : b.authcid.c_str());
  }
  int rc = src == SASL_OK ? run(&b, conn) : sasl_failure(&b, conn, src, "sasl_setprop");
  sasl_dispose(&conn);
  if (rc != LDAP_SUCCESS && b.status != nullptr && *b.status > kStatusLdap) {
    (void)block->lpb_set(block, LDAP_PLUGIN_EXT_ERROR,
                         reinterpret_cast<void*>(static_cast<intptr_t>(b.sasl_code)));
  }
  return rc;
}

}  // namespace

// Stores the bind function; nothing else to prepare (libsasl2 is set up on
// the first bind).
QUARN_SASL_EXPORT int ldap_plugin_init(LDAPPluginBlock* block) {
  if (block == nullptr || block->lpb_set == nullptr) return -1;
  return block->lpb_set(block, LDAP_PLUGIN_BIND_FUNCTION,
                        reinterpret_cast<void*>(&quarn_sasl_bind)) == 0
             ? 0
             : -1;
}
