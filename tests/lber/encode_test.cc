// ber_printf, ber_printf_w and the element writers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>

#include "lber.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"

using namespace quarn::test;

namespace {

struct Owned {
  explicit Owned(int options) : ber(ber_alloc_t(options)) {}
  ~Owned() { ber_free(ber, 1); }
  BerElement* ber;
};

TEST(BerEncode, IntegersUseShortestTwosComplement) {
  struct Row {
    int value;
    const char* expect;
  } rows[] = {
      {0, "02 01 00"},
      {127, "02 01 7F"},
      {128, "02 02 00 80"},
      {255, "02 02 00 FF"},
      {256, "02 02 01 00"},
      {-1, "02 01 FF"},
      {-128, "02 01 80"},
      {-129, "02 02 FF 7F"},
      {0x7FFFFFFF, "02 04 7F FF FF FF"},
      {static_cast<int>(0x80000000u), "02 04 80 00 00 00"},
      {-32768, "02 02 80 00"},
      {32768, "02 03 00 80 00"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value);
    Owned e(LBER_USE_DER);
    ASSERT_EQ(ber_printf(e.ber, "i", r.value), static_cast<int>(hex(r.expect).size()));
    EXPECT_EQ(to_hex(written(e.ber)), r.expect);
    // The decoder reads back what the encoder wrote.
    ber_reset(e.ber, 1);
    ber_int_t back = 0;
    EXPECT_EQ(ber_scanf(e.ber, "i", &back), LBER_INTEGER);
    EXPECT_EQ(back, r.value);
  }
}

TEST(BerEncode, ScalarLetters) {
  struct Row {
    const char* name;
    int (*write)(BerElement*);
    const char* expect;
  } rows[] = {
      {"enumerated", [](BerElement* b) { return ber_printf(b, "e", 2); }, "0A 01 02"},
      {"true", [](BerElement* b) { return ber_printf(b, "b", 5); }, "01 01 FF"},
      {"false", [](BerElement* b) { return ber_printf(b, "b", 0); }, "01 01 00"},
      {"null", [](BerElement* b) { return ber_printf(b, "n"); }, "05 00"},
      {"string", [](BerElement* b) { return ber_printf(b, "s", "cn"); }, "04 02 63 6E"},
      {"empty string", [](BerElement* b) { return ber_printf(b, "s", ""); }, "04 00"},
      {"octets with NUL", [](BerElement* b) { return ber_printf(b, "o", "a\0b", 3); },
       "04 03 61 00 62"},
      {"10 bits", [](BerElement* b) { return ber_printf(b, "B", "\xAB\xC0", 10); },
       "03 03 06 AB C0"},
      {"16 bits", [](BerElement* b) { return ber_printf(b, "B", "\xAB\xCD", 16); },
       "03 03 00 AB CD"},
      {"tagged null", [](BerElement* b) { return ber_printf(b, "tn", 0x42u); }, "42 00"},
      {"two-byte tag", [](BerElement* b) { return ber_printf(b, "ti", 0x9F21u, 1); },
       "9F 21 01 01"},
      {"string array",
       [](BerElement* b) {
         const char* v[] = {"a", "bc", nullptr};
         return ber_printf(b, "tv", 0x80u, v);
       },
       "80 01 61 80 02 62 63"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    Owned e(LBER_USE_DER);
    int n = r.write(e.ber);
    EXPECT_GT(n, 0);
    EXPECT_EQ(to_hex(written(e.ber)), r.expect);
  }
}

TEST(BerEncode, MinimalAndFixedConstructedLengths) {
  Owned minimal(LBER_USE_DER);
  EXPECT_EQ(ber_printf(minimal.ber, "{i}", 5), 5);
  EXPECT_EQ(to_hex(written(minimal.ber)), "30 03 02 01 05");

  Owned fixed(0);
  EXPECT_EQ(ber_printf(fixed.ber, "{i}", 5), 9);
  EXPECT_EQ(to_hex(written(fixed.ber)), "30 84 00 00 00 03 02 01 05");

  // Nested in fixed mode: the inner header fills its reserved room.
  Owned nested(0);
  EXPECT_GT(ber_printf(nested.ber, "{{n}}"), 0);
  EXPECT_EQ(to_hex(written(nested.ber)), "30 84 00 00 00 08 30 84 00 00 00 02 05 00");
}

TEST(BerEncode, LongFormLengths) {
  struct Row {
    size_t content;  // even: made of NULL elements (05 00)
    const char* header;
  } rows[] = {{126, "30 7E"},           {128, "30 81 80"},    {200, "30 81 C8"},
              {254, "30 81 FE"},        {256, "30 82 01 00"}, {300, "30 82 01 2C"},
              {70000, "30 83 01 11 70"}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.content);
    Bytes want = hex(r.header);
    for (const char* open : {"{", "{{"}) {
      SCOPED_TRACE(open);
      Owned e(LBER_USE_DER);
      ASSERT_GE(ber_printf(e.ber, open), 0);
      for (size_t i = 0; i < r.content / 2; ++i) ASSERT_EQ(ber_printf(e.ber, "n"), 2);
      int inner = ber_printf(e.ber, "}");
      EXPECT_EQ(inner, static_cast<int>(want.size() + r.content));
      if (std::strlen(open) == 2) {
        ASSERT_GT(ber_printf(e.ber, "}"), 0);
      }
      Bytes out = written(e.ber);
      // The inner element is the last want.size() + content bytes.
      ASSERT_GE(out.size(), want.size() + r.content);
      size_t at = out.size() - want.size() - r.content;
      EXPECT_EQ(to_hex(Bytes(out.begin() + at, out.begin() + at + want.size())), r.header);
      EXPECT_EQ(out[at + want.size()], 0x05);
    }
  }
}

TEST(BerEncode, TagAppliesToNextLetterOnly) {
  Owned e(LBER_USE_DER);
  ASSERT_GT(ber_printf(e.ber, "t{{n}}", 0x63u), 0);
  EXPECT_EQ(to_hex(written(e.ber)), "63 04 30 02 05 00");

  // A trailing 't' carries over into the next call on the same element.
  Owned carry(LBER_USE_DER);
  EXPECT_EQ(ber_printf(carry.ber, "it", 1, 0x80u), 3);
  EXPECT_GT(ber_printf(carry.ber, "ss", "x", "y"), 0);
  EXPECT_EQ(to_hex(written(carry.ber)), "02 01 01 80 01 78 04 01 79");
}

TEST(BerEncode, EmptyAndNullArraysKeepPreviousResult) {
  Owned e(LBER_USE_DER);
  EXPECT_EQ(ber_printf(e.ber, ""), 0);
  EXPECT_EQ(ber_printf(e.ber, "iV", 1, static_cast<struct berval**>(nullptr)), 3);
  EXPECT_EQ(ber_printf(e.ber, "iv", 1, static_cast<char**>(nullptr)), 3);
  EXPECT_EQ(to_hex(written(e.ber)), "02 01 01 02 01 01");

  struct berval a {
    2, const_cast<char*>("ab")
  };
  struct berval* vals[] = {&a, &a, nullptr};
  Owned set(LBER_USE_DER);
  EXPECT_GT(ber_printf(set.ber, "[V]", vals), 0);
  EXPECT_EQ(to_hex(written(set.ber)), "31 08 04 02 61 62 04 02 61 62");
}

TEST(BerEncode, BufferGrowsInWholeKibibytes) {
  // An OCTET STRING of n content bytes is one element of n + header bytes.
  // Its tag is the first raw write (one block); the contents are a second
  // raw write that, when it does not fit, adds ceil(n / 1024) blocks to the
  // blocks already held.
  struct Row {
    size_t contents;
    size_t element;
    size_t expect_size;
  } rows[] = {{0, 2, 1024},       {1020, 1024, 1024}, {1021, 1025, 2048},
              {2044, 2048, 3072}, {2045, 2049, 3072}, {3000, 3004, 4096}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.contents);
    Owned e(LBER_USE_DER);
    std::string bytes(r.contents, 'z');
    ASSERT_EQ(ber_printf(e.ber, "o", bytes.data(), static_cast<ber_len_t>(bytes.size())),
              static_cast<int>(r.element));
    EXPECT_EQ(static_cast<size_t>(e.ber->ber_limit - e.ber->ber_start), r.expect_size);
  }
  // Growth is linear: a full 1 KiB buffer gains exactly one block for a
  // small write, and a 3 KiB write on top of that gains three.
  Owned e(LBER_USE_DER);
  std::string k(1020, 'a');
  ASSERT_GT(ber_printf(e.ber, "o", k.data(), static_cast<ber_len_t>(k.size())), 0);
  ASSERT_EQ(e.ber->ber_limit - e.ber->ber_start, 1024);
  ASSERT_GT(ber_printf(e.ber, "s", "more"), 0);
  EXPECT_EQ(e.ber->ber_limit - e.ber->ber_start, 2048);
  std::string three(3000, 'b');
  ASSERT_GT(ber_printf(e.ber, "o", three.data(), static_cast<ber_len_t>(three.size())), 0);
  EXPECT_EQ(e.ber->ber_limit - e.ber->ber_start, 2048 + 3072);
}

