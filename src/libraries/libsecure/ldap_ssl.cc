// SSL sessions through the toolkit's secure-socket library.
//
// The library ("libvor7ssl.so") is loaded on the first environment set-up and
// its functions are bound by name.  A set-up opens an environment in it and
// makes it current; each SSL session counts one use of the environment that
// was current when it was made, and an environment is closed once no session
// uses it and a newer one has become current.  Every connection of an SSL
// session is secured right after its TCP connect; the secure-socket library
// verifies the server's certificate chain and its name against the host the
// connection went to.
#include "src/libraries/libsecure/ldap_ssl.h"

#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>
#include <unistd.h>

#include <atomic>
#include <new>

#include "host/include/vor7ssl.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libldap/session/tlsoptions.h"
#include "src/libraries/libplugin/plugin.h"

namespace {

// ---- The secure-socket library -----------------------------------------------

struct VorFunctions {
  decltype(&vor_environment_open) environment_open;
  decltype(&vor_environment_close) environment_close;
  decltype(&vor_environment_init) environment_init;
  decltype(&vor_secure_soc_open) soc_open;
  decltype(&vor_secure_soc_init) soc_init;
  decltype(&vor_secure_soc_close) soc_close;
  decltype(&vor_secure_soc_read) soc_read;
  decltype(&vor_secure_soc_write) soc_write;
  decltype(&vor_attribute_set_buffer) set_buffer;
  decltype(&vor_attribute_get_buffer) get_buffer;
  decltype(&vor_attribute_set_callback) set_callback;
  decltype(&vor_attribute_get_cert_info) get_cert_info;
  decltype(&vor_attribute_set_numeric_value) set_numeric;
  decltype(&vor_attribute_get_numeric_value) get_numeric;
  decltype(&vor_attribute_set_enum) set_enum;
  decltype(&vor_attribute_get_enum) get_enum;
  decltype(&vor_get_cert_by_label) get_cert_by_label;
};

// The functions in the order they are resolved.
constexpr const char* kSymbols[] = {
    "vor_environment_open",
    "vor_environment_close",
    "vor_environment_init",
    "vor_secure_soc_open",
    "vor_secure_soc_init",
    "vor_secure_soc_close",
    "vor_secure_soc_read",
    "vor_secure_soc_write",
    "vor_attribute_set_buffer",
    "vor_attribute_get_buffer",
    "vor_attribute_set_callback",
    "vor_attribute_get_cert_info",
    "vor_attribute_set_numeric_value",
    "vor_attribute_get_numeric_value",
    "vor_attribute_set_enum",
    "vor_attribute_get_enum",
    "vor_get_cert_by_label",
};
constexpr size_t kSymbolCount = sizeof kSymbols / sizeof kSymbols[0];

template <typename F>
void bind_symbol(F* slot, void* address) {
  *slot = reinterpret_cast<F>(address);
}

// Fills the table from the addresses resolved in kSymbols order.
void bind_functions(VorFunctions* f, void* const* a) {
  bind_symbol(&f->environment_open, a[0]);
  bind_symbol(&f->environment_close, a[1]);
  bind_symbol(&f->environment_init, a[2]);
  bind_symbol(&f->soc_open, a[3]);
  bind_symbol(&f->soc_init, a[4]);
  bind_symbol(&f->soc_close, a[5]);
  bind_symbol(&f->soc_read, a[6]);
  bind_symbol(&f->soc_write, a[7]);
  bind_symbol(&f->set_buffer, a[8]);
  bind_symbol(&f->get_buffer, a[9]);
  bind_symbol(&f->set_callback, a[10]);
  bind_symbol(&f->get_cert_info, a[11]);
  bind_symbol(&f->set_numeric, a[12]);
  bind_symbol(&f->get_numeric, a[13]);
  bind_symbol(&f->set_enum, a[14]);
  bind_symbol(&f->get_enum, a[15]);
  bind_symbol(&f->get_cert_by_label, a[16]);
}
static_assert(kSymbolCount == 17, "the secure-socket library has 17 functions");

// Set once under the SSL mutex; g_vor_loaded publishes g_vor to threads that
// secure connections without the mutex.
struct ldap_library* g_vorlib = nullptr;
VorFunctions g_vor;
std::atomic<bool> g_vor_loaded{false};

// ---- Environments (under the SSL mutex) ----------------------------------

struct VorEnvRef {
  int use_count;
  void* env;
};

VorEnvRef* g_current_env = nullptr;
int g_setups = 0;             // successful set-ups of this process
int g_client_init_calls = 0;  // calls of ldap_client_init, for the trace
std::atomic<int> g_fips{0};

// The PKCS#11 settings, read until the first is found set.
bool g_pkcs11_found = false;
bool g_pkcs11_mode = false;
char* g_pkcs11_label = nullptr;

// Default handshake time-out, and the largest one accepted (seconds).
constexpr int kDefaultTimeout = 43200;
constexpr int kMaxTimeout = 86400;

// The default key database: "ldapkey.kdb" in "etc" of the installation.
constexpr char kDefaultKeyDb[] = "/opt/ZOT/ldap/V6.0/etc/ldapkey.kdb";
constexpr char kLibPathDir[] = "/usr/lib";

// Reason code for a set-up failure that the toolkit did not report.
constexpr int kNoToolkitReason = -1;

// StartTLS (RFC 4511 section 4.14.1).
constexpr char kStartTlsOid[] = "1.3.6.1.4.1.1466.20037";

// The service of the SRV-ID a located server may prove (RFC 4985; the
// service label the SRV records of LDAP use, _ldap._tcp.DOMAIN).
constexpr char kLdapSrvService[] = "_ldap";

const char* nz(const char* s) { return s != nullptr ? s : "(null)"; }

// Whether `rc` came from the server's response itself, not from the library
// (81 to 97: server down, decoding error, time-out, ...).
bool server_answered(int rc) { return rc < LDAP_SERVER_DOWN || rc > LDAP_REFERRAL_LIMIT_EXCEEDED; }

// The toolkit's one-line reason for the last failure on `handle`, or "".
const char* vor_reason(void* handle) {
  char* text = nullptr;
  int len = 0;
  if (!g_vor_loaded.load(std::memory_order_acquire) || handle == nullptr ||
      g_vor.get_buffer(handle, VOR_LAST_ERROR_TEXT, &text, &len) != 0 || text == nullptr) {
    return "";
  }
  return text;
}

class SslMutex {
 public:
  SslMutex() : mu_(ldap_global_mutex(LDAP_GMUTEX_SSL)) {
    ok_ = mu_ != nullptr && ldap_mutex_lock(mu_) == 0;
  }
  ~SslMutex() {
    if (ok_) (void)ldap_mutex_unlock(mu_);
  }
  SslMutex(const SslMutex&) = delete;
  SslMutex& operator=(const SslMutex&) = delete;
  bool ok() const { return ok_; }

