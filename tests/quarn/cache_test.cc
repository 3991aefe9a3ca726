// The retrieval cache through the manager: what it serves without asking
// the directory, what it never serves, its bound, and its disk folder.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "cachefile.h"
#include "crlcache.h"
#include "ldapdirmanager.h"
#include "plugin_test_util.h"
#include "pluginsettings.h"
#include "tests/support/refusing_port.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

namespace fs = std::filesystem;
using Der = std::vector<uint8_t>;

VORASNx500Name Name(const char* dn) { return VORASNx500Name(VORString(dn)); }

// With no DN and password the record is anonymous. The tests below pin two values of `policy`:
// with 0 a failed retrieval throws VORDIRException, with 2 it returns an empty container.
VORDIRConnectInfo::LDAP Record(const std::string& host, int port, int policy = 0,
                               const std::string& dn = "", const std::string& password = "") {
  return VORDIRConnectInfo::LDAP(VORString(host), port, VORString(dn), BufferOf(password), 1,
                                 policy, VORString(""));
}

// Copies the encodings out, so the result compares byte for byte with the DER files of the PKI and
// may outlive the container.
std::vector<Der> Ders(const VORASNCRLContainer& c) {
  std::vector<Der> out;
  for (std::size_t i = 0; i < c.size(); ++i) out.push_back(DerOf(*c.at(i)));
  return out;
}

// Seconds from now to the issuing CA's CRL's nextUpdate.
long long UntilNextUpdate() {
  VORASNCertificateList crl(0);
  Der der = Pki().Read("issuing-crl.der");
  VORASNUtility::setDEREncoding(VORASNCBuffer(der.data(), der.size()), crl);
  // Measured from the real clock, not the shifted cache clock. The result can therefore be used
  // directly as a cache clock offset: adding 1 puts the cache one second past nextUpdate.
  return parseHostTime(crl.getNextUpdate().str()) - static_cast<long long>(time(nullptr));
}

// Starts each test with an empty cache and known settings. The cache, its clock offset and the
// settings are reached through process-wide calls, so whatever a test changes must be undone in
// TearDown or it would leak into the next one.
class Cache : public ::testing::Test {
 protected:
  void SetUp() override {
    PluginSettings s;  // the defaults: memory on, no folder
    Use(s);
  }
  void TearDown() override {
    setCacheClockOffsetForTesting(0);
    RetrievalCache::instance().clear();
    reloadPluginSettings();
  }
  // Empties the cache as well as changing the settings. A test that must keep its entries across a
  // change calls setPluginSettingsForTesting directly, as the eviction test does.
  void Use(const PluginSettings& s) {
    setPluginSettingsForTesting(s);
    RetrievalCache::instance().clear();
  }
  // Searches this process sent since the capture began.
  int Searches() const {
    // A running total: tests compare it with the sum of all searches so far, unless they call
    // trace_.Clear() in between. rfind at position 0 is a prefix test, and each match adds 1.
    int n = 0;
    for (const std::string& t : trace_.Texts(0x100, 0x80000000UL)) {
      n += t.rfind("LDAPClient::search", 0) == 0;
    }
    return n;
  }
  // The caller owns what getCRLs returns. The temporary unique_ptr frees it at the end of the
  // statement, after Ders has copied the encodings. An exception from the retrieval passes through
  // to the test.
  std::vector<Der> Crls(LDAPDIRManager& m, const char* dn = pki::kIssuingCaDn) {
    return Ders(*std::unique_ptr<VORASNCRLContainer>(m.getCRLs(Name(dn))));
  }
  HostTraceCapture trace_;
  Slapd& server_ = Slapd::Shared();
};

TEST_F(Cache, ASecondRetrievalOfAnyManagerIsServedWithoutASearch) {
  LDAPDIRManager a(Record(server_.host(), server_.port()));
  LDAPDIRManager b(Record(server_.host(), server_.port()));
  const std::vector<Der> want = {Pki().Read("issuing-crl.der")};
  EXPECT_EQ(Crls(a), want);
  EXPECT_EQ(Crls(b), want);
  EXPECT_EQ(Crls(a), want);
  EXPECT_EQ(Searches(), 1);
  // By URL too, keyed by the URL.
  std::string url = server_.url() +
                    "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?"
                    "certificateRevocationList;binary";
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(Ders(*std::unique_ptr<VORASNCRLContainer>(b.getViaURI(VORString(url)))), want);
  }
  EXPECT_EQ(Searches(), 2);
  // Six retrievals were made, three by name and three by URL. The first of each kind misses and
  // the other four hit, although both kinds lead to the same list.
  CacheStats stats = RetrievalCache::instance().stats();
  EXPECT_EQ(stats.misses, 2u);
  EXPECT_EQ(stats.hits, 4u);
}

