// A port on 127.0.0.1 where connecting hangs: the listening socket's accept
// queue is full (backlog 0, one connection held and never accepted), so the
// kernel drops further SYNs and a connect waits for its time-out, as it does
// towards a host that does not answer.  Loopback only.
#ifndef QUARN_TESTS_SUPPORT_BLACK_HOLE_PORT_H_
#define QUARN_TESTS_SUPPORT_BLACK_HOLE_PORT_H_

#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/refusing_port.h"

namespace quarn::test {

class BlackHolePort {
 public:
  BlackHolePort() {
    listen_fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a;
    port_ = BindLoopbackPort(listen_fd_, &a);
    listen(listen_fd_, 0);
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
