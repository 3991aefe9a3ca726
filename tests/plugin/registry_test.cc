// The plug-in registry with the test plug-ins: loading, registration, the
// parameter block, and SASL binds through a plug-in (parameters, the GSSAPI
// order, the fallback to a protocol bind, untrusted configuration files, the
// block kept with the connection).
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <list>
#include <string>
#include <vector>

#include "ldap.h"
#include "ldap_plugin.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/engine/request_tree.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/plugin/plugin_test_util.h"
#include "tests/support/ldap_owners.h"
#include "tests/support/scripted_server.h"
#include "tests/support/slapd_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

// Builds a "sasl" descriptor for ldap_register_plugin. Only `subtype` and `path` are copied into
// storage that outlives the call; `init` and `args` are stored as the pointers passed in, so
// callers must hand over string literals or text that lives as long as the descriptor.
LDAPPluginDesc Desc(const std::string& subtype, const std::string& path, const char* init = nullptr,
                    const char* args = nullptr) {
  static std::list<std::string> keep;  // the texts outlive the call (and stay in place)
  // The first c_str() has to survive the second push_back. A list leaves its elements where they
  // are; a vector could reallocate, and a short text such as "TESTMECH", held inside the string
  // object itself, would move and leave `sub` dangling.
  keep.push_back(subtype);
  const char* sub = keep.back().c_str();
  keep.push_back(path);
  const char* p = keep.back().c_str();
  return LDAPPluginDesc{const_cast<char*>("sasl"), const_cast<char*>(sub), const_cast<char*>(p),
                        const_cast<char*>(init), const_cast<char*>(args)};
}

// The Handle owns the session that ldap_init returns. ldap_init opens no connection, so a test
// whose plug-in answers by itself can name a host that does not exist.
Handle NewHandle(const std::string& host = "127.0.0.1", int port = 389) {
  return Handle(ldap_init(host.c_str(), port));
}

// True when `bytes` holds `text`.
bool Holds(const Bytes& bytes, const Bytes& part) {
  // An empty `part` counts as found when `bytes` has content, because std::search then returns
  // begin(). An empty expected value would therefore check nothing.
  return std::search(bytes.begin(), bytes.end(), part.begin(), part.end()) != bytes.end();
}
// A std::string may carry NUL bytes and they are compared too, but a plain C string passed here is
// cut at its first NUL while the std::string is made.
bool Holds(const Bytes& bytes, const std::string& text) {
  return Holds(bytes, Bytes(text.begin(), text.end()));
}

// gtest builds a new fixture for each test, so conf_ gives each one its own folder and an empty
// registry. The state records live inside the plug-in libraries, which stay loaded from test to
// test; SetUp has to zero them or counters would carry over.
class PluginRegistry : public ::testing::Test {
 protected:
  void SetUp() override {
    // PluginState keeps its dlopen handle open, so the library stays mapped and the record pointer
    // remains valid after the registry or a session lets go of the plug-in. A failed ASSERT below
    // keeps the test body from running with null records.
    state_ = PluginState(TestPluginPath());
    state2_ = PluginState(TestPlugin2Path());
    ASSERT_NE(state_, nullptr);
    ASSERT_NE(state2_, nullptr);
  }
  // Built with an empty text, so the folder exists and ZOTLDAP_CONF names it, but there is no
  // configuration file until a test calls Write.
  PluginConf conf_;
  test_plugin_record* state_ = nullptr;
  test_plugin_record* state2_ = nullptr;
};

TEST_F(PluginRegistry, LoadReplacesTheExtensionBySo) {
  std::string so = TestPluginPath();
  // Drops the three characters of ".so", which requires the library path to end in exactly that.
  std::string stem = so.substr(0, so.size() - 3);
  struct Row {
    std::string path;
    int rc;
  };
  const Row rows[] = {
      {so, 0},
      {WithSl(so), 0},                           // gssapi.sl loads gssapi.so
      {stem, 0},                                 // no extension: ".so" is appended
      {stem + ".so.1", LDAP_PLUGIN_NOT_LOADED},  // only the last extension is replaced: ".so.so"
      {"/nonexistent/quarn/gssapi.sl", LDAP_PLUGIN_NOT_LOADED},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(r.rc, ldap_load_plugin(r.path.c_str()));
  }
  EXPECT_EQ(LDAP_PLUGIN_NOT_LOADED, ldap_load_plugin(nullptr));
}

