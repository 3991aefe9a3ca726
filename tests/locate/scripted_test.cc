// Location against a scripted DNS responder: what real servers will not do
// (truncation, foreign and damaged answers, silence, cut connections).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <fstream>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "src/libraries/liblocate/ldapdns.h"
#include "tests/locate/locate_test_util.h"
#include "tests/support/dns_fixture.h"
#include "tests/support/trace_capture.h"

namespace quarn::test {
namespace {

using namespace dns_bytes;

// Answers from a table of (name, type) → records; unknown names get
// NXDOMAIN.  Hooks may replace the answer for one query.
class Zone {
 public:
  // Files the record under query type 255, so a query of type 33 for the same name still gets
  // NXDOMAIN. Pointer(12) makes the owner name a reference to the question, which starts right
  // after the 12-byte DNS header.
  void Srv(const std::string& name, unsigned prio, unsigned weight, unsigned port,
           const std::string& target) {
    Add(name, 255, Rr(Pointer(12), 33, SrvData(prio, weight, port, target)));
  }
  // `type` is the type of the query that gets the record, not of the record, which is 16 in either
  // case. The tests pass 255 for a service name such as ldap.tcp.d1 and 16 for a host such as
  // h1.d1.
  void Txt(const std::string& name, unsigned type, std::vector<std::string> strings) {
    Add(name, type, Rr(Pointer(12), 16, TxtData(strings)));
  }
  // Records of one key add up and are answered in the order they were added. The lock is needed
  // because the responders call Answer() while a test may still be adding records.
  void Add(const std::string& name, unsigned type, DnsBytes rr) {
    std::lock_guard<std::mutex> lock(mu_);
    records_[{name, type}].push_back(std::move(rr));
  }
  // Replaces the default answer to queries of `name` (any type).
  void Hook(const std::string& name, std::function<std::vector<DnsAction>(const DnsQuery&)> h) {
    std::lock_guard<std::mutex> lock(mu_);
    // A second call for the same name replaces the first hook, so a test can change the behaviour
    // between two lookups without restarting the responder.
    hooks_[name] = std::move(h);
  }

  // Copies what it needs under the lock and runs the hook after releasing it. A hook that calls
  // back into the zone would otherwise deadlock, since the mutex is not recursive.
  std::vector<DnsAction> Answer(const DnsQuery& q) {
    std::function<std::vector<DnsAction>(const DnsQuery&)> hook;
    std::vector<DnsBytes> recs;
    {
      std::lock_guard<std::mutex> lock(mu_);
      auto h = hooks_.find(q.name);
      if (h != hooks_.end()) hook = h->second;
      // The lookup is an exact match on name and type; no match leaves recs empty, which Reply()
      // turns into NXDOMAIN.
      auto r = records_.find({q.name, q.type});
      if (r != records_.end()) recs = r->second;
    }
    // A hook wins over the records of its name, whatever the query type.
    if (hook) return hook(q);
    return {Reply(q, recs)};
  }

  static DnsAction Reply(const DnsQuery& q, const std::vector<DnsBytes>& recs,
                         unsigned flags = kAnswerFlags) {
    DnsAction a;
    // Without records the default flags become 0x8183, whose low four bits are response code 3
    // (NXDOMAIN). Flags the caller chose are kept even when recs is empty; the truncation and
    // refusal tests depend on that.
    a.bytes = DnsAnswer(q, recs, recs.empty() && flags == kAnswerFlags ? 0x8183 : flags);
    return a;
  }

 private:
  // Guards both maps below.
  std::mutex mu_;
  std::map<std::pair<std::string, unsigned>, std::vector<DnsBytes>> records_;
  std::map<std::string, std::function<std::vector<DnsAction>(const DnsQuery&)>> hooks_;
};

// Two responders on loopback addresses, each answering from the zone with the same index. Req()
// lists them in that order, so zone 0 is what a lookup meets first and zone 1 shows whether it
// moved on.
class LocateScripted : public ::testing::Test {
 protected:
  void SetUp() override {
    ldap_dns_set_seed_for_testing(1, 12345);
    for (int i = 0; i < 2; ++i) {
      // `i` is captured by value because the loop variable is gone by the time a query arrives;
      // the zone is reached through `this`.
      servers_[i] = std::make_unique<DnsResponder>(
          [this, i](const DnsQuery& q) { return zones_[i].Answer(q); });
      // A skip in SetUp keeps the test body from running, so the tests may use both servers
      // without checking; TearDown still runs.
      if (!servers_[i]->Start()) GTEST_SKIP() << "cannot bind port 53 on loopback (not root)";
    }
  }
  void TearDown() override { ldap_dns_set_seed_for_testing(0, 0); }

