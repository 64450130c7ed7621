#pragma once
// One event stream, from the head of its answer on: the reading current at its
// start at once, then each snapshot of another seq as an event (an HTTP/1.1
// chunk each, or bytes to the close for HTTP/1.0), and a comment line when
// `comment` passed without one. It ends when its client sends anything or
// closes, and is dropped once `streamBacklog` bytes wait to be sent to it. Its
// socket keeps little in the kernel, so that a client that does not read soon
// leaves its bytes waiting here, where they are counted.
#include <boost/beast/core.hpp>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "web/server_core.hpp"

namespace quorvel::web {

class EventStream final : public Connection, public std::enable_shared_from_this<EventStream> {
 public:
  // Takes the connection's socket and place; `head` is sent before the first event.
  EventStream(Core& core, tcp::socket socket, std::string head, bool chunked);
  ~EventStream() override { close(); }

  void start();
  // A snapshot for the stream: an event when its seq is new to the stream.
  void event(std::uint64_t seq, const std::string& text);
  // Ends the stream when its client has closed or sent something, without
  // waiting for the read that would tell.
  void closeIfGone();
  void close() override;

 private:
  using Clock = std::chrono::steady_clock;

  void push(std::string_view text);
  void flush();
  void tick();

  boost::beast::tcp_stream stream_;
  const bool chunked_;
  bool writing_ = false;
  std::optional<std::uint64_t> seq_;
  std::string queued_;
  std::string sending_;
  Clock::time_point lastPush_ = Clock::now();
  net::steady_timer ticker_;
};

// Hands the hub's current snapshot to every stream.
void broadcast(Core& core);

// Whether one more stream may open; when all places are taken, the streams
// whose clients have gone are ended first.
bool streamPlace(Core& core);

}  // namespace quorvel::web
