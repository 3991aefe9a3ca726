// Structural DER check: definite minimal lengths (X.690 8.1.3, 10.1),
// minimal tag numbers (8.1.2.4), primitive strings (10.2), and the content
// rules of BOOLEAN (11.1), INTEGER (8.3.2), NULL (8.8.2), BIT STRING
// (8.6.2, 11.2.1) and OBJECT IDENTIFIER (8.19.2).
#include <cstdint>

#include "host/der_check.h"

namespace vorhost {
namespace {

// Walks one DER element and everything nested in it, stopping at the first broken rule with its
// reason in *why. checkDerElement starts element at depth 0; element reads a header, applies the
// rules for universal types and passes a constructed body to contents, which calls element again
// for each child. Each nesting level has its own Cursor, so children are read against their
// parent's length.
struct Cursor {
  const unsigned char* p;
  size_t left;
};

// Universal tags that DER requires to be primitive.
bool mustBePrimitive(uint32_t tag) {
  switch (tag) {
    case 1:
    case 2:
    case 3:
    case 4:
    case 5:
    case 6:
    case 9:
    case 10:
    case 12:
    case 13:
    case 18:
    case 19:
    case 20:
    case 21:
    case 22:
    case 23:
    case 24:
    case 25:
    case 26:
    case 27:
    case 28:
    case 29:
    case 30:
      return true;
    default:
      return false;
  }
}

bool element(Cursor& c, int depth, std::string* why);

// Zero octets are accepted, so an empty SEQUENCE (30 00) passes.
bool contents(const unsigned char* p, size_t n, int depth, std::string* why) {
  Cursor inner{p, n};
  while (inner.left > 0)
    if (!element(inner, depth, why)) return false;
  return true;
}

bool element(Cursor& c, int depth, std::string* why) {
  if (depth > kMaxDerDepth) {
    *why = "elements nested too deeply";
    return false;
  }
  DerHeader h;
  const char* reason = nullptr;
  if (!readDerHeader(c.p, c.left, &h, &reason)) {
    *why = reason;
    return false;
  }
  c.p += h.headerLength;
  c.left -= h.headerLength;
  unsigned cls = h.tagClass;
  bool constructed = h.constructed;
  uint32_t tag = h.tag;
  size_t len = h.length;
  // Keep the start of the contents, then move the caller's cursor past the whole element, so that
  // it already stands at the next sibling.
  const unsigned char* body = c.p;
  c.p += len;
  c.left -= len;

  if (cls == 0) {
    if (tag == 0) {
      *why = "end-of-contents octets";
      return false;
    }
    if (constructed && mustBePrimitive(tag)) {
      *why = "constructed form of a primitive type";
      return false;
    }
    if (!constructed && (tag == 16 || tag == 17)) {
      *why = "primitive SEQUENCE or SET";
      return false;
    }
    if (!constructed) {
      if (tag == 1 && (len != 1 || (body[0] != 0x00 && body[0] != 0xff))) {
        *why = "BOOLEAN not 00 or FF";
        return false;
      }
      // The first nine bits must not all be equal: 00 7F fails, 00 80 (128) passes. ENUMERATED
      // (10) follows the same rule.
      if ((tag == 2 || tag == 10) &&
          (len == 0 || (len > 1 && ((body[0] == 0x00 && !(body[1] & 0x80)) ||
                                    (body[0] == 0xff && (body[1] & 0x80)))))) {
        *why = "INTEGER not minimally encoded";
        return false;
      }
      if (tag == 5 && len != 0) {
        *why = "NULL with contents";
        return false;
      }
      // With body[0] = 3 the mask is 7, so the low three bits of the last octet must be zero.
      if (tag == 3 && (len == 0 || body[0] > 7 || (len == 1 && body[0] != 0) ||
                       (len > 1 && (body[len - 1] & ((1u << body[0]) - 1)) != 0))) {
        *why = "BIT STRING with a bad unused-bits octet or non-zero unused bits";
        return false;
      }
      if (tag == 6 || tag == 13) {
        // 8.19.2: every subidentifier minimal (no leading 0x80), the last
        // octet without the continuation bit.
        bool ok = len > 0 && !(body[len - 1] & 0x80);
        // An 0x80 is a leading octet only at the start or after an octet without the continuation
        // bit: 2A 80 01 fails, 2A 81 80 01 passes.
        for (size_t i = 0; ok && i < len; ++i)
          if (body[i] == 0x80 && (i == 0 || !(body[i - 1] & 0x80))) ok = false;
        if (!ok) {
          *why = "malformed OBJECT IDENTIFIER";
          return false;
        }
      }
    }
  }
  // Applies to every tag class; primitive contents outside the universal class are not examined.
  if (constructed) return contents(body, len, depth + 1, why);
  return true;
}

}  // namespace

// Octets after the element are not an error: *consumed, set only on success, lets the caller
// compare, as parseHexValue does.
bool checkDerElement(const unsigned char* bytes, size_t length, size_t* consumed,
                     std::string* why) {
  Cursor c{bytes, length};
  if (!element(c, 0, why)) return false;
  *consumed = length - c.left;
  return true;
}

}  // namespace vorhost
