// `quarn search -E ps=...`: the persistent search control it sends, the
// changed entries with their entry change notifications as comments, the
// wait for the next change, and the option's spelling.
#include <gtest/gtest.h>
#include <ldap.h>
#include <stdlib.h>

#include <string>
#include <utility>
#include <vector>

#include "tests/quarn/command_util.h"
#include "tests/support/hex.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

using namespace ber_bytes;

// `quarn search` with `args`.
CommandRun Search(std::vector<std::string> args) {
  args.insert(args.begin(), "search");
  return Quarn(std::move(args));
}

// A changed entry: DN, one attribute, the entry change notification.
Bytes ChangedEntry(int id, const std::string& dn, const Bytes& notification) {
  Bytes op = Tlv(0x64, Cat({Str(dn), Seq({Seq({Str("cn"), Tlv(0x31, Str("x"))})})}));
  return ber_bytes::Message(
      id, op,
      Tlv(0xa0, Seq({Str(LDAP_CONTROL_ENTRYCHANGE),
                     Str(std::string(notification.begin(), notification.end()))})));
}

class PsearchCommand : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { setenv("LDAPNOINIT", "1", 1); }
};

// The server sends two changes, waits longer than --timeout, sends a third
// and then ends the search itself.
TEST_F(PsearchCommand, ChangesPrintedWithTheirNotifications) {
  ScriptedServer server;
  server.OnConnection()
      .Expect(kOpBind)
      .Reply(0, LDAP_RES_BIND, 0)
      .Expect(kOpSearch)
      .SendFor(1,
               [](int id) {
                 return ChangedEntry(id, "cn=new,o=x", Seq({Enum(LDAP_CHANGETYPE_ADD), Int(41)}));
               })
      .SendFor(1,
               [](int id) {
                 return ChangedEntry(id, "cn=moved,o=x",
                                     Seq({Enum(LDAP_CHANGETYPE_MODDN), Str("cn=old,o=x")}));
               })
      .Sleep(1500)
      .SendFor(1,
               [](int id) {
                 // A previous DN with a line break: no line of its own.
                 return ChangedEntry(id, "cn=odd,o=x",
                                     Seq({Enum(LDAP_CHANGETYPE_MODDN), Str("cn=a\ndn: cn=b")}));
               })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(server.Start());
  CommandRun r =
      Search({"--timeout", "1", "-o", "ldif_wrap=no", "-H", "ldap://" + server.hostport(), "-b",
              "o=x", "-E", "!ps=add,modrdn/1/1", "(cn=*)", "cn"});
  EXPECT_EQ(r.status, 0) << r.output;
  for (const char* part : {
           "# with persistentSearch critical control: changeTypes=add,modrdn changesOnly=1 "
           "returnECs=1\n",
           "# entryChangeNotification: changeType=add changeNumber=41\n# new, x\ndn: cn=new,o=x\n",
           "# entryChangeNotification: changeType=modrdn\n# previousDN: cn=old,o=x\n# moved, x\n"
           "dn: cn=moved,o=x\n",
           "# entryChangeNotification: changeType=modrdn\n# previousDN:: Y249YQpkbjogY249Yg==\n",
           "# numEntries: 3\n",
       }) {
    EXPECT_NE(r.output.find(part), std::string::npos) << part << "\nin:\n" << r.output;
  }
  // The control went with the search: critical, types add | modDN = 9.
  Bytes ctrl = Seq({Str(LDAP_CONTROL_PERSISTENTSEARCH), Bool(true),
                    Str(std::string("\x30\x09\x02\x01\x09\x01\x01\xff\x01\x01\xff", 11))});
  std::vector<ReceivedRequest> got = server.Received();
  ASSERT_GE(got.size(), 2u);
  EXPECT_NE(ToHex(got[1].bytes).find(ToHex(ctrl)), std::string::npos);

  // Without comments only the entries are printed.
  ScriptedServer quiet;
  quiet.OnConnection()
      .Expect(kOpBind)
      .Reply(0, LDAP_RES_BIND, 0)
      .Expect(kOpSearch)
      .SendFor(
          1,
          [](int id) { return ChangedEntry(id, "cn=new,o=x", Seq({Enum(LDAP_CHANGETYPE_ADD)})); })
      .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
  ASSERT_TRUE(quiet.Start());
  CommandRun q =
      Search({"-LLL", "-H", "ldap://" + quiet.hostport(), "-b", "o=x", "-E", "ps", "cn"});
  EXPECT_EQ(q.status, 0) << q.output;
  EXPECT_EQ(q.output, "dn: cn=new,o=x\ncn: x\n\n");
}

TEST_F(PsearchCommand, SpellingsOfTheOption) {
  struct Row {
    const char* spec;
    bool ok;
    const char* header;  // for ok rows
  } rows[] = {
      {"ps", true, "control: changeTypes=any changesOnly=1 returnECs=1"},
      {"ps=any/0/0", true, "control: changeTypes=any changesOnly=0 returnECs=0"},
      {"ps=Delete|MODIFY/true/no", true,
       "control: changeTypes=delete,modify changesOnly=1 returnECs=0"},
      {"ps=moddn,add", true, "control: changeTypes=add,modrdn changesOnly=1"},
      {"ps=add,modify,delete,modrdn", true, "control: changeTypes=any"},
      // Bad rows.
      {"ps=rename/1/1", false, nullptr},   // no such change type
      {"ps=add,,modify", false, nullptr},  // an empty name
      {"ps=any/2/1", false, nullptr},      // not a flag
      {"ps=any/1/1/1", false, nullptr},    // a fourth part
      {"ps=/1/1", false, nullptr},         // no types
  };
  // A server that answers the search at once with no entry.
  for (const Row& row : rows) {
    SCOPED_TRACE(row.spec);
    ScriptedServer server;
    server.OnConnection()
        .Expect(kOpBind)
        .Reply(0, LDAP_RES_BIND, 0)
        .Expect(kOpSearch)
        .Reply(1, LDAP_RES_SEARCH_RESULT, 0);
    ASSERT_TRUE(server.Start());
    CommandRun r = Search({"-H", "ldap://" + server.hostport(), "-b", "o=x", "-E", row.spec});
    if (row.ok) {
      EXPECT_EQ(r.status, 0) << r.output;
      EXPECT_NE(r.output.find(std::string("# with persistentSearch ") + row.header),
                std::string::npos)
          << r.output;
    } else {
      EXPECT_EQ(r.status, 2) << r.output;
      EXPECT_NE(r.output.find("-E ps= wants"), std::string::npos) << r.output;
    }
  }
}

// slapd has no persistent search: the critical control is refused with
// unavailableCriticalExtension, which is the exit status.
TEST_F(PsearchCommand, CriticalRequestRefusedBySlapd) {
  CommandRun r = Search(
      {"-LLL", "-H", Slapd::Shared().url(), "-b", pki::kSuffix, "-s", "base", "-E", "!ps=any/1/1"});
  EXPECT_EQ(r.status, LDAP_UNAVAILABLE_CRITICAL_EXTENSION) << r.output;
}

}  // namespace
}  // namespace quarn::test