TEST_F(PluginRegistry, FailedLoadIsTracedWithTheFileLoaded) {
  // A trusted file that is no library: the loader's own failure.
  std::string bogus = conf_.dir() + "/notalib.so";
  conf_.Write("");
  { std::ofstream(bogus) << "not a library\n"; }
  // 0644 takes away any write permission for group or others that the umask may have left. With it
  // the file would be refused for its mode, and the loader's own failure would not be reached.
  chmod(bogus.c_str(), 0644);
  std::string traced;
  {
    TraceCapture trace;
    // Between changing the mask and putting it back there are only EXPECT checks. A failing ASSERT
    // would return from the test and leave the changed mask to the tests after it.
    uint32_t saved = ldap_trace_mask();
    ldap_trace_set_mask(0xFFFF);
    EXPECT_EQ(LDAP_PLUGIN_NOT_LOADED, ldap_load_plugin("/nonexistent/quarn/gssapi.sl"));
    // The name asked for ends in ".sl" while the file on disk is notalib.so, so the loader's error
    // can only come up after the extension was replaced.
    EXPECT_EQ(LDAP_PLUGIN_NOT_LOADED, ldap_load_plugin((conf_.dir() + "/notalib.sl").c_str()));
    ldap_trace_set_mask(saved);
    traced = trace.Text();
  }
  EXPECT_NE(traced.find("ldap_load_plugin(): /nonexistent/quarn/gssapi.sl\n"), std::string::npos);
  // The error names the path tried.
  EXPECT_NE(traced.find("Error - ldap_load_plugin: /nonexistent/quarn/gssapi.so: it cannot be "
                        "resolved: No such file or directory: the plug-in is not loaded\n"),
            std::string::npos)
      << traced;
  // The loader is given the resolved path, which differs from `bogus` when the temporary folder is
  // reached through a link. realpath allocates the result, hence the free below.
  char* real = realpath(bogus.c_str(), nullptr);
  ASSERT_NE(real, nullptr);
  EXPECT_NE(traced.find("dlopen(" + std::string(real) +
                        ",258) failed at 182 in src/libraries/libldap/ldapload with error: "),
            std::string::npos)
      << traced;
  free(real);
}

// A plug-in runs inside the process: a library that someone else could have
// put in place is never opened (so not even its constructors run), through
// ldap_load_plugin, an explicit registration or a configuration line.
TEST_F(PluginRegistry, LibrariesOnlyFromPlacesNobodyElseCanWrite) {
  namespace fs = std::filesystem;
  conf_.Write("");
  const std::string dir = conf_.dir();
  // Puts a copy of the test library under its own name. SetUp has already opened the original, so
  // `loaded` would report that one as present whatever the registry did; a separate copy per row
  // is mapped only if the code under test opened it. Both modes are set explicitly, so the umask
  // has no say.
  auto place = [&](const std::string& folder, const std::string& name, mode_t folder_mode,
                   mode_t file_mode) {
    fs::create_directories(folder);
    std::string path = folder + "/" + name;
    fs::copy_file(TestPluginPath(), path, fs::copy_options::overwrite_existing);
    chmod(path.c_str(), file_mode);
    chmod(folder.c_str(), folder_mode);
    return path;
  };
  // RTLD_NOLOAD returns a handle only for a library that is already mapped, so asking does not
  // load it. A successful call still adds a reference, which dlclose gives back.
  auto loaded = [](const std::string& path) {
    void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (h != nullptr) dlclose(h);
    return h != nullptr;
  };
  struct Row {
    const char* what;
    std::string path;
    int rc;
    const char* why;  // in the trace
  };
  std::string open_folder = place(dir + "/open", "open.so", 0777, 0755);
  std::string group_folder = place(dir + "/group", "group.so", 0775, 0755);
  std::string others_file = place(dir + "/safe1", "others.so", 0755, 0757);
  std::string group_file = place(dir + "/safe2", "group.so", 0755, 0775);
  std::string link = dir + "/safe3/link.so";
  fs::create_directories(dir + "/safe3");
  // The link's own folder is not opened to everybody, but the folder of its target is 0777. A
  // check of the link's location alone would let this row through; the refusal has to come from
  // where the link leads.
  fs::create_symlink(place(dir + "/open2", "target.so", 0777, 0755), link);
  std::string safe = place(dir + "/safe4", "safe.so", 0755, 0755);
  // A relative name resolves against the current folder, whichever it is.
  place(dir + "/safe5", "rel.so", 0755, 0755);
  char cwd[PATH_MAX];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // From here "rel.so" names an existing library with acceptable modes, so its refusal is due to
  // the relative name and not to a missing file. The current folder belongs to the whole process
  // and is put back after the loop.
  ASSERT_EQ(0, chdir((dir + "/safe5").c_str()));
  const Row rows[] = {
      {"relative to the current folder", "rel.so", LDAP_PLUGIN_NOT_LOADED, "is no absolute path"},
      {"in a folder everybody may write", open_folder, LDAP_PLUGIN_NOT_LOADED,
       "can be written by group or others"},
      {"in a folder the group may write", group_folder, LDAP_PLUGIN_NOT_LOADED,
       "can be written by group or others"},
      {"a file others may write (0757)", others_file, LDAP_PLUGIN_NOT_LOADED,
       "can be written by group or others"},
      {"a file the group may write (0775)", group_file, LDAP_PLUGIN_NOT_LOADED,
       "can be written by group or others"},
      {"a link to a file in an open folder", link, LDAP_PLUGIN_NOT_LOADED,
       "can be written by group or others"},
      {"a file and folders only their owner may write", safe, 0, nullptr},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    for (bool explicit_registration : {false, true}) {
      SCOPED_TRACE(explicit_registration ? "ldap_register_plugin" : "ldap_load_plugin");
      // A new capture for each of the two ways, so that the message of ldap_load_plugin cannot
      // satisfy the check made for ldap_register_plugin.
      TraceCapture trace;
      uint32_t saved = ldap_trace_mask();
      ldap_trace_set_mask(0x8000);
      LDAPPluginDesc d = Desc("TESTMECH", r.path);
      int rc =
          explicit_registration ? ldap_register_plugin(&d, 1) : ldap_load_plugin(r.path.c_str());
      ldap_trace_set_mask(saved);
      EXPECT_EQ(r.rc, rc);
      if (r.why != nullptr) {
        EXPECT_NE(trace.Text().find(r.why), std::string::npos) << trace.Text();
        EXPECT_NE(trace.Text().find(r.path), std::string::npos) << "names the path tried";
      }
    }
    // Resolved while the current folder is still safe5, so "rel.so" becomes the full path of the
    // copy there and the link becomes its target. The question is then asked about the library
    // that would really have been mapped.
    std::string resolved = fs::weakly_canonical(r.path).string();
    EXPECT_EQ(r.rc == 0, loaded(resolved)) << resolved;
  }
  ASSERT_EQ(0, chdir(cwd));
  // A configuration line naming a relative library: the bind fails with 193.
  PluginConf conf("plugin sasl TESTMECH sasl/plain.so\n");
  // Constructing the second PluginConf has pointed ZOTLDAP_CONF at its own folder and reset the
  // registry. Without that reset, TESTMECH would still be registered from the last row above and
  // would serve this bind without the configuration line being read.
  Handle ld = NewHandle();
  EXPECT_EQ(LDAP_PLUGIN_NOT_LOADED,
            ldap_sasl_bind_s(ld.get(), "alice", "TESTMECH", nullptr, nullptr, nullptr, nullptr));
  for (const std::string& d : {dir + "/open", dir + "/group", dir + "/open2"}) {
    chmod(d.c_str(), 0700);
  }
}

