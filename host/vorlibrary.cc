// Library manager, library loader, VORCMSGlobal, and the bases of the
// directory managers and connection records.
#include <dlfcn.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "vorhost.h"

// ---- VORLibraryManager -------------------------------------------------------

namespace {

// Keeps a process-wide list of named library functions, wraps dlopen, dlsym and dlclose behind C
// functions with result codes, and implements the bases of the directory managers and connection
// records. The list lives in one Registry whose mutex is taken by the VORLibraryManager methods.
// The loader functions share no state with it: they leave their error text in a per-thread string,
// which vor_load_library_error returns. Connection records carry a password, which is wiped when a
// record is destroyed or assigned over.
struct LibEntry {
  std::string name;
  VORLibFunction function;
};

// Leaked on purpose: plug-ins remove their entries from their own static
// destructors, which may run after this library's statics are gone.
struct Registry {
  // Guards entries; held for the whole of each operation on the list.
  std::mutex lock;
  std::vector<LibEntry> entries;
};

// The local static is initialised once even if several threads arrive together.
Registry& registry() {
  static Registry* r = new Registry;
  return *r;
}

// One text per thread, so a failure in one thread does not overwrite what another is about to
// read.
thread_local std::string t_loadError;

// Copies the text, since the buffer behind dlerror may be reused by the next dl call. Null clears
// it.
void setLoadError(const char* message) { t_loadError = message ? message : ""; }

std::atomic<int> g_cmsGlobals{0};

}  // namespace

// A name may be added more than once; the older entries stay and are hidden by the newest.
void VORLibraryManager::addLibEntry(const VORString& name, VORLibFunction function) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.entries.push_back(LibEntry{name.str(), function});
}

// Drops the function under every name it was added with. The remaining entries keep their order,
// on which getLibEntry depends.
void VORLibraryManager::removeLibEntries(VORLibFunction function) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  r.entries.erase(std::remove_if(r.entries.begin(), r.entries.end(),
                                 [&](const LibEntry& e) { return e.function == function; }),
                  r.entries.end());
}

VORLibFunction VORLibraryManager::getLibEntry(const VORString& name) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  // Searches from the newest entry back. If x was added with f and then with g, the answer is g;
  // once g is removed, f is found again.
  for (auto it = r.entries.rbegin(); it != r.entries.rend(); ++it)
    if (it->name == name.str()) return it->function;
  return nullptr;
}

// Counts entries, not names: a function added under two names counts twice.
size_t VORLibraryManager::countLibEntries(VORLibFunction function) {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return static_cast<size_t>(
      std::count_if(r.entries.begin(), r.entries.end(),
                    [&](const LibEntry& e) { return e.function == function; }));
}

size_t VORLibraryManager::countLibEntries() {
  Registry& r = registry();
  std::lock_guard<std::mutex> guard(r.lock);
  return r.entries.size();
}

// ---- Loader ------------------------------------------------------------------

extern "C" int vor_load_library(const char* path, void** handle) {
  // Without a place for the handle the call returns at once and leaves the error text as it was.
  if (!handle) return VOR_LOAD_BAD_ARGUMENT;
  *handle = nullptr;
  if (!path || !*path) {
    setLoadError("no library path");
    return VOR_LOAD_BAD_ARGUMENT;
  }
  // RTLD_LOCAL: a driver's symbols must not satisfy later lookups by other
  // libraries (the plug-in binds its driver by handle, never globally).
  void* h = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (!h) {
    // dlerror has to be read right after the failing call, as it reports and then clears the
    // latest error.
    setLoadError(dlerror());
    return VOR_LOAD_NOT_FOUND;
  }
  setLoadError(nullptr);
  *handle = h;
  return VOR_LOAD_OK;
}

extern "C" int vor_get_func_address(void* handle, const char* name, void** address) {
  if (!address) return VOR_LOAD_BAD_ARGUMENT;
  *address = nullptr;
  if (!handle || !name || !*name) {
    setLoadError("no library handle or function name");
    return VOR_LOAD_BAD_ARGUMENT;
  }
  // Discards any older error. dlsym can return null for a symbol that exists, so only a fresh
  // dlerror tells a failed lookup from a null address.
  dlerror();
  void* p = dlsym(handle, name);
  const char* err = dlerror();
  // Both cases are failures for the caller: on VOR_LOAD_OK the address is not null.
  if (err || !p) {
    setLoadError(err ? err : "symbol has a null address");
    return VOR_LOAD_NO_SYMBOL;
  }
  setLoadError(nullptr);
  *address = p;
  return VOR_LOAD_OK;
}

