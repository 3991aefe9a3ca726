// Code-page translation: the local code page and its sources, the slots and
// their reopening, the environment switches, Unicode mode, chunking, the
// public calls and the BER codec's use of them.  Every test case runs in a
// process of its own (CTest), so the process-wide state starts empty.
#include "src/libraries/liblber/xlate.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "lber.h"
#include "ldap.h"
#include "src/libraries/libcodepage/charset.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/operations/filter.h"
#include "tests/charset/charset_test_util.h"

namespace quarn::test {
namespace {

// Returns the code page part of the process-wide state and drops the locale. It is empty until a
// setter or a first translation has filled the state.
std::string Codepage() {
  char locale[128], codepage[128];
  ldap_xlate_state_for_testing(locale, sizeof locale, codepage, sizeof codepage);
  return codepage;
}

// xlate_local_to_utf8 / xlate_utf8_to_local over a copy of `in`.
int Translate(bool to_utf8, const std::string& in, std::string* out) {
  // The translators take the buffer by address, so after the call buf may point to another block;
  // whatever it points to is freed once, below. The extra byte keeps the allocation non-empty for
  // an empty text.
  char* buf = static_cast<char*>(malloc(in.size() + 1));
  memcpy(buf, in.data(), in.size());
  unsigned long len = in.size();
  int rc = to_utf8 ? xlate_local_to_utf8(&buf, &len, 1) : xlate_utf8_to_local(&buf, &len, 1);
  // On failure *out keeps its old value, so callers must look at the result code first.
  if (rc == 0) out->assign(buf, len);
  free(buf);
  return rc;
}
// Unlike the helper that takes a converter, this one depends on the process-wide state: the
// current locale, code page and environment switches decide the result. A failure is recorded but
// does not stop the test; the text returned is then empty.
std::string ToUtf8(const std::string& in) {
  std::string out;
  EXPECT_EQ(Translate(true, in, &out), 0);
  return out;
}
std::string ToLocal(const std::string& in) {
  std::string out;
  EXPECT_EQ(Translate(false, in, &out), 0);
  return out;
}

// Collects the trace in a temporary file.
class TraceCapture {
 public:
  // Every mask bit is set, so each trace class reaches the file. Only what happens after
  // construction is captured, which is why tests set the locale first and create the capture
  // afterwards.
  TraceCapture() : f_(tmpfile()) {
    ldap_trace_set_stream_for_testing(f_);
    ldap_trace_set_mask(0xFFFFFFFFu);
  }
  ~TraceCapture() {
    // Tracing is switched off and the stream detached before the file is closed, so that no later
    // trace line is written to a closed FILE.
    ldap_trace_set_mask(0);
    ldap_trace_set_stream_for_testing(nullptr);
    fclose(f_);
  }
  std::string Text() {
    fflush(f_);
    std::string s;
    rewind(f_);
    char b[4096];
    size_t n;
    while ((n = fread(b, 1, sizeof b, f_)) > 0) s.append(b, n);
    // Back to the end, so that further trace lines are appended after the ones just read. C also
    // requires a positioning call between reading and writing on the same stream.
    fseek(f_, 0, SEEK_END);
    return s;
  }
  // Counts from the start of the capture, not since the previous call, so expectations within one
  // test are running totals.
  int Count(const std::string& needle) {
    std::string t = Text();
    int n = 0;
    for (size_t p = t.find(needle); p != std::string::npos; p = t.find(needle, p + 1)) ++n;
    return n;
  }

