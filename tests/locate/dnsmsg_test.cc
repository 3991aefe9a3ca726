// The DNS message codec and what location builds on it: names with
// compression, answer checks, SRV/TXT/CNAME extraction, host attributes,
// host checks, suffix matching, load balancing and resolv.conf.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <string>
#include <vector>

#include "src/libraries/libldap/session/ldap-int.h"
#include "src/libraries/liblocate/ldapdns.h"
#include "tests/locate/locate_test_util.h"
#include "tests/support/dns_fixture.h"

namespace quarn::test {
namespace {

using namespace dns_bytes;

// Feeds the DNS codec captured and hand-built messages and compares the entries, codes and
// positions it gives back, then tests the helpers that judge, order and configure hosts on plain
// values. A message goes first through ldap_dns_check_reply, which fills a reply structure, and
// that structure then goes to ldap_dns_extract or ldap_dns_apply_host_txt. Entry lists come back
// as raw pointers and are handed to a ServerList, which owns them from then on, also after a
// failed call.
const std::string kTestData = std::string(QUARN_SOURCE_DIR) + "/../shared/testdata/dns-srv-txt";

// A file that can't be opened gives an empty buffer, not an error. The table loop asserts on that;
// elsewhere Parse answers it with LDAP_DNS_INVALID_DATA and a null list.
DnsBytes ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return DnsBytes(std::istreambuf_iterator<char>(in), {});
}

// The question name and type of a message, read by the codec under test.
bool QuestionOf(const DnsBytes& m, std::string* name, int* type) {
  char buf[LDAP_DNS_MAX_NAME + 1];
  size_t pos = LDAP_DNS_HEADER_LEN;
  if (ldap_dns_read_name(m.data(), m.size(), &pos, m.size(), buf) != 0 || pos + 4 > m.size())
    return false;
  *name = buf;
  *type = (m[pos] << 8) | m[pos + 1];
  return true;
}

// A failed check leaves extract at 0 and the list null, so a zero extract means success only
// together with a zero check.
struct Parsed {
  int check = 0;    // ldap_dns_check_reply
  int extract = 0;  // ldap_dns_extract
  ServerList list;
};

// Runs check and extraction on a message that stands alone. The expected identifier, name and type
// are taken from the message itself, so those comparisons agree by construction; what remains
// under test is the response flag, the error code, the class and the shape of the data.
Parsed Parse(const DnsBytes& m, int rtype, const char* domain = "example.net") {
  Parsed p;
  std::string name;
  int type = 0;
  if (!QuestionOf(m, &name, &type)) {
    p.check = LDAP_DNS_INVALID_DATA;
    return p;
  }
  LDAPDnsReply reply{};
  unsigned id = (m[0] << 8) | m[1];
  p.check = ldap_dns_check_reply(m.data(), m.size(), static_cast<uint16_t>(id), name.c_str(), type,
                                 &reply);
  if (p.check != 0) return p;
  ServerInfoEntry* list = nullptr;
  p.extract = ldap_dns_extract(&reply, rtype, "ldap", domain, &list);
  // Taken over before extract is looked at, so entries built before an error have an owner too.
  p.list.reset(list);
  return p;
}

// ---- Captured answers ------------------------------------------------------

TEST(DnsCaptured, AnswersFromRealServers) {
  if (!std::filesystem::exists(kTestData)) GTEST_SKIP() << "no " << kTestData;
  struct Case {
    const char* file;
    int rtype;
    int check;
    int extract;
    std::vector<std::string> hosts;  // in priority order (equal priorities: as listed)
  } cases[] = {
      {"nsd-answers/01-rfc2782-foobar-srv.reply.bin",
       33,
       0,
       0,
       {"old-slow-box.example.com", "new-fast-box.example.com", "sysadmins-box.example.com",
        "server.example.com"}},
      // "SRV 0 0 0 ." names no host: the entry is dropped.
      {"nsd-answers/02-rfc2782-wildcard-not-offered.reply.bin", 33, 0, 0, {}},
      {"nsd-answers/05-rfc2782-ldap-wildcard.reply.bin", 33, 0, 0, {}},
      {"nsd-answers/06-nxdomain.reply.bin", 33, LDAP_DNS_REPLY_RCODE, 0, {}},
      {"nsd-answers/07-nodata-srv-on-a-host.reply.bin", 33, 0, 0, {}},
      {"nsd-answers/08-ldap-srv-three-targets.reply.bin",
       33,
       0,
       0,
       {"ldap1.example.net", "ldap2.example.net", "ldap-backup.example.net"}},
      {"nsd-answers/11-ldap-srv-uppercase-query.reply.bin",
       33,
       0,
       0,
       {"ldap1.example.net", "ldap2.example.net", "ldap-backup.example.net"}},
      // The TXT strings are no "prio weight port host" records.
      {"nsd-answers/12-txt-single-string.reply.bin", 16, 0, 0, {}},
      {"nsd-answers/13-txt-three-strings.reply.bin", 16, 0, 0, {}},
      {"nsd-answers/16-txt-255-plus-tail.reply.bin", 16, 0, 0, {}},
      {"nsd-answers/17-refused-not-authoritative.reply.bin", 33, LDAP_DNS_REPLY_RCODE, 0, {}},
      {"go-net-dnsmsg/srv-reply.bin",
       33,
       0,
       0,
       {"xmpp-server.l.google.com", "xmpp-server4.l.google.com", "xmpp-server2.l.google.com",
        "xmpp-server3.l.google.com", "xmpp-server1.l.google.com"}},
      // The last record's length runs past the message.
      {"go-net-dnsmsg/srv-reply-corrupt-rdlength.bin", 33, 0, LDAP_DNS_INVALID_DATA, {}},
      // Strings past the record's data: the record is dropped.
      {"go-net-dnsmsg/txt-reply-rdlength-too-short.bin", 16, 0, 0, {}},
      {"go-net-dnsmsg/txt-reply-rdlength-too-long.bin", 16, 0, LDAP_DNS_INVALID_DATA, {}},
      {"go-net-dnsmsg/txt-reply-string-length-too-short.bin", 16, 0, 0, {}},
      {"go-net-dnsmsg/txt-reply-string-length-too-long.bin", 16, 0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    DnsBytes m = ReadFile(kTestData + "/" + c.file);
    ASSERT_FALSE(m.empty());
    Parsed p = Parse(m, c.rtype);
    EXPECT_EQ(p.check, c.check);
    if (c.check != 0) continue;
    EXPECT_EQ(p.extract, c.extract);
    if (c.extract == 0) {
      EXPECT_EQ(Hosts(p.list.get()), c.hosts);
    }
  }
}

TEST(DnsCaptured, SrvFieldsAndServiceRecorded) {
  if (!std::filesystem::exists(kTestData)) GTEST_SKIP();
  Parsed p = Parse(ReadFile(kTestData + "/nsd-answers/08-ldap-srv-three-targets.reply.bin"), 33);
  ASSERT_EQ(p.extract, 0);
  const ServerInfoEntry* e = p.list.get();
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->priority, 0);
  EXPECT_EQ(e->weight, 60);
  EXPECT_EQ(e->port, 389);
  EXPECT_STREQ(e->service, "ldap");
  EXPECT_STREQ(e->domain, "example.net");
  ASSERT_NE(e->next->next, nullptr);
  EXPECT_EQ(e->next->next->priority, 10);
  EXPECT_EQ(e->next->next->port, 3389);
  EXPECT_EQ(e->next->next->previous, e->next);
}

// ---- Crafted answers ---------------------------------------------------------

const char kQ[] = "_ldap._tcp.d1";

// Builds a message around the question kQ of type 255. Flags, answer count and the raw bytes
// behind them are written as given and not matched with one another, which lets a case claim three
// answers and send one. In the flags 0x8000 marks a response, 0x0200 a truncated one, and the low
// four bits hold the error code.
DnsBytes Msg(unsigned flags, unsigned an, std::initializer_list<DnsBytes> rest,
             unsigned id = 0x4242) {
  DnsBytes m = Cat({Header(id, flags, 1, an), Question(kQ, 255)});
  for (const auto& r : rest) m.insert(m.end(), r.begin(), r.end());
  return m;
}

// A failed check comes back as 1000 plus its code, so a case that expects plain
// LDAP_DNS_INVALID_DATA also proves that the message passed the check and failed in extraction.
// After a failed check hosts is not written.
int CheckAndExtract(const DnsBytes& m, int rtype, std::vector<std::string>* hosts,
                    bool* truncated = nullptr) {
  LDAPDnsReply reply{};
  int rc = ldap_dns_check_reply(m.data(), m.size(), 0x4242, kQ, 255, &reply);
  if (rc != 0) return 1000 + rc;
  if (truncated != nullptr) *truncated = reply.truncated;
  ServerInfoEntry* list = nullptr;
  rc = ldap_dns_extract(&reply, rtype, "ldap", "d1", &list);
  ServerList owner(list);
  *hosts = Hosts(list);
  return rc;
}

TEST(DnsMessage, NamesCompressionAndLimits) {
  const DnsBytes q = Pointer(12);  // the question name
  // A label length has six bits, so 63 is the largest; 64 sets one of the two top bits that mark
  // the kind of label.
  std::string label63(63, 'a'), label64(64, 'a');
  // A name of 4 x 63-byte labels is 257 wire bytes.
  std::string long_name = label63 + "." + label63 + "." + label63 + "." + label63;
  // The longest name allowed: with their length bytes the labels take 3 * 64 + 62 bytes, and the
  // root byte makes 255. As text it is 253 characters.
  std::string name_253 = label63 + "." + label63 + "." + label63 + "." + std::string(61, 'b');
  // Pointer targets in the table are absolute offsets. The question fills bytes 12 to 30, so the
  // first record starts at 31 and its data, after 12 bytes of owner, type, class, TTL and length,
  // at 43. Three SRV numbers put the target at 49: Pointer(49) refers to itself, and Pointer(47)
  // lands on the port 389, bytes 01 85, which reads as a one-byte label and leads back to the
  // pointer at 49. Pointer(18) is the _tcp label. Changing kQ or the owner moves these offsets.
  struct Case {
    const char* what;
    DnsBytes msg;
    int rc;
    std::vector<std::string> hosts;
  } cases[] = {
      {"compressed owner and target",
       Msg(0x8180, 1,
           {Rr(q, 33,
               Cat({
                   U16(1),
                   U16(2),
                   U16(389),
                   Name("h1"),
               }))}),
       0,
       {"h1"}},
      {"target pointing into the question",
       Msg(0x8180, 1,
           {Rr(q, 33, Cat({U16(1), U16(2), U16(389), Cat({{2, 'h', '2'}, Pointer(18)})}))}),
       0,
       {"h2._tcp.d1"}},
      {"label of 63 bytes",
       Msg(0x8180, 1, {Rr(q, 33, SrvData(0, 0, 389, label63 + ".d1"))}),
       0,
       {label63 + ".d1"}},
      {"label of 64 bytes (a reserved label type)",
       Msg(0x8180, 1, {Rr(q, 33, SrvData(0, 0, 389, label64 + ".d1"))}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"name of 255 bytes",
       Msg(0x8180, 1, {Rr(q, 33, SrvData(0, 0, 389, name_253))}),
       0,
       {name_253}},
      {"name over 255 bytes",
       Msg(0x8180, 1, {Rr(q, 33, SrvData(0, 0, 389, long_name))}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"pointer to itself",
       Msg(0x8180, 1, {Rr(q, 33, Cat({U16(0), U16(0), U16(389), Pointer(49)}))}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"backward pointers in a loop",
       Msg(0x8180, 1, {Rr(q, 33, Cat({U16(0), U16(0), U16(389), Pointer(47)}))}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"forward pointer",
       Msg(0x8180, 1, {Rr(q, 33, Cat({U16(0), U16(0), U16(389), Pointer(60)})), U16(0)}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"pointer into the header",
       Msg(0x8180, 1, {Rr(q, 33, Cat({U16(0), U16(0), U16(389), Pointer(4)}))}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"record data past the end",
       Msg(0x8180, 1, {Cat({q, U16(33), U16(1), U16(0), U16(0), U16(40), U16(0), U16(0)})}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"SRV target past its own data",
       Msg(0x8180, 1,
           {Cat({q, U16(33), U16(1), U16(0), U16(0), U16(8), U16(0), U16(0), U16(389),
                 Name("h1")})}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"SRV data longer than its target",
       Msg(0x8180, 1,
           {Cat({q,
                 U16(33),
                 U16(1),
                 U16(0),
                 U16(0),
                 U16(11),
                 U16(0),
                 U16(0),
                 U16(389),
                 Name("h1"),
                 {0, 0}})}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"SRV data shorter than its numbers",
       Msg(0x8180, 1, {Rr(q, 33, {0, 1, 0})}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"more answers counted than sent",
       Msg(0x8180, 3, {Rr(q, 33, SrvData(0, 0, 389, "h1"))}),
       LDAP_DNS_INVALID_DATA,
       {}},
      {"truncated: the count is not trusted",
       Msg(0x8380, 3, {Rr(q, 33, SrvData(0, 0, 389, "h1"))}),
       0,
       {"h1"}},
      {"truncated inside a record",
       Msg(0x8380, 2, {Rr(q, 33, SrvData(0, 0, 389, "h1")), {0xC0}}),
       0,
       {"h1"}},
      {"other types and classes skipped",
       Msg(0x8180, 3,
           {Rr(q, 1, {127, 0, 0, 1}), Rr(q, 33, SrvData(0, 0, 389, "h9"), 3),
            Rr(q, 33, SrvData(0, 0, 389, "h1"))}),
       0,
       {"h1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<std::string> hosts;
    EXPECT_EQ(CheckAndExtract(c.msg, 33, &hosts), c.rc);
    if (c.rc == 0) {
      EXPECT_EQ(hosts, c.hosts);
    }
  }
}

TEST(DnsMessage, PointerChainsAreBounded) {
  // After the question: the root, then 200 pointers, each to the one before.
  DnsBytes m = Msg(0x8180, 0, {});
  // The message so far is 31 bytes, so the root is at 31 and pointer k at 30 + 2 * k. Pointer 200
  // is at 430, well within the 14 bits of a pointer.
  size_t root = m.size();
  m.push_back(0);
  std::vector<size_t> at = {root};
  for (int i = 0; i < 200; ++i) {
    DnsBytes p = Pointer(static_cast<unsigned>(at.back()));
    at.push_back(m.size());
    m.insert(m.end(), p.begin(), p.end());
  }
  char out[LDAP_DNS_MAX_NAME + 1];
  size_t pos = at[10];  // ten pointers: a sound (if odd) name
  ASSERT_EQ(ldap_dns_read_name(m.data(), m.size(), &pos, m.size(), out), 0);
  EXPECT_STREQ(out, "");
  // The position moves past the pointer that was read first, from 50 to 52, not to where the chain
  // ended; a record parser needs that to find the next field.
  EXPECT_EQ(pos, at[10] + 2);
  // This chain runs strictly backward and ends in the root, so the number of jumps has to stop it,
  // not a check on direction.
  pos = at[200];  // too many to be part of any name
  EXPECT_EQ(ldap_dns_read_name(m.data(), m.size(), &pos, m.size(), out), LDAP_DNS_INVALID_DATA);
}

TEST(DnsMessage, AnswerChecks) {
  const DnsBytes good = Msg(0x8180, 1, {Rr(Pointer(12), 33, SrvData(0, 0, 389, "h1"))});
  DnsBytes other_name = Cat({Header(0x4242, 0x8180, 1, 0), Question("_ldap._tcp.d2", 255)});
  DnsBytes other_type = Cat({Header(0x4242, 0x8180, 1, 0), Question(kQ, 16)});
  DnsBytes other_class = Cat({Header(0x4242, 0x8180, 1, 0), Question(kQ, 255, 3)});
  DnsBytes no_question = Header(0x4242, 0x8180, 0, 0);
  DnsBytes upper = Cat({Header(0x4242, 0x8180, 1, 0), Question("_LDAP._TCP.D1", 255)});
  // An identifier, direction or question that doesn't match gives LDAP_DNS_REPLY_FOREIGN, but
  // letter case in the name is ignored. The error code ranks above the question: a header with
  // code 3 and no question is LDAP_DNS_REPLY_RCODE, while the same header with code 0 is foreign.
  // The cut at 11 bytes is one short of the header, the one at 20 falls inside the _tcp label.
  struct Case {
    const char* what;
    DnsBytes msg;
    int rc;
  } cases[] = {
      {"the answer", good, 0},
      {"another identifier", Msg(0x8180, 0, {}, 0x4243), LDAP_DNS_REPLY_FOREIGN},
      {"a query, not a response", Msg(0x0100, 0, {}), LDAP_DNS_REPLY_FOREIGN},
      {"another name", other_name, LDAP_DNS_REPLY_FOREIGN},
      {"another type", other_type, LDAP_DNS_REPLY_FOREIGN},
      {"another class", other_class, LDAP_DNS_REPLY_FOREIGN},
      {"no question", no_question, LDAP_DNS_REPLY_FOREIGN},
      {"the name in upper case", upper, 0},
      {"an error code without a question", Header(0x4242, 0x8183, 0, 0), LDAP_DNS_REPLY_RCODE},
      {"an error code", Msg(0x8182, 0, {}), LDAP_DNS_REPLY_RCODE},
      {"a header cut short", DnsBytes(good.begin(), good.begin() + 11), LDAP_DNS_INVALID_DATA},
      {"a question cut short", DnsBytes(good.begin(), good.begin() + 20), LDAP_DNS_INVALID_DATA},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LDAPDnsReply reply{};
    EXPECT_EQ(ldap_dns_check_reply(c.msg.data(), c.msg.size(), 0x4242, kQ, 255, &reply), c.rc);
  }
}

TEST(DnsMessage, QueryBuilding) {
  uint8_t buf[300];
  size_t len = 0;
  ASSERT_EQ(ldap_dns_build_query(0xBEEF, "_ldap._tcp.d1", 255, buf, sizeof buf, &len), 0);
  DnsBytes want = Cat({Header(0xBEEF, 0x0100, 1, 0), Question(kQ, 255)});
  EXPECT_EQ(DnsBytes(buf, buf + len), want);
  // The 13 characters take 15 bytes, with one more for the first length byte and one for the root;
  // 12 bytes of header and 4 of type and class make 31.
  EXPECT_EQ(len, strlen(kQ) + 18);
  ASSERT_EQ(ldap_dns_build_query(1, "h1.d1.", 16, buf, sizeof buf, &len), 0);  // absolute
  EXPECT_EQ(DnsBytes(buf + 12, buf + len), Question("h1.d1", 16));
  std::string label64(64, 'x');
  // The root alone is refused too: a query needs at least one label, and no label may be empty or
  // longer than 63 bytes.
  for (const char* bad : {"", ".", "a..b", ".a", label64.c_str()}) {
    SCOPED_TRACE(bad);
    EXPECT_EQ(ldap_dns_build_query(1, bad, 255, buf, sizeof buf, &len), LDAP_DNS_INVALID_DATA);
  }
  // The name is fine here; type 33 is what gets refused, while 255 and 16 pass above.
  EXPECT_EQ(ldap_dns_build_query(1, "a.b", 33, buf, sizeof buf, &len), LDAP_DNS_INVALID_DATA);
  std::string long_name;
  for (int i = 0; i < 5; ++i) long_name += std::string(60, 'a') + ".";
  EXPECT_EQ(ldap_dns_build_query(1, long_name.c_str(), 255, buf, sizeof buf, &len),
            LDAP_DNS_INVALID_DATA);
}

TEST(DnsMessage, TxtAndCnameRecords) {
  const DnsBytes q = Pointer(12);
  // A TXT service record holds priority, weight, port and host, either in one string split at
  // blanks or in four strings. In the second form the host string is taken whole, so a blank,
  // colon or NUL inside it must make the record drop out. The bare name ldap1 gets the domain d1
  // added; ldap2.example.com. loses its final dot instead. A CNAME has no numbers, so its port
  // stays 0.
  struct Case {
    const char* what;
    int rtype;
    DnsBytes rdata;
    std::vector<std::string> hostports;  // empty: skipped
  } cases[] = {
      {"one string", 16, TxtData({"10 5 389 ldap1"}), {"ldap1.d1:389"}},
      {"one string, blanks and tabs", 16, TxtData({"  10\t5  389 ldap1 "}), {"ldap1.d1:389"}},
      {"four strings",
       16,
       TxtData({"10", "5", "1389", "ldap2.example.com."}),
       {"ldap2.example.com:1389"}},
      {"three words", 16, TxtData({"10 5 389"}), {}},
      {"five words", 16, TxtData({"10 5 389 h x"}), {}},
      {"two strings", 16, TxtData({"10 5", "389 h"}), {}},
      {"not a number", 16, TxtData({"1x 5 389 h"}), {}},
      {"port over 16 bits", 16, TxtData({"1 5 65536 h"}), {}},
      {"a blank host smuggled in strings", 16, TxtData({"1", "5", "389", "h1 evil"}), {}},
      {"a NUL in the host", 16, TxtData({"1", "5", "389", std::string("h1\0x", 4)}), {}},
      {"a colon in the host", 16, TxtData({"1", "5", "389", "h1:1389"}), {}},
      {"strings past the data", 16, {5, 'a', 'b'}, {}},
      {"cname", 5, Name("ldap3.example.com"), {"ldap3.example.com:0"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DnsBytes m = Msg(0x8180, 1, {Rr(q, static_cast<unsigned>(c.rtype), c.rdata)});
    LDAPDnsReply reply{};
    ASSERT_EQ(ldap_dns_check_reply(m.data(), m.size(), 0x4242, kQ, 255, &reply), 0);
    ServerInfoEntry* list = nullptr;
    // A record that can't be used is skipped without an error, so the code is 0 for all rows and
    // hostports shows the difference.
    EXPECT_EQ(ldap_dns_extract(&reply, c.rtype, "ldap", "d1", &list), 0);
    ServerList owner(list);
    EXPECT_EQ(HostPorts(list), c.hostports);
    if (list != nullptr && c.rtype == 16) {
      EXPECT_EQ(list->priority, 10);
      EXPECT_EQ(list->weight, 5);
    }
  }
}

TEST(DnsMessage, HostAttributes) {
  // A port of 0 counts as unknown and is filled from the URL or its scheme, 389 or 636; a known
  // port stays, so 1636 survives an ldaps URL that names none. The last row shows both: the ldap
  // URL turns 0 into 389, and the later ldaps URL changes host and sec_flag but finds 389 already
  // set.
  struct Case {
    const char* what;
    std::vector<DnsBytes> records;  // TXT data of each record
    unsigned short port;            // of the entry before
    const char* host;
    unsigned short want_port;
    int sec;
    const char* suffix;
    int replica;
    const char* vendor;
    const char* info;
  } cases[] = {
      {"ldaps service",
       {TxtData({"service:ldaps://h1/o=org1"})},
       0,
       "h1",
       636,
       2,
       "o=org1",
       0,
       nullptr,
       nullptr},
      {"port kept when known",
       {TxtData({"service: ldaps://h1/o=org1"})},
       1636,
       "h1",
       1636,
       2,
       "o=org1",
       0,
       nullptr,
       nullptr},
      {"ldap service, port, no suffix",
       {TxtData({"SERVICE:LDAP://H2:3389"})},
       0,
       "H2",
       3389,
       1,
       nullptr,
       0,
       nullptr,
       nullptr},
      {"suffix ends at ?",
       {TxtData({"service:ldap://h3/dc=x?one"})},
       0,
       "h3",
       389,
       1,
       "dc=x",
       0,
       nullptr,
       nullptr},
      {"IPv6 literal",
       {TxtData({"service:ldap://[::1]:1389/o=v6"})},
       0,
       "[::1]",
       1389,
       1,
       "o=v6",
       0,
       nullptr,
       nullptr},
      {"type, vendor, info",
       {TxtData({"ldaptype:Replica", "ldapvendor: Quarn Inc", "ldapinfo:x", "no colon"})},
       0,
       "orig",
       0,
       0,
       nullptr,
       2,
       "Quarn Inc",
       "x"},
      {"empty vendor ignored",
       {TxtData({"ldaptype:MASTER", "ldapvendor:"})},
       0,
       "orig",
       0,
       0,
       nullptr,
       1,
       nullptr,
       nullptr},
      {"bad URL skips the rest of its record",
       {TxtData({"service:http://h1/o=x", "ldapvendor:v1"}), TxtData({"ldapinfo:i2"})},
       0,
       "orig",
       0,
       0,
       nullptr,
       0,
       nullptr,
       "i2"},
      {"URL rejects",
       {TxtData({"service:ldap:///o=x"}), TxtData({"service:ldap://h:x/o"}),
        TxtData({"service:ldap://h/"}), TxtData({"service:ldap://h 1/o=x"}),
        TxtData({"service:ldap://h:70000/o=x"}), TxtData({"service:ldap://[::1/o"})},
       0,
       "orig",
       0,
       0,
       nullptr,
       0,
       nullptr,
       nullptr},
      {"a later service wins",
       {TxtData({"service:ldap://h1/o=a"}), TxtData({"service:ldaps://h2"})},
       0,
       "h2",
       389,
       2,
       nullptr,
       0,
       nullptr,
       nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::vector<DnsBytes> recs;
    DnsBytes m = Cat({Header(0x4242, 0x8180, 1, static_cast<unsigned>(c.records.size())),
                      Question("h0.d1", 16)});
    // Record borders matter: a bad service URL ends its own record, so ldapvendor:v1 behind it is
    // lost, while ldapinfo:i2 in the next record is still applied.
    for (const auto& r : c.records) {
      DnsBytes rr = Rr(Pointer(12), 16, r);
      m.insert(m.end(), rr.begin(), rr.end());
    }
    LDAPDnsReply reply{};
    ASSERT_EQ(ldap_dns_check_reply(m.data(), m.size(), 0x4242, "h0.d1", 16, &reply), 0);
    ServerInfoEntry* e = ldap_dns_new_entry();
    ServerList owner(e);
    e->host = strdup("orig");
    e->port = c.port;
    EXPECT_EQ(ldap_dns_apply_host_txt(&reply, e), 0);
    EXPECT_STREQ(e->host, c.host);
    EXPECT_EQ(e->port, c.want_port);
    EXPECT_EQ(e->sec_flag, c.sec);
    // EXPECT_STREQ takes two null pointers as equal but null and an empty string as different, so
    // an unset field is told from an empty one.
    EXPECT_STREQ(e->suffix, c.suffix);
    EXPECT_EQ(e->replica, c.replica);
    EXPECT_STREQ(e->vendor, c.vendor);
    EXPECT_STREQ(e->info, c.info);
  }
}

TEST(DnsHosts, ValidHosts) {
  for (const char* ok :
       {"h1", "ldap1.example.com", "_srv.x-y.z", "192.0.2.1", "[::1]", "[2001:db8::10]", "a.b.c"}) {
    EXPECT_TRUE(ldap_dns_valid_host(ok)) << ok;
  }
  std::string label64 = std::string(64, 'a') + ".x";
  std::string too_long;
  for (int i = 0; i < 5; ++i) too_long += std::string(60, 'a') + ".";
  too_long += "x";
  // A final dot is refused here, although ldap_dns_build_query takes one. A colon needs brackets
  // around the address, since a port is written behind one, as in h1:389.
  for (const char* bad : {"", "h1 h2", "h1:389", "::1", "[::1", "[zz::]", "h\t1", "h\n1", "a..b",
                          ".a", "a.", "h?", "h/x", "h1,h2", label64.c_str(), too_long.c_str()}) {
    EXPECT_FALSE(ldap_dns_valid_host(bad)) << bad;
  }
}

TEST(DnsSuffix, Matching) {
  // Components are compared from the right, ignoring case and blanks around them, and the suffix
  // may have more on the left. So o=org1,c=us matches ou=x, O=ORG1, c=us, but not c=us, which runs
  // out of components, nor o=org10,c=us, since a component must match whole. A null or empty
  // filter lets a host pass; a real filter against a null suffix doesn't.
  struct Case {
    const char* filter;
    const char* suffix;
    bool match;
  } cases[] = {
      {"o=org1,c=us", "o=org1,c=us", true},
      {"o=org1,c=us", "ou=x, O=ORG1, c=us", true},
      {"o=org1,c=us", "c=us", false},
      {"o=org1,c=us", "o=other,c=us", false},
      {"o=org1,c=us", nullptr, false},
      {nullptr, nullptr, true},
      {nullptr, "o=x", true},
      {"", "o=x", true},
      {" o=org1 , c=us ", "o=org1,c=us", true},
      {"o=org1,c=us", "o=org10,c=us", false},
      {"o=org1,c", "o=org1,c", false},  // a component of one character never matches
      {"dc=example,dc=com", "dc=example,dc=com", true},
      {"dc=com", "dc=example,dc=com", true},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ldap_dns_suffix_matches(c.filter, c.suffix), c.match)
        << (c.filter ? c.filter : "null") << " / " << (c.suffix ? c.suffix : "null");
  }
}

// Makes a list from pairs of priority and weight through the library's own insertion, which sorts
// by priority and keeps equal ones in the order given. The host name records index and weight: a
// third pair with weight 3 becomes h2w3, so tests can follow an entry after it has moved.
ServerList Batch(std::vector<std::pair<int, int>> prio_weight) {
  ServerInfoEntry* list = nullptr;
  int i = 0;
  for (auto [p, w] : prio_weight) {
    ServerInfoEntry* e = ldap_dns_new_entry();
    e->host = strdup(("h" + std::to_string(i++) + "w" + std::to_string(w)).c_str());
    e->priority = static_cast<unsigned short>(p);
    e->weight = static_cast<unsigned short>(w);
    ldap_dns_insert_by_priority(&list, e);
  }
  return ServerList(list);
}

TEST(DnsLoadBalance, WeightZeroLastAndWeightedShare) {
  std::map<std::string, int> first;
  const int kRuns = 4000;
  for (int run = 0; run < kRuns; ++run) {
    ServerList l = Batch({{0, 0}, {0, 1}, {0, 3}});
    // The balancer may put another entry at the head, so the owner lets go of the list first and
    // gets the new head afterwards. Holding on to the old pointer would lose the entries now in
    // front of it.
    ServerInfoEntry* list = l.release();
    unsigned seed = static_cast<unsigned>(run) * 2654435761u;
    ldap_dns_load_balance(&list, &seed);
    l.reset(list);
    std::vector<std::string> hosts = Hosts(list);
    ASSERT_EQ(hosts.size(), 3u);
    EXPECT_EQ(hosts[2], "h0w0");  // weight 0 always last
    ++first[hosts[0]];
    // The links stay consistent.
    EXPECT_EQ(list->previous, nullptr);
    // Relinking next alone would still give the right hosts, so the way back is checked
    // separately.
    EXPECT_EQ(list->next->previous, list);
    EXPECT_EQ(list->next->next->previous, list->next);
  }
  // Weight 3 of 4 comes first in about three draws out of four.
  double share = static_cast<double>(first["h2w3"]) / kRuns;
  // The expected count is 3000 of 4000 and the bounds lie at 2800 and 3200; chance moves it by
  // about 27, so a miss points to the weighting.
  EXPECT_GT(share, 0.70);
  EXPECT_LT(share, 0.80);
}

TEST(DnsLoadBalance, RunsByPriorityAndOrderKept) {
  // Priorities stay in order; single entries and all-zero runs keep order.
  ServerList l = Batch({{5, 0}, {1, 10}, {5, 0}, {1, 20}, {9, 7}});
  ServerInfoEntry* list = l.release();
  unsigned seed = 7;
  ldap_dns_load_balance(&list, &seed);
  l.reset(list);
  std::vector<int> prios;
  for (auto* e = list; e; e = e->next) prios.push_back(e->priority);
  EXPECT_EQ(prios, (std::vector<int>{1, 1, 5, 5, 9}));
  std::vector<std::string> hosts = Hosts(list);
  // Positions 0 and 1 hold h1w10 and h3w20 in an order that depends on the seed, so the checks by
  // name start at 2.
  EXPECT_EQ(hosts[2], "h0w0");
  EXPECT_EQ(hosts[3], "h2w0");
  EXPECT_EQ(hosts[4], "h4w7");
  // Same seed, same order.
  ServerList again = Batch({{5, 0}, {1, 10}, {5, 0}, {1, 20}, {9, 7}});
  ServerInfoEntry* list2 = again.release();
  // The balancer takes the seed by address and may advance it, so the repeat starts from its own
  // 7.
  unsigned seed2 = 7;
  ldap_dns_load_balance(&list2, &seed2);
  again.reset(list2);
  EXPECT_EQ(Hosts(list2), hosts);
}

TEST(DnsResolvConf, Parsing) {
  // A later search or domain line replaces the earlier list, while nameserver lines add up. In the
  // long-line row a piece holds 255 characters: 7 for the keyword and blank, and 248 of the name.
  // The other 52 are read as a line of their own, match no keyword and are ignored, and the
  // nameserver line after them still counts.
  struct Case {
    const char* what;
    std::string text;
    std::vector<std::string> servers;
    std::vector<std::string> domains;
  } cases[] = {
      {"servers in order, last search wins",
       "# comment\nnameserver 127.0.0.1\nsearch a.test b.test\nnameserver\t::1  \r\n"
       "domain c.test\nsearch d.test  e.test\n",
       {"127.0.0.1", "::1"},
       {"d.test", "e.test"}},
      {"domain line", "domain  example.com\n", {}, {"example.com"}},
      {"no final newline", "nameserver 10.0.0.1", {"10.0.0.1"}, {}},
      {"empty nameserver ignored", "nameserver   \n", {}, {}},
      {"a long line reads in pieces",
       "search " + std::string(300, 'x') + "\nnameserver 1.2.3.4\n",
       {"1.2.3.4"},
       {std::string(248, 'x')}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    LDAPResolvConf conf{};
    ASSERT_EQ(ldap_dns_parse_resolv_conf(c.text.data(), c.text.size(), &conf), 0);
    std::vector<std::string> s, d;
    // The arrays end in a null pointer and may be null themselves when the text named nothing,
    // hence both tests.
    for (char** p = conf.name_servers; p && *p; ++p) s.push_back(*p);
    for (char** p = conf.domains; p && *p; ++p) d.push_back(*p);
    ldap_dns_free_resolv_conf(&conf);
    EXPECT_EQ(s, c.servers);
    EXPECT_EQ(d, c.domains);
  }
}

TEST(DnsMessage, ExtractionRunningOutOfMemory) {
  const DnsBytes q = Pointer(12);
  DnsBytes m = Msg(0x8180, 3,
                   {Rr(q, 33, SrvData(0, 1, 389, "h1.d1")), Rr(q, 33, SrvData(1, 1, 389, "h2.d1")),
                    Rr(q, 16, TxtData({"service:ldaps://h3/o=x", "ldapvendor:v"}))});
  LDAPDnsReply reply{};
  ASSERT_EQ(ldap_dns_check_reply(m.data(), m.size(), 0x4242, kQ, 255, &reply), 0);
  // Moves the allocation failure further back with each round until both calls finish without
  // meeting it. Until then a round has to end in LDAP_NO_MEMORY; the loop has no other bound.
  for (int n = 1;; ++n) {
    ServerInfoEntry* list = nullptr;
    ldap_alloc_fail_after_for_testing(n);
    int rc = ldap_dns_extract(&reply, 33, "ldap", "d1", &list);
    // Extraction of type 33 passes over the TXT record. The same reply is then applied to the head
    // entry h1.d1, whose host becomes h3, which brings the allocations of that function under test
    // too.
    if (rc == 0 && list != nullptr) rc = ldap_dns_apply_host_txt(&reply, list);
    // Switched off before the checks below, so the failure can hit nothing but the two calls under
    // test.
    ldap_alloc_fail_after_for_testing(0);
    ServerList owner(list);
    if (rc == 0) {
      EXPECT_GT(n, 3);
      EXPECT_STREQ(list->host, "h3");
      break;
    }
    ASSERT_EQ(rc, LDAP_NO_MEMORY) << n;
  }
}

}  // namespace
}  // namespace quarn::test
