#include "tests/engine/engine_test_util.h"

#include <cstdlib>

#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"

namespace quarn::test {

int ChainLength(LDAPMessage* m) {
  int n = 0;
  for (; m != nullptr; m = m->msg_chain) ++n;
  return n;
}

int ChainCount(LDAPMessage* m, int type) {
  int n = 0;
  for (; m != nullptr; m = m->msg_chain) n += m->msg_type == type;
  return n;
}

std::string HostOption(LDAP* ld) {
  char* host = nullptr;
  if (ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host) != 0 || host == nullptr) return "";
  std::string s = host;
  free(host);
  return s;
}

}  // namespace quarn::test
