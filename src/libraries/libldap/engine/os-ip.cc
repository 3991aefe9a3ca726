// Sockets of a session: connecting to a server (TCP over IPv4/IPv6, or a
// local-domain stream socket), parsing the host list, and waiting for the
// sockets of a session with poll(2) on the interest of its wait record.
//
// poll keeps the per-connection meaning of the classic three descriptor sets
// (read interest, write interest, exception = error or hang-up) without their
// 1024-descriptor ceiling, which host processes of this library pass
// routinely.
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <new>
#include <string>
#include <vector>

#include "src/libraries/libdebug/debug.h"
#include "src/libraries/liblber/codec.h"
#include "src/libraries/libldap/engine/connection.h"
#include "src/libraries/libldap/engine/engine.h"
#include "src/libraries/libldap/session/ldap-int.h"

namespace {

// A host list entry is handled in a buffer of this size; longer entries are
// refused as a failed server rather than truncated.
constexpr size_t kMaxServerEntry = 512;

// Send time-out of client sockets.  A write that cannot make progress returns
// after this long so that ber_flush's bounded retry loop (about a second of
// no progress) ends a write to a peer that stopped reading.
constexpr long kSendTimeoutUsec = 10000;

void set_client_socket_options(int sd) {
  int on = 1;
  if (setsockopt(sd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on) != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "connect_to_host: setsockopt failed.  errno = %d\n", errno);
  }
}

