// Searches described by an LDAP URL (RFC 4516): base, attributes, scope and
// filter come from the URL, the server from its host or, for a host-less
// URL, from the session's default host.
#include <stdlib.h>
#include <string.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/search.h"
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" {

// Runs a search whose parameters come from an LDAP URL. ldap_url_search_direct parses the URL,
// encodes the request with the session's limits and no controls, and sends it through
// send_request_for_url; the synchronous forms then wait in search_wait_result. The parsed URL
// belongs to ldap_url_search_direct, which frees it on both paths that follow a successful parse.
int ldap_url_search_direct(LDAP* ld, const char* url, int attrsonly) REQUIRES(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_url_search\n");
  LDAPURLDesc* lud = nullptr;
  // A parse failure of whatever kind becomes LDAP_PARAM_ERROR; the parser's own code is not passed
  // on.
  if (ldap_url_parse(url, &lud) != 0) {
    ld->ld_errno = LDAP_PARAM_ERROR;
    return -1;
  }
  BerElement* ber =
      build_search_request(ld, lud->lud_dn, lud->lud_scope, lud->lud_filter, lud->lud_attrs,
                           attrsonly, nullptr, ld->ld_timelimit, ld->ld_sizelimit);
  if (ber == nullptr) {
    ldap_free_urldesc(lud);
    return -1;
  }
  // The send is given lud, so it is freed only afterwards, whether or not the send worked.
  int msgid = send_request_for_url(ld, ber, lud);
  ldap_free_urldesc(lud);
  return msgid;
}

LDAP_API int ldap_url_search(LDAP* ld, const char* url, int attrsonly) {
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) -> int {
    if (url == nullptr) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return -1;
    }
    return ldap_url_search_direct(ld, url, attrsonly);
  });
}

LDAP_API int ldap_url_search_st(LDAP* ld, const char* url, int attrsonly, struct timeval* timeout,
                                LDAPMessage** res) {
  if (url == nullptr || res == nullptr || ld == nullptr) return LDAP_PARAM_ERROR;
  *res = nullptr;
  return ldap_locked<int>(ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR,
                          [&]() REQUIRES(ld->ld_mutex) -> int {
                            int msgid = ldap_url_search_direct(ld, url, attrsonly);
                            if (msgid == -1) return static_cast<int>(ld->ld_errno);
                            // The timeout bounds this wait only; the limit sent to the server is
                            // the session's ld_timelimit.
                            return search_wait_result(ld, msgid, timeout, res);
                          });
}

LDAP_API int ldap_url_search_s(LDAP* ld, const char* url, int attrsonly, LDAPMessage** res) {
  return ldap_url_search_st(ld, url, attrsonly, nullptr, res);
}

}  // extern "C"
