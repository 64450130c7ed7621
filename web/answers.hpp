#pragma once
// The local web endpoint's answers as functions of a request's head and of what
// the server holds (its policy, the hub's current reading, whether one more
// event stream may open), without a socket: the rules of server.hpp and
// policy.hpp made into responses. Every answer is whole (Beast counts its
// Content-Length; HEAD keeps that of GET without the body), carries
// X-Content-Type-Options: nosniff, and says what follows it on the connection.
#include <boost/beast/http.hpp>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "scale/reading/hub.hpp"
#include "web/policy.hpp"

namespace quorvel::web {

namespace http = boost::beast::http;

using Response = http::response<http::string_body>;
using RequestParser = http::request_parser<http::empty_body>;

// Seconds a client turned away for want of room should wait.
inline constexpr std::string_view kRetryAfter = "5";

enum class Then {
  readNext,  // the connection stays: its next request is read
  close,     // the connection ends once the answer is sent (every refusal)
  stream,    // the response is the head of an event stream, whose events follow
};

struct Answer {
  Response response;
  Then then = Then::readNext;
};

struct ServerView {
  const PolicyConfig& policy;
  const ReadingHub& hub;
  // Asked for an event stream only (GET or HEAD): whether one more may open.
  std::function<bool()> streamPlace;
};

// The answer to a head read whole from `headBytes` bytes by `parser`.
Answer answer(const RequestParser& parser, std::size_t headBytes, const ServerView& server);

// The answer to a head whose reading ended with `failure`: 431 beyond the size,
// 400 when it is malformed; nothing (the connection closes without a word) when
// the client went or its head did not come in time. `version` is that of the
// connection's previous request (HTTP/1.1 for the first).
std::optional<Answer> answerUnread(const boost::system::error_code& failure, unsigned version);

// The bytes sent, unread, to a connection beyond the cap: 503, then the close.
const std::string& busyBytes();

// A response's head as it goes on the wire (what opens an event stream).
std::string headBytes(const Response& response);

// One event of the stream: "event: weight", its id (the seq) and the reading.
std::string eventText(const Snapshot& snapshot);

}  // namespace quorvel::web
