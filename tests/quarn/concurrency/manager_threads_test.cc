// Separate managers are independent: several threads, each with its own
// manager from the plug-in's entry, retrieve at the same time.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "tests/quarn/plugin_test_util.h"
#include "tests/support/slapd_fixture.h"
#include "vorhost.h"

namespace quarn::test {
namespace {

// Starts four threads against one shared server, each building its own manager from the one loaded
// plug-in and running five rounds of list and certificate retrieval. Threads report only through
// an atomic counter, which is compared once after all have been joined.
TEST(ManagerThreads, IndependentManagersRetrieveInParallel) {
  Slapd& server = Slapd::Shared();
  PluginLibrary plugin;
  ASSERT_TRUE(plugin.loaded());
  const std::vector<uint8_t> crl = Pki().Read("issuing-crl.der");
  const std::string url =
      server.url() +
      "/cn=Quarn%20Issuing%20CA,ou=PKI,dc=example,dc=com?certificateRevocationList;binary";
  constexpr int kThreads = 4;
  constexpr int kRounds = 5;
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    // The locals are captured by reference, which holds because the joins come before they go out
    // of scope; t is copied because the loop changes it.
    threads.emplace_back([&, t] {
      VORDIRConnectInfo::LDAP record(VORString(server.host()), server.port(), VORString(""),
                                     VORBuffer(), 1, 0, VORString(""));
      std::unique_ptr<VORDIRManager> m = plugin.Make(record);
      VORASNx500Name issuer{VORString(pki::kIssuingCaDn)};
      for (int r = 0; r < kRounds; ++r) {
        // Even threads ask by issuer name and odd ones by URL; both must yield the same single
        // list.
        std::unique_ptr<VORASNCRLContainer> lists(t % 2 == 0 ? m->getCRLs(issuer)
                                                             : m->getViaURI(VORString(url)));
        std::unique_ptr<VORASNCertificateContainer> users(m->getUserCertificates(issuer));
        if (lists->size() == 1 && DerOf(*lists->at(0)) == crl && users->size() == 4) ++good;
        if (r == kRounds - 1 && m->validateConnection()) ++good;
      }
    });
  }
  for (std::thread& th : threads) th.join();
  // Five good rounds and one final connection check per thread give 4 * (5 + 1) = 24.
  EXPECT_EQ(good.load(), kThreads * (kRounds + 1));
}

}  // namespace
}  // namespace quarn::test
