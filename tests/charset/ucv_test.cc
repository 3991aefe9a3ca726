// The converters' own rules: names, the aliases file, link files, damaged
// table files, rooms, NUL-terminated input, malformed UTF-8, characters
// above U+FFFF and the shift states of the stateful kind.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libiconv/ucv-format.h"
#include "tests/charset/charset_test_util.h"

namespace quarn::test {
namespace {

using Bytes = std::vector<unsigned char>;

std::string TablePath(const std::string& name) { return std::string(kTisDir) + "/codeset/" + name; }

Bytes ReadFile(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(f), {});
}

void WriteFile(const std::string& path, const void* data, size_t n) {
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(n));
}
void WriteFile(const std::string& path, const std::string& s) {
  WriteFile(path, s.data(), s.size());
}

// A private TISDIR with a codeset/ folder, removed afterwards.
class TempTis {
 public:
  TempTis() {
    char tmpl[] = "/tmp/quarn-ucv-XXXXXX";
    dir_ = mkdtemp(tmpl);
    mkdir((dir_ + "/codeset").c_str(), 0755);
    env_ = std::make_unique<ScopedEnv>("TISDIR", dir_.c_str());
  }
  ~TempTis() {
    env_.reset();
    std::string cmd = "rm -rf '" + dir_ + "'";
    if (std::system(cmd.c_str()) != 0) std::fprintf(stderr, "cannot remove %s\n", dir_.c_str());
  }
  std::string codeset(const std::string& name) const { return dir_ + "/codeset/" + name; }
  std::string dir() const { return dir_; }

 private:
  std::string dir_;
  std::unique_ptr<ScopedEnv> env_;
};

std::string Canonical(const char* name) {
  char out[UCV_MAX_NAME + 1];
  EXPECT_EQ(ucv_canonical_name(name, out, sizeof out), 0);
  return out;
}

TEST(UcvNames, CanonicalFormBeforeAndAfterTheAliasesFile) {
  struct Row {
    const char* name;
    const char* bare;     // without an aliases file
    const char* aliased;  // with the generated aliases file
  };
  const Row rows[] = {
      {"zot-850", "850", "CP850"},
      {"ZOT850", "850", "CP850"},
      {"850", "850", "CP850"},
      {"iso-8859-1", "ISO88591", "ISO88591"},
      {"ISO8859-1", "ISO88591", "ISO88591"},
      {"8859-1", "88591", "ISO88591"},
      {"latin1", "LATIN1", "ISO88591"},
      {"windows-1252", "WINDOWS1252", "CP1252"},
      {"Shift_JIS", "SHIFTJIS", "SJIS"},
      {"SJIS", "SJIS", "SJIS"},
      {"euc-jp", "EUCJP", "EUCJP"},
      {"utf-8", "UTF8", "UTF8"},
      {"zh_TW-big5", "ZHTWBIG5", "BIG5"},
      {"", "", ""},
  };
  {
    ScopedEnv tis("TISDIR", nullptr);
    for (const Row& r : rows) EXPECT_EQ(Canonical(r.name), r.bare) << r.name;
  }
  ScopedEnv tis("TISDIR", kTisDir);
  for (const Row& r : rows) EXPECT_EQ(Canonical(r.name), r.aliased) << r.name;

  char small[4];
  EXPECT_EQ(ucv_canonical_name("windows-1252", small, sizeof small), 0);
  EXPECT_STREQ(small, "CP1");  // cut to the result size
  EXPECT_EQ(ucv_canonical_name("x", small, 0), 1);
}

TEST(UcvNames, OsNamesTheEnvironmentsCodeSet) {
  ScopedEnv tis("TISDIR", nullptr);
  ScopedEnv all("LC_ALL", "de_DE");
  for (const char* n : {"OS", "os", "DOS", "WIN"}) EXPECT_EQ(Canonical(n), "ISO88591") << n;
  char out[33];
  ASSERT_EQ(ucv_os_codeset(out, sizeof out), 0);
  EXPECT_STREQ(out, "ISO88591");
}

