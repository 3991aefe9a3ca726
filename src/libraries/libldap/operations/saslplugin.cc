// SASL binds through a plug-in of the registry: finding (or registering) the
// plug-in of a mechanism, filling its parameter block and calling it, and
// the call table through which the plug-in talks to the server.
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "ldap.h"
#include "ldap_plugin.h"
#include "src/libraries/libconf/ldapconf.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libplugin/plugin.h"

namespace {

// The words of a plug-in's argument text, split at blanks, tabs and
// newlines: at most LDAP_PLUGIN_MAX_ARGS, null-ended.  The storage is the
// text itself, owned by the caller.
struct ArgWords {
  char* argv[LDAP_PLUGIN_MAX_ARGS + 1] = {};
  int argc = 0;

  explicit ArgWords(char* text) {
    if (text == nullptr) return;
    char* save = nullptr;
    for (char* w = strtok_r(text, " \t\n", &save); w != nullptr && argc < LDAP_PLUGIN_MAX_ARGS;
         w = strtok_r(nullptr, " \t\n", &save)) {
      argv[argc++] = w;
    }
  }
};

// Parameters that point at the caller's data or at this call's storage:
// taken out of the block before it outlives the call.
constexpr int kCallParams[] = {
    LDAP_PLUGIN_ARGV,         LDAP_PLUGIN_ARGC,         LDAP_PLUGIN_HOST,
    LDAP_PLUGIN_BIND_DN,      LDAP_PLUGIN_CREDENTIALS,  LDAP_PLUGIN_MECHANISM,
    LDAP_PLUGIN_CLIENT_CTRLS, LDAP_PLUGIN_SERVER_CTRLS, LDAP_PLUGIN_GSSAPI_OPTION,
    LDAP_PLUGIN_GSS_STATUS,
};

void* int_value(int v) { return reinterpret_cast<void*>(static_cast<intptr_t>(v)); }

// Sets each (id, value) pair in order; false when one cannot be set.
bool set_all(LDAPPluginBlock* block, std::initializer_list<std::pair<int, void*>> params) {
  for (const auto& [id, value] : params) {
    if (ldap_plugin_block_set(block, id, value) != 0) return false;
  }
  return true;
}

// Finds the plug-in of `mechanism`, registering it from the configuration
// file when the program has not registered one.
int find_plugin(const char* mechanism, struct ldap_plugin_call* call) {
  int conf_rc = ldap_read_conf_file();
  int rc = ldap_plugin_lookup(LDAP_PLUGIN_TYPE_SASL, mechanism, call);
  if (rc != LDAP_UNAVAILABLE_CRITICAL_EXTENSION) return rc;
  if (conf_rc != 0) return conf_rc;
  rc = ldap_plugin_register_from_conf(LDAP_PLUGIN_TYPE_SASL, mechanism);
  if (rc != 0) return rc;
  return ldap_plugin_lookup(LDAP_PLUGIN_TYPE_SASL, mechanism, call);
}

// The call whose plug-in bind runs on this thread (set around the bind
// function); a bind function that binds again (a referral met during its
// exchange) nests, so the previous one is restored.
thread_local const struct ldap_call* t_plugin_call = nullptr;

class PluginCallScope {
 public:
  explicit PluginCallScope(const struct ldap_call* call) : saved_(t_plugin_call) {
    t_plugin_call = call;
  }
  ~PluginCallScope() { t_plugin_call = saved_; }
  PluginCallScope(const PluginCallScope&) = delete;
  PluginCallScope& operator=(const PluginCallScope&) = delete;

 private:
  const struct ldap_call* saved_;
};

// The call a plug-in's bind function is running for on this thread, or
// null.  The call table's functions take no such argument, so they find it
// here: a plug-in binding a referral connection binds on that connection,
// and its answers are for its own waits.  Per thread, so other threads of
// the session never see it.
const struct ldap_call* ldap_plugin_current_call(void) { return t_plugin_call; }

// ---- Calls for bind functions ------------------------------------------------

// Called by bind functions, which run inside ldap_sasl_bind_s's frame (or
// the frame of the call whose referral connection they bind).
int api_sasl_bind(LDAP* ld, const char* dn, const char* mechanism, const struct berval* cred,
                  LDAPControl** serverctrls, LDAPControl** clientctrls, int* msgidp)
    REQUIRES(ld->ld_mutex) {
  const struct ldap_call* call = ldap_plugin_current_call();
  if (call == nullptr) {
    return ldap_sasl_bind_direct(ld, dn, mechanism, cred, serverctrls, clientctrls, msgidp);
  }
  if (msgidp == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return LDAP_PARAM_ERROR;
  }
  return ldap_sasl_bind_on(ld, dn, mechanism, cred, *call, msgidp);
}

int api_result(LDAP* ld, int msgid, int all, struct timeval* timeout, LDAPMessage** result)
    REQUIRES(ld->ld_mutex) {
  if (result == nullptr) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  return ldap_result_direct(ld, msgid, all, timeout, result, ldap_plugin_current_call());
}

// A plug-in's bind ends with the result it parses here last: its
// controls are kept for ldap_get_bind_controls as those of a protocol SASL
// bind are.
int api_parse_sasl_bind_result(LDAP* ld, LDAPMessage* res, struct berval** servercredp, int freeit)
    REQUIRES(ld->ld_mutex) {
  if (res != nullptr && ldap_msgtype(res) == LDAP_RES_BIND) ldap_keep_bind_controls(ld, res);
  return ldap_parse_sasl_bind_result_direct(ld, res, servercredp, freeit);
}

__attribute__((format(printf, 1, 2))) void api_trace(const char* format, ...) {
  if (ldap_trace_mask() == 0 || format == nullptr) return;
  char text[1024];
  va_list args;
  va_start(args, format);
  vsnprintf(text, sizeof text, format, args);
  va_end(args);
  ldap_trace(LDAP_TRC_FLOW, "%s", text);
}

const struct ldap_plugin_api kApi = {
    LDAP_PLUGIN_API_VERSION,    api_sasl_bind, api_result,
    api_parse_sasl_bind_result, ldap_msgfree,  ber_bvfree,
    ldap_get_option_direct,     api_trace,
};

}  // namespace

