#pragma once
// Loopback clients for the web endpoint's benchmarks, on plain sockets: a
// keep-alive client for throughput, and the hostile local clients the endpoint
// must shrug off (idle connections, heads trickled byte by byte, endless header
// lines), each on a thread of its own, reconnecting whenever the server closes.
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "capture/state/ascii.hpp"

namespace quorvel::bench {

// A socket connected to 127.0.0.1:port, or -1.
inline int connectLoopback(int port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  const int yes = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
  return fd;
}

// One keep-alive client on a plain socket: sends GET /api/v1/weight and reads
// each answer whole, connecting again whenever the server ends the connection.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : port_(port) {
    request_ =
        "GET /api/v1/weight HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~KeepAliveClient() { disconnect(); }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // The answer's status; 0 when there was none.
  int get() {
    if (fd_ < 0 && !connect()) return 0;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      disconnect();
      return 0;
    }
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    const std::string head = ascii::lowered(std::string_view(buffer_).substr(0, headEnd));
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::size_t length = 0;
    if (const auto at = head.find("content-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    while (buffer_.size() < headEnd + 4 + length)
      if (!fill()) return 0;
    buffer_.erase(0, headEnd + 4 + length);
    if (head.find("connection: close") != std::string::npos) disconnect();
    return status;
  }

 private:
  bool connect() {
    fd_ = connectLoopback(port_);
    return fd_ >= 0;
  }
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      disconnect();
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  int port_;
  int fd_ = -1;
  std::string request_;
  std::string buffer_;
};

// Hostile clients of one kind, kept at their number until stop: each that the
// server closes is opened again.
//   idle:   connects and sends nothing;
//   slow:   sends a request head one byte every 100 ms, never ending it;
//   flood:  sends header lines of 4 KiB batches as fast as the server takes them.
class Crowd {
 public:
  enum class Kind { idle, slow, flood };
  Crowd(int port, Kind kind, int count) : port_(port), kind_(kind), count_(count) {
    thread_ = std::thread([this] { run(); });
  }
  ~Crowd() {
    stopping_ = true;
    thread_.join();
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;
  long connects() const { return connects_; }

 private:
  struct Client {
    int fd = -1;
    std::size_t sent = 0;
  };

  void run() {
    std::vector<Client> clients(static_cast<std::size_t>(count_));
    const std::string head =
        "GET /api/v1/weight HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port_) +
        "\r\nX-Slow: " + std::string(4000, 'a');
    std::string lines;
    for (int i = 0; i < 64; ++i) lines += "X-Flood: " + std::string(52, 'b') + "\r\n";
    std::vector<pollfd> polls;
    char sink[4096];
    while (!stopping_) {
      for (Client& c : clients)
        if (c.fd < 0 && (c.fd = connectLoopback(port_)) >= 0) {
          c.sent = 0;
          ++connects_;
          if (kind_ == Kind::flood) ::send(c.fd, head.data(), 30, MSG_NOSIGNAL | MSG_DONTWAIT);
        }
      polls.clear();
      for (const Client& c : clients)
        polls.push_back(
            {c.fd, static_cast<short>(POLLIN | (kind_ == Kind::flood ? POLLOUT : 0)), 0});
      ::poll(polls.data(), polls.size(), kind_ == Kind::slow ? 100 : 20);
      for (std::size_t i = 0; i < clients.size(); ++i) {
        Client& c = clients[i];
        if (c.fd < 0) continue;
        bool gone = (polls[i].revents & (POLLERR | POLLHUP)) != 0;
        if (polls[i].revents & POLLIN)
          gone = ::recv(c.fd, sink, sizeof sink, MSG_DONTWAIT) <= 0 || gone;
        if (!gone && kind_ == Kind::slow && c.sent < head.size())
          gone = ::send(c.fd, head.data() + c.sent++, 1, MSG_NOSIGNAL | MSG_DONTWAIT) < 0;
        if (!gone && kind_ == Kind::flood && (polls[i].revents & POLLOUT))
          gone = ::send(c.fd, lines.data(), lines.size(), MSG_NOSIGNAL | MSG_DONTWAIT) < 0 &&
                 errno != EAGAIN;
        if (gone) {
          ::close(c.fd);
          c.fd = -1;
        }
      }
    }
    for (Client& c : clients)
      if (c.fd >= 0) ::close(c.fd);
  }

  int port_;
  Kind kind_;
  int count_;
  std::atomic<bool> stopping_{false};
  std::atomic<long> connects_{0};
  std::thread thread_;
};

}  // namespace quorvel::bench
