/*
 * Builds LDAP messages byte by byte and plays them to clients from a loopback server, so a test
 * decides what goes on the wire and when. A test first queues steps on scripts; Start() then binds
 * a port and runs an accept thread, and connection number N plays script number N in a worker
 * thread of its own. Workers parse requests just far enough to record the message id and
 * operation. Records, errors, released names and sockets are shared under mu_, and cv_ announces
 * new requests, releases, connection changes and the stop.
 */
#include "tests/support/scripted_server.h"

#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstring>

namespace quarn::test {

// ---- BER bytes -------------------------------------------------------------

namespace ber_bytes {

namespace {
// Lengths below 128 take one byte. Larger ones take 0x80 plus the number of length bytes, then the
// length with its high byte first. The loop gathers bytes from the low end, so they are written
// out backwards: 300 (0x12C) is gathered as 2C 01 and written as 82 01 2C.
void PutLength(Bytes* out, size_t n) {
  if (n < 0x80) {
    out->push_back(static_cast<uint8_t>(n));
    return;
  }
  uint8_t tmp[8];
  int k = 0;
  while (n > 0) {
    tmp[k++] = static_cast<uint8_t>(n & 0xFF);
    n >>= 8;
  }
  out->push_back(static_cast<uint8_t>(0x80 | k));
  while (k > 0) out->push_back(tmp[--k]);
}

// Writes the tag high byte first without leading zero bytes: 0x30 gives one byte, 0x1F8101 gives
// 1F 81 01. Zero bytes after the first written one are kept, and the test for shift 0 makes even
// tag 0 produce a byte.
void PutTag(Bytes* out, uint32_t tag) {
  bool started = false;
  for (int shift = 24; shift >= 0; shift -= 8) {
    uint8_t b = static_cast<uint8_t>((tag >> shift) & 0xFF);
    if (b != 0 || started || shift == 0) {
      out->push_back(b);
      started = true;
    }
  }
}
}  // namespace

Bytes Tlv(uint32_t tag, const Bytes& contents) {
  Bytes out;
  PutTag(&out, tag);
  PutLength(&out, contents.size());
  out.insert(out.end(), contents.begin(), contents.end());
  return out;
}

Bytes Int(long value, uint32_t tag) {
  Bytes c;
  // Two's complement, minimal number of bytes.
  for (int i = 7; i >= 0; --i)
    c.push_back(static_cast<uint8_t>((static_cast<uint64_t>(value) >> (i * 8)) & 0xFF));
  // A leading 00 or FF is dropped only while the next byte has the same sign bit, or the value
  // would change sign: 127 becomes 7F, 128 stays 00 80 and -1 shrinks to FF. One byte is always
  // left, so 0 is written as 00.
  while (c.size() > 1 && ((c[0] == 0x00 && !(c[1] & 0x80)) || (c[0] == 0xFF && (c[1] & 0x80)))) {
    c.erase(c.begin());
  }
  return Tlv(tag, c);
}

Bytes Enum(long value) { return Int(value, 0x0A); }

Bytes Str(std::string_view text, uint32_t tag) { return Tlv(tag, Bytes(text.begin(), text.end())); }

// LDAP narrows BER here: TRUE must be encoded as FF, not as just any non-zero byte.
Bytes Bool(bool value) { return Tlv(0x01, Bytes{static_cast<uint8_t>(value ? 0xFF : 0x00)}); }

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

Bytes Seq(std::initializer_list<Bytes> parts, uint32_t tag) { return Tlv(tag, Cat(parts)); }

// `op` and `controls` must be complete elements with their own tags, as they are copied unchanged
// behind the message id. An empty unbind request with id 2, for example, gives 30 05 02 01 02 42
// 00.
Bytes Message(int msgid, const Bytes& op, const Bytes& controls) {
  Bytes c = Cat({Int(msgid), op});
  if (!controls.empty()) c.insert(c.end(), controls.begin(), controls.end());
  return Tlv(0x30, c);
}

Bytes Result(int msgid, uint32_t optag, int code, std::string_view matched, std::string_view text,
             const std::vector<std::string>& referrals) {
  Bytes body = Cat({Enum(code), Str(matched), Str(text)});
  // The referral field is optional, so without URLs it is left out entirely rather than sent
  // empty. Its place is after the diagnostic text, under context tag 3 (0xA3).
  if (!referrals.empty()) {
    Bytes urls;
    for (const std::string& u : referrals) {
      Bytes s = Str(u);
      urls.insert(urls.end(), s.begin(), s.end());
    }
    Bytes r = Tlv(0xA3, urls);
    body.insert(body.end(), r.begin(), r.end());
  }
  return Message(msgid, Tlv(optag, body));
}

// Each attribute becomes a sequence of its name and a set (0x31) of values. An attribute without
// values still gets an empty set, 31 00, and an entry without attributes an empty list, 30 00.
Bytes Entry(int msgid, std::string_view dn,
            const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs) {
  Bytes list;
  for (const auto& [name, values] : attrs) {
    Bytes vals;
    for (const std::string& v : values) {
      Bytes s = Str(v);
      vals.insert(vals.end(), s.begin(), s.end());
    }
    Bytes one = Seq({Str(name), Tlv(0x31, vals)});
    list.insert(list.end(), one.begin(), one.end());
  }
  return Message(msgid, Tlv(0x64, Cat({Str(dn), Tlv(0x30, list)})));
}

Bytes Reference(int msgid, const std::vector<std::string>& urls) {
  Bytes c;
  for (const std::string& u : urls) {
    Bytes s = Str(u);
    c.insert(c.end(), s.begin(), s.end());
  }
  return Message(msgid, Tlv(0x73, c));
}

Bytes NoticeOfDisconnection(int code, std::string_view text) {
  // An extended response carries its name under context tag 10 (0x8A), behind the three fields
  // that other results have too.
  Bytes body = Cat({Enum(code), Str(""), Str(text), Str("1.3.6.1.4.1.1466.20036", 0x8A)});
  return Message(0, Tlv(0x78, body));
}

}  // namespace ber_bytes

// ---- Scripts ---------------------------------------------------------------

using Script = ScriptedServer::Script;

// Like the other script methods, this only appends a step and returns the script for chaining.
// RunConnection carries the steps out later, in the connection's thread.
Script& Script::Expect(uint32_t op) {
  Step s;
  s.kind = Step::kExpect;
  s.op = op;
  steps_.push_back(std::move(s));
  return *this;
}

Script& Script::Send(Bytes bytes) {
  Step s;
  s.kind = Step::kSend;
  s.bytes = std::move(bytes);
  steps_.push_back(std::move(s));
  return *this;
}

// The message id is known only once the client's request has been read, so `make` is kept and
// called when the step runs. It runs in the connection's thread, so what it captures must still be
// alive then.
Script& Script::SendFor(int index, std::function<Bytes(int)> make) {
  Step s;
  s.kind = Step::kSendFor;
  s.index = index;
  s.make = std::move(make);
  steps_.push_back(std::move(s));
  return *this;
}

Script& Script::Reply(int index, uint32_t optag, int code, std::string matched, std::string text) {
  // The lambda captures by value because it outlives this call and its parameters.
  return SendFor(index,
                 [=](int msgid) { return ber_bytes::Result(msgid, optag, code, matched, text); });
}

Script& Script::SendPart(Bytes bytes, size_t count) {
  // Taking the minimum means the message is only ever cut: a count beyond its size sends it whole
  // instead of padding it with zeros.
  bytes.resize(std::min(count, bytes.size()));
  return Send(std::move(bytes));
}

Script& Script::Sleep(int milliseconds) {
  Step s;
  s.kind = Step::kSleep;
  s.ms = milliseconds;
  steps_.push_back(std::move(s));
  return *this;
}

Script& Script::WaitFor(std::string name) {
  Step s;
  s.kind = Step::kWaitFor;
  s.name = std::move(name);
  steps_.push_back(std::move(s));
  return *this;
}

Script& Script::Close() {
  Step s;
  s.kind = Step::kClose;
  steps_.push_back(std::move(s));
  return *this;
}

Script& Script::StopReading() {
  Step s;
  s.kind = Step::kStopReading;
  steps_.push_back(std::move(s));
  return *this;
}

// ---- Server ----------------------------------------------------------------

ScriptedServer::ScriptedServer(Family family) : family_(family) {}

// The threads use members of this object and must be joined before those members are destroyed.
ScriptedServer::~ScriptedServer() { Stop(); }

Script& ScriptedServer::OnConnection() {
  // Scripts are held by pointer, so a reference returned earlier stays valid when the vector
  // grows.
  scripts_.push_back(std::make_unique<Script>());
  return *scripts_.back();
}

std::string ScriptedServer::hostport() const {
  if (family_ == Family::kIPv6) return "[::1]:" + std::to_string(port_);
  return "127.0.0.1:" + std::to_string(port_);
}

bool ScriptedServer::Start() {
  int af = family_ == Family::kIPv6 ? AF_INET6 : AF_INET;
  listen_fd_ = socket(af, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (listen_fd_ < 0) return false;
  int on = 1;
  setsockopt(listen_fd_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  int rc;
  if (af == AF_INET6) {
    sockaddr_in6 a{};
    a.sin6_family = AF_INET6;
    a.sin6_addr = in6addr_loopback;
    rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  } else {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    rc = bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  if (rc != 0 || listen(listen_fd_, 16) != 0) {
    // Resetting the descriptor keeps a later Stop() from closing the same number twice.
    close(listen_fd_);
    listen_fd_ = -1;
    return false;
  }
  sockaddr_storage ss{};
  socklen_t len = sizeof ss;
  // The bind left the port at 0, so the number the system chose has to be read back from the
  // socket.
  getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &len);
  port_ = af == AF_INET6 ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                         : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  // Started last, since the loop needs the listening socket. Clients may connect as soon as
  // Start() returns: the system queues them until the loop accepts.
  acceptor_ = std::thread([this] { AcceptLoop(); });
  return true;
}

void ScriptedServer::Stop() {
  // The exchange lets only the first call do the work. The flag is never lowered again, so a
  // server object serves for one Start() only.
  if (stopping_.exchange(true)) return;
  cv_.notify_all();
  // The acceptor goes first: once it has ended, no new worker can appear while the list is taken
  // and joined.
  if (acceptor_.joinable()) acceptor_.join();
  std::vector<std::thread> workers;
  {
    std::lock_guard<std::mutex> lock(mu_);
    // The threads are moved out so that they are joined without holding mu_. Each worker locks mu_
    // to finish, so joining under the lock would deadlock.
    workers.swap(workers_);
  }
  for (std::thread& t : workers) t.join();
  std::lock_guard<std::mutex> lock(mu_);
  for (int& fd : conn_fds_) {
    if (fd >= 0) close(fd);
    fd = -1;
  }
  if (listen_fd_ >= 0) close(listen_fd_);
  listen_fd_ = -1;
}

void ScriptedServer::AcceptLoop() {
  while (!stopping_) {
    pollfd p{listen_fd_, POLLIN, 0};
    // The short time-out makes the loop look at stopping_ about every 20 ms even when no client
    // connects.
    if (poll(&p, 1, 20) <= 0) continue;
    int fd = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) continue;
    // A reply written in several pieces goes out at once, not after the
    // client's delayed acknowledgement of the first piece.
    int nodelay = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &nodelay, sizeof nodelay);
    std::lock_guard<std::mutex> lock(mu_);
    // Slots in conn_fds_ are never removed, only set to -1, so the index keeps naming the same
    // connection and the size counts all accepted ones. Both slots exist before the worker that
    // uses them starts.
    int index = static_cast<int>(conn_fds_.size());
    conn_fds_.push_back(fd);
    conn_ended_.push_back(false);
    workers_.emplace_back([this, index, fd] { RunConnection(index, fd); });
    cv_.notify_all();
  }
}

bool ScriptedServer::WriteAll(int fd, const Bytes& bytes) {
  size_t off = 0;
  while (off < bytes.size()) {
    // send() may take only part of the data, hence the offset. MSG_NOSIGNAL turns a write to a
    // closed connection into an error instead of a SIGPIPE that would end the test process.
    ssize_t w = send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) return false;
    off += static_cast<size_t>(w);
  }
  return true;
}

