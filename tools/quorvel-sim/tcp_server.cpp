#include "tools/quorvel-sim/tcp_server.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace quorvel::sim {

namespace {

// Upper bound on the bytes one received call returns; later bytes in that call are read and
// dropped.
constexpr std::size_t kMostReceived = 4096;

// Returns a non-blocking listening socket on the family's loopback address, or -1 with errno from
// the failed call; `bound` gets the port actually bound, which is a free one when `port` is 0.
int listenOn(int family, std::uint16_t port, std::uint16_t& bound) {
  const int fd = ::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_storage a{};
  socklen_t size = 0;
  if (family == AF_INET) {
    auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
    v4->sin_family = AF_INET;
    v4->sin_port = htons(port);
    v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    size = sizeof *v4;
  } else {
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on);
    auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(port);
    v6->sin6_addr = in6addr_loopback;
    size = sizeof *v6;
  }
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), size) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    // close may change errno, so it is saved and put back for the caller's strerror.
    const int e = errno;
    ::close(fd);
    errno = e;
    return -1;
  }
  bound = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                  : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  return fd;
}

}  // namespace

TcpLineServer::~TcpLineServer() {
  for (const int fd : clients_) ::close(fd);
  for (const int fd : listeners_) ::close(fd);
}

std::string TcpLineServer::listen(std::uint16_t port) {
  const int v4 = listenOn(AF_INET, port, port_);
  if (v4 < 0)
    return "cannot listen on 127.0.0.1:" + std::to_string(port) + ": " + std::strerror(errno);
  listeners_.push_back(v4);
  std::uint16_t same = 0;
  // A host without IPv6 serves 127.0.0.1 alone.
  if (const int v6 = listenOn(AF_INET6, port_, same); v6 >= 0) listeners_.push_back(v6);
  return {};
}

std::string TcpLineServer::address() const {
  return "tcp://127.0.0.1:" + std::to_string(port_);
}

void TcpLineServer::acceptWaiting() {
  for (const int listener : listeners_) {
    for (;;) {
      // Non-blocking: the loop ends at the first failure, normally EAGAIN once the backlog is
      // empty.
      const int fd = ::accept4(listener, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) break;
      const int on = 1;
      ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
      clients_.push_back(fd);
    }
  }
}

void TcpLineServer::send(std::string_view bytes) {
  acceptWaiting();
  std::erase_if(clients_, [&](int fd) {
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A short count still keeps the client; the bytes beyond it are not retried, and a full socket
    // (EAGAIN) likewise just loses this send.
    if (n >= 0 || errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) return false;
    ::close(fd);
    return true;
  });
}

std::string TcpLineServer::received() {
  acceptWaiting();
  std::string got;
  std::erase_if(clients_, [&](int fd) {
    char buffer[512];
    for (;;) {
      const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
      if (n > 0) {
        // Appends at most what is left under the cap: with 4000 bytes held and n = 512, only 96
        // are kept; once full, reads continue but add nothing.
        got.append(buffer, std::min(static_cast<std::size_t>(n),
                                    kMostReceived - std::min(kMostReceived, got.size())));
        continue;
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return false;
      if (n < 0 && errno == EINTR) continue;
      ::close(fd);  // closed by the client, or failed
      return true;
    }
  });
  return got;
}

}  // namespace quorvel::sim