  // The request most tests start from: both responders, domain d1 and a short time-out. It reads
  // the addresses anew at each call, so a responder replaced during a test is picked up.
  LocateRequest Req(int first = 0) {
    LocateRequest r;
    r.Source(2).Domains({"d1"}).Timeout(1);
    std::vector<std::string> s;
    for (int i = first; i < 2; ++i) s.push_back(servers_[i]->address());
    r.Servers(s);
    return r;
  }

  // Declared before servers_ so that it is destroyed after them: the responders' callbacks use the
  // zones until they are gone.
  Zone zones_[2];
  std::unique_ptr<DnsResponder> servers_[2];
};

TEST_F(LocateScripted, SrvWithHostAttributes) {
  // Port 0 names no port. The ldaps URL in the host's TXT record has none either, so the entry
  // ends up with 636, while h2.d1 keeps the 1389 of its own record.
  zones_[0].Srv("ldap.tcp.d1", 0, 0, 0, "h1.d1");
  zones_[0].Srv("ldap.tcp.d1", 5, 0, 1389, "h2.d1");
  zones_[0].Txt("h1.d1", 16,
                {"service:ldaps://h1.d1/o=org1", "ldaptype:master", "ldapvendor:V", "ldapinfo:I"});
  ServerList list;
  ASSERT_EQ(Req().Locate(&list), 0);
  ASSERT_EQ(HostPorts(list.get()), (std::vector<std::string>{"h1.d1:636", "h2.d1:1389"}));
  const ServerInfoEntry* e = list.get();
  EXPECT_EQ(e->sec_flag, 2);
  EXPECT_STREQ(e->suffix, "o=org1");
  EXPECT_EQ(e->replica, 1);
  EXPECT_STREQ(e->vendor, "V");
  EXPECT_STREQ(e->info, "I");
  EXPECT_STREQ(e->service, "ldap");
  EXPECT_STREQ(e->domain, "d1");
  EXPECT_EQ(e->next->sec_flag, 0);  // its host TXT query got NXDOMAIN
  // With a filter only the server with the suffix stays.
  ASSERT_EQ(Req().Filter("o=org1").Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h1.d1"}));
  // h1.d1 has another suffix and h2.d1 has none, so the filter empties the list; that gives a code
  // of its own instead of 0.
  EXPECT_EQ(Req().Filter("o=org2").Locate(&list), LDAP_DNS_SERVERS_FOUND);
  // Fresh identifiers: not a counter from 0.
  std::vector<DnsQuery> q = servers_[0]->Queries();
  // Three lookups have run, each with at least one service query.
  ASSERT_GE(q.size(), 3u);
  int small = 0;
  for (const DnsQuery& one : q) small += one.id < 16;
  // Fails only when every identifier is below 16, as a counter from 0 would give for the handful
  // of queries made here. A single small identifier may be chance and is allowed.
  EXPECT_LT(small, static_cast<int>(q.size()));
}

// Records added in one step stay for the next ones, so each step also shows that the servers of
// the earlier names are not mixed in.
TEST_F(LocateScripted, PairsAndLabels) {
  // NXDOMAIN for ldap.tcp is no success: the second pair is asked.
  zones_[0].Srv("_ldap._tcp.d1", 0, 0, 389, "h1.d1");
  ServerList list;
  ASSERT_EQ(Req().Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h1.d1"}));
  // A network label goes after the key; an explicit key and protocol.
  zones_[0].Srv("ldap.corp.tcp.d1", 0, 0, 389, "h2.d1");
  zones_[0].Srv("ldaps.udp.d1", 0, 0, 389, "h3.d1");
  ASSERT_EQ(Req().Network("corp").Locate(&list), 0);
  // _ldap._tcp.d1 still leads to h1.d1; h2.d1 alone shows that the labelled name was asked and its
  // answer was enough.
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h2.d1"}));
  // The service reported is the key together with the network label.
  EXPECT_STREQ(list->service, "ldap.corp");
  ASSERT_EQ(Req().Key("ldaps").Proto("udp").Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h3.d1"}));
  // Every domain is asked; the results follow in domain order.
  zones_[0].Srv("_ldap._tcp.d2", 0, 0, 389, "h4.d2");
  // d2 comes first here although its record was added last: the order of the request decides.
  ASSERT_EQ(Req().Domains({"d2", "d1"}).Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h4.d2", "h1.d1"}));
}

// A service can also be described by TXT records, as one string of four fields or as four strings,
// and by a CNAME, which gives just the host.
TEST_F(LocateScripted, TxtAndCnameAnswers) {
  zones_[0].Txt("ldap.tcp.d1", 255, {"10 5 389 ldap1"});
  // The final dot marks a complete name: it is removed and no domain is added, whereas ldap1 above
  // becomes ldap1.d1. Priority 0 puts this host before the one with priority 10.
  zones_[0].Txt("ldap.tcp.d1", 255, {"0", "0", "1389", "ldap2.other."});
  // A CNAME carries no port, so 389 is expected. The record sits under the underscored name, which
  // is asked after ldap.tcp.d2 got NXDOMAIN.
  zones_[0].Add("_ldap._tcp.d2", 255, Rr(Pointer(12), 5, Name("ldap3.d2")));
  ServerList list;
  ASSERT_EQ(Req().Locate(&list), 0);
  EXPECT_EQ(HostPorts(list.get()), (std::vector<std::string>{"ldap2.other:1389", "ldap1.d1:389"}));
  ASSERT_EQ(Req().Domains({"d2"}).Locate(&list), 0);
  EXPECT_EQ(HostPorts(list.get()), (std::vector<std::string>{"ldap3.d2:389"}));
}

// All three service records travel in one answer. Those whose host is not a plain name are left
// out one by one, and the lookup still succeeds with the remaining one.
TEST_F(LocateScripted, JunkHostsAreDropped) {
  zones_[0].Srv("ldap.tcp.d1", 0, 0, 389, "good.d1");
  zones_[0].Add("ldap.tcp.d1", 255, Rr(Pointer(12), 33, SrvData(0, 0, 389, "evil h2")));
  zones_[0].Txt("ldap.tcp.d1", 255, {"0", "0", "389", "x:1 y"});
  zones_[0].Txt("good.d1", 16, {"service:ldap://h9 h10/o=x"});  // refused: host kept
  ServerList list;
  ASSERT_EQ(Req().Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"good.d1"}));
}

TEST_F(LocateScripted, TruncationFallsBackToTcp) {
  // Over UDP the reply has the truncation bit 0x0200 and no records; over TCP it has the record
  // and plain flags. The host can therefore be learned only by asking again over TCP.
  zones_[0].Hook("ldap.tcp.d1", [](const DnsQuery& q) {
    DnsBytes srv = Rr(Pointer(12), 33, SrvData(0, 0, 389, "h1.d1"));
    return std::vector<DnsAction>{
        Zone::Reply(q, q.tcp ? std::vector<DnsBytes>{srv} : std::vector<DnsBytes>{},
                    q.tcp ? kAnswerFlags : kAnswerFlags | 0x0200)};
  });
  ServerList list;
  ASSERT_EQ(Req().Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h1.d1"}));
  EXPECT_GE(servers_[0]->Count(true), 2);  // the service query and the host query over TCP
  // On a fixed transport the truncated answer is used and reported.
  ASSERT_EQ(Req().Type(LDAP_LOCATE_UDP_ONLY).Locate(&list), LDAP_DNS_SERVERS_FOUND);
  // Now the record comes along with the truncation bit on either transport, so there is something
  // to use besides the warning.
  zones_[0].Hook("ldap.tcp.d1", [](const DnsQuery& q) {
    return std::vector<DnsAction>{
        Zone::Reply(q, {Rr(Pointer(12), 33, SrvData(0, 0, 389, "h1.d1"))}, kAnswerFlags | 0x0200)};
  });
  ASSERT_EQ(Req().Type(LDAP_LOCATE_UDP_ONLY).Locate(&list), LDAP_DNS_TRUNCATED);
  // The return code is not 0, yet the list is filled: a caller must not take LDAP_DNS_TRUNCATED to
  // mean that there is nothing to read or free.
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h1.d1"}));
  // TCP has no further transport to fall back to, so the bit is reported here as well.
  ASSERT_EQ(Req().Type(LDAP_LOCATE_TCP_ONLY).Locate(&list), LDAP_DNS_TRUNCATED);
}

TEST_F(LocateScripted, ForeignAnswersAreSkipped) {
  // Before the answer: a wrong identifier, a wrong question, the right
  // answer from another port and from another address (not received: the
  // socket is connected), and a query echo.
  zones_[0].Hook("ldap.tcp.d1", [](const DnsQuery& q) {
    DnsQuery other = q;
    // Flipping one bit gives an identifier that is sure to differ from the one asked, whatever its
    // value.
    other.id = q.id ^ 1;
    DnsQuery wrong_name = q;
    // The identifier stays right, so the question section alone gives this answer away.
    wrong_name.question = Question("ldap.tcp.d9", q.type);
    std::vector<DnsBytes> good = {Rr(Pointer(12), 33, SrvData(0, 0, 389, "good.d1"))};
    std::vector<DnsBytes> evil = {Rr(Pointer(12), 33, SrvData(0, 0, 389, "evil.d1"))};
    // The bytes are a complete, matching answer to this query; just the sender is wrong.
    DnsAction from_port = Zone::Reply(q, evil);
    from_port.kind = DnsAction::kFromOtherPort;
    DnsAction from_addr = Zone::Reply(q, evil);
    from_addr.kind = DnsAction::kFromOtherAddress;
    DnsAction echo;
    // Flags 0x0100 lack the top bit that marks a response, so this is a query with the right
    // identifier and question.
    echo.bytes = DnsAnswer(q, evil, 0x0100);
    // The good answer comes last, so the lookup has to pass over each of the others and keep
    // waiting. Accepting one of them would show as evil.d1 in the list.
    return std::vector<DnsAction>{
        Zone::Reply(other, evil), Zone::Reply(wrong_name, evil), from_port, from_addr, echo,
        Zone::Reply(q, good)};
  });
  for (int type : {LDAP_LOCATE_UDP_ONLY, LDAP_LOCATE_TCP_ONLY}) {
    SCOPED_TRACE(type);
    ServerList list;
    ASSERT_EQ(Req().Type(type).Locate(&list), 0);
    EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"good.d1"}));
  }
}

// Each case breaks one length, count or pointer in an otherwise regular answer. All must end in
// LDAP_DNS_INVALID_DATA with no list, not in a loop or a read past the end.
TEST_F(LocateScripted, DamagedAnswers) {
  std::string label64(64, 'a');
  struct Case {
    const char* what;
    std::function<DnsBytes(const DnsQuery&)> make;
  } cases[] = {
      {"compression loop",
       [](const DnsQuery& q) {
         DnsBytes m = DnsAnswer(q, {});
         // Bytes 6 and 7 of the header hold the number of answers, high byte first.
         m[7] = 1;  // one answer: a pointer to itself
         // The size before the insert is the offset at which the pointer will stand, so the
         // pointer refers to itself. A reader that follows pointers without a bound would never
         // finish.
         size_t at = m.size();
         DnsBytes p = Pointer(static_cast<unsigned>(at));
         m.insert(m.end(), p.begin(), p.end());
         return m;
       }},
      {"forward pointer",
       [](const DnsQuery& q) {
         // The message is far shorter than 400 bytes, so the target lies beyond its end.
         return DnsAnswer(q, {Rr(Pointer(12), 33, Cat({U16(0), U16(0), U16(389), Pointer(400)}))});
       }},
      {"label over 63",
       [label64](const DnsQuery& q) {
         // 64 bytes are one more than a DNS label may have.
         return DnsAnswer(q, {Rr(Pointer(12), 33, SrvData(0, 0, 389, label64 + ".d1"))});
       }},
      {"record length past the end",
       [](const DnsQuery& q) {
         DnsBytes m = DnsAnswer(q, {Rr(Pointer(12), 33, SrvData(0, 0, 389, "h1.d1"))});
         // The record ends with a 2-byte length and 13 bytes of data: 6 for the three numbers and
         // 7 for h1.d1 with its length bytes and the final zero. Size minus 15 is thus the high
         // byte of the length, and 0x000D becomes 0x400D, or 16397.
         m[m.size() - 15] = 0x40;  // data length 0x40xx
         return m;
       }},
      {"more answers counted than sent",
       [](const DnsQuery& q) {
         DnsBytes m = DnsAnswer(q, {Rr(Pointer(12), 33, SrvData(0, 0, 389, "h1.d1"))});
         // The first record is intact. The reader must notice the end of the message while looking
         // for the second and give up the first as well.
         m[7] = 200;
         return m;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The hook stays in the zone after `cases` has gone out of scope, so it holds its own copy of
    // the function.
    auto make = c.make;
    zones_[0].Hook("ldap.tcp.d1", [make](const DnsQuery& q) {
      DnsAction a;
      a.bytes = make(q);
      return std::vector<DnsAction>{a};
    });
    ServerList list;
    // One server and one key and protocol pair: a second server or name could answer and hide the
    // error of this one.
    EXPECT_EQ(Req().Servers({servers_[0]->address()}).Key("ldap").Proto("tcp").Locate(&list),
              LDAP_DNS_INVALID_DATA);
    EXPECT_EQ(list, nullptr);
  }
}

TEST_F(LocateScripted, SilentServerThenTheNext) {
  // An empty list of actions sends nothing at all, so the lookup has to wait out its time-out
  // before it goes to the second server.
  zones_[0].Hook("ldap.tcp.d1", [](const DnsQuery&) { return std::vector<DnsAction>{}; });
  zones_[1].Srv("ldap.tcp.d1", 0, 0, 389, "second.d1");
  ServerList list;
  ASSERT_EQ(Req().Type(LDAP_LOCATE_UDP_ONLY).Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"second.d1"}));
  // With UDP then TCP the silent server is also asked over TCP first.
  ASSERT_EQ(Req().Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"second.d1"}));
  // The UDP-only lookup before adds nothing to this count, so a TCP query here comes from the
  // second lookup.
  EXPECT_GE(servers_[0]->Count(true), 1);
  // Only the silent server: 91.
  EXPECT_EQ(Req()
                .Servers({servers_[0]->address()})
                .Key("ldap")
                .Proto("tcp")
                .Type(LDAP_LOCATE_UDP_ONLY)
                .Locate(&list),
            LDAP_CONNECT_ERROR);
}