 private:
  pthread_mutex_t* mu_;
  bool ok_ = false;
};

// ---- Library path --------------------------------------------------------

// Makes sure LD_LIBRARY_PATH names /usr/lib (a path already naming it is
// left alone).  0 or -1.
int ldap_set_libpath() {
  if (ldap_change_env_var(LDAP_ENV_PREPEND, "LD_LIBRARY_PATH", ':', kLibPathDir) != 0) return -1;
  char* now = ldap_getenv("LD_LIBRARY_PATH");
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_set_libpath: %s\n", nz(now));
  free(now);
  return 0;
}

void clearLoadVorlib(const char* missing) {
  LDAP_TRACE(LDAP_TRC_ERROR, "clearLoadVorlib: Failed to find symbol %s\n", missing);
  (void)ldap_unload_library(g_vorlib);
  g_vorlib = nullptr;
  memset(&g_vor, 0, sizeof g_vor);
}

// ---- liblber's view of the library ----------------------------------------

int lber_soc_read(void* conn, char* buf, int len, int* count) {
  return g_vor.soc_read(conn, buf, len, count);
}
int lber_soc_write(void* conn, char* buf, int len, int* count) {
  return g_vor.soc_write(conn, buf, len, count);
}
int lber_soc_pending(void* conn) {
  int n = 0;
  return g_vor.get_numeric(conn, VOR_PENDING_BYTES, &n) == 0 ? n : 0;
}

// ---- Environment references ------------------------------------------------

void freeVorEnvRef(VorEnvRef* ref) {
  LDAP_TRACE(LDAP_TRC_FLOW, "freeVorEnvRef: vor_environment_close(%p) and free %p\n", ref->env,
             static_cast<void*>(ref));
  if (ref->env != nullptr) {
    int rc = g_vor.environment_close(&ref->env);
    if (rc != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - freeVorEnvRef: vor_environment_close() rc=%d %s\n", rc,
                 ssl_rc_text(rc));
    }
  }
  if (g_current_env == ref) g_current_env = nullptr;
  free(ref);
}

// REQUIRES: the SSL mutex held.
int createVorEnvRef() {
  if (g_current_env != nullptr && g_current_env->use_count == 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "createVorEnvRef: Delete unused VORkit environment reference.\n");
    freeVorEnvRef(g_current_env);
  }
  auto* ref = static_cast<VorEnvRef*>(ldap_int_calloc(1, sizeof(VorEnvRef)));
  if (ref == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - createVorEnvRef: File %s:%d - Allocation failed for VORkit environment "
               "reference\n",
               __FILE__, __LINE__);
    return LDAP_NO_MEMORY;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "createVorEnvRef: Create new VORkit environment reference...\n");
  g_current_env = ref;
  return 0;
}

void deleteVorEnvRef(VorEnvRef* ref) {
  SslMutex lock;
  // Counting must go on even when the mutex fails: the session is going.
  --ref->use_count;
  LDAP_TRACE(LDAP_TRC_FLOW,
             "deleteVorEnvRef: Reset VORkit environment reference count for %p to %d.\n",
             static_cast<void*>(ref), ref->use_count);
  if (ref->use_count <= 0 && ref != g_current_env) freeVorEnvRef(ref);
}

// One more use of the current environment for `ld` (none taken when the
// session has one already).  0 or 113.
int take_current_env(LDAP* ld) REQUIRES(ld->ld_mutex) {
  if (ld->ld_ssl_env != nullptr) return 0;
  SslMutex lock;
  if (!lock.ok()) return LDAP_LOCAL_ERROR;
  if (g_current_env == nullptr) return LDAP_SSL_INITIALIZE_FAILED;
  ++g_current_env->use_count;
  ld->ld_ssl_env = g_current_env;
  return 0;
}

// ---- Set-up ------------------------------------------------------------------

void read_pkcs11_settings() {
  if (g_pkcs11_found) return;
  char* use = ldap_getenv("ZOT_LDAP_USE_KEYS_ON_PKCS11");
  char* label = ldap_getenv("ZOT_LDAP_PKCS11_TOKEN_LABEL");
  if (use != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "prepare_vor_init_data: ZOT_LDAP_USE_KEYS_ON_PKCS11=%s\n", use);
    g_pkcs11_mode = true;
  } else {
    LDAP_TRACE(LDAP_TRC_FLOW, "prepare_vor_init_data: ZOT_LDAP_USE_KEYS_ON_PKCS11 is not set\n");
  }
  if (label != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "prepare_vor_init_data: ZOT_LDAP_PKCS11_TOKEN_LABEL=%s\n", label);
    free(g_pkcs11_label);
    g_pkcs11_label = label;
    label = nullptr;
  } else {
    LDAP_TRACE(LDAP_TRC_FLOW, "prepare_vor_init_data: ZOT_LDAP_PKCS11_TOKEN_LABEL is not set\n");
  }
  g_pkcs11_found = use != nullptr || g_pkcs11_label != nullptr;
  free(use);
  free(label);
}

// The stash file beside a key database: the part after the last '.' of the
// file name replaced by "sth", or ".sth" appended.  Null when out of memory.
char* stash_name(const char* keydb) {
  const char* slash = strrchr(keydb, '/');
  const char* dot = strrchr(keydb, '.');
  size_t stem = dot != nullptr && (slash == nullptr || dot > slash)
                    ? static_cast<size_t>(dot - keydb)
                    : strlen(keydb);
  auto* out = static_cast<char*>(ldap_int_malloc(stem + 5));
  if (out == nullptr) return nullptr;
  memcpy(out, keydb, stem);
  memcpy(out + stem, ".sth", 5);
  return out;
}