namespace {

// Length of the complete TLV at the start of `b`, 0 when incomplete, -1 when
// the header is malformed.
long CompleteLength(const Bytes& b) {
  size_t i = 0;
  if (b.size() < 2) return 0;
  if ((b[0] & 0x1F) == 0x1F) {
    i = 1;
    while (i < b.size() && (b[i] & 0x80)) ++i;
    if (i >= b.size()) return 0;
  }
  // Now past the whole tag, whether it had one byte or several. For 30 05 02 01 02 42 00 the
  // length byte 05 is at index 1, the contents start at 2 and the result is 7.
  ++i;
  if (i >= b.size()) return 0;
  size_t len = b[i];
  ++i;
  if (len & 0x80) {
    size_t n = len & 0x7F;
    // Four length bytes are the limit here; a longer length field counts as malformed.
    if (n > 4) return -1;
    if (b.size() < i + n) return 0;
    len = 0;
    for (size_t k = 0; k < n; ++k) len = (len << 8) | b[i + k];
    i += n;
  }
  if (b.size() < i + len) return 0;
  return static_cast<long>(i + len);
}

// Reads a header at b[*pos]; returns the tag, sets *len and moves *pos to the
// contents.  -1 when malformed.
long ReadHeader(const Bytes& b, size_t* pos, size_t end, size_t* len) {
  if (*pos >= end) return -1;
  uint32_t tag = b[(*pos)++];
  if ((tag & 0x1F) == 0x1F) {
    while (*pos < end) {
      uint8_t c = b[(*pos)++];
      tag = (tag << 8) | c;
      if (!(c & 0x80)) break;
    }
  }
  if (*pos >= end) return -1;
  size_t l = b[(*pos)++];
  if (l & 0x80) {
    size_t n = l & 0x7F;
    // Checked before reading, so the length bytes themselves cannot run past `end`; the contents
    // are checked below.
    if (n > 4 || *pos + n > end) return -1;
    l = 0;
    for (size_t k = 0; k < n; ++k) l = (l << 8) | b[(*pos)++];
  }
  if (*pos + l > end) return -1;
  *len = l;
  return static_cast<long>(tag);
}

// Decodes two's complement: a set top bit in the first byte starts the value at -1, so FF gives -1
// while 00 80 gives 128. Zero length gives 0. The caller must have checked that the range lies
// inside `b`.
long ReadIntAt(const Bytes& b, size_t pos, size_t len) {
  long v = 0;
  for (size_t k = 0; k < len; ++k) {
    v = k == 0 && (b[pos] & 0x80) ? -1 : v;
    v = (v << 8) | b[pos + k];
  }
  return v;
}

}  // namespace

