// The plug-in registry: parameter blocks, loading and initialising plug-in
// libraries, and the process-wide list of registered plug-ins.
#include "src/libraries/libplugin/plugin.h"

#include <limits.h>
#include <pthread.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libconf/ldapconf.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libdebug/mutex.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libenv/thread_annotations.h"

namespace {

// One registered plug-in.  Entries are replaced (by a forced registration)
// but their libraries are never unloaded, so function pointers copied out of
// an entry stay valid.
struct RegistryEntry {
  LDAPPluginDesc desc;  // copies; lpd_init_func null means the default name
  LDAP_PLUGIN_INIT_FN init;
  LDAP_PLUGIN_BIND_FN bind;
  RegistryEntry* next;
};

#define PLUGIN_MUTEX (*ldap_global_mutex(LDAP_GMUTEX_PLUGIN))

RegistryEntry* g_registry GUARDED_BY(PLUGIN_MUTEX) = nullptr;
struct ldap_library* g_last_library GUARDED_BY(PLUGIN_MUTEX) = nullptr;
// Every library record ever opened, so that none is lost when another takes
// the place of the library loaded last.
struct LoadedLibrary {
  struct ldap_library* lib;
  LoadedLibrary* next;
};
LoadedLibrary* g_loaded GUARDED_BY(PLUGIN_MUTEX) = nullptr;

int block_set(LDAPPluginBlock* block, int id, void* value) {
  if (block == nullptr) return LDAP_PARAM_ERROR;
  LDAPPluginParam** at = &block->lpb_params;
  for (; *at != nullptr; at = &(*at)->lpp_next) {
    if ((*at)->lpp_id == id) {
      (*at)->lpp_value = value;
      return 0;
    }
  }
  auto* node = static_cast<LDAPPluginParam*>(ldap_int_malloc(sizeof(LDAPPluginParam)));
  if (node == nullptr) return LDAP_NO_MEMORY;
  node->lpp_id = id;
  node->lpp_value = value;
  node->lpp_next = nullptr;
  *at = node;
  return 0;
}

int block_get(LDAPPluginBlock* block, int id, void** value) {
  if (block == nullptr) return LDAP_PARAM_ERROR;
  for (LDAPPluginParam* p = block->lpb_params; p != nullptr; p = p->lpp_next) {
    if (p->lpp_id == id) {
      if (value != nullptr) *value = p->lpp_value;
      return 0;
    }
  }
  return LDAP_PARAM_ERROR;
}

char* copy_or_null(const char* s, bool* failed) {
  if (s == nullptr) return nullptr;
  char* copy = ldap_int_strdup(s);
  if (copy == nullptr) *failed = true;
  return copy;
}

void free_desc_fields(LDAPPluginDesc* d) {
  free(d->lpd_type);
  free(d->lpd_subtype);
  free(d->lpd_path);
  free(d->lpd_init_func);
  free(d->lpd_args);
}

// Copies every text of `from` into `to`; false (and nothing kept) when
// memory runs out.
bool copy_desc(const LDAPPluginDesc* from, LDAPPluginDesc* to) {
  bool failed = false;
  to->lpd_type = copy_or_null(from->lpd_type, &failed);
  to->lpd_subtype = copy_or_null(from->lpd_subtype, &failed);
  to->lpd_path = copy_or_null(from->lpd_path, &failed);
  to->lpd_init_func = copy_or_null(from->lpd_init_func, &failed);
  to->lpd_args = copy_or_null(from->lpd_args, &failed);
  if (failed) {
    free_desc_fields(to);
    memset(to, 0, sizeof *to);
  }
  return !failed;
}

// The registry's lock, with the library's lock-failure trace: true when held.
bool take_registry(ldap_mutex_t* mutex) NO_THREAD_SAFETY_ANALYSIS {
  return ldap_mutex_lock(mutex) == 0;
}

RegistryEntry* find_entry(const char* type, const char* subtype) REQUIRES(PLUGIN_MUTEX) {
  if (type == nullptr || subtype == nullptr) return nullptr;
  for (RegistryEntry* e = g_registry; e != nullptr; e = e->next) {
    if (e->desc.lpd_type != nullptr && e->desc.lpd_subtype != nullptr &&
        strcmp(e->desc.lpd_type, type) == 0 && strcmp(e->desc.lpd_subtype, subtype) == 0)
      return e;
  }
  return nullptr;
}

// Adds `entry` at the end of the registry, or in the place of an entry with
// the same type and subtype, which is freed.
void add_entry(RegistryEntry* entry) REQUIRES(PLUGIN_MUTEX) {
  RegistryEntry** at = &g_registry;
  for (; *at != nullptr; at = &(*at)->next) {
    RegistryEntry* e = *at;
    if (e->desc.lpd_type != nullptr && e->desc.lpd_subtype != nullptr &&
        entry->desc.lpd_type != nullptr && entry->desc.lpd_subtype != nullptr &&
        strcmp(e->desc.lpd_type, entry->desc.lpd_type) == 0 &&
        strcmp(e->desc.lpd_subtype, entry->desc.lpd_subtype) == 0) {
      entry->next = e->next;
      *at = entry;
      free_desc_fields(&e->desc);
      free(e);
      return;
    }
  }
  entry->next = nullptr;
  *at = entry;
}

// The path with its last extension replaced by "so", or ".so" appended when
// the file name has none.  Only a '.' in the last path component counts.
char* shared_object_name(const char* path) {
  const char* slash = strrchr(path, '/');
  const char* dot = strrchr(slash != nullptr ? slash + 1 : path, '.');
  size_t stem = dot != nullptr ? static_cast<size_t>(dot - path) : strlen(path);
  char* name = static_cast<char*>(ldap_int_malloc(stem + sizeof ".so"));
  if (name == nullptr) return nullptr;
  memcpy(name, path, stem);
  memcpy(name + stem, ".so", sizeof ".so");
  return name;
}

// The file a plug-in path names, when it may be loaded: an absolute path
// whose file and folders nobody but root or this process's user can change
// (the rule of the configuration file).  A plug-in runs inside the process,
// so a relative path (resolved against whatever the current folder is) or a
// library that others could replace is never loaded.  Null, traced with the
// path tried and why, otherwise; the caller frees the resolved path.
char* trusted_library(const char* name) {
  if (name[0] != '/') {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - ldap_load_plugin: %s is no absolute path: the plug-in is not loaded\n",
               name);
    return nullptr;
  }
  char why[PATH_MAX + 128];
  char* resolved = nullptr;
  if (ldap_path_is_trusted(name, &resolved, why, sizeof why) == 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_load_plugin: %s: %s: the plug-in is not loaded\n",
               name, why);
    return nullptr;
  }
  return resolved;
}

