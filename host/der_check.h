// Structural DER check (X.690 section 10) used before handing bytes to
// libcrypto, whose decoder also takes some BER-only forms, and the one
// reader of DER element headers behind it.
#ifndef QUARN_HOST_DER_CHECK_H
#define QUARN_HOST_DER_CHECK_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace vorhost {

// Elements nested deeper than this are refused (certificates need ~10).
constexpr int kMaxDerDepth = 64;
// Length octets after the first one; larger elements are refused (4 GiB).
constexpr unsigned kMaxDerLengthOctets = 4;

// The identifier and length of one element.
struct DerHeader {
  unsigned tagClass = 0;  // 0 universal, 1 application, 2 context, 3 private
  bool constructed = false;
  uint32_t tag = 0;
  size_t headerLength = 0;  // identifier and length octets
  size_t length = 0;        // of the contents
};

// Reads the header of the element at bytes[0, left): minimal tag number and
// definite minimal length (X.690 8.1.2, 8.1.3, 10.1), contents within the
// bytes.  On failure returns false with a short reason (a static text) in
// *why.  Inline: it is read once for every element of a list of millions.
inline bool readDerHeader(const unsigned char* bytes, size_t left, DerHeader* header,
                          const char** why) {
  const unsigned char* p = bytes;
  if (left < 2) {
    *why = "truncated element header";
    return false;
  }
  unsigned char first = *p++;
  left--;
  DerHeader h;
  h.tagClass = first >> 6;
  h.constructed = (first & 0x20) != 0;
  h.tag = first & 0x1f;
  if (h.tag == 0x1f) {
    // High tag number form: base 128, no leading 0x80, only for tags >= 31.
    h.tag = 0;
    bool firstOctet = true;
    for (;;) {
      if (left == 0) {
        *why = "truncated tag";
        return false;
      }
      unsigned char b = *p++;
      left--;
      if (firstOctet && b == 0x80) {
        *why = "tag number with a leading zero octet";
        return false;
      }
      firstOctet = false;
      if (h.tag > (UINT32_MAX >> 7)) {
        *why = "tag number too large";
        return false;
      }
      h.tag = h.tag << 7 | (b & 0x7f);
      if (!(b & 0x80)) break;
    }
    if (h.tag < 31) {
      *why = "high tag form for a small tag number";
      return false;
    }
  }
  if (left == 0) {
    *why = "truncated length";
    return false;
  }
  unsigned char lb = *p++;
  left--;
  if (lb < 0x80) {
    h.length = lb;
  } else if (lb == 0x80) {
    *why = "indefinite length";
    return false;
  } else if (lb == 0xff) {
    *why = "reserved length octet";
    return false;
  } else {
    unsigned k = lb & 0x7f;
    if (k > kMaxDerLengthOctets) {
      *why = "length too large";
      return false;
    }
    if (left < k) {
      *why = "truncated length";
      return false;
    }
    if (p[0] == 0) {
      *why = "length with a leading zero octet";
      return false;
    }
    for (unsigned i = 0; i < k; ++i) h.length = h.length << 8 | p[i];
    p += k;
    left -= k;
    if (h.length < 0x80) {
      *why = "long form for a short length";
      return false;
    }
  }
  if (h.length > left) {
    *why = "length runs past the end of the data";
    return false;
  }
  h.headerLength = static_cast<size_t>(p - bytes);
  *header = h;
  return true;
}

// Checks that bytes[0, length) starts with one complete DER element and,
// inside it, every constructed element holds only complete DER elements.
// On success returns true and sets *consumed to the element's size; on
// failure returns false with a short reason in *why.
bool checkDerElement(const unsigned char* bytes, size_t length, size_t* consumed, std::string* why);

// One element found by DerReader.
struct DerElement {
  const unsigned char* start = nullptr;  // its first identifier octet
  const unsigned char* contents = nullptr;
  size_t length = 0;  // of the contents
  DerHeader header;

  size_t size() const { return header.headerLength + length; }
  // The first identifier octet: class, form and a tag number below 31.
  unsigned char identifier() const { return *start; }
};

// A bounds-checked cursor over a run of DER elements: every read checks the
// header against the bytes left, and a read that fails leaves the cursor
// where it was.  It reads headers only; the contents rules are
// checkDerElement's.
class DerReader {
 public:
  DerReader(const unsigned char* bytes, size_t length) : p_(bytes), left_(length) {}
  // Over the contents of a (constructed) element.
  explicit DerReader(const DerElement& element) : p_(element.contents), left_(element.length) {}

  bool atEnd() const { return left_ == 0; }
  // Reads the next element, whatever it is, and moves past it.
  bool next(DerElement* element) {
    DerHeader h;
    const char* why = nullptr;
    if (!readDerHeader(p_, left_, &h, &why)) return false;
    element->start = p_;
    element->contents = p_ + h.headerLength;
    element->length = h.length;
    element->header = h;
    p_ += element->size();
    left_ -= element->size();
    return true;
  }
  // Reads the next element and moves past it only when its first
  // identifier octet is `identifier`.
  bool nextIf(unsigned char identifier, DerElement* element) {
    if (left_ == 0 || *p_ != identifier) return false;
    return next(element);
  }

 private:
  const unsigned char* p_;
  size_t left_;
};

}  // namespace vorhost

#endif  // QUARN_HOST_DER_CHECK_H
