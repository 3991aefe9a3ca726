// TLS for the quarn command's own sessions.
#include "tools/quarn/tls.h"

#include <string.h>

#include <memory>
#include <string>

#include "vor7ssl.h"

namespace quarn::tool {

// Creates LDAP sessions, plain or over TLS, and puts handshake failures into words.
// InitializeSession sets up the SSL environment before it creates a handle; StartTlsIfAsked then
// upgrades that same handle, so it has to come second. TlsFailureText reads the error stored in
// the handle, so call it before the handle is released. The stash name is worked out from the path
// alone.
std::string StashFileOf(const std::string& keydb) {
  std::size_t slash = keydb.rfind('/');
  std::size_t dot = keydb.rfind('.');
  // A dot before the last slash belongs to a directory: "/a.d/key" becomes "/a.d/key.sth", while
  // "/a.d/key.kdb" becomes "/a.d/key.sth" too.
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return keydb + ".sth";
  }
  return keydb.substr(0, dot) + ".sth";
}

std::string TlsFailureText(LDAP* ld) {
  int ext = 0;
  if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext) != 0 || ext == 0) return "";
  std::string text = "secure-socket code " + std::to_string(ext);
  if (ext == VOR_ERROR_BAD_CERT) text += ": the server's certificate chain does not verify";
  if (ext == VOR_ERROR_BAD_PEER) text += ": the server's certificate is not for this host";
  if (ext == VOR_ERROR_IO) text += ": no TLS answer in time";
  return text;
}

namespace {

// "h1:636 [::1]:6360" from ldaps:// URLs, the host list of ldap_init.
bool HostList(const std::vector<std::string>& urls, std::string* out) {
  for (const std::string& url : urls) {
    LDAPURLDesc* lud = nullptr;
    if (ldap_url_parse(url.c_str(), &lud) != 0) return false;
    std::unique_ptr<LDAPURLDesc, void (*)(LDAPURLDesc*)> owner(lud, &ldap_free_urldesc);
    std::string host = lud->lud_host != nullptr ? lud->lud_host : "localhost";
    // A colon marks an IPv6 literal, which needs brackets to keep its colons apart from the
    // port's.
    if (host.find(':') != std::string::npos) host = "[" + host + "]";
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
    int rc = ldap_ssl_client_init(inv.keydb.empty() ? nullptr : inv.keydb.c_str(),
                                  pw.empty() ? nullptr : pw.c_str(), 0, reason);
    // pw refers to this same string, so the wipe must follow the call that reads it.
    inv.keydb_password.Wipe();
    // An environment set up earlier in the process counts as success.
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) return rc;
  }
  // StartTLS sessions also begin here, unencrypted until StartTlsIfAsked runs.
  if (!inv.ldaps) return ldap_initialize(ld, inv.ServerText().c_str());
  std::string hosts;
  if (!HostList(inv.urls, &hosts)) return LDAP_PARAM_ERROR;
  *ld = ldap_ssl_session_init(hosts.c_str(), LDAPS_PORT,
                              inv.cert_label.empty() ? nullptr : inv.cert_label.c_str());
  return *ld != nullptr ? LDAP_SUCCESS : LDAP_SSL_INITIALIZE_FAILED;
}

int StartTlsIfAsked(const Invocation& inv, LDAP* ld) {
  if (!inv.starttls) return LDAP_SUCCESS;
  return ldap_start_tls_s_np(ld, nullptr, nullptr);
}

}  // namespace quarn::tool