// Registers the same descriptor three times, the last time forced. The initialisation runs each
// time, taking init_calls from 1 to 3, while the registry stays at one entry.
TEST_F(PluginRegistry, RegisteringTwiceKeepsOneEntryAndRunsTheInitAgain) {
  LDAPPluginDesc d = Desc("TESTMECH", WithSl(TestPluginPath()), nullptr, "a b");
  ASSERT_EQ(0, ldap_register_plugin(&d, 0));
  EXPECT_EQ(1, state_->init_calls) << "the default name is ldap_plugin_init";
  EXPECT_EQ(1, state_->init_saw_type);
  EXPECT_STREQ("sasl", state_->init_type);
  EXPECT_EQ(1, state_->init_param_count) << "only 101 is set for the initialisation";

  EXPECT_EQ(0, ldap_register_plugin(&d, 0));
  EXPECT_EQ(2, state_->init_calls);
  EXPECT_EQ(1, RegisteredCount());
  EXPECT_EQ(0, ldap_force_register_plugin(&d));
  EXPECT_EQ(3, state_->init_calls);
  EXPECT_EQ(1, RegisteredCount());

  LDAPPluginDesc** descs = nullptr;
  ASSERT_EQ(0, ldap_get_plugin_descriptions(&descs));
  ASSERT_NE(nullptr, descs);
  ASSERT_NE(nullptr, descs[0]);
  EXPECT_EQ(nullptr, descs[1]);
  EXPECT_STREQ("sasl", descs[0]->lpd_type);
  EXPECT_STREQ("TESTMECH", descs[0]->lpd_subtype);
  EXPECT_STREQ(WithSl(TestPluginPath()).c_str(), descs[0]->lpd_path);
  // The entry keeps the name as it was given: null stays null, although the default function was
  // the one called.
  EXPECT_EQ(nullptr, descs[0]->lpd_init_func);
  EXPECT_STREQ("a b", descs[0]->lpd_args);
  EXPECT_NE(d.lpd_path, descs[0]->lpd_path) << "copies";
  ldap_free_plugin_descriptions(descs);
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_get_plugin_descriptions(nullptr));
}

