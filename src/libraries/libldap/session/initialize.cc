// ldap_initialize: a session handle from one LDAP URL or a list of them
// ("ldap://a.example ldap://b.example:1389", commas work too), tried in turn
// when the session connects; LDAP_OPT_URI, the same list for a session made
// already.  A list of ldaps URLs makes an SSL session: in the current SSL
// environment, or without one in the environment the session's TLS settings
// give.  ldapi:// URLs name local-domain sockets by their percent-encoded
// path, whose case is kept (host names are folded to lower case as ldap_init
// folds them).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>
#include <string>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/libldap/session/session_uri.h"
#include "src/libraries/libldap/session/tlsoptions.h"

namespace {

struct UrlDescOwner {
  LDAPURLDesc* lud = nullptr;
  ~UrlDescOwner() { ldap_free_urldesc(lud); }
};

struct HeapString {
  char* s = nullptr;
  ~HeapString() { free(s); }
};

bool is_blank(char c) { return c == ' ' || c == '\t' || c == '\n'; }

// URLs are separated by blanks, or by a comma before the next URL's scheme:
// a DN in a URL has commas of its own.
bool is_separator(const char* p) {
  if (is_blank(*p)) return true;
  if (*p != ',') return false;
  ++p;
  while (is_blank(*p)) ++p;
  return *p == '\0' || ldap_is_ldap_url(p) != 0;
}

// Every URL adds at most its own length plus "[", "]", ":65535" and a space
// to the host list.
constexpr size_t kServerOverhead = 9;

// Appends one URL's server to the host list in the form the connection code
// reads ("host:port", "[v6]:port", "/path").  Returns 0 or a result code.
int append_server(const char* url, char* hosts, bool* hostless, int* secure) {
  UrlDescOwner owner;
  int parsed = ldap_url_parse(url, &owner.lud);
  if (parsed == LDAP_URL_ERR_MEM) return LDAP_NO_MEMORY;
  if (parsed != 0) return LDAP_PARAM_ERROR;
  const LDAPURLDesc* lud = owner.lud;
  // A session runs TLS on every connection or on none: ldaps URLs do not mix
  // with the others, and must never quietly become plain ones.
  int is_secure = strcasecmp(lud->lud_scheme, "ldaps") == 0 ? 1 : 0;
  if (*secure >= 0 && *secure != is_secure) return LDAP_NOT_SUPPORTED;
  *secure = is_secure;
  bool local = strcasecmp(lud->lud_scheme, "ldapi") == 0;
  if (lud->lud_host == nullptr) {
    if (local) return LDAP_PARAM_ERROR;  // no default socket path
    *hostless = true;
    return 0;
  }
  const char* host = lud->lud_host;
  // Entries of the host list are separated by spaces.
  if (host[strcspn(host, " \t\n")] != '\0') return LDAP_PARAM_ERROR;
  if (local && host[0] != '/') return LDAP_PARAM_ERROR;
  char* out = hosts + strlen(hosts);
  if (out != hosts) *out++ = ' ';
  if (local) {
    strcpy(out, host);
    return 0;
  }
  bool v6 = strchr(host, ':') != nullptr;
  if (v6) *out++ = '[';
  for (const char* c = host; *c != '\0'; ++c) {
    *out++ = static_cast<char>(tolower(static_cast<unsigned char>(*c)));
  }
  if (v6) *out++ = ']';
  sprintf(out, ":%d", lud->lud_port);
  return 0;
}

// The servers of a URL list in the form the connection code reads.
struct HostList {
  HeapString hosts;
  size_t count = 0;       // URLs
  bool hostless = false;  // one has no host
  int secure = -1;        // 1 for ldaps, 0 for the others
};

// 0 or a result code.
int build_host_list(const char* uris, HostList* list) {
  for (const char* p = uris; *p != '\0';) {
    while (is_separator(p)) ++p;
    if (*p == '\0') break;
    ++list->count;
    while (*p != '\0' && !is_separator(p)) ++p;
  }
  if (list->count == 0) return LDAP_PARAM_ERROR;
  list->hosts.s =
      static_cast<char*>(ldap_int_calloc(strlen(uris) + kServerOverhead * list->count + 1, 1));
  if (list->hosts.s == nullptr) return LDAP_NO_MEMORY;
  for (const char* p = uris; *p != '\0';) {
    while (is_separator(p)) ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && !is_separator(end)) ++end;
    HeapString url;
    url.s = ldap_int_strndup(p, static_cast<size_t>(end - p));
    if (url.s == nullptr) return LDAP_NO_MEMORY;
    p = end;
    int rc = append_server(url.s, list->hosts.s, &list->hostless, &list->secure);
    if (rc != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_initialize: bad URL %s, rc=%d\n", url.s, rc);
      return rc;
    }
  }
  if (list->hostless && list->secure == 1) return LDAP_NOT_SUPPORTED;
  return 0;
}

