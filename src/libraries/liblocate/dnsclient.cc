// The DNS client: one UDP or TCP socket to one name server (port 53), a
// query sent under a fresh random identifier, and its answer received within
// the time-out.
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <stdlib.h>
#include <string.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include "ldap.h"
#include "src/libraries/libdebug/debug.h"
#include "src/libraries/libenv/alloc.h"
#include "src/libraries/liblocate/ldapdns.h"

namespace {

// Opens a socket to a name server, sends one query at a time and waits for the matching answer,
// with the state held in an LDAPDnsClient. ldap_dns_open must succeed before ldap_dns_send, which
// records the identifier, name and type that ldap_dns_receive then checks replies against. The
// sockets are non-blocking, so waiting happens in poll against a monotonic deadline taken from the
// client's timeout. The receive buffer belongs to the client and is reused between answers until
// ldap_dns_destroy frees it.
constexpr const char kDnsPort[] = "53";

// Monotonic, so a change of the wall clock neither shortens nor extends a deadline.
long long now_ms() {
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1000000;
}

// Deadline of one wait: -1 without limit.
long long deadline_for(int timeout) { return timeout > 0 ? now_ms() + timeout * 1000LL : -1; }

// Waits for `events` on fd until the deadline: 1 ready, 0 timed out, -1 error.
int wait_fd(int fd, short events, long long deadline) {
  // The remaining time is worked out afresh in each round, so a signal that interrupts poll does
  // not restart the wait.
  for (;;) {
    int ms = -1;
    if (deadline >= 0) {
      long long left = deadline - now_ms();
      // A deadline already past counts as a time-out without asking poll, even if the socket has
      // become ready.
      if (left <= 0) return 0;
      ms = left > 0x7FFFFFFF ? 0x7FFFFFFF : static_cast<int>(left);
    }
    struct pollfd p = {fd, events, 0};
    int n = poll(&p, 1, ms);
    // An error or hang-up on the socket also counts as ready here; the caller's next call on the
    // socket finds out which it was.
    if (n > 0) return 1;
    if (n == 0) return 0;
    if (errno != EINTR) return -1;
  }
}

// Reads exactly n bytes from a stream socket before the deadline: 0, or the
// errno-style reason (ETIMEDOUT for the time-out, ECONNRESET for a close).
int read_full(int fd, uint8_t* buf, size_t n, long long deadline) {
  size_t got = 0;
  while (got < n) {
    int w = wait_fd(fd, POLLIN, deadline);
    if (w == 0) return ETIMEDOUT;
    if (w < 0) return errno;
    ssize_t r = recv(fd, buf + got, n - got, 0);
    if (r == 0) return ECONNRESET;
    if (r < 0) {
      // Readiness can prove false; waiting again is right, and the deadline stays the same.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    got += static_cast<size_t>(r);
  }
  return 0;
}

// The counterpart of read_full: sends all n bytes before the deadline, and returns 0 or an errno
// value. MSG_NOSIGNAL makes a connection closed by the server an EPIPE result instead of a SIGPIPE
// that could end the process.
int write_full(int fd, const uint8_t* buf, size_t n, long long deadline) {
  size_t sent = 0;
  while (sent < n) {
    int w = wait_fd(fd, POLLOUT, deadline);
    if (w == 0) return ETIMEDOUT;
    if (w < 0) return errno;
    ssize_t r = send(fd, buf + sent, n - sent, MSG_NOSIGNAL);
    if (r < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) continue;
      return errno;
    }
    sent += static_cast<size_t>(r);
  }
  return 0;
}

// Makes the buffer hold at least n bytes; it grows but does not shrink, and the old contents are
// not carried over. The old block is freed only after the new one exists, so a failed allocation
// leaves the client as it was.
bool ensure_buffer(LDAPDnsClient* c, size_t n) {
  if (c->buf_cap >= n) return true;
  uint8_t* b = static_cast<uint8_t*>(ldap_int_malloc(n));
  if (b == nullptr) return false;
  free(c->buf);
  c->buf = b;
  c->buf_cap = n;
  return true;
}

// A fresh identifier from the system's random source.
bool random_id(uint16_t* id) {
  // Interrupted, unready or short reads are tried again, up to eight times in all; another error
  // ends the loop at once.
  for (int tries = 0; tries < 8; ++tries) {
    ssize_t n = getrandom(id, sizeof *id, 0);
    if (n == static_cast<ssize_t>(sizeof *id)) return true;
    if (n < 0 && errno != EINTR && errno != EAGAIN) break;
  }
  return false;
}

}  // namespace