// Returns the next request, waiting for more bytes as needed. `pending` belongs to the connection
// and carries surplus bytes from call to call, so several requests arriving in one read come out
// one by one. False means a malformed header, a closed or failed connection, or a stop.
bool ScriptedServer::ReadMessage(int index, int fd, Bytes* pending, ReceivedRequest* out) {
  for (;;) {
    long n = CompleteLength(*pending);
    if (n < 0) {
      AddError("malformed request header on connection " + std::to_string(index));
      return false;
    }
    if (n > 0) {
      ReceivedRequest r;
      r.connection = index;
      r.bytes.assign(pending->begin(), pending->begin() + n);
      pending->erase(pending->begin(), pending->begin() + n);
      size_t pos = 0, len = 0;
      size_t end = r.bytes.size();
      // Parsing is best effort: a message that does not fit the expected shape keeps the default
      // id or operation but is still recorded and returned.
      if (ReadHeader(r.bytes, &pos, end, &len) == 0x30) {
        size_t ilen = 0;
        if (ReadHeader(r.bytes, &pos, end, &ilen) == 0x02) {
          r.msgid = static_cast<int>(ReadIntAt(r.bytes, pos, ilen));
          pos += ilen;
          size_t oplen = 0;
          size_t oppos = pos;
          long op = ReadHeader(r.bytes, &oppos, end, &oplen);
          if (op >= 0) {
            r.op = static_cast<uint32_t>(op);
            // The contents of an AbandonRequest are the bare integer bytes, with no inner header:
            // 50 01 05 abandons id 5.
            if (r.op == kOpAbandon)
              r.abandoned_id = static_cast<int>(ReadIntAt(r.bytes, oppos, oplen));
          }
        }
      }
      {
        std::lock_guard<std::mutex> lock(mu_);
        received_.push_back(r);
      }
      cv_.notify_all();
      *out = std::move(r);
      return true;
    }
    pollfd p{fd, POLLIN, 0};
    int pr = poll(&p, 1, 20);
    if (stopping_) return false;
    if (pr <= 0) continue;
    uint8_t buf[65536];
    ssize_t got = recv(fd, buf, sizeof buf, 0);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    pending->insert(pending->end(), buf, buf + got);
  }
}

