// DNs as structures (LDAPDN, LDAPRDN, LDAPAVA), the form programs written
// for the common LDAP C library take apart and put together: ldap_str2dn on
// the DN parser (dnparser.h), ldap_dn2str in the string forms of RFC 4514,
// RFC 1779, the user-friendly form, DCE and Active Directory's canonical
// name, and ldap_dnfree.
#include <stdlib.h>
#include <string.h>
#include <strings.h>

#include <new>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libiconv/ucv.h"
#include "src/libraries/libldap/results/dnparser.h"

namespace {

// An AVA with its type and value bytes in the same block, each followed by
// a zero byte; ldap_dnfree releases it as one.
LDAPAVA* new_ava(const ldap_int_string& type, const ldap_int_string& value, unsigned flags) {
  size_t size = sizeof(LDAPAVA) + type.size() + 1 + value.size() + 1;
  auto* ava = static_cast<LDAPAVA*>(ldap_int_malloc(size));
  if (ava == nullptr) return nullptr;
  char* attr = reinterpret_cast<char*>(ava + 1);
  char* val = attr + type.size() + 1;
  memcpy(attr, type.data(), type.size());
  attr[type.size()] = '\0';
  memcpy(val, value.data(), value.size());
  val[value.size()] = '\0';
  ava->la_attr.bv_len = type.size();
  ava->la_attr.bv_val = attr;
  ava->la_value.bv_len = value.size();
  ava->la_value.bv_val = val;
  ava->la_flags = flags;
  ava->la_private = nullptr;
  return ava;
}

void free_rdn(LDAPRDN rdn) {
  if (rdn == nullptr) return;
  for (LDAPAVA** a = rdn; *a != nullptr; ++a) free(*a);
  free(rdn);
}

// True for bytes that are printable UTF-8 as a whole: no control characters,
// and well-formed as the code-set converters read it.
bool printable_utf8(const ldap_int_string& s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7F) return false;
  }
  return ucv_is_utf8(s.data(), s.size());
}

int parse(const char* str, LDAPDN* out, unsigned flags) {
  unsigned format = flags & LDAP_DN_FORMAT_MASK;
  if (format != LDAP_DN_FORMAT_LDAP && format != LDAP_DN_FORMAT_LDAPV3 &&
      format != LDAP_DN_FORMAT_LDAPV2) {
    return LDAP_PARAM_ERROR;
  }
  LdapDnSyntax syntax =
      (flags & LDAP_DN_PEDANTIC) != 0 ? LdapDnSyntax::kStrict : LdapDnSyntax::kLenient;
  LdapDnRdns rdns;
  if (!ldap_dn_parse(str, &rdns, false, syntax)) return LDAP_DECODING_ERROR;
  if (rdns.empty()) return 0;
  // Every part is hung into the DN as soon as it is made, so the owner
  // releases all of it when memory runs out, whether an allocation returns
  // null or a container throws.
  struct Owner {
    LDAPDN dn = nullptr;
    ~Owner() { ldap_dnfree(dn); }
  } owner;
  owner.dn = static_cast<LDAPDN>(ldap_int_calloc(rdns.size() + 1, sizeof(LDAPRDN)));
  LDAPDN dn = owner.dn;
  if (dn == nullptr) return LDAP_NO_MEMORY;
  for (size_t i = 0; i < rdns.size(); ++i) {
    dn[i] = static_cast<LDAPRDN>(ldap_int_calloc(rdns[i].size() + 1, sizeof(LDAPAVA*)));
    if (dn[i] == nullptr) return LDAP_NO_MEMORY;
    for (size_t k = 0; k < rdns[i].size(); ++k) {
      bool binary = false;
      ldap_int_string value = ldap_dn_decode_value(rdns[i][k].value, &binary);
      unsigned f = binary ? LDAP_AVA_BINARY : LDAP_AVA_STRING;
      if (!binary && !printable_utf8(value)) f |= LDAP_AVA_NONPRINTABLE;
      dn[i][k] = new_ava(ldap_dn_bare_type(rdns[i][k].type), value, f);
      if (dn[i][k] == nullptr) return LDAP_NO_MEMORY;
    }
  }
  *out = dn;
  owner.dn = nullptr;
  return 0;
}

