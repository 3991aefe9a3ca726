// The codec against a real peer: responses captured from the test slapd are
// read back through ber_get_next and decoded with the formats the library
// uses, and a live search is read straight off the server's socket.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"
#include "tests/lber/lber_test_util.h"
#include "tests/lber/slapd_capture.h"
#include "tests/support/slapd_fixture.h"

using namespace quarn::test;
namespace pki = quarn::test::pki;

namespace {

// Starts the server and captures its responses once for the whole suite; the tests share both and
// only read them. If the server does not start, SetUpTestSuite returns early with capture_ still
// null, and SetUp then fails each test before its body runs.
class BerSlapd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    SlapdOptions o;
    o.extra_ldif = {quarn::test::CaptureReferralLdif()};
    slapd_ = new Slapd(o);
    ASSERT_TRUE(slapd_->Start());
    capture_ = new Capture(quarn::test::CaptureSlapdResponses(*slapd_));
  }
  static void TearDownTestSuite() {
    delete capture_;
    capture_ = nullptr;
    delete slapd_;
    slapd_ = nullptr;
  }
  void SetUp() override {
    ASSERT_NE(capture_, nullptr);
    // An incomplete script fails every test with the session's own message, instead of as a series
    // of absent names.
    ASSERT_EQ(capture_->error, "");
  }
  // Looks a response up by the label that the capture gave it. An absent name is recorded as a
  // failure here, so a caller may just skip a null result.
  static const CapturedMessage* find(const std::string& name) {
    for (const CapturedMessage& m : capture_->messages)
      if (m.name == name) return &m;
    ADD_FAILURE() << "not captured: " << name;
    return nullptr;
  }
  static Slapd* slapd_;
  static Capture* capture_;
};
Slapd* BerSlapd::slapd_ = nullptr;
Capture* BerSlapd::capture_ = nullptr;

// A whole captured message as a readable element, as ber_init gives it.
struct Whole {
  // The element still has the outer SEQUENCE header, so formats used on it begin with "{". After
  // ber_get_next that header is gone and they begin inside the message.
  explicit Whole(const Bytes& b) : e(b) {}
  quarn::test::ReadElement e;
  BerElement* ber() { return e.ber; }
};

TEST_F(BerSlapd, EveryResponseReadsBackThroughGetNext) {
  int fd[2];
  ASSERT_EQ(socketpair(AF_UNIX, SOCK_STREAM, 0, fd), 0);
  Bytes all;
  for (const CapturedMessage& m : capture_->messages)
    all.insert(all.end(), m.bytes.begin(), m.bytes.end());
  // Writing from a second thread keeps the test from blocking once the socket buffer is full and
  // nobody reads yet.
  std::thread writer([&] {
    // The first piece is 1 + 0 = 1 byte, which cuts the first message right after its tag. The
    // next starts at 1 and has 1 + 7919 % 997 = 941 bytes, or what is left. No piece is longer
    // than 997.
    size_t at = 0;
    while (at < all.size()) {
      // Odd pieces, so that headers and contents are cut everywhere.
      size_t n = std::min<size_t>(all.size() - at, 1 + (at * 7919) % 997);
      ssize_t w = write(fd[1], all.data() + at, n);
      if (w <= 0) break;
      at += static_cast<size_t>(w);
    }
    // Closing gives the reader an end of stream, so a miscounted length ends in a failure instead
    // of a wait without end.
    close(fd[1]);
  });
  Stream* st = ber_stream_new(fd[0]);
  for (const CapturedMessage& m : capture_->messages) {
    SCOPED_TRACE(m.name);
    BerElement in;
    ber_zero_init(&in, 0);
    ber_len_t len = 0;
    ASSERT_EQ(ber_get_next(st, &len, &in), LBER_SEQUENCE);
    // ber_get_next reports the length of the contents, so the header size follows by subtraction:
    // a 14-byte message with len 12 has a 2-byte header. The element's buffer must hold the
    // contents alone.
    size_t hdr = m.bytes.size() - len;
    EXPECT_EQ(Bytes(in.ber_start, in.ber_limit),
              Bytes(m.bytes.begin() + static_cast<long>(hdr), m.bytes.end()));
    EXPECT_EQ(in.ber_flushpos, nullptr);
    // `in` lives on the stack, so just the buffer that ber_get_next allocated is freed, not the
    // element.
    free(in.ber_start);
  }
  writer.join();
  ber_stream_free(st);
  close(fd[0]);
}