 private:
  FILE* f_;
};

// The four variables are overridden with null as the fixture is constructed, before SetUp and
// before the test body, so settings of the calling shell do not leak in. A ScopedEnv inside a test
// overrides one of them for its own block.
class Xlate : public ::testing::Test {
 protected:
  void SetUp() override { UseGeneratedTables(); }
  ScopedEnv codepage_{"LDAP_CODEPAGE", nullptr};
  ScopedEnv unicode_{"LDAP_USE_UNICODE", nullptr};
  ScopedEnv backslash_{"LDAP_BACKSLASH", nullptr};
  ScopedEnv tis_codeset_{"TIS_CODESET", nullptr};
};

// The same word in both encodings: 7 bytes in UTF-8 and 6 in ISO-8859-1, since the u umlaut takes
// two bytes against one. The length checks below build on these numbers.
const std::string kMuellerUtf8 = "M\xC3\xBCller";
const std::string kMuellerLatin1 = "M\xFCller";

// Matching is by exact case: "BIG5" is rewritten but "Big5" passes through, and "ISO8859-1" loses
// its "ISO" while "iso8859-1" keeps it. Null and empty both give the default. The result is a heap
// string that the caller frees.
TEST_F(Xlate, CompliantCodepageNames) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {nullptr, "8859-1"},        {"", "8859-1"},          {"ISO8859-1", "8859-1"},
      {"ISO88591", "88591"},      {"ISO885915", "885915"}, {"cns11643", "zh_TW-euc"},
      {"BIG5", "zh_TW-big5"},     {"Big5", "Big5"},        {"EUCJP", "EUCJP"},
      {"iso8859-1", "iso8859-1"},
  };
  for (const Row& r : rows) {
    char* got = ldap_get_iconv_compliant_codepage(r.in);
    ASSERT_NE(got, nullptr);
    EXPECT_STREQ(got, r.out) << (r.in != nullptr ? r.in : "(null)");
    free(got);
  }
}

TEST_F(Xlate, CodepageOfTheLocale) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  EXPECT_EQ(Codepage(), "88591");  // ISO-8859-1, canonical ISO88591, without "ISO"
  EXPECT_EQ(ToUtf8(kMuellerLatin1), kMuellerUtf8);
  EXPECT_EQ(ToLocal(kMuellerUtf8), kMuellerLatin1);
}

TEST_F(Xlate, TheFirstTranslationSetsTheDefaultsFromTheEnvironment) {
  ScopedEnv all("LC_ALL", "de_DE");
  // This must come before any translation or setter: the check holds only while the state is still
  // untouched, and the ToUtf8 call on the next line fills it.
  EXPECT_EQ(Codepage(), "");
  EXPECT_EQ(ToUtf8(kMuellerLatin1), kMuellerUtf8);
  EXPECT_EQ(Codepage(), "88591");
}

TEST_F(Xlate, LdapCodepage) {
  ScopedEnv all("LC_ALL", "de_DE");
  {
    ScopedEnv cp("LDAP_CODEPAGE", "");  // ignored
    // A null argument makes the call work out the code page again from the environment and the
    // locale. Without it the change of LDAP_CODEPAGE in each block would not be picked up.
    ASSERT_EQ(ldap_set_iconv_codepage(nullptr), 0);
    EXPECT_EQ(Codepage(), "88591");
  }
  {
    ScopedEnv cp("LDAP_CODEPAGE", "SJIS");
    ASSERT_EQ(ldap_set_iconv_codepage(nullptr), 0);
    EXPECT_EQ(Codepage(), "SJIS");
    EXPECT_EQ(ToUtf8("\x93\xFA\x96\x7B"), "\xE6\x97\xA5\xE6\x9C\xAC");  // 日本
  }
  {
    // Used verbatim although no table has that name: the default converter
    // (the locale's code set here) serves it.
    ScopedEnv cp("LDAP_CODEPAGE", "NO-SUCH-PAGE");
    ASSERT_EQ(ldap_set_iconv_codepage(nullptr), 0);
    EXPECT_EQ(Codepage(), "NO-SUCH-PAGE");
    EXPECT_EQ(ToUtf8(kMuellerLatin1), kMuellerUtf8);
  }
}

