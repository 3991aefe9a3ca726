// Distinguished names as strings: RFC 4514 (which refines RFC 2253) parsing
// and rendering over OpenSSL's X509_NAME.
#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include <algorithm>
#include <cctype>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "host/der_check.h"
#include "host/vorname_internal.h"

namespace vorhost {
namespace {

// Attribute type names.  The RFC 4514 section 3 table first (rendered in
// upper case as there), then types that the common LDAP schemas define by
// name, rendered as those schemas spell them.  Parsing also accepts the
// long names and whatever else OpenSSL knows.
struct TypeName {
  int nid;
  const char* name;
};
// Used in both directions: typeNameOf renders from it and resolveType parses with it, ignoring
// case. A type missing here is rendered as a dotted OID with a hex value.
const TypeName kTypeNames[] = {
    {NID_commonName, "CN"},
    {NID_localityName, "L"},
    {NID_stateOrProvinceName, "ST"},
    {NID_organizationName, "O"},
    {NID_organizationalUnitName, "OU"},
    {NID_countryName, "C"},
    {NID_streetAddress, "STREET"},
    {NID_domainComponent, "DC"},
    {NID_userId, "UID"},
    {NID_surname, "SN"},
    {NID_givenName, "givenName"},
    {NID_initials, "initials"},
    {NID_generationQualifier, "generationQualifier"},
    {NID_dnQualifier, "dnQualifier"},
    {NID_serialNumber, "serialNumber"},
    {NID_title, "title"},
    {NID_pkcs9_emailAddress, "emailAddress"},
    {NID_postalCode, "postalCode"},
    {NID_name, "name"},
    {NID_pseudonym, "pseudonym"},
};

// Aliases accepted when parsing (case-insensitive).
struct TypeAlias {
  const char* alias;
  int nid;
};
const TypeAlias kTypeAliases[] = {
    {"commonName", NID_commonName},
    {"localityName", NID_localityName},
    {"stateOrProvinceName", NID_stateOrProvinceName},
    {"organizationName", NID_organizationName},
    {"organizationalUnitName", NID_organizationalUnitName},
    {"countryName", NID_countryName},
    {"street", NID_streetAddress},
    {"streetAddress", NID_streetAddress},
    {"domainComponent", NID_domainComponent},
    {"userid", NID_userId},
    {"surname", NID_surname},
    {"GN", NID_givenName},
    {"email", NID_pkcs9_emailAddress},
    {"E", NID_pkcs9_emailAddress},
};

// The casts matter: tolower is undefined for negative values, which bytes from 0x80 up are where
// char is signed.
bool equalsIgnoreCase(const std::string& a, const char* b) {
  size_t n = std::strlen(b);
  if (a.size() != n) return false;
  for (size_t i = 0; i < n; ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  return true;
}

// Null tells renderAva to fall back to the OID and hex form.
const char* typeNameOf(int nid) {
  for (const TypeName& t : kTypeNames)
    if (t.nid == nid) return t.name;
  return nullptr;
}

// Empties OpenSSL's error queue before throwing, so failed lookups or additions leave nothing
// behind for later calls.
[[noreturn]] void bad(const std::string& text, const std::string& why) {
  ERR_clear_error();
  throw VORASNException(__FILE__, __LINE__, VOR_ASN_ERROR_BAD_NAME,
                        VORString("invalid distinguished name \"" + text + "\": " + why));
}

// Returns -1 for other characters, so the parser uses it both as test and as conversion.
int hexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes each sequence and checks the code point as well as the bit patterns. E2 82 AC gives 2,
// then 2 << 6 | 2 = 0x82, then 0x82 << 6 | 0x2C = 0x20AC, which is valid.
bool validUtf8(const std::string& s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t extra;
    unsigned long cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xe0) == 0xc0) {
      extra = 1;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      extra = 2;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      extra = 3;
      cp = c & 0x07;
    } else {
      return false;
    }
    // The last continuation byte sits at i + extra, so a sequence cut off by the end of the string
    // fails before it is read.
    if (i + extra >= s.size()) return false;
    for (size_t k = 1; k <= extra; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xc0) != 0x80) return false;
      cp = cp << 6 | (d & 0x3f);
    }
    // Overlong forms, surrogates and code points past U+10FFFF.
    static const unsigned long kMin[] = {0, 0x80, 0x800, 0x10000};
    // kMin is indexed by the number of continuation bytes. C0 AF decodes to 0x2F, below the 0x80
    // that two bytes must reach, and is refused as overlong.
    if (cp < kMin[extra] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) return false;
    i += extra + 1;
  }
  return true;
}

