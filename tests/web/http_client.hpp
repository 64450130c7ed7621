#pragma once
// A bare HTTP/1.1 client on POSIX sockets for the endpoint's tests: it sends
// exactly the bytes it is given, so that hostile requests can be written too.
#include <chrono>
#include <map>
#include <string>
#include <vector>

namespace quorvel::test {

struct HttpAnswer {
  int status = 0;                              // 0: no answer
  std::map<std::string, std::string> headers;  // names in lower case
  std::string body;
  std::string header(const std::string& name) const {
    const auto it = headers.find(name);
    return it == headers.end() ? "-" : it->second;
  }
};

// A connected socket; -1 when the connection failed. `address` is numeric.
int connectTo(const std::string& address, int port);

class Connection {
 public:
  Connection(const std::string& address, int port) : fd_(connectTo(address, port)) {}
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  bool connected() const { return fd_ >= 0; }
  bool send(const std::string& bytes);
  // Reads until `needle` has come (returns everything read so far, needle
  // included), the peer closed, or the time is up.
  std::string readUntil(const std::string& needle, std::chrono::milliseconds within);
  // True when the peer closed the connection within the time.
  bool closedWithin(std::chrono::milliseconds within);
  // Everything that comes until the peer closes or the time is up; `closed`
  // tells which.
  std::string readToClose(std::chrono::milliseconds within, bool& closed);

 private:
  int fd_;
  std::string pending_;
};

// Sends `request` on a new connection and reads the answer to it (a head and a
// Content-Length body).
HttpAnswer ask(int port, const std::string& request, const std::string& address = "127.0.0.1");
// A GET with Host 127.0.0.1:port and the extra header lines given.
std::string getRequest(int port, const std::string& path, const std::string& extra = "",
                       const std::string& method = "GET");
HttpAnswer parseAnswer(const std::string& bytes);
// The answers one after the other in `bytes` (each a head and a Content-Length
// body); a HEAD's answers cannot be told apart this way.
std::vector<HttpAnswer> parseAnswers(std::string bytes);

}  // namespace quorvel::test