// The settings every environment gets: handshake time-out, no session
// cache, a client, FIPS processing as the process asks.
int prepare_vor_protocol(void* env, int timeout, int* reason) {
  int rc = 0;
  if (timeout < 0 || timeout > kMaxTimeout) {
    LDAP_TRACE(LDAP_TRC_ERROR, "prepare_vor_init_data: time-out %d out of range\n", timeout);
    return LDAP_PARAM_ERROR;
  }
  if (timeout == 0) timeout = kDefaultTimeout;
  if ((rc = g_vor.set_numeric(env, VOR_HANDSHAKE_TIMEOUT, timeout)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_vor_init_data: set time-out rc=%d %s\n", rc,
               ssl_rc_text(rc));
    *reason = rc;
    return LDAP_SSL_PARAM_ERROR;
  }
  for (int attr : {VOR_V2_SESSION_TIMEOUT, VOR_V3_SESSION_TIMEOUT}) {
    if ((rc = g_vor.set_numeric(env, attr, 0)) != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_vor_init_data: set %d rc=%d %s\n", attr, rc,
                 ssl_rc_text(rc));
    }
  }
  if ((rc = g_vor.set_enum(env, VOR_SESSION_TYPE, VOR_CLIENT_SESSION)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_vor_init_data: set session type rc=%d %s\n", rc,
               ssl_rc_text(rc));
    *reason = rc;
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  bool fips = g_fips.load() != 0;
  if (fips && (rc = g_vor.set_enum(env, VOR_CRYPTO_BASE, VOR_BASE_CRYPTO_ICC)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_vor_init_data: set crypto base rc=%d %s\n", rc,
               ssl_rc_text(rc));
    *reason = rc;
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "prepare_vor_init_data: setting %s\n",
             fips ? "VOR_FIPS_MODE_PROCESSING_ON" : "VOR_FIPS_MODE_PROCESSING_OFF");
  rc = g_vor.set_enum(env, VOR_FIPS_MODE_PROCESSING,
                      fips ? VOR_FIPS_MODE_PROCESSING_ON : VOR_FIPS_MODE_PROCESSING_OFF);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - prepare_vor_init_data: FIPS mode rc=%d %s: %s\n", rc,
               ssl_rc_text(rc), vor_reason(env));
    *reason = rc;
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  return 0;
}

int prepare_vor_init_steps(void* env, const char* keyring, const char* password, int timeout,
                           int* reason) {
  read_pkcs11_settings();
  int rc = prepare_vor_protocol(env, timeout, reason);
  if (rc != 0) return rc;

  if (g_pkcs11_mode) {
    if (g_pkcs11_label != nullptr && *g_pkcs11_label != '\0' &&
        strcasecmp(g_pkcs11_label, "none") != 0 &&
        (rc = g_vor.set_buffer(env, VOR_PKCS11_TOKEN_LABEL, g_pkcs11_label, 0)) != 0) {
      *reason = rc;
      return LDAP_SSL_PARAM_ERROR;
    }
    if (keyring == nullptr || *keyring == '\0') {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "Error - prepare_vor_init_data: PKCS11 device driver path cannot be NULL\n");
      *reason = kNoToolkitReason;
      return LDAP_SSL_PARAM_ERROR;
    }
    if ((rc = g_vor.set_buffer(env, VOR_PKCS11_DRIVER_PATH, keyring, 0)) != 0) {
      *reason = rc;
      return LDAP_SSL_PARAM_ERROR;
    }
    if ((rc = g_vor.set_buffer(env, VOR_KEYRING_FILE, kDefaultKeyDb, 0)) != 0) {
      *reason = rc;
      return LDAP_SSL_KEYRING_NOT_FOUND;
    }
  } else {
    const char* kdb = keyring != nullptr && *keyring != '\0' ? keyring : kDefaultKeyDb;
    if ((rc = g_vor.set_buffer(env, VOR_KEYRING_FILE, kdb, 0)) != 0) {
      *reason = rc;
      return LDAP_SSL_KEYRING_NOT_FOUND;
    }
  }

  bool have_pw = password != nullptr && *password != '\0';
  if (have_pw) {
    rc = g_vor.set_buffer(env, g_pkcs11_mode ? VOR_PKCS11_TOKEN_PWD : VOR_KEYRING_PW, password, 0);
    if (rc != 0) {
      *reason = rc;
      return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
    }
  } else if (g_pkcs11_mode) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - prepare_vor_init_data: PKCS11 token password cannot be NULL or empty "
               "string\n");
    *reason = kNoToolkitReason;
    return LDAP_SSL_PASSWORD_NOT_SPECIFIED;
  }
  if (!have_pw || g_pkcs11_mode) {
    char* kdb = nullptr;
    int len = 0;
    if ((rc = g_vor.get_buffer(env, VOR_KEYRING_FILE, &kdb, &len)) != 0) {
      *reason = rc;
      return LDAP_SSL_KEYRING_NOT_FOUND;
    }
    if (kdb == nullptr || *kdb == '\0') return LDAP_NO_MEMORY;
    char* stash = stash_name(kdb);
    if (stash == nullptr) return LDAP_NO_MEMORY;
    rc = g_vor.set_buffer(env, VOR_KEYRING_STASH, stash, 0);
    free(stash);
    if (rc != 0) {
      *reason = rc;
      return LDAP_SSL_KEYRING_NOT_FOUND;
    }
  }
  return 0;
}

// Hands the set-up's settings to the environment: 0 or a result code, the
// toolkit's code of a failure in *reason.
int prepare_vor_init_data(void* env, const char* keyring, const char* password, int timeout,
                          int* reason) {
  int rc = prepare_vor_init_steps(env, keyring, password, timeout, reason);
  LDAP_TRACE(LDAP_TRC_FLOW, "prepare_vor_init_data: rc=%d\n", rc);
  return rc;
}

int initVORkitEnv(void* env, const char* password) {
  LDAP_TRACE(LDAP_TRC_FLOW, "SSLVORKIT::envInit: initialize the server VORkit environment\n");
  int rc = g_vor.environment_init(env);
  if (rc == 0) return 0;
  if (rc != VOR_INIT_FIPS_RETRY) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - initVORkitEnv(): pVorEnvInit()\n");
    return rc;
  }
  if ((rc = g_vor.set_enum(env, VOR_FIPS_MODE_PROCESSING, VOR_FIPS_MODE_PROCESSING_OFF)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - initVORkitEnv(): FIPS mode off rc=%d %s\n", rc,
               ssl_rc_text(rc));
    return rc;
  }
  if ((rc = g_vor.set_enum(env, VOR_SSL_FIPS_MODE_PROCESSING, VOR_SSL_FIPS_MODE_PROCESSING_ON)) !=
      0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - initVORkitEnv(): SSL FIPS mode on rc=%d %s\n", rc,
               ssl_rc_text(rc));
    return rc;
  }
  if (password != nullptr && *password != '\0') {
    int attr = ldap_chkenv("ZOT_LDAP_USE_KEYS_ON_PKCS11") ? VOR_PKCS11_TOKEN_PWD : VOR_KEYRING_PW;
    if ((rc = g_vor.set_buffer(env, attr, password, 0)) != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - initVORkitEnv(): password rc=%d %s\n", rc,
                 ssl_rc_text(rc));
      return rc;
    }
  }
  if ((rc = g_vor.environment_init(env)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - initVORkitEnv(): pVorEnvInit()\n");
  }
  return rc;
}