TEST_F(LocateScripted, StreamOfForeignPacketsEndsAtTheTimeOut) {
  // Wrong identifiers without end: the wait for the answer is bounded as a
  // whole, so the call moves on to the next server instead of waiting on.
  zones_[0].Hook("ldap.tcp.d1", [](const DnsQuery& q) {
    DnsQuery other = q;
    // Differs from the identifier asked in the top bit, so no packet of the stream ever fits.
    other.id = q.id ^ 0x8000;
    DnsAction a;
    a.kind = DnsAction::kStream;
    // Packets follow each other much faster than the time-out runs out. A wait that started afresh
    // with each packet would never end.
    a.ms = 50;
    a.bytes = DnsAnswer(other, {});
    return std::vector<DnsAction>{a};
  });
  zones_[1].Srv("ldap.tcp.d1", 0, 0, 389, "second.d1");
  for (int type : {LDAP_LOCATE_UDP_ONLY, LDAP_LOCATE_TCP_ONLY}) {
    SCOPED_TRACE(type);
    ServerList list;
    ASSERT_EQ(Req().Type(type).Locate(&list), 0);
    EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"second.d1"}));
    if (type == LDAP_LOCATE_UDP_ONLY) {
      // The UDP thread of the first responder is busy streaming: restart it.
      servers_[0]->Stop();
      // The new responder may have another address, which the next Req() picks up. The hook lives
      // in the zone, so the TCP round meets the same stream.
      servers_[0] =
          std::make_unique<DnsResponder>([this](const DnsQuery& q) { return zones_[0].Answer(q); });
      ASSERT_TRUE(servers_[0]->Start());
    }
  }
}