// Options that only make sense once connected (SO_SNDTIMEO would also bound
// connect(2) itself).
void set_connected_socket_options(int sd, int family) {
  if (family == AF_INET || family == AF_INET6) {
    // Requests are written whole; Nagle would hold a small request back
    // until the previous one is acknowledged.
    int on = 1;
    (void)setsockopt(sd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  }
  struct timeval tv;
  tv.tv_sec = 0;
  tv.tv_usec = kSendTimeoutUsec;
  (void)setsockopt(sd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
}

void trace_endpoints(int sd) {
  if (!LDAP_TRACE_ON(LDAP_TRC_FLOW)) return;
  struct sockaddr_storage ss;
  socklen_t len = sizeof ss;
  char host[NI_MAXHOST];
  char serv[NI_MAXSERV];
  if (getpeername(sd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0) {
    ldap_trace(LDAP_TRC_FLOW, "getpeername() failed\n");
  } else {
    if (getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, nullptr, 0,
                    NI_NUMERICHOST) != 0) {
      snprintf(host, sizeof host, "<unknown>");
    }
    ldap_trace(LDAP_TRC_FLOW, "sd %d connected to: %s\n", sd, host);
  }
  len = sizeof ss;
  int port = 0;
  if (getsockname(sd, reinterpret_cast<struct sockaddr*>(&ss), &len) != 0 ||
      getnameinfo(reinterpret_cast<struct sockaddr*>(&ss), len, host, sizeof host, serv,
                  sizeof serv, NI_NUMERICHOST | NI_NUMERICSERV) != 0) {
    snprintf(host, sizeof host, "<unknown>");
  } else {
    port = atoi(serv);
  }
  ldap_trace(LDAP_TRC_FLOW, "Using local address %s, port, %d\n", host, port);
}

int connect_local(Stream* sb, const char* path) {
  struct sockaddr_un sun;
  size_t n = strlen(path);
  if (n >= sizeof sun.sun_path) {
    LDAP_TRACE(LDAP_TRC_ERROR,
               "connect_to_host: local socket path too long (%lu bytes): %.64s...\n",
               static_cast<unsigned long>(n), path);
    return LDAP_CONNECT_ERROR;
  }
  int sd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (sd < 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Connect_to_host:socket() API failed: s=%i, errno=%i\n", sd, errno);
    return LDAP_SERVER_DOWN;
  }
  memset(&sun, 0, sizeof sun);
  sun.sun_family = AF_UNIX;
  memcpy(sun.sun_path, path, n + 1);
  if (connect(sd, reinterpret_cast<struct sockaddr*>(&sun), sizeof sun) != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Connect_to_host:connect() API failed: s=%i, errno=%i\n", sd, errno);
    close(sd);
    return LDAP_CONNECT_ERROR;
  }
  set_connected_socket_options(sd, AF_UNIX);
  ber_stream_set_socket(sb, sd);
  LDAP_TRACE(LDAP_TRC_FLOW, "sd %d connected to: %s\n", sd, path);
  return LDAP_SUCCESS;
}

// connect(2) bounded by `timeout_ms` (0: as the system bounds it): the
// socket is non-blocking while the connection is made.  0, or -1 with errno.
int connect_within(int sd, const struct sockaddr* addr, socklen_t len, long timeout_ms) {
  if (timeout_ms <= 0) {
    int rc;
    do {
      rc = connect(sd, addr, len);
    } while (rc != 0 && errno == EINTR);
    return rc;
  }
  int flags = fcntl(sd, F_GETFL);
  if (flags < 0 || fcntl(sd, F_SETFL, flags | O_NONBLOCK) != 0) return -1;
  int rc = connect(sd, addr, len);
  if (rc != 0 && (errno == EINPROGRESS || errno == EINTR)) {
    struct pollfd p = {sd, POLLOUT, 0};
    int n;
    do {
      n = poll(&p, 1, static_cast<int>(timeout_ms > 0x7FFFFFFF ? 0x7FFFFFFF : timeout_ms));
    } while (n < 0 && errno == EINTR);
    if (n == 0) {
      errno = ETIMEDOUT;
      rc = -1;
    } else if (n > 0) {
      int err = 0;
      socklen_t err_len = sizeof err;
      rc = getsockopt(sd, SOL_SOCKET, SO_ERROR, &err, &err_len) == 0 && err == 0 ? 0 : -1;
      if (rc != 0 && err != 0) errno = err;
    } else {
      rc = -1;
    }
  }
  int saved = errno;
  if (fcntl(sd, F_SETFL, flags) != 0 && rc == 0) return -1;
  errno = saved;
  return rc;
}

}  // namespace

// ---- Connecting ------------------------------------------------------------

int connect_to_host(Stream* sb, const char* host, int port, long timeout_ms) {
  LDAP_TRACE(LDAP_TRC_FLOW, "connect_to_host: %s:%d\n", host != nullptr ? host : "(null)", port);
  if (sb == nullptr) return LDAP_PARAM_ERROR;
  ber_stream_set_socket(sb, -1);
  if (host == nullptr) return LDAP_SERVER_DOWN;
  if (host[0] == '/') return connect_local(sb, host);

  struct addrinfo hints;
  memset(&hints, 0, sizeof hints);
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  char portstr[16];
  snprintf(portstr, sizeof portstr, "%d", port);
  struct addrinfo* res = nullptr;
  if (getaddrinfo(host, portstr, &hints, &res) != 0 || res == nullptr) {
    LDAP_TRACE(LDAP_TRC_FLOW, "getaddrinfo failed. \n");
    if (res != nullptr) freeaddrinfo(res);
    errno = EHOSTUNREACH;
    return LDAP_SERVER_DOWN;
  }
  int connected = -1;
  int family = AF_UNSPEC;
  for (struct addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    int sd = socket(ai->ai_family, ai->ai_socktype | SOCK_CLOEXEC, ai->ai_protocol);
    if (sd < 0) {
      LDAP_TRACE(LDAP_TRC_FLOW, "Connect_to_host:socket() API failed: s=%i, errno=%i\n", sd, errno);
      continue;
    }
    set_client_socket_options(sd);
    int rc = connect_within(sd, ai->ai_addr, ai->ai_addrlen, timeout_ms);
    if (rc == 0) {
      connected = sd;
      family = ai->ai_family;
      break;
    }
    int err = errno;
    if (LDAP_TRACE_ON(LDAP_TRC_FLOW)) {
      char addr[NI_MAXHOST];
      if (getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof addr, nullptr, 0, NI_NUMERICHOST) !=
          0) {
        snprintf(addr, sizeof addr, "<unknown>");
      }
      ldap_trace(LDAP_TRC_FLOW, "%s: <%d>\n", addr, err);
    }
    LDAP_TRACE(LDAP_TRC_FLOW, "Connect_to_host:connect() API failed: s=%i, errno=%i\n", sd, err);
    close(sd);
    errno = err;
  }
  freeaddrinfo(res);
  if (connected < 0) return LDAP_SERVER_DOWN;
  set_connected_socket_options(connected, family);
  ber_stream_set_socket(sb, connected);
  trace_endpoints(connected);
  return LDAP_SUCCESS;
}