TEST(BerEncode, GrowthInsideNestedSequencesKeepsPositions) {
  // Contents big enough to move the buffer several times while three
  // constructed elements are open; the result must decode to the same values.
  Owned e(LBER_USE_DER);
  std::string big(5000, 'v');
  ASSERT_GE(ber_printf(e.ber, "{it{s{", 7, 0x64u, "cn=x"), 0);
  for (int i = 0; i < 6; ++i) {
    ASSERT_GT(ber_printf(e.ber, "{s[o]}", "attr", big.data(), static_cast<ber_len_t>(big.size())),
              0);
  }
  ASSERT_GT(ber_printf(e.ber, "}}}"), 0);
  EXPECT_EQ(e.ber->ber_seqstack, nullptr);

  ber_reset(e.ber, 1);
  ber_int_t id = 0;
  char* dn = nullptr;
  ASSERT_NE(ber_scanf(e.ber, "{i{a{", &id, &dn), LBER_ERROR);
  EXPECT_EQ(id, 7);
  EXPECT_STREQ(dn, "cn=x");
  free(dn);
  for (int i = 0; i < 6; ++i) {
    SCOPED_TRACE(i);
    char* type = nullptr;
    struct berval** vals = nullptr;
    ASSERT_NE(ber_scanf(e.ber, "{a[V]}", &type, &vals), LBER_ERROR);
    EXPECT_STREQ(type, "attr");
    ASSERT_NE(vals, nullptr);
    ASSERT_NE(vals[0], nullptr);
    EXPECT_EQ(std::string(vals[0]->bv_val, vals[0]->bv_len), big);
    EXPECT_EQ(vals[1], nullptr);
    free(type);
    ber_bvecfree(vals);
  }
}

