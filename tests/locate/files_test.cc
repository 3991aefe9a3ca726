// The server information cache file (reading, writing, location from it)
// and the saved user information file.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/liblocate/ldapdns.h"
#include "tests/locate/locate_test_util.h"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;

// Owns one freshly made directory for the life of a test and deletes it with all it holds at scope
// end, also when an ASSERT returns early. Tests that count directory entries rely on starting from
// an empty one.
class TempDir {
 public:
  TempDir() {
    std::string t = "/tmp/quarn-locate-XXXXXX";
    // mkdtemp overwrites the X's in place, so it needs the writable buffer of t. The name is
    // copied into path_ before t goes away.
    path_ = mkdtemp(t.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  std::string File(const std::string& name) const { return path_ + "/" + name; }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

void Write(const std::string& path, const std::string& text) {
  // Replaces whatever the file held. The text goes out by its length, so NUL bytes survive, and
  // the stream closes on return, so a reader called next sees the full contents.
  std::ofstream out(path, std::ios::binary);
  out << text;
}

// Returns the whole file as bytes. A file that cannot be opened gives an empty string, which the
// callers' text searches then report.
std::string Read(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Runs the text parser against a fixed clock: with now at 1000000, an expiry of 999999 has passed
// and 2000000 has not. The list goes to `out` whatever the return code, so nothing leaks when a
// case fails.
int Parse(const std::string& text, ServerList* out, time_t now = 1000000) {
  ServerInfoEntry* list = nullptr;
  int rc = ldap_server_cache_parse(text.data(), text.size(), now, &list);
  out->reset(list);
  return rc;
}

// Makes a null string comparable and printable. An absent value then differs from an empty one,
// which the round-trip test needs.
const char* Str(const char* s) { return s != nullptr ? s : "(none)"; }

// ---- Reading -----------------------------------------------------------------

TEST(ServerCache, ReadsFieldsAndDefaults) {
  ServerList l;
  // The text puts comments and blank lines before and after the expiry and indents the expiry
  // itself. The first server line stops after the host to show the defaults, the second mixes tabs
  // and spaces, and the third sets every field.
  ASSERT_EQ(Parse("# header\n\n   0\nldap d1 h1\n"
                  "  # between\n"
                  "ldap\td1\th2 0 10 389 1 1 \"o=org1\" \"\" \"x\\\\\\\"y\"\n"
                  "ldap.net d2 h3 7 8 9 2 2 \"a \\q\" \"v\" \"\"\n",
                  &l),
            0);
  const ServerInfoEntry* e = l.get();
  ASSERT_EQ(ldap_dns_list_length(e), 3u);
  EXPECT_STREQ(e->service, "ldap");
  EXPECT_STREQ(e->domain, "d1");
  EXPECT_STREQ(e->host, "h1");
  EXPECT_EQ(e->priority, 0);
  EXPECT_EQ(e->weight, 0);
  EXPECT_EQ(e->port, 389);
  EXPECT_EQ(e->replica, 0);
  EXPECT_EQ(e->sec_flag, 0);
  // Strings that the line does not reach are null, not empty. A field written as "" reads as null
  // too, as the vendor of h2 and the info of h3 show.
  EXPECT_EQ(e->suffix, nullptr);
  EXPECT_EQ(e->vendor, nullptr);
  EXPECT_EQ(e->info, nullptr);
  e = e->next;
  EXPECT_STREQ(e->host, "h2");
  EXPECT_EQ(e->weight, 10);
  EXPECT_EQ(e->replica, 1);
  EXPECT_EQ(e->sec_flag, 1);
  EXPECT_STREQ(e->suffix, "o=org1");
  EXPECT_EQ(e->vendor, nullptr);
  EXPECT_STREQ(e->info, "x\\\"y");  // x, backslash, quote, y
  e = e->next;
  EXPECT_STREQ(e->service, "ldap.net");
  EXPECT_EQ(e->priority, 7);
  EXPECT_EQ(e->port, 9);
  EXPECT_STREQ(e->suffix, "a \\q");  // another backslash stays
  EXPECT_STREQ(e->vendor, "v");
  EXPECT_EQ(e->info, nullptr);
  EXPECT_EQ(e->next, nullptr);
  // e is the third entry here, so two steps back must land on the head: the backward links are
  // built as well as the forward ones.
  EXPECT_EQ(e->previous->previous, l.get());
}

TEST(ServerCache, ExpiryAndInvalidLines) {
  // The fixed part "ldap d1 " is 8 characters, so 1015 more make 1023 and 1014 make 1022. The two
  // cases sit on either side of the reader's limit, not counting the newline.
  std::string long_line = "ldap d1 " + std::string(1015, 'h') + "\n";  // 1023 characters
  std::string longest = "ldap d1 " + std::string(1014, 'h') + "\n";    // 1022
  struct Case {
    const char* what;
    std::string text;
    int rc;
    size_t entries;
  } cases[] = {
      {"never expires", "0\nldap d1 h1\n", 0, 1},
      {"expires later", "2000000\nldap d1 h1\n", 0, 1},
      {"expired", "999999\nldap d1 h1\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"expiry with trailing text", "2000000 # until then\n", 0, 0},
      {"no expiry number", "soon\nldap d1 h1\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"only comments", "# x\n\n", 0, 0},
      {"no server lines", "0\n", 0, 0},
      {"host missing", "0\nldap d1\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"number with a letter", "0\nldap d1 h1 0 0 38x9\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"negative number", "0\nldap d1 h1 -1\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"port over 16 bits", "0\nldap d1 h1 0 0 65536\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"string where a number goes", "0\nldap d1 h1 \"o=x\"\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"string without quotes", "0\nldap d1 h1 0 0 389 0 0 o=x\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"unterminated string", "0\nldap d1 h1 0 0 389 0 0 \"o=x\n", LDAP_DNS_CONF_FILE_ERROR, 0},
      {"escaped closing quote", "0\nldap d1 h1 0 0 389 0 0 \"o=x\\\"\n", LDAP_DNS_CONF_FILE_ERROR,
       0},
      {"carriage returns", "0\r\nldap d1 h1 1 2 3\r\n", 0, 1},
      {"longest line", "0\n" + longest, 0, 1},
      {"line too long", "0\n" + long_line, LDAP_DNS_CONF_FILE_ERROR, 0},
      {"a NUL in a string", std::string("0\nldap d1 h1 0 0 389 0 0 \"a\0b\"\n", 32),
       LDAP_DNS_CONF_FILE_ERROR, 0},
      {"a bad line after good ones", "0\nldap d1 h1\nldap d1 h2 x\n", LDAP_DNS_CONF_FILE_ERROR, 0},
  };
  TempDir dir;
  // Each text goes through the parser and, where the clock allows, through the file reader. Every
  // failing case expects zero entries, so good lines ahead of a bad one must be dropped too, not
  // returned as a partial list.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerList l;
    EXPECT_EQ(Parse(c.text, &l), c.rc);
    EXPECT_EQ(ldap_dns_list_length(l.get()), c.entries);
    // The file reader agrees with the text parser (the clock is now, so
    // only cases without a time in 1970 compare).
    if (c.text.rfind("999999", 0) == 0 || c.text.rfind("2000000", 0) == 0) continue;
    Write(dir.File("c.conf"), c.text);
    ServerInfoEntry* list = nullptr;
    EXPECT_EQ(ldap_server_cache_read(dir.File("c.conf").c_str(), &list), c.rc);
    ServerList owner(list);
    EXPECT_EQ(ldap_dns_list_length(list), c.entries);
  }
  ServerInfoEntry* list = nullptr;
  EXPECT_EQ(ldap_server_cache_read(dir.File("absent.conf").c_str(), &list),
            LDAP_DNS_CONF_FILE_ERROR);
  // The output pointer stays null when the file cannot be read, so a caller may free or test it
  // without looking at the code first.
  EXPECT_EQ(list, nullptr);
}

// ---- Writing -------------------------------------------------------------------

ServerInfoEntry* Entry(const char* host, const char* suffix, const char* vendor, const char* info,
                       int sec = 0) {
  // Strings are duplicated because the entry outlives its arguments: one caller passes the c_str()
  // of a temporary. A null suffix, vendor or info leaves that field unset.
  ServerInfoEntry* e = ldap_dns_new_entry();
  e->host = strdup(host);
  e->service = strdup("ldap");
  e->domain = strdup("example.com");
  if (suffix) e->suffix = strdup(suffix);
  if (vendor) e->vendor = strdup(vendor);
  if (info) e->info = strdup(info);
  // These numbers differ from the reader's defaults (0, 0, 389, 0), so a field lost in writing or
  // reading cannot pass by falling back to its default.
  e->priority = 3;
  e->weight = 40;
  e->port = 1389;
  e->replica = 2;
  e->sec_flag = sec;
  return e;
}

TEST(ServerCache, WriteThenReadBackEqual) {
  TempDir dir;
  ServerList list(Entry("h1", "o=org1,c=us", nullptr, nullptr, 1));
  // Appending works on a raw head pointer, so ownership leaves the smart pointer while the list
  // grows and returns with reset() once it is complete.
  ServerInfoEntry* l = list.release();
  // This entry carries the characters that need escaping. Its suffix cn="q"\x has to appear in the
  // file as cn=\"q\"\\x and come back unchanged.
  ldap_dns_append_list(&l, Entry("h2", "cn=\"q\"\\x", "Vendor \\\"X\"", "a\\b", 2));
  ldap_dns_append_list(&l, Entry("h3", nullptr, nullptr, "x"));
  list.reset(l);
  std::string path = dir.File("sub/dir/servers.conf");  // directories are made
  ASSERT_EQ(ldap_server_cache_save(path.c_str(), 0, list.get()), 0);
  std::string text = Read(path);
  EXPECT_EQ(text.rfind("# LDAP configuration file.\n# The following line hold the files expiration"
                       " time, which is\n",
                       0),
            0u);
  EXPECT_NE(text.find("\n0\n# Each of the following lines"), std::string::npos);
  // The absent vendor and info are written as "" so that the positions on the line stay fixed. The
  // reader turns them back into null, which the comparison below confirms.
  EXPECT_NE(text.find("\nldap example.com h1 3 40 1389 2 1 \"o=org1,c=us\" \"\" \"\"\n"),
            std::string::npos);
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once. The expected
  // mode follows the caller's mask: 0644 under 022, but 0600 under 077.
  mode_t mask = umask(0);
  umask(mask);
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);
  EXPECT_EQ(stat(dir.File("sub/dir").c_str(), &st), 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.File("sub/dir")), {}), 1);  // no leftovers

  ServerInfoEntry* back = nullptr;
  ASSERT_EQ(ldap_server_cache_read(path.c_str(), &back), 0);
  ServerList owner(back);
  const ServerInfoEntry* a = list.get();
  const ServerInfoEntry* b = back;
  // Both lists are walked in step and the loop ends with the shorter one. The two null checks
  // after it catch a list that lost or gained an entry.
  for (; a != nullptr && b != nullptr; a = a->next, b = b->next) {
    EXPECT_STREQ(a->host, b->host);
    EXPECT_STREQ(a->service, b->service);
    EXPECT_STREQ(a->domain, b->domain);
    EXPECT_EQ(a->priority, b->priority);
    EXPECT_EQ(a->weight, b->weight);
    EXPECT_EQ(a->port, b->port);
    EXPECT_EQ(a->replica, b->replica);
    EXPECT_EQ(a->sec_flag, b->sec_flag);
    EXPECT_STREQ(Str(a->suffix), Str(b->suffix));
    EXPECT_STREQ(Str(a->vendor), Str(b->vendor));
    EXPECT_STREQ(Str(a->info), Str(b->info));
  }
  EXPECT_EQ(a, nullptr);
  EXPECT_EQ(b, nullptr);
}

TEST(ServerCache, ServerWhoseLineWouldBeTooLongIsLeftOut) {
  // The reader refuses a whole file for one line longer than its buffer, so
  // such a server is not written; the others are.  Quotes and backslashes
  // double when written: a suffix that fits a line as read may not.
  TempDir dir;
  // 600 backslashes become 1200 characters once escaped, beyond the 1022 the reader accepts,
  // although the value itself would fit.
  std::string escapes(600, '\\');
  // With 960 characters the line for h3 comes to 1002: 34 for the fields before the suffix, 962
  // for the quoted suffix and 6 for the two empty strings. It is long but still within the limit.
  std::string fits(1000 - 40, 'a');
  ServerList list(Entry("h1", "o=x", nullptr, nullptr));
  ServerInfoEntry* l = list.release();
  ldap_dns_append_list(&l, Entry("h2", escapes.c_str(), nullptr, nullptr));
  ldap_dns_append_list(&l, Entry("h3", fits.c_str(), nullptr, nullptr));
  ldap_dns_append_list(&l, Entry("h4", nullptr, nullptr, std::string(2000, 'i').c_str()));
  list.reset(l);
  std::string path = dir.File("long.conf");
  // Leaving servers out is not an error: the save reports success even though h2 and h4 are
  // missing from the file.
  ASSERT_EQ(ldap_server_cache_save(path.c_str(), 0, list.get()), 0);
  ServerInfoEntry* back = nullptr;
  ASSERT_EQ(ldap_server_cache_read(path.c_str(), &back), 0);
  ServerList owner(back);
  ASSERT_EQ(ldap_dns_list_length(back), 2u);
  EXPECT_STREQ(back->host, "h1");
  EXPECT_STREQ(back->next->host, "h3");
  EXPECT_EQ(back->next->suffix, fits);
}

TEST(ServerCache, TimeToLiveAndFailures) {
  TempDir dir;
  ServerList list(Entry("h1", nullptr, nullptr, "line\nbreak"));
  std::string path = dir.File("ttl.conf");
  // Taken before the save so that the expiry can be bracketed: it must lie between this time plus
  // 3600 and the time after the save plus 3600, however slow the run.
  time_t before = time(nullptr);
  ASSERT_EQ(ldap_server_cache_save(path.c_str(), 3600, list.get()), 0);
  std::string text = Read(path);
  size_t at = text.find("1970\n# UTC). A value of 0 indicates that the file will not expire.\n");
  ASSERT_NE(at, std::string::npos);
  // Adding 5 steps over "1970" and its newline. The next newline then ends the "# UTC)" line, and
  // the number starts right after it.
  unsigned long expiry = std::stoul(text.substr(text.find('\n', at + 5) + 1));
  EXPECT_GE(expiry, static_cast<unsigned long>(before) + 3600);
  EXPECT_LE(expiry, static_cast<unsigned long>(time(nullptr)) + 3600);
  // A line break in a value cannot split the server line.
  ServerInfoEntry* back = nullptr;
  ASSERT_EQ(ldap_server_cache_read(path.c_str(), &back), 0);
  ServerList owner(back);
  ASSERT_EQ(ldap_dns_list_length(back), 1u);
  EXPECT_STREQ(back->info, "line break");
  // An empty list writes the header only; a path that cannot be made fails.
  EXPECT_EQ(ldap_server_cache_save(path.c_str(), 0, nullptr), 0);
  ServerInfoEntry* none = nullptr;
  EXPECT_EQ(ldap_server_cache_read(path.c_str(), &none), 0);
  EXPECT_EQ(none, nullptr);
  // Two ways to fail: a regular file stands where a directory is needed, and the target path is
  // itself an existing directory.
  Write(dir.File("file"), "x");
  EXPECT_EQ(ldap_server_cache_save(dir.File("file/sub.conf").c_str(), 0, list.get()),
            LDAP_LOCAL_ERROR);
  EXPECT_EQ(ldap_server_cache_save(dir.path().c_str(), 0, list.get()), LDAP_LOCAL_ERROR);
}

TEST(ServerCache, ConcurrentWritersNeverTearTheFile) {
  TempDir dir;
  std::string path = dir.File("shared.conf");
  // Writers in several processes, each with its own list; a reader in this
  // process always sees one whole file.
  const int kWriters = 4, kRounds = 150;
  std::vector<pid_t> pids;
  for (int w = 0; w < kWriters; ++w) {
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ServerInfoEntry* l = nullptr;
      // The writers' lists differ in length, 40, 70, 100 and 130 entries, and each host name
      // carries its writer's digit, as in w2h17. The reader can therefore tell from the contents
      // whose file it got and how long it must be. The digit scheme holds for at most ten writers.
      for (int i = 0; i < 40 + w * 30; ++i) {
        std::string host = "w" + std::to_string(w) + "h" + std::to_string(i);
        ldap_dns_append_list(&l, Entry(host.c_str(), "o=x", "v", "i"));
      }
      int bad = 0;
      for (int r = 0; r < kRounds; ++r) bad += ldap_server_cache_save(path.c_str(), 0, l) != 0;
      ldap_server_free_list(l);
      // _exit ends the child on the spot. Returning from the test instead would run the TempDir
      // destructor in the child and delete the directory the others still use.
      _exit(bad == 0 ? 0 : 1);
    }
    pids.push_back(pid);
  }
  int reads = 0, alive = kWriters;
  while (alive > 0) {
    ServerInfoEntry* l = nullptr;
    int rc = ldap_server_cache_read(path.c_str(), &l);
    ServerList owner(l);
    if (rc == 0) {
      ++reads;
      size_t n = ldap_dns_list_length(l);
      // Must come before the head is looked at: an empty list is null, and l->host would crash.
      ASSERT_GT(n, 0u);
      // The first host names the writer. Both the count and every later host must then match it,
      // so a truncated file fails on the count and a mixture of two writers fails on the hosts.
      int w = l->host[1] - '0';
      EXPECT_EQ(n, static_cast<size_t>(40 + w * 30));
      for (auto* e = l; e; e = e->next) ASSERT_EQ(e->host[1] - '0', w);
    } else {
      EXPECT_EQ(rc, LDAP_DNS_CONF_FILE_ERROR);  // not written yet
    }
    alive = 0;
    // waitpid with WNOHANG returns 0 while a child runs, its pid once when it has ended, and -1
    // after that. Only 0 counts as alive, so the total is built anew each round and reaches 0 when
    // all have been reaped.
    for (pid_t p : pids) alive += waitpid(p, nullptr, WNOHANG) == 0;
  }
  for (pid_t p : pids) {
    int status = 0;
    waitpid(p, &status, 0);
  }
  // Without at least one successful read the checks in the loop would never have run and the test
  // would prove nothing.
  EXPECT_GT(reads, 0);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);  // no temporary left
}

