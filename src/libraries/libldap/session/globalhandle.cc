// The process-wide default handle: the session record that ldap_set_option
// and ldap_get_option use for a null handle.
#include <pthread.h>
#include <stdlib.h>
#include <string.h>

#include "ldap.h"
#include "src/libraries/libconf/ldapconf.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/ldapenv.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libldap/session/tlsoptions.h"

namespace {

// The settings a session takes from the process-wide handle, and where
// their process-wide values come from: an environment variable, else an
// "option ldap NAME VALUE" line of the configuration file.  A setting that
// loosens what the server must prove is taken from the file only when
// nobody but its owner can change it (the rule for plug-in lines).
struct ConfiguredLimit {
  int ldap::*field;
  const char* variable;
  const char* conf_name;
  long lo;
  long hi;
  bool trusted_file_only;
};
constexpr ConfiguredLimit kConfiguredLimits[] = {
    {&ldap::ld_timeout, "LDAP_TIMEOUT", "timeout", 0, 86400, false},
    {&ldap::ld_network_timeout, "LDAP_NETWORK_TIMEOUT", "network_timeout", 0, 86400, false},
    {&ldap::ld_max_incoming, "LDAP_MAX_INCOMING", "max_incoming", 1024, 0x7FFFFFFF, false},
    // DNS trusted: a located server may prove its own name (see ldap.h).
    {&ldap::ld_ssl_accept_located_name, "LDAP_SSL_ACCEPT_LOCATED_NAME", "ssl_accept_located_name",
     0, 1, true},
    // Whether LDAP_OPT_X_TLS_REQUIRE_CERT may leave a server unverified: the
    // process's decision, which no program can make through an option.
    {&ldap::ld_tls_allow_unverified, "LDAP_TLS_ALLOW_UNVERIFIED", "tls_allow_unverified", 0, 1,
     true},
};

// Decimal digits only, within [lo, hi].
bool parse_limit(const char* text, long lo, long hi, int* out) {
  if (text == nullptr || *text < '0' || *text > '9') return false;
  char* end = nullptr;
  long v = strtol(text, &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = static_cast<int>(v);
  return true;
}

void apply_configured_limits(LDAP* ld) {
  int trusted = 0;
  LDAPConfEntry* conf = ldap_read_conf_entries_once(&trusted);
  for (const ConfiguredLimit& limit : kConfiguredLimits) {
    const char* source = limit.variable;
    char* text = ldap_getenv(limit.variable);
    const char* value = text;
    if (value == nullptr) {
      source = "zotldap.conf";
      for (const LDAPConfEntry* e = conf; e != nullptr; e = e->cf_next) {
        if (strcmp(e->cf_keyword, "option") == 0 && strcmp(e->cf_type, "ldap") == 0 &&
            strcmp(e->cf_subtype, limit.conf_name) == 0) {
          value = e->cf_path;
        }
      }
      if (value != nullptr && limit.trusted_file_only && trusted == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR,
                   "Error - ldap: %s of zotldap.conf is ignored: the file or a folder above it "
                   "can be written by group, others or another user\n",
                   limit.conf_name);
        value = nullptr;
      }
    }
    if (value != nullptr && !parse_limit(value, limit.lo, limit.hi, &(ld->*limit.field))) {
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap: %s from %s is not a number from %ld to %ld: %s\n",
                 limit.conf_name, source, limit.lo, limit.hi, value);
    }
    free(text);
  }
  ldap_free_conf_entries(conf);
}

pthread_once_t g_global_handle_once = PTHREAD_ONCE_INIT;
LDAP g_global_handle;

void create_global_handle() {
  memset(static_cast<void*>(&g_global_handle), 0, sizeof(g_global_handle));
  memcpy(g_global_handle.ld_eyecatcher, LDAP_EYECATCHER, LDAP_EYECATCHER_LEN + 1);
  // Default (non-recursive) attributes: the global handle's workers never
  // call back into the frame.
  pthread_mutex_init(&g_global_handle.ld_mutex, nullptr);
  ldap_mutex_enter(&g_global_handle.ld_mutex);
  ldap_set_option_defaults(&g_global_handle, LDAP_DEFAULTS_PROCESS);
  ldap_mutex_leave(&g_global_handle.ld_mutex);
  apply_configured_limits(&g_global_handle);
  ldap_tls_read_process_settings(&g_global_handle);
}

}  // namespace

LDAP* ldap_global_handle(void) {
  pthread_once(&g_global_handle_once, create_global_handle);
  return &g_global_handle;
}

int ldap_take_process_limits(LDAP* ld) {
  LDAP* g = ldap_global_handle();
  pthread_mutex_lock(&g->ld_mutex);
  for (const ConfiguredLimit& limit : kConfiguredLimits) ld->*limit.field = g->*limit.field;
  int rc = ldap_tls_copy_settings(ld, g);
  pthread_mutex_unlock(&g->ld_mutex);
  return rc;
}
