// The DN parser (RFC 4514 section 3, with the RFC 1779 forms in the lenient
// syntax) and the decoding of its value texts.
#include "src/libraries/libldap/results/dnparser.h"

namespace {

bool is_alpha(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }
bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'A' && c <= 'F') || (c >= 'a' && c <= 'f'); }
bool is_space(char c) { return c == ' '; }

int hex_value(char c) {
  if (is_digit(c)) return c - '0';
  return (c >= 'a' ? c - 'a' : c - 'A') + 10;
}

// Characters that a string value must escape (RFC 4514 section 2.4) or that
// end it; '=' is allowed unescaped, as the RFC's grammar permits.
bool is_special(char c) {
  return c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';';
}

bool has_oid_prefix(const char* p) {
  return (p[0] == 'O' || p[0] == 'o') && (p[1] == 'I' || p[1] == 'i') &&
         (p[2] == 'D' || p[2] == 'd') && p[3] == '.' && is_digit(p[4]);
}

class DnParser {
 public:
  DnParser(const char* text, LdapDnSyntax syntax)
      : p_(text), lenient_(syntax == LdapDnSyntax::kLenient) {}

  bool Parse(LdapDnRdns* out, bool single_rdn) {
    SkipSpaces();
    if (*p_ == '\0') return !single_rdn;
    for (;;) {
      LdapDnRdn rdn;
      if (!ParseRdn(&rdn)) return false;
      out->push_back(std::move(rdn));
      SkipSpaces();
      if (*p_ == '\0') return true;
      if (single_rdn) return false;
      if (*p_ != ',' && !(lenient_ && *p_ == ';')) return false;
      ++p_;
      SkipSpaces();
    }
  }

 private:
  // Blanks around separators are RFC 1779's; RFC 4514 has none.
  void SkipSpaces() {
    while (lenient_ && is_space(*p_)) ++p_;
  }

  bool ParseRdn(LdapDnRdn* rdn) {
    for (;;) {
      LdapDnAva ava;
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
    if (lenient_ && has_oid_prefix(p_)) p_ += 4;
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
      if (!lenient_) return false;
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
    // RFC 4514 escapes a leading blank; RFC 1779 skipped it as a separator's.
    if (!lenient_ && is_space(*p_)) return false;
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
    if (!lenient_ && end != p_) return false;  // an unescaped trailing blank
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
  bool lenient_;
};

}  // namespace

bool ldap_dn_parse(const char* text, LdapDnRdns* out, bool single_rdn, LdapDnSyntax syntax) {
  return DnParser(text, syntax).Parse(out, single_rdn);
}

ldap_int_string ldap_dn_decode_value(const ldap_int_string& text, bool* binary) {
  ldap_int_string out;
  *binary = !text.empty() && text[0] == '#';
  if (*binary) {
    for (size_t i = 1; i + 1 < text.size(); i += 2) {
      out += static_cast<char>(hex_value(text[i]) << 4 | hex_value(text[i + 1]));
    }
    return out;
  }
  // The parser has checked every escape, so each backslash is followed by
  // a hex pair or by the character it stands for.
  size_t begin = 0;
  size_t end = text.size();
  if (end >= 2 && text[0] == '"' && text[end - 1] == '"') {
    ++begin;
    --end;
  }
  for (size_t i = begin; i < end; ++i) {
    if (text[i] != '\\' || i + 1 >= end) {
      out += text[i];
    } else if (i + 2 < end && is_hex(text[i + 1]) && is_hex(text[i + 2])) {
      out += static_cast<char>(hex_value(text[i + 1]) << 4 | hex_value(text[i + 2]));
      i += 2;
    } else {
      out += text[++i];
    }
  }
  return out;
}

ldap_int_string ldap_dn_bare_type(const ldap_int_string& type) {
  return has_oid_prefix(type.c_str()) ? type.substr(4) : type;
}
