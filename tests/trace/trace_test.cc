// The trace writer: category mask table, message prefix, timestamps, the
// boxed dump, and the call-site macro.
#include <gtest/gtest.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <vector>

#include "src/libraries/libdebug/debug.h"
#include "tests/support/trace_capture.h"

namespace {

using quarn::test::TraceCapture;

// 2025-12-21 02:31:07 UTC: the 355th day of a common year.
time_t FixedClock() {
  // The month is counted from 0 and the year from 1900. December 21 follows 334 days in a common
  // year, so its zero-based day index is 354, the number the prefix shows. timegm reads the fields
  // as UTC, whatever the time zone of the machine.
  struct tm t = {};
  t.tm_year = 2025 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 21;
  t.tm_hour = 2;
  t.tm_min = 31;
  t.tm_sec = 7;
  return timegm(&t);
}

// 2024-12-31 23:59:59 UTC: the last day of a leap year, day index 365.
time_t LeapYearEndClock() {
  struct tm t = {};
  t.tm_year = 2024 - 1900;
  t.tm_mon = 11;
  t.tm_mday = 31;
  t.tm_hour = 23;
  t.tm_min = 59;
  t.tm_sec = 59;
  return timegm(&t);
}

std::string Tid() { return "T" + std::to_string(ldap_trace_thread_id()); }

// The mask, the clock and the timestamp switch outlive a single test, so TearDown resets them.
// SetUp leaves the mask alone; a test that expects messages sets its own.
class TraceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ldap_trace_set_clock_for_testing(FixedClock);
    ldap_trace_set_timestamps_for_testing(1);
  }
  void TearDown() override {
    ldap_trace_set_mask(0);
    ldap_trace_set_clock_for_testing(nullptr);
    ldap_trace_set_timestamps_for_testing(1);
  }
  TraceCapture capture_;
};

// One row of the expected category table. Codes step by 0x10000. A category is written when its
// bits and the mask share at least one bit, so XLATE with 0x0009 passes under either 0x0001 or
// 0x0008.
struct NamedCode {
  const char* name;
  uint32_t code;
  uint32_t bits;
};

// Every entry of the table, with the odd multi-bit entries.
const NamedCode kAllCodes[] = {
    {"FLOW", 0xC8010000u, 0x0001},  {"n1", 0xC8020000u, 0x0002},
    {"n2", 0xC8030000u, 0x0004},    {"IO", 0xC8040000u, 0x0008},
    {"XLATE", 0xC8050000u, 0x0009}, {"BER", 0xC8060000u, 0x0010},
    {"n6", 0xC8070000u, 0x0020},    {"n7", 0xC8080000u, 0x0040},
    {"n8", 0xC8090000u, 0x0080},    {"n9", 0xC80A0000u, 0x0100},
    {"n10", 0xC80B0000u, 0x0200},   {"n11", 0xC80C0000u, 0x0400},
    {"DN", 0xC80D0000u, 0x0800},    {"n13", 0xC80E0000u, 0x1000},
    {"n14", 0xC80F0000u, 0x2000},   {"REFERRAL", 0xC8100000u, 0x4000},
    {"ERROR", 0xC8110000u, 0x8000}, {"DUMP", 0xC8120000u, 0x9000},
    {"ALL", 0xC8130000u, 0xFFFF},
};

TEST_F(TraceTest, CategoryTableHasEveryEntryAndRefusesOtherCodes) {
  for (const NamedCode& c : kAllCodes) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ldap_trace_category_bits(c.code), c.bits);
  }
  EXPECT_EQ(ldap_trace_category_bits(LDAP_TRC_XLATE), 0x0009u);
  EXPECT_EQ(ldap_trace_category_bits(LDAP_TRC_DUMP), 0x9000u);
  // Past the last entry, below the first, and far away.
  for (uint32_t bad : {0xC8140000u, 0xC8000000u, 0u, 0xFFFF0000u, 0x00010000u}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ldap_trace_category_bits(bad), 0u);
  }
}

