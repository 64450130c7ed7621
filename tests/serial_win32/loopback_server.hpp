#pragma once
// A loopback TCP server of Windows Sockets for the tests of the network source
// under Wine (127.0.0.1 or ::1).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <winsock2.h>
#include <ws2tcpip.h>

#include <stdexcept>
#include <string>

namespace quorvel::test {

// A listening socket on loopback that accepts one client at a time.
class LoopbackServer {
 public:
  explicit LoopbackServer(int family = AF_INET) : family_(family) {
    WSADATA data{};
    ::WSAStartup(MAKEWORD(2, 2), &data);
    listen(0);
  }
  ~LoopbackServer() {
    stop();
    ::WSACleanup();
  }
  LoopbackServer(const LoopbackServer&) = delete;
  LoopbackServer& operator=(const LoopbackServer&) = delete;

  u_short port() const { return port_; }
  std::string address() const {
    return std::string("tcp://") + (family_ == AF_INET ? "127.0.0.1" : "[::1]") + ":" +
           std::to_string(port_);
  }
  // Waits up to `seconds` for a client; true when one came.
  bool accept(long seconds = 10) {
    drop();
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(listener_, &ready);
    timeval wait{seconds, 0};
    if (::select(0, &ready, nullptr, nullptr, &wait) != 1) return false;
    client_ = ::accept(listener_, nullptr, nullptr);
    return client_ != INVALID_SOCKET;
  }
  void write(const std::string& bytes) {
    if (::send(client_, bytes.data(), static_cast<int>(bytes.size()), 0) !=
        static_cast<int>(bytes.size()))
      throw std::runtime_error("send to the client failed");
  }
  bool connected() const { return client_ != INVALID_SOCKET; }
  // What the client has sent and not been read yet, without waiting.
  std::string available() {
    std::string got;
    while (client_ != INVALID_SOCKET) {
      fd_set ready;
      FD_ZERO(&ready);
      FD_SET(client_, &ready);
      timeval none{0, 0};
      if (::select(0, &ready, nullptr, nullptr, &none) != 1) break;
      char buffer[256];
      const int n = ::recv(client_, buffer, sizeof buffer, 0);
      if (n <= 0) break;
      got.append(buffer, static_cast<std::size_t>(n));
    }
    return got;
  }
  // True once the client has closed its side (within 10 s).
  bool clientClosed() {
    fd_set ready;
    FD_ZERO(&ready);
    FD_SET(client_, &ready);
    timeval wait{10, 0};
    char c;
    return ::select(0, &ready, nullptr, nullptr, &wait) == 1 && ::recv(client_, &c, 1, 0) == 0;
  }
  void drop() {
    if (client_ != INVALID_SOCKET) ::closesocket(client_);
    client_ = INVALID_SOCKET;
  }
  // Stops listening: connections are refused until listen() again.
  void stop() {
    drop();
    if (listener_ != INVALID_SOCKET) ::closesocket(listener_);
    listener_ = INVALID_SOCKET;
  }
  void listen(u_short port) {
    listener_ = ::socket(family_, SOCK_STREAM, IPPROTO_TCP);
    sockaddr_storage a{};
    int size = 0;
    if (family_ == AF_INET) {
      auto* v4 = reinterpret_cast<sockaddr_in*>(&a);
      v4->sin_family = AF_INET;
      v4->sin_port = htons(port);
      v4->sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      size = sizeof *v4;
    } else {
      auto* v6 = reinterpret_cast<sockaddr_in6*>(&a);
      v6->sin6_family = AF_INET6;
      v6->sin6_port = htons(port);
      v6->sin6_addr = in6addr_loopback;
      size = sizeof *v6;
    }
    if (::bind(listener_, reinterpret_cast<sockaddr*>(&a), size) != 0 ||
        ::listen(listener_, 4) != 0 ||
        ::getsockname(listener_, reinterpret_cast<sockaddr*>(&a), &size) != 0)
      throw std::runtime_error("no loopback listener");
    port_ = ntohs(family_ == AF_INET ? reinterpret_cast<sockaddr_in*>(&a)->sin_port
                                     : reinterpret_cast<sockaddr_in6*>(&a)->sin6_port);
  }

 private:
  int family_;
  SOCKET listener_ = INVALID_SOCKET;
  SOCKET client_ = INVALID_SOCKET;
  u_short port_ = 0;
};

}  // namespace quorvel::test