TEST_F(Xlate, LocalCharsetTable) {
  ScopedEnv all("LC_ALL", "de_DE");
  struct Row {
    const char* charset;
    int rc;
    const char* codepage;
  } rows[] = {
      {"Shift-JIS", 0, "SJIS"},   {"ZOT-1252", 0, "1252"},         {"KSC", 0, "949"},
      {"GB18030", 0, "GB18030"},  {"ISO-8859-15", 0, "ISO885915"}, {"shift-jis", 89, "ISO885915"},
      {nullptr, 89, "ISO885915"},
  };
  // The rows share state and their order matters. The two refused rows, one in the wrong case and
  // one null, expect the code page left by "ISO-8859-15" just before them, which shows that a
  // refusal changes nothing.
  for (const Row& r : rows) {
    EXPECT_EQ(ldap_set_iconv_local_charset(r.charset), r.rc) << (r.charset ? r.charset : "null");
    EXPECT_EQ(Codepage(), r.codepage);
  }
  // In code page 1252 the byte 0x80 is the euro sign, which ISO-8859-15 has elsewhere, so the
  // result tells whether the converter really changed along with the name.
  ASSERT_EQ(ldap_set_iconv_local_charset("ZOT-1252"), 0);
  EXPECT_EQ(ToUtf8("\x80"), "\xE2\x82\xAC");
  // The environment wins over an explicit code page.
  ScopedEnv cp("LDAP_CODEPAGE", "SJIS");
  // The call still reports success although the environment overrides its argument, so a zero
  // result does not prove that the requested charset is in use.
  ASSERT_EQ(ldap_set_iconv_local_charset("GB18030"), 0);
  EXPECT_EQ(Codepage(), "SJIS");
}

// Both the stored locale name and the working converter must survive the refusal, so the state is
// read back and a translation is run as well.
TEST_F(Xlate, RefusedLocaleKeepsThePreviousOne) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  EXPECT_EQ(ldap_set_locale("xx_NOWHERE.none"), LDAP_LOCAL_ERROR);
  char locale[128], codepage[128];
  ldap_xlate_state_for_testing(locale, sizeof locale, codepage, sizeof codepage);
  EXPECT_STREQ(locale, "de_DE");
  EXPECT_EQ(ToUtf8(kMuellerLatin1), kMuellerUtf8);
}

struct LocaleCase {
  const char* locale;
  // Name under which the Iconv helper knows the same code set; it can differ from the code page,
  // as "ISO-8859-1" does from "88591".
  const char* iconv_name;
  const char* codepage;
  const char* text;  // UTF-8
};

class RealLocale : public Xlate, public ::testing::WithParamInterface<LocaleCase> {};

// The expected bytes come from the Iconv helper rather than from constants. The same pair of texts
// is then checked in both directions, so an error that cancels out in a round trip would still
// show.
TEST_P(RealLocale, TranslatesAsIconv) {
  const LocaleCase& c = GetParam();
  ASSERT_EQ(ldap_set_locale(c.locale), 0) << c.locale;
  EXPECT_EQ(Codepage(), c.codepage);
  Iconv to_local(c.iconv_name, "UTF-8");
  std::optional<std::string> expect = to_local.Convert(c.text);
  ASSERT_TRUE(expect);
  EXPECT_EQ(Hex(ToLocal(c.text)), Hex(*expect));
  EXPECT_EQ(Hex(ToUtf8(*expect)), Hex(c.text));
}

// The texts are chosen for their character lengths: the EUC-JP one has characters of one, two and
// three bytes, the GB18030 one has characters of one, two and four. The first literal is split
// before "e" because that letter would otherwise be taken as part of the hex escape.
INSTANTIATE_TEST_SUITE_P(
    Locales, RealLocale,
    ::testing::Values(LocaleCase{"de_DE", "ISO-8859-1", "88591",
                                 "M\xC3\xBCller, Stra\xC3\x9F"
                                 "e"},
                      LocaleCase{"de_DE@euro", "ISO-8859-15", "885915", "\xE2\x82\xAC 5"},
                      LocaleCase{"ja_JP.eucjp", "EUC-JP", "EUCJP",
                                 "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E \xEF\xBD\xB1 \xE4\xB8\x82"},
                      LocaleCase{
                          "zh_CN.gb18030", "GB18030", "GB18030",
                          "\xE4\xB8\xAD\xE6\x96\x87 \xC3\xA9 \xF0\x9F\x98\x80 \xF0\xA0\x80\x80"},
                      LocaleCase{"zh_CN.gbk", "GBK", "GBK", "\xE4\xB8\xAD\xE6\x96\x87"}),
    [](const ::testing::TestParamInfo<LocaleCase>& i) {
      std::string n;
      // Test names may hold only letters, digits and underscores, so "de_DE@euro" becomes
      // "de_DE_euro".
      for (const char* p = i.param.locale; *p; ++p) n += isalnum(*p) ? *p : '_';
      return n;
    });