TEST_F(BerSlapd, ResultsDecode) {
  struct Row {
    const char* name;
    unsigned char op;
    int code;
    const char* matched;
  } rows[] = {
      {"bind_invalid_credentials", 0x61, 49, ""},
      {"bind_success", 0x61, 0, ""},
      {"bind_sasl_unsupported", 0x61, 7, ""},
      {"search_issuing_ca_done", 0x65, 0, ""},
      {"search_referral_base", 0x65, 10, quarn::test::kCaptureReferralDn},
      {"search_no_such_object", 0x65, 32, pki::kPkiOuDn},
      {"search_size_limit_done", 0x65, 4, ""},
      {"compare_true", 0x6F, 6, ""},
      {"compare_false", 0x6F, 5, ""},
      {"extended_whoami", 0x78, 0, ""},
      {"extended_unsupported", 0x78, 2, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const CapturedMessage* m = find(r.name);
    if (m == nullptr) continue;
    Whole w(m->bytes);
    ber_int_t id = 0, code = -1;
    ber_tag_t op = 0;
    char* matched = nullptr;
    char* text = nullptr;
    // "t" stores the operation's tag without consuming it, and the "{" after it enters that same
    // element. The braces stay open because only the start of the result is read: code, matched DN
    // and text.
    ASSERT_NE(ber_scanf(w.ber(), "{it{eaa", &id, &op, &code, &matched, &text), LBER_ERROR);
    EXPECT_GT(id, 0);
    EXPECT_EQ(op, r.op);
    EXPECT_EQ(code, r.code);
    EXPECT_STREQ(matched, r.matched);
    free(matched);
    free(text);
  }
}

TEST_F(BerSlapd, ReferralsInResultsAndReferences) {
  // The result of a search based at the referral object: referral [3].
  const CapturedMessage* m = find("search_referral_base");
  ASSERT_NE(m, nullptr);
  Whole w(m->bytes);
  ber_int_t id, code;
  ber_tag_t t = 0;
  // "x" skips the matched DN and the text. The closing "t" then shows the tag of what follows
  // inside the result, and the next scan enters that element.
  ASSERT_NE(ber_scanf(w.ber(), "{i{exxt", &id, &code, &t), LBER_ERROR);
  EXPECT_EQ(t, 0xA3u);
  char** urls = nullptr;
  ASSERT_NE(ber_scanf(w.ber(), "{v}", &urls), LBER_ERROR);
  ASSERT_NE(urls, nullptr);
  // A prefix match, so that text after the DN in the server's URL, such as a scope, is accepted.
  EXPECT_EQ(std::string(urls[0]).rfind(quarn::test::kCaptureReferralUrl, 0), 0u) << urls[0];
  // "v" allocates each string as well as the array, so both are freed.
  for (int i = 0; urls[i] != nullptr; ++i) free(urls[i]);
  free(urls);

  // The continuation reference of a one-level search: SEQUENCE OF LDAPURL.
  m = find("search_onelevel_reference");
  ASSERT_NE(m, nullptr);
  Whole r(m->bytes);
  urls = nullptr;
  ASSERT_NE(ber_scanf(r.ber(), "{it{v}", &id, &t, &urls), LBER_ERROR);
  EXPECT_EQ(t, 0x73u);
  ASSERT_NE(urls, nullptr);
  EXPECT_EQ(std::string(urls[0]).rfind(quarn::test::kCaptureReferralUrl, 0), 0u) << urls[0];
  EXPECT_EQ(urls[1], nullptr);
  for (int i = 0; urls[i] != nullptr; ++i) free(urls[i]);
  free(urls);
}

// Reads every attribute of a whole entry message into name -> values.
std::multimap<std::string, Bytes> attributes_of(const Bytes& msg, std::string* dn) {
  // Each value gets an entry of its own, so count() tells how many values an attribute has.
  std::multimap<std::string, Bytes> out;
  Whole w(msg);
  ber_int_t id;
  char* d = nullptr;
  if (ber_scanf(w.ber(), "{i{a{", &id, &d) == LBER_ERROR) {
    ADD_FAILURE() << "entry header";
    return out;
  }
  *dn = d;
  free(d);
  ber_len_t len;
  // The attribute list runs to the end of the entry (no controls here).
  while (w.ber()->ber_cur < w.ber()->ber_limit && ber_peek_tag(w.ber(), &len) == LBER_SEQUENCE) {
    char* type = nullptr;
    struct berval** vals = nullptr;
    // "V" yields values with their lengths. Certificates contain zero bytes, at which plain
    // strings would seem to end.
    if (ber_scanf_w(w.ber(), "{a[V]}", &type, &vals) == LBER_ERROR) {
      ADD_FAILURE() << "attribute";
      break;
    }
    for (int i = 0; vals != nullptr && vals[i] != nullptr; ++i) {
      out.emplace(type, Bytes(vals[i]->bv_val, vals[i]->bv_val + vals[i]->bv_len));
    }
    free(type);
    ber_bvecfree(vals);
  }
  return out;
}

TEST_F(BerSlapd, EntriesCarryTheCertificatesByteForByte) {
  struct Row {
    const char* name;
    const char* dn;
    const char* attr;
    const char* file;
  } rows[] = {
      {"search_alice_entry", pki::kAliceDn, "userCertificate;binary", "alice.der"},
      {"search_issuing_ca_entry", pki::kIssuingCaDn, "cACertificate;binary", "issuing-ca.der"},
      {"search_issuing_ca_entry", pki::kIssuingCaDn, "certificateRevocationList;binary",
       "issuing-crl.der"},
      {"search_issuing_ca_entry", pki::kIssuingCaDn, "authorityRevocationList;binary",
       "issuing-arl.der"},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(std::string(r.name) + " " + r.attr);
    const CapturedMessage* m = find(r.name);
    if (m == nullptr) continue;
    std::string dn;
    auto attrs = attributes_of(m->bytes, &dn);
    EXPECT_EQ(dn, r.dn);
    Bytes want = slapd_->pki().Read(r.file);
    // An empty expected file would match an empty value and prove nothing.
    ASSERT_FALSE(want.empty());
    // Must be fatal: without the attribute, find() below would return end(), which must not be
    // dereferenced.
    ASSERT_EQ(attrs.count(r.attr), 1u);
    EXPECT_EQ(attrs.find(r.attr)->second, want);
  }
}

TEST_F(BerSlapd, PagedResultsControlDecodes) {
  const CapturedMessage* m = find("search_paged_done");
  ASSERT_NE(m, nullptr);
  Whole w(m->bytes);
  ber_int_t id, code;
  ber_tag_t t = 0;
  // Here "}" leaves the result before "t" looks ahead, because controls follow the operation in
  // the message. The referral above lies inside the result and is reached without it.
  ASSERT_NE(ber_scanf(w.ber(), "{i{exx}t", &id, &code, &t), LBER_ERROR);
  EXPECT_EQ(code, 0);
  EXPECT_EQ(t, 0xA0u);
  char* oid = nullptr;
  struct berval* value = nullptr;
  // The two braces enter the control list and its first control; "}}" in a later scan leaves them
  // again.
  ASSERT_NE(ber_scanf_w(w.ber(), "{{a", &oid), LBER_ERROR);
  ber_len_t len;
  // Criticality defaults to FALSE and may be absent, so the tag decides whether a BOOLEAN has to
  // be read before the value.
  if (ber_peek_tag(w.ber(), &len) == LBER_BOOLEAN) {
    ber_int_t critical;
    ASSERT_NE(ber_scanf_w(w.ber(), "b", &critical), LBER_ERROR);
  }
  ASSERT_NE(ber_scanf_w(w.ber(), "O}}", &value), LBER_ERROR);
  EXPECT_STREQ(oid, "1.2.840.113556.1.4.319");
  ASSERT_NE(value, nullptr);
  // The octet string holds another BER element, the page size estimate and the cookie, so it needs
  // a reader of its own.
  BerElement* v = ber_init(value);
  ber_int_t size = -1;
  struct berval* cookie = nullptr;
  EXPECT_NE(ber_scanf_w(v, "{iO}", &size, &cookie), LBER_ERROR);
  ASSERT_NE(cookie, nullptr);
  EXPECT_GT(cookie->bv_len, 0u);  // more pages follow
  ber_bvfree(cookie);
  ber_free(v, 1);
  ber_bvfree(value);
  free(oid);
}

TEST_F(BerSlapd, WhoAmIValue) {
  const CapturedMessage* m = find("extended_whoami");
  ASSERT_NE(m, nullptr);
  Whole w(m->bytes);
  ber_int_t id, code;
  ber_tag_t t = 0;
  ASSERT_NE(ber_scanf(w.ber(), "{i{exxt", &id, &code, &t), LBER_ERROR);
  ASSERT_EQ(t, 0x8Bu);  // responseValue [11]
  struct berval v {};
  // "o" takes the contents although the tag is 0x8B and not that of an OCTET STRING.
  ASSERT_NE(ber_scanf_w(w.ber(), "o", &v), LBER_ERROR);
  std::string authz(v.bv_val, v.bv_len);
  free(v.bv_val);
  std::string dn = slapd_->root_dn();
  // The 3 counts "dn:". Length and prefix are compared but not the DN's text, so a DN returned in
  // another letter case passes.
  EXPECT_EQ(authz.size(), dn.size() + 3);
  EXPECT_EQ(authz.rfind("dn:", 0), 0u);
}

// ber_get_next straight off slapd's socket: a subtree search of every
// person, read message by message through the stream's read-ahead buffer.
TEST_F(BerSlapd, LiveSearchReadOffTheServerSocket) {
  int sd = socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(sd, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<uint16_t>(slapd_->port()));
  ASSERT_EQ(connect(sd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  Stream* st = ber_stream_new(sd);
  BerElement* req = ber_alloc_t(LBER_USE_DER);
  const char* attrs[] = {"uid", "mail", nullptr};
  // No bind comes first, so this search is anonymous. Scope 2 is the whole subtree, and 0x87 makes
  // the filter (uid=*). The final braces close the attribute list, the request and the message.
  ASSERT_GT(ber_printf(req, "{it{seeiibts{v}}}", 1, 0x63u, pki::kPeopleOuDn, 2, 0, 0, 0, 0, 0x87u,
                       "uid", attrs),
            0);
  ASSERT_EQ(ber_flush(st, req, 1), 0);
  int entries = 0;
  int code = -1;
  // code stays -1 until the final result arrives, and any result code of 0 or more ends the loop.
  // The guard stops it after 1000 messages if none comes.
  for (int guard = 0; guard < 1000 && code < 0; ++guard) {
    BerElement in;
    ber_zero_init(&in, 0);
    ber_len_t len;
    ASSERT_EQ(ber_get_next(st, &len, &in), LBER_SEQUENCE);
    ber_int_t id = 0;
    ber_tag_t op = 0;
    // No leading "{", since ber_get_next has already taken off the outer header.
    ASSERT_NE(ber_scanf(&in, "it", &id, &op), LBER_ERROR);
    EXPECT_EQ(id, 1);
    if (op == 0x64) {
      char* dn = nullptr;
      char* type = nullptr;
      char** vals = nullptr;
      // Reads the DN and the first attribute only; a mail attribute after it stays unread. The
      // test therefore relies on uid coming first.
      ASSERT_NE(ber_scanf(&in, "{a{{a[v]}", &dn, &type, &vals), LBER_ERROR);
      EXPECT_NE(std::string(dn).find(",ou=People,dc=example,dc=com"), std::string::npos) << dn;
      EXPECT_STREQ(type, "uid");
      ASSERT_NE(vals, nullptr);
      // Ties the value to its entry: a value of "x" must come with the DN
      // uid=x,ou=People,dc=example,dc=com.
      EXPECT_EQ(std::string("uid=") + vals[0] + ",ou=People,dc=example,dc=com", dn);
      free(dn);
      free(type);
      for (int i = 0; vals[i] != nullptr; ++i) free(vals[i]);
      free(vals);
      ++entries;
    } else {
      ASSERT_EQ(op, 0x65u);
      ber_int_t c = -1;
      ASSERT_NE(ber_scanf(&in, "{e", &c), LBER_ERROR);
      code = c;
    }
    // Each message has its own buffer, so it is freed before `in` is set up again.
    free(in.ber_start);
  }
  EXPECT_EQ(code, 0);
  EXPECT_EQ(entries, pki::kPeopleCount);
  ber_stream_free(st);
  close(sd);
}

}  // namespace
