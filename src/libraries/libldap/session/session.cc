// Creating sessions: ldap_init makes a handle from a host argument (a host
// list or an LDAP URL), ldap_open makes one and opens its default
// connection; the handle dump shows a handle's fields that differ from their
// defaults, under the dump category.
#include <ctype.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/liblocate/ldapdns.h"

namespace {

// The system's host name is read into a buffer of this many characters.
constexpr size_t kMaxHostNameLen = 256;

const char kDefaultInstallDir[] = "/opt/ZOT/ldap/V6.0";

// ldap_getenv that tells a variable that is not set (*value null, true) from
// one whose copy could not be allocated (false).
bool getenv_copy(const char* name, char** value) {
  *value = ldap_getenv(name);
  return *value != nullptr || !ldap_chkenv(name);
}

// TISDIR locates the converter tables; default it to the installation
// directory.  False when memory runs out.
bool default_tisdir() {
  if (ldap_chkenv("TISDIR")) return true;
  char* home = nullptr;
  if (!getenv_copy("UXA_LDAP_HOME", &home)) return false;
  int rc = ldap_change_env_var(LDAP_ENV_PREPEND, "TISDIR", ':',
                               home != nullptr ? home : kDefaultInstallDir);
  free(home);
  return rc != LDAP_NO_MEMORY;
}

void to_lower(char* s) {
  for (; *s != '\0'; ++s) *s = static_cast<char>(tolower(static_cast<unsigned char>(*s)));
}

// Resolves the host argument of ldap_init into a server list and port.
// Returns a heap string, or null (traced) when the session cannot be made.
// Hosts that server location found come with *located_domains, the domain
// each was found in (see ld_located_domains); it stays null otherwise.
char* resolve_host(const char* host, int* port, char** located_domains) {
  if (host == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: using local host name\n");
    char* name = static_cast<char*>(ldap_int_calloc(kMaxHostNameLen + 1, 1));
    if (name == nullptr) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_init: allocate for hostname failed\n");
      return nullptr;
    }
    if (gethostname(name, kMaxHostNameLen) != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_init: can't get hostname\n");
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_init: failed to get hostname\n");
      free(name);
      return nullptr;
    }
    name[kMaxHostNameLen] = '\0';
    if (name[0] == '\0') {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_init: invalid hostname (blank) is used\n");
      free(name);
      return nullptr;
    }
    return name;
  }

  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: parsing the passing hostname\n");
  char* lower = ldap_int_strdup(host);
  if (lower == nullptr) return nullptr;
  to_lower(lower);

  if (strstr(lower, "ldap://") != nullptr || strstr(lower, "ldaps://") != nullptr) {
    LDAPURLDesc* lud = nullptr;
    if (ldap_url_parse(lower, &lud) != 0) {
      free(lower);
      return nullptr;
    }
    char* result = nullptr;
    if (lud->lud_host != nullptr) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: Found host (%s) in URL\n", lud->lud_host);
      result = ldap_int_strdup(lud->lud_host);
      if (lud->lud_port > 0) *port = lud->lud_port;
    } else {
      if (lud->lud_dn != nullptr) {
        LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: Found DN (%s) in URL\n", lud->lud_dn);
        ldap_keep_locate_base_dn(lud->lud_dn);
      }
      // The process-wide request: only the time-out and the kept DN.
      ServerLocateRequest request = {};
      request.connection_timeout = 10;
      char* base_dn = ldap_locate_base_dn();
      request.dn_filter = base_dn;
      result = auto_server_locate(&request, strstr(lower, "ldaps://") != nullptr ? 1 : 0,
                                  located_domains);
      free(base_dn);
      if (result == nullptr) LDAP_TRACE(LDAP_TRC_ERROR, "ldap_init: failed to get hostname\n");
    }
    ldap_free_urldesc(lud);
    free(lower);
    return result;
  }

  if (lower[0] == '\0') {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldap_init: invalid hostname (blank) is used\n");
    free(lower);
    return nullptr;
  }
  return lower;
}

// The three mutexes of a session, recursive, in the order the teardown's lock
// levels count them: ld_mutex, ld_resultmutex, ld_requestmutex.  Returns how
// many were made (traced when one fails).
constexpr int kSessionMutexes = 3;

