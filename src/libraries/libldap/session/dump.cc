// The handle dump: the fields of a session handle that differ from their
// defaults, written under the dump category.
#include <string.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"

void ldap_dump_handle_direct(LDAP* ld) REQUIRES(ld->ld_mutex) {
  if (ld == nullptr) return;
  char eyecatcher[LDAP_EYECATCHER_LEN + 1];
  memcpy(eyecatcher, ld->ld_eyecatcher, LDAP_EYECATCHER_LEN);
  eyecatcher[LDAP_EYECATCHER_LEN] = '\0';
  LDAP_TRACE(LDAP_TRC_DUMP, "ld_eyecatcher:\t\t%s\n", eyecatcher);
  if (ld->ld_host != nullptr) LDAP_TRACE(LDAP_TRC_DUMP, "ld_host:\t\t%s\n", ld->ld_host);
  if (ld->ld_connected != 0) LDAP_TRACE(LDAP_TRC_DUMP, "ld_connected:\t\t%d\n", ld->ld_connected);
  if (ld->ld_utf8 != 1) LDAP_TRACE(LDAP_TRC_DUMP, "ld_utf8:\t\t%d\n", ld->ld_utf8);
  if (ld->ld_errno != 0)
    LDAP_TRACE(LDAP_TRC_DUMP, "ld_errno:\t\t%d\n", static_cast<int>(ld->ld_errno));
  if (ld->ld_msgid != 0) LDAP_TRACE(LDAP_TRC_DUMP, "ld_msgid:\t\t%d\n", ld->ld_msgid);
  if (ld->sslInUse != 0) LDAP_TRACE(LDAP_TRC_DUMP, "sslInUse:\t\t%d\n", ld->sslInUse);
  if (ld->extError != 0) LDAP_TRACE(LDAP_TRC_DUMP, "extError:\t\t%d\n", ld->extError);
}

// Not analysed: a trace-only look that takes no lock (see ldap.h).
extern "C" LDAP_API void ldap_dump_handle(LDAP* ld) NO_THREAD_SAFETY_ANALYSIS {
  if (!LDAP_TRACE_ON(LDAP_TRC_DUMP)) return;
  ldap_dump_handle_direct(ld);
}
