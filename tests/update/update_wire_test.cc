// The update requests as they go on the wire, their argument checks, and the
// extended response parser, against the scripted server.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/controls/controls.h"
#include "tests/support/scripted_server.h"
#include "tests/update/update_test_util.h"

namespace {

namespace bb = quarn::test::ber_bytes;
using namespace quarn::test;

// Runs the update calls of the library against a scripted server and compares the bytes it
// received with messages built by hand from the `bb` helpers. A test scripts its server before
// starting it, opens a handle to its port, makes the calls and then reads back what arrived.
// Message ids are copied from the received request into the expected message, so a comparison
// depends on the layout and not on how ids are handed out. Tests that walk through a table of
// cases on fresh connections make their own server for each case, the others share the fixture's.
// Return codes, the trace output and the freeing of modification lists are checked as well.
constexpr char kDn[] = "cn=w,dc=example,dc=com";
// The length is given because the first byte is zero: built from the literal alone the string
// would be empty. The four bytes are 00 ff 80 and the letter x, which ends the last hex escape as
// it is no hex digit.
const std::string kRaw("\x00\xff\x80x", 4);

// 0x31 is the BER tag of a constructed SET. An empty list still gives the two bytes 31 00, which
// the modify test relies on.
Bytes Set(std::initializer_list<Bytes> parts) { return bb::Tlv(0x31, bb::Cat(parts)); }
// 0x30 is a constructed SEQUENCE. Unlike Set() it takes contents that are already joined, so
// several members need bb::Cat first.
Bytes SeqOf(const Bytes& contents) { return bb::Tlv(0x30, contents); }

// Holds one server and one handle. A test scripts server_ first and then calls Connect(), or lets
// Serve() do both for a single successful reply.
class UpdateWireTest : public ::testing::Test {
 protected:
  // The handle is dropped while the server still runs, and the errors are read only once the
  // server has stopped. ADD_FAILURE does not end the function, so every error is listed.
  void TearDown() override {
    ld_.reset();
    server_.Stop();
    for (const std::string& e : server_.Errors()) ADD_FAILURE() << "server: " << e;
  }
  // The server answers the first request with `optag` and code 0.
  void Serve(uint32_t optag) {
    // The first argument of Reply is the index of the request being answered, counted from 0 on
    // this connection.
    server_.OnConnection().Expect().Reply(0, optag, 0);
    Connect();
  }
  // Returns void because the ASSERT macros can only be used in functions that return nothing.
  void Connect(int version = LDAP_VERSION3) {
    ASSERT_TRUE(server_.Start());
    ld_ = NewHandle(server_.hostport(), 0, version);
    ASSERT_NE(ld_, nullptr);
  }
  // The bytes of the first request received.
  Bytes First() {
    std::vector<quarn::test::ReceivedRequest> r = server_.Received();
    // With nothing received the result is empty, so a comparison fails with a readable difference
    // instead of reading past the end.
    return r.empty() ? Bytes() : r[0].bytes;
  }
  int FirstId() {
    std::vector<quarn::test::ReceivedRequest> r = server_.Received();
    // No request gives -1; otherwise this is the id that callers put into the message they expect.
    return r.empty() ? -1 : r[0].msgid;
  }
  ScriptedServer server_;
  Handle ld_;
};

TEST_F(UpdateWireTest, AddWritesTextSetsRawByteSetsAndSessionControls) {
  Serve(LDAP_RES_ADD);
  // A session-wide server control goes with requests that name none.
  LDAPControl ctrl = {const_cast<char*>("1.2.3.4"), {0, nullptr}, 0};
  // Control lists are arrays of pointers closed by a null pointer.
  LDAPControl* ctrls[] = {&ctrl, nullptr};
  ASSERT_EQ(ldap_set_option(ld_.get(), LDAP_OPT_SERVER_CONTROLS, ctrls), LDAP_OPT_SUCCESS);
  // The second entry is marked as binary, as kRaw starts with a zero byte and could not pass as a
  // C string. Its empty value must survive as a string of length zero.
  std::vector<Mod> mods = {{LDAP_MOD_ADD, "cn", {"a", "b"}},
                           {LDAP_MOD_REPLACE, "jpegPhoto", {kRaw, ""}, true}};
  ModList list(mods);
  ASSERT_EQ(ldap_add_s(ld_.get(), kDn, list.get()), LDAP_SUCCESS);
  // 0x68 is application tag 8 in constructed form (0x60 + 8), the AddRequest. Its attributes carry
  // a type and a set of values but no operation, so the ADD and REPLACE given above leave no mark
  // here.
  Bytes op = bb::Tlv(
      0x68,
      bb::Cat({bb::Str(kDn),
               SeqOf(bb::Cat(
                   {SeqOf(bb::Cat({bb::Str("cn"), Set({bb::Str("a"), bb::Str("b")})})),
                    SeqOf(bb::Cat({bb::Str("jpegPhoto"), Set({bb::Str(kRaw), bb::Str("")})}))}))}));
  // Controls follow the operation under context tag 0 (0xa0). The criticality is expected even
  // though it is false, and no value follows because the control has none.
  Bytes controls = bb::Tlv(0xa0, SeqOf(bb::Cat({bb::Str("1.2.3.4"), bb::Bool(false)})));
  EXPECT_EQ(First(), bb::Message(FirstId(), op, controls));
}

TEST_F(UpdateWireTest, ModifySendsTheOperationWithoutTheBervalBit) {
  Serve(LDAP_RES_MODIFY);
  // The operation the caller gives for a binary list is REPLACE combined with LDAP_MOD_BVALUES,
  // 0x02 | 0x80 = 0x82. That flag only tells the library which value array to read, so the wire
  // must show plain 2.
  std::vector<Mod> mods = {{LDAP_MOD_REPLACE, "jpegPhoto", {kRaw}, true},
                           {LDAP_MOD_DELETE, "mail", {}},
                           {LDAP_MOD_ADD, "sn", {"s"}}};
  ModList list(mods);
  ASSERT_EQ(ldap_modify_s(ld_.get(), kDn, list.get()), LDAP_SUCCESS);
  // One change is a sequence of the operation and the attribute: add is 0, delete 1 and replace 2.
  auto change = [](int op, const char* type, const Bytes& set) {
    return SeqOf(bb::Cat({bb::Enum(op), SeqOf(bb::Cat({bb::Str(type), set}))}));
  };
  // 0x66 is application tag 6, the ModifyRequest. The changes must keep the caller's order, since
  // a server applies them one after the other. Deleting `mail` without values still sends an empty
  // set, which means the whole attribute.
  Bytes op = bb::Tlv(
      0x66, bb::Cat({bb::Str(kDn), SeqOf(bb::Cat({change(2, "jpegPhoto", Set({bb::Str(kRaw)})),
                                                  change(1, "mail", Set({})),
                                                  change(0, "sn", Set({bb::Str("s")}))}))}));
  EXPECT_EQ(First(), bb::Message(FirstId(), op));
}

TEST_F(UpdateWireTest, ModifyDnAndDeleteLayouts) {
  // `run` makes the call and `op` is the operation it must produce, without the message envelope.
  // The flag that deletes the old rdn is written in both its states. A new superior comes last as
  // context tag 0 (0x80) and is left out when not given. The delete is the DN itself under the
  // primitive tag 0x4a (0x40 + 10), with no string inside.
  struct Case {
    const char* name;
    uint32_t optag;
    std::function<int(LDAP*)> run;
    Bytes op;
  } cases[] = {
      {"modrdn keeping the old rdn", LDAP_RES_MODDN,
       [](LDAP* ld) { return ldap_modrdn_s(ld, kDn, "cn=v", 0); },
       bb::Tlv(0x6c, bb::Cat({bb::Str(kDn), bb::Str("cn=v"), bb::Bool(false)}))},
      {"modrdn2 deleting it", LDAP_RES_MODDN,
       [](LDAP* ld) { return ldap_modrdn2_s(ld, kDn, "cn=v", 1); },
       bb::Tlv(0x6c, bb::Cat({bb::Str(kDn), bb::Str("cn=v"), bb::Bool(true)}))},
      {"rename with new superior", LDAP_RES_MODDN,
       [](LDAP* ld) { return ldap_rename_s(ld, kDn, "cn=v", "ou=x", 1, nullptr, nullptr); },
       bb::Tlv(0x6c,
               bb::Cat({bb::Str(kDn), bb::Str("cn=v"), bb::Bool(true), bb::Str("ou=x", 0x80)}))},
      {"delete", LDAP_RES_DELETE, [](LDAP* ld) { return ldap_delete_s(ld, kDn); },
       bb::Str(kDn, 0x4a)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new server for each case keeps the request at index 0 and its reply script simple. The
    // handle is declared after it and so is destroyed first.
    ScriptedServer server;
    server.OnConnection().Expect().Reply(0, c.optag, 0);
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle(server.hostport());
    ASSERT_EQ(c.run(ld.get()), LDAP_SUCCESS);
    std::vector<quarn::test::ReceivedRequest> r = server.Received();
    // Exactly one request also shows that no bind went ahead of the operation. The handle is still
    // open here, so no unbind can have been added.
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].bytes, bb::Message(r[0].msgid, c.op));
  }
}

