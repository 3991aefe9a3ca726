// The LDAP_OPT_X_TLS_* options: TLS settings in the form programs written
// for the common LDAP C library make them (PEM files, a verification mode,
// TLS on connect), kept in the session record and turned into an SSL
// environment by the SSL layer when the session first needs one.
#include "src/libraries/libldap/session/tlsoptions.h"

#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/ldapenv.h"
#include "src/libraries/libldap/engine/engine.h"

namespace {

// A verification mode that would let an unverified server through.
bool leaves_server_unverified(int mode) {
  return mode == LDAP_OPT_X_TLS_NEVER || mode == LDAP_OPT_X_TLS_ALLOW;
}

char** file_field(LDAP* ld, int option) REQUIRES(ld->ld_mutex) {
  switch (option) {
    case LDAP_OPT_X_TLS_CACERTFILE:
      return &ld->ld_tls.cacertfile;
    case LDAP_OPT_X_TLS_CACERTDIR:
      return &ld->ld_tls.cacertdir;
    case LDAP_OPT_X_TLS_CERTFILE:
      return &ld->ld_tls.certfile;
    case LDAP_OPT_X_TLS_KEYFILE:
      return &ld->ld_tls.keyfile;
    default:
      return nullptr;
  }
}

// An empty name is no file: it clears the setting, as null does.
int set_file(LDAP* ld, char** field, const char* path) REQUIRES(ld->ld_mutex) {
  if (path != nullptr && *path == '\0') path = nullptr;
  if (ldap_replace_string(field, path) != 0) return LDAP_NO_MEMORY;
  // The environment made from the old files stays for the connections that
  // use it; the next secure connection made while none is open gets a new one.
  if (ld->ld_ssl_env != nullptr) ld->ld_tls.changed = true;
  return 0;
}

int set_require_cert(LDAP* ld, int mode) REQUIRES(ld->ld_mutex) {
  if (leaves_server_unverified(mode) && ld->ld_tls_allow_unverified == 0) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "ldap_set_option: LDAP_OPT_X_TLS_REQUIRE_CERT %d would accept an unverified "
               "server; refused (LDAP_TLS_ALLOW_UNVERIFIED=1 allows it)\n",
               mode);
    return LDAP_PARAM_ERROR;
  }
  ld->ld_tls.require_cert = mode;
  return 0;
}

int set_tls_mode(LDAP* ld, int mode) REQUIRES(ld->ld_mutex) {
  if (mode == LDAP_OPT_X_TLS_HARD) {
    int rc = ldap_tls_secure_on_connect(ld);
    if (rc != 0) return rc;
  } else if (ld->ld_tls.on_connect) {
    // Only what this option (or an ldaps URL) turned on is turned off: a
    // session of ldap_ssl_session_init stays an SSL session.
    ld->ld_tls.on_connect = false;
    ld->sslInUse = 0;
  }
  ld->ld_tls.mode = mode;
  return 0;
}

int new_context(LDAP* ld) REQUIRES(ld->ld_mutex) {
  if (ldap_session_has_secure_connection(ld)) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "ldap_set_option: LDAP_OPT_X_TLS_NEWCTX while a connection runs TLS; refused\n");
    return LDAP_LOCAL_ERROR;
  }
  ld->ld_tls.changed = true;
  int rc = ldap_secure_layer()->session_environment(ld);
  // The process-wide handle makes no connections: its environment only
  // showed that the settings make one.
  if (ld == ldap_global_handle()) ldap_secure_layer()->drop_session_environment(ld);
  return rc;
}

int copy_string(const char* from, char** to) {
  *to = nullptr;
  if (from == nullptr) return 0;
  *to = ldap_int_strdup(from);
  return *to != nullptr ? 0 : LDAP_NO_MEMORY;
}

// The value of one LDAPTLS_* variable as a file setting (empty: none).
void read_file_variable(const char* variable, char** field) {
  char* value = ldap_getenv(variable);
  if (value != nullptr && *value == '\0') {
    free(value);
    value = nullptr;
  }
  if (value == nullptr) return;
  free(*field);
  *field = value;
}

}  // namespace

int ldap_tls_set_option(LDAP* ld, int option, intptr_t ival, const void* arg) {
  switch (option) {
    case LDAP_OPT_X_TLS:
      return set_tls_mode(ld, static_cast<int>(ival));
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
      return set_require_cert(ld, static_cast<int>(ival));
    case LDAP_OPT_X_TLS_NEWCTX:
      return new_context(ld);
    default: {
      char** field = file_field(ld, option);
      if (field == nullptr) return LDAP_PARAM_ERROR;
      return set_file(ld, field, static_cast<const char*>(arg));
    }
  }
}

