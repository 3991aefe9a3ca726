// The DN of an entry, and DN strings split into RDNs and attribute-value
// assertions (RFC 4514, with the quoted values, ';' separators and spaces
// around separators that RFC 1779 allowed).
#include <stdlib.h>
#include <string.h>

#include <new>
#include <string>
#include <vector>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// One attribute-value assertion as written: the type and the value texts,
// without the spaces around them.
struct Ava {
  ldap_int_string type;
  ldap_int_string value;
};
using Rdn = ldap_int_vector<Ava>;

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_space(char c) { return c == ' '; }

// Characters that a string value must escape (RFC 4514 section 2.4) or that
// end it; '=' is allowed unescaped, as the RFC's grammar permits.
bool is_special(char c) {
  return c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';';
}

class DnParser {
 public:
  explicit DnParser(const char* text) : p_(text) {}

  // Parses a whole DN (or, with single_rdn, exactly one RDN).
  bool Parse(ldap_int_vector<Rdn>* out, bool single_rdn) {
    SkipSpaces();
    if (*p_ == '\0') return !single_rdn;
    for (;;) {
      Rdn rdn;
      if (!ParseRdn(&rdn)) return false;
      out->push_back(std::move(rdn));
      SkipSpaces();
      if (*p_ == '\0') return true;
      if (single_rdn) return false;
      if (*p_ != ',' && *p_ != ';') return false;
      ++p_;
      SkipSpaces();
    }
  }

 private:
  void SkipSpaces() {
    while (is_space(*p_)) ++p_;
  }

  bool ParseRdn(Rdn* rdn) {
    for (;;) {
      Ava ava;
      if (!ParseType(&ava.type)) return false;
      SkipSpaces();
      if (*p_ != '=') return false;
      ++p_;
      SkipSpaces();
      if (!ParseValue(&ava.value)) return false;
      rdn->push_back(std::move(ava));
      SkipSpaces();
      if (*p_ != '+') return true;
      ++p_;
      SkipSpaces();
    }
  }

  // descr (ALPHA *(ALPHA / DIGIT / '-')) or numericoid, optionally written
  // with the "OID." prefix of RFC 1779.
  bool ParseType(ldap_int_string* type) {
    const char* start = p_;
    if ((p_[0] == 'O' || p_[0] == 'o') && (p_[1] == 'I' || p_[1] == 'i') &&
        (p_[2] == 'D' || p_[2] == 'd') && p_[3] == '.' && is_digit(p_[4])) {
      p_ += 4;
    }
    if (is_alpha(*p_)) {
      while (is_alpha(*p_) || is_digit(*p_) || *p_ == '-') ++p_;
    } else if (is_digit(*p_)) {
      for (;;) {
        if (!is_digit(*p_)) return false;
        // No leading zeros in a number other than 0 itself.
        if (*p_ == '0' && is_digit(p_[1])) return false;
        while (is_digit(*p_)) ++p_;
        if (*p_ != '.') break;
        ++p_;
      }
    } else {
      return false;
    }
    type->assign(start, p_ - start);
    return true;
  }

  bool ParseValue(ldap_int_string* value) {
    const char* start = p_;
    if (*p_ == '#') {
      ++p_;
      int pairs = 0;
      while (is_hex(p_[0]) && is_hex(p_[1])) {
        p_ += 2;
        ++pairs;
      }
      if (pairs == 0) return false;
      value->assign(start, p_ - start);
      return true;
    }
    if (*p_ == '"') {
      ++p_;
      while (*p_ != '"') {
        if (*p_ == '\0') return false;
        if (*p_ == '\\') {
          if (!ParseEscape()) return false;
        } else {
          ++p_;
        }
      }
      ++p_;
      value->assign(start, p_ - start);
      return true;
    }
    const char* end = p_;  // end of the value without unescaped trailing spaces
    while (*p_ != '\0' && !(is_special(*p_) && *p_ != '\\')) {
      if (*p_ == '\\') {
        if (!ParseEscape()) return false;
        end = p_;
      } else {
        ++p_;
        if (!is_space(p_[-1])) end = p_;
      }
    }
    if (*p_ == '"' || *p_ == '<' || *p_ == '>') return false;
    value->assign(start, end - start);
    p_ = end;
    return true;
  }

  // '\' followed by a special character, a space, '#', '=' or a hex pair.
  bool ParseEscape() {
    char c = p_[1];
    if (is_hex(c) && is_hex(p_[2])) {
      p_ += 3;
      return true;
    }
    if (is_special(c) || c == ' ' || c == '#' || c == '=') {
      p_ += 2;
      return true;
    }
    return false;
  }