// ---- Writing --------------------------------------------------------------

constexpr char kHex[] = "0123456789ABCDEF";

void append_hex_byte(ldap_int_string* out, unsigned char c) {
  *out += kHex[c >> 4];
  *out += kHex[c & 0xF];
}

ldap_int_string bytes(const struct berval& bv) {
  return bv.bv_val != nullptr ? ldap_int_string(bv.bv_val, bv.bv_len) : ldap_int_string();
}

// A type of the caller's AVA: a descriptor or a numeric OID, nothing that
// would change how the string reads.
bool valid_type(const struct berval& t) {
  if (t.bv_len == 0 || t.bv_val == nullptr) return false;
  for (unsigned long i = 0; i < t.bv_len; ++i) {
    char c = t.bv_val[i];
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
              c == '-' || c == '.';
    if (!ok) return false;
  }
  return true;
}

// RFC 4514 section 2.4: a value as a string, or "#" and the hex of its
// bytes for a binary one.  Bytes that are no printable UTF-8 are escaped
// as hex pairs.
void append_v3_value(ldap_int_string* out, const LDAPAVA& ava) {
  ldap_int_string v = bytes(ava.la_value);
  if ((ava.la_flags & LDAP_AVA_BINARY) != 0) {
    *out += '#';
    for (char c : v) append_hex_byte(out, static_cast<unsigned char>(c));
    return;
  }
  bool utf8 = printable_utf8(v);
  for (size_t i = 0; i < v.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(v[i]);
    bool edge_blank = c == ' ' && (i == 0 || i + 1 == v.size());
    if (c == ',' || c == '+' || c == '"' || c == '\\' || c == '<' || c == '>' || c == ';' ||
        c == '=' || edge_blank || (c == '#' && i == 0)) {
      *out += '\\';
      *out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || (c >= 0x80 && !utf8)) {
      *out += '\\';
      append_hex_byte(out, c);
    } else {
      *out += static_cast<char>(c);
    }
  }
}

// RFC 1779: a value in quotes when it holds a character the string form
// would take for syntax, with '"' and '\' escaped inside.
void append_v2_value(ldap_int_string* out, const LDAPAVA& ava) {
  ldap_int_string v = bytes(ava.la_value);
  if ((ava.la_flags & LDAP_AVA_BINARY) != 0 || !printable_utf8(v)) {
    append_v3_value(out, ava);
    return;
  }
  bool quote = !v.empty() && (v.front() == ' ' || v.back() == ' ' || v.front() == '#');
  for (char c : v) quote = quote || strchr(",+=\"\\<>;", c) != nullptr;
  if (!quote) {
    *out += v;
    return;
  }
  *out += '"';
  for (char c : v) {
    if (c == '"' || c == '\\') *out += '\\';
    *out += c;
  }
  *out += '"';
}

// DCE and canonical names separate with '/', so it is escaped there too.
void append_slashed_value(ldap_int_string* out, const LDAPAVA& ava, const char* specials) {
  ldap_int_string plain;
  append_v3_value(&plain, ava);
  for (char c : plain) {
    if (strchr(specials, c) != nullptr) *out += '\\';
    *out += c;
  }
}

size_t count_rdns(LDAPDN dn) {
  size_t n = 0;
  while (dn != nullptr && dn[n] != nullptr) ++n;
  return n;
}

bool is_dc(const LDAPRDN rdn) {
  return rdn[0] != nullptr && rdn[1] == nullptr && rdn[0]->la_attr.bv_len == 2 &&
         strncasecmp(rdn[0]->la_attr.bv_val, "dc", 2) == 0 &&
         (rdn[0]->la_flags & LDAP_AVA_BINARY) == 0;
}