// The characters allowed in a PrintableString; '@', '_', '*' and '&' are not among them.
bool printableStringChar(unsigned char c) {
  return std::isalnum(c) || std::strchr(" '()+,-./:=?", c) != nullptr;
}

// The string type a parsed value is encoded with.
int chooseStringType(int nid, const std::string& value) {
  bool ascii = true, printable = true;
  for (char ch : value) {
    auto c = static_cast<unsigned char>(ch);
    ascii = ascii && c < 0x80;
    printable = printable && printableStringChar(c);
  }
  // RFC 5280 4.1.2.4 / appendix A: C is PrintableString, DC and the e-mail
  // address IA5String; DirectoryString elsewhere, PrintableString when the
  // value allows it (as most issuers write it) and UTF8String otherwise.
  if (nid == NID_domainComponent || nid == NID_pkcs9_emailAddress)
    return ascii ? V_ASN1_IA5STRING : V_ASN1_UTF8STRING;
  return printable ? V_ASN1_PRINTABLESTRING : V_ASN1_UTF8STRING;
}

struct Ava {
  ASN1_OBJECT* type = nullptr;  // owned
  int nid = NID_undef;
  int stringType = 0;  // V_ASN1_* of the value
  std::string value;   // content bytes for that type
};

// RDNs in the order of the string, each with its AVAs. Ava has no destructor, so this list alone
// frees the type objects. The caller of parse holds it, which releases them also when parsing
// throws. Copying the list would free them twice.
struct AvaList {
  std::vector<std::vector<Ava>> rdns;
  ~AvaList() {
    for (auto& rdn : rdns)
      for (Ava& a : rdn) ASN1_OBJECT_free(a.type);
  }
};

class Parser {
 public:
  explicit Parser(const std::string& text) : m_text(text), m_pos(0) {}

  void parse(AvaList& out) {
    // Later steps use C strings, and strchr would match a zero byte against its terminator, so the
    // text is refused up front.
    if (m_text.find('\0') != std::string::npos) bad(m_text, "contains a zero byte");
    skipSpaces();
    if (atEnd()) return;  // the empty name
    for (;;) {
      // The RDN and the AVA are added to the list before they are parsed, so a type object is
      // already owned by it if a later step throws.
      out.rdns.emplace_back();
      for (;;) {
        out.rdns.back().emplace_back();
        parseAva(out.rdns.back().back());
        skipSpaces();
        if (atEnd()) return;
        char sep = m_text[m_pos++];
        // A plus sign adds another AVA to the same RDN; a comma or semicolon ends the RDN.
        // CN=a+OU=b,O=c gives two RDNs with two and one AVAs.
        if (sep == '+') continue;
        if (sep == ',' || sep == ';') break;
        bad(m_text, std::string("unexpected '") + sep + "'");
      }
      skipSpaces();
      // After a separator another RDN must follow, so "CN=a," is an error and not a name with an
      // empty tail.
      if (atEnd()) bad(m_text, "ends with a separator");
    }
  }

 private:
  bool atEnd() const { return m_pos >= m_text.size(); }
  void skipSpaces() {
    while (!atEnd() && m_text[m_pos] == ' ') ++m_pos;
  }

  void parseAva(Ava& ava) {
    skipSpaces();
    size_t start = m_pos;
    while (!atEnd() && (std::isalnum(static_cast<unsigned char>(m_text[m_pos])) ||
                        m_text[m_pos] == '-' || m_text[m_pos] == '.'))
      ++m_pos;
    std::string type = m_text.substr(start, m_pos - start);
    // Also guarantees resolveType a non-empty string, whose first character it reads.
    if (type.empty()) bad(m_text, "missing attribute type");
    resolveType(type, ava);
    skipSpaces();
    if (atEnd() || m_text[m_pos] != '=') bad(m_text, "missing '=' after " + type);
    ++m_pos;
    skipSpaces();
    // Only an unescaped '#' at the start of the value selects the hex form; later in a value it is
    // an ordinary character.
    if (!atEnd() && m_text[m_pos] == '#')
      parseHexValue(ava);
    else
      parseStringValue(ava);
  }

