// The search results model.
#include "ldapsearch.h"

#include <strings.h>

#include <cctype>
#include <cstring>
#include <sstream>

#include "ldapclient.h"
#include "ldifreader.h"
#include "methodtrace.h"

namespace quarn {

bool CaseInsensitiveLess::operator()(const std::string& a, const std::string& b) const {
  return strcasecmp(a.c_str(), b.c_str()) < 0;
}

bool isTextValue(const unsigned char* bytes, std::size_t length) {
  for (std::size_t i = 0; i < length; ++i) {
    int c = bytes[i];
    if (!(std::isalnum(c) || std::ispunct(c) || c == ' ')) return false;
  }
  return true;
}

void LDAPEntry::insert(const std::string& name, VORBuffer value) {
  // multimap::insert places a value after those already under its key.
  map_.insert(Map::value_type(name, std::move(value)));
}

std::vector<const VORBuffer*> LDAPEntry::values(const std::string& name) const {
  std::vector<const VORBuffer*> out;
  auto range = map_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(&it->second);
  return out;
}

void LDAPEntry::clear() { map_.clear(); }

namespace {

struct MemFreer {
  LDAPClient* client;
  void operator()(char* p) const { client->memFree(p); }
};
struct ValuesFreer {
  LDAPClient* client;
  void operator()(struct berval** v) const { client->valueFreeLen(v); }
};
struct StateFreer {
  LDAPClient* client;
  void operator()(BerElement* b) const { client->berFree(b); }
};

// A received entry that cannot be decoded fails the retrieval instead of
// passing for one with fewer attributes (or none).
void throwIfDamaged(LDAPClient& client, const char* part) {
  int code = client.getErrno();
  if (code != LDAP_DECODING_ERROR) return;
  std::ostringstream msg;
  msg << "Error reading a search entry: " << part << " cannot be decoded rc=" << code << ". "
      << client.errorMessage(code);
  throw VORDIRException(__FILE__, __LINE__, kDirSearchFailed, VORString(msg.str()));
}

}  // namespace

LDAPSearchResults::LDAPSearchResults(LDAPClient& client) {
  QUARN_TRACE_METHOD("LDAPSearchResults::LDAPSearchResults(LDAPClient & client)");
  int n = client.countEntries();
  if (n < 1) {
    std::ostringstream msg;
    msg << "LDAPSearchResults: ";
    if (n == 0) {
      msg << "zero entries found.";
    } else {
      msg << client.errorMessage(0);
    }
    throw VORException(__FILE__, __LINE__, 0, VORString(msg.str()));
  }

  for (client.firstEntry(); client.currentEntry() != nullptr; client.nextEntry()) {
    auto entry = std::make_unique<LDAPEntry>();

    if (char* dn = client.getDN()) {
      std::unique_ptr<char, MemFreer> owner(dn, {&client});
      client.addAttribute(*entry, "dn", dn, 0);
    } else {
      throwIfDamaged(client, "its name");
    }

    BerElement* state = nullptr;
    char* name = client.firstAttribute(&state);
    // The iteration state is released after the last name, also when a copy
    // throws on the way.
    std::unique_ptr<BerElement, StateFreer> state_owner(state, {&client});
    for (; name != nullptr; name = client.nextAttribute(state)) {
      std::unique_ptr<char, MemFreer> name_owner(name, {&client});
      std::unique_ptr<struct berval*, ValuesFreer> values(client.getValuesLen(name), {&client});
      if (values == nullptr) {
        throwIfDamaged(client, "the values of an attribute");
        continue;
      }
      for (struct berval** v = values.get(); *v != nullptr; ++v) {
        const unsigned char* bytes = reinterpret_cast<const unsigned char*>((*v)->bv_val);
        if (bytes == nullptr) continue;
        std::size_t length = (*v)->bv_len;
        if (isTextValue(bytes, length)) {
          // Text keeps a terminating zero byte.  It is added here rather
          // than read past the value, so a driver that does not terminate
          // its values is read within bounds.
          std::string text(reinterpret_cast<const char*>(bytes), length);
          client.addAttribute(*entry, name, text.c_str(), length + 1);
        } else {
          client.addAttribute(*entry, name, bytes, length);
        }
      }
    }
    // The walk also ends at an attribute that cannot be decoded.
    throwIfDamaged(client, "an attribute");
    state_owner.reset();

    entries_.push_back(std::move(entry));
    cursor_ = 0;
  }
  cursor_ = 0;
}

LDAPSearchResults::LDAPSearchResults(std::istream& ldif) {
  QUARN_TRACE_METHOD("LDAPSearchResults::LDAPSearchResults(istream & ldif)");
  std::vector<LdifPairs> parsed;
  if (!readLdifEntries(ldif, &parsed)) {
    throw VORException(__FILE__, __LINE__, 0, VORString("ldif file is malformed."));
  }
  for (const LdifPairs& pairs : parsed) {
    auto entry = std::make_unique<LDAPEntry>();
    for (const auto& [name, value] : pairs) {
      entry->insert(name, VORBuffer(value.size() + 1, value.c_str()));
    }
    entries_.push_back(std::move(entry));
  }
  cursor_ = 0;
}

LDAPSearchResults::~LDAPSearchResults() { erase(); }

LDAPEntry* LDAPSearchResults::next() {
  if (cursor_ >= entries_.size()) return nullptr;
  return entries_[cursor_++].get();
}

void LDAPSearchResults::rewind() { cursor_ = 0; }

void LDAPSearchResults::erase() {
  QUARN_TRACE_METHOD("erase");
  entries_.clear();
  cursor_ = 0;
}

}  // namespace quarn