int make_mutexes(LDAP* ld) {
  pthread_mutexattr_t attr;
  int rc = pthread_mutexattr_init(&attr);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - ldap_init: Failed to create mutex attribute rc=%d - File %s line %d\n", rc,
               __FILE__, __LINE__);
    return 0;
  }
  rc = pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "Error - ldap_init: Failed to set mutex attribute to recursive rc=%d - File %s "
               "line %d\n",
               rc, __FILE__, __LINE__);
    pthread_mutexattr_destroy(&attr);
    return 0;
  }
  struct {
    pthread_mutex_t* mutex;
    const char* which;  // as the failure trace names it
  } const mutexes[kSessionMutexes] = {
      {&ld->ld_mutex, ""},
      {&ld->ld_resultmutex, " for ld->ld_resultmutex"},
      {&ld->ld_requestmutex, " for ld->ld_requestmutex"},
  };
  int made = 0;
  for (; made < kSessionMutexes; ++made) {
    rc = pthread_mutex_init(mutexes[made].mutex, &attr);
    if (rc != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_init: pthread_mutex_init%s, rc=%d\n",
                 mutexes[made].which, rc);
      pthread_mutexattr_destroy(&attr);
      return made;
    }
  }
  rc = pthread_mutexattr_destroy(&attr);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - ldap_init: pthread_mutexattr_destory, rc=%d\n", rc);
  }
  return made;
}

}  // namespace

extern "C" LDAP_API LDAP* ldap_init(const char* host, int port) {
  ldap_trace_init();
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_init: defhost=%s, defport=%d\n",
             host != nullptr ? host : "(null)", port);
  if (!default_tisdir()) return nullptr;

  char* located_domains = nullptr;
  char* defhost = resolve_host(host, &port, &located_domains);
  if (defhost == nullptr) return nullptr;

  LDAP* ld = static_cast<LDAP*>(ldap_int_calloc(1, sizeof(LDAP)));
  if (ld == nullptr) {
    free(defhost);
    free(located_domains);
    return nullptr;
  }
  // The mutexes first: the handle is filled in under its own lock, although
  // no other thread knows it yet.  Every failure below has one way out:
  // ldap_discard_handle frees what was made, with the mutexes made so far.
  int mutexes = make_mutexes(ld);
  if (mutexes != kSessionMutexes) {
    free(defhost);
    free(located_domains);
    ldap_discard_handle(ld, static_cast<SessionLocks>(mutexes));
    return nullptr;
  }
  ldap_mutex_enter(&ld->ld_mutex);
  ldap_set_option_defaults(ld, LDAP_DEFAULTS_SESSION);
  if (ldap_take_process_limits(ld) != 0) {
    free(defhost);
    free(located_domains);
    ldap_mutex_leave(&ld->ld_mutex);
    ldap_discard_handle(ld, SessionLocks::kAll);
    return nullptr;
  }
  ld->ld_defhost = defhost;
  ld->ld_located_domains = located_domains;
  ld->ld_defport = port == 0 ? LDAP_PORT : port;
  // Through the library's environment lock: other threads may be changing
  // the environment with ldap_putenv.
  char* version = nullptr;
  bool have_version = getenv_copy("LDAP_VERSION", &version);
  ld->ld_version = version != nullptr && strcmp(version, "2") == 0 ? LDAP_VERSION2 : LDAP_VERSION3;
  free(version);
  bool made = have_version && (ld->ld_stream = ber_stream_new(-1)) != nullptr &&
              (ld->ld_selectinfo = new_select_info()) != nullptr;
  if (!made) {
    ldap_mutex_leave(&ld->ld_mutex);
    ldap_discard_handle(ld, SessionLocks::kAll);
    return nullptr;
  }
  memcpy(ld->ld_eyecatcher, LDAP_EYECATCHER, LDAP_EYECATCHER_LEN + 1);
  // Secure on connect when the process-wide settings ask for it.
  ld->sslInUse = ld->ld_tls.on_connect ? 1 : 0;
  ldap_mutex_leave(&ld->ld_mutex);
  return ld;
}

extern "C" LDAP_API LDAP* ldap_open(const char* host, int port) {
  ldap_trace_init();
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_open: host=%s, port=%d\n", host != nullptr ? host : "(null)",
             port);
  LDAP* ld = ldap_init(host, port);
  if (ld == nullptr) return nullptr;

  // No other thread knows the handle yet; the lock is taken because the
  // connection code releases and retakes it around its waits.
  if (ldap_frame_lock(ld) != 0) {
    ldap_discard_handle(ld, SessionLocks::kNone);
    return nullptr;
  }
  char* version = nullptr;
  if (!getenv_copy("LDAP_VERSION", &version)) {
    ldap_teardown(ld, Unbind::kNo);
    return nullptr;
  }
  ld->ld_version = version != nullptr && strcmp(version, "3") == 0 ? LDAP_VERSION3 : LDAP_VERSION2;
  free(version);
  if (open_default_connection(ld) != 0) {
    // Nothing is connected, so no unbind request is sent; the teardown
    // releases the lock held here and destroys the mutexes.
    ldap_teardown(ld, Unbind::kNo);
    return nullptr;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_open: successful, ld_host is %s\n",
             ld->ld_host != nullptr ? ld->ld_host : "(null)");
  ldap_frame_unlock(ld);
  return ld;
}

// ---- The handle dump -------------------------------------------------------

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