TEST_F(LocateScripted, TcpClosedMidLength) {
  zones_[0].Hook("ldap.tcp.d1", [](const DnsQuery& q) {
    DnsAction a;
    a.kind = DnsAction::kCut;
    a.bytes = DnsAnswer(q, {Rr(Pointer(12), 33, SrvData(0, 0, 389, "h1.d1"))});
    // The low bit of the identifier selects one of two places to cut, and identifiers change from
    // query to query; the loop below repeats the lookup to give both a chance.
    a.cut = q.id & 1 ? 0 : 10;
    return std::vector<DnsAction>{a};
  });
  zones_[1].Srv("ldap.tcp.d1", 0, 0, 389, "second.d1");
  for (int i = 0; i < 3; ++i) {
    ServerList list;
    ASSERT_EQ(Req().Type(LDAP_LOCATE_TCP_ONLY).Locate(&list), 0);
    EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"second.d1"}));
  }
  // With no second server to turn to, a cut connection is reported by the same code as a silent
  // server.
  ServerList list;
  EXPECT_EQ(Req()
                .Servers({servers_[0]->address()})
                .Key("ldap")
                .Proto("tcp")
                .Type(LDAP_LOCATE_TCP_ONLY)
                .Locate(&list),
            LDAP_CONNECT_ERROR);
}

