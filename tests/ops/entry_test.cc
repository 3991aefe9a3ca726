// The accessors over result chains: entries, references, DNs, attribute
// names and values, entry controls.  Messages are built in memory in the
// form the result reader hands out (positioned at the protocol operation).
#include <gtest/gtest.h>
#include <string.h>

#include <memory>
#include <string>
#include <vector>

#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblber/cursor.h"
#include "src/libraries/liblber/lber-int.h"
#include "src/libraries/liblber/xlate.h"
#include "src/libraries/libldap/controls/controls.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/results/getattr.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/ops/ops_test_util.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

// The values are std::string rather than C strings, so that a value may be empty or hold zero
// bytes and still keep its exact length.
struct Attr {
  std::string type;
  std::vector<std::string> values;
};

// SearchResultEntry (RFC 4511 section 4.5.2), optionally followed by the
// message's controls, as the bytes after the message id.
std::string EntryBytes(const std::string& dn, const std::vector<Attr>& attrs,
                       const std::string& controls = "") {
  // The format "t{s{" tags the outer sequence 0x64, writes the DN and leaves two levels open: the
  // operation itself and its attribute list. The closing "}}" after the loop ends both, so an
  // entry with no attributes still carries an empty list.
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  EXPECT_NE(ber_printf_w(ber, "t{s{", 0x64u, dn.c_str()), -1);
  for (const Attr& a : attrs) {
    // Opens the attribute's own sequence and the set of its values. The type goes in with "s" and
    // so ends at its first zero byte; RawTypesEntry is the builder for types that hold one.
    EXPECT_NE(ber_printf_w(ber, "{s[", a.type.c_str()), -1);
    for (const std::string& v : a.values) {
      // "o" takes a pointer and a length, which carries zero bytes and empty values through
      // unchanged.
      EXPECT_NE(ber_printf_w(ber, "o", v.data(), static_cast<int>(v.size())), -1);
    }
    EXPECT_NE(ber_printf_w(ber, "]}"), -1);
  }
  EXPECT_NE(ber_printf_w(ber, "}}"), -1);
  std::string out = Written(ber);
  ber_free(ber, 1);
  // The controls are appended after the operation is closed. They are therefore a sibling of the
  // entry within the message and are not counted in the entry's length.
  return out + controls;
}

// [0] Controls with one control.
std::string ControlsBytes(const char* oid, bool critical, const char* value) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  // The tag 0xa0 marks the list of controls and the second brace opens its single member. The
  // criticality is written even when false.
  EXPECT_NE(ber_printf_w(ber, "t{{sb", 0xa0u, oid, critical ? 1 : 0), -1);
  // A null value leaves the value element out altogether, which differs on the wire from an empty
  // string, written as an element of length zero.
  if (value != nullptr) {
    EXPECT_NE(ber_printf_w(ber, "o", value, static_cast<int>(strlen(value))), -1);
  }
  EXPECT_NE(ber_printf_w(ber, "}}"), -1);
  std::string out = Written(ber);
  ber_free(ber, 1);
  return out;
}

// A result is an enumerated code followed by an empty matched DN and an empty message. Code 0
// gives 65 07 0a 01 00 04 00 04 00: three bytes for the code and two for each empty string make
// the length 7.
std::string ResultBytes(int code) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  EXPECT_NE(ber_printf_w(ber, "t{ess}", 0x65u, code, "", ""), -1);
  std::string out = Written(ber);
  ber_free(ber, 1);
  return out;
}

// The URLs stand directly inside the 0x73 element, with no inner sequence around them, unlike the
// attribute list of an entry.
std::string ReferenceBytes(const std::vector<std::string>& urls) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  EXPECT_NE(ber_printf_w(ber, "t{", 0x73u), -1);
  for (const std::string& u : urls) EXPECT_NE(ber_printf_w(ber, "s", u.c_str()), -1);
  EXPECT_NE(ber_printf_w(ber, "}"), -1);
  std::string out = Written(ber);
  ber_free(ber, 1);
  return out;
}