// Closes the previous socket first, so c->fd must be -1 or a descriptor the client owns. Name
// lookup and socket creation failures give LDAP_LOCAL_ERROR, bind and connect failures
// LDAP_CONNECT_ERROR; after either, c->fd is -1.
int ldap_dns_open(LDAPDnsClient* c, const char* name_server, bool tcp) {
  ldap_dns_close(c);
  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = tcp ? SOCK_STREAM : SOCK_DGRAM;
  hints.ai_flags = AI_NUMERICSERV;
  struct addrinfo* res = nullptr;
  int rc = getaddrinfo(name_server, kDnsPort, &hints, &res);
  if (rc != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't open socket: rc = %d\n", rc);
    return LDAP_LOCAL_ERROR;
  }
  struct addrinfo* ai = res;
  while (ai != nullptr && ai->ai_family != AF_INET && ai->ai_family != AF_INET6) ai = ai->ai_next;
  if (ai == nullptr) {
    freeaddrinfo(res);
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: no PF_INET or PF_INET6 addr configured\n");
    return LDAP_LOCAL_ERROR;
  }
  // Non-blocking, so that connect, send and recv return at once and the time limit is kept by
  // wait_fd alone.
  int fd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) {
    int err = errno;
    freeaddrinfo(res);
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't open socket: rc = %d\n", err);
    return LDAP_LOCAL_ERROR;
  }
  LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: connecting to %s using %s\n", name_server,
             tcp ? "TCP" : "UDP");
  if (!tcp) {
    // The wildcard local address, then connected: the kernel hands this
    // socket only datagrams from the name server's address and port.
    struct sockaddr_storage local;
    memset(&local, 0, sizeof local);
    local.ss_family = static_cast<sa_family_t>(ai->ai_family);
    socklen_t local_len =
        ai->ai_family == AF_INET6 ? sizeof(struct sockaddr_in6) : sizeof(struct sockaddr_in);
    if (bind(fd, reinterpret_cast<struct sockaddr*>(&local), local_len) != 0) {
      int err = errno;
      close(fd);
      freeaddrinfo(res);
      LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't bind socket: rc = %d\n", err);
      return LDAP_CONNECT_ERROR;
    }
    if (connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      int err = errno;
      close(fd);
      freeaddrinfo(res);
      LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", err);
      return LDAP_CONNECT_ERROR;
    }
  } else {
    int r = connect(fd, ai->ai_addr, ai->ai_addrlen);
    // EINPROGRESS is the normal result of a non-blocking TCP connect; the handshake goes on and is
    // awaited below.
    if (r != 0 && errno != EINPROGRESS) {
      int err = errno;
      close(fd);
      freeaddrinfo(res);
      LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't connect to server: rc = %d\n", err);
      return LDAP_CONNECT_ERROR;
    }
    if (r != 0) {
      int w = wait_fd(fd, POLLOUT, deadline_for(c->timeout));
      if (w == 0) {
        close(fd);
        freeaddrinfo(res);
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has time out\n");
        return LDAP_CONNECT_ERROR;
      }
      struct sockaddr_storage peer;
      socklen_t peer_len = sizeof peer;
      // A refused connection makes the socket writable too, so POLLOUT alone proves nothing.
      // getpeername succeeds only on a connected socket; when it fails, SO_ERROR holds the reason.
      if (w < 0 || getpeername(fd, reinterpret_cast<struct sockaddr*>(&peer), &peer_len) != 0) {
        int err = 0;
        socklen_t el = sizeof err;
        getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &el);
        close(fd);
        freeaddrinfo(res);
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: can't get peer name: rc = %d\n", err);
        return LDAP_CONNECT_ERROR;
      }
    }
  }
  freeaddrinfo(res);
  // The client takes ownership of the descriptor only here; the failure paths above close it
  // themselves.
  c->fd = fd;
  c->tcp = tcp;
  return 0;
}

