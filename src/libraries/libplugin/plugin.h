// The plug-in registry's internal side: looking a plug-in up for a bind,
// registering one named by the configuration file, and releasing the
// parameter block that a connection keeps from its SASL bind.
#ifndef QUARN_LIBLDAP_PLUGIN_H
#define QUARN_LIBLDAP_PLUGIN_H

#include "ldap_plugin.h"

// What a bind needs of a registry entry, copied out under the registry mutex
// so that a forced re-registration meanwhile cannot pull it away.
struct ldap_plugin_call {
  LDAP_PLUGIN_INIT_FN pc_init;
  LDAP_PLUGIN_BIND_FN pc_bind;
  char* pc_args;  // heap copy of the argument text, or null
};

// Fills *call from the entry registered under (type, subtype), compared
// exactly.  0; 12 (LDAP_UNAVAILABLE_CRITICAL_EXTENSION) when there is none;
// 90; 129 when the registry mutex cannot be taken.  The caller frees
// call->pc_args.
int ldap_plugin_lookup(const char* type, const char* subtype, struct ldap_plugin_call* call);

// Registers the plug-in that a "plugin" line of the configuration file names
// for (type, subtype): 12 when there is no such line, 192 when the file may be
// written by others than its owner (the line is not trusted), else the result
// of ldap_register_plugin.  REQUIRES: the configuration file has been read.
int ldap_plugin_register_from_conf(const char* type, const char* subtype);

// The call table handed to bind functions in lpb_api.
const struct ldap_plugin_api* ldap_plugin_api_table(void);

// The call a plug-in's bind function is running for on this thread (set by
// ldap_sasl_bind_s_call_plugin around it), or null.  The call table's
// functions take no such argument, so they find it here: a plug-in binding
// a referral connection binds on that connection, and its answers are for
// its own waits.  Per thread, so other threads of the session never see it.
const struct ldap_call* ldap_plugin_current_call(void);

// Removes `id` from the block; nothing when absent.
void ldap_plugin_block_remove(LDAPPluginBlock* block, int id);

// Test hooks.  Forgets every registry entry and the library loaded last
// (libraries stay loaded); not while another thread uses the registry.
void ldap_plugin_reset_for_testing(void);

#endif  // QUARN_LIBLDAP_PLUGIN_H
