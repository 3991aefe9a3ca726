// DNS peers for the server location tests: Debian's dnsmasq serving SRV, TXT
// and CNAME records, and a scripted DNS responder (UDP and TCP) for what a
// real server will not do.
//
// The library asks name servers at port 53 only, so each peer listens on a
// private loopback address of its own (127.X.Y.Z, picked at random and
// checked free), which needs the right to bind port 53 (root, as in CI);
// Start() returns false when that is not possible, and tests skip.
//
// Messages are written as raw bytes by the builders in namespace dns_bytes,
// without the library under test.
//
// Thread-safety: build handlers before Start(); the accessors may be called
// from any thread while a peer runs.
#ifndef QUARN_TESTS_SUPPORT_DNS_FIXTURE_H_
#define QUARN_TESTS_SUPPORT_DNS_FIXTURE_H_

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace quarn::test {

using DnsBytes = std::vector<uint8_t>;

namespace dns_bytes {
DnsBytes U16(unsigned v);
// A name as labels, uncompressed ("" is the root).
DnsBytes Name(const std::string& name);
// A compression pointer to `offset`.
DnsBytes Pointer(unsigned offset);
DnsBytes Header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns = 0,
                unsigned ar = 0);
DnsBytes Question(const std::string& name, unsigned type, unsigned klass = 1);
// A resource record of class IN with the owner given as bytes.
DnsBytes Rr(const DnsBytes& owner, unsigned type, const DnsBytes& rdata, unsigned klass = 1);
DnsBytes SrvData(unsigned priority, unsigned weight, unsigned port, const std::string& target);
DnsBytes TxtData(const std::vector<std::string>& strings);
DnsBytes Cat(std::initializer_list<DnsBytes> parts);
// The flags of an answer: response, recursion desired and available.
inline constexpr unsigned kAnswerFlags = 0x8180;
}  // namespace dns_bytes

// One query as the responder read it.
struct DnsQuery {
  bool tcp = false;
  unsigned id = 0;
  std::string name;  // as asked, labels joined by '.'
  unsigned type = 0;
  DnsBytes question;  // the question section as sent (name, type, class)
};

// An answer to `q`: its id, the flags, its question, and the records (each
// a whole record, see dns_bytes::Rr).
DnsBytes DnsAnswer(const DnsQuery& q, const std::vector<DnsBytes>& records,
                   unsigned flags = dns_bytes::kAnswerFlags);

// What the responder does with one query, step after step.
struct DnsAction {
  enum Kind {
    kReply,             // send `bytes` (over TCP with its length prefix)
    kFromOtherPort,     // UDP: send `bytes` from another port of the same address
    kFromOtherAddress,  // UDP: send `bytes` from another loopback address, port 53
    kCut,               // TCP: send the length prefix and `cut` bytes of `bytes`, then close
    kClose,             // TCP: close the connection
    kSleep,             // wait `ms` milliseconds
    kStream,            // send `bytes` every `ms` milliseconds until the responder stops
  };
  Kind kind = kReply;
  DnsBytes bytes;
  size_t cut = 0;
  int ms = 0;
};
using DnsHandler = std::function<std::vector<DnsAction>(const DnsQuery&)>;

// A free private loopback address on which UDP and TCP port 53 can be
// bound, or "" when none can (no right to bind port 53).
std::string PickDnsAddress();

class DnsResponder {
 public:
  explicit DnsResponder(DnsHandler handler);
  ~DnsResponder();  // Stop()
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  bool Start();
  void Stop();
  const std::string& address() const { return address_; }
  std::vector<DnsQuery> Queries() const;
  int Count(bool tcp) const;

 private:
  void UdpLoop();
  void TcpLoop();
  void Serve(int fd, bool tcp, const DnsBytes& msg, const void* peer, unsigned peer_len,
             bool* close_conn);

  DnsHandler handler_;
  std::string address_;
  int udp_fd_ = -1;
  int tcp_fd_ = -1;
  int stop_pipe_[2] = {-1, -1};
  std::atomic<bool> stopping_{false};
  std::thread udp_thread_;
  std::thread tcp_thread_;
  mutable std::mutex mu_;
  std::vector<DnsQuery> queries_;
};

// Debian's dnsmasq on a private loopback address, port 53, answering from
// the configuration lines given (srv-host=, txt-record=, cname=, ...) and
// nothing else.  Stopped by its PID.
class Dnsmasq {
 public:
  Dnsmasq() = default;
  ~Dnsmasq();  // Stop()
  Dnsmasq(const Dnsmasq&) = delete;
  Dnsmasq& operator=(const Dnsmasq&) = delete;

  // Starts it and waits until it answers.  False (with Error()) when dnsmasq
  // is missing or cannot listen.
  bool Start(const std::vector<std::string>& config);
  void Stop();
  const std::string& address() const { return address_; }
  const std::string& Error() const { return error_; }
  static bool Available();

 private:
  std::string address_;
  std::string dir_;
  std::string error_;
  pid_t pid_ = -1;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_DNS_FIXTURE_H_
