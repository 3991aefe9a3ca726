// Server location for ldap_init URLs that name no host: the base DN kept
// from such a URL (the location itself is in ldapdns.cc).
#include <pthread.h>
#include <stdlib.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// The DN of the last ldap_init URL that named no host: the base under which
// DNS server location looks for servers.
ldap_mutex_t g_base_dn_mutex = PTHREAD_MUTEX_INITIALIZER;
char* g_base_dn GUARDED_BY(g_base_dn_mutex) = nullptr;

}  // namespace

void ldap_keep_locate_base_dn(const char* dn) {
  char* copy = ldap_int_strdup(dn);
  if (copy == nullptr) return;
  ldap_mutex_enter(&g_base_dn_mutex);
  free(g_base_dn);
  g_base_dn = copy;
  ldap_mutex_leave(&g_base_dn_mutex);
}

char* ldap_locate_base_dn(void) {
  ldap_mutex_enter(&g_base_dn_mutex);
  char* copy = g_base_dn != nullptr ? ldap_int_strdup(g_base_dn) : nullptr;
  ldap_mutex_leave(&g_base_dn_mutex);
  return copy;
}
