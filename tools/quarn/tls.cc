// TLS for the quarn command's own sessions.
#include "tools/quarn/tls.h"

#include <string.h>

#include <memory>
#include <string>

#include "vor7ssl.h"

namespace quarn::tool {

std::string StashFileOf(const std::string& keydb) {
  std::size_t slash = keydb.rfind('/');
  std::size_t dot = keydb.rfind('.');
  // A dot before the last slash belongs to a directory: "/etc/pki.d/key" gives
  // "/etc/pki.d/key.sth", while "/etc/key.kdb" gives "/etc/key.sth".
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return keydb + ".sth";
  }
  return keydb.substr(0, dot) + ".sth";
}

namespace {

// The library's name and text of a code: "116 SSL connect failed".
std::string CodeText(int rc) {
  const char* t = ldap_err2string(rc);
  return std::to_string(rc) + " " + (t != nullptr ? t : "");
}

// Meant for options whose value is a string the library allocates: the pointer is copied and then
// freed here. A null session or an unset value gives "".
std::string SessionString(LDAP* ld, int option) {
  char* s = nullptr;
  if (ld == nullptr || ldap_get_option(ld, option, &s) != LDAP_SUCCESS || s == nullptr) return "";
  std::string out = s;
  ldap_memfree(s);
  return out;
}

// Why the secure-socket library failed a handshake: its reason (which the
// library keeps as the session's error text) and its code.
std::string HandshakeReason(LDAP* ld) {
  int ext = 0;
  if (ld != nullptr) ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext);
  // The library's own text wins; the fixed phrases below fill in when it is empty. With neither a
  // text nor a code the result is "", and the caller prints the LDAP code alone.
  std::string why = SessionString(ld, LDAP_OPT_ERROR_STRING);
  if (why.empty() && ext == VOR_ERROR_BAD_CERT)
    why = "the server's certificate chain does not verify";
  if (why.empty() && ext == VOR_ERROR_BAD_PEER)
    why = "the server's certificate is not for this host";
  if (why.empty() && ext == VOR_ERROR_IO) why = "no TLS answer in time";
  if (ext != 0)
    why += (why.empty() ? "" : " ") + ("(secure-socket code " + std::to_string(ext) + ")");
  return why;
}

}  // namespace

int ReportTlsSetupFailure(int rc, int reason, const std::string& server) {
  std::string why;
  switch (reason) {
    case VOR_NO_KEYFILE_PASSWORD:
      why =
          "no key database password and no stash file beside the key database (give "
          "--keydb-pw-file)";
      break;
    case VOR_KEYRING_OPEN_ERROR:
      why = "the key database cannot be read (--keydb)";
      break;
    case VOR_BAD_FORMAT_OR_INVALID_PASSWORD:
      why = "the key database password is wrong, or the file is no key database";
      break;
    case VOR_ERROR_NO_CERTIFICATE:
      why = "the key database holds no trusted CA certificate";
      break;
    case VOR_ERROR_PERMISSION_DENIED:
      why = "the stash file may be read by group or others";
      break;
    default:
      break;
  }
  // A reason the switch does not know still reaches the user as its bare number, while 0 means
  // that there is none to show.
  if (reason != 0) {
    why += (why.empty() ? "" : " ") + ("(secure-socket code " + std::to_string(reason) + ")");
  }
  return ReportLdapError("TLS set-up", rc, server, "", "",
                         CodeText(rc) + (why.empty() ? "" : ": " + why));
}

int ReportStartTlsFailure(LDAP* ld, int rc, const std::string& server) {
  // Must come before the range test below: 116 lies above the client-side codes and would
  // otherwise be reported as the server's refusal.
  if (rc == LDAP_SSL_HANDSHAKE_FAILED) return ReportHandshakeFailure("StartTLS", ld, rc, server);
  std::string text = SessionString(ld, LDAP_OPT_ERROR_STRING);
  // Codes from LDAP_SERVER_DOWN to LDAP_REFERRAL_LIMIT_EXCEEDED are produced by the client
  // library, so they mean that no proper answer came; a result code such as LDAP_PROTOCOL_ERROR
  // lies below them and was sent by the server.
  if (rc < LDAP_SERVER_DOWN || rc > LDAP_REFERRAL_LIMIT_EXCEEDED) {
    // The server's own answer.
    return ReportLdapError(
        "StartTLS", rc, server, "", "",
        "the server refused StartTLS: " + CodeText(rc) + (text.empty() ? "" : ": " + text));
  }
  return ReportLdapError("StartTLS", rc, server, "", "",
                         CodeText(rc) + ": no answer to StartTLS" +
                             (text.empty() ? "" : " (" + text + ")") +
                             "; the connection was closed");
}