// ldap_load_plugin without taking the mutex.
int load_plugin_locked(const char* path) REQUIRES(PLUGIN_MUTEX) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_load_plugin(): %s\n", path != nullptr ? path : "(null)");
  if (path == nullptr) return LDAP_PLUGIN_NOT_LOADED;
  char* name = shared_object_name(path);
  if (name == nullptr) return LDAP_NO_MEMORY;
  auto* node = static_cast<LoadedLibrary*>(ldap_int_malloc(sizeof(LoadedLibrary)));
  if (node == nullptr) {
    free(name);
    return LDAP_NO_MEMORY;
  }
  // The file checked is the file opened: its resolved path.
  char* file = trusted_library(name);
  free(name);
  struct ldap_library* lib = file != nullptr ? ldap_load_library(file, 0) : nullptr;
  free(file);
  if (lib == nullptr) {
    free(node);
    return LDAP_PLUGIN_NOT_LOADED;
  }
  node->lib = lib;
  node->next = g_loaded;
  g_loaded = node;
  g_last_library = lib;
  return 0;
}

// The registration itself.
int register_locked(const LDAPPluginDesc* desc, int force) REQUIRES(PLUGIN_MUTEX) {
  const char* init_name =
      desc->lpd_init_func != nullptr ? desc->lpd_init_func : LDAP_PLUGIN_DEFAULT_INIT;
  LDAPPluginBlock* block = ldap_plugin_block_new();
  if (block == nullptr) return LDAP_NO_MEMORY;
  int rc = 0;
  if (block_set(block, LDAP_PLUGIN_TYPE, desc->lpd_type) != 0) {
    rc = LDAP_OPERATIONS_ERROR;
  } else if (force || find_entry(desc->lpd_type, desc->lpd_subtype) == nullptr) {
    LDAP_PLUGIN_INIT_FN init = nullptr;
    void* bind = nullptr;
    rc = load_plugin_locked(desc->lpd_path);
    if (rc == 0) {
      init = reinterpret_cast<LDAP_PLUGIN_INIT_FN>(ldap_library_symbol(g_last_library, init_name));
      if (init == nullptr) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldap_register_plugin: %s not found in %s\n", init_name,
                   desc->lpd_path);
        rc = LDAP_PLUGIN_FUNCTION_NOT_RESOLVED;
      }
    }
    if (rc == 0 && init(block) != 0) rc = LDAP_PLUGIN_NOT_INITIALIZED;
    if (rc == 0) rc = block_get(block, LDAP_PLUGIN_BIND_FUNCTION, &bind);
    if (rc == 0 && bind == nullptr) rc = LDAP_PARAM_ERROR;
    if (rc == 0) {
      auto* entry = static_cast<RegistryEntry*>(ldap_int_calloc(1, sizeof(RegistryEntry)));
      if (entry == nullptr || !copy_desc(desc, &entry->desc)) {
        free(entry);
        rc = LDAP_NO_MEMORY;
      } else {
        entry->init = init;
        entry->bind = reinterpret_cast<LDAP_PLUGIN_BIND_FN>(bind);
        add_entry(entry);
      }
    }
  } else {
    // Registered already: only run the initialisation again.
    auto init =
        reinterpret_cast<LDAP_PLUGIN_INIT_FN>(ldap_library_symbol(g_last_library, init_name));
    if (init == nullptr) {
      rc = LDAP_PLUGIN_FUNCTION_NOT_RESOLVED;
    } else if (init(block) != 0) {
      rc = LDAP_PLUGIN_NOT_INITIALIZED;
    }
  }
  // The initialisation's block is not kept: it is released without the
  // plug-in's disposal, which belongs to the blocks of binds.
  block->lpb_dispose = nullptr;
  ldap_plugin_block_free(block);
  return rc;
}

}  // namespace

