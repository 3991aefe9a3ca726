// Every generated table against the system iconv: each byte sequence of the
// code set converts to UTF-8 as iconv says, each code point converts back as
// iconv says; what iconv cannot convert becomes '?' and is counted.  Bytes
// below 0x80 of the ASCII-based code sets are ASCII whatever iconv says, and
// no other code point may come back as such a byte.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "tests/charset/charset_test_util.h"

namespace quarn::test {
namespace {

// The code sets the generator builds a table for.
using TableCase = ucvsrc::TableDef;
using ucvsrc::kTableDefs;

bool Ebcdic(int kind) { return kind == 4 || kind == 8; }

class Oracle : public ::testing::TestWithParam<TableCase> {
 protected:
  void SetUp() override {
    UseGeneratedTables();
    cv_ = ucv_open(GetParam().file);
    ASSERT_NE(cv_, nullptr) << GetParam().file;
  }
  void TearDown() override { ucv_close(cv_); }

  // One local character: ours against iconv's single code point.
  void CheckLocal(const std::string& seq, Iconv& to32) {
    std::optional<std::string> r = to32.Convert(seq);
    unsigned before = cv_->substitutions;
    std::string ours = ToUtf8(cv_, seq);
    unsigned counted = static_cast<uint16_t>(cv_->substitutions - before);
    if (r && r->size() == 4) {
      uint32_t cp = static_cast<unsigned char>((*r)[0]) |
                    (static_cast<unsigned char>((*r)[1]) << 8) |
                    (static_cast<unsigned char>((*r)[2]) << 16) |
                    (static_cast<uint32_t>(static_cast<unsigned char>((*r)[3])) << 24);
      ASSERT_EQ(Hex(ours), Hex(Utf8(cp))) << "bytes " << Hex(seq);
      ASSERT_EQ(counted, 0u) << "bytes " << Hex(seq);
      ++mapped_;
    } else if (!r) {
      ASSERT_FALSE(ours.empty()) << "bytes " << Hex(seq);
      ASSERT_EQ(ours[0], '?') << "bytes " << Hex(seq) << " gave " << Hex(ours);
      ASSERT_GE(counted, 1u) << "bytes " << Hex(seq);
    }
  }

  UcvConverter* cv_ = nullptr;
  long mapped_ = 0;
};

TEST_P(Oracle, EveryByteSequenceConvertsToUtf8AsIconvSays) {
  const TableCase& t = GetParam();
  EXPECT_EQ(cv_->kind, t.kind);
  Iconv to32("UTF-32LE", t.iconv_name);
  ASSERT_TRUE(to32.ok());
  auto b = [](int v) { return static_cast<char>(v); };
  for (int x = Ebcdic(t.kind) ? 0 : 0x80; x < 256; ++x) {
    if (t.kind == 4 && (x == 0x0E || x == 0x0F)) continue;
    CheckLocal(std::string(1, b(x)), to32);
  }
  if (t.kind == 2 || t.kind == 3 || t.kind == 10) {
    for (int x = 0x80; x < 256; ++x) {
      if (to32.Convert(std::string(1, b(x)))) continue;  // a character of its own
      for (int y = 0; y < 256; ++y) {
        if (t.kind == 10 && y >= 0x30 && y <= 0x39) continue;
        CheckLocal(std::string{b(x), b(y)}, to32);
      }
    }
  }
  if (t.kind == 4) {
    for (int x = 0x40; x < 0xFF; ++x) {
      for (int y = 0x40; y < 0xFF; ++y) CheckLocal(std::string{0x0E, b(x), b(y), 0x0F}, to32);
    }
  }
  if (std::string(t.file) == "EUCJP") {
    for (int x = 0xA1; x < 0xFF; ++x) {
      for (int y = 0xA1; y < 0xFF; ++y) CheckLocal(std::string{b(0x8F), b(x), b(y)}, to32);
    }
  }
  if (std::string(t.file) == "EUCTW") {
    for (int p = 0xA1; p <= 0xB0; ++p) {
      for (int x = 0xA1; x < 0xFF; ++x) {
        for (int y = 0xA1; y < 0xFF; ++y) {
          CheckLocal(std::string{b(0x8E), b(p), b(x), b(y)}, to32);
        }
      }
    }
  }
  if (t.kind == 10) {
    // Four-byte characters: every one of the BMP part, a grid of the rest.
    for (uint32_t linear = 0; linear < 126u * 10 * 126 * 10; linear += linear < 50400 ? 1 : 97) {
      CheckLocal(std::string{b(0x81 + linear / 12600), b(0x30 + (linear / 1260) % 10),
                             b(0x81 + (linear / 10) % 126), b(0x30 + linear % 10)},
                 to32);
    }
  }
  EXPECT_GT(mapped_, 40);
}

TEST_P(Oracle, EveryCodePointConvertsFromUtf8AsIconvSays) {
  const TableCase& t = GetParam();
  Iconv from32(t.iconv_name, "UTF-32LE");
  ASSERT_TRUE(from32.ok());
  std::string qmark = *from32.Convert(std::string("?\0\0\0", 4));
  long mapped = 0;
  auto check = [&](uint32_t cp) {
    std::string u32{static_cast<char>(cp), static_cast<char>(cp >> 8), static_cast<char>(cp >> 16),
                    static_cast<char>(cp >> 24)};
    std::optional<std::string> r = from32.Convert(u32);
    unsigned before = cv_->substitutions;
    std::string ours = FromUtf8(cv_, Utf8(cp));
    unsigned counted = static_cast<uint16_t>(cv_->substitutions - before);
    bool ascii_target = r && r->size() == 1 && static_cast<unsigned char>((*r)[0]) < 0x80;
    // iconv writes some precomposed characters of single-byte code sets as a
    // base letter and a combining mark; a single-byte table has no such
    // mapping.
    bool decomposed = (t.kind == 1 || t.kind == 8) && r && r->size() > 1;
    // U+FFFF is never converted; iconv drops some characters (the tags
    // from U+E0000) without a trace.
    bool never = cp == 0xFFFF || (r && r->empty());
    if (r && !(ascii_target && !Ebcdic(t.kind)) && !decomposed && !never) {
      ASSERT_EQ(Hex(ours), Hex(*r)) << "U+" << std::hex << cp;
      ASSERT_EQ(counted, 0u) << "U+" << std::hex << cp;
      ++mapped;
    } else {
      ASSERT_EQ(Hex(ours), Hex(qmark)) << "U+" << std::hex << cp;
      ASSERT_EQ(counted, 1u) << "U+" << std::hex << cp;
    }
  };
  for (uint32_t cp = Ebcdic(t.kind) ? 1 : 0x80; cp <= 0xFFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    check(cp);
  }
  bool supplementary = t.kind == 10 || std::string(t.file) == "EUCTW";
  for (uint32_t cp = 0x10000; cp <= 0x10FFFF; cp += supplementary ? 7 : 4099) check(cp);
  check(0x10FFFF);
  check(0x1F600);  // an emoji
  check(0x20000);  // CJK extension B
  EXPECT_GT(mapped, 40);
}

INSTANTIATE_TEST_SUITE_P(Tables, Oracle, ::testing::ValuesIn(kTableDefs),
                         [](const ::testing::TestParamInfo<TableCase>& i) {
                           return std::string(i.param.file);
                         });

}  // namespace
}  // namespace quarn::test
