// The attribute list of a search entry, read on the codec's cursor, and the
// index of its attributes by name.
//
// RFC 4511 section 4.5.2:
//   SearchResultEntry ::= [APPLICATION 4] SEQUENCE {
//        objectName      LDAPDN,
//        attributes      PartialAttributeList }
//   PartialAttributeList ::= SEQUENCE OF partialAttribute PartialAttribute
//   PartialAttribute ::= SEQUENCE { type AttributeDescription,
//                                   vals SET OF value AttributeValue }
#include <stdint.h>
#include <stdlib.h>
#include <string.h>

#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/liblber/protocol.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// Attribute descriptions are case-insensitive (RFC 4512 section 2.5) and
// their names ASCII, so the fold is ASCII's whatever the locale.
inline unsigned char fold(unsigned char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + ('a' - 'A')) : c;
}

bool same_name(const char* a, const char* b, size_t n) {
  for (size_t i = 0; i < n; ++i) {
    if (fold(static_cast<unsigned char>(a[i])) != fold(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

// FNV-1a over the folded bytes.
uint32_t name_hash(const char* s, size_t n) {
  uint32_t h = 2166136261u;
  for (size_t i = 0; i < n; ++i) {
    h ^= fold(static_cast<unsigned char>(s[i]));
    h *= 16777619u;
  }
  return h;
}

}  // namespace

// The index: one block holding the record, the attributes in the order of
// the entry (first of each name only) and an open-addressing table of slots
// at most half full, each the name's hash (high half) and the entry number
// + 1 (low half; 0 is free), so that a probe reads an entry only when the
// hashes agree.
struct ldap_attr_index {
  // The value set of an indexed attribute was read whole inside its
  // SEQUENCE, so reading it again needs no bound but the list's end.
  struct Entry {
    const char* name;  // in the message, or converted (owned) when owns_names
    uint32_t name_len;
    uint32_t values;  // offset of the value set from base
  };
  const char* base;
  const char* end;  // of the attribute list
  size_t count;
  size_t mask;
  bool owns_names;
  Entry* entries;
  uint64_t* slots;
};

bool ldap_open_attribute_list(const LDAPMessage* entry, BerCursor* list) {
  BerCursor msg;
  ber_start_cursor(entry->msg_ber, &msg);
  BerCursor body;
  return msg.Enter(&body) != LBER_ERROR && body.Skip() != LBER_ERROR &&
         body.Enter(list) != LBER_ERROR;
}

int ldap_read_attribute(BerCursor* list, LdapAttribute* out) {
  // The list ends at its end, or where an entry's controls would begin.
  if (list->AtEnd() || list->PeekTag() == LDAP_TAG_CONTROLS) return 0;
  BerCursor attr;
  if (list->Enter(&attr) == LBER_ERROR) return -1;
  const char* name = nullptr;
  ber_len_t len = 0;
  if (attr.Take(&name, &len) == LBER_ERROR || len > LDAP_MAX_ATTR_NAME ||
      (len != 0 && memchr(name, '\0', len) != nullptr)) {
    return -1;
  }
  const char* values = attr.position();
  if (attr.Skip() == LBER_ERROR) return -1;
  out->base = list->base();
  out->name = name;
  out->name_len = len;
  out->values = values;
  out->end = attr.end();
  return 1;
}

namespace {

void free_index(ldap_attr_index* index) {
  if (index == nullptr) return;
  if (index->owns_names) {
    for (size_t i = 0; i < index->count; ++i) free(const_cast<char*>(index->entries[i].name));
  }
  free(index);
}

// The slot of `name` in the table: the one holding it, or the free one
// where it belongs.  Counts each name compared as work.
uint64_t* find_slot(const ldap_attr_index* index, const char* name, size_t len, uint32_t hash) {
  size_t i = hash & index->mask;
  unsigned long compared = 0;
  for (;; i = (i + 1) & index->mask) {
    uint64_t* slot = &index->slots[i];
    if (*slot == 0) break;
    ++compared;
    if (static_cast<uint32_t>(*slot >> 32) != hash) continue;
    const ldap_attr_index::Entry& e = index->entries[static_cast<uint32_t>(*slot) - 1];
    if (e.name_len == len && same_name(e.name, name, len)) break;
  }
  ber_note_work(compared);
  return &index->slots[i];
}

// Builds the index of the attributes the entry's list holds up to its end or
// up to the first one that cannot be decoded (or converted).  Null when
// memory runs out or the entry cannot be decoded at all.
ldap_attr_index* build_index(const LDAPMessage* entry) {
  BerCursor list;
  if (!ldap_open_attribute_list(entry, &list)) return nullptr;
  // Count first, so that the index is one block of its final size.
  size_t count = 0;
  {
    BerCursor probe(list.position(), list.position(), list.end());
    while (!probe.AtEnd() && probe.PeekTag() != LDAP_TAG_CONTROLS && probe.Skip() != LBER_ERROR)
      ++count;
  }
  size_t slots = 8;
  while (slots < 2 * count) slots *= 2;
  size_t size =
      sizeof(ldap_attr_index) + count * sizeof(ldap_attr_index::Entry) + slots * sizeof(uint64_t);
  auto* index = static_cast<ldap_attr_index*>(ldap_int_malloc(size));
  if (index == nullptr) return nullptr;
  index->base = list.base();
  index->end = list.end();
  index->count = 0;
  index->mask = slots - 1;
  index->owns_names = ber_converts_strings(entry->msg_ber) != 0;
  index->entries = reinterpret_cast<ldap_attr_index::Entry*>(index + 1);
  index->slots = reinterpret_cast<uint64_t*>(index->entries + count);
  memset(index->slots, 0, slots * sizeof(uint64_t));
  LdapAttribute a;
  while (index->count < count && ldap_read_attribute(&list, &a) == 1) {
    const char* name = a.name;
    ber_len_t len = a.name_len;
    if (index->owns_names) {
      // Names are compared as ldap_next_attribute hands them out: in the
      // local code page, and at most LDAP_MAX_ATTR_NAME bytes long.
      char* local = ber_copy_string(a.name, a.name_len, true, &len);
      if (local == nullptr) break;
      if (len > LDAP_MAX_ATTR_NAME) {
        free(local);
        break;
      }
      name = local;
    }
    uint32_t hash = name_hash(name, len);
    uint64_t* slot = find_slot(index, name, len, hash);
    if (*slot != 0) {
      // A later attribute of a name already seen: the first one is found.
      if (index->owns_names) free(const_cast<char*>(name));
      continue;
    }
    index->entries[index->count] = {name, static_cast<uint32_t>(len),
                                    static_cast<uint32_t>(a.values - index->base)};
    *slot = (static_cast<uint64_t>(hash) << 32) | ++index->count;
  }
  return index;
}

// Without memory for an index: the list read from its start.
int scan_for(LDAPMessage* entry, const char* type, size_t type_len, LdapAttribute* found) {
  BerCursor list;
  if (!ldap_open_attribute_list(entry, &list)) return 0;
  bool convert = ber_converts_strings(entry->msg_ber) != 0;
  LdapAttribute a;
  while (ldap_read_attribute(&list, &a) == 1) {
    ber_note_work(1);
    if (!convert) {
      if (a.name_len == type_len && same_name(a.name, type, type_len)) {
        *found = a;
        return 1;
      }
      continue;
    }
    ber_len_t len = 0;
    char* local = ber_copy_string(a.name, a.name_len, true, &len);
    if (local == nullptr || len > LDAP_MAX_ATTR_NAME) {
      free(local);
      return 0;
    }
    bool same = len == type_len && same_name(local, type, type_len);
    free(local);
    if (same) {
      *found = a;
      return 1;
    }
  }
  return 0;
}

}  // namespace

int ldap_find_attribute(LDAPMessage* entry, const char* type, LdapAttribute* found) {
  size_t len = strlen(type);
  ldap_attr_index* index = entry->msg_attr_index.load(std::memory_order_acquire);
  if (index == nullptr) {
    index = build_index(entry);
    if (index == nullptr) return scan_for(entry, type, len, found);
    ldap_attr_index* expected = nullptr;
    if (!entry->msg_attr_index.compare_exchange_strong(expected, index, std::memory_order_acq_rel,
                                                       std::memory_order_acquire)) {
      // Another thread stored its index first: use that one.
      free_index(index);
      index = expected;
    }
  }
  uint64_t slot = *find_slot(index, type, len, name_hash(type, len));
  if (slot == 0) return 0;
  const ldap_attr_index::Entry& e = index->entries[static_cast<uint32_t>(slot) - 1];
  found->base = index->base;
  found->name = e.name;
  found->name_len = e.name_len;
  found->values = index->base + e.values;
  found->end = index->end;
  return 1;
}

void ldap_free_attribute_index(LDAPMessage* msg) {
  if (msg == nullptr) return;
  free_index(msg->msg_attr_index.exchange(nullptr, std::memory_order_acq_rel));
}