namespace {

// The domain that entry `index` (counted from 0) of `hostlist` was located
// in: a word of ld_located_domains when the list is the session's located
// host list, else "" (a host that nobody located: a name the caller or a
// referral gave).
ldap_int_string located_domain_of(const LDAP* ld, const char* hostlist, int index)
    REQUIRES(ld->ld_mutex) {
  ldap_int_string out;
  if (ld->ld_located_domains == nullptr || ld->ld_defhost == nullptr ||
      strcmp(hostlist, ld->ld_defhost) != 0) {
    return out;
  }
  const char* p = ld->ld_located_domains;
  for (int i = 0; *p != '\0'; ++i) {
    while (*p == ' ') ++p;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    if (i == index) return ldap_int_string(p, static_cast<size_t>(end - p));
    p = end;
  }
  // Fewer words than entries: the list was not made by location.
  return out;
}

// Milliseconds a connect may take: the network time-out, cut to what is
// left until the call's deadline.  0: no limit; -1: the call's time is up.
long connect_budget_ms(const LDAP* ld, const struct timespec* deadline) REQUIRES(ld->ld_mutex) {
  long budget = ld->ld_network_timeout > 0 ? ld->ld_network_timeout * 1000L : 0;
  if (deadline == nullptr) return budget;
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  long long left = (static_cast<long long>(deadline->tv_sec) - now.tv_sec) * 1000LL +
                   (deadline->tv_nsec - now.tv_nsec) / 1000000L;
  if (left <= 0) return -1;
  if (budget == 0 || left < budget) budget = static_cast<long>(left);
  return budget;
}

// The port of a host list entry: decimal digits from 1 to 65535, or empty
// (0: the default).  False for anything else, which names no server.
bool parse_entry_port(const char* text, int* port) {
  if (*text == '\0') {
    *port = 0;
    return true;
  }
  long v = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9') return false;
    v = v * 10 + (*c - '0');
    if (v > 65535) return false;
  }
  *port = static_cast<int>(v);
  return true;
}

}  // namespace

int open_ldap_connection(LDAP* ld, Stream* sb, const char* hostlist, int defport,
                         const struct timespec* deadline) {
  LDAP_TRACE(LDAP_TRC_FLOW, "open_ldap_connection\n");
  if (hostlist == nullptr) {
    ld->ld_errno = connect_to_host(sb, nullptr, defport);
    LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ldap_connection failed with rc=%d\n",
               static_cast<int>(ld->ld_errno));
    return -1;
  }
  ldap_int_string connected_host;
  ldap_int_string connected_domain;
  bool ok = false;
  int entry_index = -1;
  const char* p = hostlist;
  while (*p != '\0' && !ok) {
    while (*p == ' ') ++p;
    if (*p == '\0') break;
    ++entry_index;
    const char* end = p;
    while (*end != '\0' && *end != ' ') ++end;
    size_t n = static_cast<size_t>(end - p);
    const char* entry_start = p;
    p = end;
    if (n >= kMaxServerEntry) {
      // The historic code copied entries into a fixed buffer; an entry that
      // does not fit names no server this library can reach.
      LDAP_TRACE(LDAP_TRC_ERROR,
                 "open_ldap_connection: server entry too long (%lu bytes), skipped\n",
                 static_cast<unsigned long>(n));
      ld->ld_errno = LDAP_SERVER_DOWN;
      continue;
    }
    char entry[kMaxServerEntry];
    memcpy(entry, entry_start, n);
    entry[n] = '\0';

    const char* host = entry;
    int port = defport;
    int colons = 0;
    for (size_t i = 0; i < n; ++i) colons += entry[i] == ':';
    if (entry[0] == '/') {
      // A local-domain socket path: a ':' in it is the path's own.
    } else if (colons >= 2) {
      // An IPv6 address, "[addr]:port" or the bare address.
      char* rb = strchr(entry, ']');
      if (rb != nullptr) {
        char* lb = strchr(entry, '[');
        host = lb != nullptr && lb < rb ? lb + 1 : entry;
        *rb = '\0';
        if (rb[1] == ':' && !parse_entry_port(rb + 2, &port)) port = -1;
      }
    } else {
      char* colon = strchr(entry, ':');
      if (colon != nullptr) {
        *colon = '\0';
        if (!parse_entry_port(colon + 1, &port)) port = -1;
      }
    }
    if (port < 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "open_ldap_connection: bad port in server entry %s, skipped\n",
                 host);
      ld->ld_errno = LDAP_SERVER_DOWN;
      continue;
    }
    long budget = connect_budget_ms(ld, deadline);
    if (budget < 0) {
      LDAP_TRACE(LDAP_TRC_ERROR, "open_ldap_connection: no time left to connect to %s\n", host);
      ld->ld_errno = LDAP_TIMEOUT;
      break;
    }
    int rc = connect_to_host(sb, host, port, budget);
    if (rc != LDAP_SUCCESS) {
      ld->ld_errno = rc;
      continue;
    }
    try {
      connected_host = host;
      connected_domain = located_domain_of(ld, hostlist, entry_index);
    } catch (const std::bad_alloc&) {
      close(ber_stream_socket(sb));
      ber_stream_set_socket(sb, -1);
      ld->ld_errno = LDAP_NO_MEMORY;
      return -1;
    }
    ok = true;
  }
  if (!ok) return -1;

  // ld_host first, so that running out of memory here leaves no secured
  // connection behind.
  if (ldap_replace_string(&ld->ld_host, connected_host.c_str()) != 0 ||
      ldap_replace_string(&ld->ld_host_domain,
                          connected_domain.empty() ? nullptr : connected_domain.c_str()) != 0) {
    // A session that cannot say which host it is connected to is not used.
    close(ber_stream_socket(sb));
    ber_stream_set_socket(sb, -1);
    ld->ld_errno = LDAP_NO_MEMORY;
    return -1;
  }
  if (ld->sslInUse) {
    // Securing the connection belongs to the SSL layer; before it has loaded
    // the secure-socket library an SSL session cannot be served.
    int rc = ldap_secure_layer()->secure_stream(ld, sb, ld->ld_host, ld->ld_host_domain);
    if (rc != LDAP_SUCCESS) {
      LDAP_TRACE(LDAP_TRC_ERROR, "Error - open_ldap_connection: failed with rc=%d\n", rc);
      ld->ld_errno = rc;
      close(ber_stream_socket(sb));
      ber_stream_set_socket(sb, -1);
      return -1;
    }
  }
  return 0;
}

