// The host trace object: masks, records, sinks and the printed form.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "vorhost.h"

namespace {

// Each test gets its own trace object, which keeps records in memory and prints nothing, so tests
// read results through getRecords and do not affect the default object.
class HostTrace : public ::testing::Test {
 protected:
  void SetUp() override {
    trace.setPrinting(false);
    trace.setCapture(true);
  }
  VORTrace trace;
};

TEST_F(HostTrace, WrittenOnlyWhenEnabledAndBothMasksMatch) {
  struct Row {
    bool enabled;
    unsigned long components, levels, component, level;
    bool written;
  };
  // A record is written when tracing is on and both ANDs are non-zero. In the first row 0x100 &
  // 0x100 and 0x80000000 & 0xC0000000 both leave a bit; in the fourth, 0x001 & 0x100 is 0 and
  // nothing is written. A zero component fails even against a mask of all ones.
  const Row rows[] = {
      {true, 0x100, 0xC0000000, 0x100, 0x80000000, true},
      {true, 0x100, 0xC0000000, 0x100, 0x40000000, true},
      {false, 0x100, 0xC0000000, 0x100, 0x80000000, false},  // disabled
      {true, 0x001, 0xC0000000, 0x100, 0x80000000, false},   // component not in mask
      {true, 0x100, 0x00000001, 0x100, 0x80000000, false},   // level not in mask
      {true, 0x101, 0x00000001, 0x001, 0x00000001, true},
      {true, ~0UL, ~0UL, 0, 1, false},  // component 0 is in no mask
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(::testing::Message() << std::hex << r.components << "/" << r.levels << " "
                                      << r.component << "/" << r.level);
    // The rows share one trace object, so without this the record count checked at the end of the
    // loop would add up from row to row.
    trace.clearRecords();
    trace.setEnabled(r.enabled);
    trace.setComponentMask(r.components);
    trace.setLevelMask(r.levels);
    // isTracing must give the same answer as write, so that a caller can ask first and skip
    // building the text.
    EXPECT_EQ(trace.isTracing(r.component, r.level), r.written);
    std::ostringstream text;
    text << "commonCtor";
    EXPECT_EQ(trace.write("ldapdirmanager.cc", 7, r.component, r.level, text), r.written);
    EXPECT_EQ(trace.getRecords().size(), r.written ? 1u : 0u);
  }
}

TEST_F(HostTrace, RecordsKeepTheirFields) {
  trace.setEnabled(true);
  trace.setComponentMask(0x100);
  trace.setLevelMask(~0UL);
  std::ostringstream entry;
  entry << "LDAPClient("
        << "host"
        << " , " << 389 << " , " << 3 << " )";
  ASSERT_TRUE(trace.write("quarn/src/ldapclient.cc", 120, 0x100, 0x80000000, entry));
  // A null file is allowed and is kept as an empty string, as records[1] shows below.
  ASSERT_TRUE(trace.write(nullptr, 0, 0x100, 0x40000000, entry));
  std::stringstream both;
  both << "via stringstream";
  ASSERT_TRUE(trace.write(nullptr, 0, 0x100, 1, both));
  const char text[] = "Could not determine where Quarn was loaded from";
  // This overload takes no component, so only the level mask decides. The record is kept with
  // component 0, although the overload that takes a component refuses 0. The length leaves out the
  // terminating NUL.
  ASSERT_TRUE(trace.write("ldapglobal.cc", 9, 1, text, sizeof text - 1));  // level only
  auto records = trace.getRecords();
  // Fatal on purpose, since the checks below index into the vector.
  ASSERT_EQ(records.size(), 4u);
  EXPECT_EQ(records[0].file, "quarn/src/ldapclient.cc");
  EXPECT_EQ(records[0].line, 120);
  EXPECT_EQ(records[0].component, 0x100u);
  EXPECT_EQ(records[0].level, 0x80000000u);
  EXPECT_EQ(records[0].text, "LDAPClient(host , 389 , 3 )");
  EXPECT_EQ(records[1].file, "");
  EXPECT_EQ(records[1].line, 0);
  EXPECT_EQ(records[2].text, "via stringstream");
  EXPECT_EQ(records[3].component, 0u);
  EXPECT_EQ(records[3].text, text);
}

TEST_F(HostTrace, SinkSeesEveryWrittenRecord) {
  int seen = 0;
  trace.setSink([&](const VORTraceRecord& r) { seen += r.text == "x"; });
  trace.setEnabled(true);
  trace.setComponentMask(1);
  trace.setLevelMask(1);
  trace.write(nullptr, 0, 1, 1, "x", 1);
  // Component 2 has no bit in common with mask 1, so the sink must not be called and seen stays at
  // 1.
  trace.write(nullptr, 0, 2, 1, "x", 1);  // filtered out
  EXPECT_EQ(seen, 1);
  // The sink holds a reference to the local seen, but the trace object belongs to the fixture and
  // outlives this function, so the sink is removed first.
  trace.setSink(nullptr);
}

TEST_F(HostTrace, PrintsReadableLinesToAFile) {
  char path[] = "/tmp/hosttraceXXXXXX";
  // mkstemp creates a file with a unique name and opens it. The descriptor is closed at once
  // because the trace object opens the file by its path.
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  ASSERT_TRUE(trace.setOutputFile(path));
  trace.setPrinting(true);
  trace.setEnabled(true);
  trace.setComponentMask(0x100);
  trace.setLevelMask(1);
  trace.write("dir/ldapclient.cc", 12, 0x100, 1, "Failed to open LDAP shared library client", 41);
  trace.write(nullptr, 0, 0x100, 1, "no file", 7);
  // This must come before the read below, since lines still buffered in the trace object would be
  // missing from the file.
  ASSERT_TRUE(trace.setOutputFile(""));  // back to stderr, closes the file
  std::ifstream in(path);
  std::string l1, l2;
  std::getline(in, l1);
  std::getline(in, l2);
  unlink(path);
  // The directory part of "dir/ldapclient.cc" is dropped, and both masks are printed as eight hex
  // digits.
  EXPECT_NE(l1.find("comp=0x00000100 level=0x00000001 ldapclient.cc:12 "
                    "Failed to open LDAP shared library client"),
            std::string::npos)
      << l1;
  // In a date that starts with a four-digit year, the character at index 4 is the first dash.
  EXPECT_EQ(l1.substr(4, 1), "-") << "starts with the date: " << l1;
  // Without a file, the text follows the level directly, with no empty name or line number in
  // between.
  EXPECT_NE(l2.find("level=0x00000001 no file"), std::string::npos) << l2;
  EXPECT_FALSE(trace.setOutputFile("/nonexistent-dir/x/trace.log"));
}

TEST_F(HostTrace, ConfiguredFromTheEnvironment) {
  setenv("QUARN_HOST_TRACE", "1", 1);
  setenv("QUARN_HOST_TRACE_COMPONENTS", "0x100", 1);
  // Cleared so that settings inherited from the shell cannot leak in. With no level variable the
  // mask falls back to all bits, as checked below.
  unsetenv("QUARN_HOST_TRACE_LEVELS");
  unsetenv("QUARN_HOST_TRACE_FILE");
  trace.configureFromEnvironment();
  EXPECT_TRUE(trace.isEnabled());
  EXPECT_EQ(trace.getComponentMask(), 0x100u);
  EXPECT_EQ(trace.getLevelMask(), ~0UL);
  // The value "0" must switch tracing off again, so it is the content of the variable that counts,
  // not its presence.
  setenv("QUARN_HOST_TRACE", "0", 1);
  trace.configureFromEnvironment();
  EXPECT_FALSE(trace.isEnabled());
  unsetenv("QUARN_HOST_TRACE");
  unsetenv("QUARN_HOST_TRACE_COMPONENTS");
}

TEST(HostTraceDefault, DefaultObjectExists) {
  ASSERT_NE(VORTrace::s_defaultTracePtr, nullptr);
  // The test does not control how the default object is set up, so the expected value is worked
  // out from its own accessors instead of being a constant.
  EXPECT_EQ(VORTrace::s_defaultTracePtr->isTracing(0x100, 1),
            VORTrace::s_defaultTracePtr->isEnabled() &&
                (VORTrace::s_defaultTracePtr->getComponentMask() & 0x100) &&
                (VORTrace::s_defaultTracePtr->getLevelMask() & 1));
}

}  // namespace
