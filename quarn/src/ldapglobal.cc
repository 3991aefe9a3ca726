// The two static objects of the plug-in and its library entry.
#include "ldapglobal.h"

#include <dlfcn.h>
#include <limits.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "ldapclient.h"
#include "ldapdirmanager.h"
#include "methodtrace.h"

namespace quarn {

namespace {
// The load-location record goes to the host's own component.
constexpr unsigned long kLoadTraceComponent = 1;
constexpr unsigned long kLoadTraceLevel = 1;
// Longest file name reported.
constexpr std::size_t kMaxPathLength = 1023;
}  // namespace

int LDAPGlobal::s_count = 0;

LDAPGlobal::LDAPGlobal() {
  QUARN_TRACE_METHOD("LDAPGlobal::ctor");
  if (++s_count == 1) init();
}

LDAPGlobal::~LDAPGlobal() {
  QUARN_TRACE_METHOD("LDAPGlobal::dtor");
  if (--s_count == 0) fini();
}

int LDAPGlobal::referenceCount() { return s_count; }

void LDAPGlobal::init() {
  QUARN_TRACE_METHOD("init");
  VORLibraryManager::addLibEntry(VORString(kLibraryEntryName), &LDAPGlobal::libraryFunction);

  std::string location;
  Dl_info info;
  std::memset(&info, 0, sizeof info);
  if (dladdr(reinterpret_cast<void*>(&LDAPGlobal::libraryFunction), &info) != 0 &&
      info.dli_fname != nullptr && std::strlen(info.dli_fname) <= kMaxPathLength) {
    char resolved[PATH_MAX];
    if (realpath(info.dli_fname, resolved) != nullptr && std::strlen(resolved) <= kMaxPathLength) {
      location = resolved;
    }
  }
  if (location.empty()) location = "Could not determine where Quarn was loaded from";
  traceWrite(__FILE_NAME__, __LINE__, kLoadTraceComponent, kLoadTraceLevel, location);
}

void LDAPGlobal::fini() {
  QUARN_TRACE_METHOD("fini");
  VORLibraryManager::removeLibEntries(&LDAPGlobal::libraryFunction);
}

void* LDAPGlobal::libraryFunction(void* args) {
  QUARN_TRACE_METHOD("libraryFunction");
  if (args == nullptr) {
    throw VORDIRException(__FILE__, __LINE__, kDirInvalidArgument,
                          VORString("args cannot be NULL"));
  }
  auto* record = static_cast<VORDIRConnectInfo*>(args);
  if (!record->isKindOf(VORDIRConnectInfo::LDAP::getClassName())) {
    throw VORDIRException(__FILE__, __LINE__, kDirInvalidArgument, VORString("args is invalid"));
  }
  // The host sees the manager through its base class.
  VORDIRManager* manager = new LDAPDIRManager(*static_cast<VORDIRConnectInfo::LDAP*>(record));
  return manager;
}

// Constructed when the plug-in is loaded, in this order, and destroyed in the
// reverse order when it is unloaded.
namespace {
VORCMSGlobal g_cms_global;
LDAPGlobal g_ldap_global;
}  // namespace

}  // namespace quarn
