// Feeds arbitrary bytes as the server's side of a session: three requests
// are outstanding (ids 1 to 3: two searches and a bind) and everything the
// "server" sends is collected with ldap_result until the stream ends.
// Exercises message framing, id matching, the queue, abandoned ids, the
// merging of results and ldap_parse_result.
//
// Referral URLs are decoded but never followed (hop limit 0), so nothing
// leaves the process.
//
// Input: byte 0 selects LDAP_MSG_ONE or LDAP_MSG_ALL (low bit) and whether
// request 2 is abandoned first (bit 1); the rest is the byte stream.
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "ldap.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Connects a fresh handle's default connection to one end of a socket pair.
LDAP* SessionOnSocket(int sd) {
  LDAP* ld = ldap_init("127.0.0.1:9", 0);
  if (ld == nullptr) return nullptr;
  ldap_frame_lock(ld);
  LDAPConn* lc = new_connection(ld, nullptr, ConnStream::kSession, ConnOpen::kUnconnected);
  if (lc == nullptr) {
    ldap_frame_unlock(ld);
    ldap_unbind(ld);
    return nullptr;
  }
  reinterpret_cast<Stream*>(ld->ld_stream)->st_socket = sd;
  ld->ld_defconn = lc;
  ++lc->cn_refcount;
  ld->ld_connected = 1;
  ldap_frame_unlock(ld);
  return ld;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 60000) return 0;
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM, 0, sv) != 0) return 0;
  int big = 1 << 20;
  setsockopt(sv[1], SOL_SOCKET, SO_SNDBUF, &big, sizeof big);
  setsockopt(sv[0], SOL_SOCKET, SO_RCVBUF, &big, sizeof big);
  LDAP* ld = SessionOnSocket(sv[0]);
  if (ld == nullptr) {
    close(sv[0]);
    close(sv[1]);
    return 0;
  }
  // Referrals are decoded but never followed: with a hop limit of 0 no
  // connection (and no name lookup) is attempted for any URL.
  int hops = 0;
  ldap_set_option(ld, LDAP_OPT_REFHOPLIMIT, &hops);
  int all = data[0] & 1;
  int a = ldap_search(ld, "dc=a", LDAP_SCOPE_SUBTREE, "(objectClass=*)", nullptr, 0);
  int b = ldap_search(ld, "dc=b", LDAP_SCOPE_BASE, "(cn=x)", nullptr, 0);
  (void)ldap_simple_bind(ld, "cn=c", "secret");
  if (data[0] & 2) (void)ldap_abandon(ld, b);
  (void)a;

  // The requests were written to sv[1]; the peer's bytes follow.
  const uint8_t* p = data + 1;
  size_t left = size - 1;
  while (left > 0) {
    ssize_t w = write(sv[1], p, left);
    if (w <= 0) break;
    p += w;
    left -= static_cast<size_t>(w);
  }
  shutdown(sv[1], SHUT_WR);

  for (int i = 0; i < 10000; ++i) {
    LDAPMessage* res = nullptr;
    struct timeval tv = {0, 0};
    int rc = ldap_result(ld, LDAP_RES_ANY, all, &tv, &res);
    if (rc <= 0) break;
    int code = 0;
    char* matched = nullptr;
    char* text = nullptr;
    char** refs = nullptr;
    LDAPControl** ctrls = nullptr;
    (void)ldap_parse_result(ld, res, &code, &matched, &text, &refs, &ctrls, 0);
    free(matched);
    free(text);
    if (refs != nullptr) {
      for (char** r = refs; *r != nullptr; ++r) free(*r);
      free(refs);
    }
    ldap_controls_free(ctrls);
    for (LDAPMessage* e = ldap_first_entry(ld, res); e != nullptr; e = ldap_next_entry(ld, e)) {
      char* dn = ldap_get_dn(ld, e);
      free(dn);
    }
    ldap_msgfree(res);
  }
  ldap_unbind(ld);
  close(sv[1]);
  return 0;
}