// Once the service query has succeeded, the TXT query for the host can still fail. What matters is
// whether its answer is damaged or merely negative.
TEST_F(LocateScripted, HostQueryErrors) {
  zones_[0].Srv("ldap.tcp.d1", 0, 0, 389, "h1.d1");
  // A damaged host answer ends the query for this name (135); a refused
  // host query is ignored.
  zones_[0].Hook("h1.d1", [](const DnsQuery& q) {
    DnsBytes m = DnsAnswer(q, {});
    m[7] = 1;
    // 0xC0 opens a two-byte compression pointer, and the message ends before the second byte
    // although the header counts one answer.
    m.push_back(0xC0);
    DnsAction a;
    a.bytes = m;
    return std::vector<DnsAction>{a};
  });
  ServerList list;
  EXPECT_EQ(Req().Servers({servers_[0]->address()}).Key("ldap").Proto("tcp").Locate(&list),
            LDAP_DNS_INVALID_DATA);
  zones_[0].Hook("h1.d1", [](const DnsQuery& q) {
    // The low four bits of 0x8185 are 5, a refusal. The flags differ from the default, so Reply()
    // does not replace them with NXDOMAIN.
    return std::vector<DnsAction>{Zone::Reply(q, {}, 0x8185)};
  });
  ASSERT_EQ(Req().Locate(&list), 0);
  // The entry stays with what the service record said, here port 389.
  EXPECT_EQ(HostPorts(list.get()), (std::vector<std::string>{"h1.d1:389"}));
}

