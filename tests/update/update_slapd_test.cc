// The update operations against a real server: what is written reads back
// exactly, and the server's refusals come back with their code, matched DN
// and error text.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/support/slapd_fixture.h"
#include "tests/update/update_test_util.h"

namespace {

namespace pki = quarn::test::pki;
using namespace quarn::test;

// The cn in this name matches the cn value that AddWriter() stores. The rename cases build on
// that: keeping the old RDN must leave "Quarn Writer" among the values.
constexpr char kNewDn[] = "cn=Quarn Writer,ou=People,dc=example,dc=com";

// Bytes no text codec would keep: NUL, high bytes, CR LF.
const std::string kBinary("\x00\x01\xff\xfe\r\n\x80 end\x00", 11);

// Gives each test a running server and a handle bound as its root DN. Tests write through the C
// API on ld_, then check the outcome with Read(), Values() or Exists(), which run fresh searches
// instead of relying on the return code of the write.
class UpdateSlapdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Each test gets a server of its own: the tests change the data.
    slapd_ = std::make_unique<Slapd>();
    // A fatal failure in SetUp() makes gtest skip the test body, so tests may use ld_ without
    // checking it. TearDown() still runs.
    ASSERT_TRUE(slapd_->Start());
    ld_ = NewHandle(slapd_->host() + ":" + std::to_string(slapd_->port()));
    ASSERT_NE(ld_, nullptr);
    ASSERT_EQ(ldap_simple_bind_s(ld_.get(), slapd_->root_dn().c_str(), slapd_->root_pw().c_str()),
              LDAP_SUCCESS);
  }

  // Values of `attr` of the entry `dn` (binary-safe); the search's code.
  int Read(const std::string& dn, const char* attr, std::vector<std::string>* out) {
    // Cleared first, so an early return leaves an empty list and not the values of an earlier
    // read.
    out->clear();
    LDAPMessage* res = nullptr;
    char* attrs[] = {const_cast<char*>(attr), nullptr};
    int rc =
        ldap_search_s(ld_.get(), dn.c_str(), LDAP_SCOPE_BASE, "(objectClass=*)", attrs, 0, &res);
    // Takes over the result before the code is checked, so the error return is covered as well.
    Message owned(res);
    if (rc != LDAP_SUCCESS) return rc;
    LDAPMessage* e = ldap_first_entry(ld_.get(), res);
    // A search that succeeds but yields no entry must not look like success: -1 differs from
    // LDAP_SUCCESS, so Exists() says false and Values() reports a failure.
    if (e == nullptr) return -1;
    // An entry without the attribute skips the loop and gives LDAP_SUCCESS with an empty list; the
    // "delete attribute" step expects just that.
    struct berval** vals = ldap_get_values_len(ld_.get(), e, attr);
    for (struct berval** v = vals; v != nullptr && *v != nullptr; ++v) {
      // The length comes from bv_len, so a value holding NUL bytes is not cut at the first one.
      out->emplace_back((*v)->bv_val, (*v)->bv_len);
    }
    ldap_value_free_len(vals);
    return rc;
  }
  // A failed read is recorded without ending the test; the caller then gets an empty list.
  std::vector<std::string> Values(const std::string& dn, const char* attr) {
    std::vector<std::string> v;
    EXPECT_EQ(Read(dn, attr, &v), LDAP_SUCCESS) << dn;
    return v;
  }
  // Only the code counts, not whether cn has values, so this also works for an entry without a cn
  // such as an organizational unit. Any search error reads as "does not exist"; call Read() where
  // the exact code matters.
  bool Exists(const std::string& dn) {
    std::vector<std::string> v;
    return Read(dn, "cn", &v) == LDAP_SUCCESS;
  }

  // Adds kNewDn (cn, sn, a description and a binary jpegPhoto).
  int AddWriter() {
    std::vector<Mod> mods = {
        {LDAP_MOD_ADD, "objectClass", {"inetOrgPerson"}},
        {LDAP_MOD_ADD, "cn", {"Quarn Writer"}},
        {LDAP_MOD_ADD, "sn", {"Writer"}},
        {LDAP_MOD_ADD, "description", {"first line", "second line"}},
        {LDAP_MOD_ADD, "jpegPhoto", {kBinary}, true},
    };
    // The list points into the strings of `mods`, so `mods` has to stay alive until the call below
    // returns.
    ModList list(mods);
    // The code is returned, not asserted, because the refusal test calls this a second time to get
    // LDAP_ALREADY_EXISTS.
    return ldap_add_s(ld_.get(), kNewDn, list.get());
  }

  void TearDown() override {
    // The handle goes first, while the server it is connected to is still there.
    ld_.reset();
    slapd_.reset();
  }

  std::unique_ptr<Slapd> slapd_;
  Handle ld_;
};

