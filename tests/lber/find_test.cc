// ber_find_named_sequence reads an attribute list exactly as the ber_scanf
// letters "{s" and "x}" read it, one attribute after the other: the same
// verdict and, when found, the same position, on good lists and on damaged
// ones.
#include <gtest/gtest.h>
#include <strings.h>

#include <string>

#include "lber.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"

using quarn::test::Bytes;
using quarn::test::hex;
using quarn::test::ReadElement;

namespace {

constexpr ber_tag_t kStop = 0xA0;
constexpr size_t kMaxName = 8;

// The reference: the letter-by-letter reading.  1 found, 0 not, -1 failed.
int ByLetters(BerElement* ber, const char* name) {
  char buf[kMaxName + 1];
  ber_len_t len = 0;
  for (;;) {
    if (ber_remaining(ber) == 0 || ber_peek_tag(ber, &len) == kStop) return 0;
    ber_len_t size = sizeof buf;
    if (ber_scanf(ber, "{s", buf, &size) == LBER_ERROR) return -1;
    if (strcasecmp(buf, name) == 0) return 1;
    if (ber_scanf(ber, "x}") == LBER_ERROR) return -1;
  }
}

struct Row {
  const char* bytes;
  const char* name;
  int expect;
};

const Row kRows[] = {
    // cn: {a}, sn: {b}
    {"30 07 04 02 63 6E 31 01 61 30 07 04 02 73 6E 31 01 62", "sn", 1},
    {"30 07 04 02 63 6E 31 01 61 30 07 04 02 73 6E 31 01 62", "SN", 1},
    {"30 07 04 02 63 6E 31 01 61 30 07 04 02 73 6E 31 01 62", "cn", 1},
    {"30 07 04 02 63 6E 31 01 61 30 07 04 02 73 6E 31 01 62", "c", 0},
    {"30 07 04 02 63 6E 31 01 61 30 07 04 02 73 6E 31 01 62", "mail", 0},
    {"", "cn", 0},
    // The controls end the list.
    {"30 07 04 02 63 6E 31 01 61 A0 07 04 02 73 6E 31 01 62", "sn", 0},
    {"A0 03 04 01 78", "sn", 0},
    {"A0 85", "sn", -1},  // not a header, so not the controls
    // A zero byte in a name before the one asked for.
    {"30 07 04 02 63 00 31 01 61 30 07 04 02 73 6E 31 01 62", "sn", -1},
    // A name longer than the buffer.
    {"30 0E 04 09 61 61 61 61 61 61 61 61 61 31 01 61 30 07 04 02 73 6E 31 01 62", "sn", -1},
    {"30 0D 04 08 61 61 61 61 61 61 61 61 31 01 61", "AAAAAAAA", 1},
    // Truncated: the attribute, the name, the value set.
    {"30 09 04 02 63 6E 31 01 61", "sn", -1},
    {"30 07 04 07 63 6E 31 01 61", "sn", -1},
    {"30 07 04 02 63 6E 31 03 61", "sn", -1},
    {"30 07 04 02 63 6E 31 84 FF FF", "sn", -1},
    {"30 07 04 02 63 6E", "sn", -1},
    // Bad headers.
    {"30 85 00 00 00 00 01", "sn", -1},
    {"30 05 1F 81 81 81 01", "sn", -1},
    // An attribute with an element after its value set: read as the next
    // attribute, as the letters do.
    {"30 0A 04 02 63 6E 31 01 61 04 01 78 30 07 04 02 73 6E 31 01 62", "sn", -1},
    {"30 0C 04 02 63 6E 31 01 61 30 03 04 01 78 30 07 04 02 73 6E 31 01 62", "x", 1},
    // Tags other than SEQUENCE and OCTET STRING are taken as the letters
    // take them.
    {"31 07 80 02 73 6E 31 01 62", "sn", 1},
};

TEST(BerFind, ReadsTheListAsTheLettersDo) {
  for (const Row& r : kRows) {
    SCOPED_TRACE(std::string(r.bytes) + " / " + r.name);
    Bytes b = hex(r.bytes);
    ReadElement a(b), c(b);
    int want = ByLetters(a.ber, r.name);
    EXPECT_EQ(want, r.expect);
    int got = ber_find_named_sequence(c.ber, r.name, strlen(r.name), kMaxName, kStop);
    EXPECT_EQ(got, want);
    if (want == 1) {
      EXPECT_EQ(ber_remaining(c.ber), ber_remaining(a.ber));
    }
  }
}

}  // namespace
