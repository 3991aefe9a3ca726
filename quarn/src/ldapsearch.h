// The search results model: the entries of a client's last search result as
// plain in-memory data, walked by the directory manager without touching the
// LDAP library again.
#ifndef QUARN_PLUGIN_LDAPSEARCH_H
#define QUARN_PLUGIN_LDAPSEARCH_H

#include <cstddef>
#include <istream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "vorhost.h"

namespace quarn {

class LDAPClient;

// Orders attribute names without regard to case, so that 'cn' and 'CN' are
// one key.
struct CaseInsensitiveLess {
  bool operator()(const std::string& a, const std::string& b) const;
};

// True when every one of the `length` bytes is a letter, a digit, a
// punctuation character or the blank (bytes taken as unsigned, the C
// library's character classes).  Tab and newline are not text; neither is a
// byte with the high bit set in the default locale.  An empty value is text.
bool isTextValue(const unsigned char* bytes, std::size_t length);

// One attribute value: its exact bytes and whether they are text (the test
// above, made once when the value is read).  The bytes are either the
// value's own copy or a view into a value array of the LDAP library that the
// value keeps alive with the other values of its attribute; in that case the
// value must not outlive the LDAPClient it was read through (the array is
// released through the client's function table).  Copies share the bytes.
class LDAPValue {
 public:
  LDAPValue() = default;
  // A copy of `length` bytes.
  static LDAPValue copyOf(const void* bytes, std::size_t length);
  // A view of bytes that `owner` keeps alive.
  LDAPValue(std::shared_ptr<const void> owner, const void* bytes, std::size_t length);

  const unsigned char* data() const { return bytes_; }
  std::size_t size() const { return length_; }
  bool isText() const { return text_; }
  // A view, valid while this value (or a copy of it) lives.
  VORASNCBuffer get() const { return VORASNCBuffer(bytes_, length_); }
  std::string str() const { return std::string(reinterpret_cast<const char*>(bytes_), length_); }

 private:
  std::shared_ptr<const void> owner_;
  const unsigned char* bytes_ = reinterpret_cast<const unsigned char*>("");
  std::size_t length_ = 0;
  bool text_ = true;
};

// One entry: an ordered multi-map from attribute name to value.  Several
// values under one name keep their insertion order.  The DN is stored as the
// attribute "dn".
class LDAPEntry {
 public:
  using Map = std::multimap<std::string, LDAPValue, CaseInsensitiveLess>;
  using const_iterator = Map::const_iterator;

  // Appends a value under `name`, after the values already there.
  void insert(const std::string& name, LDAPValue value);
  // Appends a copy of a value in the stored form of earlier releases: text
  // followed by one terminating zero byte is taken as the text alone.
  void insert(const std::string& name, const VORBuffer& stored);

  std::size_t count(const std::string& name) const { return map_.count(name); }
  // The first value under `name` (exact apart from case), or end().
  const_iterator find(const std::string& name) const { return map_.find(name); }
  // The values under `name`, in order.
  std::vector<const LDAPValue*> values(const std::string& name) const;

  const_iterator begin() const { return map_.begin(); }
  const_iterator end() const { return map_.end(); }
  std::size_t size() const { return map_.size(); }
  bool empty() const { return map_.empty(); }
  // Removes every value under `name` (exact apart from case).
  void erase(const std::string& name) { map_.erase(name); }
  // Releases every name and value.
  void clear();

 private:
  Map map_;
};

using LDAPEntries = std::vector<std::unique_ptr<LDAPEntry>>;

class LDAPSearchResults {
 public:
  // Takes every entry of the client's last search result, read once by
  // LDAPClient::readEntries.  Throws VORException (code 0) "LDAPSearchResults:
  // zero entries found." when the result holds no entry, or
  // "LDAPSearchResults: " and the client's error text when the search's
  // count was an error; VORDIRException 576004 from readEntries for an
  // entry that cannot be decoded.  The values may be views into the
  // client's library: the model must not outlive the client.
  explicit LDAPSearchResults(LDAPClient& client);
  // Builds the model from LDIF-like text (see ldifreader.h); every value is
  // a text copy.  Throws VORException (code 0) "ldif file is malformed." for
  // a line without ':' or one longer than 4000 characters.
  explicit LDAPSearchResults(std::istream& ldif);
  ~LDAPSearchResults();
  LDAPSearchResults(const LDAPSearchResults&) = delete;
  LDAPSearchResults& operator=(const LDAPSearchResults&) = delete;

  // The entry at the cursor, advancing it; null at the end (also again).
  // The entry belongs to the model.
  LDAPEntry* next();
  // Back to the first entry.
  void rewind();
  // Destroys every entry; the cursor goes back to the start.
  void erase();

  std::size_t size() const { return entries_.size(); }

 private:
  LDAPEntries entries_;
  std::size_t cursor_ = 0;
};

}  // namespace quarn

#endif  // QUARN_PLUGIN_LDAPSEARCH_H