int ReportHandshakeFailure(const std::string& operation, LDAP* ld, int rc,
                           const std::string& server) {
  std::string why = HandshakeReason(ld);
  return ReportLdapError(operation, rc, server, "", "",
                         CodeText(rc) + (why.empty() ? "" : ": " + why));
}

namespace {

// True for a URL that names no host (ldaps:///DN).
bool HostLess(const std::string& url) {
  LDAPURLDesc* lud = nullptr;
  // An unreadable URL counts as having a host, which sends it on to HostList, where the same parse
  // fails and the session ends in LDAP_PARAM_ERROR.
  if (ldap_url_parse(url.c_str(), &lud) != 0) return false;
  bool none = lud->lud_host == nullptr || lud->lud_host[0] == '\0';
  ldap_free_urldesc(lud);
  return none;
}

// "h1:636 [::1]:6360" from ldaps:// URLs, the host list of ldap_init.
bool HostList(const std::vector<std::string>& urls, std::string* out) {
  for (const std::string& url : urls) {
    LDAPURLDesc* lud = nullptr;
    if (ldap_url_parse(url.c_str(), &lud) != 0) return false;
    std::unique_ptr<LDAPURLDesc, void (*)(LDAPURLDesc*)> owner(lud, &ldap_free_urldesc);
    std::string host = lud->lud_host != nullptr ? lud->lud_host : "localhost";
    // Brackets keep the colons of an IPv6 address apart from the one before the port.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
    // Entries are appended with a space between them, so *out should come in empty; after a false
    // return it may hold the hosts read so far.
    if (!out->empty()) *out += " ";
    *out += host + ":" + std::to_string(lud->lud_port);
  }
  return true;
}

}  // namespace

int InitializeSession(Invocation& inv, LDAP** ld, int* reason) {
  *ld = nullptr;
  *reason = 0;
  if (inv.ldaps || inv.starttls) {
    const std::string& pw = inv.keydb_password.text();
    // An empty key database name or password is passed as null, meaning that none was given,
    // rather than as an empty string.
    int rc = ldap_ssl_client_init(inv.keydb.empty() ? nullptr : inv.keydb.c_str(),
                                  pw.empty() ? nullptr : pw.c_str(), 0, reason);
    // Runs before the code is looked at, so the password is wiped on failure too. pw refers to the
    // wiped object and must not be used after this.
    inv.keydb_password.Wipe();
    // The SSL environment is set up once per process, so finding it already initialized counts as
    // success.
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) return rc;
  }
  // StartTLS begins on a plain session, so it leaves here too, with the SSL environment ready for
  // StartTlsIfAsked.
  if (!inv.ldaps) return ldap_initialize(ld, inv.ServerText().c_str());
  std::string hosts;
  if (inv.urls.size() == 1 && HostLess(inv.urls[0])) {
    // ldaps:///DN: the library locates the servers, and verifies each
    // against the domain it was found in.
    hosts = inv.urls[0];
  } else if (!HostList(inv.urls, &hosts)) {
    return LDAP_PARAM_ERROR;
  }
  *ld = ldap_ssl_session_init(hosts.c_str(), LDAPS_PORT,
                              inv.cert_label.empty() ? nullptr : inv.cert_label.c_str());
  // The session call reports failure by a null handle without a code, so a general one stands in;
  // *reason then still holds what the environment set-up left there.
  return *ld != nullptr ? LDAP_SUCCESS : LDAP_SSL_INITIALIZE_FAILED;
}

// Call it on the handle from InitializeSession, which has prepared the SSL environment, and before
// logging in, so that the login travels encrypted.
int StartTlsIfAsked(const Invocation& inv, LDAP* ld) {
  if (!inv.starttls) return LDAP_SUCCESS;
  return ldap_start_tls_s_np(ld, nullptr, nullptr);
}

}  // namespace quarn::tool
