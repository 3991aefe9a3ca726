// Fuzz target: the quarn command's reader of ldap.conf / .ldaprc text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "tools/quarn/defaults.cc"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  quarn::tool::Defaults d;
  quarn::tool::ParseLdapConf(std::string(reinterpret_cast<const char*>(data), size), "fuzz", &d);
  for (const auto& [key, value] : d) {
    if (key.empty() || value.value.empty() || value.source != "fuzz") abort();
  }
  return 0;
}