extern "C" int vor_free_library(void* handle) {
  if (!handle) return VOR_LOAD_BAD_ARGUMENT;
  // dlclose gives up one reference; the library stays loaded while other dlopen calls still hold
  // it.
  if (dlclose(handle) != 0) {
    setLoadError(dlerror());
    return VOR_LOAD_CLOSE_FAILED;
  }
  setLoadError(nullptr);
  return VOR_LOAD_OK;
}

// Borrowed from the thread's string: valid until the next loader call on the same thread changes
// it, and empty after a success.
extern "C" const char* vor_load_library_error(void) { return t_loadError.c_str(); }

// ---- VORCMSGlobal ------------------------------------------------------------

VORCMSGlobal::VORCMSGlobal() { ++g_cmsGlobals; }
VORCMSGlobal::~VORCMSGlobal() { --g_cmsGlobals; }
// A snapshot; other threads may change the count before the caller uses it.
int VORCMSGlobal::getInstanceCount() { return g_cmsGlobals.load(); }

// ---- Connection records --------------------------------------------------------

VORDIRConnectInfo::VORDIRConnectInfo() = default;
VORDIRConnectInfo::VORDIRConnectInfo(const VORDIRConnectInfo&) = default;
VORDIRConnectInfo& VORDIRConnectInfo::operator=(const VORDIRConnectInfo&) = default;
VORDIRConnectInfo::~VORDIRConnectInfo() = default;
bool VORDIRConnectInfo::isKindOf(const VORString& name) const {
  return name == VORDIRConnectInfo::getClassName();
}
VORString VORDIRConnectInfo::getClassName() { return "VORDIRConnectInfo"; }

// 389 is the standard LDAP port.
VORDIRConnectInfo::LDAP::LDAP() : port(389), protocolVersion(1), errorPolicy(0) {}
VORDIRConnectInfo::LDAP::LDAP(const VORString& host_, int port_, const VORString& userDN_,
                              const VORBuffer& password_, int protocolVersion_, int errorPolicy_,
                              const VORString& driverPath_)
    : host(host_),
      port(port_),
      userDN(userDN_),
      password(password_),
      protocolVersion(protocolVersion_),
      errorPolicy(errorPolicy_),
      driverPath(driverPath_) {}
VORDIRConnectInfo::LDAP::LDAP(const LDAP& other) = default;
VORDIRConnectInfo::LDAP& VORDIRConnectInfo::LDAP::operator=(const LDAP& other) {
  // Self-assignment must be skipped, since the password would be wiped before it was copied from
  // itself.
  if (this != &other) {
    VORDIRConnectInfo::operator=(other);
    host = other.host;
    port = other.port;
    userDN = other.userDN;
    password.wipe();
    password = other.password;
    protocolVersion = other.protocolVersion;
    errorPolicy = other.errorPolicy;
    driverPath = other.driverPath;
  }
  return *this;
}
VORDIRConnectInfo::LDAP::~LDAP() { password.wipe(); }

// The caller owns the new record, password included.
VORDIRConnectInfo::LDAP* VORDIRConnectInfo::LDAP::duplicate() const { return new LDAP(*this); }
bool VORDIRConnectInfo::LDAP::isKindOf(const VORString& name) const {
  // Answers for its own name first and then for the base's, so an LDAP record is also a
  // VORDIRConnectInfo.
  return name == getClassName() || VORDIRConnectInfo::isKindOf(name);
}
VORString VORDIRConnectInfo::LDAP::getClassName() { return "VORDIRConnectInfo::LDAP"; }

// ---- VORDIRManager ---------------------------------------------------------------

VORDIRManager::VORDIRManager() = default;
VORDIRManager::VORDIRManager(const VORDIRManager&) = default;
VORDIRManager& VORDIRManager::operator=(const VORDIRManager&) = default;
VORDIRManager::~VORDIRManager() = default;
bool VORDIRManager::isKindOf(const VORString& name) const { return name == "VORDIRManager"; }
VORString VORDIRManager::getClassName() const { return "VORDIRManager"; }