TEST(BerEncode, UnknownLetterFailsWithTrace) {
  quarn::test::TraceCapture trace(0x0010);
  Owned e(LBER_USE_DER);
  EXPECT_EQ(ber_printf(e.ber, "iq", 1), -1);
  EXPECT_NE(trace.Text().find("unknown fmt q\n"), std::string::npos);
}

TEST(BerEncode, UnbalancedClosingLetterIsRefusedWithoutDamage) {
  for (const char* close : {"}", "]"}) {
    SCOPED_TRACE(close);
    Owned e(LBER_USE_DER);
    ASSERT_GT(ber_printf(e.ber, "{i}", 1), 0);
    Bytes before = written(e.ber);
    EXPECT_EQ(ber_printf(e.ber, close), -1);
    EXPECT_EQ(written(e.ber), before);
    // On a fresh element, too.
    Owned fresh(LBER_USE_DER);
    EXPECT_EQ(ber_printf(fresh.ber, close), -1);
  }
}

TEST(BerEncode, FreeingWithOpenSequencesReleasesThem) {
  // Run under LeakSanitizer: the open records must not leak.
  BerElement* e = ber_alloc_t(LBER_USE_DER);
  ASSERT_GT(ber_printf(e, "{it{s[{", 1, 0x66u, "dn"), -1);
  ASSERT_NE(e->ber_seqstack, nullptr);
  ber_free(e, 1);

  // ber_dup of an element with open records does not share them.
  BerElement* orig = ber_alloc_t(LBER_USE_DER);
  ASSERT_GE(ber_printf(orig, "{{"), 0);
  BerElement* dup = ber_dup(orig);
  ASSERT_NE(dup, nullptr);
  EXPECT_EQ(dup->ber_seqstack, nullptr);
  ber_free(dup, 0);
  ber_free(orig, 1);
}

