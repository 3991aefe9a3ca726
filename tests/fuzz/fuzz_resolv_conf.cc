// Drives the resolv.conf reader with arbitrary text: every name server and
// domain it keeps is a non-empty string without a line end, no longer than
// the line buffer.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/libraries/liblocate/ldapdns.h"

namespace {
void check(bool ok) {
  if (!ok) abort();
}
void check_list(char** list) {
  for (size_t i = 0; list != nullptr && list[i] != nullptr; ++i) {
    size_t n = strlen(list[i]);
    check(n > 0 && n < 256 && strchr(list[i], '\n') == nullptr);
  }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LDAPResolvConf conf{};
  int rc = ldap_dns_parse_resolv_conf(reinterpret_cast<const char*>(data), size, &conf);
  check(rc == 0);
  check_list(conf.name_servers);
  check_list(conf.domains);
  ldap_dns_free_resolv_conf(&conf);
  return 0;
}
