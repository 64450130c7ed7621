#pragma once
// A loopback TCP server for the tests of the network source (127.0.0.1 or ::1).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace quorvel::test {

// A listening socket on loopback that accepts one client at a time.
class LoopbackServer {
 public:
  explicit LoopbackServer(int family = AF_INET, std::uint16_t port = 0) : family_(family) {
    listen(port);
  }
  ~LoopbackServer() {
    drop();
    if (listener_ >= 0) ::close(listener_);
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string address() const {
    return std::string("tcp://") + (family_ == AF_INET ? "127.0.0.1" : "[::1]") + ":" +
           std::to_string(port_);
  }
  // Waits up to `timeoutMs` for a client; true when one came.
  bool accept(int timeoutMs = 10'000) {
    drop();
    pollfd p{listener_, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ >= 0;
  }
  void write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
      if (n <= 0) throw std::runtime_error("send to the client failed");
      bytes.remove_prefix(static_cast<std::size_t>(n));
    }
  }
  // What the client sent within 10 s, `count` bytes at most.
  std::string read(std::size_t count) {
    std::string got;
    while (got.size() < count) {
      pollfd p{client_, POLLIN, 0};
      if (::poll(&p, 1, 10'000) != 1) break;
      char buffer[256];
      const ssize_t n = ::recv(client_, buffer, std::min(sizeof buffer, count - got.size()), 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  bool connected() const { return client_ >= 0; }
  // What the client has sent and not been read yet, without waiting.
  std::string available() {
    std::string got;
    char buffer[256];
    for (ssize_t n; client_ >= 0 && (n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT)) > 0;)
      got.append(buffer, static_cast<std::size_t>(n));
    return got;
  }
  // True once the client has closed its side (within 10 s).
  bool clientClosed() {
    pollfd p{client_, POLLIN, 0};
    char c;
    return ::poll(&p, 1, 10'000) == 1 && ::recv(client_, &c, 1, 0) == 0;
  }
  // Ends the connection as a server that restarts does.
  void drop() {
    if (client_ >= 0) ::close(client_);
    client_ = -1;
  }
  // Stops listening: connections are refused until listen() again.
  void stop() {
    drop();
    ::close(listener_);
    listener_ = -1;
  }
  void listen(std::uint16_t port) {
    listener_ = ::socket(family_, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int on = 1;
    ::setsockopt(listener_, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    sockaddr_storage a{};
    socklen_t size = 0;
    if (family_ == AF_INET) {
      auto& v4 = reinterpret_cast<sockaddr_in&>(a);
      v4.sin_family = AF_INET;
      v4.sin_port = htons(port);
      v4.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof v4;
    } else {
      auto& v6 = reinterpret_cast<sockaddr_in6&>(a);
      v6.sin6_family = AF_INET6;
      v6.sin6_port = htons(port);
      v6.sin6_addr = in6addr_loopback;
      size = sizeof v6;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                     : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  }

 private:
  int family_;
  int listener_ = -1;
  int client_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::test