TEST(BerEncode, NullValuesFail) {
  Owned e(LBER_USE_DER);
  EXPECT_EQ(ber_printf(e.ber, "o", static_cast<const char*>(nullptr), 3), -1);
  Owned s(LBER_USE_DER);
  EXPECT_EQ(ber_printf(s.ber, "s", static_cast<const char*>(nullptr)), -1);
  Owned z(LBER_USE_DER);
  EXPECT_EQ(ber_printf(z.ber, "o", static_cast<const char*>(nullptr), 0), 2);
  EXPECT_EQ(ber_printf(nullptr, "i", 1), -1);
  // A length no 32-bit element can carry fails before anything is read.
  Owned huge(LBER_USE_DER);
  char one = 'x';
  EXPECT_EQ(ber_printf(huge.ber, "o", &one, 0xFFFFFF00u), -1);
}

TEST(BerEncode, FlattenCopiesAndTerminates) {
  Owned e(LBER_USE_DER);
  ASSERT_GT(ber_printf(e.ber, "{s}", "abc"), 0);
  struct berval* bv = nullptr;
  ASSERT_EQ(ber_flatten(e.ber, &bv), 0);
  ASSERT_NE(bv, nullptr);
  EXPECT_EQ(to_hex(bv->bv_val, bv->bv_len), "30 05 04 03 61 62 63");
  EXPECT_EQ(bv->bv_val[bv->bv_len], '\0');
  ber_bvfree(bv);

  ASSERT_EQ(ber_flatten(nullptr, &bv), 0);
  EXPECT_EQ(bv->bv_len, 0u);
  EXPECT_EQ(bv->bv_val, nullptr);
  ber_bvfree(bv);
}

// The conversion seam: strings go through xlate_local_to_utf8 only on a
// version-3 session whose ld_utf8 flag is clear, and never for ber_printf_w.
TEST(BerEncode, ConvertsOnlyOnVersion3SessionsWithLocalStrings) {
  struct Row {
    const char* name;
    int version;  // 0: free-standing element
    int utf8;
    bool wide;  // ber_printf_w
    bool converts;
  } rows[] = {
      {"v3 local", 3, 0, false, true},       {"v3 utf8", 3, 1, false, false},
      {"v2 local", 2, 0, false, false},      {"v3 local _w", 3, 0, true, false},
      {"free-standing", 0, 0, false, false},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    quarn::test::XlateRecorder rec;
    int version = r.version;
    int utf8 = r.utf8;
    BerElement* e = r.version == 0 ? ber_alloc_t(LBER_USE_DER)
                                   : ber_alloc_with_session_options(LBER_USE_DER, utf8, version);
    ASSERT_NE(e, nullptr);
    const char* vals[] = {"\xE9", nullptr};
    struct berval bv {
      1, const_cast<char*>("\xE9")
    };
    struct berval* bvs[] = {&bv, nullptr};
    int rc = r.wide ? ber_printf_w(e, "{so[v][V]s}", "caf\xE9", "\xE9", 1, vals, bvs, "")
                    : ber_printf(e, "{so[v][V]s}", "caf\xE9", "\xE9", 1, vals, bvs, "");
    ASSERT_GT(rc, 0);
    if (r.converts) {
      EXPECT_EQ(to_hex(written(e)),
                "30 19 04 05 63 61 66 C3 A9 04 02 C3 A9 31 04 04 02 C3 A9 31 04 04 02 C3 A9 04 00");
      EXPECT_EQ(rec.to_utf8_calls, 4);  // the empty string is not converted
    } else {
      EXPECT_EQ(to_hex(written(e)),
                "30 15 04 04 63 61 66 E9 04 01 E9 31 03 04 01 E9 31 03 04 01 E9 04 00");
      EXPECT_EQ(rec.to_utf8_calls, 0);
    }
    EXPECT_EQ(rec.to_local_calls, 0);
    ber_free(e, 1);
  }
}

