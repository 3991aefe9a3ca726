/*
 * Gives DNS client tests a server on port 53 of a random loopback address: either a scripted
 * responder inside the test process or a real dnsmasq child. The dns_bytes helpers build
 * wire-format pieces, which DnsAnswer joins into replies. The responder runs one UDP and one TCP
 * thread; both hand messages to Serve, which parses and records the query under mu_ and then plays
 * the handler's actions in order. A byte in a pipe and the stopping_ flag end both threads, and
 * Stop joins them before it closes the sockets. Both Start methods can fail, so callers must check
 * the result.
 */
#include "tests/support/dns_fixture.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <random>

namespace quarn::test {

namespace dns_bytes {

DnsBytes U16(unsigned v) { return {static_cast<uint8_t>(v >> 8), static_cast<uint8_t>(v)}; }

// Writes each label behind its length byte and ends with a zero byte: "a.bc" becomes 1 'a' 2 'b'
// 'c' 0. A trailing dot changes nothing, and an empty name gives just the zero byte. Labels must
// stay below 64 bytes, since the top two bits of a length mark a pointer.
DnsBytes Name(const std::string& name) {
  DnsBytes out;
  size_t start = 0;
  while (start < name.size()) {
    size_t dot = name.find('.', start);
    if (dot == std::string::npos) dot = name.size();
    out.push_back(static_cast<uint8_t>(dot - start));
    out.insert(out.end(), name.begin() + static_cast<long>(start),
               name.begin() + static_cast<long>(dot));
    start = dot + 1;
  }
  out.push_back(0);
  return out;
}

// A compressed name: offset counts from the start of the message and must be below 0x4000. Offset
// 12 gives C0 0C, the question's name right behind the 12-byte header.
DnsBytes Pointer(unsigned offset) {
  return {static_cast<uint8_t>(0xC0 | (offset >> 8)), static_cast<uint8_t>(offset)};
}

DnsBytes Header(unsigned id, unsigned flags, unsigned qd, unsigned an, unsigned ns, unsigned ar) {
  return Cat({U16(id), U16(flags), U16(qd), U16(an), U16(ns), U16(ar)});
}

DnsBytes Question(const std::string& name, unsigned type, unsigned klass) {
  return Cat({Name(name), U16(type), U16(klass)});
}

DnsBytes Rr(const DnsBytes& owner, unsigned type, const DnsBytes& rdata, unsigned klass) {
  // The two values after the class form the 32-bit TTL, 60 seconds; the length is taken from
  // rdata, so it matches what follows.
  return Cat({owner, U16(type), U16(klass), U16(0), U16(60),
              U16(static_cast<unsigned>(rdata.size())), rdata});
}

DnsBytes SrvData(unsigned priority, unsigned weight, unsigned port, const std::string& target) {
  return Cat({U16(priority), U16(weight), U16(port), Name(target)});
}

// Each string goes behind a single length byte, so it may hold at most 255 bytes.
DnsBytes TxtData(const std::vector<std::string>& strings) {
  DnsBytes out;
  for (const auto& s : strings) {
    out.push_back(static_cast<uint8_t>(s.size()));
    out.insert(out.end(), s.begin(), s.end());
  }
  return out;
}

DnsBytes Cat(std::initializer_list<DnsBytes> parts) {
  DnsBytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

}  // namespace dns_bytes

// Each element of records must be one whole record, as their number becomes the answer count. The
// question is copied back byte for byte, so Pointer(12) in a record refers to the queried name.
DnsBytes DnsAnswer(const DnsQuery& q, const std::vector<DnsBytes>& records, unsigned flags) {
  DnsBytes out = dns_bytes::Header(q.id, flags, 1, static_cast<unsigned>(records.size()), 0, 0);
  out.insert(out.end(), q.question.begin(), q.question.end());
  for (const auto& r : records) out.insert(out.end(), r.begin(), r.end());
  return out;
}

namespace {

int BindOn(const std::string& address, int type, unsigned port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  int one = 1;
  // Lets a TCP listener bind while old connections on the address linger in TIME_WAIT. UDP goes
  // without it, because on Linux it could let two sockets share the port and hide that the address
  // is taken.
  if (type == SOCK_STREAM) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Picks from 100 * 256 * 253, about 6.5 million addresses, so parallel test processes seldom meet.
// The lock is needed because the generator is shared by the threads that call this.
std::string RandomLoopback() {
  static std::mutex mu;
  static std::mt19937 gen(static_cast<unsigned>(::getpid()) ^
                          static_cast<unsigned>(std::random_device{}()));
  std::lock_guard<std::mutex> lock(mu);
  std::uniform_int_distribution<int> b(100, 199), c(0, 255), d(2, 254);
  return "127." + std::to_string(b(gen)) + "." + std::to_string(c(gen)) + "." +
         std::to_string(d(gen));
}

// Binds UDP and TCP port 53 on a fresh address: both fds, or false.
bool BindPair(std::string* address, int* udp, int* tcp) {
  for (int tries = 0; tries < 50; ++tries) {
    std::string a = RandomLoopback();
    int u = BindOn(a, SOCK_DGRAM, 53);
    if (u < 0) {
      // Without the right to bind port 53 no other address would help, so the tries end here;
      // other errors move on to a new address.
      if (errno == EACCES || errno == EPERM) return false;
      continue;
    }
    int t = BindOn(a, SOCK_STREAM, 53);
    if (t < 0) {
      ::close(u);
      continue;
    }
    *address = a;
    *udp = u;
    *tcp = t;
    return true;
  }
  return false;
}

// Loops because TCP may deliver a message in pieces. False means an error or that the peer closed
// before n bytes came.
bool ReadFull(int fd, uint8_t* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::recv(fd, buf + got, n - got, 0);
    if (r <= 0) {
      if (r < 0 && errno == EINTR) continue;
      return false;
    }
    got += static_cast<size_t>(r);
  }
  return true;
}

void WriteAll(int fd, const uint8_t* p, size_t n) {
  while (n > 0) {
    // MSG_NOSIGNAL turns a write to a closed connection into an error instead of a SIGPIPE that
    // would end the test process.
    ssize_t w = ::send(fd, p, n, MSG_NOSIGNAL);
    if (w <= 0) {
      if (w < 0 && errno == EINTR) continue;
      return;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
}

// Waits until fd has something to read: false once stop_fd has (the
// responder stops) or poll fails.
bool WaitReadable(int fd, int stop_fd) {
  for (;;) {
    pollfd p[2] = {{fd, POLLIN, 0}, {stop_fd, POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    // The stop pipe wins when both are ready, so steady traffic can't hold up a stop.
    return p[1].revents == 0;
  }
}

// A message as TCP carries it: its length in two bytes, then the message.
DnsBytes Framed(const DnsBytes& msg) {
  return dns_bytes::Cat({dns_bytes::U16(static_cast<unsigned>(msg.size())), msg});
}

// Reads the question of a query (uncompressed names only).
bool ParseQuery(const DnsBytes& m, DnsQuery* q) {
  if (m.size() < 12) return false;
  q->id = (m[0] << 8) | m[1];
  size_t p = 12;
  std::string name;
  while (p < m.size() && m[p] != 0) {
    size_t n = m[p];
    // Refuses lengths with either top bit set, which includes pointers, and labels that run past
    // the end of the message.
    if ((n & 0xC0) != 0 || p + 1 + n > m.size()) return false;
    if (!name.empty()) name += '.';
    name.append(reinterpret_cast<const char*>(&m[p + 1]), n);
    p += n + 1;
  }
  // Needs the zero byte, two bytes of type and two of class. For "a.b" the name starts at 12 and p
  // stops at 16, so the message must have 21 bytes.
  if (p + 5 > m.size()) return false;
  q->name = name;
  q->type = (m[p + 1] << 8) | m[p + 2];
  q->question.assign(m.begin() + 12, m.begin() + static_cast<long>(p + 5));
  return true;
}

}  // namespace

// Finds an address whose port 53 is free for both protocols and releases it for another program to
// bind. It isn't reserved, so another process can take it first; Dnsmasq::Start retries for that
// reason. Empty when no pair could be bound.
std::string PickDnsAddress() {
  std::string a;
  int u = -1, t = -1;
  if (!BindPair(&a, &u, &t)) return "";
  ::close(u);
  ::close(t);
  return a;
}

DnsResponder::DnsResponder(DnsHandler handler) : handler_(std::move(handler)) {}

DnsResponder::~DnsResponder() { Stop(); }

bool DnsResponder::Start() {
  if (!BindPair(&address_, &udp_fd_, &tcp_fd_)) return false;
  if (::listen(tcp_fd_, 16) != 0 || ::pipe2(stop_pipe_, O_CLOEXEC) != 0) {
    Stop();
    return false;
  }
  // The threads start last, so the address, sockets and pipe they use are already set.
  udp_thread_ = std::thread([this] { UdpLoop(); });
  tcp_thread_ = std::thread([this] { TcpLoop(); });
  return true;
}

void DnsResponder::Stop() {
  // Set before the byte is written, because a kStream loop watches this flag and not the pipe.
  stopping_ = true;
  // Nobody reads this byte, so the pipe stays readable and wakes both threads.
  if (stop_pipe_[1] >= 0) {
    char c = 0;
    (void)!::write(stop_pipe_[1], &c, 1);
  }
  // Join before closing: a thread still polling could otherwise use a descriptor number that has
  // been given to something else.
  if (udp_thread_.joinable()) udp_thread_.join();
  if (tcp_thread_.joinable()) tcp_thread_.join();
  for (int* fd : {&udp_fd_, &tcp_fd_, &stop_pipe_[0], &stop_pipe_[1]}) {
    if (*fd >= 0) ::close(*fd);
    *fd = -1;
  }
}

std::vector<DnsQuery> DnsResponder::Queries() const {
  std::lock_guard<std::mutex> lock(mu_);
  return queries_;
}

int DnsResponder::Count(bool tcp) const {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (const auto& q : queries_) n += q.tcp == tcp;
  return n;
}

void DnsResponder::Serve(int fd, bool tcp, const DnsBytes& msg, const void* peer, unsigned peer_len,
                         bool* close_conn) {
  DnsQuery q;
  // A message that can't be parsed is neither recorded nor answered; a TCP connection stays open.
  if (!ParseQuery(msg, &q)) return;
  q.tcp = tcp;
  {
    // Recorded before any reply goes out, so a test that has its answer will find the query in
    // Queries. The lock ends before the handler runs, which may therefore call Queries or Count.
    std::lock_guard<std::mutex> lock(mu_);
    queries_.push_back(q);
  }
  // A reply on the query's own socket: framed with its length over TCP.
  auto reply = [&](const DnsBytes& bytes) {
    if (tcp) {
      DnsBytes framed = Framed(bytes);
      WriteAll(fd, framed.data(), framed.size());
    } else {
      ::sendto(fd, bytes.data(), bytes.size(), 0, static_cast<const sockaddr*>(peer), peer_len);
    }
  };
  // The handler can run on the UDP and TCP threads at the same time, so state it shares needs its
  // own locking. Sleeping here holds up later queries of the same protocol.
  for (const DnsAction& a : handler_(q)) {
    switch (a.kind) {
      case DnsAction::kSleep:
        std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
        break;
      case DnsAction::kReply:
        reply(a.bytes);
        break;
      case DnsAction::kFromOtherPort:
      case DnsAction::kFromOtherAddress: {
        // Port 0 lets the kernel choose a free port on the same address; the other case keeps port
        // 53 and changes the address. If no socket can be bound, nothing is sent.
        int other = a.kind == DnsAction::kFromOtherPort ? BindOn(address_, SOCK_DGRAM, 0) : -1;
        if (a.kind == DnsAction::kFromOtherAddress) {
          for (int tries = 0; other < 0 && tries < 20; ++tries)
            other = BindOn(RandomLoopback(), SOCK_DGRAM, 53);
        }
        if (other >= 0) {
          ::sendto(other, a.bytes.data(), a.bytes.size(), 0, static_cast<const sockaddr*>(peer),
                   peer_len);
          ::close(other);
        }
        break;
      }
      case DnsAction::kCut: {
        DnsBytes framed = Framed(a.bytes);
        // cut counts message bytes, and 2 is added for the prefix, which still gives the full
        // length. A 100-byte message with a cut of 10 sends 12 bytes and announces 100.
        WriteAll(fd, framed.data(), std::min(framed.size(), a.cut + 2));
        *close_conn = true;
        return;
      }
      case DnsAction::kClose:
        *close_conn = true;
        return;
      case DnsAction::kStream:
        // Repeats the same reply until Stop, so actions listed after this one never run and the
        // thread serves nothing else.
        while (!stopping_) {
          std::this_thread::sleep_for(std::chrono::milliseconds(a.ms));
          reply(a.bytes);
        }
        return;
    }
  }
}

void DnsResponder::UdpLoop() {
  for (;;) {
    if (!WaitReadable(udp_fd_, stop_pipe_[0])) return;
    uint8_t buf[4096];
    sockaddr_storage peer{};
    socklen_t len = sizeof peer;
    ssize_t n = ::recvfrom(udp_fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&peer), &len);
    if (n <= 0) continue;
    // UDP has no connection to close, so the flag is ignored.
    bool unused = false;
    Serve(udp_fd_, false, DnsBytes(buf, buf + n), &peer, len, &unused);
  }
}

void DnsResponder::TcpLoop() {
  for (;;) {
    if (!WaitReadable(tcp_fd_, stop_pipe_[0])) return;
    int c = ::accept4(tcp_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) continue;
    // One connection at a time, query after query until the client closes.
    for (;;) {
      // An idle client would otherwise keep this thread waiting and block Stop in join.
      pollfd q[2] = {{c, POLLIN, 0}, {stop_pipe_[0], POLLIN, 0}};
      if (::poll(q, 2, -1) < 0 && errno != EINTR) break;
      if (q[1].revents != 0) {
        ::close(c);
        return;
      }
      uint8_t prefix[2];
      if (!ReadFull(c, prefix, 2)) break;
      // Parentheses make a vector of that many bytes for ReadFull to fill; the prefix 00 1D gives
      // 29.
      DnsBytes msg((prefix[0] << 8) | prefix[1]);
      if (!ReadFull(c, msg.data(), msg.size())) break;
      bool close_conn = false;
      Serve(c, true, msg, nullptr, 0, &close_conn);
      if (close_conn) break;
    }
    ::close(c);
  }
}

// ---- dnsmasq --------------------------------------------------------------

namespace {
const char* const kDnsmasq[] = {"/usr/sbin/dnsmasq", "/usr/bin/dnsmasq"};

const char* DnsmasqPath() {
  for (const char* p : kDnsmasq)
    if (::access(p, X_OK) == 0) return p;
  return nullptr;
}

// One UDP query for a name dnsmasq does not know: any answer means it runs.
bool Probe(const std::string& address) {
  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(53);
  ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  DnsBytes q = dns_bytes::Cat(
      {dns_bytes::Header(0x5151, 0x0100, 1, 0), dns_bytes::Question("probe.quarn.test", 16)});
  bool ok = false;
  // Connecting a UDP socket limits it to datagrams from this address and lets a refused port show
  // up as an error.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0 &&
      ::send(fd, q.data(), q.size(), 0) == static_cast<ssize_t>(q.size())) {
    pollfd p{fd, POLLIN, 0};
    uint8_t buf[512];
    // Waits at most 200 ms; 12 bytes is a full DNS header.
    ok = ::poll(&p, 1, 200) == 1 && ::recv(fd, buf, sizeof buf, 0) >= 12;
  }
  ::close(fd);
  return ok;
}
}  // namespace

bool Dnsmasq::Available() { return DnsmasqPath() != nullptr; }

Dnsmasq::~Dnsmasq() { Stop(); }

bool Dnsmasq::Start(const std::vector<std::string>& config) {
  const char* bin = DnsmasqPath();
  if (bin == nullptr) {
    error_ = "dnsmasq is not installed";
    return false;
  }
  std::string tmpl = "/tmp/quarn-dnsmasq-XXXXXX";
  if (::mkdtemp(tmpl.data()) == nullptr) {
    error_ = "mkdtemp failed";
    return false;
  }
  dir_ = tmpl;
  ::chmod(dir_.c_str(), 0755);  // dnsmasq reads as root, then runs as nobody
  std::string conf = dir_ + "/dnsmasq.conf";
  {
    // The stream closes at the end of this block, so the file is complete before dnsmasq reads it.
    std::ofstream out(conf);
    for (const auto& line : config) out << line << "\n";
  }
  std::string log = dir_ + "/dnsmasq.log";
  for (int attempt = 0; attempt < 5; ++attempt) {
    address_ = PickDnsAddress();
    if (address_.empty()) {
      error_ = "cannot bind port 53 on a loopback address (needs root)";
      return false;
    }
    std::vector<std::string> argv = {bin,
                                     "--keep-in-foreground",
                                     "--conf-file=" + conf,
                                     "--listen-address=" + address_,
                                     "--bind-interfaces",
                                     "--port=53",
                                     "--no-resolv",
                                     "--no-hosts",
                                     "--no-poll",
                                     "--pid-file",
                                     "--log-facility=" + log};
    // Built before the fork, since allocating in the child of a threaded process can deadlock. The
    // pointers refer to the strings in argv, which must not change after this.
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    // The parent-death signal fires when the forking thread ends, not the process. It is set only
    // for the main thread, so that a finished worker thread doesn't take dnsmasq down.
    bool main_thread = ::getpid() == static_cast<pid_t>(::syscall(SYS_gettid));
    pid_t parent = ::getpid();
    pid_t pid = ::fork();
    if (pid < 0) {
      error_ = "fork failed";
      return false;
    }
    if (pid == 0) {
      int null = ::open("/dev/null", O_RDWR);
      if (null >= 0) {
        ::dup2(null, 0);
        ::dup2(null, 1);
        ::dup2(null, 2);
      }
      ::syscall(SYS_close_range, 3U, ~0U, 0U);
      if (main_thread) {
        ::prctl(PR_SET_PDEATHSIG, SIGTERM);
        // The parent may have died before prctl took effect, and then the signal would never come.
        if (::getppid() != parent) ::_exit(127);
      }
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    pid_ = pid;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    bool exited = false;
    while (std::chrono::steady_clock::now() < deadline) {
      int status = 0;
      // Checked before the probe, because another server that took the address could answer it
      // too.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        exited = true;
        break;
      }
      if (Probe(address_)) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Still running but silent for ten seconds: a new address is not tried.
    if (!exited) {
      Stop();
      error_ = "dnsmasq did not answer";
      return false;
    }
    // Exited: another process may have taken the address; try another.
    error_ = "dnsmasq exited (see " + log + ")";
  }
  // After five early exits dir_ is kept until Stop, so the log named in error_ can still be read.
  return false;
}

void Dnsmasq::Stop() {
  // The check matters, as kill with -1 would signal every process it may reach.
  if (pid_ > 0) {
    ::kill(pid_, SIGTERM);
    int status = 0;
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    for (;;) {
      pid_t r = ::waitpid(pid_, &status, WNOHANG);
      // ECHILD means there is no such child left to wait for.
      if (r == pid_ || (r < 0 && errno == ECHILD)) break;
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        // SIGKILL can't be caught, so a blocking wait is enough to reap the child.
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    pid_ = -1;
  }
  if (!dir_.empty()) {
    std::string d = dir_;
    // rmdir removes only an empty directory, so the files go first.
    for (const char* f : {"/dnsmasq.conf", "/dnsmasq.log"}) ::unlink((d + f).c_str());
    ::rmdir(d.c_str());
    dir_.clear();
  }
}

}  // namespace quarn::test
