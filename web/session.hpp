#pragma once
// One connection of the server, request by request: reads each head within
// the limits, sends its answer (answers.hpp), and reads the next one, or ends
// the connection after a refusal, or hands it to an event stream.
#include <boost/beast/core.hpp>
#include <cstddef>
#include <memory>
#include <optional>

#include "web/answers.hpp"
#include "web/server_core.hpp"

namespace quorvel::web {

class Session final : public Connection, public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket socket);
  ~Session() override { close(); }

  void start() { readHead(); }
  void close() override;

 private:
  void readHead();
  void onHead(error_code ec, std::size_t bytes);
  void send(Answer answer);
  void drainThenClose();
  void drain();
  void becomeStream(const Response& head);

  boost::beast::tcp_stream stream_;
  boost::beast::flat_buffer buffer_;
  std::optional<RequestParser> parser_;
  unsigned version_ = 11;
  std::size_t drained_ = 0;
};

}  // namespace quorvel::web