TEST(BerEncode, FailedConversionFailsTheLetter) {
  quarn::test::XlateRecorder rec;
  quarn::test::XlateRecorder::fail_with = 161;
  int version = 3, utf8 = 0;
  BerElement* e = ber_alloc_with_session_options(LBER_USE_DER, utf8, version);
  EXPECT_EQ(ber_printf(e, "{s}", "x"), -1);
  ber_free(e, 1);
}

TEST(BerEncode, SessionBindingsOnExistingElement) {
  int version = 3, utf8 = 1;
  BerElement e;
  ber_zero_init(&e, 0);
  EXPECT_EQ(e.ber_nexttag, LBER_DEFAULT);
  ber_set_session_options(&e, LBER_USE_DER, utf8, version);
  EXPECT_EQ(e.ber_options, LBER_USE_DER);
  EXPECT_EQ(e.ber_utf8, 1);
  EXPECT_EQ(e.ber_version, 3);
}

}  // namespace

extern "C" int lber_c_api_roundtrip(void);

TEST(BerCApi, RoundTripFromC) { EXPECT_EQ(lber_c_api_roundtrip(), 1); }

namespace {

// The raw write behind every writer: a write of n bytes that does not fit
// adds ceil(n / 1024) blocks to the blocks held, in one allocation.
TEST(BerEncode, RawWritesGrowByTheLinearRule) {
  struct Row {
    size_t before;  // bytes written first (in writes of at most 1000)
    size_t n;
    size_t expect_size;
  } rows[] = {
      {0, 1, 1024},    {0, 1024, 1024},    {0, 1025, 2048},  {0, 3000, 3072},    {1024, 1, 2048},
      {1023, 1, 1024}, {1000, 1025, 3072}, {1000, 24, 1024}, {2000, 5000, 7168},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::to_string(r.before) + " then " + std::to_string(r.n));
    Owned e(LBER_USE_DER);
    std::string fill(1000, 'f');
    for (size_t done = 0; done < r.before;) {
      size_t k = std::min<size_t>(1000, r.before - done);
      ASSERT_EQ(ber_write(e.ber, fill.data(), k), static_cast<int>(k));
      done += k;
    }
    std::string data(r.n, 'd');
    ldap_alloc_fail_after_for_testing(0);
    ASSERT_EQ(ber_write(e.ber, data.data(), data.size()), static_cast<int>(r.n));
    long allocations = ldap_alloc_fail_after_for_testing(0);
    EXPECT_EQ(static_cast<size_t>(e.ber->ber_limit - e.ber->ber_start), r.expect_size);
    size_t old_size = r.before == 0 ? 0 : ((r.before + 1023) / 1024) * 1024;
    EXPECT_EQ(allocations, r.expect_size == old_size ? 0 : 1);
    // What was written survives the move.
    Bytes out = written(e.ber);
    ASSERT_EQ(out.size(), r.before + r.n);
    EXPECT_EQ(std::string(out.begin(), out.begin() + static_cast<long>(r.before)),
              std::string(r.before, 'f'));
    EXPECT_EQ(std::string(out.begin() + static_cast<long>(r.before), out.end()), data);
  }
}

