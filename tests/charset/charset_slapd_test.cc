// Non-ASCII names through a real server in local code pages: a version-3
// session with ld_utf8 off adds an entry whose DN and values are in the
// local code page, finds it with a filter in the local code page and reads
// it back in the local code page; a UTF-8 session sees UTF-8 on the server.
// And the host of a referral URL goes through the translation.
#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "tests/charset/charset_test_util.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/referral_entry.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

constexpr char kPeople[] = "ou=People,dc=example,dc=com";

struct WireCase {
  const char* label;
  const char* locale;    // for ldap_set_locale, or null
  const char* codepage;  // LDAP_CODEPAGE, or null
  const char* iconv_name;
  const char* name;  // UTF-8
};

Handle Connect(const Slapd& s, bool utf8) {
  LDAP* ld = ldap_init(s.host().c_str(), s.port());
  int version = LDAP_VERSION3;
  ldap_set_option(ld, LDAP_OPT_PROTOCOL_VERSION, &version);
  ldap_set_option(ld, LDAP_OPT_UTF8_IO, utf8 ? LDAP_OPT_ON : LDAP_OPT_OFF);
  return Handle(ld);
}

// The one entry `filter` finds under ou=People: its DN and cn values.
struct Found {
  int rc = -1;
  int count = 0;
  std::string dn;
  std::vector<std::string> cn;
};

Found Search(LDAP* ld, const std::string& filter) {
  Found f;
  LDAPMessage* res = nullptr;
  char* attrs[] = {const_cast<char*>("cn"), nullptr};
  f.rc = ldap_search_s(ld, kPeople, LDAP_SCOPE_SUBTREE, filter.c_str(), attrs, 0, &res);
  Message owned(res);
  if (f.rc != LDAP_SUCCESS) return f;
  f.count = ldap_count_entries(ld, res);
  LDAPMessage* e = ldap_first_entry(ld, res);
  if (e == nullptr) return f;
  char* dn = ldap_get_dn(ld, e);
  if (dn != nullptr) f.dn = dn;
  ldap_memfree(dn);
  char** vals = ldap_get_values(ld, e, "cn");
  for (char** v = vals; v != nullptr && *v != nullptr; ++v) f.cn.emplace_back(*v);
  ldap_value_free(vals);
  return f;
}

class Wire : public ::testing::TestWithParam<WireCase> {
 protected:
  void SetUp() override {
    UseGeneratedTables();
    slapd_ = std::make_unique<Slapd>();
    ASSERT_TRUE(slapd_->Start());
  }
  std::unique_ptr<Slapd> slapd_;
  ScopedEnv codepage_{"LDAP_CODEPAGE", GetParam().codepage};
};

TEST_P(Wire, NamesSurviveTheRoundTrip) {
  const WireCase& c = GetParam();
  if (c.locale != nullptr) {
    ASSERT_EQ(ldap_set_locale(c.locale), 0) << c.locale;
  }
  Iconv to_local(c.iconv_name, "UTF-8");
  std::optional<std::string> local = to_local.Convert(c.name);
  ASSERT_TRUE(local);
  const std::string utf8 = c.name;
  const std::string dn_local = "cn=" + *local + "," + kPeople;
  const std::string dn_utf8 = "cn=" + utf8 + "," + kPeople;

  Handle ld = Connect(*slapd_, false);
  ASSERT_EQ(ldap_simple_bind_s(ld.get(), slapd_->root_dn().c_str(), slapd_->root_pw().c_str()),
            LDAP_SUCCESS);
  char* oc[] = {const_cast<char*>("inetOrgPerson"), nullptr};
  char* vals[] = {local->data(), nullptr};
  LDAPMod m_oc = {LDAP_MOD_ADD, const_cast<char*>("objectClass"), {oc}};
  LDAPMod m_cn = {LDAP_MOD_ADD, const_cast<char*>("cn"), {vals}};
  LDAPMod m_sn = {LDAP_MOD_ADD, const_cast<char*>("sn"), {vals}};
  LDAPMod* mods[] = {&m_oc, &m_cn, &m_sn, nullptr};
  ASSERT_EQ(ldap_add_s(ld.get(), dn_local.c_str(), mods), LDAP_SUCCESS);

  Found mine = Search(ld.get(), "(sn=" + *local + ")");
  ASSERT_EQ(mine.rc, LDAP_SUCCESS);
  ASSERT_EQ(mine.count, 1);
  EXPECT_EQ(Hex(mine.dn), Hex(dn_local));
  EXPECT_EQ(mine.cn, std::vector<std::string>{*local});

  // What the server holds is UTF-8.
  Handle plain = Connect(*slapd_, true);
  Found server = Search(plain.get(), "(sn=" + utf8 + ")");
  ASSERT_EQ(server.rc, LDAP_SUCCESS);
  ASSERT_EQ(server.count, 1);
  EXPECT_EQ(Hex(server.dn), Hex(dn_utf8));
  EXPECT_EQ(server.cn, std::vector<std::string>{utf8});
}