TEST(ServerCache, LocationFromTheCacheOnly) {
  TempDir dir;
  std::string path = dir.File("servers.conf");
  // The lines differ in one respect each: h1 comes first but has the worse priority, h0 has a
  // suffix below org1, h2 is in upper case with another suffix, h3 has the label "net" in its
  // service, and h4 belongs to the second domain.
  Write(path,
        "0\n"
        "ldap d1 h1 1 0 389 0 1 \"o=org1,c=us\"\n"
        "ldap d1 h0 0 0 1389 0 2 \"ou=x,o=org1,c=us\"\n"
        "LDAP D1 h2 0 0 389 0 1 \"o=other,c=us\"\n"
        "ldap.net d1 h3 0 0 389\n"
        "ldap d2 h4 0 0 389 0 0 \"o=org1,c=us\"\n");
  // Domain order outranks priority: with d1 and d2, h4 (priority 0) still follows h1 (priority 1).
  // Within d1, h0 and h2 precede h1. h3 appears only when its label is asked for, and then alone.
  // Source 1 reads just the cache; source 0 tries it before DNS.
  struct Case {
    const char* what;
    LocateRequest req;
    int rc;
    std::vector<std::string> hosts;
  } cases[] = {
      {"suffix filter, both domains",
       LocateRequest().Source(1).Cache(path).Domains({"d1", "d2"}).Filter("o=org1,c=us"),
       0,
       {"h0", "h1", "h4"}},
      {"no filter", LocateRequest().Source(1).Cache(path).Domains({"d1"}), 0, {"h0", "h2", "h1"}},
      {"network label",
       LocateRequest().Source(1).Cache(path).Domains({"d1"}).Network("net"),
       0,
       {"h3"}},
      {"no matching line",
       LocateRequest().Source(1).Cache(path).Domains({"d3"}),
       LDAP_DNS_SERVERS_FOUND,
       {}},
      {"absent file",
       LocateRequest().Source(1).Cache(dir.File("none.conf")).Domains({"d1"}),
       LDAP_DNS_CONF_FILE_ERROR,
       {}},
      {"cache first, then DNS: found in the cache",
       LocateRequest().Source(0).Cache(path).Domains({"d2"}).Servers({"127.0.0.1"}),
       0,
       {"h4"}},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.what);
    ServerList list;
    EXPECT_EQ(c.req.Locate(&list), c.rc);
    // Equal priorities with weight 0 keep their file order.
    EXPECT_EQ(Hosts(list.get()), c.hosts);
  }
  // The expired file with the cache only: 137.
  Write(path, "5\nldap d1 h1\n");
  ServerList list;
  EXPECT_EQ(LocateRequest().Source(1).Cache(path).Domains({"d1"}).Locate(&list),
            LDAP_DNS_CONF_FILE_ERROR);
  // Without a place to put the list the call is refused, and a null request does not change that.
  EXPECT_EQ(ldap_server_locate(nullptr, nullptr), LDAP_PARAM_ERROR);
}