// Both counters are needed: alt_init must have run, and the default function of the same library
// must not have run as well.
TEST_F(PluginRegistry, NamedInitialisationFunction) {
  LDAPPluginDesc d = Desc("TESTMECH", TestPluginPath(), "alt_init");
  ASSERT_EQ(0, ldap_register_plugin(&d, 0));
  EXPECT_EQ(1, state_->alt_init_calls);
  EXPECT_EQ(0, state_->init_calls);
}

// Registered already and not forced: the initialisation that runs again is
// the one of the library loaded last, whichever plug-in that was.
TEST_F(PluginRegistry, ReinitialisationUsesTheLibraryLoadedLast) {
  LDAPPluginDesc a = Desc("MECH-A", TestPluginPath());
  LDAPPluginDesc b = Desc("MECH-B", TestPlugin2Path());
  ASSERT_EQ(0, ldap_register_plugin(&a, 0));
  ASSERT_EQ(0, ldap_register_plugin(&b, 0));
  // Traced: the first call initialises the first library, the second call the second one, and this
  // repeat of MECH-A initialises the second again. That gives 1 and 2 calls with two entries,
  // where a reader would expect 2 and 1.
  ASSERT_EQ(0, ldap_register_plugin(&a, 0));
  EXPECT_EQ(1, state_->init_calls);
  EXPECT_EQ(2, state2_->init_calls);
  EXPECT_EQ(2, RegisteredCount());
}

// Each row breaks a later step than the one before: loading, finding the symbol, running the
// initialisation, and finding the bind function in the block. The last gives LDAP_PARAM_ERROR, the
// same code as a get of a parameter that was never set.
TEST_F(PluginRegistry, RegistrationFailures) {
  struct Row {
    const char* what;
    std::string path;
    const char* init;
    int init_rc;
    int set_bind_fn;
    int rc;
  };
  const Row rows[] = {
      {"library does not load", "/nonexistent/quarn/libnothing.sl", nullptr, 0, 1,
       LDAP_PLUGIN_NOT_LOADED},
      {"missing initialisation symbol", TestPluginPath(), "no_such_init", 0, 1,
       LDAP_PLUGIN_FUNCTION_NOT_RESOLVED},
      {"initialisation fails", TestPluginPath(), nullptr, 7, 1, LDAP_PLUGIN_NOT_INITIALIZED},
      {"initialisation sets no bind function", TestPluginPath(), nullptr, 0, 0, LDAP_PARAM_ERROR},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // These knobs work because the registry's dlopen finds the copy of the library that SetUp
    // opened; the initialisation reads the very record written here.
    state_->init_rc = r.init_rc;
    state_->set_bind_fn = r.set_bind_fn;
    LDAPPluginDesc d = Desc("TESTMECH", r.path, r.init);
    EXPECT_EQ(r.rc, ldap_register_plugin(&d, 0));
    // Checked after each row, since an entry left by a failed registration would turn the next row
    // into a re-registration of TESTMECH.
    EXPECT_EQ(0, RegisteredCount());
  }
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_register_plugin(nullptr, 0));
}

// Needs no plug-in library, so it does not use the fixture.
TEST(PluginBlock, OrderedReplaceOnSetFailingGet) {
  LDAPPluginBlock* b = ldap_plugin_block_new();
  ASSERT_NE(nullptr, b);
  int x = 0;
  int y = 0;
  EXPECT_EQ(0, ldap_plugin_block_set(b, LDAP_PLUGIN_TYPE, &x));
  EXPECT_EQ(0, ldap_plugin_block_set(b, LDAP_PLUGIN_SESSION, &y));
  // Setting TYPE a second time replaces the value where it stands. The list still reads TYPE,
  // SESSION; removing and appending would give SESSION, TYPE.
  EXPECT_EQ(0, ldap_plugin_block_set(b, LDAP_PLUGIN_TYPE, &y));
  void* v = nullptr;
  EXPECT_EQ(0, ldap_plugin_block_get(b, LDAP_PLUGIN_TYPE, &v));
  EXPECT_EQ(&y, v) << "the second value replaced the first";
  std::vector<int> ids;
  for (LDAPPluginParam* p = b->lpb_params; p != nullptr; p = p->lpp_next) ids.push_back(p->lpp_id);
  EXPECT_EQ((std::vector<int>{LDAP_PLUGIN_TYPE, LDAP_PLUGIN_SESSION}), ids);
  v = &x;
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_plugin_block_get(b, LDAP_PLUGIN_BIND_FUNCTION, &v));
  EXPECT_EQ(&x, v) << "a failed get leaves the output alone";
  // A stored null differs from an absent parameter: after this set, the get that just failed
  // returns 0 and delivers null.
  EXPECT_EQ(0, b->lpb_set(b, LDAP_PLUGIN_BIND_FUNCTION, nullptr)) << "the block's own methods";
  EXPECT_EQ(0, b->lpb_get(b, LDAP_PLUGIN_BIND_FUNCTION, &v));
  EXPECT_EQ(nullptr, v);
  ldap_plugin_block_free(b);
  ldap_plugin_block_free(nullptr);
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_plugin_block_set(nullptr, 1, nullptr));
  EXPECT_EQ(LDAP_PARAM_ERROR, ldap_plugin_block_get(nullptr, 1, &v));
}