TEST_F(LocateScripted, NameServerUnreachableOrBad) {
  zones_[1].Srv("ldap.tcp.d1", 0, 0, 389, "second.d1");
  ServerList list;
  // A loopback address where nothing listens refuses: the next one answers.
  std::string dead = PickDnsAddress();
  // An empty string means that no address could be had, and the rest would then test nothing.
  ASSERT_FALSE(dead.empty());
  ASSERT_EQ(Req().Servers({dead, servers_[1]->address()}).Type(LDAP_LOCATE_TCP_ONLY).Locate(&list),
            0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"second.d1"}));
  // The same pair of servers with the default choice of transport, where UDP is tried as well.
  ASSERT_EQ(Req().Servers({dead, servers_[1]->address()}).Locate(&list), 0);
}

TEST_F(LocateScripted, DiscoveryFromResolvConfAndLocalDomain) {
  zones_[0].Srv("ldap.tcp.d1", 0, 0, 389, "h1.d1");
  zones_[0].Srv("ldap.tcp.d2", 0, 0, 389, "h2.d2");
  // A writable array, because mkstemp puts the final name in place of the X's.
  char path[] = "/tmp/quarn-resolv-XXXXXX";
  int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  close(fd);
  // Opening truncates the file, so each text replaces the one before. The temporary stream is
  // closed at the end of the statement, and the lookup that follows reads the whole text.
  auto write = [&](const std::string& text) { std::ofstream(path) << text; };
  ldap_dns_set_resolv_conf_for_testing(path);
  struct Case {
    const char* what;
    std::string resolv;
    // Null leaves LOCALDOMAIN unset for the case.
    const char* localdomain;
    int rc;
    std::vector<std::string> hosts;
  } cases[] = {
      {"name server and domain from the file",
       "domain x\nnameserver " + servers_[0]->address() + "\nsearch d9 d1\n",
       nullptr,
       0,
       {"h1.d1"}},
      {"LOCALDOMAIN before the file's domains",
       "nameserver " + servers_[0]->address() + "\nsearch d1\n",
       "d2",
       0,
       {"h2.d2"}},
      {"no name server line", "search d1\n", nullptr, LDAP_DNS_RESOLVE_ERROR, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    write(c.resolv);
    // In the case that sets it to d2, h2.d2 is expected alone although the file's d1 has a server
    // too, so the variable takes the place of the file's domains.
    if (c.localdomain != nullptr) setenv("LOCALDOMAIN", c.localdomain, 1);
    LocateRequest r;
    r.Source(LDAP_LOCATE_DNS_ONLY).Timeout(1).Key("ldap").Proto("tcp");
    ServerList list;
    EXPECT_EQ(r.Locate(&list), c.rc);
    EXPECT_EQ(Hosts(list.get()), c.hosts);
    // The environment belongs to the whole process; a value left here would change the next case.
    unsetenv("LOCALDOMAIN");
  }
  // Domains given, name servers from the file; an unreadable file: 136.
  write("nameserver " + servers_[0]->address() + "\n");
  ServerList list;
  // No Servers() call, so the name server has to come from the file, while the given domain needs
  // no search line.
  ASSERT_EQ(LocateRequest().Source(2).Timeout(1).Domains({"d2"}).Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"h2.d2"}));
  // The library still has this path as its resolver file, so the next lookup finds nothing to
  // open.
  unlink(path);
  EXPECT_EQ(LocateRequest().Source(2).Timeout(1).Domains({"d2"}).Locate(&list),
            LDAP_DNS_RESOLVE_ERROR);
  // The cache alone needs no name server: the domain comes from LOCALDOMAIN.
  setenv("LOCALDOMAIN", "d7", 1);
  char cache[] = "/tmp/quarn-cache-XXXXXX";
  fd = mkstemp(cache);
  ASSERT_GE(fd, 0);
  close(fd);
  // The second line gives service, domain and host; d7 has to match LOCALDOMAIN for c7 to be
  // found.
  std::ofstream(cache) << "0\nldap d7 c7\n";
  // The resolver file is still missing at this point, so success shows that a lookup in the cache
  // alone does without it.
  ASSERT_EQ(LocateRequest().Source(1).Cache(cache).Locate(&list), 0);
  EXPECT_EQ(Hosts(list.get()), (std::vector<std::string>{"c7"}));
  unsetenv("LOCALDOMAIN");
  unlink(cache);
  // Back to the path of the test setup, since the setting outlives this test.
  ldap_dns_set_resolv_conf_for_testing(QUARN_TEST_RESOLV_CONF);
}

