// Persistent search for `quarn search -E [!]ps=...`: the option's text, the
// request control, and the comments printed for the entry change
// notification of each changed entry.
#ifndef QUARN_TOOLS_QUARN_PSEARCH_H
#define QUARN_TOOLS_QUARN_PSEARCH_H

#include <ldap.h>

#include <string>

namespace quarn::tool {

struct PersistentSearch {
  bool on = false;
  bool critical = false;
  int change_types = LDAP_CHANGETYPE_ANY;
  bool changes_only = true;
  bool return_ecs = true;
};

// Reads "TYPES/CHANGESONLY/RETURNECS" (the text after "ps="; empty or
// shorter forms take the defaults any/1/1): TYPES is "any" or add, delete,
// modify and modrdn (or moddn) joined by ',' or '|'; the two others are
// 1/0, true/false or yes/no.  Throws UsageError for anything else.
PersistentSearch ParsePersistentSearch(const std::string& text, bool critical);

// The request's line of the header comments ("# with persistentSearch ...").
std::string PersistentSearchHeader(const PersistentSearch& ps);

// The request control; null with *rc set when it cannot be made.  Free it
// with ldap_control_free.
LDAPControl* PersistentSearchControl(LDAP* ld, const PersistentSearch& ps, int* rc);

// The comment lines that go before a changed entry: its change type, and
// its change number and previous DN when the server sent them.  Empty for an
// entry without an entry change notification.
std::string EntryChangeComments(LDAP* ld, LDAPMessage* entry);

}  // namespace quarn::tool

#endif  // QUARN_TOOLS_QUARN_PSEARCH_H
