// Session handles: ldap_init host forms, versions from the environment, the
// API frame's eyecatcher and lock checks, ldap_open.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <regex>
#include <string>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/ldapenv.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/session/session_test_util.h"
#include "tests/support/refusing_port.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace {

using namespace quarn::test;

struct HostRow {
  const char* host;
  int port;
  const char* defhost;  // null: ldap_init fails
  int defport;
};

// Expected hosts are in lower case, socket paths included. A plain host list is kept as one string
// and its ports stay in the text, so "Alpha BETA:1636 [::1]:10389" with port 0 still has 389 as
// the default port.
const HostRow kHostRows[] = {
    {"HostA.Corp", 0, "hosta.corp", 389},
    {"hosta.corp", 1389, "hosta.corp", 1389},
    {"Alpha BETA:1636 [::1]:10389", 0, "alpha beta:1636 [::1]:10389", 389},
    {"/tmp/Some/LDAPI.sock", 0, "/tmp/some/ldapi.sock", 389},
    // URLs: host and port from the URL; the URL's default port counts too.
    {"ldap://H:1636", 389, "h", 1636},
    {"LDAP://Server.Example/DC=Example,DC=Com", 7, "server.example", 389},
    {"ldaps://s.example", 0, "s.example", 636},
    {"ldap://s.example:0/", 777, "s.example", 777},
    {"ldap://[::1]:3890/", 0, "::1", 3890},
    // Failures: empty host, URL parse errors, URL without host (no DNS
    // location yet).
    {"", 0, nullptr, 0},
    {"ldap://h:12x/", 0, nullptr, 0},
    {"ldap://h/o=a??bogus", 0, nullptr, 0},
    {"ldap:///dc=example,dc=com", 0, nullptr, 0},
    {"ldaps:///", 0, nullptr, 0},
};

TEST(SessionInit, HostForms) {
  for (const HostRow& row : kHostRows) {
    SCOPED_TRACE(std::string("host '") + row.host + "' port " + std::to_string(row.port));
    // The call gets a separate copy, so that a write into the argument shows up as a difference
    // from row.host.
    std::string caller = row.host;
    Handle ld(ldap_init(caller.c_str(), row.port));
    EXPECT_EQ(row.host, caller) << "the caller's string is not changed";
    if (row.defhost == nullptr) {
      EXPECT_FALSE(ld);
      // A failed row has no handle, so the field checks below must not run for it.
      continue;
    }
    // The checks that follow dereference the handle, so a missing one ends the whole test, later
    // rows included.
    ASSERT_TRUE(ld);
    EXPECT_STREQ(row.defhost, ld->ld_defhost);
    EXPECT_EQ(row.defport, ld->ld_defport);
    EXPECT_EQ(0, ld->ld_connected) << "ldap_init does not connect";
  }
}

TEST(SessionInit, NullHostUsesLocalHostName) {
  char name[300] = {};
  // The buffer is zeroed and its size is given as one less, so the name ends in a zero byte even
  // if gethostname cuts it short.
  ASSERT_EQ(0, gethostname(name, sizeof name - 1));
  Handle ld(ldap_init(nullptr, 0));
  ASSERT_TRUE(ld);
  // The comparison is exact: the local name must arrive in the letter case that gethostname gives.
  EXPECT_STREQ(name, ld->ld_defhost);
  EXPECT_EQ(389, ld->ld_defport);
}

// Pins the defaults of an untouched handle. The dump tests below rely on several of them, because
// a field at its default gets no line.
TEST(SessionInit, FreshHandleFields) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  // Nine bytes cover the eight characters and the terminating zero.
  EXPECT_EQ(0, memcmp(ld->ld_eyecatcher, "LDAP HDL", 9));
  EXPECT_EQ(1, ld->ld_utf8);
  EXPECT_EQ(1, ld->ld_ber_options);
  EXPECT_EQ(static_cast<unsigned>(LDAP_BITOPT_REFERRALS), ld->ld_optflags);
  EXPECT_EQ(10, ld->ld_refhoplimit);
  EXPECT_EQ(1, ld->ld_gssapi_option);
  EXPECT_EQ(0, ld->ld_msgid);
  EXPECT_EQ(0, ld->sslInUse);
  EXPECT_NE(nullptr, ld->ld_stream);
  EXPECT_NE(nullptr, ld->ld_selectinfo);
}

