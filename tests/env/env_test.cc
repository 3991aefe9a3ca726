// Environment access: ldap_getenv, ldap_chkenv, ldap_putenv and
// ldap_change_env_var, with their traces and lock-failure paths.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libenv/ldapenv.h"
#include "tests/support/trace_capture.h"

// Checks how library settings and the process environment combine. ldap_change_env_var reads a
// list through ldap_getenv and stores the result as a setting of the library, which later reads
// prefer to the environment; ldap_putenv writes the environment itself and displaces such a
// setting. Settings, failure switches and trace options outlive a single test, so the fixture
// restores them around each one. Traces are compared as text through TraceCapture, which needs
// timestamps off.
extern "C" int quarn_env_capi_steps(void);

namespace {

using quarn::test::TraceCapture;

// Every case works on variables of its own and unsets them afterwards.
class EnvTest : public ::testing::Test {
 protected:
  // SetUp and TearDown clear just these names. A test that uses another variable must add it here,
  // or its value leaks into later tests.
  static constexpr const char* kVars[] = {"QUARN_ENV_A", "QUARN_ENV_B", "QUARN_ENV_LIST"};
  void SetUp() override {
    for (const char* v : kVars) unsetenv(v);
    // unsetenv does not reach values stored by ldap_change_env_var, so they are dropped
    // separately.
    ldap_env_reset_settings_for_testing();
  }
  void TearDown() override {
    for (const char* v : kVars) unsetenv(v);
    ldap_env_reset_settings_for_testing();
    // The failure switches are cleared here as well as in the tests, because a failed ASSERT
    // returns early and would leave them on.
    ldap_env_fail_lock_for_testing(0);
    ldap_alloc_fail_after_for_testing(0);
    ldap_trace_set_mask(0);
    ldap_trace_set_timestamps_for_testing(1);
  }
  // Turns tracing on without timestamps, so traces can be compared whole.
  void TraceOn() {
    ldap_trace_set_mask(0xFFFF);
    ldap_trace_set_timestamps_for_testing(0);
  }
  // Builds an expected trace line: with thread id 7, "x\n" becomes "T7 x\n". The caller supplies
  // the newline.
  static std::string T(const std::string& text) {
    return "T" + std::to_string(ldap_trace_thread_id()) + " " + text;
  }
  // The value the library sees (its own setting, else the environment's).
  static std::string Get(const char* name) {
    // ldap_getenv returns a heap copy that must be freed. Null maps to a marker so that an unset
    // variable stays distinct from an empty one.
    char* v = ldap_getenv(name);
    std::string out = v != nullptr ? v : "<unset>";
    free(v);
    return out;
  }
  // The process environment itself.
  static std::string Env(const char* name) {
    // Plain getenv bypasses the library's settings, and its result belongs to the environment, so
    // it is not freed.
    const char* v = getenv(name);
    return v != nullptr ? v : "<unset>";
  }
};

TEST_F(EnvTest, GetenvReturnsAHeapCopy) {
  setenv("QUARN_ENV_A", "value one", 1);
  char* copy = ldap_getenv("QUARN_ENV_A");
  ASSERT_NE(copy, nullptr);
  EXPECT_STREQ(copy, "value one");
  EXPECT_NE(copy, getenv("QUARN_ENV_A")) << "must be a copy, not the environment's own string";
  free(copy);

  setenv("QUARN_ENV_B", "", 1);
  copy = ldap_getenv("QUARN_ENV_B");
  ASSERT_NE(copy, nullptr) << "an empty value is a value";
  EXPECT_STREQ(copy, "");
  free(copy);

  EXPECT_EQ(ldap_getenv("QUARN_ENV_LIST"), nullptr);
  EXPECT_EQ(ldap_getenv(nullptr), nullptr);
  EXPECT_EQ(ldap_getenv(""), nullptr);
}

TEST_F(EnvTest, ChkenvCountsAnEmptyValueAsSet) {
  setenv("QUARN_ENV_A", "", 1);
  EXPECT_EQ(ldap_chkenv("QUARN_ENV_A"), 1);
  setenv("QUARN_ENV_A", "x", 1);
  EXPECT_EQ(ldap_chkenv("QUARN_ENV_A"), 1);
  EXPECT_EQ(ldap_chkenv("QUARN_ENV_B"), 0);
  EXPECT_EQ(ldap_chkenv(nullptr), 0);
  EXPECT_EQ(ldap_chkenv(""), 0);
}

TEST_F(EnvTest, GetenvAndChkenvTraces) {
  TraceCapture capture;
  TraceOn();
  setenv("QUARN_ENV_A", "abc", 1);
  free(ldap_getenv("QUARN_ENV_A"));
  free(ldap_getenv("QUARN_ENV_B"));
  free(ldap_getenv(nullptr));
  ldap_chkenv("QUARN_ENV_A");
  ldap_chkenv("QUARN_ENV_B");
  ldap_chkenv(nullptr);
  // Comparing the whole text also fixes the order and rules out extra lines. A null name and a
  // missing value both print as NULL.
  EXPECT_EQ(capture.Text(), T("ldap_getenv: QUARN_ENV_A=abc\n") +
                                T("ldap_getenv: QUARN_ENV_B=NULL\n") +
                                T("ldap_getenv: NULL=NULL\n") +
                                T("ldap_chkenv: environment variable QUARN_ENV_A is set\n") +
                                T("ldap_chkenv: environment variable QUARN_ENV_B is NOT set\n") +
                                T("ldap_chkenv: environment variable NULL is NOT set\n"));
}

TEST_F(EnvTest, PutenvHandsTheStringToTheEnvironment) {
  // putenv keeps the pointer: the string must live as long as the process.
  static char entry[] = "QUARN_ENV_A=from putenv";
  TraceCapture capture;
  TraceOn();
  EXPECT_EQ(ldap_putenv(entry), 0);
  // Compares addresses, not text: the value must start 12 characters into entry, which proves the
  // string was not copied.
  EXPECT_EQ(getenv("QUARN_ENV_A"), entry + strlen("QUARN_ENV_A="));
  // Null and empty input also return 0, so only the trace tells them from success.
  EXPECT_EQ(ldap_putenv(nullptr), 0);
  static char empty[] = "";
  EXPECT_EQ(ldap_putenv(empty), 0);
  EXPECT_EQ(capture.Text(), T("ldap_putenv: QUARN_ENV_A=from putenv\n") +
                                T("Error - ldap_putenv: invalid input\n") +
                                T("Error - ldap_putenv: invalid input\n"));
}

TEST_F(EnvTest, LockFailureChangesNothingAndReadsNothing) {
  setenv("QUARN_ENV_A", "kept", 1);
  static char entry[] = "QUARN_ENV_A=replaced";
  TraceCapture capture;
  TraceOn();
  ldap_env_fail_lock_for_testing(1);
  // With the lock failing, these four results look like ordinary ones: null and 0 read as "not
  // set", and the last two zeros read as success.
  EXPECT_EQ(ldap_getenv("QUARN_ENV_A"), nullptr);
  EXPECT_EQ(ldap_chkenv("QUARN_ENV_A"), 0);
  EXPECT_EQ(ldap_putenv(entry), 0);
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_A", ':', "/x"), 0);
  ldap_env_fail_lock_for_testing(0);
  // Read only once the lock works again. "kept" rules out both "replaced" from ldap_putenv and
  // "/x:kept" from the prepend.
  EXPECT_EQ(Get("QUARN_ENV_A"), "kept");
  std::string text = capture.Text();
  EXPECT_NE(text.find(T("Error - ldap_putenv: lock failed\n")), std::string::npos) << text;
  EXPECT_NE(text.find(T("ldap_getenv: QUARN_ENV_A=NULL\n")), std::string::npos) << text;
}

TEST_F(EnvTest, OutOfMemoryIsReportedAndChangesNothing) {
  setenv("QUARN_ENV_A", "v", 1);
  setenv("QUARN_ENV_LIST", "/opt/x", 1);
  TraceCapture capture;
  TraceOn();
  // The failure has to last beyond one allocation, since both the read and the change below are
  // expected to run out of memory.
  ldap_alloc_fail_after_for_testing(1, true);
  EXPECT_EQ(ldap_getenv("QUARN_ENV_A"), nullptr);
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/usr/lib"), 90);
  // Already present: nothing to build, so nothing can fail.
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/opt/x"), 0);
  // Get needs a heap copy itself, so with allocation still failing it would report "<unset>".
  ldap_alloc_fail_after_for_testing(0);
  EXPECT_EQ(Get("QUARN_ENV_LIST"), "/opt/x");
  std::string text = capture.Text();
  EXPECT_EQ(text.find(T("Error - ldap_getenv: strdup failed for QUARN_ENV_A value\n")), 0u) << text;
  // No ldap_putenv line means the change stopped before its store step.
  EXPECT_EQ(text.find("ldap_putenv"), std::string::npos) << text;
}

struct ChangeCase {
  const char* note;
  const char* initial;  // null: unset
  int mode;
  char separator;
  const char* value;
  // What ldap_getenv returns after the change; the environment must still hold initial.
  const char* expected;
};

TEST_F(EnvTest, ChangeEnvVarMakesTheListHoldTheValue) {
  // An element matches when it equals the value, ignoring case and the kind of slash, and ends at
  // the separator, a blank or the end of the text. So "/usr/lib/locale2" does not match
  // "/usr/lib/locale", as the "2" follows. Empty elements are kept: "::" plus ":" plus "/v" gives
  // ":::/v".
  const ChangeCase cases[] = {
      {"unset becomes the value", nullptr, LDAP_ENV_PREPEND, ':', "/usr/lib/locale",
       "/usr/lib/locale"},
      {"empty becomes the bare value", "", LDAP_ENV_APPEND, ':', "/usr/lib/locale",
       "/usr/lib/locale"},
      {"prepended", "/opt/x", LDAP_ENV_PREPEND, ':', "/usr/lib/locale", "/usr/lib/locale:/opt/x"},
      {"appended", "/opt/x", LDAP_ENV_APPEND, ':', "/usr/lib/locale", "/opt/x:/usr/lib/locale"},
      {"any mode but 1 prepends", "/opt/x", 7, ':', "/v", "/v:/opt/x"},
      {"present later, other case", "/opt/x:/USR/LIB/LOCALE", LDAP_ENV_PREPEND, ':',
       "/usr/lib/locale", "/opt/x:/USR/LIB/LOCALE"},
      {"present first", "/usr/lib:/opt/x", LDAP_ENV_PREPEND, ':', "/usr/lib", "/usr/lib:/opt/x"},
      {"backslash equals slash", "C:\\Usr\\Lib;D:\\x", LDAP_ENV_APPEND, ';', "c:/usr/lib",
       "C:\\Usr\\Lib;D:\\x"},
      {"blank ends an element", "/usr/lib /other:/x", LDAP_ENV_PREPEND, ':', "/usr/lib",
       "/usr/lib /other:/x"},
      {"a longer element does not count", "/usr/lib/locale2", LDAP_ENV_PREPEND, ':',
       "/usr/lib/locale", "/usr/lib/locale:/usr/lib/locale2"},
      {"a suffix of an element does not count", "/x/usr/lib", LDAP_ENV_APPEND, ':', "/usr/lib",
       "/x/usr/lib:/usr/lib"},
      {"only the given separator splits", "/a;/usr/lib", LDAP_ENV_PREPEND, ':', "/usr/lib",
       "/usr/lib:/a;/usr/lib"},
      {"empty elements are fine", "::", LDAP_ENV_APPEND, ':', "/v", ":::/v"},
  };
  for (const ChangeCase& c : cases) {
    SCOPED_TRACE(c.note);
    // A setting left by the previous row would hide this row's initial value.
    ldap_env_reset_settings_for_testing();
    if (c.initial != nullptr)
      setenv("QUARN_ENV_LIST", c.initial, 1);
    else
      unsetenv("QUARN_ENV_LIST");
    EXPECT_EQ(ldap_change_env_var(c.mode, "QUARN_ENV_LIST", c.separator, c.value), 0);
    EXPECT_EQ(Get("QUARN_ENV_LIST"), c.expected);
    EXPECT_EQ(Env("QUARN_ENV_LIST"), c.initial != nullptr ? c.initial : "<unset>")
        << "the process environment is never written";
  }
}

TEST_F(EnvTest, ChangeEnvVarTwiceAddsOnce) {
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/a"), 0);
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/b"), 0);
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/a"), 0);
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "QUARN_ENV_LIST", ':', "/b"), 0);
  // The list goes "/a", then "/b:/a", and the last two calls leave it alone: a value already
  // present is not moved, whatever the mode.
  EXPECT_EQ(Get("QUARN_ENV_LIST"), "/b:/a");
}