// A test hands its messages over by storing the head in chain_. TearDown releases them even when
// an ASSERT ends the test early, and accepts a chain that was never set.
class EntryTest : public ::testing::Test {
 protected:
  void TearDown() override { FreeChain(chain_); }
  FakeSession s_;
  LDAPMessage* chain_ = nullptr;
};

TEST_F(EntryTest, WalksEntriesAndReferencesOfAChain) {
  chain_ = Chain({MakeMessage(0x64, EntryBytes("cn=a", {{"cn", {"a"}}})),
                  MakeMessage(0x73, ReferenceBytes({"ldap://h1/o=x", "ldap://h2/o=x"})),
                  MakeMessage(0x64, EntryBytes("cn=b", {{"cn", {"b"}}})),
                  MakeMessage(0x65, ResultBytes(0))});
  LDAP* ld = s_.ld;
  EXPECT_EQ(ldap_first_entry(ld, chain_), chain_) << "the head itself is an entry";
  // The message right after the head is a reference, so this call has to step over it to reach the
  // entry cn=b.
  LDAPMessage* second = ldap_next_entry(ld, chain_);
  ASSERT_NE(second, nullptr);
  char* dn = ldap_get_dn(ld, second);
  EXPECT_STREQ(dn, "cn=b");
  ldap_memfree(dn);
  EXPECT_EQ(ldap_next_entry(ld, second), nullptr);
  EXPECT_EQ(ldap_next_entry(ld, nullptr), nullptr);
  // Four messages are linked, but only the two of type 0x64 count; the reference and the final
  // result do not.
  EXPECT_EQ(ldap_count_entries(ld, chain_), 2);
  EXPECT_EQ(ldap_count_entries(ld, second), 1) << "counts from the given message on";
  EXPECT_EQ(ldap_count_entries(ld, nullptr), 0);
  EXPECT_EQ(ldap_count_entries(nullptr, chain_), 0);

  EXPECT_EQ(ldap_count_references(ld, chain_), 1);
  LDAPMessage* ref = ldap_first_reference(ld, chain_);
  ASSERT_NE(ref, nullptr);
  EXPECT_EQ(ldap_next_reference(ld, ref), nullptr);
  char** urls = nullptr;
  LDAPControl** ctrls = nullptr;
  // The last argument, 0, keeps the reference in the chain, where TearDown still has to free it.
  ASSERT_EQ(ldap_parse_reference_np(ld, ref, &urls, &ctrls, 0), 0);
  ASSERT_EQ(ldap_count_values(urls), 2);
  EXPECT_STREQ(urls[0], "ldap://h1/o=x");
  EXPECT_STREQ(urls[1], "ldap://h2/o=x");
  EXPECT_EQ(ctrls, nullptr);
  ldap_value_free(urls);
  EXPECT_EQ(ldap_parse_reference_np(ld, chain_, &urls, nullptr, 0), LDAP_PARAM_ERROR)
      << "an entry is no reference";
}

TEST_F(EntryTest, OnlyReferencesAndResultHaveNoEntry) {
  chain_ =
      Chain({MakeMessage(0x73, ReferenceBytes({"ldap://h/"})), MakeMessage(0x65, ResultBytes(0))});
  // The walk has to run past the reference and the closing result to the end of the chain, and
  // must not hand out either of them as an entry.
  EXPECT_EQ(ldap_first_entry(s_.ld, chain_), nullptr);
  EXPECT_EQ(ldap_count_entries(s_.ld, chain_), 0);
}