void ScriptedServer::RunConnection(int index, int fd) {
  // Read without mu_, which is why scripts must not be added while the server runs.
  Script* script = index < static_cast<int>(scripts_.size()) ? scripts_[index].get() : nullptr;
  Bytes pending;
  std::vector<int> ids;  // message ids of the requests read here, in order
  bool open = true;
  bool reading = true;
  if (script != nullptr) {
    for (const Script::Step& s : script->steps_) {
      if (stopping_ || !open) break;
      switch (s.kind) {
        case Script::Step::kExpect: {
          ReceivedRequest r;
          if (!ReadMessage(index, fd, &pending, &r)) {
            if (!stopping_)
              AddError("connection " + std::to_string(index) + " ended before an expected request");
            open = false;
            // This leaves only the switch; clearing `open` is what ends the script and skips the
            // reading after it.
            break;
          }
          // The id is stored even when the operation is the wrong one, so request numbers used by
          // later steps still match, and the script goes on.
          ids.push_back(r.msgid);
          if (s.op != kOpAny && r.op != s.op) {
            AddError("connection " + std::to_string(index) + ": expected op " +
                     std::to_string(s.op) + ", got " + std::to_string(r.op));
          }
          break;
        }
        case Script::Step::kSend:
          if (!WriteAll(fd, s.bytes))
            AddError("write failed on connection " + std::to_string(index));
          break;
        case Script::Step::kSendFor: {
          if (s.index < 0 || s.index >= static_cast<int>(ids.size())) {
            AddError("connection " + std::to_string(index) + ": no request number " +
                     std::to_string(s.index));
            break;
          }
          if (!WriteAll(fd, s.make(ids[s.index])))
            AddError("write failed on connection " + std::to_string(index));
          break;
        }
        case Script::Step::kSleep: {
          auto until = std::chrono::steady_clock::now() + std::chrono::milliseconds(s.ms);
          std::unique_lock<std::mutex> lock(mu_);
          // Waiting on cv_ instead of sleeping lets a stop cut a long delay short.
          cv_.wait_until(lock, until, [this] { return stopping_.load(); });
          break;
        }
        case Script::Step::kWaitFor: {
          std::unique_lock<std::mutex> lock(mu_);
          // Released names are kept, so a Release() that came before this step lets it pass at
          // once, as it does each later wait for the same name.
          cv_.wait(lock, [&] {
            return stopping_.load() ||
                   std::find(released_.begin(), released_.end(), s.name) != released_.end();
          });
          break;
        }
        case Script::Step::kClose:
          open = false;
          break;
        case Script::Step::kStopReading: {
          int small = 1024;
          setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
          reading = false;
          break;
        }
      }
      if (!reading) break;
    }
  }
  // With the script done, or none given, requests are still read and recorded until the client
  // closes or the server stops.
  if (open && reading) {
    ReceivedRequest r;
    while (!stopping_ && ReadMessage(index, fd, &pending, &r)) {
    }
  } else if (open && !reading) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [this] { return stopping_.load(); });
  }
  std::lock_guard<std::mutex> lock(mu_);
  // Setting the slot to -1 after closing matters: the system may reuse the number, and Stop()
  // would otherwise close a stranger's descriptor.
  if (conn_fds_[index] >= 0) {
    close(conn_fds_[index]);
    conn_fds_[index] = -1;
  }
  conn_ended_[index] = true;
  cv_.notify_all();
}