// Only the exact text "2" selects version 2. "2 " with a trailing space and "22" both fall back to
// 3, as an unset variable does.
TEST(SessionInit, VersionFromEnvironment) {
  struct Row {
    const char* value;  // null: unset
    int version;
  } rows[] = {{nullptr, 3}, {"2", 2}, {"3", 3}, {"2 ", 3}, {"", 3}, {"22", 3}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value == nullptr ? "(unset)" : r.value);
    // The variable must be in place before the handle is made. It is restored at the end of each
    // round, before the next row sets its own value.
    ScopedEnv env("LDAP_VERSION", r.value);
    Handle ld = NewHandle();
    ASSERT_TRUE(ld);
    EXPECT_EQ(r.version, ld->ld_version);
  }
}

// Reads a setting as the library sees it, which can differ from getenv. The returned string
// belongs to the caller, so it is copied and freed here; freeing null does nothing.
std::string LibraryValue(const char* name) {
  char* v = ldap_getenv(name);
  std::string out = v != nullptr ? v : "<unset>";
  free(v);
  return out;
}

// The first block leaves TISDIR unset and expects the library to take the UXA_LDAP_HOME value for
// it. The second sets TISDIR and expects that value to win.
TEST(SessionInit, DefaultsTisdirWithoutTouchingTheEnvironment) {
  {
    ScopedEnv tis("TISDIR", nullptr);
    ScopedEnv home("UXA_LDAP_HOME", "/srv/quarn-home");
    // The reset comes after the variables are set and before the handle is made, so settings
    // remembered from earlier tests cannot decide the result.
    ldap_env_reset_settings_for_testing();
    Handle ld = NewHandle();
    EXPECT_EQ("/srv/quarn-home", LibraryValue("TISDIR"));
    EXPECT_EQ(ldap_chkenv("TISDIR"), 1);
    // A multi-threaded host's own getenv calls never race with the library.
    EXPECT_EQ(nullptr, getenv("TISDIR"));
  }
  {
    ScopedEnv tis("TISDIR", "/keep/this");
    ldap_env_reset_settings_for_testing();
    Handle ld = NewHandle();
    EXPECT_EQ("/keep/this", LibraryValue("TISDIR"));
    EXPECT_STREQ("/keep/this", getenv("TISDIR"));
  }
  // Runs once both blocks have restored the environment, so later tests do not inherit these paths
  // from the library's settings.
  ldap_env_reset_settings_for_testing();
}

TEST(SessionInit, TraceNamesHostAndFailure) {
  // The trace mask is global state, so it is saved here and put back as soon as the traced calls
  // are done.
  uint32_t saved = ldap_trace_mask();
  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(0xFFFF);
  // The two calls fail for different reasons, a URL with a DN but no host and a blank host, and
  // each must leave its own message.
  Handle ld(ldap_init("ldap:///dc=example,dc=com", 0));
  Handle blank(ldap_init("", 0));
  ldap_trace_set_mask(saved);
  EXPECT_FALSE(ld);
  EXPECT_FALSE(blank);
  std::string text = capture.Text();
  EXPECT_NE(std::string::npos, text.find("ldap_init: Found DN (dc=example,dc=com) in URL"));
  EXPECT_NE(std::string::npos, text.find("ldap_init: failed to get hostname"));
  EXPECT_NE(std::string::npos, text.find("ldap_init: invalid hostname (blank) is used"));
}

// Why ldap_init gave no handle is failure output: an error-only trace mask
// shows it, while the progress lines stay out.
TEST(SessionInit, HostFailuresTraceAsErrors) {
  uint32_t saved = ldap_trace_mask();
  quarn::test::TraceCapture capture;
  // Error bits alone are enabled, so the same two calls as in the test above must now yield the
  // failure lines without the progress lines.
  ldap_trace_set_mask(ldap_trace_category_bits(LDAP_TRC_ERROR));
  Handle ld(ldap_init("ldap:///dc=example,dc=com", 0));
  Handle blank(ldap_init("", 0));
  ldap_trace_set_mask(saved);
  EXPECT_FALSE(ld);
  EXPECT_FALSE(blank);
  std::string text = capture.Text();
  // The newline in the searched text also pins the end of the message: nothing may follow it on
  // the line.
  EXPECT_NE(std::string::npos, text.find("ldap_init: failed to get hostname\n"));
  EXPECT_NE(std::string::npos, text.find("ldap_init: invalid hostname (blank) is used\n"));
  EXPECT_EQ(std::string::npos, text.find("ldap_init: parsing the passing hostname"));
  EXPECT_EQ(std::string::npos, text.find("ldap_init: Found DN"));
}