  void resolveType(std::string type, Ava& ava) {
    // The size test requires something after the prefix, so the type cannot become empty.
    if (type.size() > 4 && equalsIgnoreCase(type.substr(0, 4), "oid.")) type = type.substr(4);
    int nid = NID_undef;
    if (std::isdigit(static_cast<unsigned char>(type[0]))) {
      // numericoid (RFC 4512 section 1.4): digits separated by single dots.
      bool ok = type.back() != '.' && type.find("..") == std::string::npos;
      for (char c : type) ok = ok && (std::isdigit(static_cast<unsigned char>(c)) || c == '.');
      // The final argument 1 restricts OpenSSL to the dotted form.
      if (ok) ava.type = OBJ_txt2obj(type.c_str(), 1);
      if (!ava.type) bad(m_text, "bad object identifier " + type);
      // An OID unknown to OpenSSL gives NID_undef and is still accepted, because the type object
      // carries the numbers.
      ava.nid = OBJ_obj2nid(ava.type);
      return;
    }
    if (type.find('.') != std::string::npos) bad(m_text, "bad attribute type " + type);
    for (const TypeName& t : kTypeNames)
      if (equalsIgnoreCase(type, t.name)) nid = t.nid;
    if (nid == NID_undef)
      for (const TypeAlias& a : kTypeAliases)
        if (equalsIgnoreCase(type, a.alias)) nid = a.nid;
    // Last resort: OpenSSL's own short and long names, which it matches by exact case, unlike the
    // two tables.
    if (nid == NID_undef) nid = OBJ_txt2nid(type.c_str());
    ERR_clear_error();
    if (nid == NID_undef) bad(m_text, "unknown attribute type " + type);
    // OBJ_nid2obj returns an object owned by OpenSSL's table; the copy gives the AVA one of its
    // own.
    ava.type = OBJ_dup(OBJ_nid2obj(nid));
    if (!ava.type) throw std::bad_alloc();
    ava.nid = nid;
  }

  // RFC 4514 section 2.4: '#' and the hex of the BER of the value.  Only a
  // DER string element is kept, as a name's values are strings.
  void parseHexValue(Ava& ava) {
    ++m_pos;
    std::string bytes;
    // Stops at the first character that is not a hex digit and leaves it to parse, which expects a
    // separator or the end.
    while (!atEnd() && hexDigit(m_text[m_pos]) >= 0) {
      if (m_pos + 1 >= m_text.size() || hexDigit(m_text[m_pos + 1]) < 0)
        bad(m_text, "odd number of hex digits");
      bytes.push_back(
          static_cast<char>(hexDigit(m_text[m_pos]) << 4 | hexDigit(m_text[m_pos + 1])));
      m_pos += 2;
    }
    const auto* p = reinterpret_cast<const unsigned char*>(bytes.data());
    size_t used = 0;
    std::string why;
    // The element must fill the bytes exactly; the check also guarantees the two header octets
    // read below.
    if (bytes.empty() || !checkDerElement(p, bytes.size(), &used, &why) || used != bytes.size())
      bad(m_text, "hex value is not one DER element");
    // This is the whole identifier octet, so class or constructed bits make it differ from the
    // plain tag numbers in the table.
    int tag = p[0];
    static const int kStringTags[] = {
        V_ASN1_UTF8STRING,     V_ASN1_NUMERICSTRING,   V_ASN1_PRINTABLESTRING, V_ASN1_T61STRING,
        V_ASN1_VIDEOTEXSTRING, V_ASN1_IA5STRING,       V_ASN1_GRAPHICSTRING,   V_ASN1_VISIBLESTRING,
        V_ASN1_GENERALSTRING,  V_ASN1_UNIVERSALSTRING, V_ASN1_BMPSTRING};
    bool isString = false;
    for (int t : kStringTags) isString = isString || t == tag;
    if (!isString) bad(m_text, "hex value is not a string element");
    // Skips tag and length octets. #0C0141 has a 2-octet header and the value 41, the letter A;
    // with 0C 81 82 in front of 130 octets the header is 2 + 1 = 3.
    size_t header = p[1] < 0x80 ? 2 : 2 + (p[1] & 0x7f);
    ava.stringType = tag;
    ava.value = bytes.substr(header);
  }