void ldap_plugin_block_remove(LDAPPluginBlock* block, int id) {
  if (block == nullptr) return;
  for (LDAPPluginParam** at = &block->lpb_params; *at != nullptr; at = &(*at)->lpp_next) {
    if ((*at)->lpp_id == id) {
      LDAPPluginParam* gone = *at;
      *at = gone->lpp_next;
      free(gone);
      return;
    }
  }
}

int ldap_plugin_lookup(const char* type, const char* subtype, struct ldap_plugin_call* call) {
  memset(call, 0, sizeof *call);
  ldap_lock lock(&PLUGIN_MUTEX, take_registry);
  if (!lock.held()) return LDAP_NO_LOCK;
  int rc = 0;
  RegistryEntry* e = find_entry(type, subtype);
  if (e == nullptr) {
    rc = LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  } else if (e->desc.lpd_args != nullptr &&
             (call->pc_args = ldap_int_strdup(e->desc.lpd_args)) == nullptr) {
    rc = LDAP_NO_MEMORY;
  } else {
    call->pc_init = e->init;
    call->pc_bind = e->bind;
  }
  return rc;
}

int ldap_plugin_register_from_conf(const char* type, const char* subtype) {
  const LDAPConfEntry* conf = ldap_find_conf_entry("plugin", type, subtype);
  if (conf == nullptr) return LDAP_UNAVAILABLE_CRITICAL_EXTENSION;
  if (!ldap_conf_file_trusted()) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "ldap_register_plugin: %s or its folder can be written by others than its "
               "owner: plug-in %s %s is not loaded\n",
               ldap_conf_file_path() != nullptr ? ldap_conf_file_path() : "zotldap.conf", type,
               subtype);
    return LDAP_CONF_FILE_NOT_OPENED;
  }
  LDAPPluginDesc desc;
  desc.lpd_type = conf->cf_type;
  desc.lpd_subtype = conf->cf_subtype;
  desc.lpd_path = conf->cf_path;
  desc.lpd_init_func = conf->cf_init_func;
  desc.lpd_args = conf->cf_args;
  return ldap_register_plugin(&desc, 0);
}

void ldap_plugin_reset_for_testing(void) {
  ldap_lock lock(&PLUGIN_MUTEX);
  while (g_registry != nullptr) {
    RegistryEntry* next = g_registry->next;
    free_desc_fields(&g_registry->desc);
    free(g_registry);
    g_registry = next;
  }
  g_last_library = nullptr;
}

