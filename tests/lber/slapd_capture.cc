/*
 * Holds a fixed LDAP conversation with a live server and returns the responses under names that
 * tests look up. Each request is encoded, handed to a session that sends and frees it, and
 * answered in full before the next one goes out. The session keeps the first failure and from then
 * on refuses to send or receive, so the script runs to its end without branching and reports that
 * one error. Responses gathered before the failure stay in the result.
 */
#include "tests/lber/slapd_capture.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>

#include "lber.h"
#include "src/libraries/liblber/lber-int.h"

namespace quarn::test {

const char kCaptureReferralDn[] = "ou=Elsewhere,dc=example,dc=com";
const char kCaptureReferralUrl[] = "ldap://other.example.com/ou=Elsewhere,dc=example,dc=com";

std::string CaptureReferralLdif() {
  // The referral class does not itself allow ou, which the entry's RDN needs; extensibleObject
  // does.
  return std::string("dn: ") + kCaptureReferralDn +
         "\nobjectClass: referral\nobjectClass: extensibleObject\nou: Elsewhere\nref: " +
         kCaptureReferralUrl + "\n";
}

namespace {

namespace pki = quarn::test::pki;

// RFC 4511 protocolOp tags.
constexpr ber_tag_t kBindRequest = 0x60;
constexpr ber_tag_t kUnbindRequest = 0x42;
constexpr ber_tag_t kSearchRequest = 0x63;
constexpr ber_tag_t kCompareRequest = 0x6E;
constexpr ber_tag_t kExtendedRequest = 0x77;
constexpr unsigned char kBindResponse = 0x61;
constexpr unsigned char kSearchDone = 0x65;
constexpr unsigned char kCompareResponse = 0x6F;
constexpr unsigned char kExtendedResponse = 0x78;

// Splits complete LDAPMessages off the front of `pending`.  Returns false on
// bytes that are no LDAPMessage header.
bool split_messages(Bytes* pending, std::vector<Bytes>* out) {
  for (;;) {
    const Bytes& p = *pending;
    // Too few bytes for a tag and a length is no error: the tail stays in `pending` until more
    // arrives.
    if (p.size() < 2) return true;
    if (p[0] != 0x30) return false;
    size_t hdr = 2;
    // Short form: 30 03 02 01 05 has len 3 and hdr 2, so the message takes 5 bytes. Long form: 30
    // 84 00 00 00 05 has n = 4, len 5 and hdr 6, so it takes 11.
    size_t len = p[1];
    if (p[1] & 0x80) {
      size_t n = p[1] & 0x7F;
      // n == 0 is the indefinite length, which LDAP forbids. More than four length bytes are
      // refused as well, which keeps len within 32 bits.
      if (n == 0 || n > 4) return false;
      if (p.size() < 2 + n) return true;
      len = 0;
      for (size_t i = 0; i < n; ++i) len = (len << 8) | p[2 + i];
      hdr += n;
    }
    if (p.size() < hdr + len) return true;
    out->emplace_back(p.begin(), p.begin() + static_cast<long>(hdr + len));
    // `p` refers to the vector being erased from, so it is bound afresh at the top of each pass.
    pending->erase(pending->begin(), pending->begin() + static_cast<long>(hdr + len));
  }
}

// The protocolOp tag of a whole LDAPMessage (0 when it cannot be found).
unsigned char op_of(const Bytes& m) {
  // Steps over the outer header and the message ID. In 30 0C 02 01 01 61 ..., `at` goes to 2,
  // where the INTEGER tag 02 must stand, then on by 2 + 1 to 5, which holds 61. With a length of
  // 84 and four more bytes the ID starts at 6 instead.
  size_t at = 1;
  if (m.size() < 2) return 0;
  at += (m[1] & 0x80) ? 1 + (m[1] & 0x7F) : 1;
  if (at + 1 >= m.size() || m[at] != 0x02) return 0;
  at += 2 + m[at + 1];
  return at < m.size() ? m[at] : 0;
}

class Session {
 public:
  explicit Session(int port) {
    sd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(port));
    if (sd_ < 0 || connect(sd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      error_ = "cannot connect";
      // stream_ stays null here; the error set above keeps send() from reaching it.
      return;
    }
    // The stream is used for sending only. Responses are taken from sd_ directly, so no bytes can
    // end up in the stream's own read buffer.
    stream_ = ber_stream_new(sd_);
  }
  ~Session() {
    ber_stream_free(stream_);
    if (sd_ >= 0) close(sd_);
  }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string& error() const { return error_; }
  // IDs start at 1, since LDAP keeps 0 for unsolicited notifications.
  int next_id() { return ++msgid_; }

