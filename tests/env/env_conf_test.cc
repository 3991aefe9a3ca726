// The configuration file "zotldap.conf": the line parser over buffers, the
// search for the file, and reading it once per process.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "ldap.h"
#include "src/libraries/libconf/ldapconf.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libldap/session/ldap-int.h"
#include "tests/support/trace_capture.h"

namespace {

namespace fs = std::filesystem;

// An entry's six fields, "-" standing for an absent one.
struct Fields {
  std::string keyword, type, subtype, path, init_func, args;
  // Comparing member by member lets a test match whole vectors of entries with one EXPECT_EQ.
  bool operator==(const Fields&) const = default;
};

// GoogleTest prints mismatching entries through this operator. It finds it by argument-dependent
// lookup, so it must stay in the namespace of Fields.
std::ostream& operator<<(std::ostream& os, const Fields& f) {
  return os << "[" << f.keyword << "|" << f.type << "|" << f.subtype << "|" << f.path << "|"
            << f.init_func << "|" << f.args << "]";
}

// Copies the list in order into strings of its own, so the result stays valid after the entries
// are freed. A null list gives an empty vector. A field whose text is really "-" looks the same as
// an absent one.
std::vector<Fields> FieldsOf(const LDAPConfEntry* list) {
  std::vector<Fields> out;
  auto s = [](const char* p) { return p != nullptr ? std::string(p) : std::string("-"); };
  for (const LDAPConfEntry* e = list; e != nullptr; e = e->cf_next)
    out.push_back({s(e->cf_keyword), s(e->cf_type), s(e->cf_subtype), s(e->cf_path),
                   s(e->cf_init_func), s(e->cf_args)});
  return out;
}

// Parses the text into a new list, checks where the field pointers lead, and returns copies. The
// length is passed explicitly, so the text may contain NUL bytes and needs no terminator.
std::vector<Fields> Parse(const std::string& text) {
  LDAPConfEntry* list = nullptr;
  EXPECT_EQ(ldap_process_conf_data(text.data(), text.size(), &list), 0);
  // Every field points into the entry's own line buffer.
  for (const LDAPConfEntry* e = list; e != nullptr; e = e->cf_next) {
    for (const char* f :
         {e->cf_keyword, e->cf_type, e->cf_subtype, e->cf_path, e->cf_init_func, e->cf_args}) {
      if (f != nullptr) {
        EXPECT_GE(f, e->cf_line);
        EXPECT_LT(f, e->cf_line + sizeof e->cf_line);
      }
    }
  }
  // Copy before freeing: the fields point into the entries and dangle once the list is gone.
  std::vector<Fields> out = FieldsOf(list);
  ldap_free_conf_entries(list);
  return out;
}

struct ParseCase {
  const char* note;
  std::string text;
  std::vector<Fields> entries;
};

// Four words are the least that make an entry; a fifth is the init function. One separator after
// it is dropped, and what follows up to a tab or the line's end is the argument text. So
// "my_init", three blanks and "a" give an argument of two blanks and "a".
TEST(EnvConfParse, LinesBecomeEntries) {
  const Fields gss = {"plugin", "sasl", "GSSAPI", "/usr/lib/sasl/gssapi.sl", "-", "-"};
  const ParseCase cases[] = {
      {"four words", "plugin sasl GSSAPI /usr/lib/sasl/gssapi.sl\n", {gss}},
      {"no final newline", "plugin sasl GSSAPI /usr/lib/sasl/gssapi.sl", {gss}},
      {"three words are skipped", "plugin sasl GSSAPI\n", {}},
      {"comment", "# plugin sasl GSSAPI /usr/lib/sasl/gssapi.sl\n", {}},
      {"only a first-column # is a comment", " # a b c\n", {{"#", "a", "b", "c", "-", "-"}}},
      {"five words have no argument text",
       "plugin sasl GSSAPI /lib/g.sl my_init\n",
       {{"plugin", "sasl", "GSSAPI", "/lib/g.sl", "my_init", "-"}}},
      {"five words and trailing blanks",
       "plugin sasl GSSAPI /lib/g.sl my_init\t\n",
       {{"plugin", "sasl", "GSSAPI", "/lib/g.sl", "my_init", "-"}}},
      {"the rest of the line is the argument text",
       "plugin sasl GSSAPI /lib/g.sl my_init -v  2 x\n",
       {{"plugin", "sasl", "GSSAPI", "/lib/g.sl", "my_init", "-v  2 x"}}},
      {"a tab ends the argument text",
       "plugin sasl GSSAPI /lib/g.sl my_init a b\tc d\n",
       {{"plugin", "sasl", "GSSAPI", "/lib/g.sl", "my_init", "a b"}}},
      {"blanks after the first one belong to the argument text",
       "plugin sasl GSSAPI /lib/g.sl my_init   a\n",
       {{"plugin", "sasl", "GSSAPI", "/lib/g.sl", "my_init", "  a"}}},
      {"tabs and runs of blanks separate words",
       "\t plugin\t\tsasl   GSSAPI\t/lib/g.sl\n",
       {{"plugin", "sasl", "GSSAPI", "/lib/g.sl", "-", "-"}}},
      {"empty and blank lines",
       "\n\n   \n\t\nplugin sasl X /x\n\n",
       {{"plugin", "sasl", "X", "/x", "-", "-"}}},
      {"any keyword is kept, in file order",
       "plugin sasl A /a\nother t s /b init\nplugin sasl C /c\n",
       {{"plugin", "sasl", "A", "/a", "-", "-"},
        {"other", "t", "s", "/b", "init", "-"},
        {"plugin", "sasl", "C", "/c", "-", "-"}}},
      {"empty buffer", "", {}},
  };
  for (const ParseCase& c : cases) {
    // Names the row in a failure message, since the rows share the same check.
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Parse(c.text), c.entries);
  }
}

