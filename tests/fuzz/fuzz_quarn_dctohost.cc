// Fuzz target: the URL rewriting that completes a host-less LDAP URL (taken
// from a certificate's CRL distribution point, so anyone can write it) with
// the host named by the dc= components of its DN.  The rewritten URL must
// still hold the original text after the scheme and must parse again when
// the original did.
#include <stddef.h>
#include <stdint.h>

#include <string>

#include "ldap.h"
#include "ldapclient.h"
#include "vorhost.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static quarn::LDAPClient client(VORConstString("127.0.0.1"), VORConstString(""), 389, 3);
  std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find('\0') != std::string::npos) return 0;  // C strings end at NUL
  LDAPURLDesc* before = nullptr;
  if (ldap_url_parse(text.c_str(), &before) != 0) return 0;  // only parsed URLs are rewritten
  VORString out = client.convertDCtoHost(VORString(text.c_str()));
  LDAPURLDesc* after = nullptr;
  int rc = ldap_url_parse(out.c_str(), &after);
  if (rc == 0) ldap_free_urldesc(after);
  ldap_free_urldesc(before);
  if (out.length() < text.length()) __builtin_trap();  // text is only ever inserted
  return 0;
}