INSTANTIATE_TEST_SUITE_P(
    CodePages, Wire,
    ::testing::Values(WireCase{"Latin1", "de_DE", nullptr, "ISO-8859-1", "M\xC3\xBCller"},
                      // 0x95 0x5C (U+8868) ends in a backslash byte; U+FF71 is one byte.
                      WireCase{"ShiftJIS", nullptr, "SJIS", "SJIS",
                               "\xE6\x97\xA5\xE6\x9C\xAC \xE8\xA1\xA8 \xEF\xBD\xB1"},
                      WireCase{"GB18030", "zh_CN.gb18030", nullptr, "GB18030",
                               "M\xC3\xBCller \xE4\xB8\xAD\xE6\x96\x87 \xF0\x9F\x98\x80"},
                      WireCase{"EucJp", "ja_JP.eucjp", nullptr, "EUC-JP",
                               "M\xC3\xBCller \xE6\x97\xA5\xE6\x9C\xAC"},
                      WireCase{"Cp1252", nullptr, "1252", "CP1252", "M\xC3\xBCller \xE2\x82\xAC"}),
    [](const ::testing::TestParamInfo<WireCase>& i) { return std::string(i.param.label); });

TEST(WireReferral, TheHostOfAReferralUrlIsTranslated) {
  UseGeneratedTables();
  ScopedEnv cp("LDAP_CODEPAGE", "SJIS");
  Slapd slapd;
  ASSERT_TRUE(slapd.Start());
  Handle admin = Connect(slapd, true);
  ASSERT_EQ(ldap_simple_bind_s(admin.get(), slapd.root_dn().c_str(), slapd.root_pw().c_str()), 0);
  const std::string dn = "ou=elsewhere,dc=example,dc=com";
  std::string ref = "ldap://localhost:" + std::to_string(slapd.port()) + "/" + kPeople;
  ASSERT_EQ(AddReferralEntry(admin.get(), dn.c_str(), "elsewhere", ref), LDAP_SUCCESS);

  // A UTF-8 session: nothing but the referral's host is translated.
  FILE* trace = tmpfile();
  ldap_trace_set_stream_for_testing(trace);
  ldap_trace_set_mask(0xFFFFFFFFu);
  Handle ld = Connect(slapd, true);
  LDAPMessage* res = nullptr;
  int rc =
      ldap_search_s(ld.get(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", nullptr, 0, &res);
  Message owned(res);
  ldap_trace_set_mask(0);
  ldap_trace_set_stream_for_testing(nullptr);
  fflush(trace);
  rewind(trace);
  std::string text;
  char b[4096];
  size_t n;
  while ((n = fread(b, 1, sizeof b, trace)) > 0) text.append(b, n);
  fclose(trace);
  ASSERT_EQ(rc, LDAP_SUCCESS);
  EXPECT_EQ(ldap_count_entries(ld.get(), res), 1);  // ou=People through the referral
  EXPECT_NE(text.find("xlate_utf8_to_local() locale:"), std::string::npos);
  EXPECT_NE(text.find("codeset: SJIS"), std::string::npos);
  EXPECT_EQ(text.find("xlate_local_to_utf8() locale:"), std::string::npos);
}

}  // namespace
}  // namespace quarn::test