TEST_F(TraceTest, InvalidCodeWritesNothingEvenWithEveryBitSet) {
  ldap_trace_set_mask(0xFFFFFFFFu);
  EXPECT_EQ(ldap_trace(0xC8140000u, "never written %d\n", 1), 0xC8140000u);
  EXPECT_EQ(ldap_trace(0x12345678u, "never written %d\n", 2), 0x12345678u);
  EXPECT_EQ(capture_.Text(), "");
}

// Which of the named categories a mask lets through, checked on real output.
struct MaskCase {
  uint32_t mask;
  // Names must stand in the order of kAllCodes, because the test writes the categories in that
  // order and compares the whole text.
  std::vector<const char*> written;
};

TEST_F(TraceTest, MaskSelectsCategoriesByTheirTableBits) {
  const MaskCase cases[] = {
      // 0x0008: IO, and XLATE and ALL through their extra bits; not FLOW.
      {0x0008, {"IO", "XLATE", "ALL"}},
      // 0x1000: only the multi-bit DUMP and ALL contain the unnamed bit.
      {0x1000, {"n13", "DUMP", "ALL"}},
      {0x0001, {"FLOW", "XLATE", "ALL"}},
      {0x8000, {"ERROR", "DUMP", "ALL"}},
      {0x10000, {}},  // bits above the table select nothing
  };
  ldap_trace_set_timestamps_for_testing(0);
  for (const MaskCase& mc : cases) {
    SCOPED_TRACE(testing::Message() << "mask 0x" << std::hex << mc.mask);
    // A capture of its own for each mask keeps one case's lines out of the next comparison.
    TraceCapture capture;
    ldap_trace_set_mask(mc.mask);
    for (const NamedCode& c : kAllCodes) ldap_trace(c.code, "category %s\n", c.name);
    std::string expected;
    for (const char* name : mc.written) expected += Tid() + " category " + name + "\n";
    EXPECT_EQ(capture.Text(), expected);
  }
}

TEST_F(TraceTest, MessageCarriesTimestampAndThreadPrefix) {
  ldap_trace_set_mask(0xFFFF);
  EXPECT_EQ(ldap_trace(LDAP_TRC_FLOW, "ldap_init: defhost=%s, defport=%d\n", "h", 389),
            LDAP_TRC_FLOW);
  EXPECT_EQ(capture_.Text(), "354:02:31:07 " + Tid() + " ldap_init: defhost=h, defport=389\n");
}

TEST_F(TraceTest, TimestampPadsDayOfYearToThreeDigits) {
  ldap_trace_set_mask(1);
  ldap_trace_set_clock_for_testing(LeapYearEndClock);
  ldap_trace(LDAP_TRC_FLOW, "last day\n");
  // 184 seconds after the epoch is 00:03:04 on January 1, whose day index is 0 and is printed as
  // 000.
  ldap_trace_set_clock_for_testing([] { return static_cast<time_t>(3 * 60 + 4); });
  ldap_trace(LDAP_TRC_FLOW, "first day\n");
  EXPECT_EQ(capture_.Text(),
            "365:23:59:59 " + Tid() + " last day\n" + "000:00:03:04 " + Tid() + " first day\n");
}

TEST_F(TraceTest, WithoutTimestampsOnlyTheThreadPrefixIsWritten) {
  ldap_trace_set_mask(1);
  ldap_trace_set_timestamps_for_testing(0);
  ldap_trace(LDAP_TRC_FLOW, "ldap_open_conf_file()\n");
  EXPECT_EQ(capture_.Text(), Tid() + " ldap_open_conf_file()\n");
}

TEST_F(TraceTest, ShortFormatsContinueTheLineWithoutPrefix) {
  ldap_trace_set_mask(1);
  // The rule looks at the length of the format, not of the output.
  ldap_trace(LDAP_TRC_FLOW, "values:");
  // Three characters of format, so no prefix appears although the argument is long.
  ldap_trace(LDAP_TRC_FLOW, " %s", "a long argument that does not matter");
  ldap_trace(LDAP_TRC_FLOW, "%d,%d", 1, 2);  // exactly five characters
  ldap_trace(LDAP_TRC_FLOW, "\n");
  ldap_trace(LDAP_TRC_FLOW, "%d, %d\n", 3, 4);  // six characters: prefixed
  EXPECT_EQ(capture_.Text(), "354:02:31:07 " + Tid() +
                                 " values: a long argument that does not matter1,2\n" +
                                 "354:02:31:07 " + Tid() + " 3, 4\n");
}

