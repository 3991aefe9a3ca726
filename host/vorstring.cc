// Strings, buffers and hex conversion of the host stand-in.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <ostream>

#include "vorhost.h"

namespace {

// Implements the text and byte containers that the library passes across its interface, along with
// conversion between bytes and hex. VORConstString holds a VORString and forwards to it, so the
// rules for null and out-of-range arguments live in VORString: a null text pointer reads as empty,
// and a position past the end is pulled back to the end when text is copied or edited.
// VORASNCBuffer is a view that borrows its bytes, while VORBuffer owns a copy. Both hand out this
// one-byte array when they are empty, so callers get a non-null pointer even with length 0.
const unsigned char kEmptyBytes[1] = {0};

size_t clamp(size_t position, size_t length) { return position > length ? length : position; }

// Takes an unsigned char because std::tolower is undefined for negative values, which a plain char
// above 0x7f may be.
unsigned char lower(unsigned char c) { return static_cast<unsigned char>(std::tolower(c)); }

// Follows std::string::find: a start past the end gives npos, and an empty needle matches at start
// itself. The result counts from the beginning of the haystack, not from start; looking for "b" in
// "a.B.b" from 3 gives 4.
size_t findIgnoreCase(const std::string& haystack, const std::string& needle, size_t start) {
  if (start > haystack.size()) return VORString::npos;
  if (needle.empty()) return start;
  auto it = std::search(haystack.begin() + static_cast<std::ptrdiff_t>(start), haystack.end(),
                        needle.begin(), needle.end(), [](char a, char b) {
                          return lower(static_cast<unsigned char>(a)) ==
                                 lower(static_cast<unsigned char>(b));
                        });
  return it == haystack.end() ? VORString::npos : static_cast<size_t>(it - haystack.begin());
}

// Returns -1 for a character that is not a hex digit, so callers must test the sign before they
// shift or combine the value.
int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// ---- VORString ---------------------------------------------------------------

VORString::VORString() = default;
VORString::VORString(const char* text) : m_text(text ? text : "") {}
// Copies exactly count bytes, embedded NULs included, so text must have that many readable bytes.
// A null text gives an empty string whatever the count.
VORString::VORString(const char* text, size_t count) {
  if (text) m_text.assign(text, count);
}
VORString::VORString(const std::string& text) : m_text(text) {}
// std::string::substr throws when the position lies past the end, and the clamp turns that into an
// empty result: position 10 in a four-character text becomes 4 and copies nothing. A count that
// runs past the end is cut by substr itself.
VORString::VORString(const VORString& other, size_t position, size_t count)
    : m_text(other.m_text.substr(clamp(position, other.m_text.size()), count)) {}
VORString::VORString(const VORString& other) = default;
VORString::VORString(VORString&& other) noexcept = default;
VORString& VORString::operator=(const VORString& other) = default;
VORString& VORString::operator=(VORString&& other) noexcept = default;
VORString& VORString::operator=(const char* text) {
  m_text = text ? text : "";
  return *this;
}
VORString::~VORString() = default;

const char* VORString::c_str() const { return m_text.c_str(); }
const char* VORString::data() const { return m_text.c_str(); }
size_t VORString::length() const { return m_text.size(); }
size_t VORString::size() const { return m_text.size(); }
bool VORString::empty() const { return m_text.empty(); }
// An index at or past the end reads as NUL instead of touching memory outside the text.
char VORString::operator[](size_t position) const {
  return position < m_text.size() ? m_text[position] : '\0';
}

int VORString::compare(const VORString& other) const { return m_text.compare(other.m_text); }
int VORString::compare(const char* other) const { return m_text.compare(other ? other : ""); }
// With equal lengths a match can start only at 0, so the search amounts to one comparison of the
// whole text. Two empty strings are equal, because an empty needle is found at 0.
bool VORString::equalsIgnoreCase(const VORString& other) const {
  return m_text.size() == other.m_text.size() && findIgnoreCase(m_text, other.m_text, 0) == 0;
}

size_t VORString::find(const VORString& needle, size_t start) const {
  return m_text.find(needle.m_text, start);
}
size_t VORString::find(char c, size_t start) const { return m_text.find(c, start); }
size_t VORString::find_ignorecase(const VORString& needle, size_t start) const {
  return findIgnoreCase(m_text, needle.m_text, start);
}

// Uses the clamping constructor, so a position past the end gives an empty string instead of an
// exception.
VORString VORString::substr(size_t position, size_t count) const {
  return VORString(*this, position, count);
}
VORString& VORString::erase(size_t position, size_t count) {
  m_text.erase(clamp(position, m_text.size()), count);
  return *this;
}
// A position past the end is clamped, which makes the call an append.
VORString& VORString::insert(size_t position, const VORString& text) {
  m_text.insert(clamp(position, m_text.size()), text.m_text);
  return *this;
}
VORString& VORString::append(const VORString& text) {
  m_text.append(text.m_text);
  return *this;
}
VORString& VORString::append(const char* text, size_t count) {
  if (text) m_text.append(text, count);
  return *this;
}
VORString& VORString::push_back(char c) {
  m_text.push_back(c);
  return *this;
}
VORString& VORString::operator+=(const VORString& text) { return append(text); }
VORString& VORString::operator+=(const char* text) {
  if (text) m_text.append(text);
  return *this;
}
VORString& VORString::operator+=(char c) { return push_back(c); }

// The terminator is written after the copied bytes and is not part of count, so buffer needs room
// for count + 1 bytes. The return value also leaves it out: "abcdef" with count 3 and position 4
// copies "ef", writes NUL at index 2 and returns 2. A position past the end writes just the NUL
// and returns 0.
size_t VORString::asCString(char* buffer, size_t count, size_t position) const {
  if (!buffer) return 0;
  size_t start = clamp(position, m_text.size());
  size_t n = std::min(count, m_text.size() - start);
  if (n) std::memcpy(buffer, m_text.data() + start, n);
  buffer[n] = '\0';
  return n;
}

// Writes by length, so embedded NULs reach the stream. Being unformatted output, it ignores a
// field width set on the stream.
void VORString::display(std::ostream& stream) const {
  stream.write(m_text.data(), static_cast<std::streamsize>(m_text.size()));
}
std::string VORString::str() const { return m_text; }

bool operator==(const VORString& a, const VORString& b) { return a.compare(b) == 0; }
bool operator!=(const VORString& a, const VORString& b) { return a.compare(b) != 0; }
bool operator<(const VORString& a, const VORString& b) { return a.compare(b) < 0; }
VORString operator+(const VORString& a, const VORString& b) {
  VORString r(a);
  r += b;
  return r;
}
std::ostream& operator<<(std::ostream& stream, const VORString& text) {
  text.display(stream);
  return stream;
}

// ---- VORConstString ----------------------------------------------------------

VORConstString::VORConstString() = default;
VORConstString::VORConstString(const char* text) : m_text(text) {}
VORConstString::VORConstString(const char* text, size_t count) : m_text(text, count) {}
VORConstString::VORConstString(const std::string& text) : m_text(text) {}
VORConstString::VORConstString(const VORString& text) : m_text(text) {}
VORConstString::VORConstString(const VORString& text, size_t position, size_t count)
    : m_text(text, position, count) {}
VORConstString::VORConstString(const VORConstString& other) = default;
VORConstString& VORConstString::operator=(const VORConstString& other) = default;
VORConstString::~VORConstString() = default;

const char* VORConstString::c_str() const { return m_text.c_str(); }
const char* VORConstString::data() const { return m_text.data(); }
size_t VORConstString::length() const { return m_text.length(); }
size_t VORConstString::size() const { return m_text.size(); }
bool VORConstString::empty() const { return m_text.empty(); }
char VORConstString::operator[](size_t position) const { return m_text[position]; }
int VORConstString::compare(const VORConstString& other) const {
  return m_text.compare(other.m_text);
}
int VORConstString::compare(const char* other) const { return m_text.compare(other); }
size_t VORConstString::find(const VORConstString& needle, size_t start) const {
  return m_text.find(needle.m_text, start);
}
size_t VORConstString::find_ignorecase(const VORConstString& needle, size_t start) const {
  return m_text.find_ignorecase(needle.m_text, start);
}
VORString VORConstString::substr(size_t position, size_t count) const {
  return m_text.substr(position, count);
}
size_t VORConstString::asCString(char* buffer, size_t count, size_t position) const {
  return m_text.asCString(buffer, count, position);
}
void VORConstString::display(std::ostream& stream) const { m_text.display(stream); }
// Returns a reference to the inner string, as does the conversion below. It is valid only while
// this object lives, and its contents change if the object is assigned to.
const VORString& VORConstString::toString() const { return m_text; }
VORConstString::operator const VORString&() const { return m_text; }

bool operator==(const VORConstString& a, const VORConstString& b) { return a.compare(b) == 0; }
bool operator!=(const VORConstString& a, const VORConstString& b) { return a.compare(b) != 0; }
std::ostream& operator<<(std::ostream& stream, const VORConstString& text) {
  text.display(stream);
  return stream;
}

// ---- Buffers -----------------------------------------------------------------

VORASNCBuffer::VORASNCBuffer() : m_bytes(kEmptyBytes), m_length(0) {}
// Stores the pointer without copying, so the caller must keep the bytes alive and in place while
// the view is in use. A null pointer forces the length to 0, whatever length was passed, so
// pointer and length stay consistent.
VORASNCBuffer::VORASNCBuffer(const unsigned char* bytes, size_t length)
    : m_bytes(bytes && length ? bytes : kEmptyBytes), m_length(bytes ? length : 0) {}
VORASNCBuffer::VORASNCBuffer(const void* bytes, size_t length)
    : VORASNCBuffer(static_cast<const unsigned char*>(bytes), length) {}
const unsigned char* VORASNCBuffer::getValue() const { return m_bytes; }
size_t VORASNCBuffer::getLength() const { return m_length; }

VORBuffer::VORBuffer() = default;
// Copies the bytes, so the buffer does not depend on the caller's memory afterwards. A null
// pointer or zero length leaves it empty.
VORBuffer::VORBuffer(size_t length, const void* bytes) {
  if (bytes && length) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    m_bytes.assign(p, p + length);
  }
}
VORBuffer::VORBuffer(const VORASNCBuffer& view) : VORBuffer(view.getLength(), view.getValue()) {}
VORBuffer::VORBuffer(const VORBuffer& other) = default;
VORBuffer::VORBuffer(VORBuffer&& other) noexcept = default;
VORBuffer& VORBuffer::operator=(const VORBuffer& other) = default;
VORBuffer& VORBuffer::operator=(VORBuffer&& other) noexcept = default;
VORBuffer::~VORBuffer() = default;

