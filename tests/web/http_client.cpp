/*
 * Sends hand-written HTTP/1.1 requests over plain POSIX TCP sockets and parses what comes back.
 * connectTo turns a numeric address into a connected socket. Connection owns that descriptor and
 * reads from it against deadlines. parseAnswer and parseAnswers split received bytes into a
 * status, lower-cased headers and a body. ask joins these for one request per connection. Bytes
 * read past a needle stay in pending_, so a later readUntil or readToClose still gets them, while
 * closedWithin reads straight from the socket and throws its data away.
 */
#include "tests/web/http_client.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <utility>

namespace quorvel::test {

// Only numeric literals are accepted. The text is tried as IPv4, then as IPv6, and anything else
// returns -1 before any socket is made. The connect blocks until it succeeds or fails, and a
// failed connect closes the new descriptor before returning -1.
int connectTo(const std::string& address, int port) {
  sockaddr_storage storage{};
  socklen_t length = 0;
  auto* v4 = reinterpret_cast<sockaddr_in*>(&storage);
  auto* v6 = reinterpret_cast<sockaddr_in6*>(&storage);
  if (inet_pton(AF_INET, address.c_str(), &v4->sin_addr) == 1) {
    v4->sin_family = AF_INET;
    v4->sin_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v4;
  } else if (inet_pton(AF_INET6, address.c_str(), &v6->sin6_addr) == 1) {
    v6->sin6_family = AF_INET6;
    v6->sin6_port = htons(static_cast<std::uint16_t>(port));
    length = sizeof *v6;
  } else {
    return -1;
  }
  const int fd = ::socket(storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&storage), length) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

Connection::~Connection() {
  if (fd_ >= 0) ::close(fd_);
}

bool Connection::send(const std::string& bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    // The loop is needed because send may take only part of the data. MSG_NOSIGNAL turns a write
    // to a closed peer into an error return instead of SIGPIPE. A return of zero or an error gives
    // false.
    const ssize_t n = ::send(fd_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

std::string Connection::readUntil(const std::string& needle, std::chrono::milliseconds within) {
  // The deadline is fixed once, so the whole call waits at most `within` across all its recv
  // calls, and each poll gets only the time left.
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const std::size_t at = pending_.find(needle);
    if (at != std::string::npos) {
      std::string out = pending_.substr(0, at + needle.size());
      pending_.erase(0, at + needle.size());
      return out;
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) break;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) break;
    pending_.append(buffer, static_cast<std::size_t>(n));
  }
  // This is reached on timeout, close or error, without the needle. Every buffered byte is handed
  // back and pending_ is left empty.
  return std::exchange(pending_, std::string());
}

bool Connection::closedWithin(std::chrono::milliseconds within) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return false;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    // A recv result of 0 (orderly close) or an error counts as closed. Data that arrives in the
    // meantime is discarded, not kept in pending_.
    if (n <= 0) return true;
  }
}

std::string Connection::readToClose(std::chrono::milliseconds within, bool& closed) {
  const auto deadline = std::chrono::steady_clock::now() + within;
  // This starts from whatever an earlier readUntil left past its needle.
  std::string out = std::exchange(pending_, std::string());
  closed = false;
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd p{fd_, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) != 1) return out;
    char buffer[4096];
    const ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
      closed = true;
      return out;
    }
    out.append(buffer, static_cast<std::size_t>(n));
  }
}

std::vector<HttpAnswer> parseAnswers(std::string bytes) {
  std::vector<HttpAnswer> out;
  while (!bytes.empty()) {
    HttpAnswer a = parseAnswer(bytes);
    // A status of 0 means no whole head beginning with HTTP/1.1 remains, which ends the loop.
    if (a.status == 0) break;
    const std::size_t length =
        a.header("content-length") == "-" ? 0 : std::stoul(a.header("content-length"));
    const std::size_t end = bytes.find("\r\n\r\n") + 4 + length;
    a.body = bytes.substr(bytes.find("\r\n\r\n") + 4, length);
    out.push_back(std::move(a));
    // The min keeps erase in range when a body is cut short. For example, a 40-byte head with
    // Content-Length 10 but only 45 bytes in all takes the 5 body bytes and leaves bytes empty.
    bytes.erase(0, std::min(end, bytes.size()));
  }
  return out;
}

HttpAnswer parseAnswer(const std::string& bytes) {
  HttpAnswer a;
  const std::size_t end = bytes.find("\r\n\r\n");
  if (end == std::string::npos || bytes.compare(0, 9, "HTTP/1.1 ") != 0) return a;
  a.status = std::atoi(bytes.c_str() + 9);
  std::size_t line = bytes.find("\r\n") + 2;
  while (line < end) {
    const std::size_t next = bytes.find("\r\n", line);
    const std::string h = bytes.substr(line, next - line);
    const std::size_t colon = h.find(':');
    if (colon != std::string::npos) {
      std::string name = h.substr(0, colon);
      for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
      std::size_t v = colon + 1;
      while (v < h.size() && h[v] == ' ') ++v;
      // Names are lower-cased and leading spaces are cut from values. A repeated name keeps its
      // last value, and a line with no colon is skipped.
      a.headers[name] = h.substr(v);
    }
    line = next + 2;
  }
  a.body = bytes.substr(end + 4);
  return a;
}

HttpAnswer ask(int port, const std::string& request, const std::string& address) {
  Connection c(address, port);
  if (!c.connected() || !c.send(request)) return {};
  std::string bytes = c.readUntil("\r\n\r\n", std::chrono::seconds(5));
  HttpAnswer a = parseAnswer(bytes);
  const std::size_t length =
      static_cast<std::size_t>(std::atoll(a.header("content-length").c_str()));
  // Reading goes on only if the head has a status and a Content-Length, fewer body bytes than that
  // have come, and the request is not a HEAD (a HEAD answer has a length but no body).
  if (a.status != 0 && a.header("content-length") != "-" && a.body.size() < length &&
      request.rfind("HEAD ", 0) != 0) {
    while (a.body.size() < length) {
      // A NUL needle makes readUntil return whatever comes before the peer closes or 200 ms pass,
      // unless a NUL arrives first. An empty return ends the loop.
      const std::string more = c.readUntil(std::string(1, '\0'), std::chrono::milliseconds(200));
      if (more.empty()) break;
      a.body += more;
    }
  }
  return a;
}

std::string getRequest(int port, const std::string& path, const std::string& extra,
                       const std::string& method) {
  return method + " " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n" +
         extra + "Connection: close\r\n\r\n";
}

}  // namespace quorvel::test