// ---- Waiting -------------------------------------------------------------

namespace {

// Takes ld_mutex again after a wait, tracing a failure.
LockState retake_after_wait(LDAP* ld) ACQUIRE(ld->ld_mutex) {
  LockState state = ldap_retake_lock(ld);
  if (state == LockState::kFailed) LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld global lock\n");
  return state;
}

}  // namespace

namespace {

// The wait itself, for a thread that released ld_mutex: poll(2) for `fds`
// up to `timeout_us` microseconds (-1: no limit), `after(context)` when
// given, and ld_mutex taken again (ldap_poll_unlocked has the contract).
// An interrupted wait without a limit is waited again.
LockState poll_then_relock(LDAP* ld, struct pollfd* fds, size_t n, long long timeout_us, bool again,
                           int* count, int* err, void (*after)(void* context), void* context)
    ACQUIRE(ld->ld_mutex) {
  LDAP_TRACE(LDAP_TRC_FLOW, "do_ldap_select\n");
  int rc;
  if (n == 1 && fds[0].fd < 0) {
    rc = -1;
    errno = ENOTCONN;
  } else {
    struct timespec limit;
    if (timeout_us >= 0) {
      limit.tv_sec = static_cast<time_t>(timeout_us / 1000000);
      limit.tv_nsec = static_cast<long>(timeout_us % 1000000) * 1000L;
    }
    do {
      rc = ppoll(fds, static_cast<nfds_t>(n), timeout_us >= 0 ? &limit : nullptr, nullptr);
    } while (rc < 0 && errno == EINTR && (timeout_us < 0 || again));
  }
  *count = rc;
  *err = rc < 0 ? errno : 0;
  if (after != nullptr) after(context);
  return retake_after_wait(ld);
}

}  // namespace

LockState ldap_poll_unlocked(LDAP* ld, struct pollfd* fds, size_t n, int timeout_ms, int* count,
                             int* err, void (*after)(void* context), void* context) {
  return ldap_poll_unlocked_us(ld, fds, n, timeout_ms < 0 ? -1 : timeout_ms * 1000LL, count, err,
                               after, context);
}

LockState ldap_poll_unlocked_us(LDAP* ld, struct pollfd* fds, size_t n, long long timeout_us,
                                int* count, int* err, void (*after)(void* context), void* context) {
  ldap_unlock_for_wait(ld);
  return poll_then_relock(ld, fds, n, timeout_us, false, count, err, after, context);
}

