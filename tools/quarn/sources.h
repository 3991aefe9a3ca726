// The entries and attributes a retrieval's objects came from.  The plug-in
// hands back the objects alone, so the command asks the directory once more
// with a search of its own through libquarnldap (the same server and login,
// base, scope and attributes) and matches the values byte for byte ("{ASN}"
// hexadecimal text values by the bytes they stand for).
#ifndef QUARN_TOOLS_QUARN_SOURCES_H
#define QUARN_TOOLS_QUARN_SOURCES_H

#include <string>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/output.h"

namespace quarn::tool {

struct SourceQuery {
  std::string server;  // what ldap_initialize takes
  bool bind = false;   // log in as the -D DN
  std::string base;
  int scope = LDAP_SCOPE_BASE;
  std::string filter;
  std::vector<std::string> attrs;  // empty: all
};

// The search behind a retrieval by entry name: the server of -H, the login
// of -D, the (a=*) filter of the attributes.
SourceQuery QueryForEntry(const Invocation& inv, const std::string& dn, int scope,
                          const std::vector<std::string>& attrs);

// The search an LDAP URL names, on the server the plug-in searches: the
// URL's own, or for a URL without host the one its DN's dc= parts name.  It
// logs in only where the plug-in's session is bound.  False when the URL
// cannot be read.
bool QueryForUrl(const Invocation& inv, const std::string& url, SourceQuery* query);

// Fills in entry and attribute of each object whose bytes the search finds.
// False, with the reason in *why, when the search fails.
bool LookUpSources(const Invocation& inv, const SourceQuery& query, const std::string& password,
                   std::vector<Object>* objects, std::string* why);

// LookUpSources when there are objects and the output shows where they came
// from (ShowsSources); a failure is said on standard error, the objects stay
// without their sources.  When the plug-in answered from its cache
// (`cached`) the directory is not asked: the sources stay unknown.
void AddSources(const Invocation& inv, const SourceQuery& query, const std::string& password,
                bool cached, std::vector<Object>* objects);

// Where the objects came from when the request alone says it (a base-object
// search of one attribute type): each object gets `entry`, `attribute` and
// the kind of that attribute.
void SetSources(const std::string& entry, const std::string& attribute,
                std::vector<Object>* objects);

// The attribute an object came from as shown: the description without the
// ";binary" transfer option (certificateRevocationList), so that a value
// the directory gave either way is named alike.
std::string AttributeType(const std::string& description);

// For an LDAP URL that names its entry and attribute, a base-object search
// of one attribute type: that DN and attribute; false otherwise.
bool SourceOfUrl(const std::string& url, std::string* entry, std::string* attribute);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_SOURCES_H