TEST_F(EntryTest, AttributesValuesAndControlsAfterTheList) {
  // The explicit length 4 is needed because the literal begins with a zero byte; built from the
  // pointer alone, the string would be empty.
  std::string binary("\x00\x01\x00\xff", 4);
  std::string big(1024, '\0');
  // Since 7 and 256 share no factor, the low byte of i * 7 runs through all 256 byte values before
  // it repeats: i = 37 gives 259, stored as 3. At 1024 bytes the value also needs the long form of
  // a BER length.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7);
  std::vector<Attr> attrs;
  for (int i = 0; i < 40; ++i)
    attrs.push_back({"attr" + std::to_string(i), {"v" + std::to_string(i)}});
  attrs.push_back({"cn", {"Babs", "Barbara"}});
  attrs.push_back({"jpegPhoto", {binary, big, ""}});
  chain_ =
      MakeMessage(0x64, EntryBytes("cn=Babs,o=x", attrs, ControlsBytes("1.2.3.4", true, "val")));
  LDAP* ld = s_.ld;

  // Names in order; the iteration stops before the controls without error.
  BerElement* it = nullptr;
  std::vector<std::string> names;
  for (char* a = ldap_first_attribute(ld, chain_, &it); a != nullptr;
       a = ldap_next_attribute(ld, chain_, it)) {
    // The name is copied before it is released, because the string belongs to the caller and the
    // list is compared after the loop.
    names.push_back(a);
    ldap_memfree(a);
  }
  // A null name means either the end of the list or a decoding error, and only the session's error
  // code tells the two apart.
  EXPECT_EQ(ld->ld_errno, 0);
  // The iterator reads from the message's buffer, so it is freed with 0 to leave that buffer to
  // the message.
  ldap_ber_free(it, 0);
  ASSERT_EQ(names.size(), attrs.size());
  EXPECT_EQ(names.front(), "attr0");
  EXPECT_EQ(names.back(), "jpegPhoto");
  EXPECT_EQ(ldap_count_attributes(ld, chain_), static_cast<int>(attrs.size()));

  // Values: exact bytes and lengths, the type compared without case.
  struct berval** v = ldap_get_values_len(ld, chain_, "JPEGPHOTO");
  ASSERT_EQ(ldap_count_values_len(v), 3);
  EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), binary);
  EXPECT_EQ(std::string(v[1]->bv_val, v[1]->bv_len), big);
  // An empty value keeps its place in the array with length 0; it neither ends the list nor
  // disappears.
  EXPECT_EQ(v[2]->bv_len, 0u);
  ldap_value_free_len(v);

  char** text = ldap_get_values(ld, chain_, "Cn");
  ASSERT_EQ(ldap_count_values(text), 2);
  EXPECT_STREQ(text[0], "Babs");
  EXPECT_STREQ(text[1], "Barbara");
  ldap_value_free(text);

  // An absent type runs off the list (not into the controls): 84.
  EXPECT_EQ(ldap_get_values_len(ld, chain_, "1.2.3.4"), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
  // The name asked for just before is the OID of the control that follows the list, so a search
  // running on too far would meet it. "sn" occurs nowhere in the message, and both must fail in
  // the same way.
  EXPECT_EQ(ldap_get_values_len(ld, chain_, "sn"), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);

  LDAPControl** ctrls = nullptr;
  ASSERT_EQ(ldap_get_entry_controls_np(ld, chain_, &ctrls), 0);
  ASSERT_NE(ctrls, nullptr);
  EXPECT_STREQ(ctrls[0]->ldctl_oid, "1.2.3.4");
  // The criticality comes back as exactly 1, not as the byte that stands for true on the wire.
  EXPECT_EQ(ctrls[0]->ldctl_iscritical, 1);
  EXPECT_EQ(std::string(ctrls[0]->ldctl_value.bv_val, ctrls[0]->ldctl_value.bv_len), "val");
  EXPECT_EQ(ctrls[1], nullptr);
  ldap_controls_free(ctrls);

  // Reading never moves the message's own position.
  char* dn1 = ldap_get_dn(ld, chain_);
  char* dn2 = ldap_get_dn(ld, chain_);
  EXPECT_STREQ(dn1, "cn=Babs,o=x");
  EXPECT_STREQ(dn2, "cn=Babs,o=x");
  ldap_memfree(dn1);
  ldap_memfree(dn2);
}

