#pragma once
// The local web endpoint's HTTP server: listens on 127.0.0.1 and ::1 only and
// serves, by the rules of policy.hpp,
//   GET /api/v1/weight   the current reading as JSON (Cache-Control: no-store);
//   GET /api/v1/events   Server-Sent Events: the current reading at once, then an
//                        event "weight" with id = seq whenever a snapshot with
//                        another seq is published, and a comment line when 15 s
//                        passed without one;
//   GET /, /status.js, /status.css   the status page, under
//                        Content-Security-Policy: default-src 'self'.
// HEAD answers as GET without the body. The server's threads read the hub's
// snapshots only. Connections run on a pool of `connections` threads, made as
// needed; a connection beyond them gets 503 from one extra thread. At most
// `streams` event streams are open at once (503 beyond), fewer than the pool's
// threads, so that plain requests are still answered while the streams are full.
// Idle connections are closed after `keepAlive`; a client that stops reading or
// sending for `io` loses its connection.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "web/hub.hpp"

namespace quorvel::web {

struct ServerLimits {
  std::size_t connections = 48;
  std::size_t streams = 32;
  std::chrono::seconds keepAlive{2};
  std::chrono::seconds io{3};
  std::chrono::milliseconds comment{15000};
};

struct BindFailure {
  int code = 0;        // errno, or the Winsock error on Windows
  std::string reason;  // in Portuguese, Windows-1252: "endereço em uso"
};

class Server {
 public:
  explicit Server(ReadingHub& hub, ServerLimits limits = {});
  ~Server();  // stops
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // Binds `port` (0: a free port, for tests) on both loopback addresses and starts
  // serving; a host without IPv6 is served on 127.0.0.1 alone. On failure nothing
  // listens. Call once.
  std::optional<BindFailure> start(int port, std::vector<std::string> origins);
  int port() const;
  // Ends the streams, stops listening and waits for the connections' threads
  // (at most about `io`). Stopping twice does nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// "Não foi possível abrir a porta web 8080: endereço em uso." in Windows-1252.
std::string bindFailureMessage(int port, const BindFailure& failure);

}  // namespace quorvel::web