TEST(UcvAliases, FirstFileFoundAndFirstLineWins) {
  TempTis tis;
  // TISDIR/codeset/aliases is read before TISDIR/aliases.
  WriteFile(tis.codeset("aliases"),
            "# comment line: COMMENTED X\n"
            "COMMENTED Y\n"
            "\n"
            "ONLYWORD\n"
            "FOO BAR\n"
            "FOO BAZ\n" +
                std::string(200, 'L') + " LONG\n" + std::string(128, 'M') + " CUT\n");
  WriteFile(tis.dir() + "/aliases", "FOO OTHER\nOUTER INNER\n");
  EXPECT_EQ(Canonical("foo"), "BAR");
  EXPECT_EQ(Canonical("commented"), "Y");
  EXPECT_EQ(Canonical("onlyword"), "ONLYWORD");
  EXPECT_EQ(Canonical("outer"), "OUTER");  // the second file is not read
  EXPECT_EQ(Canonical(std::string(200, 'L').c_str()).size(), UCV_MAX_NAME);  // no match
  unlink(tis.codeset("aliases").c_str());
  EXPECT_EQ(Canonical("outer"), "INNER");
  EXPECT_EQ(Canonical("foo"), "OTHER");
}

TEST(UcvOpen, BuiltInsAndTables) {
  UseGeneratedTables();
  UcvConverter* utf8 = ucv_open("utf-8");
  ASSERT_NE(utf8, nullptr);
  EXPECT_EQ(utf8->kind, UCV_KIND_UTF8);
  EXPECT_EQ(ucv_open("UTF8"), utf8);
  ucv_close(utf8);  // ignored
  EXPECT_EQ(ucv_open("no such code set"), nullptr);
  UcvConverter* l1 = ucv_open("latin1");
  ASSERT_NE(l1, nullptr);
  EXPECT_STREQ(l1->name, "ISO88591");
  EXPECT_EQ(l1->kind, UCV_KIND_SBCS);
  EXPECT_EQ(l1->marker, 1);
  EXPECT_EQ(l1->table_size, ReadFile(TablePath("ISO88591")).size());
  ucv_close(l1);
  // A name holding '/' is a path as given.
  UcvConverter* byPath = ucv_open(TablePath("CP1252").c_str());
  ASSERT_NE(byPath, nullptr);
  EXPECT_STREQ(byPath->name, "CP1252");
  ucv_close(byPath);
  // The variant 0x1100 makes a table kind 8, whatever its kind field says.
  UcvConverter* ebcdic = ucv_open("IBM037");
  ASSERT_NE(ebcdic, nullptr);
  EXPECT_EQ(ebcdic->kind, UCV_KIND_EBCDIC);
  ucv_close(ebcdic);
}

TEST(UcvOpen, LinkFilesAreFollowedUpToFiveFiles) {
  TempTis tis;
  Bytes table = ReadFile(TablePath("ISO88591"));
  WriteFile(tis.codeset("REAL"), table.data(), table.size());
  // L1 -> L2 -> L3 -> L4 -> REAL: five files read.
  WriteFile(tis.codeset("L4"), " REAL\r\n");
  WriteFile(tis.codeset("L3"), "L4");
  WriteFile(tis.codeset("L2"), "L\t3\n");  // blanks and controls are dropped
  WriteFile(tis.codeset("L1"), "L2\n");
  WriteFile(tis.codeset("L0"), "L1\n");  // six files: too many
  WriteFile(tis.codeset("LOOP"), "LOOP\n");
  WriteFile(tis.codeset("UP"), "../codeset/REAL\n");
  WriteFile(tis.codeset("EMPTY"), "");
  WriteFile(tis.codeset("DANGLING"), "NOWHERE\n");
  for (const char* ok : {"REAL", "L4", "L1"}) {
    UcvConverter* cv = ucv_open(ok);
    EXPECT_NE(cv, nullptr) << ok;
    if (cv != nullptr) {
      EXPECT_STREQ(cv->name, "ISO88591") << ok;
    }
    ucv_close(cv);
  }
  for (const char* bad : {"L0", "LOOP", "UP", "EMPTY", "DANGLING"}) {
    EXPECT_EQ(ucv_open(bad), nullptr) << bad;
  }
  // A directory that fails hands the search to the next one: TISDIR itself.
  WriteFile(tis.dir() + "/L0", table.data(), table.size());
  UcvConverter* cv = ucv_open("L0");
  EXPECT_NE(cv, nullptr);
  ucv_close(cv);
}

