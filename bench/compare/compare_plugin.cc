// The large-list measurement through the plug-in, as a PKI toolkit makes
// it: libquarn.so loaded with the host's loader, a manager from its library
// entry "vor7drld", and getCRLs for the issuer; the lists come back decoded
// by the host.  Prints "key=value" words on one line for compare_driver.
//
//   compare_plugin PLUGIN HOST PORT ISSUER_DN
#include <sys/resource.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "bench/compare/measure.h"
#include "vorhost.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: compare_plugin PLUGIN HOST PORT ISSUER_DN\n");
    return 2;
  }
  using namespace quarn::bench;
  // Every run fetches from the server: no retrieval cache.
  setenv("ZOT_LDAP_CACHE_MAX", "0", 1);
  void* handle = nullptr;
  if (vor_load_library(argv[1], &handle) != 0) {
    std::fprintf(stderr, "compare_plugin: %s\n", vor_load_library_error());
    return 1;
  }
  int rc = 1;
  try {
    VORLibFunction entry = VORLibraryManager::getLibEntry(VORString("vor7drld"));
    if (entry == nullptr) throw VORException(__FILE__, __LINE__, 0, VORString("no entry"));
    VORBuffer none;
    // Selector 1: LDAP version 3; policy 0: every error is passed on.
    VORDIRConnectInfo::LDAP record(VORString(argv[2]), std::atoi(argv[3]), VORString(""), none, 1,
                                   0, VORString(""));
    std::unique_ptr<VORDIRManager> manager(static_cast<VORDIRManager*>(entry(&record)));
    VORASNx500Name issuer{VORString(argv[4])};
    Usage u0 = Now();
    std::unique_ptr<VORASNCRLContainer> lists(manager->getCRLs(issuer));
    Usage u1 = Now();
    size_t bytes = 0;
    for (size_t i = 0; lists && i < lists->size(); ++i)
      bytes += lists->at(i)->getDEREncoding().getLength();
    std::printf("lists=%zu bytes=%zu wall_ns=%lld cpu_ns=%lld maxrss_kb=%ld\n",
                lists ? lists->size() : 0, bytes, u1.wall_ns - u0.wall_ns, u1.cpu_ns - u0.cpu_ns,
                PeakRssKb());
    rc = bytes == 0;
  } catch (const VORException& e) {
    std::fprintf(stderr, "compare_plugin: error %d: %s\n", e.getError(),
                 e.getMessage().str().c_str());
  }
  vor_free_library(handle);
  return rc;
}
