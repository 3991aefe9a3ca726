// Persistent search for `quarn search`: see psearch.h.
#include "tools/quarn/psearch.h"

#include <strings.h>

#include <memory>
#include <string>
#include <vector>

#include "tools/quarn/codec.h"
#include "tools/quarn/command.h"

namespace quarn::tool {
namespace {

constexpr char kUsage[] =
    "-E ps= wants TYPES/CHANGESONLY/RETURNECS: TYPES any, or add, delete, modify and "
    "modrdn joined by ','; CHANGESONLY and RETURNECS 1 or 0";

struct ChangeName {
  const char* name;
  int type;
};
// The names a user types; the first kPrintedNames are also those printed.
constexpr ChangeName kChangeNames[] = {
    {"add", LDAP_CHANGETYPE_ADD},       {"delete", LDAP_CHANGETYPE_DELETE},
    {"modify", LDAP_CHANGETYPE_MODIFY}, {"modrdn", LDAP_CHANGETYPE_MODDN},
    {"moddn", LDAP_CHANGETYPE_MODDN},
};
// Leaves out the last row: "moddn" has the same type as "modrdn", and TypeNames would print that
// one change twice. A new alias belongs after the first four rows.
constexpr std::size_t kPrintedNames = 4;

// Keeps empty parts: "add//1" split at '/' gives "add", "" and "1", and an empty text gives one
// empty part. Callers therefore have a parts[0] to read, and a doubled separator reaches their
// checks instead of vanishing.
std::vector<std::string> Split(const std::string& text, const char* separators) {
  std::vector<std::string> parts;
  std::size_t start = 0;
  for (;;) {
    std::size_t at = text.find_first_of(separators, start);
    parts.push_back(text.substr(start, at == std::string::npos ? std::string::npos : at - start));
    if (at == std::string::npos) return parts;
    start = at + 1;
  }
}

// Returns whether the word was understood; the flag's value goes to *out, which keeps its default
// when the word is unknown.
bool ParseFlag(const std::string& word, bool* out) {
  for (const char* yes : {"1", "true", "yes"}) {
    if (strcasecmp(word.c_str(), yes) == 0) {
      *out = true;
      return true;
    }
  }
  for (const char* no : {"0", "false", "no"}) {
    if (strcasecmp(word.c_str(), no) == 0) {
      *out = false;
      return true;
    }
  }
  return false;
}

// Each type is a bit of its own, so "add,modify" becomes 1 | 4 = 5. "any" counts only as the whole
// text: in "any,add" it is looked up as a change name, not found, and refused. An empty word, as
// in "add,,delete", is refused the same way.
int ParseTypes(const std::string& text) {
  if (strcasecmp(text.c_str(), "any") == 0) return LDAP_CHANGETYPE_ANY;
  int types = 0;
  for (const std::string& word : Split(text, ",|")) {
    int type = 0;
    for (const ChangeName& c : kChangeNames) {
      if (strcasecmp(word.c_str(), c.name) == 0) type = c.type;
    }
    if (type == 0) throw UsageError(std::string(kUsage) + "; '" + word + "' is no change type");
    types |= type;
  }
  return types;
}

// Serves both the request, where several bits may be set, and a notification, which reports the
// type of one change. All four bits together equal LDAP_CHANGETYPE_ANY and print as "any", even
// when the user listed them one by one.
std::string TypeNames(int types) {
  if (types == LDAP_CHANGETYPE_ANY) return "any";
  std::string out;
  for (std::size_t i = 0; i < kPrintedNames; ++i) {
    if ((types & kChangeNames[i].type) != 0) {
      out += (out.empty() ? "" : ",") + std::string(kChangeNames[i].name);
    }
  }
  return out;
}

}  // namespace

PersistentSearch ParsePersistentSearch(const std::string& text, bool critical) {
  PersistentSearch ps;
  ps.on = true;
  ps.critical = critical;
  // A bare "ps" keeps the defaults of the struct. Past this point the types must be given: "/0"
  // has an empty first part, which ParseTypes refuses.
  if (text.empty()) return ps;
  std::vector<std::string> parts = Split(text, "/");
  if (parts.size() > 3) throw UsageError(kUsage);
  ps.change_types = ParseTypes(parts[0]);
  // The size tests come first, so a part left out is not read and its default stays. "add/0" gives
  // type add, changes_only false and return_ecs still true.
  if ((parts.size() > 1 && !ParseFlag(parts[1], &ps.changes_only)) ||
      (parts.size() > 2 && !ParseFlag(parts[2], &ps.return_ecs))) {
    throw UsageError(kUsage);
  }
  return ps;
}

std::string PersistentSearchHeader(const PersistentSearch& ps) {
  return std::string("# with persistentSearch ") + (ps.critical ? "critical " : "") +
         "control: changeTypes=" + TypeNames(ps.change_types) +
         " changesOnly=" + (ps.changes_only ? "1" : "0") +
         " returnECs=" + (ps.return_ecs ? "1" : "0") + "\n";
}

LDAPControl* PersistentSearchControl(LDAP* ld, const PersistentSearch& ps, int* rc) {
  LDAPControl* c = nullptr;
  *rc = ldap_create_persistentsearch_control(ld, ps.change_types, ps.changes_only ? 1 : 0,
                                             ps.return_ecs ? 1 : 0, ps.critical ? 1 : 0, &c);
  return *rc == LDAP_SUCCESS ? c : nullptr;
}

std::string EntryChangeComments(LDAP* ld, LDAPMessage* entry) {
  LDAPControl** raw = nullptr;
  if (ldap_get_entry_controls(ld, entry, &raw) != LDAP_SUCCESS) return "";
  struct ControlsFree {
    void operator()(LDAPControl** c) const { ldap_controls_free(c); }
  };
  // Owns the whole array from here on, so each return below frees it.
  std::unique_ptr<LDAPControl*, ControlsFree> ctrls(raw);
  // Looks for the control before parsing it, so that an ordinary entry yields no text, while one
  // whose notification is malformed yields the "cannot be decoded" line.
  if (ldap_find_control(LDAP_CONTROL_ENTRYCHANGE, raw) == nullptr) return "";
  int type = 0, have_number = 0;
  long number = 0;
  char* prevdn = nullptr;
  if (ldap_parse_entrychange_control(ld, raw, &type, &prevdn, &have_number, &number) !=
      LDAP_SUCCESS) {
    return "# entryChangeNotification: cannot be decoded\n";
  }
  std::string out = "# entryChangeNotification: changeType=" + TypeNames(type);
  // The number is optional in the notification; without this flag a missing one would be printed
  // as 0.
  if (have_number != 0) out += " changeNumber=" + std::to_string(number);
  out += "\n";
  if (prevdn != nullptr) {
    // The server's text: as an LDIF line, so that a line break in it or
    // bytes that are no text come out as base64 and cannot end the comment.
    std::string dn = prevdn;
    // The library allocated this string. It is copied first, so it can be released before the line
    // is built.
    ldap_memfree(prevdn);
    out += "# " + LdifLine("previousDN", reinterpret_cast<const uint8_t*>(dn.data()), dn.size(), 0);
  }
  return out;
}

}  // namespace quarn::tool
