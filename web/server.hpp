#pragma once
// The local web endpoint's HTTP server: listens on 127.0.0.1 and ::1 only and
// serves, by the rules of policy.hpp,
//   GET /api/v1/weight   the current reading as JSON (Cache-Control: no-store);
//   GET /api/v1/events   Server-Sent Events: the current reading at once, then an
//                        event "weight" with id = seq whenever a snapshot with
//                        another seq is published, and a comment line when
//                        `comment` passed without one;
//   GET /, /status.js, /status.css   the status page, under
//                        Content-Security-Policy: default-src 'self'.
// HEAD answers as GET without the body.
//
// One thread of its own, at a lower priority than the caller's, runs every
// connection; it reads the hub's snapshots only, so no client can delay the
// capture. Every limit is the server's:
//   - a request head must come whole within `head` of the wait for it (so an
//     idle keep-alive connection ends then too) and within 8 KiB (431 beyond);
//   - a request with a body on GET, HEAD or OPTIONS, or with two Host or two
//     Origin lines, or that cannot be parsed: 400;
//   - every refusal (any status from 400) closes its connection, and nothing
//     that follows it on the connection is read as a request; pipelined
//     requests are answered in order;
//   - at most `connections` open at once (fewer when the process has few
//     descriptors left, see connectionBudget), event streams included; a
//     connection beyond them gets a fixed 503 and is closed, unread;
//   - at most `streams` event streams (503 beyond); a stream whose client does
//     not read is dropped once `streamBacklog` bytes wait to be sent to it, and
//     one whose client sends anything or closes is ended;
//   - an answer that the client does not take within `io` ends its connection.
// stop() ends every connection at once and releases the port; it waits for no
// client.
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "scale/reading/hub.hpp"

namespace quorvel::web {

struct ServerLimits {
  std::size_t connections = 2048;
  std::size_t streams = 32;
  std::chrono::milliseconds head{2000};
  std::chrono::milliseconds io{3000};
  std::size_t streamBacklog = 16 * 1024;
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
  // The cap on open connections in force once started.
  std::size_t connectionCap() const;
  // Closes every connection and the listening sockets, and ends the server's
  // thread. Stopping twice does nothing.
  void stop();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// How many connections the server may hold when `wanted` are asked for: at most
// half of the descriptors that the process has left (the soft limit less those
// open now), so that the capture's files and port can always be opened. Windows
// sets no such limit: `wanted`.
std::size_t connectionBudget(std::size_t wanted);

// "Não foi possível abrir a porta web 8080: endereço em uso." in Windows-1252.
std::string bindFailureMessage(int port, const BindFailure& failure);

}  // namespace quorvel::web