// Unlike ldap_init, ldap_open connects at once, so a refused connection already gives null. So
// does a host that ldap_init itself rejects.
TEST(SessionOpen, UnreachableServerGivesNull) {
  RefusingPort closed;
  EXPECT_EQ(nullptr, ldap_open("127.0.0.1", closed.port()));
  EXPECT_EQ(nullptr, ldap_open("", 0));
}

// With LDAP_VERSION unset, ldap_open gives version 2, where a handle from NewHandle has 3. A set
// variable overrides this, as the second block shows.
TEST(SessionOpen, ConnectsAndDefaultsToVersion2) {
  auto& slapd = quarn::test::Slapd::Shared();
  {
    ScopedEnv env("LDAP_VERSION", nullptr);
    Handle ld(ldap_open("127.0.0.1", slapd.port()));
    ASSERT_TRUE(ld);
    EXPECT_EQ(2, ld->ld_version);
    EXPECT_EQ(1, ld->ld_connected);
    ASSERT_NE(nullptr, ld->ld_host);
    EXPECT_STREQ("127.0.0.1", ld->ld_host);
  }
  {
    ScopedEnv env("LDAP_VERSION", "3");
    Handle ld(ldap_open("127.0.0.1", slapd.port()));
    ASSERT_TRUE(ld);
    EXPECT_EQ(3, ld->ld_version);
  }
  {
    // The first server of the list refuses; the second answers.
    ScopedEnv env("LDAP_VERSION", "3");
    RefusingPort closed;
    std::string list =
        "127.0.0.1:" + std::to_string(closed.port()) + " 127.0.0.1:" + std::to_string(slapd.port());
    Handle ld(ldap_open(list.c_str(), 0));
    ASSERT_TRUE(ld);
    // A bind that succeeds proves the handle talks to the answering server and did not stop at the
    // refusing one.
    EXPECT_EQ(0, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
  }
}

// The marker is checked before anything else in a call. A damaged handle must be refused without a
// change to its fields and without the called function's own trace lines.
TEST(SessionFrame, DamagedEyecatcherWritesOnlyTheTraceLine) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  uint32_t saved = ldap_trace_mask();
  std::string text;
  {
    quarn::test::TraceCapture capture;
    // A recognisable value, so the check after the calls can tell that neither of them stored its
    // error in the handle.
    ld->ld_errno = 3;
    // Eight bytes change only the last letter; the terminating zero stays in place.
    memcpy(ld->ld_eyecatcher, "LDAP HDX", 8);
    ldap_trace_set_mask(0xFFFF);
    int msgid = ldap_simple_bind(ld.get(), "cn=x", "pw");
    int rc = ldap_simple_bind_s(ld.get(), "cn=x", "pw");
    ldap_trace_set_mask(saved);
    // The same refusal shows in two ways: -1 in place of a message id from the asynchronous call,
    // an error code from the synchronous one.
    EXPECT_EQ(-1, msgid);
    EXPECT_EQ(LDAP_PARAM_ERROR, rc);
    text = capture.Text();
  }
  // The marker is repaired before the handle goes out of scope, because library calls refuse a
  // handle whose marker is wrong.
  memcpy(ld->ld_eyecatcher, "LDAP HDL", 8);
  EXPECT_EQ(3, ld->ld_errno);
  EXPECT_EQ(0, ld->ld_msgid) << "nothing was built";
  EXPECT_NE(std::string::npos, text.find("Invalid ld in LDAP_LOCK\n"));
  EXPECT_EQ(std::string::npos, text.find("ldap_simple_bind")) << text;
}