TEST_F(EnvTest, ChangeEnvVarRefusesBadArguments) {
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, nullptr, ':', "/v"), 89);
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_A", ':', nullptr), 89);
  // These would make putenv set another variable, or none.
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "", ':', "/v"), 89);
  // Joined as name=value this would read "QUARN_ENV_A=QUARN_ENV_B=/v" and set QUARN_ENV_A, which
  // the next check rules out.
  EXPECT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_A=QUARN_ENV_B", ':', "/v"), 89);
  EXPECT_EQ(Get("QUARN_ENV_A"), "<unset>");
}

TEST_F(EnvTest, ChangeEnvVarTraces) {
  setenv("QUARN_ENV_LIST", "/opt/x", 1);
  TraceCapture capture;
  TraceOn();
  ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/usr/lib");
  ldap_change_env_var(LDAP_ENV_PREPEND, nullptr, ':', "/usr/lib");
  // A change traces its own name, the read, then the store, which appears under ldap_putenv
  // although the environment stays untouched. The null name stops after the first line.
  EXPECT_EQ(capture.Text(), T("ldap_change_env_var: env=QUARN_ENV_LIST\n") +
                                T("ldap_getenv: QUARN_ENV_LIST=/opt/x\n") +
                                T("ldap_putenv: QUARN_ENV_LIST=/usr/lib:/opt/x\n") +
                                T("ldap_change_env_var: env=NULL\n"));
}

