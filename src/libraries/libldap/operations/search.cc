// Search requests (RFC 4511 section 4.5.1) and their synchronous forms.
#include "src/libraries/libldap/operations/search.h"

#include <sys/time.h>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/operations/filter.h"
#include "src/libraries/libldap/session/ldap-int.h"

extern "C" {

// Encodes LDAP search requests, sends them and, for the synchronous forms, waits for the whole
// result. The public functions enter ldap_locked, directly or through one another, and its
// callback runs a worker with ld_mutex held. Both search workers encode through
// build_search_request and hand the element to send_initial_request, which owns it from then on;
// the synchronous forms pass the returned id to search_wait_result. Failures travel as null or -1
// with the reason in ld_errno, read while still inside the frame. An element must be sent before
// another id is taken, because sending goes by the current ld_msgid.
BerElement* build_search_request(LDAP* ld, const char* base, int scope, const char* filter,
                                 char** attrs, int attrsonly, LDAPControl** serverctrls,
                                 int timelimit, int sizelimit) {
  BerElement* ber = alloc_ber_with_options(ld);
  if (ber == nullptr) return nullptr;
  // The id is used up even when encoding fails: with ld_msgid at 4 this request takes 5 and the
  // next one 6.
  int msgid = ++ld->ld_msgid;
  // Two sequences stay open after this call: the message and, tagged LDAP_REQ_SEARCH, the
  // operation. The size limit goes before the time limit, the reverse of the parameter order.
  if (ber_printf(ber, "{it{seeiib", msgid, LDAP_REQ_SEARCH, base != nullptr ? base : "", scope,
                 ld->ld_deref, sizelimit, timelimit, attrsonly) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return nullptr;
  }
  if (put_filter(ber, filter != nullptr ? filter : "", 0) == -1) {
    ld->ld_errno = LDAP_FILTER_ERROR;
    ber_free(ber, 1);
    return nullptr;
  }
  // The first closing brace ends the attribute list and the second the search operation, so that
  // the controls land beside it in the message.
  if (ber_printf(ber, "{v}}", attrs) == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return nullptr;
  }
  if (put_ctrls_into_ber(ber, serverctrls) != 0 || ber_printf(ber, "}") == -1) {
    ld->ld_errno = LDAP_ENCODING_ERROR;
    ber_free(ber, 1);
    return nullptr;
  }
  return ber;
}

int ldap_search_direct(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                       int attrsonly) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search\n");
  BerElement* ber = build_search_request(ld, base, scope, filter, attrs, attrsonly, nullptr,
                                         ld->ld_timelimit, ld->ld_sizelimit);
  if (ber == nullptr) return -1;
  return send_initial_request(ld, LDAP_REQ_SEARCH, base, ber);
}

int ldap_search_ext_direct(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                           int attrsonly, LDAPControl** serverctrls, LDAPControl** clientctrls,
                           struct timeval* timeout, int sizelimit, int* msgidp) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_search_ext\n");
  // Passed by address because null arrays can be replaced by the session's own; clientctrls is
  // only checked, never encoded.
  int rc = verify_and_set_request_controls(ld, &serverctrls, &clientctrls);
  if (rc != 0) return rc;
  int timelimit = ld->ld_timelimit;
  if (timeout != nullptr) {
    // The protocol carries whole seconds (RFC 4511 section 4.5.1.5), where 0
    // means no limit: a zero timeout cannot be expressed and is refused, and
    // a fraction of a second below one is sent as 1.
    if (timeout->tv_sec < 0 || timeout->tv_usec < 0 ||
        (timeout->tv_sec == 0 && timeout->tv_usec == 0)) {
      return ld->ld_errno = LDAP_PARAM_ERROR;
    }
    // Fractions are dropped once there is a whole second: 2.9 s is sent as 2, 0.5 s as 1.
    long secs = timeout->tv_sec;
    if (secs == 0) secs = 1;
    // A long can be wider than the int that is encoded: 3000000000 seconds becomes 2147483647
    // instead of wrapping.
    timelimit = secs > 0x7FFFFFFFL ? 0x7FFFFFFF : static_cast<int>(secs);
  }
  // Only a negative size limit selects the session's; zero is sent as given.
  if (sizelimit < 0) sizelimit = ld->ld_sizelimit;
  LDAP_TRACE(LDAP_TRC_FLOW, "v3_build_search_request\n");
  BerElement* ber = build_search_request(ld, base, scope, filter, attrs, attrsonly, serverctrls,
                                         timelimit, sizelimit);
  if (ber == nullptr) return static_cast<int>(ld->ld_errno);
  int msgid = send_initial_request(ld, LDAP_REQ_SEARCH, base, ber);
  if (msgid == -1) return static_cast<int>(ld->ld_errno);
  *msgidp = msgid;
  return 0;
}