// Both set-ups; `once` gives ldap_ssl_client_init's rule.
int ssl_setup(const char* keyring, const char* password, int timeout, int* reason, bool once) {
  // A set-up may come before any session: the trace settings first.
  ldap_trace_init();
  int dummy = 0;
  if (reason == nullptr) reason = &dummy;
  *reason = 0;
  SslMutex lock;
  if (!lock.ok()) return LDAP_NO_LOCK;
  if (once) {
    ++g_client_init_calls;
    if (g_setups > 0) {
      LDAP_TRACE(LDAP_TRC_FLOW,
                 "ldap_ssl_client_init: Multiple calls have been made.  Attempt %d.\n",
                 g_client_init_calls);
      return LDAP_SSL_ALREADY_INITIALIZED;
    }
  }
  int rc = loadVorlibShared(LDAP_VORLIB_NAME);
  if (rc != 0) return rc;
  if ((rc = createVorEnvRef()) != 0) return rc;
  VorEnvRef* ref = g_current_env;
  rc = g_vor.environment_open(&ref->env);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_ssl_client_init: vor_environment_open() rc=%d %s\n",
               rc, ssl_rc_text(rc));
    *reason = rc;
    ref->env = nullptr;
    freeVorEnvRef(ref);
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  rc = prepare_vor_init_data(ref->env, keyring, password, timeout, reason);
  if (rc == 0) {
    int vrc = initVORkitEnv(ref->env, password);
    if (vrc != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "Error - ldap_ssl_client_init: vor_environment_init() returns rc=%d %s\n", vrc,
                 ssl_rc_text(vrc));
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_ssl_client_init: %s\n", vor_reason(ref->env));
      *reason = vrc;
      rc = LDAP_SSL_INITIALIZE_FAILED;
    }
  }
  if (rc != 0) {
    // A failed set-up leaves nothing behind and does not count.
    freeVorEnvRef(ref);
    return rc;
  }
  ++g_setups;
  return 0;
}

// An environment for `ld` alone from its TLS settings (PEM files; the
// default trust store when they name no CA), with one use for it.  0 or a
// result code, the toolkit's code in extError.  REQUIRES: the SSL mutex held.
int make_option_environment(LDAP* ld) REQUIRES(ld->ld_mutex) {
  int rc = loadVorlibShared(LDAP_VORLIB_NAME);
  if (rc != 0) return rc;
  auto* ref = static_cast<VorEnvRef*>(ldap_int_calloc(1, sizeof(VorEnvRef)));
  if (ref == nullptr) return LDAP_NO_MEMORY;
  rc = g_vor.environment_open(&ref->env);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_tls: vor_environment_open() rc=%d %s\n", rc,
               ssl_rc_text(rc));
    ld->extError = rc;
    ref->env = nullptr;
    freeVorEnvRef(ref);
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  const char* cafile = ld->ld_tls.cacertfile;
  const char* cadir = ld->ld_tls.cacertdir;
  int reason = 0;
  rc = prepare_vor_protocol(ref->env, ld->ld_ssl_timeout, &reason);
  const struct {
    int attr;
    const char* value;
  } files[] = {{VOR_CA_CERT_FILE, cafile},
               {VOR_CA_CERT_DIR, cadir},
               {VOR_CLIENT_CERT_FILE, ld->ld_tls.certfile},
               {VOR_CLIENT_KEY_FILE, ld->ld_tls.keyfile}};
  for (const auto& f : files) {
    if (rc != 0 || f.value == nullptr) continue;
    if ((reason = g_vor.set_buffer(ref->env, f.attr, f.value, 0)) != 0) {
      rc = LDAP_SSL_INITIALIZE_FAILED;
    }
  }
  if (rc == 0 && cafile == nullptr && cadir == nullptr &&
      (reason = g_vor.set_numeric(ref->env, VOR_DEFAULT_TRUST, 1)) != 0) {
    rc = LDAP_SSL_INITIALIZE_FAILED;
  }
  if (rc == 0 && (reason = initVORkitEnv(ref->env, nullptr)) != 0) {
    rc = LDAP_SSL_INITIALIZE_FAILED;
  }
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - ldap_tls: no SSL environment from the TLS settings: %s %s\n",
               ssl_rc_text(reason), vor_reason(ref->env));
    ld->extError = reason;
    freeVorEnvRef(ref);
    return rc;
  }
  LDAP_TRACE(LDAP_TRC_FLOW,
             "ldap_tls: environment %p for the session: CA file %s, CA folder %s, client "
             "certificate %s\n",
             ref->env, nz(cafile), nz(cadir), nz(ld->ld_tls.certfile));
  ref->use_count = 1;
  ld->ld_ssl_env = ref;
  return 0;
}

// The session's environment handle, or null.
void* session_env(LDAP* ld) REQUIRES(ld->ld_mutex) {
  auto* ref = static_cast<VorEnvRef*>(ld->ld_ssl_env);
  return ref != nullptr ? ref->env : nullptr;
}

// The SSL handle of the default connection, or null.
void* default_ssl(LDAP* ld) REQUIRES(ld->ld_mutex) {
  return ld->ld_defconn != nullptr && connection_stream(ld->ld_defconn) != nullptr
             ? ber_stream_secure_connection(connection_stream(ld->ld_defconn))
             : nullptr;
}

// Copies the text of element `id` of the peer's certificate information.
int peer_cert_element(LDAP* ld, int id, char** out) REQUIRES(ld->ld_mutex) {
  void* conn = default_ssl(ld);
  if (conn == nullptr) return LDAP_PARAM_ERROR;
  vor_cert_data_elem* list = nullptr;
  int rc = g_vor.get_cert_info(conn, VOR_PARTNER_CERT_INFO, &list);
  if (rc != 0 || list == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - getSSLCertAltName: vor_attribute_get_cert_info(...label...) rc=%d %s\n", rc,
               ssl_rc_text(rc));
    return LDAP_PARAM_ERROR;
  }
  for (vor_cert_data_elem* e = list; e->cert_data_id != 0; ++e) {
    if (e->cert_data_id != id) continue;
    LDAP_TRACE(LDAP_TRC_FLOW, "getSSLCertAltName: server alt data=[ %p ]\n",
               static_cast<void*>(e->cert_data_value));
    *out = ldap_int_strndup(e->cert_data_value, static_cast<size_t>(e->cert_data_l));
    return *out != nullptr ? 0 : LDAP_NO_MEMORY;
  }
  return LDAP_PARAM_ERROR;
}

// The text attribute `attr` of a handle of the library (owned by it), or null.
const char* vor_text(void* handle, int attr) {
  char* text = nullptr;
  int len = 0;
  if (handle == nullptr || g_vor.get_buffer(handle, attr, &text, &len) != 0) return nullptr;
  return text;
}

// *out = a copy of `text`: 0, 90, or 89 without a text.
int copy_text(const char* text, char** out) {
  if (text == nullptr) return LDAP_PARAM_ERROR;
  *out = ldap_int_strdup(text);
  return *out != nullptr ? 0 : LDAP_NO_MEMORY;
}

