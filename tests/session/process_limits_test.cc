// The process-wide time-outs and message size limit taken from the
// environment and from zotldap.conf.  Its own program: the process-wide
// handle reads them once, at its first use, which here is the test's.
#include <gtest/gtest.h>
#include <stdlib.h>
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
