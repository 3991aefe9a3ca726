// The plug-in as the host sees it: a library that exports nothing, registers
// "vor7drld" while loaded, and whose entry checks its argument.
#include <gtest/gtest.h>

#include <string>

#include "plugin_test_util.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

// Tests libquarn.so from outside, as a host would use it. The symbol check needs just the library
// file, while the later tests load it through PluginLibrary, find its entry in the host's registry
// and call that entry with a connection record to get a manager or an exception. The registry and
// the default trace object are shared by the whole process, so the helpers undo their changes on
// destruction: PluginLibrary unloads, and HostTraceCapture switches tracing off again.
TEST(PluginFrame, ExportsNoSymbols) {
  std::string output;
  ASSERT_EQ(RunProgram({"nm", "-D", "--defined-only", QUARN_PLUGIN_PATH}, &output), 0) << output;
  EXPECT_EQ(output, "") << "libquarn.so exports symbols";
}

TEST(PluginFrame, LoadRegistersEntryAndUnloadRemovesIt) {
  const VORString name("vor7drld");
  // The name must be absent before the load; otherwise an entry found later would not prove that
  // this load registered it.
  ASSERT_EQ(VORLibraryManager::getLibEntry(name), nullptr);
  // Capture has to start before the load, because the location, constructor and init records are
  // written while the library is being loaded.
  HostTraceCapture trace;
  {
    PluginLibrary plugin;
    ASSERT_TRUE(plugin.loaded()) << vor_load_library_error();
    EXPECT_EQ(VORLibraryManager::countLibEntries(plugin.entry()), 1u);

    // The load location is reported once, as a canonical path, with
    // component 1 and level 1.
    std::vector<std::string> where = trace.Texts(1, 1);
    ASSERT_EQ(where.size(), 1u);
    char resolved[4096];
    ASSERT_NE(realpath(QUARN_PLUGIN_PATH, resolved), nullptr);
    EXPECT_EQ(where[0], resolved);

    // The frame's methods write their entry and exit records.
    std::vector<std::string> entries = trace.Texts(0x100, 0x80000000UL);
    std::vector<std::string> exits = trace.Texts(0x100, 0x40000000UL);
    // Entries run ctor, init and exits run init, ctor, so init is nested inside the constructor.
    EXPECT_EQ(entries, (std::vector<std::string>{"LDAPGlobal::ctor", "init"}));
    EXPECT_EQ(exits, (std::vector<std::string>{"init", "LDAPGlobal::ctor"}));
    trace.Clear();
    // Unload() sets the helper's entry to null, so the pointer is saved first. Afterwards it
    // serves as a search key and must not be called, since its code is gone.
    VORLibFunction entry = plugin.entry();
    plugin.Unload();
    EXPECT_EQ(VORLibraryManager::countLibEntries(entry), 0u);
    EXPECT_EQ(trace.Texts(0x100, 0x80000000UL),
              (std::vector<std::string>{"LDAPGlobal::dtor", "fini"}));
  }
  EXPECT_EQ(VORLibraryManager::getLibEntry(name), nullptr);

  // A second load registers again.
  PluginLibrary again;
  ASSERT_TRUE(again.loaded());
  EXPECT_EQ(VORLibraryManager::countLibEntries(again.entry()), 1u);
}

// A connection record of another directory kind.
class OtherRecord : public VORDIRConnectInfo {
 public:
  OtherRecord* duplicate() const override { return new OtherRecord(*this); }
};

TEST(PluginFrame, EntryRejectsNullAndForeignRecords) {
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  struct Row {
    const char* note;
    void* args;
    const char* message;
  };
  OtherRecord other;
  Row rows[] = {{"null", nullptr, "args cannot be NULL"},
                {"other kind", &other, "args is invalid"}};
  for (const Row& row : rows) {
    SCOPED_TRACE(row.note);
    try {
      plugin.entry()(row.args);
      ADD_FAILURE() << "no exception";
    } catch (const VORDIRException& e) {
      // Both rows share one error number; the message is what tells a null argument from a foreign
      // record.
      EXPECT_EQ(e.getError(), 571002);
      EXPECT_EQ(e.getMessage().str(), row.message);
      EXPECT_NE(std::string(e.getFile()).find("ldapglobal.cc"), std::string::npos);
      EXPECT_GT(e.getLine(), 0);
    }
  }
}

TEST(PluginFrame, EachCallBuildsItsOwnManager) {
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  VORDIRConnectInfo::LDAP record(VORString("127.0.0.1"), 389, VORString(""), VORBuffer(), 1, 0,
                                 VORString(""));
  std::unique_ptr<VORDIRManager> a = plugin.Make(record);
  // Both managers are alive at once, so different addresses prove two separate objects.
  std::unique_ptr<VORDIRManager> b = plugin.Make(record);
  ASSERT_NE(a, nullptr);
  ASSERT_NE(b, nullptr);
  EXPECT_NE(a.get(), b.get());
  EXPECT_EQ(a->getClassName().str(), "LDAPDIRManager");
  EXPECT_TRUE(a->isKindOf(VORString("LDAPDIRManager")));
  EXPECT_TRUE(a->isKindOf(VORString("VORDIRManager")));
  EXPECT_FALSE(a->isKindOf(VORString("VORDIRConnectInfo::LDAP")));
  // The record is copied: changing the caller's afterwards changes nothing.
  record.host = VORString("changed.invalid");
  std::unique_ptr<VORDIRManager> copy(a->duplicate());
  EXPECT_EQ(copy->getClassName().str(), "LDAPDIRManager");
}

TEST(PluginFrame, DriverThatDoesNotLoadLeavesNoManager) {
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  HostTraceCapture trace;
  VORDIRConnectInfo::LDAP record(VORString("127.0.0.1"), 389, VORString(""), VORBuffer(), 1, 0,
                                 VORString("/nonexistent/libnodriver.so"));
  // Make's result is a temporary unique_ptr, so a manager returned by mistake would still be
  // freed.
  ExpectDriverFailure(
      trace, [&] { plugin.Make(record); }, "Failed to open LDAP shared library client");
}

}  // namespace
}  // namespace quarn::test
