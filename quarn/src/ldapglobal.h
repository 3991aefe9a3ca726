// The plug-in frame: loading libquarn.so registers the library entry
// "vor7drld" with the host's library manager; unloading removes it.  The host
// calls the entry with a connection record and gets a new LDAPDIRManager.
#ifndef QUARN_PLUGIN_LDAPGLOBAL_H
#define QUARN_PLUGIN_LDAPGLOBAL_H

#include "vorhost.h"

namespace quarn {

inline constexpr char kLibraryEntryName[] = "vor7drld";

class LDAPGlobal {
 public:
  // The first instance registers the entry, the last one removes it.
  LDAPGlobal();
  ~LDAPGlobal();
  LDAPGlobal(const LDAPGlobal&) = delete;
  LDAPGlobal& operator=(const LDAPGlobal&) = delete;

  // The registered entry: a VORDIRConnectInfo::LDAP in, a new LDAPDIRManager
  // out, owned by the caller.  Throws VORDIRException 571002 for a null or a
  // foreign record; the manager's construction errors leave unchanged.
  static void* libraryFunction(void* args);

  static int referenceCount();

 private:
  static void init();
  static void fini();
  static int s_count;
};

}  // namespace quarn

#endif  // QUARN_PLUGIN_LDAPGLOBAL_H