// A secure read or write failed.  The secure-socket library's code tells a server's
// TLS alert against this client (RFC 8446 section 6.2: after a TLS 1.3
// handshake a server that wants another client certificate says so this
// way) from a lost socket: the first is the refusal of the connection, 116
// with the reason.  0 for everything else.
int secure_failure(LDAP* ld, Stream* sb) REQUIRES(ld->ld_mutex) {
  void* conn = ber_stream_secure_connection(sb);
  if (conn == nullptr) return 0;
  int code = ber_stream_secure_error(sb);
  if (code == 0) {
    // The socket failed or hung up before anything was read: what the
    // server sent last is still there (the secure read never blocks).
    char byte;
    int count = 0;
    code = g_vor.soc_read(conn, &byte, 1, &count);
  }
  if (code != VOR_ERROR_NO_CERTIFICATE && code != VOR_ERROR_BAD_CERTIFICATE &&
      code != VOR_ERROR_PERMISSION_DENIED) {
    return 0;
  }
  const char* why = vor_reason(conn);
  LDAP_TRACE(LDAP_TRC_ERROR, "Error - the server ended the TLS connection: %s (%s)\n", why,
             ssl_rc_text(code));
  ld->extError = code;
  (void)ldap_replace_string(&ld->ld_error, why);
  return LDAP_SSL_HANDSHAKE_FAILED;
}

int ldap_ssl_start_direct(LDAP* ld, const char* keyring, const char* password, const char* label)
    REQUIRES(ld->ld_mutex) {
  int reason = 0;
  int rc = ssl_setup(keyring, password, ld->ld_ssl_timeout, &reason, true);
  LDAP_TRACE(LDAP_TRC_FLOW, "In ldap_ssl_start_direct(): ldap_ssl_client_init() rc=%d\n", rc);
  if (rc != 0 && rc != LDAP_SSL_ALREADY_INITIALIZED) return ld->ld_errno = rc;
  if ((rc = take_current_env(ld)) != 0) return ld->ld_errno = rc;
  if (label != nullptr && ldap_replace_string(&ld->ld_ssl_label, label) != 0) {
    return ld->ld_errno = LDAP_NO_MEMORY;
  }
  if (default_ssl(ld) != nullptr) return 0;
  if (!ld->ld_connected && open_default_connection(ld) != 0) return static_cast<int>(ld->ld_errno);
  if (ld->ld_defconn == nullptr) return ld->ld_errno = LDAP_SERVER_DOWN;
  rc = open_ssl_connection(ld, connection_stream(ld->ld_defconn), ld->ld_defconn_host,
                           ld->ld_defconn_domain);
  return ld->ld_errno = rc;
}

int ldap_start_tls_s_np_direct(LDAP* ld, LDAPControl** sctrls, LDAPControl** cctrls)
    REQUIRES(ld->ld_mutex) {
  if (default_ssl(ld) != nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_start_tls_s_np: the connection runs TLS already\n");
    return ld->ld_errno = LDAP_LOCAL_ERROR;
  }
  int rc = take_current_env(ld);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_start_tls_s_np: no SSL environment was set up\n");
    return ld->ld_errno = rc;
  }
  rc =
      ldap_extended_operation_s_direct(ld, kStartTlsOid, nullptr, sctrls, cctrls, nullptr, nullptr);
  if (rc != LDAP_SUCCESS && server_answered(rc)) {
    // The server's own refusal: the connection goes on in the clear, and the
    // caller decides whether that will do.
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_start_tls_s_np: the server refused StartTLS: %d %s\n", rc,
               nz(ld->ld_error));
    return ld->ld_errno = rc;
  }
  if (rc != LDAP_SUCCESS) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_start_tls_s_np: no answer to StartTLS, rc=%d\n", rc);
    // No proper answer (a response of another kind, the time limit, the
    // connection lost): the server may be talking TLS by now, and whatever
    // is sent next would go in the clear.  The connection is closed, as
    // after a failed handshake, unless nothing was sent at all.
    if (rc != LDAP_PARAM_ERROR && rc != LDAP_NOT_SUPPORTED && ld->ld_defconn != nullptr) {
      char* why = ld->ld_error;
      ld->ld_error = nullptr;
      free_connection(ld, ld->ld_defconn, Release::kForced, Unbind::kNo);
      free(ld->ld_error);
      ld->ld_error = why;
    }
    return ld->ld_errno = rc;
  }
  if (ld->ld_defconn == nullptr) return ld->ld_errno = LDAP_SERVER_DOWN;
  rc = open_ssl_connection(ld, connection_stream(ld->ld_defconn), ld->ld_defconn_host,
                           ld->ld_defconn_domain);
  if (rc != 0) {
    // The server now expects TLS on this connection: nothing may go over it
    // in the clear any more.
    int ext = ld->extError;
    free_connection(ld, ld->ld_defconn, Release::kForced, Unbind::kNo);
    ld->extError = ext;
  }
  return ld->ld_errno = rc;
}

}  // namespace

// ---- Loading -------------------------------------------------------------------

int loadVorlibShared(const char* name) {
  if (name == nullptr || *name == '\0') {
    LDAP_TRACE(LDAP_TRC_ERROR, "loadVorlibShared: Missing VORkit library name\n");
    return LDAP_SSL_NOT_AVAILABLE;
  }
  if (g_vorlib != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "loadVorlibShared: VORkit library has already loaded\n");
    return 0;
  }
  if (ldap_set_libpath() != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - loadVorlibShared: setting up the lib path\n");
    return LDAP_SSL_NOT_AVAILABLE;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "loadVorlibShared: Loading VORkit library: %s\n", name);
  g_vorlib = ldap_load_library(name, 0);
  if (g_vorlib == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - loadVorlibShared: Failed to load %s\n", name);
    return LDAP_SSL_NOT_AVAILABLE;
  }
  void* addresses[kSymbolCount];
  for (size_t i = 0; i < kSymbolCount; ++i) {
    addresses[i] = ldap_library_symbol(g_vorlib, kSymbols[i]);
    if (addresses[i] == nullptr) {
      clearLoadVorlib(kSymbols[i]);
      return LDAP_SSL_NOT_AVAILABLE;
    }
  }
  bind_functions(&g_vor, addresses);
  LberSecureSocketOps ops = {lber_soc_read, lber_soc_write, ssl_rc_text, lber_soc_pending};
  ber_set_secure_socket_ops(&ops);
  g_vor_loaded.store(true, std::memory_order_release);
  LDAP_TRACE(LDAP_TRC_FLOW,
             "loadVorlibShared: Successfully resolved the required VORkit function addresses\n");
  return 0;
}

