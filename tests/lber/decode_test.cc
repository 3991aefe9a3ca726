// ber_scanf, ber_scanf_w and the header readers.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"

using namespace quarn::test;

namespace {

TEST(BerDecode, IntegersAndHeaders) {
  struct Row {
    const char* input;
    ber_tag_t tag;  // LBER_ERROR: must fail
    int value;
  } rows[] = {
      {"02 01 FF", 0x02, -1},
      {"02 02 00 FF", 0x02, 255},
      {"02 02 FF 7F", 0x02, -129},
      {"02 04 80 00 00 00", 0x02, static_cast<int>(0x80000000u)},
      {"0A 01 03", 0x0A, 3},
      {"01 01 FF", 0x01, -1},    // BOOLEAN TRUE reads as -1
      {"80 81 01 07", 0x80, 7},  // long-form length for a short value
      {"80 84 00 00 00 01 07", 0x80, 7},
      {"1F 81 01 01 05", 0x1F8101, 5},             // high-tag-number form
      {"02 05 00 00 00 00 01", LBER_ERROR, 0},     // more than 4 content bytes
      {"02 00", LBER_ERROR, 0},                    // empty INTEGER
      {"02 02 01", LBER_ERROR, 0},                 // shorter than announced
      {"02 85 00 00 00 00 01 05", LBER_ERROR, 0},  // five length bytes
      {"1F 81 81 81 01 01 05", LBER_ERROR, 0},     // tag longer than 4 bytes
      {"1F 81", LBER_ERROR, 0},                    // tag cut off
      {"02", LBER_ERROR, 0},                       // length missing
      {"02 82 00", LBER_ERROR, 0},                 // length bytes cut off
      {"", LBER_ERROR, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    ReadElement e(hex(r.input));
    ber_int_t v = 12345;
    EXPECT_EQ(ber_scanf(e.ber, "i", &v), r.tag);
    if (r.tag != LBER_ERROR) {
      EXPECT_EQ(v, r.value);
    }
    EXPECT_LE(e.ber->ber_cur, e.ber->ber_limit);
  }
}

TEST(BerDecode, IndefiniteLengthReadsAsEmpty) {
  ReadElement e(hex("04 80 05 00"));
  char* s = nullptr;
  EXPECT_EQ(ber_scanf(e.ber, "an", &s), LBER_NULL);
  EXPECT_STREQ(s, "");
  free(s);
}

TEST(BerDecode, PeekAndSkip) {
  ReadElement e(hex("30 06 04 01 61 04 01 62"));
  ber_len_t len = 0;
  EXPECT_EQ(ber_peek_tag(e.ber, &len), LBER_SEQUENCE);
  EXPECT_EQ(len, 6u);
  EXPECT_EQ(e.ber->ber_cur, e.ber->ber_start);
  EXPECT_EQ(ber_skip_tag(e.ber, &len), LBER_SEQUENCE);
  EXPECT_EQ(e.ber->ber_cur, e.ber->ber_start + 2);
  EXPECT_EQ(ber_skip_element(e.ber), 0);
  EXPECT_EQ(ber_peek_tag(e.ber, &len), LBER_OCTETSTRING);
  EXPECT_EQ(ber_skip_element(e.ber), 0);
  EXPECT_EQ(ber_peek_tag(e.ber, &len), LBER_ERROR);  // end of data

  // A constructed header announcing more than remains cannot be entered.
  ReadElement cut(hex("30 10 04 01 61"));
  EXPECT_EQ(ber_skip_tag(cut.ber, &len), LBER_ERROR);
}

TEST(BerDecode, PeekShortTag) {
  struct Row {
    const char* input;
    ber_tag_t tag;
    ber_len_t len;
  } rows[] = {
      {"04 01 61", 0x04, 1},
      {"A0 00", 0xA0, 0},
      {"04 81 01 61", 0x04, 1},
      {"04", LBER_ERROR, 0},
      {"1F 01 00", LBER_ERROR, 0},
      {"04 02 61", LBER_ERROR, 0},
      {"04 85 00 00 00 00 01 61", LBER_ERROR, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    ReadElement e(hex(r.input));
    ber_len_t len = 99;
    EXPECT_EQ(ber_peek_short_tag(e.ber, &len), r.tag);
    if (r.tag != LBER_ERROR) {
      EXPECT_EQ(len, r.len);
    }
    EXPECT_EQ(e.ber->ber_cur, e.ber->ber_start);
  }
}

TEST(BerDecode, SkipNeverPassesTheEnd) {
  ReadElement e(hex("04 7F 61 62 63"));
  EXPECT_EQ(ber_scanf(e.ber, "x"), LBER_ERROR);
  EXPECT_EQ(e.ber->ber_cur, e.ber->ber_limit);
  // Header of 5 length bytes: error, and still inside the data.
  ReadElement f(hex("04 85 00 00 00 00 01 61"));
  EXPECT_EQ(ber_skip_element(f.ber), -1);
  EXPECT_LE(f.ber->ber_cur, f.ber->ber_limit);
}

TEST(BerDecode, StringIntoCallerBuffer) {
  Bytes in = hex("04 05 68 65 6C 6C 6F");
  {
    ReadElement e(in);
    char buf[6];
    ber_len_t len = sizeof buf;  // exactly value length + 1
    EXPECT_EQ(ber_scanf(e.ber, "s", buf, &len), LBER_OCTETSTRING);
    EXPECT_STREQ(buf, "hello");
    EXPECT_EQ(len, 5u);
  }
  {
    ReadElement e(in);
    char buf[6] = "#####";
    ber_len_t len = 5;  // one byte short
    EXPECT_EQ(ber_scanf(e.ber, "s", buf, &len), LBER_ERROR);
    EXPECT_STREQ(buf, "#####");  // untouched
  }
}

TEST(BerDecode, StringLettersAllocateTerminatedCopies) {
  ReadElement e(hex("30 10 04 02 61 62 04 01 63 04 03 64 00 65 03 02 04 F0"));
  char* a = nullptr;
  struct berval o {};
  struct berval* big_o = nullptr;
  char* bits = nullptr;
  ber_len_t nbits = 0;
  ASSERT_EQ(ber_scanf(e.ber, "{aoOB}", &a, &o, &big_o, &bits, &nbits), 0x03u);
  EXPECT_STREQ(a, "ab");
  EXPECT_EQ(std::string(o.bv_val, o.bv_len), "c");
  EXPECT_EQ(o.bv_val[o.bv_len], '\0');
  ASSERT_NE(big_o, nullptr);
  EXPECT_EQ(std::string(big_o->bv_val, big_o->bv_len), std::string("d\0e", 3));
  EXPECT_EQ(big_o->bv_val[3], '\0');
  EXPECT_EQ(nbits, 4u);
  EXPECT_EQ(static_cast<unsigned char>(bits[0]), 0xF0);
  free(a);
  free(o.bv_val);
  ber_bvfree(big_o);
  free(bits);
}

TEST(BerDecode, BitStringFaults) {
  for (const char* input : {"03 00", "03 01 01", "03 02 08 FF", "03 03 02 FF"}) {
    SCOPED_TRACE(input);
    ReadElement e(hex(input));
    char* bits = reinterpret_cast<char*>(1);
    ber_len_t n = 0;
    EXPECT_EQ(ber_scanf(e.ber, "B", &bits, &n), LBER_ERROR);
    EXPECT_EQ(bits, nullptr);
  }
}

TEST(BerDecode, TagLengthAndNullLetters) {
  ReadElement e(hex("63 05 0A 01 02 05 00"));
  ber_tag_t t1 = 0, t2 = 0;
  ber_len_t len = 0;
  ber_int_t scope = 0;
  EXPECT_EQ(ber_scanf(e.ber, "tlTen", &t1, &len, &t2, &scope), LBER_NULL);
  EXPECT_EQ(t1, 0x63u);
  EXPECT_EQ(t2, 0x63u);
  EXPECT_EQ(len, 5u);
  EXPECT_EQ(scope, 2);

  ReadElement bad(hex("05 01 00"));
  EXPECT_EQ(ber_scanf(bad.ber, "n"), LBER_ERROR);
}

TEST(BerDecode, StringArrays) {
  {
    ReadElement e(hex("30 00"));
    char** v = reinterpret_cast<char**>(1);
    EXPECT_EQ(ber_scanf(e.ber, "{v}", &v), 0u);  // no error, previous result
    EXPECT_EQ(v, nullptr);
  }
  {
    ReadElement e(hex("02 01 07 31 09 04 01 61 04 01 62 04 01 63"));
    ber_int_t id = 0;
    char** v = nullptr;
    EXPECT_EQ(ber_scanf(e.ber, "i[v]", &id, &v), LBER_OCTETSTRING);
    ASSERT_NE(v, nullptr);
    EXPECT_STREQ(v[0], "a");
    EXPECT_STREQ(v[1], "b");
    EXPECT_STREQ(v[2], "c");
    EXPECT_EQ(v[3], nullptr);
    for (int i = 0; v[i]; ++i) free(v[i]);
    free(v);
  }
  {
    // A member that fails ends the letter with an error; nothing is left.
    ReadElement e(hex("30 05 04 01 61 04 05"));
    char** v = reinterpret_cast<char**>(1);
    EXPECT_EQ(ber_scanf(e.ber, "{v}", &v), LBER_ERROR);
    EXPECT_EQ(v, nullptr);
  }
}

TEST(BerDecode, ValueArraysGrowPastTheDoublingLimit) {
  // 3000 members cover the doubling phase and the 1024-pointer steps.
  const int n = 3000;
  BerElement* w = ber_alloc_t(LBER_USE_DER);
  ASSERT_GE(ber_printf(w, "["), 0);
  for (int i = 0; i < n; ++i) {
    std::string v = std::to_string(i);
    ASSERT_GT(ber_printf(w, "o", v.data(), static_cast<ber_len_t>(v.size())), 0);
  }
  ASSERT_GT(ber_printf(w, "]"), 0);
  ber_reset(w, 1);
  struct berval** vals = nullptr;
  ASSERT_EQ(ber_scanf(w, "[V]", &vals), LBER_OCTETSTRING);
  int count = 0;
  while (vals[count] != nullptr) {
    ASSERT_EQ(std::string(vals[count]->bv_val, vals[count]->bv_len), std::to_string(count));
    ++count;
  }
  EXPECT_EQ(count, n);
  ber_bvecfree(vals);
  ber_free(w, 1);
}

TEST(BerDecode, FirstAndNextElement) {
  ReadElement e(hex("30 06 02 01 01 02 01 02 04 00"));
  ber_len_t len;
  char* last = nullptr;
  int sum = 0;
  for (ber_tag_t t = ber_first_element(e.ber, &len, &last); t != LBER_ERROR;
       t = ber_next_element(e.ber, &len, last)) {
    ber_int_t v;
    ASSERT_EQ(ber_get_int(e.ber, &v), LBER_INTEGER);
    sum += v;
  }
  EXPECT_EQ(sum, 3);
  EXPECT_EQ(last, e.ber->ber_start + 8);
  EXPECT_EQ(ber_peek_tag(e.ber, &len), LBER_OCTETSTRING);
}

// Formats the library uses on responses, over well-formed messages.
TEST(BerDecode, ResponseFormats) {
  // SearchResultEntry: id 2, "cn=a", attributes cn: {x, y}, sn: {}.
  BerElement* w = ber_alloc_t(LBER_USE_DER);
  const char* cn[] = {"x", "y", nullptr};
  ASSERT_GT(ber_printf(w, "{it{s{{s[v]}{s[]}}}}", 2, 0x64u, "cn=a", "cn", cn, "sn"), 0);
  ber_reset(w, 1);
  char* dn = nullptr;
  ASSERT_EQ(ber_scanf(w, "{x{a{", &dn), LBER_SEQUENCE);
  EXPECT_STREQ(dn, "cn=a");
  free(dn);
  char* type = nullptr;
  struct berval** vals = nullptr;
  ASSERT_EQ(ber_scanf(w, "{a[V]}", &type, &vals), LBER_OCTETSTRING);
  EXPECT_STREQ(type, "cn");
  ASSERT_NE(vals, nullptr);
  EXPECT_EQ(std::string(vals[1]->bv_val, vals[1]->bv_len), "y");
  free(type);
  ber_bvecfree(vals);
  ber_free(w, 1);

  // LDAPResult: id 1, bindResponse, success, "", "msg".
  ReadElement r(hex("30 0E 02 01 01 61 09 0A 01 00 04 00 04 02 6F 6B"));
  ber_int_t id = 0, code = -1;
  ber_tag_t op = 0;
  char* matched = nullptr;
  char* text = nullptr;
  ASSERT_EQ(ber_scanf(r.ber, "{it{eaa}}", &id, &op, &code, &matched, &text), LBER_OCTETSTRING);
  // 't' stores the tag without moving; the next '{' enters the operation.
  EXPECT_EQ(op, 0x61u);
  EXPECT_EQ(code, 0);
  EXPECT_STREQ(matched, "");
  EXPECT_STREQ(text, "ok");
  free(matched);
  free(text);
}

TEST(BerDecode, FailedLetterLeavesEarlierResultsWithCaller) {
  ReadElement e(hex("30 07 04 02 61 62 04 05 63"));
  char* a = nullptr;
  char* b = reinterpret_cast<char*>(1);
  EXPECT_EQ(ber_scanf(e.ber, "{aa}", &a, &b), LBER_ERROR);
  EXPECT_STREQ(a, "ab");
  EXPECT_EQ(b, nullptr);
  free(a);
}

TEST(BerDecode, UnknownLetterFails) {
  quarn::test::TraceCapture trace(0x0010);
  ReadElement e(hex("05 00"));
  EXPECT_EQ(ber_scanf(e.ber, "nZ"), LBER_ERROR);
  std::string t = trace.Text();
  EXPECT_NE(t.find("unknown fmt Z\n"), std::string::npos);
  EXPECT_NE(t.find("ber_scanf fmt (nZ) ber:\n"), std::string::npos);
}

TEST(BerDecode, EntryTraceShowsOffsetWhenNotAtStart) {
  ReadElement e(hex("02 01 01 02 01 02"));
  ber_int_t v;
  ASSERT_EQ(ber_scanf_w(e.ber, "i", &v), LBER_INTEGER);
  quarn::test::TraceCapture trace(0x0010);
  ASSERT_EQ(ber_scanf_w(e.ber, "i", &v), LBER_INTEGER);
  EXPECT_NE(trace.Text().find("ber_scanf_w fmt (i) offset=3 length=6\n"), std::string::npos);
}

TEST(BerDecode, InitDupResetAndZeroInit) {
  Bytes in = hex("04 01 61");
  ReadElement e(in);
  ASSERT_NE(e.ber, nullptr);
  EXPECT_EQ(e.ber->ber_limit - e.ber->ber_start, 3);
  BerElement* d = ber_dup(e.ber);
  ASSERT_NE(d, nullptr);
  EXPECT_EQ(d->ber_start, e.ber->ber_start);
  char* s = nullptr;
  ASSERT_EQ(ber_scanf(d, "a", &s), LBER_OCTETSTRING);
  free(s);
  EXPECT_EQ(e.ber->ber_cur, e.ber->ber_start);  // the original did not move
  ber_free(d, 0);

  ber_reset(e.ber, 0);
  EXPECT_EQ(e.ber->ber_cur, e.ber->ber_limit);

  struct berval empty {
    0, nullptr
  };
  BerElement* z = ber_init(&empty);
  ASSERT_NE(z, nullptr);
  EXPECT_EQ(ber_peek_tag(z, nullptr), LBER_ERROR);
  ber_free(z, 1);
}

// Strings go through xlate_utf8_to_local only on a version-3 session whose
// ld_utf8 flag is clear, and never for ber_scanf_w.
TEST(BerDecode, ConvertsOnlyOnVersion3SessionsWithLocalStrings) {
  struct Row {
    const char* name;
    int version;
    int utf8;
    bool wide;
    bool converts;
  } rows[] = {
      {"v3 local", 3, 0, false, true},
      {"v3 utf8", 3, 1, false, false},
      {"v2 local", 2, 0, false, false},
      {"v3 local _w", 3, 0, true, false},
  };
  // "café" in UTF-8, then a SET of one value "é", then an empty string.
  Bytes in = hex("30 0F 04 05 63 61 66 C3 A9 31 04 04 02 C3 A9 04 00");
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    quarn::test::XlateRecorder rec;
    ReadElement e(in);
    int version = r.version, utf8 = r.utf8;
    ber_set_session_options(e.ber, 0, utf8, version);
    char* a = nullptr;
    char** v = nullptr;
    char buf[8];
    ber_len_t buflen = sizeof buf;
    ber_tag_t rc = r.wide ? ber_scanf_w(e.ber, "{a[v]s}", &a, &v, buf, &buflen)
                          : ber_scanf(e.ber, "{a[v]s}", &a, &v, buf, &buflen);
    ASSERT_EQ(rc, LBER_OCTETSTRING);
    if (r.converts) {
      EXPECT_STREQ(a, "caf\xE9");
      EXPECT_STREQ(v[0], "\xE9");
      EXPECT_EQ(rec.to_local_calls, 2);
    } else {
      EXPECT_STREQ(a, "caf\xC3\xA9");
      EXPECT_STREQ(v[0], "\xC3\xA9");
      EXPECT_EQ(rec.to_local_calls, 0);
    }
    EXPECT_EQ(rec.to_utf8_calls, 0);
    free(a);
    free(v[0]);
    free(v);
  }
}

TEST(BerDecode, ConvertedStringMustFitCallerBuffer) {
  quarn::test::XlateRecorder rec;
  // 'é' in UTF-8 shrinks to one Latin-1 byte: a buffer of 2 is enough only
  // after conversion, but the unconverted value must fit first (3 bytes).
  ReadElement e(hex("04 02 C3 A9"));
  int version = 3, utf8 = 0;
  ber_set_session_options(e.ber, 0, utf8, version);
  char buf[3];
  ber_len_t len = sizeof buf;
  ASSERT_EQ(ber_scanf(e.ber, "s", buf, &len), LBER_OCTETSTRING);
  EXPECT_EQ(len, 1u);
  EXPECT_STREQ(buf, "\xE9");

  quarn::test::XlateRecorder::fail_with = 162;
  ReadElement f(hex("04 02 C3 A9"));
  ber_set_session_options(f.ber, 0, utf8, version);
  char* a = reinterpret_cast<char*>(1);
  EXPECT_EQ(ber_scanf(f.ber, "a", &a), LBER_ERROR);
  EXPECT_EQ(a, nullptr);
}

}  // namespace

namespace {

TEST(BerDecode, HeaderForms) {
  struct Row {
    const char* input;
    ber_tag_t tag;
    ber_len_t len;
  } rows[] = {
      {"1F 81 81 01 00", 0x1F818101u, 0},  // longest tag: four identifier octets
      {"7F 81 01 00", 0x7F8101u, 0},
      {"30 80", LBER_SEQUENCE, 0},  // indefinite form reads as 0
      {"04 81 80", LBER_OCTETSTRING, 128},
      {"04 82 01 2C", LBER_OCTETSTRING, 300},
      {"04 84 FF FF FF FE", LBER_OCTETSTRING, 0xFFFFFFFEu},
      {"3F 81 81 81 01 00", LBER_ERROR, 0},  // five identifier octets
      {"04 85 00 00 00 00 01", LBER_ERROR, 0},
      {"04 83 00 01", LBER_ERROR, 0},  // length octets cut off
      {"1F", LBER_ERROR, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.input);
    ReadElement e(hex(r.input));
    ber_len_t len = 7;
    EXPECT_EQ(ber_peek_tag(e.ber, &len), r.tag);
    if (r.tag != LBER_ERROR) {
      EXPECT_EQ(len, r.len);
    }
    EXPECT_EQ(e.ber->ber_cur, e.ber->ber_start);  // peeking never moves
  }
}

// The entry trace of the two scanners, at the start of the buffer and
// further in.
TEST(BerDecode, EntryTraceTexts) {
  struct Row {
    bool wide;
    bool at_start;
    const char* text;
  } rows[] = {
      {false, true, "ber_scanf fmt (i) ber:\n"},
      {true, true, "ber_scanf_w fmt (i) ber:\n"},
      {false, false, "ber_scanf fmt (i) offset=3 length=6\n"},
      {true, false, "ber_scanf_w fmt (i) offset=3 length=6\n"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.text);
    ReadElement e(hex("02 01 01 02 01 02"));
    ber_int_t v;
    if (!r.at_start) {
      ASSERT_EQ(ber_skip_element(e.ber), 0);
    }
    quarn::test::TraceCapture trace(0x0010);
    ASSERT_EQ(r.wide ? ber_scanf_w(e.ber, "i", &v) : ber_scanf(e.ber, "i", &v), LBER_INTEGER);
    std::string t = trace.Text();
    EXPECT_NE(t.find(r.text), std::string::npos) << t;
    // At the start the unread bytes are dumped.
    EXPECT_EQ(t.find("ber_dump: buf=") != std::string::npos, r.at_start) << t;
  }
}

// 'o', 'O' and 'V' convert like 'a' and 'v' on a version-3 session whose
// strings are local; the lengths are those of the converted text.
TEST(BerDecode, BervalLettersConvertToo) {
  Bytes in = hex("30 0E 04 02 C3 A9 04 02 C3 A9 31 04 04 02 C3 A9");
  for (bool wide : {false, true}) {
    SCOPED_TRACE(wide);
    quarn::test::XlateRecorder rec;
    ReadElement e(in);
    int version = 3, utf8 = 0;
    ber_set_session_options(e.ber, 0, utf8, version);
    struct berval o {};
    struct berval* big = nullptr;
    struct berval** vals = nullptr;
    ASSERT_EQ(wide ? ber_scanf_w(e.ber, "{oO[V]}", &o, &big, &vals)
                   : ber_scanf(e.ber, "{oO[V]}", &o, &big, &vals),
              LBER_OCTETSTRING);
    std::string want = wide ? "\xC3\xA9" : "\xE9";
    EXPECT_EQ(std::string(o.bv_val, o.bv_len), want);
    EXPECT_EQ(std::string(big->bv_val, big->bv_len), want);
    EXPECT_EQ(std::string(vals[0]->bv_val, vals[0]->bv_len), want);
    EXPECT_EQ(o.bv_val[o.bv_len], '\0');
    EXPECT_EQ(rec.to_local_calls, wide ? 0 : 3);
    free(o.bv_val);
    ber_bvfree(big);
    ber_bvecfree(vals);
  }
}

TEST(BerDecode, ValueArrayEdges) {
  {
    // An empty SET: no array, and the previous letter's result stands.
    ReadElement e(hex("02 01 05 31 00"));
    ber_int_t v = 0;
    struct berval** vals = reinterpret_cast<struct berval**>(1);
    EXPECT_EQ(ber_scanf(e.ber, "i[V]", &v, &vals), LBER_INTEGER);
    EXPECT_EQ(vals, nullptr);
  }
  {
    // A member running past the SET: the letter fails and nothing is left.
    ReadElement e(hex("31 06 04 01 61 04 09 62"));
    struct berval** vals = reinterpret_cast<struct berval**>(1);
    EXPECT_EQ(ber_scanf_w(e.ber, "[V]", &vals), LBER_ERROR);
    EXPECT_EQ(vals, nullptr);
  }
  {
    // 'x' and 'l' give the tag of the element they look at.
    ReadElement e(hex("0A 01 02 04 02 61 62"));
    ber_len_t len = 0;
    EXPECT_EQ(ber_scanf(e.ber, "x"), LBER_ENUMERATED);
    EXPECT_EQ(ber_scanf(e.ber, "l", &len), LBER_OCTETSTRING);
    EXPECT_EQ(len, 2u);
    EXPECT_EQ(e.ber->ber_cur, e.ber->ber_start + 3);
  }
}

// A converter that reports success with an empty result (no terminator) is
// refused without a double free or a dangling string.
int empty_result(char** buf, unsigned long* len, int /*free_input*/) {
  char* r = static_cast<char*>(malloc(1));
  *buf = r;
  *len = 0;
  return 0;
}

TEST(BerDecode, ConverterWithoutTerminatorIsRefused) {
  quarn::test::XlateRecorder rec;
  lber_xlate_hooks.to_local = empty_result;
  ReadElement e(hex("04 02 C3 A9"));
  int version = 3, utf8 = 0;
  ber_set_session_options(e.ber, 0, utf8, version);
  char* a = reinterpret_cast<char*>(1);
  EXPECT_EQ(ber_scanf(e.ber, "a", &a), LBER_ERROR);
  EXPECT_EQ(a, nullptr);
}

}  // namespace