TEST_F(LocateScripted, Traces) {
  zones_[0].Srv("ldap.tcp.d1", 0, 0, 389, "h1.d1");
  // The mask is global to the process, so it is put back once the calls to be traced are done.
  uint32_t saved = ldap_trace_mask();
  TraceCapture capture;
  ldap_trace_set_mask(0xFFFF);
  ServerList list;
  // h1.d1 has no TXT record and thus no suffix. That yields both the response code 3 and the
  // removal line expected below.
  ASSERT_EQ(Req().Filter("o=x").Locate(&list), LDAP_DNS_SERVERS_FOUND);
  ServerInfoEntry* none = nullptr;
  // A null request, for the sake of the two trace lines that show the call and the empty result.
  ldap_server_locate(nullptr, &none);
  ldap_server_free_list(none);
  ldap_trace_set_mask(saved);
  std::string text = capture.Text();
  // A braced list in a for loop must have elements of one type, hence the std::string around the
  // plain literals. Each text is searched for on its own, so neither their order nor lines in
  // between matter.
  for (std::string want : {
           "ldap_server_locate({2, /nonexistent/quarn-test-cache.conf, x, NULL, NULL, NULL, {" +
               servers_[0]->address() + ", " + servers_[1]->address() +
               "}, {d1}, 0, 1, o=x, x}, x)\n",
           std::string("ldapdns: Querying for ldap.tcp.d1\n"),
           "ldapdns: connecting to " + servers_[0]->address() + " using UDP\n",
           std::string("ldapdns: SRV record found: 0 0 389 h1.d1\n"),
           std::string("ldapdns: requesting host information for h1.d1\n"),
           std::string("ldapdns: DNS response code = 3\n"),
           std::string("ldapdns: non-matching suffix, removing h1.d1 from list\n"),
           std::string("ldap_server_locate: *server_info_listpp = (nil)\n"),
           std::string("ldap_server_locate(NULL, x)\n"),
       }) {
    EXPECT_NE(text.find(want), std::string::npos) << want;
  }
}

}  // namespace
}  // namespace quarn::test