  // Reads a quoted or plain value up to its end, undoing escapes. keep marks the length that must
  // survive trimming: for a, backslash, space, space the value grows to 3 characters, keep stops
  // at 2 after the escaped space, and the result is a with one space.
  void parseStringValue(Ava& ava) {
    std::string value;
    bool quoted = !atEnd() && m_text[m_pos] == '"';
    size_t keep = 0;  // value length up to the last escaped character
    if (quoted) ++m_pos;
    for (;;) {
      if (atEnd()) {
        if (quoted) bad(m_text, "unterminated quoted value");
        break;
      }
      char c = m_text[m_pos];
      if (quoted && c == '"') {
        ++m_pos;
        keep = value.size();
        break;
      }
      // The separator is not consumed, since parse reads it next. Inside quotes these characters
      // belong to the value.
      if (!quoted && (c == ',' || c == '+' || c == ';')) break;
      if (!quoted && c == '"') bad(m_text, "unescaped '\"' in a value");
      ++m_pos;
      if (c == '\\') {
        if (atEnd()) bad(m_text, "ends with '\\'");
        char n = m_text[m_pos];
        // A hex pair stands for one byte, so \C3\A9 yields the two bytes of one UTF-8 character.
        // That is why validity is tested on the finished value and not per escape.
        if (hexDigit(n) >= 0) {
          if (m_pos + 1 >= m_text.size() || hexDigit(m_text[m_pos + 1]) < 0)
            bad(m_text, "bad hex escape");
          value.push_back(static_cast<char>(hexDigit(n) << 4 | hexDigit(m_text[m_pos + 1])));
          m_pos += 2;
        } else if (std::strchr(" \"#+,;<=>\\", n) != nullptr) {
          value.push_back(n);
          ++m_pos;
        } else {
          bad(m_text, std::string("bad escape '\\") + n + "'");
        }
        keep = value.size();
        continue;
      }
      value.push_back(c);
      // A plain space does not move keep, but the next other character does and takes the space
      // in: "a b" is kept whole.
      if (quoted || c != ' ') keep = value.size();
    }
    // Unescaped trailing spaces are not part of the value (RFC 4514 3).
    value.resize(keep);
    if (!validUtf8(value)) bad(m_text, "value is not UTF-8");
    ava.value = value;
    ava.stringType = chooseStringType(ava.nid, value);
  }

  const std::string& m_text;
  size_t m_pos;
};

// The DER of one element: the tag, the definite length in its shortest
// form, the contents.
std::string derElement(int tag, const unsigned char* content, size_t length) {
  std::string der;
  der.push_back(static_cast<char>(tag));
  if (length < 0x80) {
    der.push_back(static_cast<char>(length));
  } else {
    std::string len;
    for (size_t n = length; n; n >>= 8) len.insert(len.begin(), static_cast<char>(n & 0xff));
    der.push_back(static_cast<char>(0x80 | len.size()));
    der += len;
  }
  der.append(reinterpret_cast<const char*>(content), length);
  return der;
}

std::string derElement(int tag, const std::string& content) {
  return derElement(tag, reinterpret_cast<const unsigned char*>(content.data()), content.size());
}

std::string hexValue(const std::string& der) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out = "#";
  for (unsigned char c : der) {
    out.push_back(kDigits[c >> 4]);
    out.push_back(kDigits[c & 0x0f]);
  }
  return out;
}

// RFC 4514 section 2.4, plus \XX for control bytes so that the string never
// carries raw control characters.
std::string escapeValue(const std::string& v) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  for (size_t i = 0; i < v.size(); ++i) {
    auto c = static_cast<unsigned char>(v[i]);
    // strchr also finds the terminator, so a zero byte has to be excluded here.
    bool special = std::strchr(",+\"\\<>;", c) != nullptr && c != 0;
    // A space needs escaping only at either end and '#' only at the start, where a reader would
    // trim the one and take the other for the hex form.
    bool edge = (i == 0 && (c == ' ' || c == '#')) || (i + 1 == v.size() && c == ' ');
    // A line feed becomes \0A. Bytes from 0x80 up pass unchanged, so UTF-8 text stays readable.
    if (c < 0x20 || c == 0x7f) {
      out.push_back('\\');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0f]);
    } else if (special || edge) {
      out.push_back('\\');
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

// The dotted form of an OID, however long.
std::string dottedOid(const ASN1_OBJECT* obj) {
  int n = OBJ_obj2txt(nullptr, 0, obj, 1);
  if (n <= 0) {
    ERR_clear_error();
    return "0.0";  // only an empty OID, which DER cannot carry
  }
  std::string oid(static_cast<size_t>(n) + 1, '\0');
  OBJ_obj2txt(oid.data(), n + 1, obj, 1);
  oid.resize(static_cast<size_t>(n));
  return oid;
}

// One AVA as text, with the DER that text parses back to: the AVAs of a
// multi-valued RDN are ordered by the latter.
struct RenderedAva {
  std::string text;
  std::string key;
};

// The DER of AttributeTypeAndValue (RFC 5280 4.1.2.4).
std::string derAva(const ASN1_OBJECT* obj, int tag, const std::string& content) {
  unsigned char* oid = nullptr;
  int n = i2d_ASN1_OBJECT(obj, &oid);
  if (n <= 0) {
    ERR_clear_error();
    throw std::bad_alloc();
  }
  std::string body(reinterpret_cast<const char*>(oid), static_cast<size_t>(n));
  OPENSSL_free(oid);
  return derElement(V_ASN1_SEQUENCE | V_ASN1_CONSTRUCTED, body + derElement(tag, content));
}

RenderedAva renderAva(const X509_NAME_ENTRY* entry) {
  const ASN1_OBJECT* obj = X509_NAME_ENTRY_get_object(entry);
  const ASN1_STRING* data = X509_NAME_ENTRY_get_data(entry);
  int nid = OBJ_obj2nid(obj);
  const char* name = typeNameOf(nid);
  std::string type = name ? name : dottedOid(obj);
  if (name) {
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, data);
    if (n >= 0) {
      std::string value(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
      OPENSSL_free(utf8);
      // The text names the value, not its string type: parsed back it takes
      // the type a parsed value takes.
      if (validUtf8(value) && value.find('\0') == std::string::npos)
        return {type + "=" + escapeValue(value), derAva(obj, chooseStringType(nid, value), value)};
    }
    ERR_clear_error();
  }
  int tag = ASN1_STRING_type(data);
  if (tag == V_ASN1_SEQUENCE || tag == V_ASN1_SET) tag |= V_ASN1_CONSTRUCTED;
  if (tag < 0 || tag > 30) tag = V_ASN1_OCTET_STRING;
  std::string content(reinterpret_cast<const char*>(ASN1_STRING_get0_data(data)),
                      static_cast<size_t>(ASN1_STRING_length(data)));
  return {type + "=" + hexValue(derElement(tag, content)), derAva(obj, tag, content)};
}

}  // namespace