  // Sends an encoded request; false (with error set) when it cannot.
  bool send(BerElement* ber, int rc, const char* what) {
    // send() takes over `ber` on every path, even when an earlier error stops it, so callers must
    // not use or free the element afterwards.
    if (!error_.empty()) {
      ber_free(ber, 1);
      return false;
    }
    if (ber == nullptr || rc < 0) {
      ber_free(ber, 1);
      error_ = std::string("cannot encode ") + what;
      return false;
    }
    // The last argument lets ber_flush free the element once it is sent; after a failure it is
    // still there and is freed here.
    if (ber_flush(stream_, ber, 1) != 0) {
      ber_free(ber, 1);
      error_ = std::string("cannot send ") + what;
      return false;
    }
    return true;
  }

  // Reads responses until one with protocolOp `last` arrives; appends them
  // all (and their bytes, to *raw when given).
  bool receive_until(unsigned char last, std::vector<Bytes>* out, Bytes* raw = nullptr) {
    if (!error_.empty()) return false;
    for (;;) {
      std::vector<Bytes> got;
      // Splitting comes before waiting, so complete messages already in pending_ are used without
      // another poll.
      if (!split_messages(&pending_, &got)) {
        error_ = "server sent bytes that are no LDAPMessage";
        return false;
      }
      for (Bytes& m : got) {
        if (raw != nullptr) raw->insert(raw->end(), m.begin(), m.end());
        // The tag has to be read before the message is moved into `out`.
        unsigned char op = op_of(m);
        out->push_back(std::move(m));
        if (op == last) return true;
      }
      pollfd pfd{sd_, POLLIN, 0};
      // The limit applies to each wait for more data, not to the whole answer. A failing poll is
      // reported in the same way as a timeout.
      if (poll(&pfd, 1, 10000) <= 0) {
        error_ = "no response within 10 s";
        return false;
      }
      unsigned char buf[16384];
      ssize_t r = recv(sd_, buf, sizeof buf, 0);
      if (r <= 0) {
        error_ = "server closed the connection";
        return false;
      }
      pending_.insert(pending_.end(), buf, buf + r);
    }
  }

