// A scripted LDAP server for what a real server will not do: responses out
// of order, wrong or unknown message ids, unsolicited notifications, damaged
// or cut-off messages, delays, a peer that stops reading.
//
// The server listens on 127.0.0.1 or [::1], port 0 (a free port chosen by
// the system).  Each accepted connection runs the next script added with
// OnConnection(), in its own thread; a connection without a script, and
// every script after its last step, reads and records requests until the
// client closes.  Everything received is recorded (message id and protocol
// operation tag of each request) so tests can count abandon and unbind
// requests.
//
// Messages are written as raw bytes: the builders in namespace ber_bytes make
// LDAP messages without the library under test.
//
// Thread-safety: build the scripts before Start(); the accessors may be
// called from any thread while the server runs.
#ifndef QUARN_TESTS_SUPPORT_SCRIPTED_SERVER_H_
#define QUARN_TESTS_SUPPORT_SCRIPTED_SERVER_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace quarn::test {

using Bytes = std::vector<uint8_t>;

// ---- A minimal BER writer (X.690 definite lengths, minimal form) -----------
namespace ber_bytes {
// Tag (one to four identifier bytes, as a number: 0x30, 0x63, 0x1F8101),
// length and contents.
Bytes Tlv(uint32_t tag, const Bytes& contents);
Bytes Int(long value, uint32_t tag = 0x02);
Bytes Enum(long value);
Bytes Str(std::string_view text, uint32_t tag = 0x04);
Bytes Bool(bool value);
// Concatenation of elements.
Bytes Cat(std::initializer_list<Bytes> parts);
Bytes Seq(std::initializer_list<Bytes> parts, uint32_t tag = 0x30);

// An LDAPMessage: SEQUENCE { messageID, protocolOp [, controls] }.
Bytes Message(int msgid, const Bytes& op, const Bytes& controls = {});
// An LDAPResult-shaped response (bind 0x61, search done 0x65, modify 0x67,
// add 0x69, delete 0x6B, moddn 0x6D, compare 0x6F, extended 0x78).
Bytes Result(int msgid, uint32_t optag, int code, std::string_view matched = "",
             std::string_view text = "", const std::vector<std::string>& referrals = {});
// A SearchResultEntry with attributes of string values.
Bytes Entry(int msgid, std::string_view dn,
            const std::vector<std::pair<std::string, std::vector<std::string>>>& attrs = {});
// A SearchResultReference with its URLs.
Bytes Reference(int msgid, const std::vector<std::string>& urls);
// The notice of disconnection (RFC 4511 section 4.4.1), message id 0.
Bytes NoticeOfDisconnection(int code = 52, std::string_view text = "server shutting down");
}  // namespace ber_bytes

// One request as the server read it.
struct ReceivedRequest {
  int connection = 0;     // index of the connection, in accept order
  int msgid = -1;         // -1 when the message id could not be read
  uint32_t op = 0;        // protocol operation tag: 0x60 bind, 0x42 unbind, 0x50 abandon...
  int abandoned_id = -1;  // for an AbandonRequest: the id it abandons
  Bytes bytes;            // the whole message as received
};

// Protocol operation tags of requests.
inline constexpr uint32_t kOpBind = 0x60;
inline constexpr uint32_t kOpUnbind = 0x42;
inline constexpr uint32_t kOpSearch = 0x63;
inline constexpr uint32_t kOpAbandon = 0x50;
inline constexpr uint32_t kOpAny = 0;

class ScriptedServer {
 public:
  // What one connection does, step after step.
  class Script {
   public:
    // Reads one request; with op other than kOpAny a different operation is
    // recorded as a script error (see Errors()).
    Script& Expect(uint32_t op = kOpAny);
    // Writes bytes as they are.
    Script& Send(Bytes bytes);
    // Writes the bytes that `make` builds from the message id of request
    // number `index` (0 = the first read on this connection).
    Script& SendFor(int index, std::function<Bytes(int msgid)> make);
    // Writes a result for request number `index` (see ber_bytes::Result).
    Script& Reply(int index, uint32_t optag, int code, std::string matched = "",
                  std::string text = "");
    // Writes only the first `count` bytes of `bytes`.
    Script& SendPart(Bytes bytes, size_t count);
    Script& Sleep(int milliseconds);
    // Waits until the test calls ScriptedServer::Release(name).
    Script& WaitFor(std::string name);
    // Closes the connection (the script ends).
    Script& Close();
    // Stops reading from the connection and keeps it open until the server
    // stops, so that the client's writes back up (the script ends).  Shrinks
    // the socket's receive buffer first.
    Script& StopReading();

   private:
    friend class ScriptedServer;
    struct Step {
      enum Kind { kExpect, kSend, kSendFor, kSleep, kWaitFor, kClose, kStopReading };
      Kind kind = kExpect;
      uint32_t op = 0;
      Bytes bytes;
      int index = 0;
      int ms = 0;
      std::string name;
      std::function<Bytes(int)> make;
    };
    std::vector<Step> steps_;
  };

  enum class Family { kIPv4, kIPv6 };
  explicit ScriptedServer(Family family = Family::kIPv4);
  ~ScriptedServer();  // Stop()
  ScriptedServer(const ScriptedServer&) = delete;
  ScriptedServer& operator=(const ScriptedServer&) = delete;

  // The script for the next connection that has none yet.
  Script& OnConnection();

  // Binds and listens on port 0 and starts accepting.  False when the
  // address family is not available (no IPv6 on the machine).
  bool Start();
  // Closes every socket and joins the threads; idempotent.
  void Stop();

  int port() const { return port_; }
  std::string host() const { return family_ == Family::kIPv6 ? "::1" : "127.0.0.1"; }
  // The host list entry of this server: "127.0.0.1:PORT" or "[::1]:PORT".
  std::string hostport() const;

  // Lets scripts waiting in WaitFor(name) go on.
  void Release(const std::string& name);

  std::vector<ReceivedRequest> Received() const;
  // Number of requests received with operation `op` (kOpAny: all).
  int Count(uint32_t op = kOpAny) const;
  // Waits up to `timeout_ms` until Count(op) >= n.
  bool WaitForCount(uint32_t op, int n, int timeout_ms) const;
  // Waits up to `timeout_ms` until connection number `index` has ended
  // (the client closed it or the script closed it).
  bool WaitForConnectionEnd(int index, int timeout_ms) const;
  int connections() const;
  // Script mismatches and I/O failures, one text each.
  std::vector<std::string> Errors() const;

 private:
  void AcceptLoop();
  void RunConnection(int index, int fd);
  bool ReadMessage(int index, int fd, Bytes* pending, ReceivedRequest* out);
  bool WriteAll(int fd, const Bytes& bytes);
  void AddError(std::string text);

  Family family_;
  int listen_fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stopping_{false};
  std::thread acceptor_;
  std::vector<std::unique_ptr<Script>> scripts_;

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<std::thread> workers_;
  std::vector<int> conn_fds_;
  std::vector<bool> conn_ended_;
  std::vector<ReceivedRequest> received_;
  std::vector<std::string> errors_;
  std::vector<std::string> released_;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_SCRIPTED_SERVER_H_
