// The large-list measurement of the peer: the system's LDAP C library does
// the search the plug-in does for an issuer's CRLs, and each list is decoded
// by the same host decoder the plug-in hands its lists to.  Prints
// "key=value" words on one line for compare_driver.
//
//   compare_hostpeer URL ISSUER_DN
#include <lber.h>
#include <ldap.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "bench/compare/measure.h"
#include "vorhost.h"

int main(int argc, char** argv) {
  if (argc < 3) {
    std::fprintf(stderr, "usage: compare_hostpeer URL ISSUER_DN\n");
    return 2;
  }
  using namespace quarn::bench;
  LDAP* ld = nullptr;
  int version = LDAP_VERSION3;
  if (ldap_initialize(&ld, argv[1]) != LDAP_SUCCESS) return 1;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  char* attrs[] = {const_cast<char*>("certificateRevocationList;binary"),
                   const_cast<char*>("certificateRevocationList"), nullptr};
  Usage u0 = Now();
  LDAPMessage* res = nullptr;
  int rc = ldap_search_ext_s(ld, argv[2], LDAP_SCOPE_BASE,
                             "(|(certificateRevocationList;binary=*)(certificateRevocationList=*))",
                             attrs, 0, nullptr, nullptr, nullptr, 0, &res);
  if (rc != LDAP_SUCCESS) {
    std::fprintf(stderr, "compare_hostpeer: search failed (%d)\n", rc);
    return 1;
  }
  size_t bytes = 0, lists = 0;
  try {
    VORASNCRLContainer out;
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
      for (char** a = attrs; *a != nullptr; ++a) {
        struct berval** vals = ldap_get_values_len(ld, e, *a);
        for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
          auto list = std::make_unique<VORASNCertificateList>();
          VORASNUtility::setDEREncoding(VORASNCBuffer(vals[i]->bv_val, vals[i]->bv_len), *list);
          bytes += vals[i]->bv_len;
          out.push_back(list.release());
          ++lists;
        }
        ldap_value_free_len(vals);
      }
    }
    ldap_msgfree(res);
    Usage u1 = Now();
    std::printf("lists=%zu bytes=%zu wall_ns=%lld cpu_ns=%lld maxrss_kb=%ld\n", lists, bytes,
                u1.wall_ns - u0.wall_ns, u1.cpu_ns - u0.cpu_ns, PeakRssKb());
  } catch (const VORException& e) {
    std::fprintf(stderr, "compare_hostpeer: error %d\n", e.getError());
    return 1;
  }
  ldap_unbind_ext_s(ld, nullptr, nullptr);
  return bytes == 0;
}
