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
// bytes.  On failure returns false with a short reason in *why.
bool readDerHeader(const unsigned char* bytes, size_t left, DerHeader* header, std::string* why);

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
  bool next(DerElement* element);
  // Reads the next element and moves past it only when its first
  // identifier octet is `identifier`.
  bool nextIf(unsigned char identifier, DerElement* element);

 private:
  const unsigned char* p_;
  size_t left_;
};

}  // namespace vorhost

#endif  // QUARN_HOST_DER_CHECK_H