LockState ldap_run_unlocked(LDAP* ld, void (*fn)(void* context), void* context) {
  ldap_unlock_for_wait(ld);
  fn(context);
  return retake_after_wait(ld);
}

bool connection_set_low_water(LDAPConn* lc, int bytes) {
  if (lc->cn_low_water == bytes) return true;
  int sd = lc->cn_stream != nullptr ? ber_stream_socket(lc->cn_stream) : -1;
  int mark = bytes > 0 ? bytes : 1;
  if (sd < 0 || setsockopt(sd, SOL_SOCKET, SO_RCVLOWAT, &mark, sizeof mark) != 0) {
    lc->cn_low_water = 0;
    return false;
  }
  lc->cn_low_water = bytes;
  return true;
}

bool connection_begin_pacing(LDAPConn* lc, int window, long double bytes_per_ns) {
  int sd = lc->cn_stream != nullptr ? ber_stream_socket(lc->cn_stream) : -1;
  if (sd < 0) return false;
  // Not TCP (a local-domain socket): the call fails.
  struct tcp_info info;
  socklen_t len = sizeof info;
  memset(&info, 0, sizeof info);
  if (getsockopt(sd, IPPROTO_TCP, TCP_INFO, &info, &len) != 0 || info.tcpi_rtt == 0) return false;
  long double in_flight = bytes_per_ns * 1000.0L * info.tcpi_rtt;
  if (in_flight * 4 > window) return false;
  int size = 0;
  int clamp = 0;
  len = sizeof size;
  if (getsockopt(sd, SOL_SOCKET, SO_RCVBUF, &size, &len) != 0) return false;
  len = sizeof clamp;
  if (getsockopt(sd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &clamp, &len) != 0) return false;
  lc->cn_saved_clamp = 0;
  if (clamp <= window) return true;  // already as small
  // SO_RCVBUF takes half the size it reports; it keeps the buffer as large
  // as it is (a smaller buffer than the window already offered would make
  // the system drop what the server may still send).
  int keep = size / 2;
  if (setsockopt(sd, SOL_SOCKET, SO_RCVBUF, &keep, sizeof keep) != 0 ||
      setsockopt(sd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &window, sizeof window) != 0) {
    return false;
  }
  lc->cn_saved_clamp = clamp;
  return true;
}

void connection_end_pacing(LDAPConn* lc) {
  int sd = lc->cn_stream != nullptr ? ber_stream_socket(lc->cn_stream) : -1;
  if (sd >= 0 && lc->cn_saved_clamp > 0) {
    (void)setsockopt(sd, IPPROTO_TCP, TCP_WINDOW_CLAMP, &lc->cn_saved_clamp,
                     sizeof lc->cn_saved_clamp);
  }
  lc->cn_saved_clamp = 0;
}

namespace {

// Poll milliseconds of a write wait.
int write_wait_ms(WriteWait wait) {
  switch (wait) {
    case WriteWait::kUnbounded:
      return -1;
    case WriteWait::kBounded:
      return 1001;  // 1 s and 1 us, rounded up
    case WriteWait::kWritableNow:
      break;
  }
  return 0;
}

// The writability of a socket as a poll that returned `count` found it: 1 writable,
// 0 not (yet), -1 an error or hang-up pending (errno EPIPE) or a failed
// wait (errno).
int writable(int count, const struct pollfd& p) {
  if (count < 0) return -1;
  if (count == 0) return 0;
  if (p.revents & (POLLERR | POLLHUP | POLLNVAL)) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Error pending during write select\n");
    errno = EPIPE;
    return -1;
  }
  return (p.revents & POLLOUT) ? 1 : 0;
}

WriteOutcome flush_now(LDAP* ld, Stream* sb, BerElement* ber, int freeit) REQUIRES(ld->ld_mutex) {
  if (ber_flush(sb, ber, freeit) == 0) return WriteOutcome::kWritten;
  ld->ld_errno = LDAP_SERVER_DOWN;
  return WriteOutcome::kWriteFailed;
}

