// The quarn command with the plug-in's disk cache and delta CRLs: a second
// process served from the folder while the directory is down, the folder
// listed and emptied, and delta CRLs marked.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/quarn/command_util.h"
#include "tests/support/base64.h"
#include "tests/support/slapd_fixture.h"

namespace quarn::test {
namespace {

// Each step runs the quarn command afresh and judges it by its exit status and printed text. The
// first test is a chain on one cache folder and one slapd: the folder is filled, the server
// stopped, and each later step relies on what the earlier ones left behind. The second test passes
// no cache folder; it loads one entry with full and delta lists and compares the output with and
// without --delta.
bool Has(const CommandRun& r, const std::string& text) {
  return r.output.find(text) != std::string::npos;
}

class QuarnCache : public ::testing::Test {
 protected:
  void SetUp() override {
    // The commands inherit this variable, and libldap then ignores ldap.conf, .ldaprc and the LDAP
    // variables of the machine.
    setenv("LDAPNOINIT", "1", 1);
    char tmpl[] = "/tmp/quarn-cmdcache-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    // Only the parent exists at this point, so the first run is given a cache path that is not
    // there yet.
    dir_ = std::string(tmpl) + "/cache";
  }
  void TearDown() override {
    std::filesystem::remove_all(std::filesystem::path(dir_).parent_path());
  }
  std::string dir_;
};

TEST_F(QuarnCache, ASecondProcessFindsAFreshListWithoutTheDirectory) {
  Slapd server;
  ASSERT_TRUE(server.Start());
  const std::vector<std::string> crls = {"crls",        "-H", server.url(),
                                         "--cache-dir", dir_, pki::kIssuingCaDn};
  CommandRun first = Quarn(crls);
  ASSERT_EQ(first.status, 0) << first.output;
  EXPECT_TRUE(Has(first, "\n    2002   | ")) << first.output;
  EXPECT_TRUE(Has(first, "\n    2004   | ")) << first.output;
  server.Stop();

  CommandRun second = Quarn(crls);
  EXPECT_EQ(second.status, 0) << second.output;
  // Equality of the whole text means a cached answer may not be worded differently from a fetched
  // one.
  EXPECT_EQ(second.output, first.output);

  CommandRun list = Quarn({"cache", "list", "--cache-dir", dir_});
  ASSERT_EQ(list.status, 0) << list.output;
  // The text "next update: 20" stops after the century, so the check does not depend on the day
  // the test PKI was made.
  for (const char* text :
       {"key:         lists CN=Quarn Issuing CA,OU=PKI,DC=example,DC=com", "1 object(s)",
        "next update: 20", "source:      127.0.0.1", ", anonymous"}) {
    EXPECT_TRUE(Has(list, text)) << text << "\n" << list.output;
  }
  // Without the cache the directory is asked, and it is down.
  std::vector<std::string> uncached = crls;
  // This is the counter-check to the second run: the same arguments, cache folder included, must
  // fail once the cache is ruled out.
  uncached.push_back("--no-cache");
  EXPECT_NE(Quarn(uncached).status, 0);

  CommandRun clear = Quarn({"cache", "clear", "--cache-dir", dir_});
  EXPECT_EQ(clear.status, 0);
  EXPECT_TRUE(Has(clear, "removed 1 entries")) << clear.output;
  // The server is still stopped, so this run can only fail if clearing really took the entry away.
  EXPECT_NE(Quarn(crls).status, 0);
  EXPECT_TRUE(Has(Quarn({"cache", "list", "--cache-dir", dir_}), "holds no entry"));
  EXPECT_EQ(Quarn({"cache", "show", "--cache-dir", dir_}).status, 2);
}

TEST_F(QuarnCache, DeltaCrlsComeAfterTheFullOnesMarked) {
  auto b64 = [](const char* file) {
    std::vector<uint8_t> d = Pki().Read(file);
    return Base64(d.data(), d.size());
  };
  SlapdOptions options;
  // One LDIF record in pieces: the double colon after an attribute name says that its value is
  // base64, which the DER bytes need.
  options.extra_ldif = {
      "dn: cn=Quarn Delta CA,ou=PKI,dc=example,dc=com\n"
      "objectClass: device\nobjectClass: certificationAuthority\nobjectClass: deltaCRL\n"
      "cn: Quarn Delta CA\n"
      "cACertificate;binary:: " +
      b64("issuing-ca.der") +
      "\n"
      "authorityRevocationList;binary:: " +
      b64("issuing-arl.der") +
      "\n"
      "certificateRevocationList;binary:: " +
      b64("issuing-crl.der") +
      "\n"
      "deltaRevocationList;binary:: " +
      b64("issuing-delta-crl.der") + "\n"};
  Slapd server(options);
  ASSERT_TRUE(server.Start());
  const char* dn = "cn=Quarn Delta CA,ou=PKI,dc=example,dc=com";
  CommandRun plain = Quarn({"crls", "-H", server.url(), dn});
  ASSERT_EQ(plain.status, 0) << plain.output;
  EXPECT_FALSE(Has(plain, "Revocation list 2"));
  EXPECT_FALSE(Has(plain, "delta"));

  CommandRun delta = Quarn({"crls", "--delta", "-H", server.url(), dn});
  ASSERT_EQ(delta.status, 0) << delta.output;
  std::size_t full = delta.output.find("Revocation list 1");
  std::size_t second = delta.output.find("Revocation list 2");
  std::size_t mark = delta.output.find("delta of:    CRL number ");
  ASSERT_NE(second, std::string::npos) << delta.output;
  // npos is the largest size_t, so a missing first heading fails here as well.
  EXPECT_LT(full, second);
  EXPECT_GT(mark, second) << "the full CRL is not marked";
  CommandRun json = Quarn({"crls", "--delta", "--format", "json", "-H", server.url(), dn});
  EXPECT_TRUE(Has(json, "\"deltaOf\": \"")) << json.output;
}

}  // namespace
}  // namespace quarn::test
