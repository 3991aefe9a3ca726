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
    // Widening from unsigned char keeps c within 0 to 255, the range the character class functions
    // accept; a plain char could arrive negative.
    int c = bytes[i];
    if (!(std::isalnum(c) || std::ispunct(c) || c == ' ')) return false;
  }
  return true;
}

LDAPValue LDAPValue::copyOf(const void* bytes, std::size_t length) {
  auto copy = std::make_shared<std::string>(static_cast<const char*>(bytes), length);
  // Taken before the move below empties the pointer. The string itself stays put on the heap, so
  // the address holds for as long as any copy of the value shares ownership.
  const char* data = copy->data();
  return LDAPValue(std::move(copy), data, length);
}

LDAPValue::LDAPValue(std::shared_ptr<const void> owner, const void* bytes, std::size_t length)
    : owner_(std::move(owner)),
      bytes_(static_cast<const unsigned char*>(bytes)),
      length_(length),
      text_(isTextValue(bytes_, length)) {}

void LDAPEntry::insert(const std::string& name, LDAPValue value) {
  // multimap::insert places a value after those already under its key.
  map_.insert(Map::value_type(name, std::move(value)));
}

void LDAPEntry::insert(const std::string& name, const VORBuffer& stored) {
  const unsigned char* bytes = stored.getValue();
  std::size_t length = stored.getLength();
  // Stored "abc" plus a zero byte has length 4 and becomes 3; a lone zero byte becomes the empty
  // value. The bytes 01 00 keep both, since 01 is not text, and of two trailing zeros neither is
  // dropped.
  if (length > 0 && bytes[length - 1] == '\0' && isTextValue(bytes, length - 1)) --length;
  insert(name, LDAPValue::copyOf(bytes, length));
}

// The pointers refer to values inside the map. Later inserts leave them valid; erasing the name,
// clearing the entry or destroying it does not.
std::vector<const LDAPValue*> LDAPEntry::values(const std::string& name) const {
  std::vector<const LDAPValue*> out;
  auto range = map_.equal_range(name);
  for (auto it = range.first; it != range.second; ++it) out.push_back(&it->second);
  return out;
}

void LDAPEntry::clear() { map_.clear(); }

LDAPSearchResults::LDAPSearchResults(LDAPClient& client) {
  QUARN_TRACE_METHOD("LDAPSearchResults::LDAPSearchResults(LDAPClient & client)");
  // The search counted its entries already; they are not counted again.
  int n = client.lastEntryCount();
  // Zero is an empty result and a negative count a failed search; both throw before any entry is
  // read.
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
  entries_ = client.readEntries();
  cursor_ = 0;
}

LDAPSearchResults::LDAPSearchResults(std::istream& ldif) {
  QUARN_TRACE_METHOD("LDAPSearchResults::LDAPSearchResults(istream & ldif)");
  std::vector<LdifPairs> parsed;
  // A malformed line rejects the whole input: the entries read before it are discarded with the
  // local vector.
  if (!readLdifEntries(ldif, &parsed)) {
    throw VORException(__FILE__, __LINE__, 0, VORString("ldif file is malformed."));
  }
  for (const LdifPairs& pairs : parsed) {
    auto entry = std::make_unique<LDAPEntry>();
    for (const auto& [name, value] : pairs) {
      // Copies are needed because the parsed pairs die with this constructor. Names end up in map
      // order, while values sharing a name keep their file order.
      entry->insert(name, LDAPValue::copyOf(value.data(), value.size()));
    }
    entries_.push_back(std::move(entry));
  }
  cursor_ = 0;
}

LDAPSearchResults::~LDAPSearchResults() { erase(); }

LDAPEntry* LDAPSearchResults::next() {
  if (cursor_ >= entries_.size()) return nullptr;
  // The raw pointer stays usable until erase() or the destructor; rewind() does not affect it.
  return entries_[cursor_++].get();
}

void LDAPSearchResults::rewind() { cursor_ = 0; }

void LDAPSearchResults::erase() {
  QUARN_TRACE_METHOD("erase");
  entries_.clear();
  cursor_ = 0;
}

}  // namespace quarn