  const char* p_;
};

char* dup_string(const ldap_int_string& s) {
  char* out = static_cast<char*>(ldap_int_malloc(s.size() + 1));
  if (out != nullptr) memcpy(out, s.c_str(), s.size() + 1);
  return out;
}

// A null-terminated heap array of heap strings, or null.
char** to_array(const ldap_int_vector<ldap_int_string>& items) {
  char** out = static_cast<char**>(ldap_int_calloc(items.size() + 1, sizeof(char*)));
  if (out == nullptr) return nullptr;
  for (size_t i = 0; i < items.size(); ++i) {
    out[i] = dup_string(items[i]);
    if (out[i] == nullptr) {
      for (size_t k = 0; k < i; ++k) free(out[k]);
      free(out);
      return nullptr;
    }
  }
  return out;
}

ldap_int_string rdn_text(const Rdn& rdn, bool notypes, const char* separator) {
  ldap_int_string s;
  for (size_t i = 0; i < rdn.size(); ++i) {
    if (i > 0) s += separator;
    if (!notypes) {
      s += rdn[i].type;
      s += '=';
    }
    s += rdn[i].value;
  }
  return s;
}

}  // namespace

extern "C" {

LDAP_API char* ldap_get_dn(LDAP* ld, LDAPMessage* entry) {
  LDAP_TRACE(LDAP_TRC_FLOW, "ldap_get_dn\n");
  if (ld == nullptr) return nullptr;
  if (entry == nullptr || entry->msg_ber == nullptr) {
    ldap_accessor_errno(ld, LDAP_PARAM_ERROR);
    return nullptr;
  }
  // On a cursor of its own: the message's own position never moves.  The
  // DN is a C string, so a zero byte in it is a decoding error.
  BerCursor msg;
  ber_start_cursor(entry->msg_ber, &msg);
  BerCursor body;
  const char* name = nullptr;
  ber_len_t len = 0;
  char* dn = nullptr;
  if (msg.Enter(&body) != LBER_ERROR && body.Take(&name, &len) != LBER_ERROR &&
      (len == 0 || memchr(name, '\0', len) == nullptr)) {
    dn = ber_copy_string(name, len, ber_converts_strings(entry->msg_ber) != 0, nullptr);
  }
  if (dn == nullptr) {
    ldap_accessor_errno(ld, LDAP_DECODING_ERROR);
    return nullptr;
  }
  return dn;
}

LDAP_API void ldap_memfree(void* p) { free(p); }

LDAP_API char** ldap_explode_dn(const char* dn, int notypes) {
  if (dn == nullptr) return nullptr;
  LDAP_TRACE(LDAP_TRC_DN, "ldap_explode_dn(%s)\n", dn);
  try {
    ldap_int_vector<Rdn> rdns;
    if (!DnParser(dn).Parse(&rdns, false)) return nullptr;
    ldap_int_vector<ldap_int_string> items;
    for (const Rdn& rdn : rdns) items.push_back(rdn_text(rdn, notypes != 0, "+"));
    return to_array(items);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

LDAP_API char** ldap_explode_rdn(const char* rdn, int notypes) {
  if (rdn == nullptr) return nullptr;
  LDAP_TRACE(LDAP_TRC_DN, "ldap_explode_rdn(%s)\n", rdn);
  try {
    ldap_int_vector<Rdn> rdns;
    if (!DnParser(rdn).Parse(&rdns, true) || rdns.size() != 1) return nullptr;
    ldap_int_vector<ldap_int_string> items;
    for (const Ava& ava : rdns[0])
      items.push_back(notypes != 0 ? ava.value : ava.type + "=" + ava.value);
    return to_array(items);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

LDAP_API char* ldap_dn2ufn(const char* dn) {
  if (dn == nullptr) return nullptr;
  LDAP_TRACE(LDAP_TRC_DN, "ldap_dn2ufn(%s)\n", dn);
  try {
    ldap_int_vector<Rdn> rdns;
    if (!DnParser(dn).Parse(&rdns, false)) return nullptr;
    ldap_int_string ufn;
    for (size_t i = 0; i < rdns.size(); ++i) {
      if (i > 0) ufn += ", ";
      ufn += rdn_text(rdns[i], true, " + ");
    }
    return dup_string(ufn);
  } catch (const std::bad_alloc&) {
    return nullptr;
  }
}

}  // extern "C"