// Returns a new X509_NAME that the caller must free; an empty text gives a name without entries.
// Syntax errors and refused values throw a VORASNException.
X509_NAME* parseRFC2253(const std::string& text) {
  AvaList avas;
  Parser(text).parse(avas);
  // Held by a unique_ptr so that the name is freed if an entry is refused and bad throws.
  std::unique_ptr<X509_NAME, decltype(&X509_NAME_free)> name(X509_NAME_new(), X509_NAME_free);
  if (!name) throw std::bad_alloc();
  // The string names the most specific RDN first; the Name sequence starts
  // with the least specific one (RFC 4514 section 2.1).
  for (auto rdn = avas.rdns.rbegin(); rdn != avas.rdns.rend(); ++rdn) {
    bool first = true;
    for (const Ava& a : *rdn) {
      const auto* v = reinterpret_cast<const unsigned char*>(a.value.data());
      // Position -1 appends; set 0 opens a new RDN and -1 joins the entry to the previous one.
      // CN=a+OU=b,O=c is added as O with 0, CN with 0 and OU with -1. OpenSSL copies type and
      // value, so AvaList still frees its own.
      if (!X509_NAME_add_entry_by_OBJ(name.get(), a.type, a.stringType, v,
                                      static_cast<int>(a.value.size()), -1, first ? 0 : -1))
        bad(text, "value not accepted for its attribute type");
      first = false;
    }
  }
  return name.release();
}

std::string renderRFC2253(const X509_NAME* name, bool reverse) {
  int n = X509_NAME_entry_count(name);
  // Group the entries into their RDNs, in DER order.
  std::vector<std::vector<const X509_NAME_ENTRY*>> rdns;
  int lastSet = -1;
  for (int i = 0; i < n; ++i) {
    const X509_NAME_ENTRY* e = X509_NAME_get_entry(name, i);
    int set = X509_NAME_ENTRY_set(e);
    if (rdns.empty() || set != lastSet) rdns.emplace_back();
    rdns.back().push_back(e);
    lastSet = set;
  }
  std::string out;
  for (size_t k = 0; k < rdns.size(); ++k) {
    const auto& rdn = reverse ? rdns[k] : rdns[rdns.size() - 1 - k];
    if (k) out += ',';
    std::vector<RenderedAva> avas;
    for (const X509_NAME_ENTRY* e : rdn) avas.push_back(renderAva(e));
    // One order however the name was obtained, so that rendering is a fixed
    // point: DER's SET OF order (X.690 11.6) of the encodings the texts parse
    // back to.  A name's own DER may hold the AVAs in another order, or in
    // string types that the text does not keep.
    std::stable_sort(avas.begin(), avas.end(),
                     [](const RenderedAva& a, const RenderedAva& b) { return a.key < b.key; });
    for (size_t j = 0; j < avas.size(); ++j) {
      if (j) out += '+';
      out += avas[j].text;
    }
  }
  return out;
}

}  // namespace vorhost
