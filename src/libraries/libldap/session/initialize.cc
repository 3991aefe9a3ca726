// ldap_initialize: a session handle from one LDAP URL or a list of them
// ("ldap://a.example ldap://b.example:1389", commas work too), tried in turn
// when the session connects.  A list of ldaps URLs makes an SSL session in
// the current SSL environment.  ldapi:// URLs name local-domain sockets by
// their percent-encoded path, whose case is kept (host names are folded to
// lower case as ldap_init folds them).
#include <ctype.h>
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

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

int ldap_initialize_direct(LDAP** ldp, const char* uris) {
  size_t count = 0;
  for (const char* p = uris; *p != '\0';) {
    while (is_separator(p)) ++p;
    if (*p == '\0') break;
    ++count;
    while (*p != '\0' && !is_separator(p)) ++p;
  }
  if (count == 0) return LDAP_PARAM_ERROR;
  HeapString hosts;
  hosts.s = static_cast<char*>(ldap_int_calloc(strlen(uris) + kServerOverhead * count + 1, 1));
  if (hosts.s == nullptr) return LDAP_NO_MEMORY;
  bool hostless = false;
  int secure = -1;
  for (const char* p = uris; *p != '\0';) {
    while (is_separator(p)) ++p;
    if (*p == '\0') break;
    const char* end = p;
    while (*end != '\0' && !is_separator(end)) ++end;
    HeapString url;
    url.s = ldap_int_strndup(p, static_cast<size_t>(end - p));
    if (url.s == nullptr) return LDAP_NO_MEMORY;
    p = end;
    int rc = append_server(url.s, hosts.s, &hostless, &secure);
    if (rc != 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "ldap_initialize: bad URL %s, rc=%d\n", url.s, rc);
      return rc;
    }
  }
  if (hostless && secure == 1) return LDAP_NOT_SUPPORTED;
  if (hostless) {
    // A URL without a host asks for the servers the directory's DNS names;
    // ldap_init does that for one such URL on its own.
    if (count != 1) return LDAP_PARAM_ERROR;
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
  ld->ld_defhost = hosts.s;
  // Hosts the URLs name, none located.
  free(ld->ld_located_domains);
  ld->ld_located_domains = nullptr;
  ldap_mutex_leave(&ld->ld_mutex);
  hosts.s = nullptr;
  if (secure == 1) {
    const struct ldap_secure_seam* layer = ldap_secure_layer();
    // Without the SSL layer no environment was set up.
    int rc = layer != nullptr && layer->secure_session != nullptr
                 ? layer->secure_session(ld, nullptr)
                 : ldap_locked(ld, LDAP_PARAM_ERROR, LDAP_NO_LOCK,
                               []() { return LDAP_SSL_CLIENT_INIT_NOT_CALLED; });
    if (rc != 0) {
      ldap_unbind(ld);
      return rc;
    }
  }
  *ldp = ld;
  return 0;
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