// ---- Damaged table files ---------------------------------------------------

using ucvfmt::put16;
using ucvfmt::put32;

struct Damage {
  const char* table;
  const char* note;
  std::function<void(Bytes&)> apply;
};

uint32_t Dir(const Bytes& t, int entry) {
  return ucvfmt::get32(t.data() + ucvfmt::kDirectory + 4 * entry);
}

const std::vector<Damage>& Damages() {
  using namespace ucvfmt;
  static const std::vector<Damage> d = {
      {"ISO88591", "cut inside the fixed part", [](Bytes& t) { t.resize(kFixedSize - 1); }},
      {"ISO88591", "no signature", [](Bytes& t) { t[kSignature] = 'x'; }},
      {"ISO88591", "cut inside the pages", [](Bytes& t) { t.resize(t.size() - 1); }},
      {"ISO88591", "pages offset past the end",
       [](Bytes& t) { put32(t.data() + kPagesOffset, static_cast<uint32_t>(t.size())); }},
      {"ISO88591", "huge pages offset",
       [](Bytes& t) { put32(t.data() + kPagesOffset, 0xFFFFFFF0u); }},
      {"ISO88591", "page index out of range",
       [](Bytes& t) { put16(t.data() + kFromIndex + 2 * 0x20, 0xFFFF); }},
      {"ISO88591", "surrogate in the byte table",
       [](Bytes& t) { put16(t.data() + kToTable + 2 * 0xE9, 0xD800); }},
      {"SJIS", "trie pages past the end",
       [](Bytes& t) { put32(t.data() + kDirectory + 4 * kDirTriePages, 0x7FFFFFFF); }},
      {"SJIS", "cut inside the trie", [](Bytes& t) { t.resize(Dir(t, kDirTrieOffset) + 100); }},
      {"SJIS", "lead page out of range",
       [](Bytes& t) {
         put16(t.data() + kToTable + 2 * 0x82, static_cast<uint16_t>(Dir(t, kDirTriePages)));
       }},
      {"SJIS", "bad byte class", [](Bytes& t) { t[kClasses + 0x82] = 3; }},
      {"SJIS", "entries not 4 bytes wide",
       [](Bytes& t) { put32(t.data() + kDirectory + 4 * kDirFromWidth, 1); }},
      {"SJIS", "code point beyond U+10FFFF in the trie",
       [](Bytes& t) {
         put32(t.data() + Dir(t, kDirTrieOffset) + kTriePageBytes + 4 * 0x40, 0x110000);
       }},
      {"EUCTW", "supplementary table past the end",
       [](Bytes& t) { put32(t.data() + kDirectory + 4 * kDirSuppCount, 0x10000000); }},
      {"EUCTW", "supplementary table unsorted",
       [](Bytes& t) {
         uint32_t off = Dir(t, kDirSuppOffset);
         put32(t.data() + off + 8, 0x10000);  // the second entry below the first
       }},
      {"GB18030", "ranges past the end",
       [](Bytes& t) { put32(t.data() + kDirectory + 4 * kDirRangeCount, 0x1000000); }},
      {"GB18030", "range beyond the four-byte space",
       [](Bytes& t) {
         uint32_t off = Dir(t, kDirRangeOffset) + 12 * (Dir(t, kDirRangeCount) - 1);
         put32(t.data() + off + 8, 0x200000);
       }},
      {"GB18030", "ranges overlapping",
       [](Bytes& t) {
         uint32_t off = Dir(t, kDirRangeOffset) + 12;
         put32(t.data() + off, 0);
       }},
      {"IBM939", "double-byte root out of range",
       [](Bytes& t) { put32(t.data() + kDirectory + 4 * kDirDbcsRoot, 0); }},
  };
  return d;
}

