// The process-wide default handle: the session record that ldap_set_option
// and ldap_get_option use for a null handle.
#include <pthread.h>
#include <string.h>

#include "ldap.h"
#include "src/libraries/libldap/ldap-int.h"

namespace {

pthread_once_t g_global_handle_once = PTHREAD_ONCE_INIT;
LDAP g_global_handle;

void create_global_handle() {
  memset(&g_global_handle, 0, sizeof(g_global_handle));
  memcpy(g_global_handle.ld_eyecatcher, LDAP_EYECATCHER, LDAP_EYECATCHER_LEN + 1);
  ldap_set_option_defaults(&g_global_handle, LDAP_DEFAULTS_PROCESS);
  // Default (non-recursive) attributes: the global handle's workers never
  // call back into the frame.
  pthread_mutex_init(&g_global_handle.ld_mutex, nullptr);
}

}  // namespace

LDAP* ldap_global_handle(void) {
  pthread_once(&g_global_handle_once, create_global_handle);
  return &g_global_handle;
}
