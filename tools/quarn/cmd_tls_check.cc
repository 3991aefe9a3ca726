// tls-check: the TLS handshake with a server, through the secure-socket
// library itself, and what it shows: the certificate chain the server
// presents, the protocol and cipher, and whether the server checks out
// against the key database (chain and name).  The chain is printed also when
// the verification fails: that is when it is needed.
#include <netdb.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <iostream>
#include <memory>
#include <string>
#include <vector>

#include "tools/quarn/command.h"
#include "tools/quarn/tls.h"
#include "vor7ssl.h"

namespace quarn::tool {
namespace {

// Seconds the TCP connect, StartTLS and the handshake may take.
constexpr int kTimeoutSeconds = 30;

// StartTLS, RFC 4511 section 4.14.1: LDAPMessage { 1, ExtendedRequest {
// requestName "1.3.6.1.4.1.1466.20037" } }.
constexpr unsigned char kStartTlsRequest[] = {
    0x30, 0x1d, 0x02, 0x01, 0x01, 0x77, 0x18, 0x80, 0x16, '1', '.', '3', '.', '6', '.', '1',
    '.',  '4',  '.',  '1',  '.',  '1',  '4',  '6',  '6',  '.', '2', '0', '0', '3', '7'};

// Holds one descriptor and closes it at the end of the scope, so each early return in Run releases
// the socket. A value of -1 means nothing is held, and the destructor then does nothing.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

// Resolves the host and tries its addresses in the resolver's order until one accepts. The caller
// owns the returned descriptor. On failure the result is -1 and *why holds the text to print; on
// success *why is left untouched.
int Connect(const std::string& host, int port, std::string* why) {
  struct addrinfo hints = {};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  struct addrinfo* res = nullptr;
  std::string service = std::to_string(port);
  if (getaddrinfo(host.c_str(), service.c_str(), &hints, &res) != 0) {
    *why = "cannot resolve " + host;
    return -1;
  }
  int fd = -1;
  for (struct addrinfo* ai = res; ai != nullptr && fd < 0; ai = ai->ai_next) {
    fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    // An address that does not accept has its socket closed and fd put back to -1, because fd < 0
    // is what lets the loop go on to the next address.
    if (fd >= 0 && connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(res);
  if (fd < 0) *why = "cannot connect to " + host + ":" + service;
  return fd;
}

// Reads exactly n bytes, or returns false on a timeout, an error or the end of the stream. read
// may deliver less than asked for, hence the loop; the time limit applies to each wait, not to the
// whole read. Nothing beyond n is taken, so bytes after the StartTLS response stay in the socket
// for the TLS library.
bool ReadFully(int fd, unsigned char* buf, size_t n) {
  size_t done = 0;
  while (done < n) {
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, kTimeoutSeconds * 1000) <= 0) return false;
    ssize_t r = read(fd, buf + done, n - done);
    if (r <= 0) return false;
    done += static_cast<size_t>(r);
  }
  return true;
}

// Sends StartTLS and reads the response's result code (-1: no answer that
// parses).
int StartTls(int fd) {
  // MSG_NOSIGNAL makes a write to a closed connection return an error instead of raising SIGPIPE.
  // A partial send counts as a failure too.
  if (send(fd, kStartTlsRequest, sizeof kStartTlsRequest, MSG_NOSIGNAL) !=
      static_cast<ssize_t>(sizeof kStartTlsRequest)) {
    return -1;
  }
  unsigned char head[2];
  if (!ReadFully(fd, head, 2) || head[0] != 0x30) return -1;
  size_t len = head[1];
  // A BER length below 0x80 is the length itself; otherwise the low seven bits count the
  // big-endian length bytes that follow. 0x82 0x01 0x00 gives n = 2 and len = 256. A count of 0,
  // the indefinite form, is rejected, and so is one that b cannot hold.
  if (len & 0x80) {
    unsigned char n = head[1] & 0x7f;
    if (n == 0 || n > 4) return -1;
    unsigned char b[4];
    if (!ReadFully(fd, b, n)) return -1;
    len = 0;
    for (unsigned char i = 0; i < n; ++i) len = (len << 8) | b[i];
  }
  // The limit comes before the allocation, because four length bytes could ask for nearly 4 GB.
  if (len > 65536) return -1;
  std::vector<unsigned char> body(len);
  if (!ReadFully(fd, body.data(), len)) return -1;
  // messageID INTEGER, then [APPLICATION 24] { resultCode ENUMERATED ... }.
  size_t p = 0;
  if (p + 2 > len || body[p] != 0x02) return -1;
  // With a body of 02 01 01 78 07 0a 01 00 04 00 04 00, p goes from 0 to 3 past the messageID,
  // then to 5 past the response's tag and length, and body[7] = 0 is returned.
  p += 2 + body[p + 1];
  if (p + 2 > len || body[p] != 0x78) return -1;
  p += 2;
  // In the long form the extra length bytes are skipped: 0x81 moves p on by one. The length itself
  // is not needed, as the result code comes first.
  if (body[p - 1] & 0x80) p += body[p - 1] & 0x7f;
  // A result code of exactly one byte is required, so the return value lies in 0 to 255 and cannot
  // be mistaken for -1.
  if (p + 3 > len || body[p] != 0x0a || body[p + 1] != 1) return -1;
  return body[p + 2];
}

// Builds the string from the returned length, not from a terminator. An attribute that cannot be
// read gives empty text, so callers can print the result directly.
std::string Text(void* handle, int attr) {
  char* v = nullptr;
  int n = 0;
  if (vor_attribute_get_buffer(handle, attr, &v, &n) != 0 || v == nullptr) return "";
  return std::string(v, static_cast<size_t>(n));
}

// The close calls take the address of a handle, so each closer passes the address of its own
// parameter.
struct EnvCloser {
  void operator()(void* e) const { vor_environment_close(&e); }
};
struct ConnCloser {
  void operator()(void* c) const { vor_secure_soc_close(&c); }
};

class TlsCheck : public Subcommand {
 public:
  unsigned groups() const override { return kConnectionGroup | kTlsGroup; }
  void CheckArguments(Invocation& inv) override {
    ExpectArguments(inv, 0);
    if (!inv.ldaps && !inv.starttls) {
      throw UsageError("tls-check needs -H ldaps://HOST:PORT or -Z");
    }
  }
  int Run(Invocation& inv) override;
};

int TlsCheck::Run(Invocation& inv) {
  inv.password.Wipe();  // no bind here
  void* raw_env = nullptr;
  if (vor_environment_open(&raw_env) != 0) {
    std::cerr << "quarn: cannot open a TLS environment\n";
    return kExitError;
  }
  std::unique_ptr<void, EnvCloser> env(raw_env);
  std::string keydb = inv.keydb.empty() ? "/opt/ZOT/ldap/V6.0/etc/ldapkey.kdb" : inv.keydb;
  vor_attribute_set_buffer(env.get(), VOR_KEYRING_FILE, keydb.c_str(), 0);
  if (!inv.keydb_password.text().empty()) {
    vor_attribute_set_buffer(env.get(), VOR_KEYRING_PW, inv.keydb_password.text().c_str(), 0);
  } else {
    vor_attribute_set_buffer(env.get(), VOR_KEYRING_STASH, StashFileOf(keydb).c_str(), 0);
  }
  inv.keydb_password.Wipe();
  vor_attribute_set_numeric_value(env.get(), VOR_HANDSHAKE_TIMEOUT, kTimeoutSeconds);
  int rc = vor_environment_init(env.get());
  if (rc != 0) {
    std::cerr << "quarn: cannot use the key database " << keydb << ": "
              << Text(env.get(), VOR_LAST_ERROR_TEXT) << " (secure-socket code " << rc << ")\n";
    return kExitError;
  }

  std::string why;
  Fd sock;
  sock.fd = Connect(inv.host, inv.port, &why);
  if (sock.fd < 0) {
    std::cerr << "quarn: " << why << "\n";
    return kExitError;
  }
  std::cout << "server: " << inv.host << ":" << inv.port
            << (inv.starttls ? " (StartTLS)" : " (ldaps)") << "\n";
  if (inv.starttls) {
    // This exchange runs in clear text on the same socket, before the TLS library is given the
    // descriptor. Only result 0 lets the run continue; -1 is reported without a number, as there
    // is no code to show.
    int code = StartTls(sock.fd);
    if (code != 0) {
      std::cerr << "quarn: the server refused StartTLS"
                << (code > 0 ? " with result " + std::to_string(code) : std::string()) << "\n";
      return kExitError;
    }
  }
  void* raw_conn = nullptr;
  if (vor_secure_soc_open(env.get(), &raw_conn) != 0) {
    std::cerr << "quarn: cannot open a TLS connection\n";
    return kExitError;
  }
  // The environment, the socket and the connection are declared in that order and destroyed in
  // reverse, so the TLS connection is closed while its descriptor and its environment still exist.
  std::unique_ptr<void, ConnCloser> conn(raw_conn);
  vor_attribute_set_numeric_value(conn.get(), VOR_FD, sock.fd);
  vor_attribute_set_buffer(conn.get(), VOR_PEER_NAME, inv.host.c_str(), 0);
  // Without a label the attribute is left unset. A label that the library rejects ends the run
  // before the handshake.
  if (!inv.cert_label.empty() &&
      vor_attribute_set_buffer(conn.get(), VOR_KEYRING_LABEL, inv.cert_label.c_str(), 0) != 0) {
    std::cerr << "quarn: " << Text(conn.get(), VOR_LAST_ERROR_TEXT) << "\n";
    return kExitError;
  }
  // A failure is kept in rc and not returned at once, since the certificates are still to be
  // printed. The protocol and cipher are printed only after a completed handshake.
  rc = vor_secure_soc_init(conn.get());
  if (rc == 0) {
    std::cout << "protocol: " << Text(conn.get(), VOR_CONNECT_PROTOCOL) << "\n"
              << "cipher: " << Text(conn.get(), VOR_CONNECT_CIPHER) << "\n";
  }
  vor_cert_data_elem* list = nullptr;
  if (vor_attribute_get_cert_info(conn.get(), VOR_PARTNER_CERT_INFO, &list) == 0) {
    int n = -1;
    // The list has no count: an element with id 0 ends it. A subject element opens each printed
    // block, and n starts at -1 so that the first one is certificate 0.
    for (vor_cert_data_elem* e = list; e->cert_data_id != 0; ++e) {
      std::string v(e->cert_data_value, static_cast<size_t>(e->cert_data_l));
      switch (e->cert_data_id) {
        case VOR_CERT_SUBJECT:
          std::cout << "certificate " << ++n << ":\n  subject:   " << v << "\n";
          break;
        case VOR_CERT_ISSUER:
          std::cout << "  issuer:    " << v << "\n";
          break;
        case VOR_CERT_NOT_BEFORE:
          // The line is left open here; the not-after element adds the end date and the line
          // break.
          std::cout << "  valid:     " << v;
          break;
        case VOR_CERT_NOT_AFTER:
          std::cout << " to " << v << "\n";
          break;
        case VOR_CERT_SERIAL:
          std::cout << "  serial:    " << v << "\n";
          break;
        case VOR_CERT_ALT_NAMES:
          std::cout << "  alt names: " << (v.empty() ? "(none)" : v) << "\n";
          break;
        default:
          break;
      }
    }
  }
  if (rc != 0) {
    std::cout << "verification: failed: " << Text(conn.get(), VOR_LAST_ERROR_TEXT)
              << " (secure-socket code " << rc << ")\n";
    return kExitError;
  }
  std::cout << "verification: ok (chain and name)\n";
  return kExitOk;
}

QUARN_REGISTER_SUBCOMMAND({
    .name = "tls-check",
    .rank = 85,
    .synopsis = "tls-check",
    .summary = "TLS handshake with the server: its certificate chain, the\ncipher and the "
               "verification result",
    .help = "Usage: quarn tls-check -H ldaps://HOST:PORT | -h HOST -p PORT -Z [--keydb FILE]\n"
            "                       [--keydb-pw-file FILE] [--cert-label LABEL]\n"
            "Makes a TLS handshake with the server (over ldaps, or StartTLS with -Z) and\n"
            "prints the certificate chain it presents, the protocol and cipher code, and\n"
            "whether it checks out against the key database: the chain against its\n"
            "trusted CA certificates, the server's name against HOST.  Exits 0 when it\n"
            "does, 1 otherwise.  Nothing is bound or searched.\n",
    .make = [] { return std::unique_ptr<Subcommand>(new TlsCheck); },
});

}  // namespace
}  // namespace quarn::tool