TEST(UcvTables, DamagedFilesAreNotLoaded) {
  TempTis tis;
  for (const Damage& d : Damages()) {
    SCOPED_TRACE(std::string(d.table) + ": " + d.note);
    Bytes t = ReadFile(TablePath(d.table));
    ASSERT_GT(t.size(), ucvfmt::kFixedSize);
    // The intact file loads.
    WriteFile(tis.codeset("T"), t.data(), t.size());
    UcvConverter* cv = ucv_open("T");
    ASSERT_NE(cv, nullptr);
    ucv_close(cv);
    d.apply(t);
    int kind = ucvfmt::get16(t.data() + ucvfmt::kVariant) == ucvfmt::kVariantEbcdic
                   ? 8
                   : (t.size() > ucvfmt::kKind + 1 ? ucvfmt::get16(t.data() + ucvfmt::kKind) : 0);
    const char* why = nullptr;
    EXPECT_NE(ucv_check_table(t.data(), t.size(), kind, &why), 0);
    WriteFile(tis.codeset("T"), t.data(), t.size());
    // The trace says why the table was refused.
    FILE* trace = tmpfile();
    ldap_trace_set_stream_for_testing(trace);
    ldap_trace_set_mask(0xFFFFFFFFu);
    EXPECT_EQ(ucv_open("T"), nullptr);
    ldap_trace_set_mask(0);
    ldap_trace_set_stream_for_testing(nullptr);
    rewind(trace);
    char line[512] = {};
    std::string text;
    while (fgets(line, sizeof line, trace) != nullptr) text += line;
    fclose(trace);
    // A file without the fixed part or the signature is read as a link
    // (which names no table here); the others are refused with a reason.
    bool link = t.size() < ucvfmt::kFixedSize || t[ucvfmt::kSignature] != 'u';
    if (!link) {
      EXPECT_NE(text.find("ucv: table T not loaded: "), std::string::npos) << text;
    }
  }
}

// ---- Conversions -----------------------------------------------------------

class Conv : public ::testing::Test {
 protected:
  void SetUp() override { UseGeneratedTables(); }
  UcvConverter* Open(const char* name) {
    UcvConverter* cv = ucv_open(name);
    EXPECT_NE(cv, nullptr) << name;
    owned_.push_back(cv);
    return cv;
  }
  void TearDown() override {
    for (UcvConverter* cv : owned_) ucv_close(cv);
  }
  std::vector<UcvConverter*> owned_;
};

TEST_F(Conv, ACharacterThatDoesNotFitIsNotWritten) {
  UcvConverter* cp1252 = Open("CP1252");
  char out[8] = {};
  // The euro sign needs three bytes of UTF-8.
  EXPECT_EQ(ucv_to_utf8(cp1252, "\x80", 1, out, 2), 0);
  EXPECT_EQ(ucv_to_utf8(cp1252, "a\x80", 2, out, 3), 1);
  EXPECT_EQ(ucv_to_utf8(cp1252, "\x80", 1, out, 3), 3);
  EXPECT_EQ(ucv_to_utf8(cp1252, "\x80", 1, out, 0), 0);
  EXPECT_EQ(ucv_from_utf8(cp1252, "\xE2\x82\xAC", 3, out, 0), 0);
  EXPECT_EQ(cp1252->substitutions, 0);
}

TEST_F(Conv, NulTerminatedInputGetsANulTerminatedOutput) {
  UcvConverter* l1 = Open("ISO88591");
  char out[8];
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(ucv_to_utf8(l1, "a\xE9", -1, out, sizeof out), 4);
  EXPECT_EQ(std::string(out, 4), std::string("a\xC3\xA9\0", 4));
  // One byte of room is kept for the terminator.
  std::memset(out, 'x', sizeof out);
  EXPECT_EQ(ucv_to_utf8(l1, "a\xE9", -1, out, 3), 2);
  EXPECT_EQ(std::string(out, 2), std::string("a\0", 2));
  EXPECT_EQ(ucv_from_utf8(l1, "a\xC3\xA9", -1, out, sizeof out), 3);
  EXPECT_EQ(std::string(out, 3), std::string("a\xE9\0", 3));
}