TEST(EnvConfParse, OverlongAndGarbledLinesAreSkippedWhole) {
  // The prefix "k t s /" has 7 characters, so the line comes to exactly the limit: with a limit of
  // 511, 7 + 504. This is the longest line that is still accepted.
  const std::string longest_ok = "k t s /" + std::string(LDAP_CONF_LINE_MAX - 7, 'p');
  ASSERT_EQ(longest_ok.size(), static_cast<size_t>(LDAP_CONF_LINE_MAX));
  // One character more than the limit even before " init", so the cut would fall inside the path.
  const std::string too_long = "k t s /" + std::string(LDAP_CONF_LINE_MAX - 6, 'q') + " init";
  const std::string one_too_long = longest_ok + "p";
  std::string text = longest_ok + "\n" + too_long + "\n" + one_too_long + "\n" + "a b c d\n";
  // The length 10 has to be given, because building the string from the literal alone would stop
  // at the NUL and lose the rest of the line.
  text += std::string("x y\0z w v\n", 10);  // a NUL inside a line
  text += "e f g h\n";
  std::vector<Fields> got = Parse(text);
  // Of the six lines, the two overlong ones and the one with the NUL are dropped. Each skip ends
  // at its own newline, so the lines behind them are still parsed.
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[0].path, "/" + std::string(LDAP_CONF_LINE_MAX - 7, 'p'));
  // The tail of the long line did not become an entry of its own.
  EXPECT_EQ(got[1], (Fields{"a", "b", "c", "d", "-", "-"}));
  EXPECT_EQ(got[2], (Fields{"e", "f", "g", "h", "-", "-"}));
}

TEST(EnvConfParse, OverlongLineIsTraced) {
  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(0x8001);
  // A single word of 600 characters would give no entry at a permitted length either, so it is the
  // trace text, not the empty result, that proves the length check.
  const std::string text = std::string(600, 'w') + "\n";
  EXPECT_TRUE(Parse(text).empty());
  // The mask applies beyond this test, so it is switched off as soon as the parse is done.
  ldap_trace_set_mask(0);
  std::string log = capture.Text();
  EXPECT_NE(log.find(" ldap_process_conf_data()\n"), std::string::npos) << log;
  EXPECT_NE(
      log.find(" Error - ldap_process_conf_data: line 1 longer than 511 characters, skipped\n"),
      std::string::npos)
      << log;
}