// Every allocation of registration and of the bind's block, failed in turn:
// nothing leaks or crashes, and the bind fails with the code of the step
// (90; 1 when the type cannot be set in the initialisation's block; 193
// when the loader's record cannot be made; 89 when the plug-in could not
// store its bind function; 81 when a failure while locating the
// configuration file reads as no file and the bind falls back to the server,
// which is not there) or succeeds.
TEST_F(PluginRegistry, AllocationFailuresGiveNoMemory) {
  int failed = 0;
  int last = -1;
  int down = FreePort();  // a fallback bind finds nobody there
  // Each round moves the failing allocation one further. The limit of 60 must stay above the
  // number of allocations a complete bind makes: if the code comes to need more, the last round
  // still fails and the final check reports it, and the limit has to grow.
  for (int n = 1; n <= 60; ++n) {
    SCOPED_TRACE(n);
    // The reset makes each round read the configuration and register the plug-in from scratch;
    // otherwise, after the first success, those allocations would no longer be made. The handle is
    // created before the failure is armed, so ldap_init is not part of what is tested.
    conf_.Reset();
    conf_.Write("plugin sasl TESTMECH " + TestPluginPath() + " ldap_plugin_init a b\n");
    Handle ld = NewHandle("127.0.0.1", down);
    ldap_alloc_fail_after_for_testing(n);
    last = ldap_sasl_bind_s(ld.get(), "alice", "TESTMECH", nullptr, nullptr, nullptr, nullptr);
    // Disarmed before the checks and before the handle is released, so that a pending failure does
    // not strike there.
    ldap_alloc_fail_after_for_testing(0);
    EXPECT_TRUE(last == 0 || last == LDAP_NO_MEMORY || last == LDAP_OPERATIONS_ERROR ||
                last == LDAP_PLUGIN_NOT_LOADED || last == LDAP_PARAM_ERROR ||
                last == LDAP_SERVER_DOWN)
        << last;
    if (last == LDAP_NO_MEMORY) ++failed;
  }
  // The list of accepted codes alone would also pass if no allocation ever failed; this shows that
  // failures really reached the bind.
  EXPECT_GT(failed, 3);
  EXPECT_EQ(0, last) << "past the last allocation the bind succeeds";
}

// ---- Binds through the test plug-in ------------------------------------------

TEST_F(PluginRegistry, BindFromTheConfigurationHandsTheParameters) {
  // Spaces separate the arguments and the double space yields no empty one. The tab ends them: the
  // plug-in gets "one" and "two", and argc is 2.
  conf_.Write("# the test plug-in\nplugin sasl TESTMECH " + WithSl(TestPluginPath()) +
              " ldap_plugin_init  one two\tafter the tab\n");
  Handle ld = NewHandle("ldap.example.com", 389);
  // Six bytes with a NUL in third place. Code that measured the credential with strlen would hand
  // over only two of them.
  berval cred = {6, const_cast<char*>("se\0ret")};
  EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), "alice", "TESTMECH", &cred, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, state_->init_calls);
  EXPECT_EQ(1, state_->bind_calls);
  EXPECT_STREQ("alice", state_->dn);
  EXPECT_STREQ("TESTMECH", state_->mech);
  EXPECT_STREQ("sasl", state_->type);
  EXPECT_STREQ("ldap.example.com", state_->host);
  ASSERT_EQ(6, state_->cred_len);
  EXPECT_EQ(0, memcmp("se\0ret", state_->cred, 6));
  ASSERT_EQ(2, state_->argc);
  EXPECT_STREQ("one", state_->argv[0]);
  EXPECT_STREQ("two", state_->argv[1]);
  EXPECT_EQ(1, state_->argv_null_ended);
  EXPECT_EQ(1, state_->has_session);
  EXPECT_EQ(0, state_->has_status) << "310 is for GSSAPI only";
  EXPECT_EQ(-1, state_->gss_option);
  EXPECT_EQ(1, state_->has_api);
  EXPECT_EQ(nullptr, ld->ld_sasl_mech) << "TESTMECH is not recorded for re-binds";

  // The registered plug-in serves the next bind without loading again; its
  // code comes back unchanged.
  state_->bind_rc = LDAP_INVALID_CREDENTIALS;
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS,
            ldap_sasl_bind_s(ld.get(), "alice", "TESTMECH", &cred, nullptr, nullptr, nullptr));
  EXPECT_EQ(LDAP_INVALID_CREDENTIALS, ldap_get_errno(ld.get()));
  EXPECT_EQ(1, state_->init_calls);
  EXPECT_EQ(2, state_->bind_calls);
}