int ldap_tls_get_option(LDAP* ld, int option, void* out) {
  switch (option) {
    case LDAP_OPT_X_TLS:
      *static_cast<int*>(out) = ld->sslInUse != 0 ? LDAP_OPT_X_TLS_HARD : ld->ld_tls.mode;
      return 0;
    case LDAP_OPT_X_TLS_REQUIRE_CERT:
      *static_cast<int*>(out) = ld->ld_tls.require_cert;
      return 0;
    default: {
      char** field = file_field(ld, option);
      if (field == nullptr) return LDAP_PARAM_ERROR;
      char* copy = nullptr;
      if (copy_string(*field, &copy) != 0) return LDAP_NO_MEMORY;
      *static_cast<char**>(out) = copy;
      return 0;
    }
  }
}

int ldap_tls_secure_on_connect(LDAP* ld) {
  // Loaded now, so that the SSL layer can secure the connections.
  int rc = ldap_secure_layer()->load_library();
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_tls: the secure-socket library cannot be loaded, rc=%d\n", rc);
    return rc;
  }
  ld->sslInUse = 1;
  ld->ld_tls.on_connect = true;
  return 0;
}

bool ldap_tls_names_files(const LDAP* ld) {
  const ldap_tls_options& t = ld->ld_tls;
  return t.cacertfile != nullptr || t.cacertdir != nullptr || t.certfile != nullptr ||
         t.keyfile != nullptr;
}

void ldap_tls_read_process_settings(LDAP* global) NO_THREAD_SAFETY_ANALYSIS {
  read_file_variable("LDAPTLS_CACERT", &global->ld_tls.cacertfile);
  read_file_variable("LDAPTLS_CACERTDIR", &global->ld_tls.cacertdir);
  read_file_variable("LDAPTLS_CERT", &global->ld_tls.certfile);
  read_file_variable("LDAPTLS_KEY", &global->ld_tls.keyfile);
  char* mode = ldap_getenv("LDAPTLS_REQCERT");
  if (mode == nullptr) return;
  struct Name {
    const char* text;
    int mode;
  };
  static constexpr Name kModes[] = {{"never", LDAP_OPT_X_TLS_NEVER},
                                    {"hard", LDAP_OPT_X_TLS_HARD},
                                    {"demand", LDAP_OPT_X_TLS_DEMAND},
                                    {"allow", LDAP_OPT_X_TLS_ALLOW},
                                    {"try", LDAP_OPT_X_TLS_TRY}};
  const Name* found = nullptr;
  for (const Name& n : kModes) {
    if (strcasecmp(n.text, mode) == 0) found = &n;
  }
  if (found == nullptr) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap: LDAPTLS_REQCERT %s is no verification mode\n", mode);
  } else if (set_require_cert(global, found->mode) != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap: LDAPTLS_REQCERT %s ignored\n", mode);
  }
  free(mode);
}

int ldap_tls_copy_settings(LDAP* to, const LDAP* from) NO_THREAD_SAFETY_ANALYSIS {
  const ldap_tls_options& f = from->ld_tls;
  ldap_tls_options t = f;
  t.cacertfile = t.cacertdir = t.certfile = t.keyfile = nullptr;
  t.changed = false;
  if (copy_string(f.cacertfile, &t.cacertfile) != 0 ||
      copy_string(f.cacertdir, &t.cacertdir) != 0 || copy_string(f.certfile, &t.certfile) != 0 ||
      copy_string(f.keyfile, &t.keyfile) != 0) {
    // A session that lost a CA setting would trust what it was not told to:
    // it is not made at all.
    free(t.cacertfile);
    free(t.cacertdir);
    free(t.certfile);
    free(t.keyfile);
    return LDAP_NO_MEMORY;
  }
  to->ld_tls = t;
  to->ld_tls_allow_unverified = from->ld_tls_allow_unverified;
  return 0;
}

void ldap_tls_free_settings(LDAP* ld) NO_THREAD_SAFETY_ANALYSIS {
  for (char** p :
       {&ld->ld_tls.cacertfile, &ld->ld_tls.cacertdir, &ld->ld_tls.certfile, &ld->ld_tls.keyfile}) {
    free(*p);
    *p = nullptr;
  }
}