TEST(EnvConfParse, AppendsToAnExistingList) {
  LDAPConfEntry* list = nullptr;
  const std::string first = "plugin sasl A /a\n";
  const std::string second = "# nothing\nplugin sasl B /b\n";
  ASSERT_EQ(ldap_process_conf_data(first.data(), first.size(), &list), 0);
  ASSERT_EQ(ldap_process_conf_data(second.data(), second.size(), &list), 0);
  // A null buffer of length 0 is accepted and leaves the list unchanged; a null list pointer, as
  // at the end of this test, is refused with 89.
  ASSERT_EQ(ldap_process_conf_data(nullptr, 0, &list), 0);
  std::vector<Fields> got = FieldsOf(list);
  ldap_free_conf_entries(list);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].subtype, "A");
  EXPECT_EQ(got[1].subtype, "B");
  EXPECT_EQ(ldap_process_conf_data(first.data(), first.size(), nullptr), 89);
}

TEST(EnvConfParse, OutOfMemoryLeavesTheListAsItWas) {
  LDAPConfEntry* list = nullptr;
  const std::string first = "plugin sasl A /a\n";
  ASSERT_EQ(ldap_process_conf_data(first.data(), first.size(), &list), 0);
  const std::string more = "plugin sasl B /b\n# c\nplugin sasl C /c i\nplugin sasl D /d\n";
  // Fail each allocation of the parse in turn; ASan reports anything left.
  int failures = 0;
  // Round n makes the n-th allocation fail, and n grows until a parse needs fewer than n
  // allocations and succeeds.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    ldap_alloc_fail_after_for_testing(n, true);
    int rc = ldap_process_conf_data(more.data(), more.size(), &list);
    // Switched off before the checks, so that the injected failure hits nothing but the parse.
    ldap_alloc_fail_after_for_testing(0);
    if (rc == 0) break;
    ++failures;
    EXPECT_EQ(rc, 90);
    // Entries built before the failure must be taken back too: in round 2 the one for B already
    // exists, yet the list may hold only A.
    EXPECT_EQ(FieldsOf(list).size(), 1u);
  }
  // Each of the three new entries takes one allocation and the comment line none, so rounds 1 to 3
  // fail and round 4 succeeds.
  EXPECT_EQ(failures, 3);
  EXPECT_EQ(FieldsOf(list).size(), 4u);
  ldap_free_conf_entries(list);
}

// ---- The file ----

class EnvConfFileTest : public ::testing::Test {
 protected:
  // Gives each test an empty folder tree and a process state in which no file has been read.
  // ZOTLDAP_CONF is removed as well, since a value inherited from the caller's environment could
  // lead the search to a real file.
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-conf-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    root_ = tmpl;
    install_ = (root_ / "install").string();
    fs::create_directories(root_ / "install" / "etc");
    fs::create_directories(root_ / "confdir");
    // install_ is a member, so this pointer stays valid until TearDown replaces it with null.
    ldap_conf_set_install_dir_for_testing(install_.c_str());
    ldap_conf_reset_for_testing();
    unsetenv("ZOTLDAP_CONF");
  }
  // Undoes the process-wide settings even when an assertion ended the test early. The install
  // folder is taken back before its string and the tree on disk go away.
  void TearDown() override {
    ldap_conf_reset_for_testing();
    ldap_conf_set_install_dir_for_testing(nullptr);
    unsetenv("ZOTLDAP_CONF");
    ldap_trace_set_mask(0);
    fs::remove_all(root_);
  }
  // Replaces the whole content. The temporary stream is closed at the end of the statement, so the
  // text is written out before the library opens the file.
  static void Write(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary) << text;
  }
  std::string Located() {
    char* p = ldap_locate_conf_file();
    std::string out = p != nullptr ? p : "<none>";
    free(p);
    return out;
  }

  fs::path root_;
  std::string install_;
};

