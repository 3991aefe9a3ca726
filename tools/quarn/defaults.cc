/*
 * Collects connection defaults by reading the sources from the weakest to the strongest into one
 * map. Each file goes through ReadFile to ParseLdapConf, which overwrites entries already present,
 * and the environment variables are applied last. The order of the calls in LoadDefaults is
 * therefore what sets the precedence.
 */
#include "tools/quarn/defaults.h"

#include <stdlib.h>

#include <cctype>
#include <fstream>
#include <sstream>
#include <vector>

namespace quarn::tool {
namespace {

// Serves both as the filter for file keys and as the list of environment variables to look up, so
// a key added here is read from both.
const char* const kKeys[] = {"URI", "BASE", "BINDDN", "NETWORK_TIMEOUT", "TIMEOUT"};

bool Known(const std::string& key) {
  for (const char* k : kKeys) {
    if (key == k) return true;
  }
  return false;
}

void ReadFile(const std::string& path, Defaults* out) {
  std::ifstream in(path);
  if (!in) return;
  std::ostringstream text;
  text << in.rdbuf();
  ParseLdapConf(text.str(), path, out);
}

std::string Trim(const std::string& s) {
  std::size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  std::size_t e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

}  // namespace

void ParseLdapConf(const std::string& text, const std::string& source, Defaults* out) {
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    line = Trim(line);
    if (line.empty() || line[0] == '#') continue;
    std::size_t gap = line.find_first_of(" \t");
    // A key without a value is ignored and does not clear an earlier setting.
    if (gap == std::string::npos) continue;
    std::string key = line.substr(0, gap);
    for (char& c : key) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    if (!Known(key)) continue;
    std::string value = Trim(line.substr(gap));
    if (!value.empty()) (*out)[key] = {value, source};
  }
}

Defaults LoadDefaults() {
  Defaults d;
  if (getenv("LDAPNOINIT") != nullptr) return d;
  const char* conf = getenv("LDAPCONF");
  ReadFile(conf != nullptr ? conf : "/etc/ldap/ldap.conf", &d);
  const char* rc = getenv("LDAPRC");
  // An empty LDAPRC counts as unset.
  std::string name = rc != nullptr && *rc != '\0' ? rc : "ldaprc";
  if (const char* home = getenv("HOME"); home != nullptr && *home != '\0') {
    ReadFile(std::string(home) + "/" + name, &d);
    ReadFile(std::string(home) + "/." + name, &d);
  }
  ReadFile(name, &d);
  for (const char* key : kKeys) {
    std::string var = std::string("LDAP") + key;
    if (const char* v = getenv(var.c_str()); v != nullptr && *v != '\0') d[key] = {v, var};
  }
  return d;
}

}  // namespace quarn::tool
