// The shared-library loader over the dynamic linker.
#include <dlfcn.h>
#include <stdlib.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libplugin/plugin.h"

namespace {

// The place the failure trace names, as the loader has always reported it.
constexpr int kOpenFailureLine = 182;
constexpr const char kLoaderSource[] = "src/libraries/libldap/ldapload";

}  // namespace

struct ldap_library* ldap_load_library(const char* path, int flags) {
  if (flags == 0) flags = LDAP_LOAD_DEFAULT_FLAGS;
  if (path == nullptr) return nullptr;
  void* handle = dlopen(path, flags);
  if (handle == nullptr) {
    const char* why = dlerror();
    LDAP_TRACE(LDAP_TRC_ERROR, "dlopen(%s,%d) failed at %d in %s with error: %s\n", path, flags,
               kOpenFailureLine, kLoaderSource, why != nullptr ? why : "");
    return nullptr;
  }
  auto* lib = static_cast<struct ldap_library*>(ldap_int_malloc(sizeof(struct ldap_library)));
  if (lib == nullptr) {
    dlclose(handle);
    return nullptr;
  }
  lib->ll_handle = handle;
  return lib;
}

void* ldap_library_symbol(struct ldap_library* lib, const char* name) {
  if (lib == nullptr || lib->ll_handle == nullptr || name == nullptr) return nullptr;
  return dlsym(lib->ll_handle, name);
}

int ldap_unload_library(struct ldap_library* lib) {
  if (lib == nullptr) return LDAP_OTHER;
  if (lib->ll_handle != nullptr) dlclose(lib->ll_handle);
  free(lib);
  return 0;
}