// Waits for the whole result of `msgid` (without a timeout: at most the
// session's LDAP_OPT_TIMEOUT); a time-out abandons the request.
int search_wait_result(LDAP* ld, int msgid, struct timeval* timeout, LDAPMessage** res) {
  *res = nullptr;
  if (timeout == nullptr) {
    // The 1 asks for the whole search, not one message. Expiry comes back as -1 with the request
    // already abandoned, so there is no zero case in this branch.
    int rc = wait4msg_sync(ld, msgid, 1, res);
    if (rc == -1) {
      *res = nullptr;
      return static_cast<int>(ld->ld_errno);
    }
    return ldap_result2error_direct(ld, *res, 0);
  }
  int rc = wait4msg(ld, msgid, 1, timeout, res);
  if (rc == -1) return static_cast<int>(ld->ld_errno);
  if (rc == 0) {
    *res = nullptr;
    // The abandon goes first so that whatever it leaves in ld_errno is replaced by the time-out.
    do_abandon(ld, msgid, msgid, nullptr, nullptr);
    ld->ld_errno = LDAP_TIMEOUT;
    return LDAP_TIMEOUT;
  }
  return ldap_result2error_direct(ld, *res, 0);
}

LDAP_API int ldap_search(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                         int attrsonly) {
  return ldap_locked<int>(ld, -1, -1, [&]() REQUIRES(ld->ld_mutex) -> int {
    // The cast lets one comparison cover both ends: scope -1 turns into a huge unsigned value and
    // fails, 0 to 2 pass.
    if (filter == nullptr || static_cast<unsigned>(scope) > 2) {
      ld->ld_errno = LDAP_PARAM_ERROR;
      return -1;
    }
    return ldap_search_direct(ld, base, scope, filter, attrs, attrsonly);
  });
}

LDAP_API int ldap_search_st(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                            int attrsonly, struct timeval* timeout, LDAPMessage** res) {
  // Refused arguments return before the frame is entered, so ld_errno keeps its value.
  if (static_cast<unsigned>(scope) > 2 || filter == nullptr || res == nullptr || ld == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  *res = nullptr;
  return ldap_locked<int>(
      ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) -> int {
        int msgid = ldap_search_direct(ld, base, scope, filter, attrs, attrsonly);
        if (msgid == -1) return static_cast<int>(ld->ld_errno);
        return search_wait_result(ld, msgid, timeout, res);
      });
}

LDAP_API int ldap_search_s(LDAP* ld, const char* base, int scope, const char* filter, char** attrs,
                           int attrsonly, LDAPMessage** res) {
  return ldap_search_st(ld, base, scope, filter, attrs, attrsonly, nullptr, res);
}

LDAP_API int ldap_search_ext(LDAP* ld, const char* base, int scope, const char* filter,
                             char** attrs, int attrsonly, LDAPControl** serverctrls,
                             LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                             int* msgidp) {
  if (static_cast<unsigned>(scope) > 2 || filter == nullptr || msgidp == nullptr || ld == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  return ldap_locked<int>(
      ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) -> int {
        return ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls,
                                      clientctrls, timeout, sizelimit, msgidp);
      });
}

// The timeout serves twice: as the time limit sent to the server, in whole seconds, and as the
// local wait. With 0.5 s the server gets 1 while the wait ends after 0.5 s. ldap_search_st uses it
// for the wait alone.
LDAP_API int ldap_search_ext_s(LDAP* ld, const char* base, int scope, const char* filter,
                               char** attrs, int attrsonly, LDAPControl** serverctrls,
                               LDAPControl** clientctrls, struct timeval* timeout, int sizelimit,
                               LDAPMessage** res) {
  if (static_cast<unsigned>(scope) > 2 || filter == nullptr || res == nullptr || ld == nullptr) {
    return LDAP_PARAM_ERROR;
  }
  *res = nullptr;
  return ldap_locked<int>(
      ld, LDAP_PARAM_ERROR, LDAP_LOCAL_ERROR, [&]() REQUIRES(ld->ld_mutex) -> int {
        int msgid = 0;
        int rc = ldap_search_ext_direct(ld, base, scope, filter, attrs, attrsonly, serverctrls,
                                        clientctrls, timeout, sizelimit, &msgid);
        if (rc != 0) return rc;
        return search_wait_result(ld, msgid, timeout, res);
      });
}

}  // extern "C"