// Covers plain locking, an injected lock failure and the global mutexes. The injection is switched
// off before the mutex is used again.
TEST(SessionFrame, MutexHelpers) {
  pthread_mutex_t m = PTHREAD_MUTEX_INITIALIZER;
  EXPECT_EQ(0, ldap_mutex_lock(&m));
  EXPECT_EQ(0, ldap_mutex_unlock(&m));
  // A lock failure is traced and reported as a local error.
  uint32_t saved = ldap_trace_mask();
  std::string text;
  {
    quarn::test::TraceCapture capture;
    ldap_trace_set_mask(0xFFFF);
    ldap_lock_fail_for_testing(1);
    EXPECT_EQ(LDAP_LOCAL_ERROR, ldap_mutex_lock(&m));
    ldap_lock_fail_for_testing(0);
    ldap_trace_set_mask(saved);
    text = capture.Text();
  }
  EXPECT_NE(std::string::npos, text.find("ldap_mutex_lock: Error on pthread_mutex_lock, errno = "));
  // Had the failed call taken the mutex after all, this second lock by the same thread would
  // normally hang.
  EXPECT_EQ(0, ldap_mutex_lock(&m)) << "the mutex itself was never taken";
  EXPECT_EQ(0, ldap_mutex_unlock(&m));

  for (int i = 0; i < LDAP_GMUTEX_COUNT; ++i) {
    pthread_mutex_t* g = ldap_global_mutex(static_cast<ldap_global_mutex_id>(i));
    ASSERT_NE(nullptr, g);
    // Asking twice for one id must give the same object, or two callers would not exclude each
    // other.
    EXPECT_EQ(g, ldap_global_mutex(static_cast<ldap_global_mutex_id>(i)));
    EXPECT_EQ(0, ldap_mutex_lock(g));
    EXPECT_EQ(0, ldap_mutex_unlock(g));
  }
}

// Two fields are moved off their defaults, ld_utf8 from 1 to 0 and ld_msgid from 0 to 4, so the
// dump must show them and skip the untouched ones.
TEST(SessionDump, AllocBerDumpsChangedFields) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  ld->ld_utf8 = 0;
  ld->ld_msgid = 4;
  uint32_t saved = ldap_trace_mask();
  std::string text;
  {
    quarn::test::TraceCapture capture;
    ldap_trace_set_mask(0xFFFF);
    BerElement* ber = alloc_ber_with_options(ld.get());
    // The mask is put back before the assertion, which could leave the test early.
    ldap_trace_set_mask(saved);
    ASSERT_NE(nullptr, ber);
    ber_free(ber, 1);
    text = capture.Text();
  }
  ld->ld_utf8 = 1;
  EXPECT_NE(std::string::npos, text.find("ld dump: alloc_ber_with_options"));
  EXPECT_NE(std::string::npos, text.find("ld_eyecatcher:\t\tLDAP HDL\n"));
  EXPECT_NE(std::string::npos, text.find("ld_utf8:\t\t0\n"));
  EXPECT_NE(std::string::npos, text.find("ld_msgid:\t\t4\n"));
  EXPECT_EQ(std::string::npos, text.find("ld_connected:")) << "unchanged fields are left out";
  EXPECT_EQ(std::string::npos, text.find("sslInUse:"));
}

// What ldap_dump_handle writes under `mask`, without the thread prefix of
// each line.
std::string DumpLines(LDAP* ld, uint32_t mask) {
  quarn::test::TraceCapture capture(mask);
  // Timestamps would make every run's text different, so they are off while the handle is dumped
  // and on again afterwards.
  ldap_trace_set_timestamps_for_testing(0);
  ldap_dump_handle(ld);
  ldap_trace_set_timestamps_for_testing(1);
  // Removes "T", digits and a space at the start of the text or after a newline, and $1 puts that
  // newline back. "T12 ld_msgid:..." becomes "ld_msgid:...".
  return std::regex_replace(capture.Text(), std::regex("(^|\n)T[0-9]+ "), "$1");
}

