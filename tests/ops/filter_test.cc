// The text filter encoder: expected BER bytes for every filter form, the
// leniencies, the escapes, the bad filters, the nesting bound and the
// overline repair.
#include "src/libraries/libldap/operations/filter.h"

#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/xlate.h"
#include "tests/ops/ops_test_util.h"

namespace quarn::test {
namespace {

// One row of the table. For "(cn=x)" the bytes are a3 07 04 02 63 6e 04 01 78: the equality tag, a
// length of 7, then four bytes for "cn" and three for "x".
struct FilterCase {
  const char* filter;
  // An empty string is not the same as null: it expects success with no bytes written, as for a
  // filter of spaces only.
  const char* hex;  // null: a bad filter
  const char* note;
};

// Hex is lower case; "636e" is "cn", "78" is "x".
const FilterCase kCases[] = {
    {"(cn=Babs Jensen)", "a3110402636e040b42616273204a656e73656e", "equality"},
    {"cn=Babs Jensen", "a3110402636e040b42616273204a656e73656e", "no parentheses: the same"},
    {"  cn=Babs Jensen  ", "a3110402636e040b42616273204a656e73656e", "bare item is trimmed"},
    {"(&(objectClass=person)(|(sn=Jensen)(cn=Babs J*)))",
     "a037a315040b6f626a656374436c6173730406706572736f6ea11ea30c0402736e04064a656e73656ea40e04"
     "02636e3008800642616273204a",
     "and, or, equality, substring initial"},
    {"(cn=*)", "8702636e", "presence"},
    {"(cn=**)", "a4060402636e3000", "substring without pieces"},
    {"(cn=a*b*c)", "a40f0402636e30098001618101628201 63", "initial, any, final"},
    {"(cn=*b*)", "a4090402636e3003810162", "any only"},
    {"(o=univ*of*mich*)", "a41504016f30108004756e697681026f6681046d696368", "trailing *"},
    {"(cn=*Jensen)", "a40e0402636e300882064a656e73656e", "final only"},
    {"(cn=\\2a)", "a3070402636e04012a", "escaped asterisk is a value byte"},
    {"(cn=*\\2A*)", "a4090402636e300381012a", "escaped asterisk inside substrings"},
    {"(cn=a\\00b)", "a30b0402636e0405615c303062", "\\00 is sent as written"},
    {"(bin=\\00\\00)", "a30d040362696e04065c30305c3030", "only zero escapes"},
    {"(sn=Lu\\c4\\8di\\c4\\87)", "a30d0402736e04074c75c48d69c487", "lower-case hex escapes"},
    {"(o=Parens R Us \\28for all your parenthetical needs\\29)",
     "a33304016f042e506172656e7320522055732028666f7220616c6c20796f757220706172656e746865746963"
     "616c206e6565647329",
     "escaped parentheses do not end the item"},
    {"(filename=C:\\5cMyFile)", "a315040866696c656e616d650409433a5c4d7946696c65", "escaped \\"},
    {"(cn= x  )", "a3070402636e040178", "value whitespace stripped"},
    {"(cn=\tx\r\n)", "a3070402636e040178", "tab, CR and LF are whitespace too"},
    {"( cn=x)", "a3070402636e040178", "whitespace after ( skipped"},
    {"(seeAlso=)", "a30b0407736565416c736f0400", "empty value"},
    {"(cn~=Babs)", "a80a0402636e040442616273", "approx"},
    {"(createTimestamp>=20240101000000Z)",
     "a522040f63726561746554696d657374616d70040f32303234303130313030303030305a", "greater"},
    {"(uidNumber<=1000)", "a61104097569644e756d626572040431303030", "less"},
    {"(cn=~Babs)", "a30b0402636e04057e42616273", "=~ is equality with a tilde value"},
    {"(cn:1.2.3=x)", "a30d0408636e3a312e322e33040178", "no := means equality"},
    {"(cn:2.5.13.2:=x)", "a9148108322e352e31332e328202636e830178840100", "rule and type"},
    {"(:dn:2.5.13.2:=x)", "a9108108322e352e31332e3283017884 01ff", "rule and dn, no type"},
    {"(cn::=x)", "a90a8202636e830178840100", "type alone"},
    {"(cn:dn::=x)", "a90a8202636e8301788401ff", "type and dn"},
    {"(cn:dn:=x)", "a90a8202636e8301788401ff", "'dn' right before := is the DN flag"},
    {"(ou:DN:=people)", "a90f82026f75830670656f706c658401ff", "DN flag in capitals"},
    {"(cn:dnx:=x)", "a90f810364 6e788202636e830178840100", "'dnx' is a rule"},
    {"(:DN:2.4.6.8.10:=Dino)", "a915810a322e342e362e382e3130830444696e6f8401ff",
     "dn marker in capitals"},
    {"(sn:dn:2.4.6.8.10:=Barney Rubble)",
     "a922810a322e342e362e382e31308202736e830d4261726e657920527562626c658401ff", "RFC example"},
    {"(cn:caseExactMatch:=Fred Flintstone)",
     "a928810e6361736545786163744d617463688202636e830f4672656420466c696e7473746f6e658401 00",
     "descriptor rule; false boolean still written"},
    {"(cn:=\\41)", "a90c8202636e83035c3431840100", "type only; value not unescaped"},
    {"(cn::dn:=x)", nullptr, "rest after the type starts with ':'"},
    {"(:=x)", nullptr, "extensible with nothing"},
    {"(cn:::=x)", nullptr, "rest starting with ':'"},
    {"(cn:dn:::=x)", nullptr, "':' after the dn marker"},
    {"(cn:=x)", "a90a8202636e830178840100", "type only"},
    {"(:dn:=x)", nullptr, "DN flag with neither type nor rule"},
    {"(ext:=a\\2a)", "a90e8203657874830461 5c3261840100", "type only, value as written"},
    {"(x:r:=a\\2a)", "a90f810172820178830461 5c3261840100", "extensible value not unescaped"},
    {"(!(a=1)(b=2))", "a210a3060401610401 31a306040162040132", "not with two members"},
    {"(!)", "a200", "empty not"},
    {"(&)", "a000", "absolute true"},
    {"(|)", "a100", "absolute false"},
    {"(& (a=1) (b=2))", "a010a306040161040131a306040162040132", "spaces between members"},
    {"(&(a=1)b=2)", nullptr, "unparenthesised member"},
    {"((cn=x))", "a309040328636e04027829", "doubled parentheses: lenient, odd item"},
    {"", "", "empty filter writes nothing"},
    {"   ", "", "only spaces write nothing"},
    {" \t(cn=x)\r\n ", "a3070402636e040178", "whitespace around the filter"},
    {"\n(cn=x)", "a3070402636e040178", "a newline first is no bare item"},
    {"cn=Babs (Jensen)", "a3130402636e040d4261627320284a656e73656e29",
     "balanced parentheses in a bare value"},
    // One filter and nothing after it: the rest would otherwise be dropped
    // and the search sent wider than asked.
    {"(cn=x)(sn=y)", nullptr, "two filters in sequence"},
    {"(uid=user01)(cn=x)", nullptr, "a second filter after the first"},
    {"(&(a=1)(b=2))(c=3)", nullptr, "a filter after a list"},
    {"(cn=x) junk", nullptr, "words after the filter"},
    {"uid=user01)", nullptr, "bare item with a closing parenthesis"},
    {"cn=a(b", nullptr, "bare item with an opening parenthesis"},
    {"cn=x)(sn=y", nullptr, "bare item closing before it opens"},
    {"(((bad", nullptr, "never closed"},
    {"(cn=\\zz)", nullptr, "bad escape"},
    {"(cn=\\2)", nullptr, "escape cut short"},
    {"(cn=\\)", nullptr, "backslash escapes the closing parenthesis"},
    {"(cn=x\\ )", nullptr, "escaped trailing space kept, then a bad escape"},
    {"(cn=x))", nullptr, "extra closing parenthesis"},
    {")", nullptr, "closing parenthesis alone"},
    {"(cn=x", nullptr, "no closing parenthesis"},
    {"(&(cn=a)", nullptr, "list never closed"},
    {"(cn=a(b)", nullptr, "unescaped ( in a value"},
    {"(cn=a)b)", nullptr, "garbage after an item"},
    {"(cnx)", nullptr, "no ="},
    {"(cn>x)", nullptr, "> without ="},
    {"(=x)", nullptr, "empty attribute"},
    {"(cn=*a\\zz*)", nullptr, "bad escape in a substring piece"},
};

// The rows of tests/ops/data/NAME, a table of tab-separated fields, without
// its header line; empty when the file cannot be read.
std::vector<std::vector<std::string>> ReadTsv(const std::string& name) {
  std::ifstream in(QUARN_SOURCE_DIR "/tests/ops/data/" + name);
  std::vector<std::vector<std::string>> rows;
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::vector<std::string> f;
    std::stringstream ss(line);
    std::string field;
    while (std::getline(ss, field, '\t')) f.push_back(field);
    rows.push_back(std::move(f));
  }
  return rows;
}

TEST(FilterEncode, TableOfForms) {
  for (const FilterCase& c : kCases) {
    // Puts the filter and its note into the failure message, since all rows share the same checks.
    SCOPED_TRACE(std::string(c.filter) + "  -- " + c.note);
    // The default of EncodeFilter marks the text as UTF-8, so neither conversion nor overline
    // repair takes part in this table.
    FilterResult r = EncodeFilter(c.filter);
    if (c.hex == nullptr) {
      EXPECT_EQ(r.rc, -1);
    } else {
      // A fatal check, because the bytes mean nothing after a failed encode; it ends the test, and
      // the rows after it are not run.
      ASSERT_EQ(r.rc, 0);
      // The expected text goes through bytes and back, because some rows have spaces between the
      // hex digits and a plain string comparison would fail on them.
      EXPECT_EQ(r.hex, ToHex(FromHex(c.hex)));
    }
  }
}

// The RFC 4515 vectors (tests/ops/data/filters-valid.tsv).  Where this library
// deliberately differs, the row is adjusted: the dnAttributes boolean is
// always written (84 01 00 when false), '\00' is sent as written, and
// whitespace around a value is stripped.
TEST(FilterEncode, RfcVectors) {
  // A copy of the RFC 4515 rows of the shared filter and URL vectors.
  std::vector<std::vector<std::string>> table = ReadTsv("filters-valid.tsv");
  ASSERT_FALSE(table.empty()) << "filter vectors missing";
  int rows = 0;
  for (const std::vector<std::string>& f : table) {
    if (f.size() < 5) continue;
    const std::string& id = f[0];
    std::string expected = f[4];
    // Our encoder always writes the DN-attributes boolean, also when false.
    bool adds_false = id == "f06" || id == "f07" || id == "f10";
    if (adds_false) expected += "840100";
    if (id == "f15" || id == "f20" || id == "f30") continue;
    if (adds_false) {
      // The outer length grows by the three bytes of the boolean.
      unsigned len = std::stoul(expected.substr(2, 2), nullptr, 16) + 3;
      char buf[3];
      snprintf(buf, sizeof buf, "%02x", len);
      expected.replace(2, 2, buf);
    }
    SCOPED_TRACE(id + " " + f[1]);
    FilterResult r = EncodeFilter(f[1]);
    ASSERT_EQ(r.rc, 0);
    EXPECT_EQ(r.hex, expected);
    ++rows;
  }
  EXPECT_GE(rows, 25);
}

// The strings of the shared collection that are no RFC 4515 filters
// (tests/ops/data/filters-negative.tsv) are bad filters here too, except
// where the encoder is lenient on purpose; those are encoded, each for the
// reason given.
TEST(FilterEncode, NegativeVectors) {
  const std::map<std::string, const char*> lenient = {
      {"x01", "a bare item: certificates' distribution points carry them"},
      {"x04", "doubled parentheses: an odd item, but nothing wider"},
      {"x18", "not with two members"},
      {"x19", "an empty not"},
      {"x20", "whitespace after ( is skipped"},
      {"x21", "the attribute is not validated"},
      {"x22", "the attribute is not validated"},
      {"x23", "the attribute is not validated"},
      {"x24", "equality on the attribute \"cn:1.2.3\""},
      {"x26", "substrings without pieces"},
      {"x28", "the empty filter writes nothing"},
      {"x30", "absolute true"},
  };
  std::vector<std::vector<std::string>> table = ReadTsv("filters-negative.tsv");
  ASSERT_FALSE(table.empty()) << "filter vectors missing";
  int rejected = 0;
  for (const std::vector<std::string>& f : table) {
    if (f.size() < 3) continue;
    const std::string& id = f[0];
    auto why = lenient.find(id);
    SCOPED_TRACE(id + " " + f[1] + " (" + f[2] + ")" +
                 (why != lenient.end() ? std::string(" lenient: ") + why->second : ""));
    int rc = EncodeFilter(f[1]).rc;
    if (f[2] == "valid" || why != lenient.end()) {
      EXPECT_EQ(rc, 0);
    } else {
      EXPECT_EQ(rc, -1);
      ++rejected;
    }
  }
  EXPECT_GE(rejected, 14);
}

TEST(FilterEncode, NestingIsBounded) {
  // Just inside the bound encodes; far beyond it is a bad filter, without
  // exhausting the stack.
  auto nested = [](int depth) {
    // Wraps one item in the given number of and-lists: depth 2 gives "(&(&(cn=x)))".
    std::string s;
    for (int i = 0; i < depth; ++i) s += "(&";
    s += "(cn=x)";
    for (int i = 0; i < depth; ++i) s += ")";
    return s;
  };
  EXPECT_EQ(EncodeFilter(nested(LDAP_FILTER_MAX_DEPTH - 1)).rc, 0);
  EXPECT_EQ(EncodeFilter(nested(LDAP_FILTER_MAX_DEPTH + 1)).rc, -1);
  EXPECT_EQ(EncodeFilter(nested(20000)).rc, -1);
  // Here the parentheses are never closed and no list operator appears, so the bound has to hold
  // for plain opening parentheses too. The next line checks the same beneath a not.
  EXPECT_EQ(EncodeFilter(std::string(200000, '(')).rc, -1);
  EXPECT_EQ(EncodeFilter("(!" + std::string(200000, '(')).rc, -1);
}

TEST(FilterEncode, OverlineRepairStopsAtFirstOperator) {
  // The bytes E2 80 BE are the overline in UTF-8 and become a single "~". The rows cover one
  // overline before the operator, one that comes after an earlier "=", two in a row, one inside a
  // value, and a sequence cut short, which must stay as it is.
  struct {
    const char* in;
    const char* out;
  } rows[] = {
      {"(cn\xE2\x80\xBE=x)", "(cn~=x)"},
      {"(&(a=1)(b\xE2\x80\xBE=2))", "(&(a=1)(b\xE2\x80\xBE=2))"},
      {"\xE2\x80\xBE\xE2\x80\xBE<", "~~<"},
      {"(cn=\xE2\x80\xBE)", "(cn=\xE2\x80\xBE)"},
      {"(cn\xE2\x80=x)", "(cn\xE2\x80=x)"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    // The repair writes into its argument, so each row works on its own copy of the literal.
    std::string s = r.in;
    filter_repair_overline(s.data());
    // Compared as C strings because the repair shortens the text in place without the std::string
    // knowing. The first row shrinks from 9 bytes to 7, while s.size() stays 9.
    EXPECT_STREQ(s.c_str(), r.out);
  }
}

// The repair runs after the conversion from the local code page, i.e. only
// when neither the caller nor the session says the text is UTF-8 already.
TEST(FilterEncode, OverlineRepairOnlyWhenConverting) {
  const std::string approx = ToHex(FromHex("a8070402636e040178"));
  EXPECT_EQ(EncodeFilter("(cn\xE2\x80\xBE=x)", 0).hex, approx);
  FilterResult as_utf8 = EncodeFilter("(cn\xE2\x80\xBE=x)", 1);
  ASSERT_EQ(as_utf8.rc, 0);
  EXPECT_NE(as_utf8.hex, approx);

  int utf8_flag = 1;
  int version = 3;
  BerElement* ber = ber_alloc_with_session_options(LBER_USE_DER, utf8_flag, version);
  ASSERT_EQ(put_filter(ber, "(cn\xE2\x80\xBE=x)", 0), 0);
  EXPECT_NE(ToHex(Written(ber)), approx) << "session strings are UTF-8: no repair";
  ber_free(ber, 1);
}

// The counter is a global because the hook is a plain function that has no argument for test
// state.
int g_xlate_calls = 0;
// Counts the call and then does the real conversion, so the encoder still receives usable text.
int CountingToUtf8(char** buf, unsigned long* len, int free_input) {
  ++g_xlate_calls;
  return xlate_local_to_utf8(buf, len, free_input);
}
// Reports failure through a nonzero return and leaves the buffer and length untouched.
int FailingToUtf8(char**, unsigned long*, int) { return 161; }

TEST(FilterEncode, ConversionSeam) {
  // The hooks are shared by the whole process, so they are saved here and put back at the end. The
  // checks in between are all non-fatal, which ensures that the restoring line is reached.
  lber_xlate_hooks_t saved = lber_xlate_hooks;
  lber_xlate_hooks.to_utf8 = CountingToUtf8;
  g_xlate_calls = 0;
  FilterResult r = EncodeFilter("(&(a=1)(b=2))", 0);
  EXPECT_EQ(r.rc, 0);
  EXPECT_EQ(g_xlate_calls, 1) << "the text is converted once, members not again";
  // Text marked as UTF-8 must bypass the hook, so the count stays at 1 from the filter before.
  EncodeFilter("(a=1)", 1);
  EXPECT_EQ(g_xlate_calls, 1);
  lber_xlate_hooks.to_utf8 = FailingToUtf8;
  EXPECT_EQ(EncodeFilter("(a=1)", 0).rc, -1) << "a failed conversion is a bad filter";
  lber_xlate_hooks = saved;
}

}  // namespace
}  // namespace quarn::test