TEST_F(TraceTest, NullFormatWritesNothing) {
  ldap_trace_set_mask(1);
  EXPECT_EQ(ldap_trace(LDAP_TRC_FLOW, nullptr), LDAP_TRC_FLOW);
  EXPECT_EQ(capture_.Text(), "");
}

TEST_F(TraceTest, ThreadIdIsTheKernelThreadId) {
  EXPECT_EQ(ldap_trace_thread_id(), static_cast<int>(syscall(SYS_gettid)));
}

// Counts calls of Counted, whose side effect makes the evaluation of a macro argument visible.
int g_evaluations = 0;
const char* Counted(const char* s) {
  ++g_evaluations;
  return s;
}

TEST_F(TraceTest, CallSiteMacroEvaluatesNoArgumentWhileTracingIsOff) {
  g_evaluations = 0;
  ldap_trace_set_mask(0);
  LDAP_TRACE(LDAP_TRC_FLOW, "value %s %s\n", Counted("a"), Counted("b"));
  // The category argument contains a counted call as well, so the macro must skip it along with
  // the format arguments.
  LDAP_TRACE(Counted("code") != nullptr ? LDAP_TRC_ERROR : 0, "x %d\n", 1);
  EXPECT_EQ(g_evaluations, 0);
  EXPECT_EQ(capture_.Text(), "");

  // On, the arguments are evaluated once each, even for a category the mask
  // then refuses (the macro tests only that tracing is on at all).
  ldap_trace_set_mask(0x8000);
  ldap_trace_set_timestamps_for_testing(0);
  // FLOW has no bit in 0x8000, so nothing is written, yet both arguments are evaluated and the
  // count reaches 2.
  LDAP_TRACE(LDAP_TRC_FLOW, "value %s %s\n", Counted("a"), Counted("b"));
  EXPECT_EQ(g_evaluations, 2);
  LDAP_TRACE(LDAP_TRC_ERROR, "Error - %s\n", Counted("c"));
  EXPECT_EQ(g_evaluations, 3);
  EXPECT_EQ(capture_.Text(), Tid() + " Error - c\n");
}

TEST_F(TraceTest, DumpGuardFollowsTheCategoryBits) {
  // DUMP has bits 0x9000 and shares 0x1000 with this mask, while ERROR is 0x8000 and shares none.
  // Below, XLATE passes 0x0008 through its second bit and FLOW does not.
  ldap_trace_set_mask(0x1000);
  EXPECT_TRUE(LDAP_TRACE_ON(LDAP_TRC_DUMP));
  EXPECT_FALSE(LDAP_TRACE_ON(LDAP_TRC_ERROR));
  ldap_trace_set_mask(0x0008);
  EXPECT_TRUE(LDAP_TRACE_ON(LDAP_TRC_XLATE));
  EXPECT_FALSE(LDAP_TRACE_ON(LDAP_TRC_FLOW));
  ldap_trace_set_mask(0);
  EXPECT_FALSE(LDAP_TRACE_ON(LDAP_TRC_ALL));
}

// ---- Dump layout ----

const std::string kBorder = "+" + std::string(57, '-') + "+";

// Only the low 32 bits of an address are shown, so the header keeps its width with 64-bit pointers
// too.
std::string Hex8(const void* p) {
  char buf[16];
  snprintf(buf, sizeof buf, "%08X",
           static_cast<unsigned>(reinterpret_cast<uintptr_t>(p) & 0xFFFFFFFFu));
  return buf;
}