TEST_F(Conv, MalformedUtf8BecomesQuestionMarks) {
  struct Row {
    const char* in;
    const char* out;  // in ISO-8859-1
    int counted;
    bool valid = false;  // well-formed UTF-8, only unmapped in ISO-8859-1
  };
  const Row rows[] = {
      {"\xC0\xAF", "??", 2},            // overlong '/'
      {"a\xC1\x81z", "a??z", 2},        // overlong 'A'
      {"\xE0\x80\xAF", "???", 3},       // overlong '/' in three bytes
      {"\xF0\x80\x80\xAF", "????", 4},  // and in four
      {"\xC0\x80", "??", 2},            // overlong NUL
      {"\xED\xA0\x80", "???", 3},       // a surrogate
      {"\xF4\x90\x80\x80", "????", 4},  // above U+10FFFF
      {"\xF8\x88\x80\x80\x80", "?????", 5},
      {"\xE2\x82", "?", 1},                // cut at the end
      {"\xE2\x82x", "?x", 1},              // cut before another character
      {"\x80\xBF", "??", 2},               // continuation bytes in lead position
      {"\xF0\x9F\x98\x80", "?", 1, true},  // one code point above U+FFFF, unmapped
      {"\xC3\xA9\xF0\x9F\x98\x80\xC3\xA9", "\xE9?\xE9", 1, true},
  };
  UcvConverter* l1 = Open("ISO88591");
  UcvConverter* utf8 = Open("UTF-8");
  for (const Row& r : rows) {
    SCOPED_TRACE(Hex(r.in));
    unsigned before = l1->substitutions;
    EXPECT_EQ(FromUtf8(l1, r.in), r.out);
    EXPECT_EQ(static_cast<uint16_t>(l1->substitutions - before), r.counted);
    // The built-in UTF-8 converter applies the same rules, both ways.
    if (r.valid) {
      EXPECT_EQ(ToUtf8(utf8, r.in), r.in);
      continue;
    }
    std::string clean;
    for (const char* p = r.out; *p != '\0'; ++p) {
      clean +=
          static_cast<unsigned char>(*p) == 0xE9 ? std::string("\xC3\xA9") : std::string(1, *p);
    }
    EXPECT_EQ(ToUtf8(utf8, r.in), clean);
    EXPECT_EQ(FromUtf8(utf8, r.in), clean);
  }
}

TEST_F(Conv, CharactersAboveUffffTakeFourBytes) {
  UcvConverter* gb = Open("GB18030");
  const std::string emoji = "\xF0\x9F\x98\x80";  // U+1F600
  const std::string local = "\x94\x39\xFC\x36";
  EXPECT_EQ(Hex(FromUtf8(gb, emoji)), Hex(local));
  EXPECT_EQ(Hex(ToUtf8(gb, local)), Hex(emoji));
  EXPECT_EQ(Hex(ToUtf8(gb, "\x90\x30\x81\x30")), Hex("\xF0\x90\x80\x80"));  // U+10000
  EXPECT_EQ(Hex(ToUtf8(gb, "\xE3\x32\x9A\x35")), Hex("\xF4\x8F\xBF\xBF"));  // U+10FFFF
  EXPECT_EQ(Hex(ToUtf8(gb, "\xE3\x32\x9A\x36")), "3F");                     // past the end
  EXPECT_EQ(Hex(ToUtf8(gb, "\x81\x30\x81\x30")), Hex("\xC2\x80"));          // U+0080
  EXPECT_EQ(gb->substitutions, 1);
  // A lead byte whose four-byte form is broken loses only itself.
  EXPECT_EQ(ToUtf8(gb, "\x81\x30\x20\x30"), "?0 0");
  UcvConverter* euctw = Open("EUCTW");
  std::string ext_b = "\xF0\xA0\x80\x80";  // U+20000
  std::string tw = FromUtf8(euctw, ext_b);
  EXPECT_EQ(tw.size(), 4u);
  EXPECT_EQ(ToUtf8(euctw, tw), ext_b);
}

TEST_F(Conv, AsciiBytesStayAscii) {
  UcvConverter* sjis = Open("SJIS");
  EXPECT_EQ(ToUtf8(sjis, "\\~"), "\\~");
  // The yen sign and the overline do not come back as '\' and '~'.
  EXPECT_EQ(FromUtf8(sjis, "\xC2\xA5\xE2\x80\xBE"), "??");
  // A trail byte 0x5C is part of its character.
  EXPECT_EQ(Hex(ToUtf8(sjis, "\x95\x5C")), Hex("\xE8\xA1\xA8"));  // U+8868
  // A lead byte before a byte that cannot continue it: the byte survives.
  EXPECT_EQ(ToUtf8(sjis, "\x82\""), "?\"");
  EXPECT_EQ(ToUtf8(sjis, "\x82"), "?");
}

