// Several threads locating at once: every call keeps its state in its own
// context (sockets, identifiers, lists, the cache file it reads).
#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "src/libraries/liblocate/ldapdns.h"
#include "tests/locate/locate_test_util.h"
#include "tests/support/dns_fixture.h"

namespace quarn::test {
namespace {

// Runs 120 lookups from eight threads against one dnsmasq and one cache file, and counts the
// answers that differ from the expected hosts. The server is started and the file written before
// the first thread exists, so the workers share them for reading; the list and the request are
// built anew in each round. The atomic counter is checked after the joins.
TEST(LocateConcurrency, ThreadsLocateAtOnce) {
  Dnsmasq dns;
  if (!dns.Start({"srv-host=_ldap._tcp.a.test,ldap1.a.test,389,0,1",
                  "srv-host=_ldap._tcp.a.test,ldap2.a.test,389,0,3",
                  "txt-record=ldap1.a.test,\"service:ldap://ldap1.a.test/o=a\"",
                  "srv-host=_ldap._tcp.b.test,ldap9.b.test,1389,0,0"}))
    GTEST_SKIP() << dns.Error();
  char cache[] = "/tmp/quarn-locate-cache-XXXXXX";
  int fd = mkstemp(cache);
  ASSERT_GE(fd, 0);
  close(fd);
  {
    std::ofstream out(cache);
    out << "0\nldap c.test h1 0 0 389\nldap c.test h2 1 0 389\n";
  }
  std::atomic<int> failures{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 15; ++i) {
        ServerList list;
        LocateRequest r;
        r.Servers({dns.address()}).Timeout(5).Type(t % 3);
        std::vector<std::string> want;
        // The sum shifts the starting case by thread: thread 0 goes 0, 1, 2 and thread 1 goes 1,
        // 2, 0, so DNS and cache lookups are mixed.
        switch ((t + i) % 3) {
          case 0:
            r.Source(LDAP_LOCATE_DNS_ONLY).Domains({"a.test", "b.test"});
            // Weights 1 and 3 leave the order of the two a.test hosts open, so the count and the
            // third host, from the second domain, are checked.
            if (r.Locate(&list) != 0 || Hosts(list.get()).size() != 3 ||
                Hosts(list.get())[2] != "ldap9.b.test")
              ++failures;
            break;
          case 1:
            r.Source(LDAP_LOCATE_DNS_ONLY).Domains({"a.test"}).Filter("o=a");
            if (r.Locate(&list) != 0 ||
                Hosts(list.get()) != std::vector<std::string>{"ldap1.a.test"})
              ++failures;
            break;
          default:
            r.Source(LDAP_LOCATE_CACHE_ONLY).Cache(cache).Domains({"c.test"});
            if (r.Locate(&list) != 0 || Hosts(list.get()) != std::vector<std::string>{"h1", "h2"})
              ++failures;
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  unlink(cache);
  EXPECT_EQ(failures.load(), 0);
}

}  // namespace
}  // namespace quarn::test