// data() of an empty vector may be null, so the shared array stands in for it. The comparison
// below relies on this, since memcmp needs valid pointers even for a length of 0.
const unsigned char* VORBuffer::getValue() const {
  return m_bytes.empty() ? kEmptyBytes : m_bytes.data();
}
size_t VORBuffer::getLength() const { return m_bytes.size(); }
// The view points into this buffer, so assigning to, wiping or destroying the buffer ends its use.
VORASNCBuffer VORBuffer::get() const { return VORASNCBuffer(getValue(), getLength()); }

void VORBuffer::wipe() {
  // A volatile pointer keeps the compiler from dropping the stores.
  volatile unsigned char* p = m_bytes.data();
  // The stores must come before clear(), which sets the size to 0 and would leave this loop
  // nothing to overwrite. Copies made earlier keep their contents.
  for (size_t i = 0; i < m_bytes.size(); ++i) p[i] = 0;
  m_bytes.clear();
}

bool operator==(const VORBuffer& a, const VORBuffer& b) {
  return a.getLength() == b.getLength() &&
         std::memcmp(a.getValue(), b.getValue(), a.getLength()) == 0;
}

// ---- Hex ---------------------------------------------------------------------

VORBuffer VORUtility::hexStringToBinary(const VORString& text) {
  size_t n = text.length();
  if (n % 2 != 0) return VORBuffer();
  std::vector<unsigned char> bytes(n / 2);
  const char* p = text.data();
  for (size_t i = 0; i < n; i += 2) {
    int hi = hexValue(p[i]);
    int lo = hexValue(p[i + 1]);
    if (hi < 0 || lo < 0) return VORBuffer();
    // The first digit of a pair is the high half: "A7" gives 10 << 4 | 7, which is 167 or 0xA7.
    bytes[i / 2] = static_cast<unsigned char>(hi << 4 | lo);
  }
  return VORBuffer(bytes.size(), bytes.data());
}

VORString VORUtility::binaryToHexString(const VORASNCBuffer& bytes) {
  static const char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(bytes.getLength() * 2);
  for (size_t i = 0; i < bytes.getLength(); ++i) {
    // High half first, matching hexStringToBinary: 0xA7 gives 'A' and then '7'. The digits are
    // upper case, so lower-case hex comes back in upper case after a round trip.
    out.push_back(kDigits[bytes.getValue()[i] >> 4]);
    out.push_back(kDigits[bytes.getValue()[i] & 0x0f]);
  }
  return VORString(out);
}