TEST_F(EnvTest, ChangeEnvVarKeepsItsValueOutOfTheEnvironment) {
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/same"), 0);
  EXPECT_EQ(getenv("QUARN_ENV_LIST"), nullptr);
  EXPECT_EQ(Get("QUARN_ENV_LIST"), "/same");
  // Changing back and forth keeps one setting per name.
  for (int i = 0; i < 100; ++i) {
    ASSERT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/other"), 0);
    // Without this reset the next prepend would give "/same:/other:/same" or leave "/other:/same"
    // as it is, instead of starting from nothing.
    ldap_env_reset_settings_for_testing();
    ASSERT_EQ(ldap_change_env_var(LDAP_ENV_PREPEND, "QUARN_ENV_LIST", ':', "/same"), 0);
  }
  EXPECT_EQ(Get("QUARN_ENV_LIST"), "/same");
}

TEST_F(EnvTest, PutenvByTheCallerOverridesTheLibrarySetting) {
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "QUARN_ENV_A", ':', "/lib"), 0);
  EXPECT_EQ(Get("QUARN_ENV_A"), "/lib");
  static char entry[] = "QUARN_ENV_A=/caller";
  ASSERT_EQ(ldap_putenv(entry), 0);
  // The setting "/lib" must be gone by now, since it would otherwise win over the environment.
  EXPECT_EQ(Get("QUARN_ENV_A"), "/caller");
  EXPECT_EQ(Env("QUARN_ENV_A"), "/caller");
  // The next change starts from the caller's value.
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "QUARN_ENV_A", ':', "/lib"), 0);
  // Built from the environment's "/caller"; the earlier "/lib" setting plays no part, and the
  // result is again stored outside the environment.
  EXPECT_EQ(Get("QUARN_ENV_A"), "/caller:/lib");
  EXPECT_EQ(Env("QUARN_ENV_A"), "/caller");
}

TEST_F(EnvTest, ChangedValueIsSeenThroughGetenvAndChkenv) {
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "QUARN_ENV_B", ',', "v1"), 0);
  ASSERT_EQ(ldap_change_env_var(LDAP_ENV_APPEND, "QUARN_ENV_B", ',', "v2"), 0);
  // Counts as set although the environment has no such variable, so ldap_chkenv consults the
  // settings too.
  EXPECT_EQ(ldap_chkenv("QUARN_ENV_B"), 1);
  char* v = ldap_getenv("QUARN_ENV_B");
  ASSERT_NE(v, nullptr);
  EXPECT_STREQ(v, "v1,v2");
  free(v);
}

TEST_F(EnvTest, UsableFromC) { EXPECT_EQ(quarn_env_capi_steps(), 0); }

}  // namespace
