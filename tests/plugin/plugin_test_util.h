// Helpers of the plug-in tests: a private configuration file, the test
// plug-ins' state records, and a fresh registry per test.
#ifndef QUARN_TESTS_PLUGIN_PLUGIN_TEST_UTIL_H_
#define QUARN_TESTS_PLUGIN_PLUGIN_TEST_UTIL_H_

#include <dlfcn.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "ldap_plugin.h"
#include "src/libraries/libconf/ldapconf.h"
#include "src/libraries/libplugin/plugin.h"
#include "tests/plugin/test_plugin.h"

namespace quarn::test {

// The test plug-in libraries and the same paths with ".sl" for ".so".
inline std::string TestPluginPath() { return TEST_PLUGIN; }
inline std::string TestPlugin2Path() { return TEST_PLUGIN2; }
inline std::string WithSl(const std::string& so) { return so.substr(0, so.size() - 3) + ".sl"; }

// The state record of the test plug-in library at `path`, reset (the
// library is opened by the test first; the registry's dlopen of the same
// file then finds the same copy).
inline test_plugin_record* PluginState(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_GLOBAL);
  if (h == nullptr) return nullptr;
  auto fn = reinterpret_cast<test_plugin_record* (*)()>(dlsym(h, "test_plugin_state"));
  if (fn == nullptr) return nullptr;
  test_plugin_record* s = fn();
  memset(s, 0, sizeof *s);
  s->set_bind_fn = 1;
  return s;
}

// A configuration file of the test's own in a fresh 0700 folder, named by
// ZOTLDAP_CONF; the install folder points nowhere.  The registry and the
// read configuration are forgotten on construction and destruction.
class PluginConf {
 public:
  explicit PluginConf(const std::string& text = "") {
    char tmpl[] = "/tmp/quarn-plugin-conf-XXXXXX";
    dir_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
    Reset();
    if (!text.empty()) Write(text);
    setenv("ZOTLDAP_CONF", dir_.c_str(), 1);
  }
  ~PluginConf() {
    unsetenv("ZOTLDAP_CONF");
    Reset();
    ldap_conf_set_install_dir_for_testing(nullptr);
    if (!dir_.empty()) {
      chmod(dir_.c_str(), 0700);
      std::error_code ec;
      std::filesystem::remove_all(dir_, ec);  // with what the test put there
    }
  }
  PluginConf(const PluginConf&) = delete;
  PluginConf& operator=(const PluginConf&) = delete;

  std::string dir() const { return dir_; }
  std::string path() const { return dir_ + "/zotldap.conf"; }
  void Write(const std::string& text, mode_t mode = 0600) {
    std::ofstream(path()) << text;
    chmod(path().c_str(), mode);
  }
  void Reset() {
    ldap_conf_set_install_dir_for_testing("/nonexistent/quarn-install");
    ldap_conf_reset_for_testing();
    ldap_plugin_reset_for_testing();
  }

 private:
  std::string dir_;
};

// Number of registered plug-ins.
inline int RegisteredCount() {
  LDAPPluginDesc** d = nullptr;
  if (ldap_get_plugin_descriptions(&d) != 0) return -1;
  int n = 0;
  for (LDAPPluginDesc** p = d; p != nullptr && *p != nullptr; ++p) ++n;
  ldap_free_plugin_descriptions(d);
  return n;
}

}  // namespace quarn::test

#endif  // QUARN_TESTS_PLUGIN_PLUGIN_TEST_UTIL_H_