TEST_F(UpdateSlapdTest, AddedTextAndBinaryValuesReadBackByteForByte) {
  ASSERT_EQ(AddWriter(), LDAP_SUCCESS);
  EXPECT_EQ(Values(kNewDn, "sn"), std::vector<std::string>({"Writer"}));
  EXPECT_EQ(Values(kNewDn, "description"), std::vector<std::string>({"first line", "second line"}));
  std::vector<std::string> photo = Values(kNewDn, "jpegPhoto");
  ASSERT_EQ(photo.size(), 1u);
  EXPECT_EQ(photo[0], kBinary);
}

TEST_F(UpdateSlapdTest, ModifyReplacesAddsAndDeletesValues) {
  ASSERT_EQ(AddWriter(), LDAP_SUCCESS);
  // The steps form a chain, each starting from what the one before left. description goes from the
  // two lines of AddWriter() to {only}, {only, more}, {more} and then nothing. A delete with an
  // empty value list removes the whole attribute.
  struct Step {
    const char* name;
    std::vector<Mod> mods;
    const char* attr;
    std::vector<std::string> expected;
  } steps[] = {
      {"replace", {{LDAP_MOD_REPLACE, "description", {"only"}}}, "description", {"only"}},
      {"add", {{LDAP_MOD_ADD, "description", {"more"}}}, "description", {"only", "more"}},
      {"delete one value", {{LDAP_MOD_DELETE, "description", {"only"}}}, "description", {"more"}},
      {"delete attribute", {{LDAP_MOD_DELETE, "description", {}}}, "description", {}},
      {"binary replace",
       {{LDAP_MOD_REPLACE, "jpegPhoto", {std::string("\x00\x00", 2), kBinary}, true}},
       "jpegPhoto",
       {std::string("\x00\x00", 2), kBinary}},
      {"two changes at once",
       {{LDAP_MOD_ADD, "mail", {"w@example.com"}}, {LDAP_MOD_REPLACE, "sn", {"Scribe"}}},
       "sn",
       {"Scribe"}},
  };
  for (Step& s : steps) {
    SCOPED_TRACE(s.name);
    ModList list(s.mods);
    // Fatal, since the later steps would compare against a state that was never reached.
    ASSERT_EQ(ldap_modify_s(ld_.get(), kNewDn, list.get()), LDAP_SUCCESS);
    // The vectors are compared in order, so "add" expects the new value after the existing one.
    EXPECT_EQ(Values(kNewDn, s.attr), s.expected);
  }
  // The last step changes two attributes but its row can check only sn; this covers the other.
  EXPECT_EQ(Values(kNewDn, "mail"), std::vector<std::string>({"w@example.com"}));
}

