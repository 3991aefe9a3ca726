// The shared-library loader behind the SASL plug-in registry and the
// secure-socket library: open a library, find a symbol in it, close it.
#ifndef QUARN_LIBLDAP_LDAPLOAD_H
#define QUARN_LIBLDAP_LDAPLOAD_H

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

#endif  // QUARN_LIBLDAP_LDAPLOAD_H