int ldap_dns_send(LDAPDnsClient* c, int type, const char* name) {
  // The first two bytes are room for the length that precedes a message on TCP; the message itself
  // starts at query + 2, which is where UDP sends from.
  uint8_t query[2 + LDAP_DNS_MAX_NAME + 18];
  size_t len = 0;
  if (!random_id(&c->query_id)) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: no random query identifier: rc = %d\n", errno);
    return LDAP_LOCAL_ERROR;
  }
  int rc = ldap_dns_build_query(c->query_id, name, type, query + 2, sizeof query - 2, &len);
  if (rc != 0) return rc;
  // Kept for ldap_dns_receive, which needs the question to tell its answer from others; the copy
  // includes the terminating zero.
  size_t n = strlen(name);
  memcpy(c->query_name, name, n + 1);
  c->query_type = type;
  // High byte first: a message of 300 bytes gets the prefix 1, 44.
  query[0] = static_cast<uint8_t>(len >> 8);
  query[1] = static_cast<uint8_t>(len);
  int err = 0;
  if (c->tcp) {
    err = write_full(c->fd, query, len + 2, deadline_for(c->timeout));
  } else {
    ssize_t sent = send(c->fd, query + 2, len, MSG_NOSIGNAL);
    // A datagram goes out whole or not at all, so a short count is treated as an error, not
    // continued.
    if (sent != static_cast<ssize_t>(len)) err = sent < 0 ? errno : EMSGSIZE;
  }
  if (err != 0) {
    LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: unable to send query: rc = %d\n", err);
    return LDAP_CONNECT_ERROR;
  }
  return 0;
}

// Waits for the answer to the last query sent and leaves it parsed in c->reply. Returns 0,
// LDAP_NO_MEMORY, LDAP_CONNECT_ERROR for a time-out or socket error, LDAP_DNS_TRUNCATED, or the
// code of a failed reply check. A timeout of zero or less waits without limit.
int ldap_dns_receive(LDAPDnsClient* c) {
  // One deadline for the whole wait: foreign packets do not extend it.
  long long deadline = deadline_for(c->timeout);
  for (;;) {
    size_t len = 0;
    if (c->tcp) {
      uint8_t prefix[2];
      int err = read_full(c->fd, prefix, 2, deadline);
      size_t want = static_cast<size_t>((prefix[0] << 8) | prefix[1]);
      // An announced length of 0 still gets a one-byte buffer, so the check below is handed a real
      // pointer with length 0.
      if (err == 0 && !ensure_buffer(c, want > 0 ? want : 1)) return LDAP_NO_MEMORY;
      if (err == 0) err = read_full(c->fd, c->buf, want, deadline);
      if (err == ETIMEDOUT) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has timed out\n");
        return LDAP_CONNECT_ERROR;
      }
      if (err != 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: error receiving response: rc = %d\n", err);
        return LDAP_CONNECT_ERROR;
      }
      len = want;
    } else {
      if (!ensure_buffer(c, LDAP_DNS_UDP_SIZE)) return LDAP_NO_MEMORY;
      int w = wait_fd(c->fd, POLLIN, deadline);
      if (w == 0) {
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: connection has timed out\n");
        return LDAP_CONNECT_ERROR;
      }
      ssize_t r = w < 0 ? -1 : recv(c->fd, c->buf, LDAP_DNS_UDP_SIZE, 0);
      if (r < 0) {
        // errno comes from recv only when w is positive; after a failed poll the wait must end,
        // not repeat.
        if (w > 0 && (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK)) continue;
        LDAP_TRACE(LDAP_TRC_ERROR, "ldapdns: error receiving response: rc = %d\n", errno);
        return LDAP_CONNECT_ERROR;
      }
      len = static_cast<size_t>(r);
    }
    int rc =
        ldap_dns_check_reply(c->buf, len, c->query_id, c->query_name, c->query_type, &c->reply);
    // Not the answer to this query, such as a late reply to an earlier one: drop it and read the
    // next message.
    if (rc == LDAP_DNS_REPLY_FOREIGN) continue;
    if (rc != LDAP_DNS_REPLY_OK) return rc;
    if (c->reply.truncated) {
      LDAP_TRACE(LDAP_TRC_FLOW, "ldapdns: message has been truncated\n");
      // Lets the caller ask again over TCP. With other connection types, or on TCP already, the
      // shortened answer is accepted and only counted.
      if (!c->tcp && c->connection_type == LDAP_LOCATE_UDP_THEN_TCP) return LDAP_DNS_TRUNCATED;
      ++c->truncations;
    }
    return 0;
  }
}

// Can be called repeatedly: the -1 left behind keeps a descriptor number since reused elsewhere
// from being closed.
void ldap_dns_close(LDAPDnsClient* c) {
  if (c->fd >= 0) close(c->fd);
  c->fd = -1;
}

void ldap_dns_destroy(LDAPDnsClient* c) {
  ldap_dns_close(c);
  free(c->buf);
  c->buf = nullptr;
  // Reset together with the pointer; a stale capacity would make ensure_buffer accept the null
  // buffer as large enough.
  c->buf_cap = 0;
}