TEST_F(UpdateSlapdTest, RenameWithAndWithoutDeleteOldRdnAndNewSuperior) {
  struct Case {
    const char* name;
    const char* newrdn;
    const char* newsuperior;
    int deleteoldrdn;
    std::string new_dn;
    std::vector<std::string> cn;  // values of cn afterwards
  } cases[] = {
      {"keep old rdn",
       "cn=Kept Writer",
       nullptr,
       0,
       "cn=Kept Writer,ou=People,dc=example,dc=com",
       {"Quarn Writer", "Kept Writer"}},
      {"delete old rdn",
       "cn=Lone Writer",
       nullptr,
       1,
       "cn=Lone Writer,ou=People,dc=example,dc=com",
       {"Lone Writer"}},
      {"new superior",
       "cn=Moved Writer",
       pki::kPkiOuDn,
       1,
       "cn=Moved Writer,ou=PKI,dc=example,dc=com",
       {"Moved Writer"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every round needs a fresh entry under the old name; the delete at the end of the round
    // clears the renamed one.
    ASSERT_EQ(AddWriter(), LDAP_SUCCESS);
    // A null superior picks the short call, which renames in place; otherwise the entry also moves
    // below the new parent.
    int rc = c.newsuperior == nullptr ? ldap_modrdn_s(ld_.get(), kNewDn, c.newrdn, c.deleteoldrdn)
                                      : ldap_rename_s(ld_.get(), kNewDn, c.newrdn, c.newsuperior,
                                                      c.deleteoldrdn, nullptr, nullptr);
    ASSERT_EQ(rc, LDAP_SUCCESS);
    EXPECT_FALSE(Exists(kNewDn));
    std::vector<std::string> cn = Values(c.new_dn, "cn");
    // LDAP attribute values are an unordered set, so both sides are sorted. The first case lists
    // "Quarn Writer" before "Kept Writer", which sorting swaps.
    std::sort(cn.begin(), cn.end());
    std::vector<std::string> expected = c.cn;
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(cn, expected);
    ASSERT_EQ(ldap_delete_s(ld_.get(), c.new_dn.c_str()), LDAP_SUCCESS);
  }
}

TEST_F(UpdateSlapdTest, DeletedEntryIsGone) {
  ASSERT_EQ(AddWriter(), LDAP_SUCCESS);
  ASSERT_TRUE(Exists(kNewDn));
  ASSERT_EQ(ldap_delete_s(ld_.get(), kNewDn), LDAP_SUCCESS);
  std::vector<std::string> v;
  // Checks the precise code, where Exists() would accept any failure as absence.
  EXPECT_EQ(Read(kNewDn, "cn", &v), LDAP_NO_SUCH_OBJECT);
  // The same through the control-taking form, on an entry of the data.
  EXPECT_EQ(
      ldap_delete_ext_s(ld_.get(), "uid=user01,ou=People,dc=example,dc=com", nullptr, nullptr),
      LDAP_SUCCESS);
  EXPECT_FALSE(Exists("uid=user01,ou=People,dc=example,dc=com"));
}

TEST_F(UpdateSlapdTest, RefusalsComeBackWithCodeMatchedDnAndText) {
  ASSERT_EQ(AddWriter(), LDAP_SUCCESS);
  // The person class requires sn, so leaving it out provokes the object class violation.
  std::vector<Mod> no_sn = {{LDAP_MOD_ADD, "objectClass", {"person"}},
                            {LDAP_MOD_ADD, "cn", {"No Surname"}}};
  std::vector<Mod> replace = {{LDAP_MOD_REPLACE, "description", {"x"}}};
  ModList no_sn_list(no_sn);
  ModList replace_list(replace);
  struct Case {
    const char* name;
    int code;
    // The matched DN is the closest ancestor that exists. For cn=Nobody below ou=People that is
    // the People unit; for cn=x below the missing ou=Nowhere it is the suffix.
    const char* matched;  // null: not checked
    std::function<int()> run;
  } cases[] = {
      {"add existing entry", LDAP_ALREADY_EXISTS, nullptr, [&] { return AddWriter(); }},
      {"delete missing entry", LDAP_NO_SUCH_OBJECT, pki::kPeopleOuDn,
       [&] { return ldap_delete_s(ld_.get(), "cn=Nobody,ou=People,dc=example,dc=com"); }},
      {"modify missing entry", LDAP_NO_SUCH_OBJECT, pki::kSuffix,
       [&] {
         return ldap_modify_s(ld_.get(), "cn=x,ou=Nowhere,dc=example,dc=com", replace_list.get());
       }},
      {"object class violation", LDAP_OBJECT_CLASS_VIOLATION, nullptr,
       [&] {
         return ldap_add_s(ld_.get(), "cn=No Surname,ou=People,dc=example,dc=com",
                           no_sn_list.get());
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.code);
    // The handle must remember the same code that the call returned.
    EXPECT_EQ(ldap_get_errno(ld_.get()), c.code);
    if (c.matched != nullptr) {
      ASSERT_NE(ld_->ld_matched, nullptr);
      // Attribute types in a DN ignore case, and so do the naming values used here.
      EXPECT_STRCASEEQ(ld_->ld_matched, c.matched);
    }
    char* text = nullptr;
    ASSERT_EQ(ldap_get_option(ld_.get(), LDAP_OPT_ERROR_STRING, &text), LDAP_OPT_SUCCESS);
    if (c.code == LDAP_OBJECT_CLASS_VIOLATION) {
      // slapd explains this one; the others it reports by the code alone.
      ASSERT_NE(text, nullptr);
      EXPECT_NE(std::string(text), "");
    }
    // The option hands out a string the caller must free; null is fine for free().
    free(text);
  }
}

// One entry is carried through all the operations, so the order of the table matters: it is added,
// modified twice, renamed to ou=Renamed and back, deleted, added again and deleted again. That is
// why the final check finds nothing.
TEST_F(UpdateSlapdTest, AsynchronousFormsAnswerWithTheirResultTypes) {
  std::vector<Mod> add = {{LDAP_MOD_ADD, "objectClass", {"organizationalUnit"}},
                          {LDAP_MOD_ADD, "ou", {"Async"}}};
  std::vector<Mod> modify = {{LDAP_MOD_ADD, "description", {"d"}}};
  std::vector<Mod> replace = {{LDAP_MOD_REPLACE, "description", {"e"}}};
  ModList add_list(add);
  ModList modify_list(modify);
  ModList replace_list(replace);
  const char* dn = "ou=Async,dc=example,dc=com";
  int id = 0;
  struct Case {
    const char* name;
    std::function<int()> start;  // the message id
    int type;
  } cases[] = {
      {"add", [&] { return ldap_add(ld_.get(), dn, add_list.get()); }, LDAP_RES_ADD},
      {"modify", [&] { return ldap_modify(ld_.get(), dn, modify_list.get()); }, LDAP_RES_MODIFY},
      {"modify ext",
       [&] {
         // The ext forms return a result code and store the message id through a pointer. Mapping
         // a failure to -1 gives every row the same contract: a positive id or a failed start.
         return ldap_modify_ext(ld_.get(), dn, replace_list.get(), nullptr, nullptr, &id) == 0 ? id
                                                                                               : -1;
       },
       LDAP_RES_MODIFY},
      {"modrdn", [&] { return ldap_modrdn(ld_.get(), dn, "ou=Renamed", 1); }, LDAP_RES_MODDN},
      {"rename",
       [&] {
         return ldap_rename(ld_.get(), "ou=Renamed,dc=example,dc=com", "ou=Async", nullptr, 1,
                            nullptr, nullptr, &id) == 0
                    ? id
                    : -1;
       },
       LDAP_RES_MODDN},
      {"delete", [&] { return ldap_delete(ld_.get(), dn); }, LDAP_RES_DELETE},
      {"add ext",
       [&] {
         return ldap_add_ext(ld_.get(), dn, add_list.get(), nullptr, nullptr, &id) == 0 ? id : -1;
       },
       LDAP_RES_ADD},
      {"delete ext",
       [&] { return ldap_delete_ext(ld_.get(), dn, nullptr, nullptr, &id) == 0 ? id : -1; },
       LDAP_RES_DELETE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int msgid = c.start();
    ASSERT_GT(msgid, 0);
    LDAPMessage* res = nullptr;
    // The null timeout waits until the whole answer has arrived; the return value is the type of
    // the response.
    ASSERT_EQ(ldap_result(ld_.get(), msgid, LDAP_MSG_ALL, nullptr, &res), c.type);
    Message owned(res);
    EXPECT_EQ(ldap_msgid(res), msgid);
    // The 0 keeps the call from freeing `res`, which `owned` already holds; 1 would free it twice.
    EXPECT_EQ(ldap_result2error(ld_.get(), res, 0), LDAP_SUCCESS);
  }
  EXPECT_FALSE(Exists(dn));
}

TEST_F(UpdateSlapdTest, ExtendedOperationWhoAmI) {
  // RFC 4532: the server answers with the authorization identity.
  char* oid = nullptr;
  struct berval* data = nullptr;
  ASSERT_EQ(ldap_extended_operation_s(ld_.get(), "1.3.6.1.4.1.4203.1.11.3", nullptr, nullptr,
                                      nullptr, &oid, &data),
            LDAP_SUCCESS);
  ASSERT_NE(data, nullptr);
  // Built from pointer and length, as a berval need not end in NUL.
  EXPECT_STRCASEEQ(std::string(data->bv_val, data->bv_len).c_str(),
                   ("dn:" + slapd_->root_dn()).c_str());
  free(oid);
  ber_bvfree(data);

  // An operation the server does not know: refused with protocolError.
  EXPECT_EQ(
      ldap_extended_operation_s(ld_.get(), "1.2.3.4.5.6.7", nullptr, nullptr, nullptr, &oid, &data),
      LDAP_PROTOCOL_ERROR);
  // After ber_bvfree() the variable still held the old address, so this passes only if the refused
  // call itself set it to null.
  EXPECT_EQ(data, nullptr);
  free(oid);
}

}  // namespace
