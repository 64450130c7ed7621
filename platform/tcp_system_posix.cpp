// The socket calls of the network source on POSIX.
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "platform/tcp_system.hpp"

namespace quorvel {

const TcpErrors& tcpErrors() {
  static constexpr TcpErrors codes{EBADF, EBUSY, EINVAL, ENOENT};
  return codes;
}

namespace {

std::int32_t lookupError(int code) {
  switch (code) {
    case EAI_NONAME:
#ifdef EAI_NODATA
    case EAI_NODATA:
#endif
    case EAI_FAIL:
      return ENOENT;
    case EAI_AGAIN:
      return EAGAIN;
    case EAI_MEMORY:
      return ENOMEM;
    case EAI_SYSTEM:
      return errno != 0 ? errno : EIO;
    default:
      return EINVAL;
  }
}

// One address, non-blocking from the start, so that the wait has a bound.
int connectOne(const addrinfo& a, std::chrono::milliseconds timeout, std::int32_t& error) {
  const int fd = ::socket(a.ai_family, a.ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a.ai_protocol);
  if (fd < 0) {
    error = errno;
    return -1;
  }
  if (::connect(fd, a.ai_addr, a.ai_addrlen) != 0 && errno != EINPROGRESS && errno != EINTR) {
    error = errno;
    ::close(fd);
    return -1;
  }
  pollfd p{fd, POLLOUT, 0};
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    const int r = ::poll(&p, 1, static_cast<int>(std::max<long long>(left.count(), 0)));
    if (r > 0) break;
    if (r == 0) {
      error = ETIMEDOUT;
      ::close(fd);
      return -1;
    }
    if (errno != EINTR) {
      error = errno;
      ::close(fd);
      return -1;
    }
  }
  int failure = 0;
  socklen_t size = sizeof failure;
  if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &failure, &size) != 0) failure = errno;
  if (failure != 0) {
    error = failure;
    ::close(fd);
    return -1;
  }
  // Weight lines are small; a request should leave at once.
  const int on = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
  // A peer that vanishes without closing (a cable pulled, a device switched
  // off) sends nothing more: probes find it dead, and unanswered requests
  // give up, within half a minute instead of hours, and the reconnection starts.
  const int idle = TcpSystem::kKeepAliveIdleSeconds;
  const int interval = TcpSystem::kKeepAliveIntervalSeconds;
  const int probes = TcpSystem::kKeepAliveProbes;
  const unsigned userTimeout = TcpSystem::kUnansweredMilliseconds;
  ::setsockopt(fd, SOL_SOCKET, SO_KEEPALIVE, &on, sizeof on);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  ::setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &probes, sizeof probes);
  ::setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &userTimeout, sizeof userTimeout);
  return fd;
}

}  // namespace

namespace sockets {

TcpSystem::Socket connect(const TcpAddress& address, std::chrono::milliseconds timeout,
                          std::int32_t& error) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV | (address.literal6 ? AI_NUMERICHOST : 0);
  addrinfo* found = nullptr;
  errno = 0;
  if (const int r = ::getaddrinfo(address.host.c_str(), address.port.c_str(), &hints, &found)) {
    error = lookupError(r);
    return TcpSystem::kNoSocket;
  }
  error = ENOENT;
  int fd = -1;
  for (const addrinfo* a = found; a != nullptr && fd < 0; a = a->ai_next)
    fd = connectOne(*a, timeout, error);
  ::freeaddrinfo(found);
  if (fd < 0) return TcpSystem::kNoSocket;
  error = 0;
  return static_cast<TcpSystem::Socket>(fd);
}

std::ptrdiff_t receive(TcpSystem::Socket socket, unsigned char* buffer, std::size_t size) {
  for (;;) {
    const ssize_t n = ::recv(static_cast<int>(socket), buffer, size, 0);
    if (n > 0) return n;
    if (n == 0) return TcpSystem::kLost;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? TcpSystem::kNothingYet : TcpSystem::kLost;
  }
}

std::ptrdiff_t send(TcpSystem::Socket socket, const char* bytes, std::size_t size) {
  for (;;) {
    // MSG_NOSIGNAL: a peer that went away is a lost connection, not a SIGPIPE.
    const ssize_t n = ::send(static_cast<int>(socket), bytes, size, MSG_NOSIGNAL);
    if (n >= 0) return n;
    if (errno == EINTR) continue;
    return errno == EAGAIN || errno == EWOULDBLOCK ? TcpSystem::kNothingYet : TcpSystem::kLost;
  }
}

void close(TcpSystem::Socket socket) {
  ::close(static_cast<int>(socket));
}

}  // namespace sockets
}  // namespace quorvel
