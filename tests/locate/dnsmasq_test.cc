// Location against Debian's dnsmasq serving SRV, TXT and CNAME records.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "src/libraries/liblocate/ldapdns.h"
#include "tests/locate/locate_test_util.h"
#include "tests/support/dns_fixture.h"

namespace quarn::test {
namespace {

// Starts one dnsmasq for the whole suite and checks what location makes of its records, from the
// SRV, TXT or CNAME answer to the ordered host list. The tests share the static server and the
// skip reason: when the server can't start, SetUp turns that reason into a skip before a test body
// runs. Requests come from Req, which points them at this server, and tests add a filter or
// transport.
class LocateDnsmasq : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = new Dnsmasq();
    if (!server_->Start({
            "srv-host=_ldap._tcp.example.test,ldap1.example.test,389,0,60",
            "srv-host=_ldap._tcp.example.test,ldap2.example.test,1389,0,40",
            "srv-host=_ldap._tcp.example.test,backup.example.test,389,10,0",
            "txt-record=ldap1.example.test,\"service:ldap://ldap1.example.test/o=org1,c=us\","
            "\"ldaptype:master\",\"ldapvendor:Quarn\"",
            "txt-record=ldap2.example.test,\"service:ldaps://ldap2.example.test/ou=x,o=org1,c=us\"",
            "txt-record=backup.example.test,\"service:ldap://backup.example.test/o=other,c=us\"",
            // TXT service records in both forms.
            "txt-record=ldap.tcp.txt.test,\"5 1 3389 t1\"",
            "txt-record=ldap.tcp.txt.test,\"0\",\"2\",\"389\",\"t2.elsewhere.test.\"",
            "cname=ldap.tcp.alias.test,real.alias.test",
            "txt-record=real.alias.test,\"ldapinfo:the real one\"",
        })) {
      skip_ = server_->Error();
    }
  }
  static void TearDownTestSuite() {
    delete server_;
    server_ = nullptr;
  }
  void SetUp() override {
    if (!skip_.empty()) GTEST_SKIP() << skip_;
  }

  LocateRequest Req(const std::string& domain) {
    LocateRequest r;
    r.Source(LDAP_LOCATE_DNS_ONLY).Domains({domain}).Servers({server_->address()}).Timeout(2);
    return r;
  }

  static Dnsmasq* server_;
  static std::string skip_;
};
Dnsmasq* LocateDnsmasq::server_ = nullptr;
std::string LocateDnsmasq::skip_;

TEST_F(LocateDnsmasq, SrvPrioritiesWeightsAndHostAttributes) {
  for (int type : {LDAP_LOCATE_UDP_THEN_TCP, LDAP_LOCATE_UDP_ONLY, LDAP_LOCATE_TCP_ONLY}) {
    SCOPED_TRACE(type);
    ServerList list;
    ASSERT_EQ(Req("example.test").Type(type).Locate(&list), 0);
    std::vector<std::string> hosts = Hosts(list.get());
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[2], "backup.example.test");  // priority 10 last
    const ServerInfoEntry* e = list.get();
    // ldap1 and ldap2 share priority 0, so the weighted draw decides their order and the loop
    // finds them by name.
    for (; e != nullptr; e = e->next) {
      std::string h = e->host;
      EXPECT_STREQ(e->domain, "example.test");
      if (h == "ldap1.example.test") {
        EXPECT_EQ(e->port, 389);
        EXPECT_EQ(e->sec_flag, 1);
        EXPECT_EQ(e->replica, 1);
        EXPECT_STREQ(e->suffix, "o=org1,c=us");
        EXPECT_STREQ(e->vendor, "Quarn");
      } else if (h == "ldap2.example.test") {
        EXPECT_EQ(e->port, 1389);  // the SRV port stays
        EXPECT_EQ(e->sec_flag, 2);
        EXPECT_EQ(e->weight, 40);
      }
    }
  }
}

// A filter matches the trailing components of a host's suffix, so o=org1,c=us takes ldap1 and also
// ldap2 with ou=x,o=org1,c=us. A filter that leaves no host and a domain without records end in
// the same code.
TEST_F(LocateDnsmasq, SuffixFilter) {
  ServerList list;
  ASSERT_EQ(Req("example.test").Filter("o=org1,c=us").Locate(&list), 0);
  std::vector<std::string> hosts = Hosts(list.get());
  std::sort(hosts.begin(), hosts.end());
  EXPECT_EQ(hosts, (std::vector<std::string>{"ldap1.example.test", "ldap2.example.test"}));
  ASSERT_EQ(Req("example.test").Filter("o=other,c=us").Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"backup.example.test"}));
  EXPECT_EQ(Req("example.test").Filter("o=none").Locate(&list), LDAP_DNS_SERVERS_FOUND);
  EXPECT_EQ(Req("nowhere.test").Locate(&list), LDAP_DNS_SERVERS_FOUND);
}

TEST_F(LocateDnsmasq, TxtAndCnameRecords) {
  ServerList list;
  ASSERT_EQ(Req("txt.test").Locate(&list), 0);
  // t2 comes first with priority 0 against 5. The bare name t1 gets the domain added, while the
  // final dot of t2.elsewhere.test. is dropped.
  EXPECT_EQ(HostPorts(list.get()),
            (std::vector<std::string>{"t2.elsewhere.test:389", "t1.txt.test:3389"}));
  ASSERT_EQ(Req("alias.test").Type(LDAP_LOCATE_TCP_ONLY).Locate(&list), 0);
  // A CNAME carries no port, so the entry ends up with 389; its info comes from the TXT record
  // under the real name.
  EXPECT_EQ(HostPorts(list.get()), (std::vector<std::string>{"real.alias.test:389"}));
  EXPECT_STREQ(list->info, "the real one");
}

TEST_F(LocateDnsmasq, WeightedOrderFollowsTheSeed) {
  // Weights 60/40 at priority 0: over many seeds ldap1 comes first in
  // about six of ten.
  int first = 0;
  const int kRuns = 60;
  for (int i = 0; i < kRuns; ++i) {
    ldap_dns_set_seed_for_testing(1, static_cast<unsigned>(i) * 7919u + 1);
    ServerList list;
    ASSERT_EQ(Req("example.test").Type(LDAP_LOCATE_UDP_ONLY).Locate(&list), 0);
    first += std::string(list->host) == "ldap1.example.test";
  }
  ldap_dns_set_seed_for_testing(0, 0);
  // The bounds are 21 and 51, so 22 to 50 first places pass around the expected 36.
  EXPECT_GT(first, kRuns * 35 / 100);
  EXPECT_LT(first, kRuns * 85 / 100);
}

TEST_F(LocateDnsmasq, HostListForLdapInit) {
  ServerList unused;
  LocateRequest plain = Req("example.test").Filter("o=org1,c=us");
  // The second argument picks the kind of host: 0 returns the one with sec_flag 1, and 1 the one
  // with sec_flag 2. The caller frees the string, and no match gives null, not an empty string.
  char* hosts = auto_server_locate(plain.get(), 0);
  ASSERT_NE(hosts, nullptr);
  EXPECT_STREQ(hosts, "ldap1.example.test:389");  // ldap2 is SSL only
  free(hosts);
  hosts = auto_server_locate(plain.get(), 1);
  ASSERT_NE(hosts, nullptr);
  EXPECT_STREQ(hosts, "ldap2.example.test:1389");
  free(hosts);
  LocateRequest none = Req("nowhere.test");
  EXPECT_EQ(auto_server_locate(none.get(), 0), nullptr);
}

}  // namespace
}  // namespace quarn::test