int ldap_sasl_bind_s_call_plugin(LDAP* ld, const char* dn, const char* mechanism,
                                 const struct berval* cred, LDAPControl** serverctrls,
                                 LDAPControl** clientctrls, const struct ldap_call& bind_call) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_sasl_bind_s_call_plugin \n");
  if (mechanism == nullptr) mechanism = "";
  struct ldap_plugin_call call;
  int rc = find_plugin(mechanism, &call);
  if (rc != 0) {
    free(call.pc_args);
    ld->ld_errno = rc;
    return rc;
  }
  ArgWords words(call.pc_args);

  LDAPPluginBlock* block = ldap_plugin_block_new();
  if (block == nullptr) {
    free(call.pc_args);
    ld->ld_errno = LDAP_NO_MEMORY;
    return LDAP_NO_MEMORY;
  }
  // The block goes with the connection the bind is made on: the call's
  // target (a referral connection), else the default connection.
  LDAPConn* conn = bind_call.target != nullptr ? bind_call.target
                   : ld->ld_connected          ? ld->ld_defconn
                                               : nullptr;
  const char* host = ld->ld_defhost;
  bool gssapi = strcasecmp(mechanism, LDAP_SASL_GSSAPI) == 0;
  if (gssapi && conn != nullptr && connection_host(conn) != nullptr) host = connection_host(conn);

  bool ready = true;
  if (gssapi) {
    if (call.pc_init(block) != 0) {
      rc = LDAP_PLUGIN_NOT_INITIALIZED;
      ready = false;
    } else {
      ready = set_all(block, {{LDAP_PLUGIN_SESSION, ld},
                              {LDAP_PLUGIN_TYPE, const_cast<char*>(LDAP_PLUGIN_TYPE_SASL)},
                              {LDAP_PLUGIN_ARGC, int_value(words.argc)},
                              {LDAP_PLUGIN_ARGV, words.argv},
                              {LDAP_PLUGIN_MECHANISM, const_cast<char*>(mechanism)},
                              {LDAP_PLUGIN_CREDENTIALS, const_cast<struct berval*>(cred)},
                              {LDAP_PLUGIN_SERVER_CTRLS, serverctrls},
                              {LDAP_PLUGIN_CLIENT_CTRLS, clientctrls},
                              {LDAP_PLUGIN_HOST, const_cast<char*>(host)},
                              {LDAP_PLUGIN_GSSAPI_OPTION, int_value(ld->ld_gssapi_option)},
                              {LDAP_PLUGIN_GSS_STATUS, &ld->ld_gss_status}});
      if (!ready) rc = LDAP_NO_MEMORY;
    }
  } else {
    ready = set_all(block, {{LDAP_PLUGIN_SESSION, ld},
                            {LDAP_PLUGIN_TYPE, const_cast<char*>(LDAP_PLUGIN_TYPE_SASL)},
                            {LDAP_PLUGIN_ARGC, int_value(words.argc)},
                            {LDAP_PLUGIN_ARGV, words.argv},
                            {LDAP_PLUGIN_BIND_DN, const_cast<char*>(dn)},
                            {LDAP_PLUGIN_MECHANISM, const_cast<char*>(mechanism)},
                            {LDAP_PLUGIN_CREDENTIALS, const_cast<struct berval*>(cred)},
                            {LDAP_PLUGIN_SERVER_CTRLS, serverctrls},
                            {LDAP_PLUGIN_CLIENT_CTRLS, clientctrls},
                            {LDAP_PLUGIN_HOST, const_cast<char*>(ld->ld_defhost)}});
    if (!ready) rc = LDAP_NO_MEMORY;
  }

  if (ready) {
    block->lpb_api = &kApi;
    PluginCallScope scope(&bind_call);
    rc = call.pc_bind(block);
    if (gssapi && rc != 0 && ld->ld_gss_status > 1) {
      void* ext = nullptr;
      if (ldap_plugin_block_get(block, LDAP_PLUGIN_EXT_ERROR, &ext) == 0) {
        ld->extError = static_cast<int>(reinterpret_cast<intptr_t>(ext));
      }
    }
  }
  for (int id : kCallParams) ldap_plugin_block_remove(block, id);

  // The connection may have been lost during the bind; then the block has
  // nothing to stay with.
  if (bind_call.target == nullptr) conn = ld->ld_defconn;
  if (ready && connection_listed(ld, conn)) {
    connection_keep_sasl_block(conn, block);
  } else {
    ldap_plugin_block_free(block);
  }
  free(call.pc_args);
  ld->ld_errno = rc;
  return rc;
}