// One line per field that differs from its default, in the handle's order,
// each exactly "name:<tab><tab>value"; only the eyecatcher always.
TEST(SessionDump, FieldLinesOfTheHandle) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  EXPECT_EQ("ld_eyecatcher:\t\tLDAP HDL\n", DumpLines(ld.get(), 0x1000));

  // A heap copy, since a string literal could not be freed along with the handle.
  ld->ld_host = strdup("ldap.example.com");
  ld->ld_connected = 1;
  ld->ld_utf8 = 0;
  ld->ld_errno = LDAP_SERVER_DOWN;
  ld->ld_msgid = 7;
  ld->sslInUse = 1;
  ld->extError = 422;
  // The whole text is compared, so an extra line, a missing one or a changed order fails.
  // LDAP_SERVER_DOWN appears as the decimal 81.
  const std::string all =
      "ld_eyecatcher:\t\tLDAP HDL\n"
      "ld_host:\t\tldap.example.com\n"
      "ld_connected:\t\t1\n"
      "ld_utf8:\t\t0\n"
      "ld_errno:\t\t81\n"
      "ld_msgid:\t\t7\n"
      "sslInUse:\t\t1\n"
      "extError:\t\t422\n";
  // The dump category is bits 0x1000 and 0x8000; no other bit writes it.
  EXPECT_EQ(all, DumpLines(ld.get(), 0x1000));
  EXPECT_EQ(all, DumpLines(ld.get(), 0x8000));
  // These bits make 0x4011, which has neither dump bit, so not even the eyecatcher line is
  // written.
  EXPECT_EQ("", DumpLines(ld.get(), 0x0001 | 0x0010 | 0x4000));
  // ld_utf8 is left out only at its default, 1.
  ld->ld_utf8 = 2;
  // The value is compared with 1 and not merely tested for non-zero, so 2 is printed.
  EXPECT_NE(std::string::npos, DumpLines(ld.get(), 0x1000).find("ld_utf8:\t\t2\n"));
  // The handle never had a connection or SSL, so both flags are cleared before it is released.
  ld->ld_connected = 0;
  ld->sslInUse = 0;
  ld->ld_utf8 = 1;
  // A null handle is accepted and writes nothing.
  EXPECT_EQ("", DumpLines(nullptr, 0x1000));
}

// A session without a host list: its first request fails with 81, and the
// connection code says so.
TEST(SessionConnect, NullHostListIsTracedAsAnError) {
  Handle ld = NewHandle();
  ASSERT_TRUE(ld);
  free(ld->ld_defhost);
  // Clearing the pointer keeps the handle from holding, and later freeing, memory that is already
  // gone.
  ld->ld_defhost = nullptr;
  std::string text;
  {
    quarn::test::TraceCapture capture(0x8000);
    // Making the handle did not connect, so the missing host list comes to light only when this
    // bind needs a server.
    EXPECT_EQ(LDAP_SERVER_DOWN, ldap_simple_bind_s(ld.get(), nullptr, nullptr));
    text = capture.Text();
  }
  EXPECT_NE(std::string::npos, text.find("Error - open_ldap_connection failed with rc=81\n"))
      << text;
}

}  // namespace

namespace {

// Every allocation that ldap_init makes itself fails in turn: each gives a
// null handle and leaves nothing allocated.
TEST(SessionInit, AllocationFailureSweep) {
  // A plain host and a URL take different paths through ldap_init, so each gets its own sweep.
  for (const char* host : {"Host.Example:1389", "ldap://H.Example:7/o=x"}) {
    SCOPED_TRACE(host);
    int failures = 0;
    for (int n = 1; n < 50; ++n) {
      // Makes the n-th allocation fail. With three allocations, n = 1 to 3 would give null and n =
      // 4 a handle, which ends the sweep with failures at 3.
      ldap_alloc_fail_after_for_testing(n);
      LDAP* ld = ldap_init(host, 0);
      // Switched off at once, so that the checks and ldap_unbind run with normal allocation.
      ldap_alloc_fail_after_for_testing(0);
      if (ld != nullptr) {
        EXPECT_EQ(0, memcmp(ld->ld_eyecatcher, "LDAP HDL", 9));
        ldap_unbind(ld);
        break;
      }
      ++failures;
    }
    // More than one failure shows that the sweep got past the first allocation.
    EXPECT_GT(failures, 1);
  }
}

TEST(SessionInit, OptionCopiesReportNoMemory) {
  Handle ld = NewHandle("h.example", 0, kInitVersion);
  ASSERT_TRUE(ld);
  // A marker that is never dereferenced. It tells an output left alone from one set to null.
  char* out = reinterpret_cast<char*>(0x1);
  ldap_alloc_fail_after_for_testing(1);
  EXPECT_EQ(LDAP_NO_MEMORY, ldap_get_option(ld.get(), LDAP_OPT_HOST_NAME, &out));
  // Armed anew for each call, so that the first allocation of this one fails too.
  ldap_alloc_fail_after_for_testing(1);
  EXPECT_EQ(LDAP_NO_MEMORY, ldap_set_option(ld.get(), LDAP_OPT_SSL_CIPHER, "0A"));
  ldap_alloc_fail_after_for_testing(0);
  EXPECT_EQ(reinterpret_cast<char*>(0x1), out) << "output untouched on failure";
  // The failure is also recorded in the handle, not just returned.
  EXPECT_EQ(LDAP_NO_MEMORY, ldap_get_errno(ld.get()));
}

}  // namespace