// The files are created from the lowest to the highest precedence: the install folder, its etc
// folder, then the folder named by ZOTLDAP_CONF. Each new file must therefore take over from the
// one before, which creating them the other way round would not show.
TEST_F(EnvConfFileTest, CandidatesAreTriedInOrder) {
  const std::string conf = (root_ / "confdir" / "zotldap.conf").string();
  const std::string etc = install_ + "/etc/zotldap.conf";
  const std::string top = install_ + "/zotldap.conf";
  EXPECT_EQ(Located(), "<none>");
  Write(top, "a b c d\n");
  EXPECT_EQ(Located(), top);
  Write(etc, "a b c d\n");
  EXPECT_EQ(Located(), etc);
  // ZOTLDAP_CONF naming a folder without the file: the defaults are tried.
  setenv("ZOTLDAP_CONF", (root_ / "confdir").c_str(), 1);
  EXPECT_EQ(Located(), etc);
  Write(conf, "a b c d\n");
  EXPECT_EQ(Located(), conf);
  // A folder, or a file that cannot be read, does not count as the file.
  fs::remove(conf);
  // A folder bearing the file's own name exists but is no regular file, so the search has to move
  // on to etc.
  fs::create_directory(conf);
  EXPECT_EQ(Located(), etc);
  if (geteuid() != 0) {  // root reads everything
    chmod(etc.c_str(), 0);
    // With etc unreadable, the search falls through to the last candidate instead of stopping at a
    // file that could not be opened.
    EXPECT_EQ(Located(), top);
  }
}

TEST_F(EnvConfFileTest, ReadsOnceIntoTheProcessList) {
  setenv("ZOTLDAP_CONF", (root_ / "confdir").c_str(), 1);
  Write(root_ / "confdir" / "zotldap.conf",
        "# SASL plug-ins\n"
        "plugin sasl GSSAPI /usr/lib/sasl/gssapi.sl\n"
        "plugin sasl EXTERNAL /usr/lib/sasl/ext.so ext_init --flag value\n");
  EXPECT_EQ(ldap_conf_file_is_read(), 0);
  EXPECT_EQ(ldap_conf_entries(), nullptr);
  ASSERT_EQ(ldap_read_conf_file(), 0);
  EXPECT_EQ(ldap_conf_file_is_read(), 1);
  std::vector<Fields> got = FieldsOf(ldap_conf_entries());
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], (Fields{"plugin", "sasl", "EXTERNAL", "/usr/lib/sasl/ext.so", "ext_init",
                            "--flag value"}));

  const LDAPConfEntry* found = ldap_find_conf_entry("plugin", "sasl", "GSSAPI");
  ASSERT_NE(found, nullptr);
  EXPECT_STREQ(found->cf_path, "/usr/lib/sasl/gssapi.sl");
  EXPECT_EQ(ldap_find_conf_entry("plugin", "sasl", "gssapi"), nullptr) << "case matters";
  EXPECT_EQ(ldap_find_conf_entry("Plugin", "sasl", "GSSAPI"), nullptr);
  // A null subtype matches nothing; it does not act as a wildcard.
  EXPECT_EQ(ldap_find_conf_entry("plugin", "sasl", nullptr), nullptr);

  // A second read does not look at the file again.
  Write(root_ / "confdir" / "zotldap.conf", "plugin sasl OTHER /x\n");
  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(1);
  EXPECT_EQ(ldap_read_conf_file(), 0);
  ldap_trace_set_mask(0);
  EXPECT_EQ(FieldsOf(ldap_conf_entries()).size(), 2u);
  std::string log = capture.Text();
  EXPECT_NE(log.find(" ldap_read_conf_file()\n"), std::string::npos) << log;
  // The call itself is traced but the opening of the file is not, so the function returned before
  // it went near the file.
  EXPECT_EQ(log.find("ldap_open_conf_file"), std::string::npos) << log;
}

TEST_F(EnvConfFileTest, MissingFileGives192AndTheNextCallTriesAgain) {
  quarn::test::TraceCapture capture;
  ldap_trace_set_mask(1);
  EXPECT_EQ(ldap_read_conf_file(), 192);
  ldap_trace_set_mask(0);
  // A failed search must not set the flag, or the later call in this test would return without
  // looking for the file created in between.
  EXPECT_EQ(ldap_conf_file_is_read(), 0);
  std::string log = capture.Text();
  for (const char* text : {" ldap_read_conf_file()\n", " ldap_open_conf_file()\n",
                           " ldap_locate_conf_file() called\n"})
    EXPECT_NE(log.find(text), std::string::npos) << text << " in " << log;

  Write(install_ + "/zotldap.conf", "plugin sasl LATE /late.so\n");
  EXPECT_EQ(ldap_read_conf_file(), 0);
  ASSERT_NE(ldap_find_conf_entry("plugin", "sasl", "LATE"), nullptr);
}

