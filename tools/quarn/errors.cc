/*
 * Turns LDAP result codes into error lines, short explanations and exit statuses.
 * ReportSessionError adds the server's message from the handle and passes on to ReportLdapError,
 * which prints the line and returns the status from ExitCodeFor. DescribeFailure only builds text,
 * putting the words of PlainWords before the code. ConnectedServer works out which URL to name in
 * such messages.
 */
#include "tools/quarn/errors.h"

#include <strings.h>

#include <iostream>

namespace quarn::tool {

// Zero and negative codes give 1, so a reported failure does not exit as success. So does 256,
// whose low eight bits, all that an exit status keeps, would be 0.
int ExitCodeFor(int ldap_code) { return ldap_code > 0 && ldap_code <= 255 ? ldap_code : 1; }

int ReportLdapError(const std::string& operation, int code, const std::string& server,
                    const std::string& info, const std::string& matched, const std::string& text) {
  std::string line = "quarn: " + operation + " failed: ";
  // A text from the caller replaces the code number as well as the library's words; the exit
  // status still comes from the code.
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

std::string PlainWords(int code) {
  switch (code) {
    case LDAP_SERVER_DOWN:
    case LDAP_CONNECT_ERROR:
      return "the server cannot be reached";
    case LDAP_TIMEOUT:
      return "the server did not answer in time";
    case LDAP_NO_SUCH_OBJECT:
      return "no such entry";
    case LDAP_INVALID_CREDENTIALS:
      return "the login was refused";
    case LDAP_INAPPROPRIATE_AUTH:
    case LDAP_STRONG_AUTH_REQUIRED:
    case LDAP_CONFIDENTIALITY_REQUIRED:
      return "the server wants another kind of login";
    case LDAP_INSUFFICIENT_ACCESS:
      return "access denied";
    case LDAP_BUSY:
    case LDAP_UNAVAILABLE:
    case LDAP_UNWILLING_TO_PERFORM:
      return "the server refused to serve the request";
    case LDAP_INVALID_DN_SYNTAX:
      return "the name is no valid DN";
    case LDAP_FILTER_ERROR:
      return "bad filter";
    case LDAP_SSL_HANDSHAKE_FAILED:
      return "the TLS handshake failed";
    default:
      // Empty tells DescribeFailure to show the code and library text alone.
      return "";
  }
}

std::string DescribeFailure(int code, const std::string& info) {
  const char* t = ldap_err2string(code);
  std::string coded = std::to_string(code) + " " + (t != nullptr ? t : "");
  if (!info.empty()) coded += "; server said: " + info;
  std::string plain = PlainWords(code);
  // Code 81 gives "the server cannot be reached (81 ...)", with the server's message, if any,
  // inside the parentheses.
  return plain.empty() ? coded : plain + " (" + coded + ")";
}

std::string ConnectedServer(LDAP* ld, const std::vector<std::string>& urls) {
  std::string all;
  for (const std::string& url : urls) all += (all.empty() ? "" : " ") + url;
  // With one URL or none there is nothing to choose, so the handle is not asked.
  if (urls.size() <= 1) return all;
  char* host = nullptr;
  if (ld == nullptr || ldap_get_option(ld, LDAP_OPT_HOST_NAME, &host) != LDAP_SUCCESS ||
      host == nullptr) {
    return all;
  }
  // Copied first, because the library's string is freed on the next line.
  std::string connected = host;
  ldap_memfree(host);
  // Before a connection is open the option names the whole host list.
  if (connected.find(' ') != std::string::npos) return all;
  // The option names the host without its port: only a host that one URL
  // alone names tells the server.
  std::string found;
  int matches = 0;
  for (const std::string& url : urls) {
    LDAPURLDesc* lud = nullptr;
    // A URL that does not parse is passed over; it still appears in the full list.
    if (ldap_url_parse(url.c_str(), &lud) != 0) continue;
    if (lud->lud_host != nullptr && strcasecmp(lud->lud_host, connected.c_str()) == 0) {
      found = url;
      ++matches;
    }
    ldap_free_urldesc(lud);
  }
  return matches == 1 ? found : all;
}

int ReportSessionError(const std::string& operation, LDAP* ld, int rc, const std::string& server) {
  std::string info, matched;
  char* s = nullptr;
  // A null session or a missing message leaves info empty, and the line is printed without that
  // part.
  if (ld != nullptr && ldap_get_option(ld, LDAP_OPT_ERROR_STRING, &s) == LDAP_SUCCESS &&
      s != nullptr) {
    info = s;
    ldap_memfree(s);
  }
  return ReportLdapError(operation, rc, server, info, matched);
}

}  // namespace quarn::tool