TEST_F(Xlate, BackslashSpellings) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  struct Row {
    const char* value;
    bool marked;
  } rows[] = {{"YES", true}, {"yes", true}, {"Yes", false},
              {"1", false},  {"", false},   {nullptr, false}};
  for (const Row& r : rows) {
    ScopedEnv b("LDAP_BACKSLASH", r.value);
    ASSERT_EQ(ldap_set_iconv_codepage(nullptr), 0);  // reopen on the next use
    TraceCapture trace;
    EXPECT_EQ(ToUtf8("a\\b"), "a\\b");
    EXPECT_EQ(ToLocal("a\\b"), "a\\b");
    // The translated text is the same with and without the mark, so only the trace of the open
    // shows the switch. The mark is attached to the first name, the target, in both directions.
    // The capture starts anew in each row, so the counts cover that row's opens alone.
    EXPECT_EQ(trace.Count("iconv_open(UTF-8@path=yes,88591)"), r.marked ? 1 : 0)
        << (r.value ? r.value : "unset");
    EXPECT_EQ(trace.Count("iconv_open(88591@path=yes,UTF-8)"), r.marked ? 1 : 0);
    EXPECT_EQ(trace.Count("iconv_open(UTF-8,88591)"), r.marked ? 0 : 1);
  }
}

TEST_F(Xlate, UnicodeModeSpellings) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  struct Row {
    const char* value;
    bool on;
  } rows[] = {{"yes", true}, {"YES", true}, {"y", true}, {"Yellow", true},
              {"n", false},  {"1", false},  {"", false}, {nullptr, false}};
  // Nothing is reopened between the rows, unlike in the backslash test: the switch takes effect on
  // the next call. Only the first letter counts, in either case, so "Yellow" turns the mode on and
  // "1" does not.
  for (const Row& r : rows) {
    ScopedEnv u("LDAP_USE_UNICODE", r.value);
    // Only Unicode mode refuses a continuation byte in lead position.
    char out[16];
    // The room is set again for each row because the call replaces it with what is left. The input
    // literal is split after \x80, since "a" and "b" are hex digits and would be read into the
    // escape.
    unsigned long in_len = 3, room = sizeof out;
    EXPECT_EQ(ldap_xlate_utf8_to_local("\x80"
                                       "ab",
                                       &in_len, out, &room),
              r.on ? LDAP_DECODING_ERROR : 0)
        << (r.value ? r.value : "unset");
  }
}

TEST_F(Xlate, UnicodeModeGivesTheSameTextsBothWays) {
  ScopedEnv cp("LDAP_CODEPAGE", "GB18030");
  const std::string utf8 = "\xE4\xB8\xAD \xC3\xA9 \xF0\x9F\x98\x80 x";
  // Made with Unicode mode still off, this is the reference for the same translations with the
  // mode on. The trace counts further down prove that the other route was really taken, once per
  // direction, since equal texts alone could not.
  std::string local = ToLocal(utf8);
  ASSERT_EQ(ToUtf8(local), utf8);
  ScopedEnv u("LDAP_USE_UNICODE", "yes");
  TraceCapture trace;
  EXPECT_EQ(Hex(ToLocal(utf8)), Hex(local));
  EXPECT_EQ(Hex(ToUtf8(local)), Hex(utf8));
  EXPECT_EQ(trace.Count("utf8_transform_then_translate()"), 1);
  EXPECT_EQ(trace.Count("calling convert_UniCodetoUTF8()"), 1);
}