// ---- Connections -----------------------------------------------------------------

int open_ssl_connection(LDAP* ld, Stream* sb, const char* host, const char* located_domain) {
  ld->extError = 0;
  if (!g_vor_loaded.load(std::memory_order_acquire)) {
    LDAP_TRACE(
        LDAP_TRC_ERROR,
        "Error - open_ssl_connection(): Could not open ssl connection because VORkit was not "
        "loaded\n");
    return LDAP_SSL_NOT_AVAILABLE;
  }
  int env_rc = ldap_ssl_session_environment(ld);
  void* env = session_env(ld);
  if (env == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - open_ssl_connection(): the session has no SSL environment\n");
    return env_rc != 0 ? env_rc : LDAP_SSL_CLIENT_INIT_NOT_CALLED;
  }
  void* conn = nullptr;
  int rc = g_vor.soc_open(env, &conn);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): vor_secure_soc_open() rc=%d %s\n",
               rc, ssl_rc_text(rc));
    ld->extError = rc;
    return LDAP_SSL_INITIALIZE_FAILED;
  }
  auto fail = [&](int result) {
    (void)g_vor.soc_close(&conn);
    return result;
  };
  LDAP_TRACE(LDAP_TRC_FLOW, "open_ssl_connection(): set sd=%d\n", ber_stream_socket(sb));
  if ((rc = g_vor.set_numeric(conn, VOR_FD, ber_stream_socket(sb))) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): set sd rc=%d %s\n", rc,
               ssl_rc_text(rc));
    ld->extError = rc;
    return fail(LDAP_SSL_PARAM_ERROR);
  }
  if (ld->ld_ssl_label != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "open_ssl_connection(): set certificate label to [%s]\n",
               ld->ld_ssl_label);
    if ((rc = g_vor.set_buffer(conn, VOR_KEYRING_LABEL, ld->ld_ssl_label, 0)) != 0) {
      LDAP_TRACE(
          LDAP_TRC_ERROR,
          "Error - open_ssl_connection(): vor_attribute_set_buffer(...certlabel...) rc=%d.\n", rc);
      ld->ld_errno = rc;
      ld->extError = VOR_ERROR_BAD_KEYFILE_LABEL;
      return fail(rc);
    }
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "open_ssl_connection(): ld->ssl_cipher == <%s>.\n",
             nz(ld->ld_ssl_ciphers));
  if (ld->ld_ssl_ciphers != nullptr &&
      (rc = g_vor.set_buffer(conn, VOR_V3_CIPHER_SPECS, ld->ld_ssl_ciphers, 0)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): set cipher list rc=%d %s\n", rc,
               ssl_rc_text(rc));
    ld->extError = rc;
    return fail(LDAP_SSL_PARAM_ERROR);
  }
  if ((rc = g_vor.set_enum(conn, VOR_PROTOCOL_SSLV2, VOR_PROTOCOL_SSLV2_OFF)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): SSL version 2 off rc=%d %s\n", rc,
               ssl_rc_text(rc));
  }
  // The reference identity (RFC 6125 section 6, RFC 4513 section 3.1.3): the
  // name the caller or a referral gave.  A host that server location found
  // is whatever the DNS answer said, and whoever can answer the query needs
  // only some certificate for a name of their own; so such a server must
  // prove the domain it was located in -- as a DNS name, or as the SRV-ID
  // "_ldap.DOMAIN" (RFC 4985) -- unless the session trusts its DNS.
  const char* peer = host;
  ldap_int_string srv_id;
  bool by_domain = located_domain != nullptr && ld->ld_ssl_accept_located_name == 0;
  if (by_domain) {
    peer = located_domain;
    try {
      srv_id = ldap_int_string(kLdapSrvService) + "." + located_domain;
    } catch (const std::bad_alloc&) {
      return fail(LDAP_NO_MEMORY);
    }
    LDAP_TRACE(LDAP_TRC_FLOW,
               "open_ssl_connection(): %s was located in %s: verifying the server as %s or %s\n",
               nz(host), located_domain, located_domain, srv_id.c_str());
  } else if (located_domain != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW,
               "open_ssl_connection(): %s was located in %s: verifying the server as %s, the "
               "located name (DNS trusted by LDAP_OPT_SSL_ACCEPT_LOCATED_NAME)\n",
               nz(host), located_domain, nz(host));
  } else {
    LDAP_TRACE(LDAP_TRC_FLOW, "open_ssl_connection(): verifying the server as %s\n", nz(host));
  }
  if (peer == nullptr || *peer == '\0' ||
      (rc = g_vor.set_buffer(conn, VOR_PEER_NAME, peer, 0)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): no server name to verify (%s)\n",
               nz(peer));
    ld->extError = rc != 0 ? rc : VOR_ERROR_BAD_PEER;
    return fail(LDAP_SSL_PARAM_ERROR);
  }
  if (by_domain && (rc = g_vor.set_buffer(conn, VOR_PEER_SRV_NAME, srv_id.c_str(), 0)) != 0) {
    // A secure-socket library without SRV-IDs: the domain itself must do.
    LDAP_TRACE(LDAP_TRC_ERROR, "open_ssl_connection(): no SRV-ID check (rc=%d %s)\n", rc,
               ssl_rc_text(rc));
  }
  // Only where the process allowed it (the option's setter checks).
  int verify_mode = ld->ld_tls.require_cert;
  if (verify_mode == LDAP_OPT_X_TLS_NEVER || verify_mode == LDAP_OPT_X_TLS_ALLOW) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "open_ssl_connection(): %s: the server is not verified "
               "(LDAP_OPT_X_TLS_REQUIRE_CERT %d)\n",
               nz(host), verify_mode);
    if ((rc = g_vor.set_numeric(conn, VOR_VERIFY_SERVER, 0)) != 0) {
      ld->extError = rc;
      return fail(LDAP_SSL_PARAM_ERROR);
    }
  }
  // The secure-socket library reports bad certificates as errors (it does
  // not abort), so the handshake needs no signal guard.
  rc = g_vor.soc_init(conn);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): vor_secure_soc_init() rc=%d %s\n",
               rc, ssl_rc_text(rc));
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): %s: %s\n", nz(peer),
               vor_reason(conn));
    // The reason is the session's error text, for the caller to show.
    (void)ldap_replace_string(&ld->ld_error, vor_reason(conn));
    ld->extError = rc;
    ld->ld_errno = LDAP_SSL_HANDSHAKE_FAILED;
    return fail(LDAP_SSL_HANDSHAKE_FAILED);
  }
  char* cipher = nullptr;
  int len = 0;
  if ((rc = g_vor.get_buffer(conn, VOR_CONNECT_CIPHER, &cipher, &len)) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ssl_connection(): cipher in use rc=%d %s\n", rc,
               ssl_rc_text(rc));
    ld->extError = rc;
    return fail(rc);
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "In open_ssl_connection(): cipher used %c%c\n",
             len > 0 ? cipher[0] : ' ', len > 1 ? cipher[1] : ' ');
  ber_stream_set_secure_connection(sb, conn);
  return 0;
}