// Makes the new session `ld` an SSL session: in the current SSL environment
// when there is one, as before; otherwise in the one its TLS settings give.
int secure_new_session(LDAP* ld) {
  int rc = ldap_secure_layer()->secure_session(ld, nullptr);
  if (rc != LDAP_SSL_CLIENT_INIT_NOT_CALLED) return rc;
  return ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_NO_LOCK,
                     [&]() REQUIRES(ld->ld_mutex) { return ldap_tls_secure_on_connect(ld); });
}

int ldap_initialize_direct(LDAP** ldp, const char* uris) {
  HostList list;
  int rc = build_host_list(uris, &list);
  if (rc != 0) return rc;
  if (list.hostless) {
    // A URL without a host asks for the servers the directory's DNS names;
    // ldap_init does that for one such URL on its own.
    if (list.count != 1) return LDAP_PARAM_ERROR;
    const char* url = uris;
    while (is_separator(url)) ++url;
    *ldp = ldap_init(url, 0);
    return *ldp != nullptr ? 0 : LDAP_CONNECT_ERROR;
  }
  // ldap_init folds its argument to lower case, so the handle is made with
  // a placeholder and then given the host list as built here.
  LDAP* ld = ldap_init("localhost", LDAP_PORT);
  if (ld == nullptr) return LDAP_NO_MEMORY;
  ldap_mutex_enter(&ld->ld_mutex);
  free(ld->ld_defhost);
  ld->ld_defhost = list.hosts.s;
  list.hosts.s = nullptr;
  // Hosts the URLs name, none located.
  free(ld->ld_located_domains);
  ld->ld_located_domains = nullptr;
  ldap_mutex_leave(&ld->ld_mutex);
  if (list.secure == 1 && (rc = secure_new_session(ld)) != 0) {
    ldap_unbind(ld);
    return rc;
  }
  *ldp = ld;
  return 0;
}

// Appends `path` percent-encoded as the host part of an ldapi URL.
void append_socket_path(ldap_int_string* out, const char* path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  for (const unsigned char* c = reinterpret_cast<const unsigned char*>(path); *c != '\0'; ++c) {
    if (isalnum(*c) || *c == '-' || *c == '.' || *c == '_' || *c == '~') {
      *out += static_cast<char>(*c);
    } else {
      *out += '%';
      *out += kHex[*c >> 4];
      *out += kHex[*c & 0xF];
    }
  }
}

}  // namespace

extern "C" LDAP_API int ldap_initialize(LDAP** ldp, const char* uri) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_initialize: %s\n", uri != nullptr ? uri : "(null)");
  if (ldp == nullptr) return LDAP_PARAM_ERROR;
  *ldp = nullptr;
  if (uri == nullptr) {
    *ldp = ldap_init(nullptr, 0);
    return *ldp != nullptr ? 0 : LDAP_CONNECT_ERROR;
  }
  return ldap_initialize_direct(ldp, uri);
}

int ldap_set_session_uri(LDAP* ld, const char* uris) {
  if (uris == nullptr) return LDAP_PARAM_ERROR;
  HostList list;
  int rc = build_host_list(uris, &list);
  if (rc != 0) return rc;
  // Server location runs when a session is made, not later.
  if (list.hostless) return LDAP_PARAM_ERROR;
  if (list.secure == 1 && ld->sslInUse == 0 && (rc = ldap_tls_secure_on_connect(ld)) != 0) {
    return rc;
  }
  if (list.secure == 0 && ld->ld_tls.on_connect) {
    ld->ld_tls.on_connect = false;
    ld->sslInUse = 0;
  }
  free(ld->ld_defhost);
  ld->ld_defhost = list.hosts.s;
  list.hosts.s = nullptr;
  // Hosts the URLs name, none located.
  free(ld->ld_located_domains);
  ld->ld_located_domains = nullptr;
  return 0;
}

int ldap_get_session_uri(LDAP* ld, char** out) {
  *out = nullptr;
  if (ld->ld_defhost == nullptr) return 0;
  try {
    ldap_int_string uri;
    const char* scheme = ld->sslInUse != 0 ? "ldaps://" : "ldap://";
    for (const char* p = ld->ld_defhost; *p != '\0';) {
      while (is_blank(*p)) ++p;
      if (*p == '\0') break;
      const char* end = p;
      while (*end != '\0' && !is_blank(*end)) ++end;
      ldap_int_string entry(p, static_cast<size_t>(end - p));
      p = end;
      if (!uri.empty()) uri += ' ';
      if (entry[0] == '/') {
        uri += "ldapi://";
        append_socket_path(&uri, entry.c_str());
        continue;
      }
      uri += scheme;
      uri += entry;
      // An entry without a port (ldap_init's own host string) has the
      // session's default port; an IPv6 address is in brackets.
      size_t colon = entry.rfind(':');
      size_t bracket = entry.rfind(']');
      if (colon == ldap_int_string::npos || (bracket != ldap_int_string::npos && colon < bracket)) {
        uri += ':';
        uri += std::to_string(ld->ld_defport).c_str();
      }
    }
    *out = ldap_int_strdup(uri.c_str());
  } catch (const std::bad_alloc&) {
    return LDAP_NO_MEMORY;
  }
  return *out != nullptr ? 0 : LDAP_NO_MEMORY;
}