TEST_F(PluginRegistry, GssapiInitialisesFirstAndReportsTheExtendedError) {
  // The line names neither a function nor arguments, so the default initialisation function is
  // used.
  conf_.Write("plugin sasl GSSAPI " + TestPluginPath() + "\n");
  Handle ld = NewHandle("kdc.example.com", 389);
  int opt54 = 3;
  ASSERT_EQ(0, ldap_set_option(ld.get(), LDAP_OPT_GSSAPI_OPTION, &opt54));
  EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), "ignored", "GSSAPI", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(2, state_->init_calls) << "registration, then once before the bind";
  // The count describes the latest initialisation. At registration the block already held one
  // parameter, so 0 here shows that the run before the bind got a block of its own.
  EXPECT_EQ(0, state_->init_param_count) << "the bind's initialisation sees an empty block";
  EXPECT_LT(state_->last_init_seq, state_->last_bind_seq);
  EXPECT_STREQ("-", state_->dn) << "GSSAPI gets no bind DN";
  EXPECT_EQ(3, state_->gss_option);
  EXPECT_EQ(1, state_->has_status);
  EXPECT_STREQ("kdc.example.com", state_->host);
  EXPECT_STREQ("GSSAPI", ld->ld_sasl_mech) << "recorded for re-binds";

  struct Row {
    int status;
    int ext;
    int rc;
    int ext_error;  // the session's afterwards
  };
  const Row rows[] = {
      {2, 4242, LDAP_LOCAL_ERROR, 4242},  // count above 1: 210 is taken
      {1, 5151, LDAP_LOCAL_ERROR, 0},     // count 1: not
      {2, 0, LDAP_LOCAL_ERROR, 0},        // count above 1 without 210
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.status);
    // Cleared for each row: the 4242 that the first row leaves in the session would otherwise
    // still be there when the second row expects 0.
    ld->extError = 0;
    state_->bind_rc = r.rc;
    state_->status_value = r.status;
    state_->ext_error = r.ext;
    EXPECT_EQ(r.rc,
              ldap_sasl_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(r.ext_error, ld->extError);
    int status = -1;
    // The status is readable from the session in all three rows, whether or not the extended error
    // was taken over.
    ASSERT_EQ(0, ldap_get_option(ld.get(), LDAP_OPT_GSS_STATUS, &status));
    EXPECT_EQ(r.status, status);
  }

  // The plug-in is registered by now, so it is the initialisation before the bind that fails. The
  // code is the same as for a failed registration.
  state_->init_rc = 1;
  int binds = state_->bind_calls;
  EXPECT_EQ(LDAP_PLUGIN_NOT_INITIALIZED,
            ldap_sasl_bind_s(ld.get(), nullptr, "GSSAPI", nullptr, nullptr, nullptr, nullptr));
  EXPECT_EQ(binds, state_->bind_calls) << "no bind after a failed start";
}

// Without a plug-in for the mechanism (none configured, no configuration
// file, a file others may write, a mechanism in another case), the bind goes
// to the server as a protocol SASL bind with the same arguments.
TEST_F(PluginRegistry, FallbackToAProtocolBind) {
  struct Row {
    const char* what;
    const char* conf;  // null: no file
    mode_t file_mode;
    mode_t dir_mode;
    const char* mech;
  };
  const Row rows[] = {
      {"no configuration file", nullptr, 0600, 0700, "TESTMECH"},
      {"mechanism not configured", "plugin sasl OTHER", 0600, 0700, "TESTMECH"},
      {"subtypes compare exactly", "plugin sasl TESTMECH", 0600, 0700, "testmech"},
      {"file writable by others", "plugin sasl TESTMECH", 0606, 0700, "TESTMECH"},
      {"file writable by the group", "plugin sasl TESTMECH", 0620, 0700, "TESTMECH"},
      {"folder writable by others", "plugin sasl TESTMECH", 0600, 0777, "TESTMECH"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    // Forgets the registry and the configuration read for the previous row. Removing the file
    // fails harmlessly in the first row, where there is none.
    conf_.Reset();
    std::remove(conf_.path().c_str());
    if (r.conf != nullptr) {
      conf_.Write(std::string(r.conf) + " " + TestPluginPath() + "\n", r.file_mode);
    }
    chmod(conf_.dir().c_str(), r.dir_mode);
    // The record outlasts conf_.Reset(), so the counter is cleared by hand for the check below to
    // speak of this row alone.
    state_->init_calls = 0;
    ScriptedServer server;
    server.OnConnection().Expect(kOpBind).Reply(0, 0x61, 0);
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle("127.0.0.1", server.port());
    berval cred = {4, const_cast<char*>("pass")};
    std::string traced;
    {
      TraceCapture trace;
      uint32_t saved = ldap_trace_mask();
      ldap_trace_set_mask(0xFFFF);
      EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), "alice", r.mech, &cred, nullptr, nullptr, nullptr));
      ldap_trace_set_mask(saved);
      traced = trace.Text();
    }
    chmod(conf_.dir().c_str(), 0700);
    EXPECT_EQ(0, state_->init_calls) << "the plug-in was not loaded";
    EXPECT_EQ(nullptr, ld->ld_requests) << "nothing of the bind is left behind";
    ASSERT_TRUE(server.WaitForCount(kOpBind, 1, 5000));
    std::vector<ReceivedRequest> got = server.Received();
    ASSERT_EQ(1u, got.size());
    // LDAP carries these strings unchanged inside the BER encoding, so a plain byte search finds
    // them without decoding the request.
    EXPECT_TRUE(Holds(got[0].bytes, r.mech));
    EXPECT_TRUE(Holds(got[0].bytes, "alice"));
    EXPECT_TRUE(Holds(got[0].bytes, "pass"));
    EXPECT_NE(traced.find("Attempting to bind with ldap_sasl_bind_s_direct() instead\n"),
              std::string::npos);
    EXPECT_EQ(traced.find("pass"), std::string::npos) << "no trace shows the password";
    // Only the last three rows have modes that make the configuration untrusted: 0606, 0620 and
    // the 0777 folder. The first three fall back for lack of a matching entry and need not give
    // this message.
    if (r.file_mode != 0600 || r.dir_mode != 0700) {
      EXPECT_NE(traced.find("no plug-in it names is loaded"), std::string::npos) << traced;
    }
  }
}