// Opening a constructed element reserves its tag and five length bytes; it
// grows the buffer (by one block) only when that room is not there.
TEST(BerEncode, OpeningReservesTagAndFiveLengthBytes) {
  struct Row {
    size_t before;
    ber_tag_t tag;
    size_t expect_size;
  } rows[] = {
      {1018, 0x30, 1024}, {1019, 0x30, 2048}, {1016, 0x7F8101, 1024}, {1017, 0x7F8101, 2048}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.before);
    Owned e(LBER_USE_DER);
    std::string fill(r.before, 'f');
    ASSERT_EQ(ber_write(e.ber, fill.data(), fill.size()), static_cast<int>(fill.size()));
    ASSERT_EQ(ber_printf(e.ber, "t{", r.tag), 0);
    EXPECT_EQ(static_cast<size_t>(e.ber->ber_limit - e.ber->ber_start), r.expect_size);
    ASSERT_GT(ber_printf(e.ber, "n}"), 0);
    Bytes out = written(e.ber);
    ASSERT_GE(out.size(), 2u);
    EXPECT_EQ(out.size(), r.before + (r.tag > 0xFF ? 3u : 1u) + 1 + 2);
    EXPECT_EQ(to_hex(Bytes(out.end() - 3, out.end())), "02 05 00");
  }
}

// Multi-byte tags on nested constructed elements, in both length styles;
// the result of '}' is the whole element it closed.
TEST(BerEncode, NestedMultiByteTagsInBothLengthStyles) {
  struct Row {
    int options;
    const char* expect;
    int inner, outer;
  } rows[] = {
      {LBER_USE_DER, "7F 81 01 05 BF 21 02 05 00", 5, 9},
      {0, "7F 81 01 84 00 00 00 09 BF 21 84 00 00 00 02 05 00", 9, 17},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.options);
    Owned e(r.options);
    ASSERT_EQ(ber_printf(e.ber, "t{t{n", 0x7F8101u, 0xBF21u), 2);
    EXPECT_EQ(ber_printf(e.ber, "}"), r.inner);
    EXPECT_EQ(ber_printf(e.ber, "]"), r.outer);
    EXPECT_EQ(to_hex(written(e.ber)), r.expect);
    EXPECT_EQ(e.ber->ber_seqstack, nullptr);
  }
}

}  // namespace

namespace {

int g_convert_calls = 0;
// Copies unchanged, but fails the second call.
int fail_second(char** buf, unsigned long* len, int /*free_input*/) {
  if (++g_convert_calls == 2) return 161;
  char* r = static_cast<char*>(malloc(*len == 0 ? 1 : *len));
  memcpy(r, *buf, *len);
  *buf = r;
  return 0;
}

// Within 'v' and 'V' the first value that fails ends the array: later
// values are not tried, and the failed value's tag has been written.
TEST(BerEncode, FirstFailingValueEndsTheArray) {
  for (char letter : {'v', 'V'}) {
    SCOPED_TRACE(letter);
    quarn::test::XlateRecorder rec;
    lber_xlate_hooks.to_utf8 = fail_second;
    g_convert_calls = 0;
    int version = 3, utf8 = 0;
    BerElement* e = ber_alloc_with_session_options(LBER_USE_DER, utf8, version);
    const char* strs[] = {"a", "b", "c", nullptr};
    struct berval a {
      1, const_cast<char*>("a")
    }, b{1, const_cast<char*>("b")}, c{1, const_cast<char*>("c")};
    struct berval* vals[] = {&a, &b, &c, nullptr};
    int rc = letter == 'v' ? ber_printf(e, "[v]", strs) : ber_printf(e, "[V]", vals);
    EXPECT_EQ(rc, -1);
    EXPECT_EQ(g_convert_calls, 2);
    ASSERT_NE(e->ber_seqstack, nullptr);
    EXPECT_EQ(e->ber_seqstack->sos_clen, 4u);  // 04 01 61, then the tag 04
    ber_free(e, 1);
  }
}

}  // namespace