TEST_F(Xlate, UnicodeUnitsOfThePublicCalls) {
  ScopedEnv cp("LDAP_CODEPAGE", "GB18030");
  const std::string local = "A\xD6\xD0\x94\x39\xFC\x36";  // A 中 U+1F600
  char out[32];
  unsigned long in_len = local.size(), room = sizeof out;
  ASSERT_EQ(ldap_xlate_local_to_unicode(local.data(), &in_len, out, &room), 0);
  // The units are UTF-16, high byte first and without a byte order mark. U+1F600 becomes a
  // surrogate pair: less 0x10000 it is 0xF600, whose upper ten bits 0x3D give D83D and whose lower
  // ten bits 0x200 give DE00. Room falls from 32 to 24, so 8 bytes were written.
  EXPECT_EQ(Hex(std::string(out, sizeof out - room)), "00 41 4E 2D D8 3D DE 00");
  // Copied out first, because the next call writes its result into the same array.
  std::string units(out, sizeof out - room);
  in_len = units.size();
  room = sizeof out;
  ASSERT_EQ(ldap_xlate_unicode_to_local(units.data(), &in_len, out, &room), 0);
  EXPECT_EQ(Hex(std::string(out, sizeof out - room)), Hex(local));
}

TEST_F(Xlate, PublicCallsCheckTheirArguments) {
  char out[8];
  unsigned long len = 1, room = sizeof out;
  using Fn = int (*)(const char*, unsigned long*, char*, unsigned long*);
  for (Fn f : {ldap_xlate_local_to_utf8, ldap_xlate_utf8_to_local, ldap_xlate_local_to_unicode,
               ldap_xlate_unicode_to_local}) {
    EXPECT_EQ(f(nullptr, &len, out, &room), LDAP_PARAM_ERROR);
    EXPECT_EQ(f("a", nullptr, out, &room), LDAP_PARAM_ERROR);
    EXPECT_EQ(f("a", &len, nullptr, &room), LDAP_PARAM_ERROR);
    EXPECT_EQ(f("a", &len, out, nullptr), LDAP_PARAM_ERROR);
    // An empty input is no error as long as all four pointers are set; nothing is written and the
    // room stays as it was.
    unsigned long zero = 0;
    room = sizeof out;
    EXPECT_EQ(f("", &zero, out, &room), 0);
    EXPECT_EQ(room, sizeof out);
  }
}

TEST_F(Xlate, ATranslationThatDoesNotFitTheCallersBufferFails) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  char out[8];
  // The whole result needs 7 bytes. With room for 3 the call fails but leaves the part that fitted
  // in the buffer, so callers must not take written bytes as a sign of success.
  unsigned long in_len = kMuellerLatin1.size(), room = 3;
  EXPECT_EQ(ldap_xlate_local_to_utf8(kMuellerLatin1.data(), &in_len, out, &room), LDAP_XLATE_E2BIG);
  EXPECT_EQ(room, 0u);  // "M" and the two bytes of the u umlaut were written
  EXPECT_EQ(std::string(out, 3), "M\xC3\xBC");
  // Exactly the size of the result, so no space is needed for a terminator. in_len is not set
  // again: using up all 7 bytes also shows that the failed call left it at 6.
  room = 7;
  EXPECT_EQ(ldap_xlate_local_to_utf8(kMuellerLatin1.data(), &in_len, out, &room), 0);
  EXPECT_EQ(room, 0u);
}

TEST_F(Xlate, ZeroLengthTexts) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  // Starts non-empty so that the comparison fails if the translation does not deliver an empty
  // result.
  std::string out = "x";
  EXPECT_EQ(Translate(true, "", &out), 0);
  EXPECT_EQ(out, "");
  EXPECT_EQ(Translate(false, "", &out), 0);
  EXPECT_EQ(out, "");
}