TEST_F(UpdateWireTest, MissingArgumentsAndUnacceptableControlsSendNothing) {
  // No reply is scripted, as none of the calls below should reach the server.
  Connect();
  LDAP* ld = ld_.get();
  std::vector<Mod> mods = {{LDAP_MOD_ADD, "cn", {"a"}}};
  ModList list(mods);
  // The last member marks the control as critical. As a client control the library has to act on
  // it itself, and one it does not know must make the call fail.
  LDAPControl critical = {const_cast<char*>("1.2.3"), {0, nullptr}, 1};
  LDAPControl* cctrls[] = {&critical, nullptr};
  int id = 0;
  // `run` takes no handle, because one case passes a null handle on purpose; the others capture
  // `ld`. The asynchronous delete returns only -1, so its case reads the code back from the
  // handle.
  struct Case {
    const char* name;
    std::function<int()> run;
    int rc;
  } cases[] = {
      {"delete_s without dn", [&] { return ldap_delete_s(ld, nullptr); }, LDAP_PARAM_ERROR},
      {"delete_s without handle", [&] { return ldap_delete_s(nullptr, kDn); }, LDAP_PARAM_ERROR},
      {"add_s without list", [&] { return ldap_add_s(ld, kDn, nullptr); }, LDAP_PARAM_ERROR},
      {"add_ext_s without dn",
       [&] { return ldap_add_ext_s(ld, nullptr, list.get(), nullptr, nullptr); }, LDAP_PARAM_ERROR},
      {"modify_s without list", [&] { return ldap_modify_s(ld, kDn, nullptr); }, LDAP_PARAM_ERROR},
      {"modrdn_s without new rdn", [&] { return ldap_modrdn_s(ld, kDn, nullptr, 1); },
       LDAP_PARAM_ERROR},
      {"rename without msgid pointer",
       [&] { return ldap_rename(ld, kDn, "cn=x", nullptr, 1, nullptr, nullptr, nullptr); },
       LDAP_PARAM_ERROR},
      {"async delete without dn",
       [&] { return ldap_delete(ld, nullptr) == -1 ? ldap_get_errno(ld) : 0; }, LDAP_PARAM_ERROR},
      {"add_ext_s with a critical client control",
       [&] { return ldap_add_ext_s(ld, kDn, list.get(), nullptr, cctrls); },
       LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
      {"modify_ext with a critical client control",
       [&] { return ldap_modify_ext(ld, kDn, list.get(), nullptr, cctrls, &id); },
       LDAP_UNAVAILABLE_CRITICAL_EXTENSION},
      {"extended without oid",
       [&] { return ldap_extended_operation(ld, nullptr, nullptr, nullptr, nullptr, &id); },
       LDAP_PARAM_ERROR},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.run(), c.rc);
  }
  // Not even a connection was opened: the arguments are checked before the handle connects, and
  // creating a handle does not connect by itself.
  EXPECT_EQ(server_.connections(), 0);
  EXPECT_EQ(server_.Count(), 0);
}

