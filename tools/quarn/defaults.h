// Defaults of the connection options from the environment and the usual LDAP
// client configuration files, as the common LDAP command-line tools read
// them:
//   the system file  $LDAPCONF, else /etc/ldap/ldap.conf
//   the user files   $HOME/ldaprc, $HOME/.ldaprc, ./ldaprc (the name is
//                    $LDAPRC when set)
//   the environment  LDAP<KEY>: LDAPURI, LDAPBASE, LDAPBINDDN, ...
// each later one overriding the earlier; LDAPNOINIT set skips them all.
// The keys read are URI, BASE, BINDDN, NETWORK_TIMEOUT and TIMEOUT.
#ifndef QUARN_TOOLS_QUARN_DEFAULTS_H
#define QUARN_TOOLS_QUARN_DEFAULTS_H

#include <map>
#include <string>

namespace quarn::tool {

struct DefaultValue {
  std::string value;
  std::string source;  // "/etc/ldap/ldap.conf", "LDAPURI", ...
};

// Key (upper case) to value and where it came from.
using Defaults = std::map<std::string, DefaultValue>;

// Reads the files and the environment.  Never fails: an unreadable file is
// no file.
Defaults LoadDefaults();

// One configuration file's text: "KEY value" lines, '#' comments; keys are
// case-insensitive.  Only the keys above are taken.
void ParseLdapConf(const std::string& text, const std::string& source, Defaults* out);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_DEFAULTS_H