// ---- Public functions --------------------------------------------------------

extern "C" {

LDAP_API LDAPPluginBlock* ldap_plugin_block_new(void) {
  auto* block = static_cast<LDAPPluginBlock*>(ldap_int_calloc(1, sizeof(LDAPPluginBlock)));
  if (block == nullptr) return nullptr;
  block->lpb_set = block_set;
  block->lpb_get = block_get;
  return block;
}

LDAP_API int ldap_plugin_block_set(LDAPPluginBlock* block, int id, void* value) {
  return block_set(block, id, value);
}

LDAP_API int ldap_plugin_block_get(LDAPPluginBlock* block, int id, void** value) {
  return block_get(block, id, value);
}

LDAP_API void ldap_plugin_block_free(LDAPPluginBlock* block) {
  if (block == nullptr) return;
  if (block->lpb_dispose != nullptr) {
    void (*dispose)(LDAPPluginBlock*) = block->lpb_dispose;
    block->lpb_dispose = nullptr;
    dispose(block);
  }
  while (block->lpb_params != nullptr) {
    LDAPPluginParam* next = block->lpb_params->lpp_next;
    free(block->lpb_params);
    block->lpb_params = next;
  }
  free(block);
}

LDAP_API int ldap_register_plugin(const LDAPPluginDesc* desc, int force) {
  if (desc != nullptr && desc->lpd_type != nullptr && desc->lpd_subtype != nullptr &&
      desc->lpd_path != nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_register_plugin()\ntype=%s  subtype=%s  path=%s\n",
               desc->lpd_type, desc->lpd_subtype, desc->lpd_path);
  }
  if (desc == nullptr) return LDAP_PARAM_ERROR;
  // The configuration is read first: its lines belong to the registry.  A
  // missing file does not stop an explicit registration.
  (void)ldap_read_conf_file();
  ldap_lock lock(&PLUGIN_MUTEX, take_registry);
  if (!lock.held()) return LDAP_NO_LOCK;
  return register_locked(desc, force);
}

LDAP_API int ldap_force_register_plugin(const LDAPPluginDesc* desc) {
  return ldap_register_plugin(desc, 1);
}

LDAP_API int ldap_load_plugin(const char* path) {
  ldap_lock lock(&PLUGIN_MUTEX, take_registry);
  if (!lock.held()) return LDAP_NO_LOCK;
  return load_plugin_locked(path);
}

LDAP_API int ldap_plugin_conf_is_read(void) { return ldap_conf_file_is_read(); }

LDAP_API int ldap_get_plugin_descriptions(LDAPPluginDesc*** descs) {
  if (descs == nullptr) return LDAP_PARAM_ERROR;
  *descs = nullptr;
  ldap_lock lock(&PLUGIN_MUTEX, take_registry);
  if (!lock.held()) return LDAP_NO_LOCK;
  int rc = 0;
  size_t count = 0;
  for (RegistryEntry* e = g_registry; e != nullptr; e = e->next) ++count;
  if (count > LDAP_PLUGIN_MAX_DESCRIPTIONS - 1) count = LDAP_PLUGIN_MAX_DESCRIPTIONS - 1;
  LDAPPluginDesc** out = nullptr;
  if (count > 0) {
    out = static_cast<LDAPPluginDesc**>(ldap_int_calloc(count + 1, sizeof(LDAPPluginDesc*)));
    if (out == nullptr) rc = LDAP_NO_MEMORY;
  }
  size_t i = 0;
  for (RegistryEntry* e = g_registry; out != nullptr && e != nullptr && i < count;
       e = e->next, ++i) {
    out[i] = static_cast<LDAPPluginDesc*>(ldap_int_calloc(1, sizeof(LDAPPluginDesc)));
    if (out[i] == nullptr || !copy_desc(&e->desc, out[i])) {
      ldap_free_plugin_descriptions(out);
      out = nullptr;
      rc = LDAP_NO_MEMORY;
    }
  }
  *descs = out;
  return rc;
}

LDAP_API void ldap_free_plugin_descriptions(LDAPPluginDesc** descs) {
  if (descs == nullptr) return;
  for (LDAPPluginDesc** d = descs; *d != nullptr; ++d) {
    free_desc_fields(*d);
    free(*d);
  }
  free(descs);
}

}  // extern "C"