// EXTERNAL with an empty credential is the empty initial response; a
// non-empty one is still refused before anything is sent.
// The configuration file's folder is not enough: whoever may write any
// folder above it can put another file in its place.  A folder others may
// write is safe with the sticky bit (as /tmp is).
TEST_F(PluginRegistry, ConfigurationBelowAFolderOthersMayWrite) {
  // The file is 0600 and its own folder 0700 in both rounds; only the folder above them changes
  // its mode, so the verdict can depend on nothing else.
  const std::string open = conf_.dir() + "/open";
  const std::string inner = open + "/conf";
  ASSERT_EQ(0, mkdir(open.c_str(), 0700));
  ASSERT_EQ(0, mkdir(inner.c_str(), 0700));
  { std::ofstream(inner + "/zotldap.conf") << "plugin sasl TESTMECH " << TestPluginPath() << "\n"; }
  chmod((inner + "/zotldap.conf").c_str(), 0600);
  setenv("ZOTLDAP_CONF", inner.c_str(), 1);
  // With the sticky bit, users who own neither an entry nor the folder cannot rename or remove
  // that entry, so "conf" cannot be swapped for another folder. Mode 0777 allows the swap, and the
  // configuration is ignored.
  for (mode_t mode : {mode_t{0777}, mode_t{01777}}) {
    SCOPED_TRACE(mode == 0777 ? "open folder" : "open folder with the sticky bit");
    // The verdict on the file belongs to the configuration already read; without a reset the
    // second round would judge by the mode of the first.
    conf_.Reset();
    chmod(open.c_str(), mode);
    state_->init_calls = 0;
    // Needed for the 0777 round, where the bind falls back to the server. In the sticky round the
    // plug-in answers instead.
    ScriptedServer server;
    server.OnConnection().Expect(kOpBind).Reply(0, 0x61, 0);
    ASSERT_TRUE(server.Start());
    Handle ld = NewHandle("127.0.0.1", server.port());
    ldap_sasl_bind_s(ld.get(), "alice", "TESTMECH", nullptr, nullptr, nullptr, nullptr);
    EXPECT_EQ(mode == 0777 ? 0 : 1, state_->init_calls);
    EXPECT_EQ(mode == 0777 ? 0 : 1, ldap_conf_file_trusted());
  }
  chmod(open.c_str(), 0700);
}

TEST_F(PluginRegistry, ExternalWithEmptyCredentialsIsSent) {
  ScriptedServer server;
  server.OnConnection().Expect(kOpBind).Reply(0, 0x61, 0);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle("127.0.0.1", server.port());
  berval full = {2, const_cast<char*>("id")};
  EXPECT_EQ(LDAP_PARAM_ERROR,
            ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", &full, nullptr, nullptr, nullptr));
  // Counted before the second bind, while a request at the server could only stem from the refused
  // one.
  EXPECT_EQ(0, server.Count(kOpBind));
  // The length is 0 but the pointer is not null, so the credentials field must be sent as 04 00
  // and not left out. The outer length shows it: 2 + 8 bytes for the mechanism plus 2 for the
  // empty credentials make 0x0c.
  berval empty = {0, const_cast<char*>("")};
  EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), nullptr, "EXTERNAL", &empty, nullptr, nullptr, nullptr));
  ASSERT_TRUE(server.WaitForCount(kOpBind, 1, 5000));
  // ... SaslCredentials { mechanism "EXTERNAL", credentials "" }.
  const Bytes sasl = {0xa3, 0x0c, 0x04, 0x08, 'E', 'X', 'T', 'E', 'R', 'N', 'A', 'L', 0x04, 0x00};
  const std::vector<ReceivedRequest> received = server.Received();
  const Bytes& got = received[0].bytes;
  EXPECT_TRUE(Holds(got, sasl)) << ::testing::PrintToString(got);
}