TEST_F(UpdateWireTest, VersionTwoRefusesControlsAndNewSuperior) {
  // The same calls would be valid on a version 3 handle; only the protocol version makes them
  // fail.
  Connect(LDAP_VERSION2);
  LDAP* ld = ld_.get();
  LDAPControl ctrl = {const_cast<char*>("1.2.3.4"), {0, nullptr}, 0};
  LDAPControl* ctrls[] = {&ctrl, nullptr};
  std::vector<Mod> mods = {{LDAP_MOD_ADD, "cn", {"a"}}};
  ModList list(mods);
  // The control is not critical and is refused all the same, since a version 2 message has no
  // place for controls.
  EXPECT_EQ(ldap_add_ext_s(ld, kDn, list.get(), ctrls, nullptr), LDAP_PARAM_ERROR);
  // Version 2 can rename an entry only below its present parent, so a new superior is a parameter
  // error.
  EXPECT_EQ(ldap_rename_s(ld, kDn, "cn=x", "ou=y", 1, nullptr, nullptr), LDAP_PARAM_ERROR);
  // Extended operations do not exist in version 2 at all, which has a code of its own here.
  EXPECT_EQ(ldap_extended_operation_s(ld, "1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr),
            LDAP_NOT_SUPPORTED);
  EXPECT_EQ(server_.Count(), 0);
}

TEST_F(UpdateWireTest, ExtendedRequestAndResponseNameAndValue) {
  // The zero byte in the middle would cut the value to "v" if any step treated it as a C string.
  const std::string value("v\0al", 4);
  // SendFor calls the function with the id of request 0 and sends the bytes it returns, which
  // allows replies Reply() has no arguments for. 0x78 is application tag 24, the ExtendedResponse,
  // with its name under tag 10 (0x8a) and its value under tag 11 (0x8b).
  server_.OnConnection().Expect().SendFor(0, [&](int id) {
    return bb::Message(id, bb::Tlv(0x78, bb::Cat({bb::Enum(0), bb::Str(""), bb::Str(""),
                                                  bb::Str("1.9.8", 0x8a), bb::Str(value, 0x8b)})));
  });
  Connect();
  // Three bytes with a zero in second place, so the request side has to go by bv_len as well.
  struct berval req = {3, const_cast<char*>("\x01\x00\x02")};
  char* oid = nullptr;
  struct berval* data = nullptr;
  ASSERT_EQ(ldap_extended_operation_s(ld_.get(), "1.2.3", &req, nullptr, nullptr, &oid, &data),
            LDAP_SUCCESS);
  ASSERT_NE(oid, nullptr);
  EXPECT_STREQ(oid, "1.9.8");
  ASSERT_NE(data, nullptr);
  // Compared by length, as a comparison of C strings would stop after the first byte.
  EXPECT_EQ(std::string(data->bv_val, data->bv_len), value);
  // Both results belong to the caller: the name is released with free and the value with
  // ber_bvfree.
  free(oid);
  ber_bvfree(data);
  // 0x77 is application tag 23, the ExtendedRequest, whose name and value have context tags 0 and
  // 1.
  Bytes op = bb::Tlv(
      0x77, bb::Cat({bb::Str("1.2.3", 0x80), bb::Str(std::string("\x01\x00\x02", 3), 0x81)}));
  EXPECT_EQ(First(), bb::Message(FirstId(), op));
}

TEST_F(UpdateWireTest, ExtendedResultParserRefusesOtherMessagesAndBadBodies) {
  // The two requests are answered in turn on one connection: a plain delete result, then an
  // extended response with an unknown member under tag 12 (0x8c).
  server_.OnConnection().Expect().Reply(0, LDAP_RES_DELETE, 0).Expect().SendFor(1, [](int id) {
    // A member that has no place in an ExtendedResponse.
    return bb::Message(
        id, bb::Tlv(0x78, bb::Cat({bb::Enum(0), bb::Str(""), bb::Str(""), bb::Str("x", 0x8c)})));
  });
  Connect();
  int a = ldap_delete(ld_.get(), kDn);
  int b = 0;
  // The asynchronous form returns 0 for success and leaves the message id in `b`.
  ASSERT_EQ(ldap_extended_operation(ld_.get(), "1.2.3", nullptr, nullptr, nullptr, &b), 0);
  LDAPMessage* res = nullptr;
  ASSERT_EQ(ldap_result(ld_.get(), a, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_DELETE);
  char* oid = nullptr;
  // A delete result is a valid message of the wrong kind, hence a parameter error and not a
  // decoding error. The final 1 asks for the message to be freed, so `res` is used again below
  // without a separate free.
  EXPECT_EQ(ldap_parse_extended_result(ld_.get(), res, &oid, nullptr, 1), LDAP_PARAM_ERROR);
  ASSERT_EQ(ldap_result(ld_.get(), b, LDAP_MSG_ALL, nullptr, &res), LDAP_RES_EXTENDED);
  EXPECT_EQ(ldap_parse_extended_result(ld_.get(), res, &oid, nullptr, 1), LDAP_DECODING_ERROR);
  // Neither refused call may leave a name behind, which the caller would otherwise have to free.
  EXPECT_EQ(oid, nullptr);
}

TEST_F(UpdateWireTest, ControlTakingFormsSendTheirControlsAfterTheOperation) {
  LDAPControl ctrl = {const_cast<char*>("1.2.3.4"), {0, nullptr}, 0};
  LDAPControl* ctrls[] = {&ctrl, nullptr};
  const Bytes controls = bb::Tlv(0xa0, SeqOf(bb::Cat({bb::Str("1.2.3.4"), bb::Bool(false)})));
  std::vector<Mod> mods = {{LDAP_MOD_REPLACE, "sn", {"s"}}};
  ModList list(mods);
  // The outer sequence is the list of changes and the next one its only change, operation 2 for
  // replace. The modify_ext and modify_s cases share it, so they can differ only in the controls.
  const Bytes changes =
      SeqOf(SeqOf(bb::Cat({bb::Enum(2), SeqOf(bb::Cat({bb::Str("sn"), Set({bb::Str("s")})}))})));
  // Cases either pass `ctrls` to the call or set them on the session first. A null list in the
  // delete_ext case falls back to the session's, while the plain calls must ignore those.
  struct Case {
    const char* name;
    uint32_t optag;
    bool session_controls;  // set as the session's instead of passing them
    std::function<int(LDAP*)> run;
    Bytes op;
    bool with_controls;  // expected on the wire
  } cases[] = {
      {"delete_ext", LDAP_RES_DELETE, false,
       [&](LDAP* ld) { return ldap_delete_ext_s(ld, kDn, ctrls, nullptr); }, bb::Str(kDn, 0x4a),
       true},
      {"modify_ext", LDAP_RES_MODIFY, false,
       [&](LDAP* ld) { return ldap_modify_ext_s(ld, kDn, list.get(), ctrls, nullptr); },
       bb::Tlv(0x66, bb::Cat({bb::Str(kDn), changes})), true},
      {"rename with new superior", LDAP_RES_MODDN, false,
       [&](LDAP* ld) { return ldap_rename_s(ld, kDn, "cn=v", "ou=x", 0, ctrls, nullptr); },
       bb::Tlv(0x6c,
               bb::Cat({bb::Str(kDn), bb::Str("cn=v"), bb::Bool(false), bb::Str("ou=x", 0x80)})),
       true},
      {"delete_ext with the session's", LDAP_RES_DELETE, true,
       [&](LDAP* ld) { return ldap_delete_ext_s(ld, kDn, nullptr, nullptr); }, bb::Str(kDn, 0x4a),
       true},
      // The plain forms have no controls in their layout.
      {"delete_s", LDAP_RES_DELETE, true, [&](LDAP* ld) { return ldap_delete_s(ld, kDn); },
       bb::Str(kDn, 0x4a), false},
      {"modify_s", LDAP_RES_MODIFY, true,
       [&](LDAP* ld) { return ldap_modify_s(ld, kDn, list.get()); },
       bb::Tlv(0x66, bb::Cat({bb::Str(kDn), changes})), false},
      {"modrdn_s", LDAP_RES_MODDN, true,
       [&](LDAP* ld) { return ldap_modrdn_s(ld, kDn, "cn=v", 1); },
       bb::Tlv(0x6c, bb::Cat({bb::Str(kDn), bb::Str("cn=v"), bb::Bool(true)})), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer server;
    server.OnConnection().Expect().Reply(0, c.optag, 0);
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle(server.hostport());
    // Set on this case's own handle, so the controls cannot reach the next case.
    if (c.session_controls) {
      ASSERT_EQ(ldap_set_option(ld.get(), LDAP_OPT_SERVER_CONTROLS, ctrls), LDAP_OPT_SUCCESS);
    }
    ASSERT_EQ(c.run(ld.get()), LDAP_SUCCESS);
    std::vector<quarn::test::ReceivedRequest> r = server.Received();
    ASSERT_EQ(r.size(), 1u);
    // An empty third argument stands for a message that ends with the operation, so stray controls
    // after a plain form would show up as extra bytes.
    EXPECT_EQ(r[0].bytes, bb::Message(r[0].msgid, c.op, c.with_controls ? controls : Bytes()));
  }
}

TEST_F(UpdateWireTest, SynchronousFormsReportALostServerAsTheirCode) {
  std::vector<Mod> mods = {{LDAP_MOD_ADD, "cn", {"a"}}};
  ModList list(mods);
  struct Case {
    const char* name;
    std::function<int(LDAP*)> run;
  } cases[] = {
      {"add_s", [&](LDAP* ld) { return ldap_add_s(ld, kDn, list.get()); }},
      {"delete_s", [&](LDAP* ld) { return ldap_delete_s(ld, kDn); }},
      {"modify_ext_s",
       [&](LDAP* ld) { return ldap_modify_ext_s(ld, kDn, list.get(), nullptr, nullptr); }},
      {"modrdn_s", [&](LDAP* ld) { return ldap_modrdn_s(ld, kDn, "cn=v", 1); }},
      {"extended_operation_s",
       [&](LDAP* ld) {
         return ldap_extended_operation_s(ld, "1.2.3", nullptr, nullptr, nullptr, nullptr, nullptr);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The server reads the request and goes away without an answer.
    ScriptedServer server;
    // Expect() takes the request in before Close() drops the connection, so the call fails while
    // waiting for its result.
    server.OnConnection().Expect().Close();
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle(server.hostport());
    EXPECT_EQ(c.run(ld.get()), LDAP_SERVER_DOWN);
    // The code is kept on the handle too, so ldap_get_errno must agree with the returned value.
    EXPECT_EQ(ldap_get_errno(ld.get()), LDAP_SERVER_DOWN);
    // Proves that the request did arrive and the failure is not one of connecting or sending.
    EXPECT_EQ(server.Count(), 1);
    // No server at all: the request cannot be started.
    int port = server.port();
    // The port was noted before stopping, and nothing listens on it afterwards, so the next handle
    // is refused when it connects.
    server.Stop();
    Handle nobody = NewHandle("127.0.0.1:" + std::to_string(port));
    EXPECT_EQ(c.run(nobody.get()), LDAP_SERVER_DOWN);
    EXPECT_EQ(ldap_get_errno(nobody.get()), LDAP_SERVER_DOWN);
  }
}

// Server `a` answers with a referral to `b`, and the library has to repeat the operation there by
// itself and return the result of `b`.
TEST_F(UpdateWireTest, UpdatesReferredElsewhereAreSentThereUnderTheUrlsDn) {
  constexpr char kMoved[] = "cn=moved,o=elsewhere";
  std::vector<Mod> mods = {{LDAP_MOD_ADD, "cn", {"a"}}};
  ModList list(mods);
  struct Case {
    const char* name;
    uint32_t optag;   // of the request
    uint32_t restag;  // of its result
    std::function<int(LDAP*)> run;
  } cases[] = {
      {"add", 0x68, LDAP_RES_ADD, [&](LDAP* ld) { return ldap_add_s(ld, kDn, list.get()); }},
      {"delete", 0x4a, LDAP_RES_DELETE, [&](LDAP* ld) { return ldap_delete_s(ld, kDn); }},
      {"modify", 0x66, LDAP_RES_MODIFY,
       [&](LDAP* ld) { return ldap_modify_s(ld, kDn, list.get()); }},
      {"modrdn", 0x6c, LDAP_RES_MODDN, [&](LDAP* ld) { return ldap_modrdn_s(ld, kDn, "cn=v", 1); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedServer a, b;
    // `b` is scripted and started first because the URL that `a` sends needs its port. Expect() is
    // given the tag, so another kind of request would count as an error.
    b.OnConnection().Expect(c.optag).Reply(0, c.restag, 0);
    ASSERT_TRUE(b.Start());
    std::string url = "ldap://127.0.0.1:" + std::to_string(b.port()) + "/" + kMoved;
    uint32_t restag = c.restag;
    // The URL and the tag are captured by value, so the function does not depend on these locals.
    a.OnConnection().Expect(c.optag).SendFor(
        0, [url, restag](int id) { return bb::Result(id, restag, LDAP_REFERRAL, "", "", {url}); });
    ASSERT_TRUE(a.Start());
    Handle ld = NewHandle(a.hostport());
    EXPECT_EQ(c.run(ld.get()), LDAP_SUCCESS);
    // The referral connection's unbind may follow the request there.
    std::vector<quarn::test::ReceivedRequest> got = b.Received();
    if (!got.empty() && got.back().op == quarn::test::kOpUnbind) got.pop_back();
    // A single request besides the unbind also means that no bind was sent to the second server.
    ASSERT_EQ(got.size(), 1u);
    std::vector<quarn::test::ReceivedRequest> first = a.Received();
    ASSERT_EQ(first.size(), 1u);
    // The same request with the URL's DN in place of the caller's.
    std::string was(first[0].bytes.begin(), first[0].bytes.end());
    std::string now(got[0].bytes.begin(), got[0].bytes.end());
    EXPECT_EQ(now.find(kDn), std::string::npos);
    EXPECT_NE(now.find(kMoved), std::string::npos);
    // The new DN has 20 characters and the old one 22, so the message must shrink by exactly 2
    // bytes. The plain sum works because these messages are short enough for one-byte BER lengths.
    EXPECT_EQ(now.size(), was.size() + strlen(kMoved) - strlen(kDn));
    // TearDown looks only at the fixture's server, so these two are stopped and checked here.
    for (ScriptedServer* s : {&a, &b}) {
      s->Stop();
      for (const std::string& e : s->Errors()) ADD_FAILURE() << "server: " << e;
    }
  }
}

TEST_F(UpdateWireTest, TraceLinesOfTheUpdateOperations) {
  // Four replies serve five cases: the refused add sends nothing and uses up no step. The order of
  // the cases below must therefore follow the order of these replies.
  server_.OnConnection()
      .Expect()
      .Reply(0, LDAP_RES_ADD, 0)
      .Expect()
      .Reply(1, LDAP_RES_DELETE, 0)
      .Expect()
      .Reply(2, LDAP_RES_MODIFY, 0)
      .Expect()
      .Reply(3, LDAP_RES_MODDN, 0);
  Connect();
  LDAP* ld = ld_.get();
  std::vector<Mod> mods = {{LDAP_MOD_ADD, "cn", {"a"}}};
  ModList list(mods);
  LDAPControl critical = {const_cast<char*>("1.2.3"), {0, nullptr}, 1};
  LDAPControl* cctrls[] = {&critical, nullptr};
  char hex[32];
  // The expected lines contain pointers, so they are formatted here with the same %p, whose text
  // for a null pointer depends on the C library.
  snprintf(hex, sizeof hex, "%p", static_cast<void*>(list.get()));
  const std::string attrs = hex;
  snprintf(hex, sizeof hex, "%p", static_cast<void*>(cctrls));
  const std::string cc = hex;
  snprintf(hex, sizeof hex, "%p", static_cast<void*>(nullptr));
  const std::string null = hex;
  const std::string dn = kDn;
  // `lines` holds whole trace lines with their newline. The refused add ends in rc = 12, the
  // number of LDAP_UNAVAILABLE_CRITICAL_EXTENSION.
  struct Case {
    const char* name;
    std::function<int()> run;
    int rc;
    std::vector<std::string> lines;
  } cases[] = {
      {"add_s",
       [&] { return ldap_add_s(ld, kDn, list.get()); },
       LDAP_SUCCESS,
       {"ldap_add_s: dn=<" + dn + ">, attrs=" + attrs + "\n",
        "ldap_add_ext_s_direct: dn=<" + dn + ">, attrs=" + attrs + ", serverctrls " + null +
            ", clientctrls " + null + "\n",
        "ldap_add_ext_direct: dn=<" + dn + ">, attrs=" + attrs + ", serverctrls " + null +
            ", clientctrls " + null + "\n",
        "ldap_add_ext_s_direct: dn=<" + dn + ">, returning rc = 0\n",
        "ldap_add_s: dn=<" + dn + ">, returning rc = 0\n"}},
      {"add_ext_s refused before sending",
       [&] { return ldap_add_ext_s(ld, kDn, list.get(), nullptr, cctrls); },
       LDAP_UNAVAILABLE_CRITICAL_EXTENSION,
       {"ldap_add_ext_direct: dn=<" + dn + ">, attrs=" + attrs + ", serverctrls " + null +
            ", clientctrls " + cc + "\n",
        "ldap_add_ext_direct: return(-1), unacceptable controls specified\n",
        "ldap_add_ext_s_direct: dn=<" + dn +
            ">, initiation of add request failed, returning rc = 12\n"}},
      {"delete_s", [&] { return ldap_delete_s(ld, kDn); }, LDAP_SUCCESS, {"ldap_delete\n"}},
      {"modify_s",
       [&] { return ldap_modify_s(ld, kDn, list.get()); },
       LDAP_SUCCESS,
       {"ldap_modify dn(" + dn + ")\n"}},
      {"modrdn_s",
       [&] { return ldap_modrdn_s(ld, kDn, "cn=v", 0); },
       LDAP_SUCCESS,
       {"ldap_modrdn_s dn(" + dn + ") newrdn(cn=v) deleteoldrdn(0)\n",
        "ldap_modrdn dn(" + dn + ") newrdn(cn=v) deleteoldrdn(0)\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    char* buf = nullptr;
    size_t len = 0;
    FILE* trace = open_memstream(&buf, &len);
    ldap_trace_set_stream_for_testing(trace);
    // The mask is global, so the old one is kept and put back after the call.
    uint32_t mask = ldap_trace_mask();
    ldap_trace_set_mask(ldap_trace_category_bits(LDAP_TRC_FLOW) |
                        ldap_trace_category_bits(LDAP_TRC_ERROR));
    int rc = c.run();
    ldap_trace_set_mask(mask);
    // The stream is taken away from the library before it is closed, so no later trace line can be
    // written to a closed stream.
    ldap_trace_set_stream_for_testing(nullptr);
    // Closing flushes the memory stream; only then are `buf` and `len` final. The buffer is ours
    // to free.
    fclose(trace);
    std::string out(buf, len);
    free(buf);
    EXPECT_EQ(rc, c.rc);
    size_t at = 0;
    for (const std::string& l : c.lines) {
      // In this order.
      size_t found = out.find(l, at);
      EXPECT_NE(found, std::string::npos) << l << "\n" << out;
      // The next search starts behind this match, so lines must come in order but others may lie
      // between them. After a miss the position stays, and the remaining lines are still looked
      // for.
      if (found != std::string::npos) at = found + l.size();
    }
  }
}

TEST(UpdateModsFreeTest, ReleasesHeapListsOfBothKinds) {
  // Built the way an application builds them; ASan reports what is left.
  for (int freemods = 0; freemods <= 1; ++freemods) {
    // Room for two entries and the null pointer that ends the list, which calloc supplies.
    auto** mods = static_cast<LDAPMod**>(calloc(3, sizeof(LDAPMod*)));
    mods[0] = static_cast<LDAPMod*>(calloc(1, sizeof(LDAPMod)));
    mods[0]->mod_op = LDAP_MOD_ADD;
    mods[0]->mod_type = strdup("cn");
    mods[0]->mod_values = static_cast<char**>(calloc(3, sizeof(char*)));
    mods[0]->mod_values[0] = strdup("a");
    mods[0]->mod_values[1] = strdup("b");
    mods[1] = static_cast<LDAPMod*>(calloc(1, sizeof(LDAPMod)));
    // The flag says that the values are bervals. It has to match the array filled in below, since
    // both arrays share one union.
    mods[1]->mod_op = LDAP_MOD_REPLACE | LDAP_MOD_BVALUES;
    mods[1]->mod_type = strdup("jpegPhoto");
    mods[1]->mod_bvalues = static_cast<struct berval**>(calloc(2, sizeof(struct berval*)));
    mods[1]->mod_bvalues[0] = static_cast<struct berval*>(calloc(1, sizeof(struct berval)));
    mods[1]->mod_bvalues[0]->bv_val = strdup("xyz");
    mods[1]->mod_bvalues[0]->bv_len = 3;
    ldap_mods_free(mods, freemods);
    // With freemods 0 only the entries are released and the array stays with the caller; with 1
    // the array is gone too, and freeing it here would be a double free.
    if (!freemods) free(mods);
  }
  // A null list is accepted and does nothing.
  ldap_mods_free(nullptr, 1);
}

}  // namespace