// ---- Saved user information ---------------------------------------------------

using UBytes = std::vector<uint8_t>;

// One record; entries as {present, value}; `old_layout` puts 4 bytes before
// every length.
UBytes Record(const std::string& user, std::vector<std::pair<bool, std::string>> entries,
              bool old_layout = false, int presence_override = -1) {
  // Builds the user's name behind a one-byte length, then for each entry a presence byte and, if
  // present, a four-byte length and the value. User "me" with "net1" starts 2 'm' 'e' 1 0 0 0 4
  // 'n' 'e' 't' '1'. Names are limited to 255 bytes by that first byte.
  UBytes out;
  out.push_back(static_cast<uint8_t>(user.size()));
  out.insert(out.end(), user.begin(), user.end());
  for (auto& [present, value] : entries) {
    // The override changes only the byte written; `present` still decides whether a value follows.
    // A record made with 2 is thus well formed apart from its presence bytes.
    out.push_back(presence_override >= 0 ? static_cast<uint8_t>(presence_override) : present);
    if (!present) continue;
    // The filler is not zero, so a reader that took it for the length would get a huge number and
    // fail instead of passing by luck.
    if (old_layout) out.insert(out.end(), {0xde, 0xad, 0xbe, 0xef});
    uint32_t n = static_cast<uint32_t>(value.size());
    // The length is written high byte first whatever the machine's own byte order: 65536 becomes 0
    // 1 0 0, the bytes used in the oversized case below.
    out.insert(out.end(), {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16),
                           static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    out.insert(out.end(), value.begin(), value.end());
  }
  return out;
}

UBytes Join(std::initializer_list<UBytes> parts) {
  UBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

TEST(UserInfo, Layouts) {
  // The entries lie in the order network domain, text, opaque value, but are asked for as kinds 3,
  // 1 and 2. The kind is not the position in the record.
  const UBytes mine =
      Record("me", {{true, "net1"}, {true, "text"}, {true, std::string("\0\1x", 3)}});
  // The search stops at the first record whose name matches in full. If the entry is absent there,
  // a later record of the same user is not consulted. Not finding something is
  // LDAP_NO_SUCH_OBJECT, while damaged data is LDAP_INVALID_SYNTAX; an empty value that is present
  // counts as found.
  struct Case {
    const char* what;
    UBytes data;
    int kind;
    int rc;
    std::string value;
  } cases[] = {
      {"network domain", mine, 3, 0, "net1"},
      {"text", mine, 1, 0, "text"},
      {"opaque as stored", mine, 2, 0, std::string("\0\1x", 3)},
      {"earlier layout", Record("me", {{true, "net2"}, {false, ""}, {true, "zz"}}, true), 3, 0,
       "net2"},
      {"earlier layout, opaque", Record("me", {{true, "net2"}, {false, ""}, {true, "zz"}}, true), 2,
       0, "zz"},
      {"other user only", Record("you", {{true, "n"}, {true, "t"}, {true, "o"}}), 3,
       LDAP_NO_SUCH_OBJECT, ""},
      {"after another user",
       Join({Record("you", {{true, "n"}, {false, ""}, {false, ""}}),
             Record("me", {{true, "mine"}, {false, ""}, {false, ""}})}),
       3, 0, "mine"},
      {"the first record decides",
       Join({Record("me", {{false, ""}, {true, "t"}, {false, ""}}),
             Record("me", {{true, "later"}, {false, ""}, {false, ""}})}),
       3, LDAP_NO_SUCH_OBJECT, ""},
      {"a name that only starts the same", Record("mee", {{true, "n"}, {false, ""}, {false, ""}}),
       3, LDAP_NO_SUCH_OBJECT, ""},
      {"absent entry", Record("me", {{false, ""}, {true, "t"}, {false, ""}}), 3,
       LDAP_NO_SUCH_OBJECT, ""},
      {"zero-length value", Record("me", {{true, ""}, {false, ""}, {false, ""}}), 3, 0, ""},
      {"empty file", {}, 3, LDAP_NO_SUCH_OBJECT, ""},
      {"presence byte 2", Record("me", {{true, "n"}, {false, ""}, {false, ""}}, false, 2), 3,
       LDAP_INVALID_SYNTAX, ""},
      {"length of 65536", Join({{2, 'm', 'e', 1, 0, 1, 0, 0}, UBytes(65536, 'x'), {0, 0}}), 3,
       LDAP_INVALID_SYNTAX, ""},
      {"short read", UBytes(mine.begin(), mine.end() - 1), 3, LDAP_INVALID_SYNTAX, ""},
      {"name longer than the file", {9, 'm', 'e'}, 3, LDAP_INVALID_SYNTAX, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Starts as a non-null dummy so that a failing parse which leaves the output untouched is
    // noticed; it has to be set to null.
    char* value = reinterpret_cast<char*>(1);
    int len = -1;
    EXPECT_EQ(ldap_user_info_parse(c.data.data(), c.data.size(), "me", c.kind, &value, &len), c.rc);
    if (c.rc == 0) {
      ASSERT_NE(value, nullptr);
      // Compared by length because a value may contain NUL bytes: the opaque one starts with a NUL
      // and is 3 bytes long.
      EXPECT_EQ(std::string(value, static_cast<size_t>(len)), c.value);
      // A terminating NUL follows the value without being counted in len, so text values can be
      // used as C strings. This holds for the zero-length value too.
      EXPECT_EQ(value[len], '\0');
    } else {
      EXPECT_EQ(value, nullptr);
    }
    free(value);
  }
  EXPECT_EQ(ldap_user_info_parse(mine.data(), mine.size(), "me", 3, nullptr, nullptr),
            LDAP_PARAM_ERROR);
}

TEST(UserInfo, ReadsTheCurrentUsersFile) {
  TempDir dir;
  struct passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  // Another user's record comes first, so the reader has to skip it by its lengths. The caller
  // passes no name: user_info_read must find the current user by itself.
  UBytes data = Join({Record("someone", {{true, "x"}, {false, ""}, {false, ""}}),
                      Record(pw->pw_name, {{true, "corp"}, {true, "t"}, {false, ""}})});
  std::string path = dir.File("ldap_user_info");
  Write(path, std::string(data.begin(), data.end()));
  char* value = nullptr;
  int len = 0;
  ASSERT_EQ(user_info_read(path.c_str(), 3, &value, &len), 0);
  EXPECT_STREQ(value, "corp");
  EXPECT_EQ(len, 4);
  free(value);
  EXPECT_EQ(user_info_read(dir.File("none").c_str(), 3, &value, &len), LDAP_NO_SUCH_OBJECT);
  EXPECT_EQ(value, nullptr);
  EXPECT_EQ(user_info_read(path.c_str(), 3, nullptr, &len), LDAP_PARAM_ERROR);
  // The opaque entry is absent from this record. The length pointer may be null, unlike the value
  // pointer just above.
  EXPECT_EQ(user_info_read(path.c_str(), 2, &value, nullptr), LDAP_NO_SUCH_OBJECT);
}

// ---- Memory running out ---------------------------------------------------------

// Fails the first, second, ... allocation of `call` until it succeeds;
// every failure must be 90 with nothing handed out (leaks show under ASan).
template <typename Call>
int SweepAllocations(Call call) {
  // Returns the first n at which the call succeeds, one more than the number of allocations it
  // makes. A result of 1 would mean that no failure was ever injected, which is why callers ask
  // for more than 1. The upper bound ends the loop if success never comes.
  int n = 1;
  for (; n < 10000; ++n) {
    ldap_alloc_fail_after_for_testing(n);
    int rc = call();
    // Reset before anything else runs, so a count that was not used up cannot hit an allocation
    // outside the call.
    ldap_alloc_fail_after_for_testing(0);
    if (rc == 0) break;
    EXPECT_EQ(rc, LDAP_NO_MEMORY) << "allocation " << n;
    // Any other code ends the sweep, otherwise the same mistake could be reported for thousands of
    // rounds.
    if (rc != LDAP_NO_MEMORY) break;
  }
  return n;
}

TEST(LocateAllocations, EveryFailureGivesNoMemory) {
  TempDir dir;
  std::string path = dir.File("servers.conf");
  // One line has all its strings and the other stops early, so failures strike both at optional
  // strings and between two entries, when part of the list already exists.
  std::string text = "0\nldap d1 h1 0 0 389 0 1 \"o=a\" \"v\" \"i\"\nldap d1 h2 1 5\n";
  Write(path, text);
  EXPECT_GT(SweepAllocations([&] {
              ServerInfoEntry* list = nullptr;
              int rc = ldap_server_cache_parse(text.data(), text.size(), 0, &list);
              EXPECT_TRUE(rc == 0 || list == nullptr);
              ldap_server_free_list(list);
              return rc;
            }),
            1);
  EXPECT_GT(SweepAllocations([&] {
              ServerList list;
              int rc = LocateRequest().Source(1).Cache(path).Domains({"d1", "d2"}).Locate(&list);
              EXPECT_TRUE(rc == 0 || list == nullptr);
              return rc;
            }),
            1);
  std::string resolv = "nameserver 1.2.3.4\nnameserver ::1\nsearch a b c\n";
  EXPECT_GT(SweepAllocations([&] {
              LDAPResolvConf conf{};
              int rc = ldap_dns_parse_resolv_conf(resolv.data(), resolv.size(), &conf);
              // Freed after failed parses too, so a partly filled structure must be acceptable to
              // the free function; conf starts zeroed for the same reason.
              ldap_dns_free_resolv_conf(&conf);
              return rc;
            }),
            1);
  UBytes info = Record("me", {{true, "net"}, {false, ""}, {false, ""}});
  // Exactly 2: the parser makes a single allocation, the value it returns, so the first round
  // fails and the second succeeds. An added allocation in the parser would change this number.
  EXPECT_EQ(SweepAllocations([&] {
              char* v = nullptr;
              int rc = ldap_user_info_parse(info.data(), info.size(), "me", 3, &v, nullptr);
              free(v);
              return rc;
            }),
            2);
}

}  // namespace
}  // namespace quarn::test