void ssl_close_direct(LDAP* ld, Stream* sb) {
  (void)ld;
  void* conn = sb != nullptr ? ber_stream_secure_connection(sb) : nullptr;
  if (conn == nullptr || !g_vor_loaded.load(std::memory_order_acquire)) return;
  int rc = g_vor.soc_close(&conn);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "In ssl_close_direct(): vor_secure_soc_close() rc=%d %s\n", rc,
               ssl_rc_text(rc));
    return;
  }
  ber_stream_set_secure_connection(sb, nullptr);
}

const char* ssl_rc_text(int rc) {
  struct Name {
    int rc;
    const char* name;
  };
  static constexpr Name kNames[] = {
      {1, "VOR_INVALID_HANDLE"},
      {2, "VOR_API_NOT_AVAILABLE"},
      {3, "VOR_INTERNAL_ERROR"},
      {4, "VOR_INSUFFICIENT_STORAGE"},
      {5, "VOR_INVALID_STATE"},
      {6, "VOR_KEY_LABEL_NOT_FOUND"},
      {7, "VOR_CERTIFICATE_NOT_AVAILABLE"},
      {8, "VOR_ERROR_CERT_VALIDATION"},
      {9, "VOR_ERROR_CRYPTO"},
      {10, "VOR_ERROR_ASN"},
      {11, "VOR_ERROR_LDAP"},
      {12, "VOR_ERROR_UNKNOWN_ERROR"},
      {101, "VOR_OPEN_CIPHER_ERROR"},
      {102, "VOR_KEYFILE_IO_ERROR"},
      {103, "VOR_KEYFILE_INVALID_FORMAT"},
      {104, "VOR_KEYFILE_DUPLICATE_KEY"},
      {105, "VOR_KEYFILE_DUPLICATE_LABEL"},
      {106, "VOR_BAD_FORMAT_OR_INVALID_PASSWORD"},
      {107, "VOR_KEYFILE_CERT_EXPIRED"},
      {108, "VOR_ERROR_LOAD_VORLIB"},
      {201, "VOR_NO_KEYFILE_PASSWORD"},
      {202, "VOR_KEYRING_OPEN_ERROR"},
      {203, "VOR_RSA_TEMP_KEY_PAIR"},
      {301, "VOR_CLOSE_FAILED"},
      {401, "VOR_ERROR_BAD_DATE"},
      {402, "VOR_ERROR_NO_CIPHERS"},
      {403, "VOR_ERROR_NO_CERTIFICATE"},
      {404, "VOR_ERROR_BAD_CERTIFICATE"},
      {405, "VOR_ERROR_UNSUPPORTED_CERTIFICATE_TYPE"},
      {406, "VOR_ERROR_IO"},
      {407, "VOR_ERROR_BAD_KEYFILE_LABEL"},
      {408, "VOR_ERROR_BAD_KEYFILE_PASSWORD"},
      {409, "VOR_ERROR_BAD_KEY_LEN_FOR_EXPORT"},
      {410, "VOR_ERROR_BAD_MESSAGE"},
      {411, "VOR_ERROR_BAD_MAC"},
      {412, "VOR_ERROR_UNSUPPORTED"},
      {413, "VOR_ERROR_BAD_CERT_SIG"},
      {414, "VOR_ERROR_BAD_CERT"},
      {415, "VOR_ERROR_BAD_PEER"},
      {416, "VOR_ERROR_PERMISSION_DENIED"},
      {417, "VOR_ERROR_SELF_SIGNED"},
      {418, "VOR_ERROR_NO_READ_FUNCTION"},
      {419, "VOR_ERROR_NO_WRITE_FUNCTION"},
      {420, "VOR_ERROR_SOCKET_CLOSED"},
      {421, "VOR_ERROR_BAD_V2_CIPHER"},
      {422, "VOR_ERROR_BAD_V3_CIPHER"},
      {423, "VOR_ERROR_BAD_SEC_TYPE"},
      {424, "VOR_ERROR_BAD_SEC_TYPE_COMBINATION"},
      {425, "VOR_ERROR_HANDLE_CREATION_FAILED"},
      {426, "VOR_ERROR_INITIALIZATION_FAILED"},
      {427, "VOR_ERROR_LDAP_NOT_AVAILABLE"},
      {428, "VOR_ERROR_NO_PRIVATE_KEY"},
      {501, "VOR_INVALID_BUFFER_SIZE"},
      {502, "VOR_WOULD_BLOCK"},
      {601, "VOR_ERROR_NOT_SSLV3"},
      {602, "VOR_MISC_INVALID_ID"},
      {701, "VOR_ATTRIBUTE_INVALID_ID"},
      {702, "VOR_ATTRIBUTE_INVALID_LENGTH"},
      {703, "VOR_ATTRIBUTE_INVALID_ENUMERATION"},
      {704, "VOR_ATTRIBUTE_INVALID_SID_CACHE"},
      {705, "VOR_ATTRIBUTE_INVALID_NUMERIC_VALUE"},
  };
  static_assert(sizeof kNames / sizeof kNames[0] == 61, "the toolkit names 61 codes");
  thread_local char text[64];
  for (const Name& n : kNames) {
    if (n.rc == rc) {
      snprintf(text, sizeof text, "%s: RC=%d", n.name, rc);
      return text;
    }
  }
  return "Unknown VORkit Error: ";
}

int ldap_ssl_get_option(LDAP* ld, int option, void* outvalue) {
  if (!g_vor_loaded.load(std::memory_order_acquire)) return LDAP_PARAM_ERROR;
  auto* out = static_cast<char**>(outvalue);
  switch (option) {
    case LDAP_OPT_SSL_PEER_ALTNAMES:
      return peer_cert_element(ld, VOR_CERT_ALT_NAMES, out);
    case LDAP_OPT_SSL_PEER_ALTNAMES_2:
      return peer_cert_element(ld, VOR_CERT_ALT_NAME_VALUES, out);
    case LDAP_OPT_SSL_CIPHER_IN_USE: {
      const char* t = vor_text(default_ssl(ld), VOR_CONNECT_CIPHER);
      if (t != nullptr)
        LDAP_TRACE(LDAP_TRC_FLOW, "getSSLCipher: current connect cipher=[ %s ]\n", t);
      return copy_text(t, out);
    }
    case LDAP_OPT_SSL_KEYRING: {
      void* h = default_ssl(ld) != nullptr ? default_ssl(ld) : session_env(ld);
      const char* t = vor_text(h, VOR_KEYRING_FILE);
      if (t != nullptr) LDAP_TRACE(LDAP_TRC_FLOW, "getSSLKeydatabase: current kdb=[ %s ]\n", t);
      return copy_text(t, out);
    }
    case LDAP_OPT_SSL_LABEL: {
      void* h = default_ssl(ld) != nullptr ? default_ssl(ld) : session_env(ld);
      const char* t = vor_text(h, VOR_KEYRING_LABEL);
      if (t != nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "getSSLClientLabel: current client label=[ %s ]\n", t);
      }
      return copy_text(t, out);
    }
    default:
      return LDAP_PARAM_ERROR;
  }
}

