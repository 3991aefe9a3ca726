// A port on 127.0.0.1 that refuses connections, for tests of servers that
// cannot be reached.
#ifndef QUARN_TESTS_SUPPORT_REFUSING_PORT_H_
#define QUARN_TESTS_SUPPORT_REFUSING_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::test {

// Binds `fd` to a free port of 127.0.0.1; returns the port (0 on failure)
// and leaves the address in *a.
inline int BindLoopbackPort(int fd, sockaddr_in* a) {
  *a = sockaddr_in{};
  a->sin_family = AF_INET;
  a->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(fd, reinterpret_cast<sockaddr*>(a), sizeof *a) != 0) return 0;
  socklen_t len = sizeof *a;
  getsockname(fd, reinterpret_cast<sockaddr*>(a), &len);
  return ntohs(a->sin_port);
}

// Bound while alive and never listened on, so no other process takes the
// port and every connection to it is refused.
class RefusingPort {
 public:
  RefusingPort() {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    port_ = BindLoopbackPort(fd_, &a);
  }
  ~RefusingPort() { close(fd_); }
  RefusingPort(const RefusingPort&) = delete;
  RefusingPort& operator=(const RefusingPort&) = delete;
  int port() const { return port_; }

 private:
  int fd_ = -1;
  int port_ = 0;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_REFUSING_PORT_H_