TEST_F(Cache, OtherRetrievalsAreOtherKeys) {
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  Crls(m);
  std::unique_ptr<VORASNCRLContainer>(m.getARLs(Name(pki::kIssuingCaDn)));
  Crls(m, pki::kRootCaDn);
  LDAPDIRManager bound(
      Record(server_.host(), server_.port(), 0, server_.root_dn(), server_.root_pw()));
  Crls(bound);
  // One search each for the issuing CA's CRL, its ARL, the root's CRL, and the issuing CA's CRL
  // again under another identity. The last differs from the first in DN and password alone, so the
  // login is part of what separates entries.
  EXPECT_EQ(Searches(), 4);
  // Certificates are not cached unless asked for.
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<VORASNCertificateContainer>(m.getCACertificates(Name(pki::kIssuingCaDn)));
  }
  EXPECT_EQ(Searches(), 6);
  PluginSettings s;
  s.cache_certs = true;
  // This also drops the lists cached above, which does no harm here: the two certificate
  // retrievals that follow share one search, 6 + 1 = 7.
  Use(s);
  for (int i = 0; i < 2; ++i) {
    std::unique_ptr<VORASNCertificateContainer>(m.getCACertificates(Name(pki::kIssuingCaDn)));
  }
  EXPECT_EQ(Searches(), 7);
}

TEST_F(Cache, NothingPastItsNextUpdateIsServedOrKept) {
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  Crls(m);
  // The maximum age passes: fetched again.
  setCacheClockOffsetForTesting(3601);
  Crls(m);
  EXPECT_EQ(Searches(), 2);
  // Past the list's nextUpdate: refused, fetched again, and a list already
  // past its nextUpdate is not kept either.
  setCacheClockOffsetForTesting(UntilNextUpdate() + 1);
  // The manager still hands out the expired list that the directory returns; expiry keeps it out
  // of the cache, not from the caller. Both calls therefore search, 2 + 2 = 4, and the first one
  // also refuses the entry stored at the earlier offset.
  EXPECT_EQ(Crls(m).size(), 1u);
  EXPECT_EQ(Crls(m).size(), 1u);
  EXPECT_EQ(Searches(), 4);
  EXPECT_GE(RetrievalCache::instance().stats().stale_refusals, 1u);
  bool said = false;
  for (const std::string& d : trace_.Diagnostics()) {
    said |= d.find("cache keeps no list past its nextUpdate") != std::string::npos;
  }
  EXPECT_TRUE(said);
}

TEST_F(Cache, NegativeEntriesLastTheirTimeToLive) {
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  // Nothing found: the entry has no lists.
  for (int i = 0; i < 3; ++i) EXPECT_TRUE(Crls(m, pki::kAliceDn).empty());
  EXPECT_EQ(Searches(), 1);
  // 31 seconds is far below the 3601 used above for the maximum age, so an empty result expires by
  // its own, shorter limit.
  setCacheClockOffsetForTesting(31);
  Crls(m, pki::kAliceDn);
  EXPECT_EQ(Searches(), 2);

  // A server that is down: the failure is replayed through each manager's
  // own error policy without a new attempt.
  RefusingPort down;
  LDAPDIRManager strict(Record("127.0.0.1", down.port(), 0));
  LDAPDIRManager lenient(Record("127.0.0.1", down.port(), 2));
  // Drops the logins to the working server, so that the count below covers the refusing port
  // alone.
  trace_.Clear();
  for (int i = 0; i < 2; ++i) {
    try {
      Crls(strict);
      ADD_FAILURE() << "no exception";
    } catch (const VORDIRException& e) {
      EXPECT_EQ(e.getError(), 576002);
    }
    EXPECT_TRUE(Crls(lenient).empty());
  }
  std::vector<std::string> entries = trace_.Texts(0x100, 0x80000000UL);
  // Four retrievals through two managers make one login attempt. The managers differ only in error
  // policy, so the remembered failure is shared between them and turned into an exception or an
  // empty result for each. The comparison is with the whole text "login", not a prefix.
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "login"), 1);
}

TEST_F(Cache, WithoutNegativeEntriesAFailureLeavesTheRestAlone) {
  PluginSettings s;
  // Zero turns the remembering of failures off, so each of the two strict retrievals below tries
  // to log in again. With the one login of `m` that makes 3.
  s.cache_negative_ttl = 0;
  Use(s);
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  Crls(m);
  RefusingPort down;
  LDAPDIRManager strict(Record("127.0.0.1", down.port(), 0));
  for (int i = 0; i < 2; ++i) EXPECT_THROW(Crls(strict), VORDIRException);
  std::vector<std::string> entries = trace_.Texts(0x100, 0x80000000UL);
  EXPECT_EQ(std::count(entries.begin(), entries.end(), "login"), 3);
  Crls(m);
  EXPECT_EQ(Searches(), 1);
  // The one entry is the good list; neither failure added anything or displaced it.
  EXPECT_EQ(RetrievalCache::instance().stats().entries, 1u);
}