void ScriptedServer::Release(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  released_.push_back(name);
  cv_.notify_all();
}

std::vector<ReceivedRequest> ScriptedServer::Received() const {
  std::lock_guard<std::mutex> lock(mu_);
  return received_;
}

int ScriptedServer::Count(uint32_t op) const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(
      std::count_if(received_.begin(), received_.end(),
                    [op](const ReceivedRequest& r) { return op == kOpAny || r.op == op; }));
}

// Returns whether the count was reached in time. The predicate counts by itself because Count()
// would lock mu_ a second time.
bool ScriptedServer::WaitForCount(uint32_t op, int n, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    return std::count_if(received_.begin(), received_.end(), [op](const ReceivedRequest& r) {
             return op == kOpAny || r.op == op;
           }) >= n;
  });
}

bool ScriptedServer::WaitForConnectionEnd(int index, int timeout_ms) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, std::chrono::milliseconds(timeout_ms), [&] {
    // A connection not yet accepted counts as not ended, so a test may start waiting before the
    // client connects.
    return index < static_cast<int>(conn_ended_.size()) && conn_ended_[index];
  });
}

int ScriptedServer::connections() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(conn_fds_.size());
}

std::vector<std::string> ScriptedServer::Errors() const {
  std::lock_guard<std::mutex> lock(mu_);
  return errors_;
}

// Takes mu_ itself, so it must not be called with the lock held.
void ScriptedServer::AddError(std::string text) {
  std::lock_guard<std::mutex> lock(mu_);
  errors_.push_back(std::move(text));
}

}  // namespace quarn::test
