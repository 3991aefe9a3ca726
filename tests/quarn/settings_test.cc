// The plug-in's settings from zotldap.conf: taken from a file nobody but its
// owner can change, ignored from one that others can write (it would decide
// how long a revocation list counts as current and where cached lists come
// from).  Each case in a child of its own: settings are read once a process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "quarn/src/pluginsettings.h"

namespace quarn::test {
namespace {

TEST(PluginSettingsFile, OptionLinesOnlyFromAFileNobodyElseCanWrite) {
  char dir[] = "/tmp/quarn-settings-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  const std::string conf = std::string(dir) + "/zotldap.conf";
  struct Row {
    const char* what;
    mode_t mode;
    long max_age;
    const char* cache_dir;
  } rows[] = {
      {"a file only its owner can write", 0600, 5, "/var/cache/quarn-lists"},
      {"a file others can write", 0666, 3600, ""},
      {"a file its group can write", 0620, 3600, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    FILE* f = fopen(conf.c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs("option quarn cache_max_age 5\noption quarn cache_dir /var/cache/quarn-lists\n", f);
    fclose(f);
    ASSERT_EQ(chmod(conf.c_str(), r.mode), 0);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      setenv("ZOTLDAP_CONF", dir, 1);
      unsetenv("ZOT_LDAP_CACHE_MAX_AGE");
      unsetenv("ZOT_LDAP_CACHE_DIR");
      PluginSettings s = pluginSettings();
      _exit(s.cache_max_age == r.max_age && s.cache_dir == r.cache_dir ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
  }
  unlink(conf.c_str());
  rmdir(dir);
}

}  // namespace
}  // namespace quarn::test