// Releases ld_requestmutex after a write; a failure is traced and turns the
// outcome into a lock failure.
WriteOutcome release_writer(LDAP* ld, WriteOutcome outcome) REQUIRES(ld->ld_mutex)
    RELEASE(ld->ld_requestmutex) {
  if (ldap_mutex_unlock(&ld->ld_requestmutex) != 0) {
    LDAP_TRACE(LDAP_TRC_FLOW, "Could not unlock ld_requestmutex\n");
    ld->ld_errno = LDAP_LOCAL_ERROR;
    return WriteOutcome::kLockFailed;
  }
  return outcome;
}

}  // namespace

WriteOutcome ldap_write_request(LDAP* ld, Stream* sb, BerElement* ber, int freeit, WriteWait wait,
                                bool (*still_wanted)(LDAP*, void*), void* context) {
  int sd = ber_stream_socket(sb);
  // The socket is most often writable: then the request goes out under
  // ld_mutex at once, with the other writers held off by ld_requestmutex,
  // and no thread waits.  A plain socket is simply written: a write that
  // the socket refuses costs less than asking first.
  if (ldap_mutex_trylock(&ld->ld_requestmutex)) {
    int state;
    if (sd >= 0 && ber_stream_secure_connection(sb) == nullptr) {
      int sent = ber_flush_if_writable(sb, ber, freeit);
      if (sent > 0) return release_writer(ld, WriteOutcome::kWritten);
      if (sent == -2) {
        ld->ld_errno = LDAP_SERVER_DOWN;
        return release_writer(ld, WriteOutcome::kWriteFailed);
      }
      if (sent < 0) {
        // What a wait would have found: an error pending on the socket.
        LDAP_TRACE(LDAP_TRC_FLOW, "Error pending during write select\n");
        errno = EPIPE;
      }
      state = sent;  // 0: the socket took nothing
    } else {
      struct pollfd p = {sd, POLLOUT, 0};
      int n = sd >= 0 ? poll(&p, 1, 0) : -1;
      state = sd >= 0 ? writable(n, p) : -1;
    }
    if (state != 0 || wait == WriteWait::kWritableNow) {
      WriteOutcome outcome;
      if (state > 0) {
        outcome = flush_now(ld, sb, ber, freeit);
      } else if (state == 0) {
        outcome = WriteOutcome::kNotWritable;
      } else {
        ld->ld_errno = LDAP_SERVER_DOWN;
        outcome = WriteOutcome::kWaitFailed;
      }
      return release_writer(ld, outcome);
    }
    (void)ldap_mutex_unlock(&ld->ld_requestmutex);
  } else if (wait == WriteWait::kWritableNow) {
    return WriteOutcome::kNotWritable;
  }
  for (;;) {
    // Writers wait in turn on ld_requestmutex, taken after ld_mutex was
    // released (lock order).
    ldap_unlock_for_wait(ld);
    if (ldap_mutex_lock(&ld->ld_requestmutex) != 0) {
      LDAP_TRACE(LDAP_TRC_FLOW, "Could not lock ld_requestmutex\n");
      LockState state = retake_after_wait(ld);
      if (state == LockState::kGone) return WriteOutcome::kGone;
      ld->ld_errno = LDAP_LOCAL_ERROR;
      return WriteOutcome::kLockFailed;
    }
    struct pollfd p = {sd, POLLOUT, 0};
    int n = 0;
    int err = 0;
    int wait_ms = write_wait_ms(wait);
    LockState state = poll_then_relock(ld, &p, 1, wait_ms < 0 ? -1 : wait_ms * 1000LL, true, &n,
                                       &err, nullptr, nullptr);
    if (state != LockState::kHeld) {
      (void)ldap_mutex_unlock(&ld->ld_requestmutex);
      return state == LockState::kGone ? WriteOutcome::kGone : WriteOutcome::kLockFailed;
    }
    if (still_wanted != nullptr && !still_wanted(ld, context)) {
      return release_writer(ld, WriteOutcome::kWithdrawn);
    }
    errno = err;
    int w = writable(n, p);
    if (w > 0) return release_writer(ld, flush_now(ld, sb, ber, freeit));
    if (w < 0) {
      ld->ld_errno = errno == ENOMEM ? LDAP_NO_MEMORY : LDAP_SERVER_DOWN;
      return release_writer(ld, WriteOutcome::kWaitFailed);
    }
    if (wait != WriteWait::kUnbounded) return release_writer(ld, WriteOutcome::kNotWritable);
    WriteOutcome again = release_writer(ld, WriteOutcome::kNotWritable);
    if (again == WriteOutcome::kLockFailed) return again;
  }
}
