// Drives the "zotldap.conf" line parser with arbitrary bytes and checks what
// it builds: every entry has its four required fields, all fields point into
// the entry's own line, and nothing is longer than the line limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "src/libraries/libconf/ldapconf.h"

namespace {

void check(bool ok) {
  if (!ok) abort();
}

void check_field(const LDAPConfEntry* e, const char* field, bool required) {
  if (field == nullptr) {
    check(!required);
    return;
  }
  check(field >= e->cf_line && field < e->cf_line + sizeof e->cf_line);
  size_t len = strnlen(field, sizeof e->cf_line - static_cast<size_t>(field - e->cf_line));
  check(field + len < e->cf_line + sizeof e->cf_line);  // terminated inside the line
  if (required) check(len > 0 && strpbrk(field, " \t\n") == nullptr);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  LDAPConfEntry* list = nullptr;
  int rc = ldap_process_conf_data(reinterpret_cast<const char*>(data), size, &list);
  check(rc == 0 || (rc == 90 && list == nullptr));
  for (const LDAPConfEntry* e = list; e != nullptr; e = e->cf_next) {
    check(strlen(e->cf_line) <= LDAP_CONF_LINE_MAX);
    check(e->cf_line[0] != '#');
    check_field(e, e->cf_keyword, true);
    check_field(e, e->cf_type, true);
    check_field(e, e->cf_subtype, true);
    check_field(e, e->cf_path, true);
    check_field(e, e->cf_init_func, false);
    check_field(e, e->cf_args, false);
    if (e->cf_init_func != nullptr) check(strpbrk(e->cf_init_func, " \t") == nullptr);
    if (e->cf_args != nullptr)
      check(e->cf_init_func != nullptr && strchr(e->cf_args, '\t') == nullptr);
  }
  ldap_free_conf_entries(list);
  return 0;
}
