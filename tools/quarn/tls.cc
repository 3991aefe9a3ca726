// Sessions of the quarn command over TLS.
#include "tools/quarn/tls.h"

#include <iostream>
#include <string>

#include "vor7ssl.h"

namespace quarn::tool {

std::string StashFileOf(const std::string& keydb) {
  std::size_t slash = keydb.rfind('/');
  std::size_t dot = keydb.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) {
    return keydb + ".sth";
  }
  return keydb.substr(0, dot) + ".sth";
}

std::string DescribeFailure(LDAP* ld, int rc) {
  std::string text = std::to_string(rc) + " " + ldap_err2string(rc);
  int ext = 0;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_EXT_ERROR, &ext) == 0 && ext != 0) {
    text += " (secure-socket code " + std::to_string(ext);
    if (ext == VOR_ERROR_BAD_CERT) text += ": the server's certificate chain does not verify";
    if (ext == VOR_ERROR_BAD_PEER) text += ": the server's certificate is not for this host";
    if (ext == VOR_ERROR_IO) text += ": no TLS answer in time";
    text += ")";
  }
  return text;
}

Session OpenSession(Invocation& inv) {
  bool tls = inv.ldaps || inv.starttls;
  if (inv.starttls && !inv.cert_label.empty()) {
    std::cerr << "quarn: --cert-label needs an ldaps:// URL (StartTLS presents no client "
                 "certificate)\n";
    return nullptr;
  }
  if (tls) {
    int reason = 0;
    const std::string& pw = inv.keydb_password.text();
    int rc = ldap_ssl_client_init(inv.keydb.empty() ? nullptr : inv.keydb.c_str(),
                                  pw.empty() ? nullptr : pw.c_str(), 0, &reason);
    inv.keydb_password.Wipe();
    if (rc != LDAP_SUCCESS && rc != LDAP_SSL_ALREADY_INITIALIZED) {
      std::cerr << "quarn: cannot set up TLS with the key database "
                << (inv.keydb.empty() ? std::string("(the library's default)") : inv.keydb) << ": "
                << rc << " " << ldap_err2string(rc) << " (secure-socket code " << reason << ")\n";
      return nullptr;
    }
  }
  Session ld(inv.ldaps
                 ? ldap_ssl_session_init(inv.host.c_str(), inv.port,
                                         inv.cert_label.empty() ? nullptr : inv.cert_label.c_str())
                 : ldap_init(inv.host.c_str(), inv.port));
  if (!ld) {
    std::cerr << "quarn: cannot open a session to " << inv.host << ":" << inv.port << "\n";
    return nullptr;
  }
  int version = inv.selector == 1 ? LDAP_VERSION3 : LDAP_VERSION2;
  ldap_set_option(ld.get(), LDAP_OPT_PROTOCOL_VERSION, &version);
  if (inv.starttls) {
    int rc = ldap_start_tls_s_np(ld.get(), nullptr, nullptr);
    if (rc != LDAP_SUCCESS) {
      std::string why = DescribeFailure(ld.get(), rc);
      std::cerr << "quarn: StartTLS failed: " << why << "\n";
      return nullptr;
    }
  }
  return ld;
}

}  // namespace quarn::tool