TEST_F(Cache, ListsPastTheirAgeServeWhileEveryServerIsDownNeverPastTheGrace) {
  // A server of its own, because the test stops and restarts it and the shared one serves other
  // tests. Policy 2 makes a list that is not served show up as an empty result instead of an
  // exception.
  Slapd own;
  ASSERT_TRUE(own.Start());
  PluginSettings s;
  s.cache_stale_grace = 3600;
  Use(s);
  LDAPDIRManager m(Record(own.host(), own.port(), 2));
  const std::vector<Der> want = {Pki().Read("issuing-crl.der")};
  EXPECT_EQ(Crls(m), want);
  own.Stop();
  // The offsets are worked out once, before the loop. Time spent restarting the server moves the
  // clock further forward, which the 1800 seconds left of the grace absorb and which cannot bring
  // the last row back inside it.
  struct Row {
    long long offset;
    bool served;
  } rows[] = {
      {3601, true},                       // past the maximum age
      {UntilNextUpdate() + 1800, true},   // past nextUpdate, inside the grace
      {UntilNextUpdate() + 3601, false},  // past the grace
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.offset);
    RetrievalCache::instance().clear();
    Use(s);
    // The clock must be back at the present before the refill: at an offset past nextUpdate the
    // fetched list would not be kept, and the row would have nothing to serve. The manager keeps
    // its host and port, so the server has to return on the same port.
    setCacheClockOffsetForTesting(0);
    if (!own.running()) {
      ASSERT_TRUE(own.Start());
    }
    EXPECT_EQ(Crls(m), want);
    own.Stop();
    setCacheClockOffsetForTesting(row.offset);
    trace_.Clear();
    EXPECT_EQ(Crls(m).size(), row.served ? 1u : 0u);
    bool said = false;
    for (const std::string& d : trace_.Diagnostics()) {
      said |= d.find("while every server is down") != std::string::npos;
    }
    EXPECT_EQ(said, row.served);
  }
}

TEST_F(Cache, ARefusedLoginIsNotServedFromTheCache) {
  LDAPDIRManager good(
      Record(server_.host(), server_.port(), 0, server_.root_dn(), server_.root_pw()));
  EXPECT_EQ(Crls(good).size(), 1u);
  // Same DN as `good` but another password, while the list is already cached for the right login.
  // The expected error shows that the cached copy does not stand in for a login.
  LDAPDIRManager wrong(Record(server_.host(), server_.port(), 0, server_.root_dn(), "not it"));
  try {
    Crls(wrong);
    ADD_FAILURE() << "served without a login";
  } catch (const VORDIRException& e) {
    EXPECT_EQ(e.getError(), 576009);
  }
  // Once its login was taken, a manager is served from the cache.
  LDAPDIRManager again(
      Record(server_.host(), server_.port(), 0, server_.root_dn(), server_.root_pw()));
  // Logs in without searching, so the search total stays at the one sent by `good`.
  EXPECT_TRUE(again.validateConnection());
  EXPECT_EQ(Crls(again).size(), 1u);
  EXPECT_EQ(Searches(), 1);
}

TEST_F(Cache, TheBoundEvictsTheLeastRecentlyUsed) {
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  const std::string arl_url =
      server_.url() +
      "/cn=Quarn%20Root%20CA,ou=PKI,dc=example,dc=com?authorityRevocationList;binary";
  Crls(m, pki::kIssuingCaDn);
  Crls(m, pki::kRootCaDn);
  // Room for these two and little more.
  PluginSettings s;
  // The third entry must need more than the 100 spare bytes, yet fit once the root's list is gone.
  s.cache_max = RetrievalCache::instance().stats().bytes + 100;
  // Not Use(), which would clear the two entries whose order of use is being tested.
  setPluginSettingsForTesting(s);
  Crls(m, pki::kIssuingCaDn);  // used again: the root's is now the older
  std::unique_ptr<VORASNCRLContainer>(m.getViaURI(VORString(arl_url)));  // evicts it
  EXPECT_EQ(Searches(), 3);
  Crls(m, pki::kIssuingCaDn);
  EXPECT_EQ(Searches(), 3);
  Crls(m, pki::kRootCaDn);
  EXPECT_EQ(Searches(), 4);
  CacheStats stats = RetrievalCache::instance().stats();
  EXPECT_GE(stats.evictions, 1u);
  EXPECT_LE(stats.bytes, s.cache_max);
}