int ldap_ssl_secure_session(LDAP* ld, const char* label) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_NO_LOCK, [&]() REQUIRES(ld->ld_mutex) -> int {
    if (label != nullptr && ldap_replace_string(&ld->ld_ssl_label, label) != 0) {
      return LDAP_NO_MEMORY;
    }
    int r = take_current_env(ld);
    if (r == LDAP_SSL_INITIALIZE_FAILED) r = LDAP_SSL_CLIENT_INIT_NOT_CALLED;
    if (r == 0) ld->sslInUse = 1;
    return r;
  });
}

int ldap_ssl_load_library(void) {
  SslMutex lock;
  if (!lock.ok()) return LDAP_NO_LOCK;
  return loadVorlibShared(LDAP_VORLIB_NAME);
}

int ldap_ssl_session_environment(LDAP* ld) {
  if (ld->ld_ssl_env != nullptr &&
      (!ld->ld_tls.changed || ldap_session_has_secure_connection(ld))) {
    return 0;
  }
  ldap_ssl_drop_session_environment(ld);
  ld->ld_tls.changed = false;
  SslMutex lock;
  if (!lock.ok()) return LDAP_NO_LOCK;
  if (!ldap_tls_names_files(ld) && g_current_env != nullptr) {
    ++g_current_env->use_count;
    ld->ld_ssl_env = g_current_env;
    return 0;
  }
  return make_option_environment(ld);
}

void ldap_ssl_drop_session_environment(LDAP* ld) {
  if (ld->ld_ssl_env == nullptr) return;
  deleteVorEnvRef(static_cast<VorEnvRef*>(ld->ld_ssl_env));
  ld->ld_ssl_env = nullptr;
}

void ldap_ssl_release_session(LDAP* ld) {
  if (ld->ld_ssl_env != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "In ssl_close_direct(): Socket closed - drop reference...\n");
    deleteVorEnvRef(static_cast<VorEnvRef*>(ld->ld_ssl_env));
    ld->ld_ssl_env = nullptr;
  }
  ld->sslInUse = 0;
}

void ldap_ssl_reset_for_testing(void) {
  if (g_current_env != nullptr && g_current_env->use_count == 0) freeVorEnvRef(g_current_env);
  g_current_env = nullptr;
  g_setups = 0;
  g_client_init_calls = 0;
  g_fips.store(0);
  g_pkcs11_found = false;
  g_pkcs11_mode = false;
  free(g_pkcs11_label);
  g_pkcs11_label = nullptr;
}

// ---- Public functions ----------------------------------------------------------

extern "C" {

LDAP_API int ldap_ssl_client_init(const char* keyring, const char* keyring_pw, int ssl_timeout,
                                  int* reason) {
  return ssl_setup(keyring, keyring_pw, ssl_timeout, reason, true);
}

LDAP_API int ldap_ssl_environment_init(const char* keyring, const char* keyring_pw, int ssl_timeout,
                                       int* reason) {
  return ssl_setup(keyring, keyring_pw, ssl_timeout, reason, false);
}

LDAP_API LDAP* ldap_ssl_session_init(const char* host, int port, const char* label) {
  {
    SslMutex lock;
    if (!lock.ok() || g_current_env == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_ssl_session_init: no SSL environment was set up\n");
      return nullptr;
    }
  }
  LDAP* ld = ldap_init(host, port != 0 ? port : LDAPS_PORT);
  if (ld == nullptr) return nullptr;
  if (ldap_ssl_secure_session(ld, label) != 0) {
    (void)ldap_unbind(ld);
    return nullptr;
  }
  return ld;
}

LDAP_API int ldap_ssl_start(LDAP* ld, const char* keyring, const char* keyring_pw,
                            const char* label) {
  LDAP_TRACE(LDAP_TRC_FLOW, "In ldap_ssl_start(): this is a deprecated function.\n");
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_ssl_start_direct(ld, keyring, keyring_pw, label);
  });
}

LDAP_API int ldap_ssl_set_fips_mode_np(int mode) {
  int on = mode != 0 ? 1 : 0;
  g_fips.store(on);
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_ssl_set_fips_mode_np: FIPS mode=%d\n", on);
  return 0;
}

LDAP_API int ldap_start_tls_s_np(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) {
    return ldap_start_tls_s_np_direct(ld, serverctrls, clientctrls);
  });
}

// The same StartTLS, in the environment the session's TLS settings give.
LDAP_API int ldap_start_tls_s(LDAP* ld, LDAPControl** serverctrls, LDAPControl** clientctrls) {
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) -> int {
    if (!ldap_session_has_secure_connection(ld)) {
      int rc = ldap_ssl_session_environment(ld);
      if (rc != 0) {
        ld->ld_errno = rc;
        return rc;
      }
    }
    return ldap_start_tls_s_np_direct(ld, serverctrls, clientctrls);
  });
}

}  // extern "C"

// ---- The engine's seam -------------------------------------------------------

namespace {

// Before the secure-socket library is loaded no stream can be secured, and
// no stream is secure.
int secure_loaded_stream(LDAP* ld, Stream* sb, const char* host, const char* located_domain)
    REQUIRES(ld->ld_mutex) {
  if (!g_vor_loaded.load(std::memory_order_acquire)) return LDAP_SSL_NOT_AVAILABLE;
  return open_ssl_connection(ld, sb, host, located_domain);
}

int loaded_secure_failure(LDAP* ld, Stream* sb) REQUIRES(ld->ld_mutex) {
  if (!g_vor_loaded.load(std::memory_order_acquire)) return 0;
  return secure_failure(ld, sb);
}

}  // namespace

const struct ldap_secure_seam ldap_ssl_seam = {
    secure_loaded_stream,
    ssl_close_direct,
    loaded_secure_failure,
    ldap_ssl_get_option,
    ldap_ssl_secure_session,
    ldap_ssl_release_session,
    ldap_ssl_load_library,
    ldap_ssl_session_environment,
    ldap_ssl_drop_session_environment,
};
