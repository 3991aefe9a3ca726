// Loading the secure-socket library: a name that does not load, a library
// that lacks one of its functions (this program finds a stand-in without
// vor_get_cert_by_label through LD_LIBRARY_PATH), and what a set-up makes
// of both.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libsecure/ldap_ssl.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

class SslLoaderTest : public ::testing::Test {
 protected:
  void SetUp() override { ldap_trace_set_mask(0xFFFF); }
  void TearDown() override { ldap_trace_set_mask(0); }
  TraceCapture trace_;
};

TEST_F(SslLoaderTest, NamesThatDoNotLoad) {
  struct Case {
    const char* name;
    const char* trace;
  } cases[] = {
      {nullptr, "loadVorlibShared: Missing VORkit library name\n"},
      {"", "loadVorlibShared: Missing VORkit library name\n"},
      {"libquarn-no-such-vor7ssl.so",
       "Error - loadVorlibShared: Failed to load "
       "libquarn-no-such-vor7ssl.so\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name != nullptr ? c.name : "(null)");
    EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, loadVorlibShared(c.name));
    EXPECT_NE(std::string::npos, trace_.Text().find(c.trace)) << trace_.Text();
  }
}

TEST_F(SslLoaderTest, MissingFunctionUnloadsAndEverySetUpFails) {
  int reason = 0;
  EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, ldap_ssl_client_init("/k/my.kdb", "pw", 0, &reason));
  std::string text = trace_.Text();
  EXPECT_NE(std::string::npos,
            text.find("loadVorlibShared: Loading VORkit library: libvor7ssl.so\n"));
  EXPECT_NE(std::string::npos,
            text.find("clearLoadVorlib: Failed to find symbol vor_get_cert_by_label\n"));
  EXPECT_EQ(std::string::npos, text.find("Successfully resolved"));
  // Nothing was kept: the next attempt loads again and fails the same way,
  // and no session can be made.
  EXPECT_EQ(LDAP_SSL_NOT_AVAILABLE, ldap_ssl_environment_init("/k/my.kdb", "pw", 0, &reason));
  EXPECT_EQ(std::string::npos, trace_.Text().find("VORkit library has already loaded"));
  EXPECT_EQ(nullptr, ldap_ssl_session_init("127.0.0.1", 636, nullptr));
  // The library's view of the library path names /usr/lib afterwards, in
  // front of the caller's.
  char* path = ldap_getenv("LD_LIBRARY_PATH");
  ASSERT_NE(nullptr, path);
  EXPECT_EQ(0u, std::string(path).rfind("/usr/lib:", 0)) << path;
  free(path);
  EXPECT_NE(std::string::npos, trace_.Text().find("ldap_set_libpath: /usr/lib:"));
}

}  // namespace
}  // namespace quarn::test