// The text around the values takes 47 characters; with 8 address digits and 4 length digits the
// line is 59 wide, the same as the border.
std::string Header(const void* p, const char* length4) {
  return "|OSet| Address = " + Hex8(p) + "  Length = " + length4 + " |     ASCII      |";
}

std::string DumpOf(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) {
    // 57 characters inside two edge characters; this catches an expected line typed with the wrong
    // width.
    EXPECT_EQ(l.size(), 59u) << l;
    // Dump lines carry the thread id, a colon and a tab, and no timestamp even though the fixture
    // turns timestamps on.
    out += Tid() + ":\t" + l + "\n";
  }
  return out;
}

TEST_F(TraceTest, DumpOfTwentyBytesWithTitle) {
  // 20 bytes make one full row of 16 and a second row of 4. The short row has 8 hex digits and 27
  // blanks to fill the 35 columns of four groups and three gaps, then 12 blanks after its 4
  // characters.
  const unsigned char data[20] = {'0', '1', '2', '3', '4', '5', '6', '7',  '8', '9',
                                  'A', 'B', 'C', 'D', 'E', 'F', '^', 0x7F, ' ', '~'};
  ldap_trace_dump(data, 20, "BER");
  EXPECT_EQ(capture_.Text(),
            DumpOf({
                kBorder,
                "|" + std::string(27, ' ') + "BER" + std::string(27, ' ') + "|",
                kBorder,
                Header(data, "0014"),
                kBorder,
                "|0000|30313233 34353637 38394142 43444546|0123456789ABCDEF|",
                // '^' is shown as '.', like every byte outside 0x20-0x7E.
                "|0010|5E7F207E" + std::string(27, ' ') + "|.. ~" + std::string(12, ' ') + "|",
                kBorder,
            }));
}

TEST_F(TraceTest, DumpOfOneFullLineAndNonPrintableBytes) {
  unsigned char data[16];
  // The values 00 and 11 and everything from 88 up show as dots; 22 to 77 are the printable
  // characters "3DUfw.
  for (int i = 0; i < 16; ++i) data[i] = static_cast<unsigned char>(i * 17);  // 00 11 .. FF
  ldap_trace_dump(data, 16, nullptr);
  EXPECT_EQ(capture_.Text(), DumpOf({
                                 kBorder,
                                 Header(data, "0010"),
                                 kBorder,
                                 "|0000|00112233 44556677 8899AABB CCDDEEFF|..\"3DUfw........|",
                                 kBorder,
                             }));
}

TEST_F(TraceTest, DumpWithoutDataWritesOnlyTheHeaderBox) {
  // An empty title gives no title box. The length still shows as 0014, but a null pointer yields
  // no rows and no border after them.
  ldap_trace_dump(nullptr, 20, "");
  EXPECT_EQ(capture_.Text(), DumpOf({kBorder, Header(nullptr, "0014"), kBorder}));
}

TEST_F(TraceTest, DumpByteCountIsTheSignedLow16BitsOfTheLength) {
  // 17 bytes are enough because no case asks for more than two rows; the large lengths below
  // reduce to a negative count or to 1.
  const unsigned char data[17] = {'a', 'b', 'c', 'd', 'e', 'f', 'g', 'h', 'i',
                                  'j', 'k', 'l', 'm', 'n', 'o', 'p', 'q'};
  struct Case {
    long length;
    const char* shown;
    int data_lines;
  };
  // 0x18000 keeps 0x8000 in its low 16 bits, which is -32768 as a signed number and gives no rows.
  // 0x10001 keeps 1 and gives one row with a single byte.
  const Case cases[] = {
      {0, "0000", 0},       {-1, "FFFF", 0},      {0x8000, "8000", 0},
      {0x18000, "8000", 0}, {0x10001, "0001", 1}, {17, "0011", 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.length);
    TraceCapture capture;
    ldap_trace_dump(data, c.length, nullptr);
    std::vector<std::string> lines = {kBorder, Header(data, c.shown), kBorder};
    if (c.data_lines >= 1) {
      if (c.data_lines == 1)
        lines.push_back("|0000|61" + std::string(33, ' ') + "|a" + std::string(15, ' ') + "|");
      else
        lines.push_back("|0000|61626364 65666768 696A6B6C 6D6E6F70|abcdefghijklmnop|");
    }
    if (c.data_lines == 2)
      lines.push_back("|0010|71" + std::string(33, ' ') + "|q" + std::string(15, ' ') + "|");
    // The closing border belongs to the data rows; without rows the border under the header is the
    // last line.
    if (c.data_lines > 0) lines.push_back(kBorder);
    EXPECT_EQ(capture.Text(), DumpOf(lines));
  }
}

