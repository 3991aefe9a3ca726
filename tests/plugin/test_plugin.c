/* A plug-in for the registry tests: records what the library hands it and
   answers as the test asks (see test_plugin.h). */
#include "tests/plugin/test_plugin.h"

#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "ldap_plugin.h"

#define EXPORT __attribute__((visibility("default")))

/* All fields start at zero except set_bind_fn, so an untouched record registers its bind function
   and returns 0 from both init and bind. */
static struct test_plugin_record g_state = {.set_bind_fn = 1};

EXPORT struct test_plugin_record* test_plugin_state(void) { return &g_state; }

/* Reports through present whether lpb_get returned 0, so a caller can tell a missing parameter
   from one whose value is NULL or 0. */
static void* get(LDAPPluginBlock* block, int id, int* present) {
  void* v = NULL;
  *present = block->lpb_get(block, id, &v) == 0;
  return v;
}

/* A missing or NULL parameter is stored as "-", which keeps it distinct from an empty string;
   longer text is cut to fit and still terminated. */
static void copy_text(char* to, size_t size, LDAPPluginBlock* block, int id) {
  int present = 0;
  const char* s = (const char*)get(block, id, &present);
  snprintf(to, size, "%s", present && s != NULL ? s : "-");
}

/* Runs only for a block on which bind_fn installed it, and records which parameters can still be
   read at that moment; the values themselves are not touched. */
static void dispose(LDAPPluginBlock* block) {
  int present = 0;
  ++g_state.dispose_calls;
  (void)get(block, LDAP_PLUGIN_SESSION, &present);
  g_state.dispose_saw_session = present;
  (void)get(block, LDAP_PLUGIN_CREDENTIALS, &present);
  g_state.dispose_saw_cred = present;
  (void)get(block, 9001, &present);
  g_state.dispose_saw_own = present;
}

static int bind_fn(LDAPPluginBlock* block) {
  int present = 0;
  /* With quiet set, this atomic count is the only write to the record, so binds running in
     parallel do not race on the plain fields below. */
  __atomic_add_fetch(&g_state.bind_calls, 1, __ATOMIC_SEQ_CST);
  if (g_state.quiet) return g_state.bind_rc;
  /* The counter is shared with init_common, so the two numbers give the order of calls: from zero,
     an init gets 1 and the bind after it 2. */
  g_state.last_bind_seq = ++g_state.seq;
  copy_text(g_state.dn, sizeof g_state.dn, block, LDAP_PLUGIN_BIND_DN);
  copy_text(g_state.mech, sizeof g_state.mech, block, LDAP_PLUGIN_MECHANISM);
  copy_text(g_state.host, sizeof g_state.host, block, LDAP_PLUGIN_HOST);
  copy_text(g_state.type, sizeof g_state.type, block, LDAP_PLUGIN_TYPE);
  const struct berval* cred = (const struct berval*)get(block, LDAP_PLUGIN_CREDENTIALS, &present);
  /* -1 means no credentials, while 0 means empty ones; the full length is kept even when the copy
     below is cut to the buffer. */
  g_state.cred_len = -1;
  if (present && cred != NULL) {
    g_state.cred_len = (long)cred->bv_len;
    memcpy(g_state.cred, cred->bv_val,
           cred->bv_len < sizeof g_state.cred ? cred->bv_len : sizeof g_state.cred);
  }
  /* The count travels in the pointer value itself, hence the cast through intptr_t. */
  g_state.argc = (int)(intptr_t)get(block, LDAP_PLUGIN_ARGC, &present);
  char** argv = (char**)get(block, LDAP_PLUGIN_ARGV, &present);
  memset(g_state.argv, 0, sizeof g_state.argv);
  for (int i = 0; argv != NULL && i < g_state.argc && i < 8; ++i)
    snprintf(g_state.argv[i], sizeof g_state.argv[i], "%s", argv[i]);
  g_state.argv_null_ended = argv != NULL && argv[g_state.argc] == NULL;
  LDAP* ld = (LDAP*)get(block, LDAP_PLUGIN_SESSION, &g_state.has_session);
  int* status = (int*)get(block, LDAP_PLUGIN_GSS_STATUS, &g_state.has_status);
  if (g_state.has_status && status != NULL) *status = g_state.status_value;
  void* opt = get(block, LDAP_PLUGIN_GSSAPI_OPTION, &present);
  g_state.gss_option = present ? (long)(intptr_t)opt : -1;
  g_state.has_api = block->lpb_api != NULL;
  if (g_state.ext_error != 0)
    block->lpb_set(block, LDAP_PLUGIN_EXT_ERROR, (void*)(intptr_t)g_state.ext_error);
  if (g_state.keep_context) {
    /* Id 9001 is the one dispose looks up; its value is static, so it outlives the block. */
    block->lpb_set(block, 9001, &g_state);
    block->lpb_dispose = dispose;
  }
  if (g_state.call_server && block->lpb_api != NULL && ld != NULL) {
    /* One protocol bind with the mechanism, the way a real plug-in talks. */
    const struct ldap_plugin_api* api = block->lpb_api;
    int msgid = 0;
    /* From here server_rc replaces bind_rc as the answer; a result call that returns 0 or less
       turns it into -1. */
    g_state.server_rc = api->lpa_sasl_bind(ld, NULL, g_state.mech, cred, NULL, NULL, &msgid);
    if (g_state.server_rc == 0) {
      LDAPMessage* res = NULL;
      if (api->lpa_result(ld, msgid, 1, NULL, &res) > 0) {
        g_state.server_rc = api->lpa_parse_sasl_bind_result(ld, res, NULL, 1);
      } else {
        g_state.server_rc = -1;
      }
    }
    return g_state.server_rc;
  }
  return g_state.bind_rc;
}

static int init_common(LDAPPluginBlock* block) {
  int present = 0;
  g_state.last_init_seq = ++g_state.seq;
  int n = 0;
  /* Counted before the bind function is set, so the number covers only what the block held on
     entry. */
  for (LDAPPluginParam* p = block->lpb_params; p != NULL; p = p->lpp_next) ++n;
  g_state.init_param_count = n;
  const char* type = (const char*)get(block, LDAP_PLUGIN_TYPE, &present);
  g_state.init_saw_type = present;
  snprintf(g_state.init_type, sizeof g_state.init_type, "%s", present && type ? type : "-");
  if (g_state.set_bind_fn) block->lpb_set(block, LDAP_PLUGIN_BIND_FUNCTION, (void*)bind_fn);
  return g_state.init_rc;
}

EXPORT int ldap_plugin_init(LDAPPluginBlock* block) {
  ++g_state.init_calls;
  return init_common(block);
}

/* A second entry point with its own counter, which shows which init function was called. */
EXPORT int alt_init(LDAPPluginBlock* block) {
  ++g_state.alt_init_calls;
  return init_common(block);
}
