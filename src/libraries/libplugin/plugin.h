// Plug-ins: the registry of SASL plug-ins (looking one up for a bind,
// registering one that the configuration file names, the parameter blocks)
// and the loader of the shared libraries that the library opens at run time
// (plug-ins and the secure-socket library).  Nothing here knows sessions:
// the bind through a plug-in and the call table it gets are the bind
// operation's (libldap/operations/saslplugin.cc).  The public side is
// include/ldap_plugin.h.
//
// Thread-safety: the registry and the configuration file are read and
// changed under the plug-in mutex (ldap_global_mutex(LDAP_GMUTEX_PLUGIN));
// the loader works on its arguments only.
#ifndef QUARN_LIBPLUGIN_PLUGIN_H
#define QUARN_LIBPLUGIN_PLUGIN_H

#include "ldap_plugin.h"

// ---- The registry --------------------------------------------------------------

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

// Removes `id` from the block; nothing when absent.
void ldap_plugin_block_remove(LDAPPluginBlock* block, int id);

// Test hooks.  Forgets every registry entry and the library loaded last
// (libraries stay loaded); not while another thread uses the registry.
void ldap_plugin_reset_for_testing(void);

// ---- The loader ------------------------------------------------------------------

// An open library: a small record around the dynamic linker's handle.
struct ldap_library {
  void* ll_handle;
};

// Flags 0 mean LDAP_LOAD_DEFAULT_FLAGS: resolve every symbol now and make
// the library's symbols available to libraries loaded later.
#define LDAP_LOAD_DEFAULT_FLAGS 0x102

// Opens `path` with dlopen; null (and a trace) when it cannot be opened or
// the record cannot be allocated.
struct ldap_library* ldap_load_library(const char* path, int flags);

// The address of `name` in `lib`; null when either is missing or the
// library has no such symbol.
void* ldap_library_symbol(struct ldap_library* lib, const char* name);

// Closes the library and frees the record: 0, or 80 for a null handle.
int ldap_unload_library(struct ldap_library* lib);

#endif  // QUARN_LIBPLUGIN_PLUGIN_H