TEST_F(Xlate, ConvertersAreReusedUntilTheLocaleChanges) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  TraceCapture trace;
  ToUtf8("a");
  ToUtf8("b");
  ToLocal("c");
  EXPECT_EQ(trace.Count("iconv_open("), 2);  // one per direction
  ASSERT_EQ(ldap_set_locale("zh_CN.gb18030"), 0);
  EXPECT_EQ(Codepage(), "GB18030");
  EXPECT_EQ(Hex(ToLocal("\xE4\xB8\xAD")), "D6 D0");
  // Only the direction used since the locale change is opened again: two opens before, one now.
  // The converter to UTF-8 would be replaced on its own next use.
  EXPECT_EQ(trace.Count("iconv_open("), 3);
  EXPECT_EQ(trace.Count("iconv_open(GB18030,UTF-8)"), 1);
  ToLocal("d");
  EXPECT_EQ(trace.Count("iconv_open("), 3);
}

TEST_F(Xlate, TraceLinesOfTheStringTranslators) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  TraceCapture trace;
  ToUtf8(kMuellerLatin1);
  EXPECT_EQ(trace.Count("xlate_local_to_utf8() locale: de_DE\tcodeset: 88591\n"), 1);
  EXPECT_EQ(trace.Count("xlate_local_to_utf8 input data ( before ):"), 1);
  EXPECT_EQ(trace.Count("xlate_local_to_utf8 input data ( after ):"), 1);
  char out[16];
  unsigned long in_len = 1, room = sizeof out;
  ASSERT_EQ(ldap_xlate_utf8_to_local("a", &in_len, out, &room), 0);
  // The public call logs under its own name, not under that of the string translator, so the two
  // sets of trace lines can be counted apart.
  EXPECT_EQ(trace.Count("ldap_xlate_utf8_to_local() locale: de_DE\tcodeset: 88591\n"), 1);
  EXPECT_EQ(trace.Count("ldap_xlate_utf8_to_local input data ( after ):"), 1);
}

// ---- Chunks ------------------------------------------------------------------

struct ChunkCase {
  const char* codepage;
  const char* iconv_name;
  const char* character;  // one local character, repeated across the boundary
  const char* prefix;     // what comes first (a shift byte), or ""
};

class Chunks : public Xlate, public ::testing::WithParamInterface<ChunkCase> {};

// Texts of a little over 2000 bytes, the boundary falling at every offset
// inside a multi-byte character, both ways.
TEST_P(Chunks, ResultEqualsTheWholeText) {
  const ChunkCase& c = GetParam();
  ScopedEnv cp("LDAP_CODEPAGE", c.codepage);
  Iconv to_utf8("UTF-8", c.iconv_name);
  Iconv to_local(c.iconv_name, "UTF-8");
  // Four pads cover each offset in characters of up to four bytes. With a four-byte character,
  // byte 2000 lies 10, 9, 8 and 7 bytes after the padding, which is offset 2, 1, 0 and 3 within a
  // character. Texts with a shift prefix get no padding; their two-byte characters start at odd
  // positions, so byte 2000 is always a second byte.
  for (int pad = 0; pad < 4; ++pad) {
    std::string local = std::string(c.prefix);
    while (local.size() < 1990 + static_cast<size_t>(pad) && c.prefix[0] == '\0') local += 'a';
    while (local.size() < 4100) local += c.character;
    // Closes the double-byte part, so that the text ends in the single-byte state.
    if (c.prefix[0] != '\0') local += '\x0F';
    SCOPED_TRACE(pad);
    std::optional<std::string> utf8 = to_utf8.Convert(local);
    ASSERT_TRUE(utf8);
    EXPECT_EQ(ToUtf8(local), *utf8);
    // From UTF-8: the UTF-8 text shifted by `pad` ASCII bytes.
    std::string shifted = std::string(static_cast<size_t>(pad), 'b') + *utf8;
    // For the stateful code page the leading ASCII bytes come before the opening shift, so the
    // reference must be converted afresh instead of reusing the local text.
    std::optional<std::string> back = to_local.Convert(shifted);
    ASSERT_TRUE(back);
    // Compared as a bool, so a failure does not print two texts of several thousand bytes.
    EXPECT_EQ(ToLocal(shifted) == *back, true);
  }
}

