// A port on 127.0.0.1 where connecting hangs: the listening socket's accept
// queue is full (backlog 0, one connection held and never accepted), so the
// kernel drops further SYNs and a connect waits for its time-out, as it does
// towards a host that does not answer.  Loopback only.
#ifndef QUARN_TESTS_SUPPORT_BLACK_HOLE_PORT_H_
#define QUARN_TESTS_SUPPORT_BLACK_HOLE_PORT_H_

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace quarn::test {

class BlackHolePort {
 public:
  BlackHolePort() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bind(listen_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    listen(listen_fd_, 0);
    socklen_t len = sizeof a;
    getsockname(listen_fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // The one connection the queue holds.
    filler_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    connect(filler_fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
  }
  ~BlackHolePort() {
    close(filler_fd_);
    close(listen_fd_);
  }
  BlackHolePort(const BlackHolePort&) = delete;
  BlackHolePort& operator=(const BlackHolePort&) = delete;
  int port() const { return port_; }

 private:
  int listen_fd_ = -1;
  int filler_fd_ = -1;
  int port_ = 0;
};

}  // namespace quarn::test

#endif  // QUARN_TESTS_SUPPORT_BLACK_HOLE_PORT_H_