 private:
  int sd_ = -1;
  Stream* stream_ = nullptr;
  int msgid_ = 0;
  Bytes pending_;
  std::string error_;
};

BerElement* request() { return ber_alloc_t(LBER_USE_DER); }

// A search request up to (and without) its controls; the caller closes it.
int put_search(BerElement* ber, int id, const std::string& base, int scope, int sizelimit,
               const char* filter_attr, const char* const* attrs) {
  // "t" sets the tag of the next element, so the second "{" is written as the SearchRequest. After
  // the scope come derefAliases 0, the size limit, time limit 0 and typesOnly false.
  if (ber_printf(ber, "{it{seeiib", id, kSearchRequest, base.c_str(), scope, 0, sizelimit, 0, 0) <
      0) {
    return -1;
  }
  // (attr=*): present, [7] primitive.
  if (ber_printf(ber, "ts", 0x87u, filter_attr) < 0) return -1;
  // The first "}" ends the attribute list and the second the SearchRequest. The outer SEQUENCE
  // stays open, so that controls can still be added before the caller's last "}".
  return ber_printf(ber, "{v}}", attrs);
}

}  // namespace

Capture CaptureSlapdResponses(const quarn::test::Slapd& slapd) {
  Capture cap;
  Session s(slapd.port());
  // Moves a finished answer into the capture and empties the vector for the next request. A single
  // message takes the plain name, while several get a suffix by type. Two entries, a reference and
  // a result under search_onelevel become search_onelevel_entry, search_onelevel_entry2,
  // search_onelevel_reference and search_onelevel_done.
  auto keep = [&](const std::string& name, std::vector<Bytes>& msgs) {
    int n = 0;
    for (Bytes& m : msgs) {
      unsigned char op = op_of(m);
      std::string label = name;
      if (msgs.size() > 1) {
        label += op == 0x64 ? "_entry" : op == 0x73 ? "_reference" : "_done";
        if (op == 0x64 && ++n > 1) label += std::to_string(n);
      }
      cap.messages.push_back({label, op, std::move(m)});
    }
    msgs.clear();
  };
  std::vector<Bytes> got;

  // Simple binds: wrong password (49), then the root DN (0).
  {
    BerElement* b = request();
    // 3 is the protocol version, and 0x80 tags the password as the simple choice, [0].
    int rc = ber_printf(b, "{it{ists}}", s.next_id(), kBindRequest, 3, slapd.root_dn().c_str(),
                        0x80u, "not-the-password");
    if (s.send(b, rc, "bind") && s.receive_until(kBindResponse, &got))
      keep("bind_invalid_credentials", got);
  }
  {
    BerElement* b = request();
    int rc = ber_printf(b, "{it{ists}}", s.next_id(), kBindRequest, 3, slapd.root_dn().c_str(),
                        0x80u, slapd.root_pw().c_str());
    if (s.send(b, rc, "bind") && s.receive_until(kBindResponse, &got)) keep("bind_success", got);
  }
  // A SASL mechanism the server does not offer (7).
  {
    BerElement* b = request();
    // 0xA3 is the SASL choice, [3] constructed, holding just the mechanism name without
    // credentials.
    int rc = ber_printf(b, "{it{ist{s}}}", s.next_id(), kBindRequest, 3, "", 0xA3u, "NO-SUCH-MECH");
    if (s.send(b, rc, "SASL bind") && s.receive_until(kBindResponse, &got))
      keep("bind_sasl_unsupported", got);
  }
  // The root DN again, so that the searches see everything.
  {
    // A failed bind leaves the connection anonymous, so the SASL attempt has undone the successful
    // bind before it.
    BerElement* b = request();
    int rc = ber_printf(b, "{it{ists}}", s.next_id(), kBindRequest, 3, slapd.root_dn().c_str(),
                        0x80u, slapd.root_pw().c_str());
    // Collected apart from `got` and dropped, so that bind_success is not captured twice.
    std::vector<Bytes> ignored;
    (void)(s.send(b, rc, "bind") && s.receive_until(kBindResponse, &ignored));
  }
  // Base searches of entries with certificates and revocation lists.
  {
    const char* attrs[] = {"cACertificate;binary", "certificateRevocationList;binary",
                           "authorityRevocationList;binary", nullptr};
    BerElement* b = request();
    int rc = put_search(b, s.next_id(), pki::kIssuingCaDn, 0, 0, "objectClass", attrs);
    if (rc >= 0) rc = ber_printf(b, "}");
    if (s.send(b, rc, "search") && s.receive_until(kSearchDone, &got))
      keep("search_issuing_ca", got);
  }
  {
    const char* attrs[] = {"userCertificate;binary", "mail", "cn", nullptr};
    BerElement* b = request();
    int rc = put_search(b, s.next_id(), pki::kAliceDn, 0, 0, "objectClass", attrs);
    if (rc >= 0) rc = ber_printf(b, "}");
    if (s.send(b, rc, "search") && s.receive_until(kSearchDone, &got)) keep("search_alice", got);
  }
  // One level below the suffix: two entries and the referral object's
  // continuation reference.
  {
    const char* attrs[] = {"ou", "objectClass", nullptr};
    BerElement* b = request();
    int rc = put_search(b, s.next_id(), pki::kSuffix, 1, 0, "objectClass", attrs);
    if (rc >= 0) rc = ber_printf(b, "}");
    if (s.send(b, rc, "search") && s.receive_until(kSearchDone, &got)) keep("search_onelevel", got);
  }
  // The referral object as base: a result with a referral (10).
  {
    const char* attrs[] = {"ou", nullptr};
    BerElement* b = request();
    int rc = put_search(b, s.next_id(), kCaptureReferralDn, 0, 0, "objectClass", attrs);
    if (rc >= 0) rc = ber_printf(b, "}");
    if (s.send(b, rc, "search") && s.receive_until(kSearchDone, &got))
      keep("search_referral_base", got);
  }
  // A base that does not exist (32, with the matched DN).
  {
    const char* attrs[] = {"cn", nullptr};
    BerElement* b = request();
    int rc = put_search(b, s.next_id(), std::string("cn=Nobody,") + pki::kPkiOuDn, 0, 0,
                        "objectClass", attrs);
    if (rc >= 0) rc = ber_printf(b, "}");
    if (s.send(b, rc, "search") && s.receive_until(kSearchDone, &got))
      keep("search_no_such_object", got);
  }
  // A size limit of 2 on ou=People (4, after two entries).
  {
    const char* attrs[] = {"uid", "cn", "sn", "mail", nullptr};
    BerElement* b = request();
    int rc = put_search(b, s.next_id(), pki::kPeopleOuDn, 1, 2, "uid", attrs);
    if (rc >= 0) rc = ber_printf(b, "}");
    if (s.send(b, rc, "search") && s.receive_until(kSearchDone, &got))
      keep("search_size_limit", got);
  }
  // Paged results (RFC 2696), page size 1: the result carries the control
  // with a cookie.
  {
    const char* attrs[] = {"uid", nullptr};
    BerElement* value = request();
    struct berval* vbv = nullptr;
    // Page size 1 and a cookie of length 0, which asks for the first page. The control value is a
    // BER element of its own, so it is built separately and flattened into bytes. If that fails,
    // rc is -1, the steps that use vbv are skipped and send() reports the error.
    int rc = value != nullptr && ber_printf(value, "{io}", 1, "", 0) >= 0 ? ber_flatten(value, &vbv)
                                                                          : -1;
    ber_free(value, 1);
    BerElement* b = request();
    if (rc == 0) rc = put_search(b, s.next_id(), pki::kPeopleOuDn, 1, 0, "uid", attrs);
    if (rc >= 0) {
      // 0xA0 tags the control list, a sibling of the SearchRequest. Criticality is left out and so
      // defaults to FALSE. The three closing braces end the control, the list and the message.
      rc = ber_printf(b, "t{{so}}}", 0xA0u, "1.2.840.113556.1.4.319", vbv->bv_val,
                      static_cast<int>(vbv->bv_len));
    }
    ber_bvfree(vbv);
    if (s.send(b, rc, "paged search") && s.receive_until(kSearchDone, &got))
      keep("search_paged", got);
  }
  // Every person, kept whole as a stream.
  {
    const char* attrs[] = {"uid", "cn", "sn", "mail", nullptr};
    BerElement* b = request();
    int rc = put_search(b, s.next_id(), pki::kPeopleOuDn, 2, 0, "uid", attrs);
    if (rc >= 0) rc = ber_printf(b, "}");
    std::vector<Bytes> all;
    // The raw stream is filled while reading, whatever the count. The named pair below needs at
    // least four messages, that is three entries and the result.
    if (s.send(b, rc, "search") && s.receive_until(kSearchDone, &all, &cap.people_stream) &&
        all.size() > 3) {
      // Just the first entry and the result, which keep() names search_people_entry and
      // search_people_done.
      std::vector<Bytes> some{all[0], all.back()};
      keep("search_people", some);
    }
  }
  // Compare: true (6) and false (5).
  {
    BerElement* b = request();
    int rc = ber_printf(b, "{it{s{ss}}}", s.next_id(), kCompareRequest, pki::kAliceDn, "cn",
                        "Alice Able");
    if (s.send(b, rc, "compare") && s.receive_until(kCompareResponse, &got))
      keep("compare_true", got);
    // A new element is needed because send() has disposed of the first.
    b = request();
    rc = ber_printf(b, "{it{s{ss}}}", s.next_id(), kCompareRequest, pki::kAliceDn, "cn", "Mallory");
    if (s.send(b, rc, "compare") && s.receive_until(kCompareResponse, &got))
      keep("compare_false", got);
  }
  // Extended operations: "Who am I?" (RFC 4532) and one the server lacks.
  {
    BerElement* b = request();
    int rc =
        ber_printf(b, "{it{ts}}", s.next_id(), kExtendedRequest, 0x80u, "1.3.6.1.4.1.4203.1.11.3");
    if (s.send(b, rc, "extended") && s.receive_until(kExtendedResponse, &got))
      keep("extended_whoami", got);
    b = request();
    rc = ber_printf(b, "{it{ts}}", s.next_id(), kExtendedRequest, 0x80u, "1.3.6.1.4.1.99999.1");
    if (s.send(b, rc, "extended") && s.receive_until(kExtendedResponse, &got))
      keep("extended_unsupported", got);
  }
  {
    BerElement* b = request();
    // "n" writes a NULL under the unbind tag, giving 42 00. An unbind has no response, so nothing
    // is awaited.
    int rc = ber_printf(b, "{itn}", s.next_id(), kUnbindRequest);
    s.send(b, rc, "unbind");
  }
  cap.error = s.error();
  return cap;
}

}  // namespace quarn::test