INSTANTIATE_TEST_SUITE_P(Kinds, Chunks,
                         ::testing::Values(ChunkCase{"1252", "CP1252", "\x80", ""},
                                           ChunkCase{"SJIS", "SJIS", "\x93\xFA", ""},
                                           ChunkCase{"EUCJP", "EUC-JP", "\x8F\xB0\xA1", ""},
                                           ChunkCase{"GB18030", "GB18030", "\x81\x30\x81\x30", ""},
                                           ChunkCase{"GB18030", "GB18030", "\x94\x39\xFC\x36", ""},
                                           ChunkCase{"IBM939", "IBM939", "\x45\x41", "\x0E"}),
                         [](const ::testing::TestParamInfo<ChunkCase>& i) {
                           // The two GB18030 cases share a code page and need different names,
                           // which must be unique within the suite. They are told apart by
                           // position: a case inserted before them shifts the index and would name
                           // both "GB18030_sip".
                           return std::string(i.param.iconv_name == std::string("GB18030")
                                                  ? (i.index == 3 ? "GB18030_bmp" : "GB18030_sip")
                                                  : i.param.codepage);
                         });

// ---- The BER codec -------------------------------------------------------------

std::string Flat(BerElement* ber) {
  // Copies by length, since the encoding contains zero bytes, and frees the flattened copy. The
  // element itself stays with the caller.
  struct berval* bv = nullptr;
  EXPECT_EQ(ber_flatten(ber, &bv), 0);
  std::string s(bv->bv_val, bv->bv_len);
  ber_bvfree(bv);
  return s;
}

TEST_F(Xlate, BerCodecTranslatesInVersion3Only) {
  ASSERT_EQ(ldap_set_locale("de_DE"), 0);
  int utf8 = 0;
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    BerElement* ber = ber_alloc_with_session_options(LBER_USE_DER, utf8, version);
    ASSERT_NE(ber, nullptr);
    ASSERT_GE(ber_printf(ber, "{ss}", kMuellerLatin1.c_str(), ""), 0);
    std::string wire = Flat(ber);
    const std::string& value = version == 3 ? kMuellerUtf8 : kMuellerLatin1;
    EXPECT_EQ(Hex(wire), Hex(std::string("\x30") + static_cast<char>(value.size() + 4) + "\x04" +
                             static_cast<char>(value.size()) + value + std::string("\x04\x00", 2)));
    ber_free(ber, 1);

    // And back.
    struct berval bv = {static_cast<ber_len_t>(wire.size()), const_cast<char*>(wire.data())};
    BerElement* in = ber_init(&bv);
    ASSERT_NE(in, nullptr);
    ber_set_session_options(in, 0, utf8, version);
    char* a = nullptr;
    char* b = nullptr;
    ASSERT_NE(ber_scanf(in, "{aa}", &a, &b), LBER_ERROR);
    EXPECT_EQ(a, kMuellerLatin1);
    EXPECT_STREQ(b, "");
    free(a);
    free(b);
    ber_free(in, 1);
  }
}

TEST_F(Xlate, FiltersAreTranslatedInEveryVersionBeforeTheyAreParsed) {
  ScopedEnv cp("LDAP_CODEPAGE", "SJIS");
  int utf8 = 0;
  // 0x95 0x5C is one Shift-JIS character (U+8868) whose trail byte is '\'.
  const char* filter = "(cn=\x95\x5C)";
  for (int version : {2, 3}) {
    SCOPED_TRACE(version);
    BerElement* ber = ber_alloc_with_session_options(LBER_USE_DER, utf8, version);
    ASSERT_EQ(put_filter(ber, filter, 0), 0);
    std::string wire = Flat(ber);
    EXPECT_NE(wire.find("\xE8\xA1\xA8"), std::string::npos) << Hex(wire);
    ber_free(ber, 1);
  }
}

}  // namespace
}  // namespace quarn::test