// A plug-in that talks to the server through lpb_api; its block stays with
// the connection, without the caller's parameters, and is disposed of with
// it (replaced by the next bind's block, released at unbind).
TEST_F(PluginRegistry, PluginBindOnTheWireAndTheBlockGoesWithTheConnection) {
  conf_.Write("plugin sasl TESTMECH " + TestPluginPath() + "\n");
  ScriptedServer server;
  // One connection serves both binds and the unbind, so the second bind has to reuse the
  // connection of the first, the one that holds the kept block.
  server.OnConnection()
      .Expect(kOpBind)
      .Reply(0, 0x61, LDAP_SASL_BIND_IN_PROGRESS)
      .Expect(kOpBind)
      .Reply(1, 0x61, 0)
      .Expect(kOpUnbind);
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle("127.0.0.1", server.port());
  state_->call_server = 1;
  state_->keep_context = 1;
  berval cred = {5, const_cast<char*>("token")};
  EXPECT_EQ(LDAP_SASL_BIND_IN_PROGRESS,
            ldap_sasl_bind_s(ld.get(), nullptr, "TESTMECH", &cred, nullptr, nullptr, nullptr))
      << "the plug-in's code comes back as it is";
  // Fatal on purpose, as the next line dereferences the connection.
  ASSERT_NE(nullptr, ld->ld_defconn);
  EXPECT_NE(nullptr, ld->ld_defconn->cn_sasl_ctx);
  EXPECT_EQ(0, state_->dispose_calls);
  EXPECT_EQ(0, ldap_sasl_bind_s(ld.get(), nullptr, "TESTMECH", &cred, nullptr, nullptr, nullptr));
  EXPECT_EQ(1, state_->dispose_calls) << "the first block made way for the second";
  EXPECT_EQ(1, state_->dispose_saw_session);
  EXPECT_EQ(0, state_->dispose_saw_cred) << "the caller's credentials were taken out";
  EXPECT_EQ(1, state_->dispose_saw_own);
  ASSERT_TRUE(server.WaitForCount(kOpBind, 2, 5000));
  EXPECT_TRUE(Holds(server.Received()[0].bytes, "TESTMECH"));
  EXPECT_TRUE(Holds(server.Received()[0].bytes, "token"));
  // Releasing the handle unbinds and with it disposes of the second block, bringing the count to
  // 2. The record can still be read afterwards because the library stays open.
  ld.reset();
  EXPECT_EQ(2, state_->dispose_calls);
}

// The controls of the bind response a plug-in reads reach the caller as
// those of a protocol SASL bind do.
TEST_F(PluginRegistry, ResponseControlsOfAPluginBindReachTheCaller) {
  conf_.Write("plugin sasl TESTMECH " + TestPluginPath() + "\n");
  ScriptedServer server;
  // The reply is built when the request arrives, because a response must carry the message id of
  // its request and the test does not choose that id.
  server.OnConnection().Expect(kOpBind).SendFor(0, [](int id) {
    using namespace ber_bytes;
    // PasswordPolicyResponseValue: error [1] changeAfterReset (2)
    Bytes policy = Seq({Tlv(0x81, {0x02})});
    // The bind result itself is success with an empty name and an empty message. The text expected
    // at the end can therefore come only from the control, whose value holds error code 2.
    return ber_bytes::Message(id, Seq({Enum(0), Str(""), Str("")}, 0x61),
                              Tlv(0xa0, Seq({Str(LDAP_CONTROL_PWDPOLICY),
                                             Str(std::string(policy.begin(), policy.end()))})));
  });
  ASSERT_TRUE(server.Start());
  Handle ld = NewHandle("127.0.0.1", server.port());
  state_->call_server = 1;
  berval cred = {5, const_cast<char*>("token")};
  ASSERT_EQ(0, ldap_sasl_bind_s(ld.get(), nullptr, "TESTMECH", &cred, nullptr, nullptr, nullptr));
  EXPECT_EQ("Error, Password must be changed after reset", BindPolicyState(ld.get()));
}

}  // namespace
}  // namespace quarn::test