TEST_F(EntryTest, EntryWithoutAttributes) {
  chain_ = MakeMessage(0x64, EntryBytes("cn=empty", {}));
  BerElement* it = nullptr;
  EXPECT_EQ(ldap_first_attribute(s_.ld, chain_, &it), nullptr);
  EXPECT_EQ(s_.ld->ld_errno, 0);
  EXPECT_NE(it, nullptr) << "the iterator stays for the caller to release";
  ldap_ber_free(it, 0);
  EXPECT_EQ(ldap_count_attributes(s_.ld, chain_), 0);
  // Starting from a pointer that is not null proves that the call itself stores null when the
  // entry has no controls.
  LDAPControl** ctrls = reinterpret_cast<LDAPControl**>(1);
  EXPECT_EQ(ldap_get_entry_controls_np(s_.ld, chain_, &ctrls), 0);
  EXPECT_EQ(ctrls, nullptr);
}

TEST_F(EntryTest, ErrorsAndLimits) {
  LDAP* ld = s_.ld;
  std::string name400(400, 'a');
  std::string name401(401, 'b');
  // Names of 400 and 401 bytes sit on either side of the limit. The second message claims 9
  // content bytes and a DN of 7, but only "abc" follows.
  chain_ = Chain({MakeMessage(0x64, EntryBytes("cn=x", {{name400, {"1"}}, {name401, {"2"}}})),
                  MakeMessage(0x64,
                              "\x64\x09\x04\x07"
                              "abc")});  // cut short
  BerElement* it = nullptr;
  char* a = ldap_first_attribute(ld, chain_, &it);
  ASSERT_NE(a, nullptr);
  EXPECT_EQ(strlen(a), 400u) << "400 bytes fit";
  ldap_memfree(a);
  EXPECT_EQ(ldap_next_attribute(ld, chain_, it), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR) << "401 bytes do not";
  // A failure in ldap_next_attribute leaves the iterator with the caller, so it is released here.
  // A failure in ldap_first_attribute, tested below, releases it and sets the pointer to null.
  ldap_ber_free(it, 0);

  LDAPMessage* broken = chain_->msg_chain;
  EXPECT_EQ(ldap_get_dn(ld, broken), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
  it = reinterpret_cast<BerElement*>(1);
  EXPECT_EQ(ldap_first_attribute(ld, broken, &it), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
  EXPECT_EQ(it, nullptr) << "released on error";

  EXPECT_EQ(ldap_get_dn(ld, nullptr), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_first_attribute(ld, chain_, nullptr), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_next_attribute(ld, chain_, nullptr), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
  EXPECT_EQ(ldap_get_values_len(ld, chain_, nullptr), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_PARAM_ERROR);
  // Without a session there is nowhere to store an error code, so only the null return can be
  // checked.
  EXPECT_EQ(ldap_get_dn(nullptr, chain_), nullptr);
  // The release functions must accept null; these calls pass simply by returning.
  ldap_value_free_len(nullptr);
  ldap_value_free(nullptr);
  ldap_memfree(nullptr);
  ldap_ber_free(nullptr, 1);
}

// An entry whose attribute types are given with their lengths (so that they
// may hold zero bytes), each with the values "v1" and "v2".
std::string RawTypesEntry(const std::vector<std::string>& types) {
  BerElement* ber = ber_alloc_t(LBER_USE_DER);
  EXPECT_NE(ber_printf_w(ber, "t{s{", 0x64u, "cn=raw"), -1);
  for (const std::string& t : types) {
    // The type is written with "o" and its length, so that "s\0n" goes out as three bytes and an
    // empty type as an element of length zero.
    EXPECT_NE(ber_printf_w(ber, "{o[ss]}", t.data(), static_cast<ber_len_t>(t.size()), "v1", "v2"),
              -1);
  }
  EXPECT_NE(ber_printf_w(ber, "}}"), -1);
  std::string out = Written(ber);
  ber_free(ber, 1);
  return out;
}

// Everything the attribute accessors say about an entry, as text.
std::string Walk(LDAP* ld, LDAPMessage* e) {
  std::string out = "count " + std::to_string(ldap_count_attributes(ld, e)) + ";";
  BerElement* it = nullptr;
  std::vector<std::string> names;
  // The loop has no condition of its own, so that the error code behind the final null is recorded
  // before another call can overwrite it.
  for (char* a = ldap_first_attribute(ld, e, &it);; a = ldap_next_attribute(ld, e, it)) {
    if (a == nullptr) {
      out += "end " + std::to_string(ld->ld_errno) + ";";
      break;
    }
    out += std::string("name ") + a + ";";
    names.push_back(a);
    ldap_memfree(a);
  }
  ldap_ber_free(it, 0);
  // Besides the names found, two more are looked up: one that is absent from the entries and one
  // in capitals, which shows whether case is ignored.
  names.push_back("missing");
  names.push_back("CN");
  for (const std::string& n : names) {
    struct berval** v = ldap_get_values_len(ld, e, n.c_str());
    // The count alone cannot tell an absent type from a failed decode, so the error code is
    // written beside it.
    out += n + "=" + std::to_string(ldap_count_values_len(v)) + "/" + std::to_string(ld->ld_errno) +
           ";";
    ldap_value_free_len(v);
  }
  return out;
}

// A stand-in converter to the local code page that turns every 'x' into a
// 'y', so that a converted name differs from the one on the wire.
int x_to_y(char** buf, unsigned long* len, int free_input) {
  char* out = static_cast<char*>(malloc(*len == 0 ? 1 : *len));
  if (out == nullptr) return LDAP_NO_MEMORY;
  for (unsigned long i = 0; i < *len; ++i) out[i] = (*buf)[i] == 'x' ? 'y' : (*buf)[i];
  if (free_input != 0) free(*buf);
  *buf = out;
  return 0;
}

// Binds a message's element to a version-3 session whose strings are local,
// with x_to_y as the converter, for the life of the object.
class LocalStrings {
 public:
  explicit LocalStrings(LDAPMessage* m) : saved_(lber_xlate_hooks) {
    lber_xlate_hooks.to_local = x_to_y;
    ber_set_session_options(m->msg_ber, 0, utf8_, version_);
  }
  ~LocalStrings() { lber_xlate_hooks = saved_; }

 private:
  lber_xlate_hooks_t saved_;
  int utf8_ = 0;
  int version_ = 3;
};

TEST_F(EntryTest, AccessorsReadTheSameWithTheBerTraceAndWithConversion) {
  std::string good = EntryBytes("cn=a,o=x", {{"objectClass", {"top", "person"}},
                                             {"cn", {"a", "b"}},
                                             {"sn", {"s"}},
                                             {"cn", {"second"}},
                                             {"jpegPhoto", {std::string("\0\1", 2)}}});
  std::string long_name(LDAP_MAX_ATTR_NAME + 1, 'l');
  std::string longest(LDAP_MAX_ATTR_NAME, 'm');
  const std::string entries[] = {
      good,
      EntryBytes("cn=a,o=x", {{"cn", {"a"}}}, ControlsBytes("1.2.3", true, "v")),
      EntryBytes("cn=a,o=x", {}),
      good.substr(0, good.size() - 3),  // cut short
      RawTypesEntry({"cn", std::string("s\0n", 3), "sn"}),
      RawTypesEntry({"cn", long_name, "sn"}),
      RawTypesEntry({longest, "sn"}),
      RawTypesEntry({"", "cn"}),
  };
  const uint32_t ber_bits = ldap_trace_category_bits(LDAP_TRC_BER);
  for (const std::string& bytes : entries) {
    SCOPED_TRACE(ToHex(bytes));
    std::string quiet, traced, converted;
    {
      LDAPMessage* e = MakeMessage(LDAP_RES_SEARCH_ENTRY, bytes);
      quiet = Walk(s_.ld, e);
      FreeChain(e);
    }
    {
      LDAPMessage* e = MakeMessage(LDAP_RES_SEARCH_ENTRY, bytes);
      TraceCapture trace(ber_bits);
      traced = Walk(s_.ld, e);
      EXPECT_NE(trace.Text().find("ber_read: tag 0x"), std::string::npos) << "traced per element";
      FreeChain(e);
    }
    {
      // None of these names holds an 'x': converted, they read the same.
      LDAPMessage* e = MakeMessage(LDAP_RES_SEARCH_ENTRY, bytes);
      LocalStrings local(e);
      converted = Walk(s_.ld, e);
      FreeChain(e);
    }
    EXPECT_EQ(traced, quiet);
    EXPECT_EQ(converted, quiet);
  }
}

TEST_F(EntryTest, NamesAreFoundAsTheWalkHandsThemOut) {
  // With local strings the walk gives converted names, and a name is found
  // under its converted form only.
  chain_ = MakeMessage(LDAP_RES_SEARCH_ENTRY,
                       EntryBytes("cn=a", {{"xcn", {"1"}}, {"sn", {"2"}}, {"ycn", {"3"}}}));
  LocalStrings local(chain_);
  LDAP* ld = s_.ld;
  BerElement* it = nullptr;
  char* a = ldap_first_attribute(ld, chain_, &it);
  ASSERT_NE(a, nullptr);
  EXPECT_STREQ(a, "ycn");
  struct berval** v = ldap_get_values_len(ld, chain_, a);
  ASSERT_EQ(ldap_count_values_len(v), 1);
  EXPECT_EQ(std::string(v[0]->bv_val, v[0]->bv_len), "1") << "the first of that name";
  ldap_value_free_len(v);
  ldap_memfree(a);
  ldap_ber_free(it, 0);
  EXPECT_EQ(ldap_get_values_len(ld, chain_, "xcn"), nullptr);
  EXPECT_EQ(ld->ld_errno, LDAP_DECODING_ERROR);
  char** text = ldap_get_values(ld, chain_, "YCN");
  ASSERT_EQ(ldap_count_values(text), 1);
  ldap_value_free(text);
}

TEST_F(EntryTest, LookupsStopAtTheFirstAttributeThatCannotBeDecoded) {
  // The names before a damaged attribute are found, those behind it not,
  // whatever order they are asked in.
  chain_ = MakeMessage(LDAP_RES_SEARCH_ENTRY,
                       RawTypesEntry({"cn", "sn", std::string("b\0d", 3), "mail"}));
  LDAP* ld = s_.ld;
  struct {
    const char* name;
    int count;
    int err;
  } rows[] = {{"mail", 0, LDAP_DECODING_ERROR},
              {"SN", 2, 0},
              {"cn", 2, 0},
              {"b", 0, LDAP_DECODING_ERROR},
              {"mail", 0, LDAP_DECODING_ERROR}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    struct berval** v = ldap_get_values_len(ld, chain_, r.name);
    EXPECT_EQ(ldap_count_values_len(v), r.count);
    EXPECT_EQ(ld->ld_errno, r.err);
    ldap_value_free_len(v);
  }
}

TEST_F(EntryTest, AValueArrayIsOneBlock) {
  const std::string big(10000, 'z');
  chain_ = MakeMessage(LDAP_RES_SEARCH_ENTRY,
                       EntryBytes("cn=a", {{"cn", {"a", std::string("\0b\0", 3), ""}},
                                           {"photo", {big, big + "!"}}}));
  LDAP* ld = s_.ld;
  ldap_value_free_len(ldap_get_values_len(ld, chain_, "cn"));  // builds the index
  // Large values keep a block each (the array, then one per value).
  ldap_alloc_fail_after_for_testing(1000);
  struct berval** v = ldap_get_values_len(ld, chain_, "photo");
  EXPECT_EQ(ldap_alloc_fail_after_for_testing(0), 3);
  ASSERT_EQ(ldap_count_values_len(v), 2);
  EXPECT_EQ(std::string(v[1]->bv_val, v[1]->bv_len), big + "!");
  ldap_value_free_len(v);
  ldap_alloc_fail_after_for_testing(1000);
  v = ldap_get_values_len(ld, chain_, "cn");
  EXPECT_EQ(ldap_alloc_fail_after_for_testing(0), 1) << "array, records and bytes together";
  ASSERT_EQ(ldap_count_values_len(v), 3);
  EXPECT_EQ(std::string(v[1]->bv_val, v[1]->bv_len), std::string("\0b\0", 3));
  EXPECT_EQ(v[1]->bv_val[3], '\0') << "terminated behind the value";
  EXPECT_EQ(v[2]->bv_len, 0u);
  ber_bvecfree(v);  // the codec's release takes the block as well
  // Out of memory: null, and a later call still works.
  ldap_alloc_fail_after_for_testing(1);
  EXPECT_EQ(ldap_get_values_len(ld, chain_, "cn"), nullptr);
  ldap_alloc_fail_after_for_testing(0);
  v = ldap_get_values_len(ld, chain_, "cn");
  EXPECT_EQ(ldap_count_values_len(v), 3);
  ldap_value_free_len(v);
}

// The decoder's work for one walk of a fresh entry of `n` attributes a0 ...
// an-1 (one value each): the names from the walk, then each value set by
// name in the order `order` gives.
enum class Order { kWalk, kReverse, kScattered };

unsigned long WalkWork(LDAP* ld, int n, Order order, bool trace, bool convert) {
  std::vector<Attr> attrs;
  for (int i = 0; i < n; ++i) attrs.push_back({"a" + std::to_string(i), {"v"}});
  LDAPMessage* e = MakeMessage(LDAP_RES_SEARCH_ENTRY, EntryBytes("cn=wide", attrs));
  std::unique_ptr<LocalStrings> local;
  if (convert) local = std::make_unique<LocalStrings>(e);
  std::unique_ptr<TraceCapture> capture;
  if (trace) capture = std::make_unique<TraceCapture>(ldap_trace_category_bits(LDAP_TRC_BER));
  ber_count_work_for_testing(1);
  std::vector<std::string> names;
  BerElement* it = nullptr;
  long values = 0;
  for (char* a = ldap_first_attribute(ld, e, &it); a != nullptr;
       a = ldap_next_attribute(ld, e, it)) {
    if (order == Order::kWalk) {
      struct berval** v = ldap_get_values_len(ld, e, a);
      values += ldap_count_values_len(v);
      ldap_value_free_len(v);
    }
    names.push_back(a);
    ldap_memfree(a);
  }
  ldap_ber_free(it, 0);
  for (int i = 0; order != Order::kWalk && i < n; ++i) {
    // Scattered: a stride through the names that visits each once.
    int k = order == Order::kReverse ? n - 1 - i : static_cast<int>((i * 7919L) % n);
    struct berval** v = ldap_get_values_len(ld, e, names[k].c_str());
    values += ldap_count_values_len(v);
    ldap_value_free_len(v);
  }
  unsigned long work = ber_work_for_testing();
  ber_count_work_for_testing(0);
  EXPECT_EQ(values, n);
  FreeChain(e);
  return work;
}

TEST_F(EntryTest, EveryWalkCostsTheSizeOfTheEntry) {
  // Four times the attributes, about four times the work, however the
  // names are asked for; and a bounded amount of work per attribute.
  const int n = 1000;
  struct Row {
    const char* label;
    Order order;
    bool trace;
    bool convert;
  } rows[] = {{"walk order", Order::kWalk, false, false},
              {"reverse order", Order::kReverse, false, false},
              {"scattered order", Order::kScattered, false, false},
              {"with the BER trace", Order::kWalk, true, false},
              {"with conversion", Order::kScattered, false, true}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.label);
    unsigned long small = WalkWork(s_.ld, n, r.order, r.trace, r.convert);
    unsigned long large = WalkWork(s_.ld, 4 * n, r.order, r.trace, r.convert);
    EXPECT_GT(small, static_cast<unsigned long>(n));
    EXPECT_LE(large, 5 * small);
    EXPECT_LE(large, 20ul * 4 * n);
  }
}

}  // namespace
}  // namespace quarn::test
