#include "tools/quarn/errors.h"

#include <iostream>

namespace quarn::tool {

int ExitCodeFor(int ldap_code) { return ldap_code > 0 && ldap_code <= 255 ? ldap_code : 1; }

int ReportLdapError(const std::string& operation, int code, const std::string& server,
                    const std::string& info, const std::string& matched, const std::string& text) {
  std::string line = "quarn: " + operation + " failed: ";
  if (text.empty()) {
    const char* t = ldap_err2string(code);
    line += std::to_string(code) + " " + (t != nullptr ? t : "");
  } else {
    line += text;
  }
  if (!info.empty()) line += "; server said: " + info;
  if (!matched.empty()) line += "; matched DN: " + matched;
  if (!server.empty()) line += " (server " + server + ")";
  std::cerr << line << "\n";
  return ExitCodeFor(code);
}

int ReportSessionError(const std::string& operation, LDAP* ld, int rc, const std::string& server) {
  std::string info, matched;
  char* s = nullptr;
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &s) == LDAP_SUCCESS &&
      s != nullptr) {
    info = s;
    ldap_memfree(s);
  }
  return ReportLdapError(operation, rc, server, info, matched);
}

}  // namespace quarn::tool
