// The process-wide time-outs and message size limit taken from the
// environment and from zotldap.conf.  Its own program: the process-wide
// handle reads them once, at its first use, which here is the test's.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "ldap.h"
#include "tests/support/ldap_owners.h"

namespace {

using quarn::test::Handle;
using quarn::test::NewHandle;

int Option(LDAP* ld, int option) {
  int v = -1;
  EXPECT_EQ(ldap_get_option(ld, option, &v), LDAP_SUCCESS);
  return v;
}

// Trusting DNS for located TLS servers, process-wide: from the environment,
// else from a zotldap.conf that nobody but its owner can change.  Each case
// in a child of its own, before this process has used its default handle.
TEST(ProcessLimits, AcceptingLocatedNamesComesFromTheEnvironmentOrATrustedFile) {
  char dir[] = "/tmp/quarn-accept-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/zotldap.conf";
  struct Row {
    const char* what;
    const char* env;   // LDAP_SSL_ACCEPT_LOCATED_NAME, null: unset
    const char* line;  // of zotldap.conf, null: no file
    mode_t mode;
    int expected;
  } rows[] = {
      {"default: off", nullptr, nullptr, 0600, 0},
      {"environment", "1", nullptr, 0600, 1},
      {"environment off over the file", "0", "option ldap ssl_accept_located_name 1", 0600, 0},
      {"not a number", "yes", nullptr, 0600, 0},
      {"a trusted file", nullptr, "option ldap ssl_accept_located_name 1", 0600, 1},
      {"a file others may write", nullptr, "option ldap ssl_accept_located_name 1", 0666, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    unlink(conf.c_str());
    if (r.line != nullptr) {
      FILE* f = fopen(conf.c_str(), "w");
      ASSERT_NE(f, nullptr);
      fprintf(f, "%s\n", r.line);
      fclose(f);
      chmod(conf.c_str(), r.mode);
    }
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("ZOTLDAP_CONF", dir, 1);
      if (r.env != nullptr) {
        setenv("LDAP_SSL_ACCEPT_LOCATED_NAME", r.env, 1);
      } else {
        unsetenv("LDAP_SSL_ACCEPT_LOCATED_NAME");
      }
      int global = -1;
      int session = -1;
      ldap_get_option(nullptr, LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, &global);
      LDAP* ld = ldap_init("127.0.0.1", 9);
      if (ld != nullptr) ldap_get_option(ld, LDAP_OPT_SSL_ACCEPT_LOCATED_NAME, &session);
      _exit(global == session ? (global == 1 ? 1 : global == 0 ? 0 : 3) : 4);
    }
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(r.expected, WEXITSTATUS(status));
  }
  unlink(conf.c_str());
  rmdir(dir);
}

TEST(ProcessLimits, EnvironmentBeforeConfigurationFileAndBadValuesIgnored) {
  char dir[] = "/tmp/quarn-limits-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/zotldap.conf";
  FILE* f = fopen(conf.c_str(), "w");
  ASSERT_NE(f, nullptr);
  fputs(
      "# limits\n"
      "option ldap timeout 40\n"
      "option ldap network_timeout 12\n"
      "option ldap max_incoming 12x\n",
      f);
  fclose(f);
  setenv("ZOTLDAP_CONF", dir, 1);
  setenv("LDAP_TIMEOUT", "9", 1);  // wins over the file's 40
  unsetenv("LDAP_NETWORK_TIMEOUT");
  unsetenv("LDAP_MAX_INCOMING");

  EXPECT_EQ(Option(nullptr, LDAP_OPT_TIMEOUT), 9);
  EXPECT_EQ(Option(nullptr, LDAP_OPT_NETWORK_TIMEOUT), 12);
  EXPECT_EQ(Option(nullptr, LDAP_OPT_MAX_INCOMING), LDAP_DEFAULT_MAX_INCOMING);  // "12x" ignored
  Handle ld = NewHandle("127.0.0.1", 9);
  ASSERT_NE(ld, nullptr);
  EXPECT_EQ(Option(ld.get(), LDAP_OPT_TIMEOUT), 9);
  EXPECT_EQ(Option(ld.get(), LDAP_OPT_NETWORK_TIMEOUT), 12);

  unlink(conf.c_str());
  rmdir(dir);
  unsetenv("ZOTLDAP_CONF");
  unsetenv("LDAP_TIMEOUT");
}

}  // namespace
