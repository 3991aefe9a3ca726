// The layout of a "ucv" table file, shared by the converters and by the
// generator in tools/gen_ucv.  docs/CODESET.md describes it in prose.  All
// numbers are little-endian.
#ifndef QUARN_LIBICONV_UCV_FORMAT_H
#define QUARN_LIBICONV_UCV_FORMAT_H

#include <stdint.h>

namespace ucvfmt {

// The fixed part.
constexpr uint32_t kPagesOffset = 0;      // u32: offset of the from-UTF-8 pages
constexpr uint32_t kSignature = 8;        // "ucv"
constexpr uint32_t kName = 16;            // 32 bytes, NUL-terminated
constexpr uint32_t kKind = 48;            // u16
constexpr uint32_t kVariant = 50;         // u16; 0x1100 selects kind 8
constexpr uint32_t kMaxCharLen = 56;      // u16: longest character in bytes
constexpr uint32_t kSubstCodePoint = 58;  // u16: code point that maps to the substitution byte
constexpr uint32_t kSubstByte = 60;       // u8: what unmapped code points map to (1-byte pages)
constexpr uint32_t kFromPageCount = 62;   // u16: number of from-UTF-8 pages
constexpr uint32_t kHeaderBytes = 64;     // 16 bytes: u32 format version, u32 flags, 8 zero
constexpr uint32_t kFromIndex = 224;      // 256 x u16: page index per high byte of a code point
constexpr uint32_t kToTable = 736;        // 256 x u16: code point, or lead page, per byte
constexpr uint32_t kClasses = 1248;       // 256 x u8: character length started by a byte
constexpr uint32_t kDirectory = 1504;     // 64 x u32, see below
constexpr uint32_t kFixedSize = 1760;

constexpr uint16_t kVariantEbcdic = 0x1100;
constexpr uint32_t kFormatVersion = 1;
constexpr uint32_t kFlagEbcdic = 1;  // bytes below 0x80 are not ASCII

// The directory at kDirectory, u32 entries.
enum Dir : uint32_t {
  kDirTrieOffset = 0,  // pages of 256 x u32 for multi-byte characters
  kDirTriePages = 1,
  kDirSuppOffset = 2,  // (u32 code point, u32 bytes) pairs above U+FFFF, sorted
  kDirSuppCount = 3,
  kDirRangeOffset = 4,  // GB18030: (u32 linear, u32 code point, u32 count), sorted
  kDirRangeCount = 5,
  kDirDbcsRoot = 6,   // kind 4: trie page of the double-byte lead bytes
  kDirFromWidth = 7,  // bytes per from-UTF-8 page entry: 1 or 4
};

// Byte classes.
constexpr uint8_t kClassInvalid = 255;
// To-UTF-8 and trie sentinels.
constexpr uint16_t kUnmapped16 = 0xFFFF;
constexpr uint32_t kUnmapped = 0xFFFF;     // a well-formed character without mapping
constexpr uint32_t kBadByte = 0xFFFFFFFF;  // a byte that cannot continue a character
constexpr uint32_t kTriePageBytes = 256 * 4;
// A from-UTF-8 index entry counts in 4-byte units from the pages offset.
constexpr uint32_t kIndexUnit = 4;
// GB18030 four-byte characters: 126 x 10 x 126 x 10 linear positions.
constexpr uint32_t kGbLinearMax = 126u * 10u * 126u * 10u;

inline uint16_t get16(const unsigned char* p) { return static_cast<uint16_t>(p[0] | (p[1] << 8)); }
inline uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
inline void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}

}  // namespace ucvfmt

#endif  // QUARN_LIBICONV_UCV_FORMAT_H