TEST_F(TraceTest, DumpTitleIsCentredAndCutToTheBox) {
  struct Case {
    std::string title;
    std::string line;
  };
  // Two different halves show which end is cut: 40 x and the first 17 y must remain.
  const std::string eighty = std::string(40, 'x') + std::string(40, 'y');
  const Case cases[] = {
      // Cut to its first 57 characters, filling the line.
      {eighty, "|" + eighty.substr(0, 57) + "|"},
      {std::string(57, 'z'), "|" + std::string(57, 'z') + "|"},
      // An odd remainder puts the extra blank on the right.
      {"AB", "|" + std::string(27, ' ') + "AB" + std::string(28, ' ') + "|"},
      {"ld dump: alloc_ber_with_options",
       "|" + std::string(13, ' ') + "ld dump: alloc_ber_with_options" + std::string(13, ' ') + "|"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.title);
    TraceCapture capture;
    ldap_trace_dump(nullptr, 0, c.title.c_str());
    EXPECT_EQ(capture.Text(), DumpOf({kBorder, c.line, kBorder, Header(nullptr, "0000"), kBorder}));
  }
}

TEST_F(TraceTest, DumpIsWrittenWhateverTheMask) {
  ldap_trace_set_mask(0);
  // 'Z' is 0x5A. The dump does not consult the mask itself, so LDAP_TRACE_ON is the test for a
  // call site that wants the dump to depend on it.
  const char byte = 'Z';
  ldap_trace_dump(&byte, 1, nullptr);
  EXPECT_NE(capture_.Text().find("|0000|5A "), std::string::npos);
}

// ---- Mask text of LDAP_DEBUG ----

TEST(TraceMaskText, ValidityAndConversion) {
  struct Case {
    const char* text;
    bool valid;
    uint32_t mask;
  };
  // -65536 wraps to 2^32 - 65536 = 0xFFFF0000. Decimal text wraps silently at 32 bits, while the
  // hexadecimal 0x123456789 is refused.
  const Case cases[] = {
      {"1", true, 1},
      {"32768", true, 0x8000},
      {"-1", true, 0xFFFFFFFFu},  // negative values set the high bits
      {"-", true, 0},             // a lone '-' is valid and means 0
      {"-65536", true, 0xFFFF0000u},
      {"007", true, 7},
      {"4294967296", true, 0},  // decimal arithmetic is modulo 2^32
      {"0x12", true, 0x12},     // hexadecimal masks are accepted
      {"0XfFfF", true, 0xFFFF},
      {"0xFFFFFFFF", true, 0xFFFFFFFFu},
      {"12a", false, 0},
      {"", false, 0},
      {" 1", false, 0},
      {"1 ", false, 0},
      {"+1", false, 0},
      {"--1", false, 0},
      {"1-", false, 0},
      {"0x", false, 0},
      {"0x1G", false, 0},
      {"0x123456789", false, 0},  // more than 32 bits
      {"-0x1", false, 0},
      {"x12", false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    // A start value that no case expects, so an untouched mask cannot be mistaken for a converted
    // 0.
    uint32_t mask = 0xDEADBEEF;
    EXPECT_EQ(ldap_trace_parse_mask(c.text, &mask), c.valid ? 1 : 0);
    EXPECT_EQ(mask, c.valid ? c.mask : 0xDEADBEEF) << "an invalid text leaves the mask alone";
  }
  uint32_t mask = 0;
  EXPECT_EQ(ldap_trace_parse_mask(nullptr, &mask), 0);
}

}  // namespace