TEST_F(EnvConfFileTest, LockFailureGives129AndReadsNothing) {
  Write(install_ + "/zotldap.conf", "plugin sasl A /a\n");
  // The file is present and readable, so the 129 can only come from the failed lock.
  ldap_lock_fail_for_testing(1);
  EXPECT_EQ(ldap_read_conf_file(), 129);
  ldap_lock_fail_for_testing(0);
  EXPECT_EQ(ldap_conf_file_is_read(), 0);
  EXPECT_EQ(ldap_read_conf_file(), 0);
  EXPECT_NE(ldap_find_conf_entry("plugin", "sasl", "A"), nullptr);
}

TEST_F(EnvConfFileTest, OutOfMemoryIsReportedAndTheNextCallTriesAgain) {
  std::string text;
  for (int i = 0; i < 200; ++i)
    text += "plugin sasl M" + std::to_string(i) + " /lib/m.so init some arguments\n";
  Write(install_ + "/zotldap.conf", text);  // large enough to grow the buffer
  // Makes the n-th allocation of a read fail, with n growing until one gets through. No reset is
  // needed between rounds, because a failed read must leave the flag clear and the list empty.
  for (int n = 1;; ++n) {
    SCOPED_TRACE(n);
    ldap_alloc_fail_after_for_testing(n, true);
    int rc = ldap_read_conf_file();
    ldap_alloc_fail_after_for_testing(0);
    if (rc == 0) break;
    // A path that cannot be built counts as a file not found.
    EXPECT_TRUE(rc == 90 || rc == 192) << rc;
    EXPECT_EQ(ldap_conf_file_is_read(), 0);
    EXPECT_EQ(ldap_conf_entries(), nullptr);
    // Ends the test if the read never succeeds; the loop has no other bound.
    ASSERT_LT(n, 1000);
  }
  // Exactly 200 also shows that the failed rounds left nothing behind, as leftovers would add to
  // the count.
  EXPECT_EQ(FieldsOf(ldap_conf_entries()).size(), 200u);
}

TEST_F(EnvConfFileTest, EmptyFileIsReadAsNoEntries) {
  Write(install_ + "/etc/zotldap.conf", "# only comments\n\n");
  EXPECT_EQ(ldap_read_conf_file(), 0);
  // The list is null before a read as well, so only this flag tells a file without entries from
  // one not yet read.
  EXPECT_EQ(ldap_conf_file_is_read(), 1);
  EXPECT_EQ(ldap_conf_entries(), nullptr);
}

TEST_F(EnvConfFileTest, OversizedFileKeepsOnlyWholeLinesWithinTheLimit) {
  // Lines of 100 bytes; the limit falls inside one of them.
  std::string text;
  // Ten lines more than fit whole, so the file is longer than the limit.
  int lines = LDAP_CONF_FILE_MAX / 100 + 10;
  for (int i = 0; i < lines; ++i) {
    char line[101];
    // 13 characters up to the M, 7 digits, 6 for " /lib/", 73 digits and the newline make 100
    // bytes; the buffer has one more for the terminator.
    snprintf(line, sizeof line, "plugin sasl M%07d /lib/%0*d\n", i, 73, i);
    ASSERT_EQ(strlen(line), 100u);
    text += line;
  }
  Write(install_ + "/zotldap.conf", text);
  ASSERT_EQ(ldap_read_conf_file(), 0);
  std::vector<Fields> got = FieldsOf(ldap_conf_entries());
  // The integer division drops the line that is cut: a limit of 250 bytes would keep 2 lines.
  ASSERT_EQ(got.size(), static_cast<size_t>(LDAP_CONF_FILE_MAX / 100));
  // A line cut inside its path would still have four words and parse as an entry, but with a
  // shorter path than the first one.
  EXPECT_EQ(got.back().path.size(), got.front().path.size()) << "no cut line becomes an entry";
}

}  // namespace