TEST_F(Conv, ShiftStatesOfTheStatefulKind) {
  UcvConverter* cv = Open("IBM939");
  const std::string text =
      "A\xE6\x97\xA5\xE6\x9C\xAC"
      "B";  // "A日本B"
  std::string local = FromUtf8(cv, text);
  ASSERT_EQ(local.size(), 8u);
  EXPECT_EQ(local[1], '\x0E');
  EXPECT_EQ(local[6], '\x0F');
  EXPECT_EQ(ToUtf8(cv, local), text);
  // Ending inside the double-byte part returns to single bytes.
  std::string tail = FromUtf8(cv, "\xE6\x97\xA5");
  ASSERT_EQ(tail.size(), 4u);
  EXPECT_EQ(tail.back(), '\x0F');
  // The closing shift always fits: with one byte less room the last double
  // byte character is left out rather than the shift.
  char out[8];
  long n = ucv_from_utf8(cv, text.data(), static_cast<long>(text.size()), out, 6);
  ASSERT_EQ(n, 5);
  EXPECT_EQ(Hex(std::string(out, 5)), Hex(local.substr(0, 4) + "\x0F"));

  // Fed in pieces through ucv_convert the state carries over.
  const std::string half1 = local.substr(0, 4), half2 = local.substr(4);
  ucv_reset(cv);
  unsigned char buf[32];
  unsigned char* o = buf;
  auto feed = [&](const std::string& piece, int final) {
    const auto* p = reinterpret_cast<const unsigned char*>(piece.data());
    return ucv_convert(cv, UCV_TO_UTF8, &p, p + piece.size(), &o, buf + sizeof buf, final);
  };
  EXPECT_EQ(feed(half1, 0), UCV_DONE);
  EXPECT_EQ(feed(half2, 1), UCV_DONE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), reinterpret_cast<char*>(o)), text);
  // Whole-text calls start in the single-byte state.
  std::string second = ToUtf8(cv, half2);
  EXPECT_NE(second, text.substr(4));
  // Double-byte characters split across the pieces of ucv_convert.
  ucv_reset(cv);
  o = buf;
  EXPECT_EQ(feed(local.substr(0, 3), 0), UCV_TRUNCATED);
  EXPECT_EQ(feed(local.substr(2), 1), UCV_DONE);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(buf), reinterpret_cast<char*>(o)), text);
}

TEST_F(Conv, EbcdicThroughTheBuiltInClassTable) {
  UcvConverter* cv = Open("IBM037");
  EXPECT_EQ(Hex(FromUtf8(cv, "Az09 ?")), "C1 A9 F0 F9 40 6F");
  EXPECT_EQ(ToUtf8(cv, "\xC1\xA9\xF0\xF9\x40\x6F"), "Az09 ?");
  // Unmapped characters become EBCDIC's own question mark.
  EXPECT_EQ(Hex(FromUtf8(cv, "\xE6\x97\xA5")), "6F");
  EXPECT_EQ(cv->substitutions, 1);
}

// The defaults are set up once per process: CTest runs each test case in a
// process of its own.
TEST_F(Conv, DefaultConverterFollowsTisCodeset) {
  ScopedEnv cs("TIS_CODESET", "windows-1252");
  EXPECT_EQ(ToUtf8(nullptr, "\x80"), "\xE2\x82\xAC");
  UcvConverter* def = ucv_resolve(nullptr);
  EXPECT_STREQ(def->name, "CP1252");
}

TEST_F(Conv, InAUtf8LocaleTheDefaultIsUtf8) {
  ScopedEnv cs("TIS_CODESET", nullptr);
  ScopedEnv all("LC_ALL", "C.UTF-8");
  EXPECT_EQ(ToUtf8(nullptr, "\x80\xC3\xA9"), "?\xC3\xA9");
}

TEST_F(Conv, WithoutTablesTheDefaultCopiesBytes) {
  ScopedEnv tis("TISDIR", nullptr);
  ScopedEnv cs("TIS_CODESET", nullptr);
  ScopedEnv all("LC_ALL", "C");  // a code set without a table
  EXPECT_EQ(ToUtf8(nullptr, "\x80\xFF"), "\x80\xFF");
  EXPECT_EQ(FromUtf8(nullptr, "\xC3"), "\xC3");
}

}  // namespace
}  // namespace quarn::test