int write(LDAPDN dn, ldap_int_string* out, unsigned flags) {
  unsigned format = flags & LDAP_DN_FORMAT_MASK;
  size_t n = count_rdns(dn);
  for (size_t i = 0; i < n; ++i) {
    if (dn[i][0] == nullptr) return LDAP_PARAM_ERROR;
    for (LDAPAVA** a = dn[i]; *a != nullptr; ++a) {
      if (!valid_type((*a)->la_attr)) return LDAP_PARAM_ERROR;
    }
  }
  switch (format) {
    case LDAP_DN_FORMAT_LDAP:
    case LDAP_DN_FORMAT_LDAPV3:
    case LDAP_DN_FORMAT_LDAPV2:
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) *out += ',';
        for (LDAPAVA** a = dn[i]; *a != nullptr; ++a) {
          if (a != dn[i]) *out += '+';
          *out += bytes((*a)->la_attr);
          *out += '=';
          if (format == LDAP_DN_FORMAT_LDAPV2) {
            append_v2_value(out, **a);
          } else {
            append_v3_value(out, **a);
          }
        }
      }
      return 0;
    case LDAP_DN_FORMAT_UFN:
      for (size_t i = 0; i < n; ++i) {
        if (i > 0) *out += ", ";
        for (LDAPAVA** a = dn[i]; *a != nullptr; ++a) {
          if (a != dn[i]) *out += " + ";
          append_v3_value(out, **a);
        }
      }
      return 0;
    case LDAP_DN_FORMAT_DCE:
      // Most specific last, each RDN after a '/'.
      for (size_t i = n; i-- > 0;) {
        *out += '/';
        for (LDAPAVA** a = dn[i]; *a != nullptr; ++a) {
          if (a != dn[i]) *out += ',';
          *out += bytes((*a)->la_attr);
          *out += '=';
          append_slashed_value(out, **a, "/");
        }
      }
      return 0;
    case LDAP_DN_FORMAT_AD_CANONICAL: {
      // The dc= RDNs at the end name the domain; the others follow it,
      // most general first, values only.
      size_t first_dc = n;
      while (first_dc > 0 && is_dc(dn[first_dc - 1])) --first_dc;
      if (first_dc == n) return LDAP_PARAM_ERROR;
      for (size_t i = first_dc; i < n; ++i) {
        if (i > first_dc) *out += '.';
        append_slashed_value(out, *dn[i][0], "/.");
      }
      if (first_dc == 0) *out += '/';
      for (size_t i = first_dc; i-- > 0;) {
        *out += '/';
        for (LDAPAVA** a = dn[i]; *a != nullptr; ++a) {
          if (a != dn[i]) *out += '+';
          append_slashed_value(out, **a, "/");
        }
      }
      return 0;
    }
    default:
      return LDAP_PARAM_ERROR;
  }
}

}  // namespace

extern "C" {

LDAP_API int ldap_str2dn(const char* str, LDAPDN* dn, unsigned flags) {
  if (dn == nullptr) return LDAP_PARAM_ERROR;
  *dn = nullptr;
  if (str == nullptr) return LDAP_PARAM_ERROR;
  LDAP_TRACE(LDAP_TRC_DN, "ldap_str2dn(%s, 0x%x)\n", str, flags);
  try {
    return parse(str, dn, flags);
  } catch (const std::bad_alloc&) {
    return LDAP_NO_MEMORY;
  }
}

LDAP_API int ldap_dn2str(LDAPDN dn, char** str, unsigned flags) {
  if (str == nullptr) return LDAP_PARAM_ERROR;
  *str = nullptr;
  try {
    ldap_int_string out;
    int rc = write(dn, &out, flags);
    if (rc != 0) return rc;
    *str = ldap_int_strdup(out.c_str());
    return *str != nullptr ? 0 : LDAP_NO_MEMORY;
  } catch (const std::bad_alloc&) {
    return LDAP_NO_MEMORY;
  }
}

LDAP_API void ldap_dnfree(LDAPDN dn) {
  if (dn == nullptr) return;
  for (LDAPRDN* r = dn; *r != nullptr; ++r) free_rdn(*r);
  free(dn);
}

}  // extern "C"