// ---- The disk folder -----------------------------------------------------------

class CacheFolderTest : public Cache {
 protected:
  // Replaces the base SetUp rather than calling it, since Use does the same work with a folder
  // set. mkdtemp writes the final name into its argument, hence the array. The "lists" folder
  // inside is left for the cache to create, so its mode can be checked.
  void SetUp() override {
    char tmpl[] = "/tmp/quarn-cache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
    PluginSettings s;
    s.cache_dir = dir_ + "/lists";
    Use(s);
  }
  void TearDown() override {
    // The base goes first, so the settings no longer name the folder when it is deleted.
    Cache::TearDown();
    fs::remove_all(dir_);
  }
  std::string Folder() const { return dir_ + "/lists"; }
  std::vector<std::string> Files() const { return CacheFolder(Folder()).entryFiles(); }
  std::string dir_;
};

TEST_F(CacheFolderTest, EntriesSurviveTheMemoryAndAreOwnerOnly) {
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  Crls(m);
  ASSERT_EQ(Files().size(), 1u);
  struct stat st;
  ASSERT_EQ(stat(Folder().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(stat((Folder() + "/" + Files()[0]).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // The memory forgets; the folder answers.
  RetrievalCache::instance().clear();
  EXPECT_EQ(Crls(m), std::vector<Der>{Pki().Read("issuing-crl.der")});
  EXPECT_EQ(Searches(), 1);
  // Past the list's nextUpdate the file is refused.
  RetrievalCache::instance().clear();
  setCacheClockOffsetForTesting(UntilNextUpdate() + 1);
  Crls(m);
  EXPECT_EQ(Searches(), 2);
}

TEST_F(CacheFolderTest, DamagedOrForeignFilesAreIgnoredAndReplaced) {
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  Crls(m);
  ASSERT_EQ(Files().size(), 1u);
  const std::string path = Folder() + "/" + Files()[0];
  std::string good;
  {
    std::ifstream in(path, std::ios::binary);
    good.assign(std::istreambuf_iterator<char>(in), {});
  }
  CacheFileContents foreign;
  ASSERT_TRUE(
      parseCacheFile(reinterpret_cast<const unsigned char*>(good.data()), good.size(), &foreign));
  // Still a well-formed file, but its key no longer matches the one its file name was made for.
  foreign.key += "x";
  struct Row {
    const char* what;
    std::string bytes;
  } rows[] = {
      {"cut short", good.substr(0, good.size() - 10)},
      {"a byte more", good + "x"},
      {"another key's entry", encodeCacheFile(foreign)},
      {"not DER inside",
       [&] {
         CacheFileContents c = foreign;
         // Takes the added "x" off again, so the key is right and the contents are the only thing
         // wrong.
         c.key.pop_back();
         c.ders = {"\x30\x03zzz"};
         return encodeCacheFile(c);
       }()},
      {"empty", ""},
  };
  int searches = Searches();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out << row.bytes;
    }
    // Without this the list would come from memory and the damaged file would never be read.
    RetrievalCache::instance().clear();
    EXPECT_EQ(Crls(m), std::vector<Der>{Pki().Read("issuing-crl.der")});
    EXPECT_EQ(Searches(), ++searches);
    // Replaced by a good entry.
    CacheFileContents now;
    EXPECT_TRUE(CacheFolder(Folder()).readFile(Files()[0], &now));
  }
}

TEST_F(CacheFolderTest, AFolderOrFileOthersCanWriteIsRefused) {
  LDAPDIRManager m(Record(server_.host(), server_.port()));
  ASSERT_EQ(mkdir(Folder().c_str(), 0700), 0);
  // The mode given to mkdir is cut by the umask, so the write bits for others need a separate
  // chmod.
  ASSERT_EQ(chmod(Folder().c_str(), 0777), 0);
  Crls(m);
  EXPECT_TRUE(Files().empty());
  bool said = false;
  for (const std::string& d : trace_.Diagnostics()) said |= d.find("not used") != std::string::npos;
  EXPECT_TRUE(said);

  ASSERT_EQ(chmod(Folder().c_str(), 0700), 0);
  // A list still in memory would be served without a new fetch, and no file would be written to
  // the folder that is now accepted.
  RetrievalCache::instance().clear();
  Crls(m);
  ASSERT_EQ(Files().size(), 1u);
  ASSERT_EQ(chmod((Folder() + "/" + Files()[0]).c_str(), 0666), 0);
  RetrievalCache::instance().clear();
  int searches = Searches();
  Crls(m);
  EXPECT_EQ(Searches(), searches + 1) << "a file others may write was read";
}

}  // namespace
}  // namespace quarn::test
