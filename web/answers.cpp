/*
 * Turns a parsed request head into a whole HTTP response and a note of what the connection does
 * next. answer first refuses malformed heads, then asks the policy's decide for a status, headers
 * and route, and fills the body per route. Refusals always close the connection. answerUnread maps
 * read failures to 431, 400 or silence, and headBytes serializes just the head, for event streams
 * and the prebuilt 503.
 */
#include "web/answers.hpp"

#include <boost/beast/core/buffer_traits.hpp>
#include <boost/beast/core/buffers_to_string.hpp>

#include "web/assets.hpp"

namespace quorvel::web {
namespace {

constexpr std::string_view kPagePolicy = "default-src 'self'";

// Body text for refusals; any status not listed gets an empty body.
const char* reasonPhrase(int status) {
  switch (status) {
    case 400:
      return "Bad Request\n";
    case 403:
      return "Forbidden\n";
    case 404:
      return "Not Found\n";
    case 405:
      return "Method Not Allowed\n";
    case 431:
      return "Request Header Fields Too Large\n";
    case 503:
      return "Service Unavailable\n";
    default:
      return "";
  }
}

// Applies the decision's headers first and then nosniff, so nosniff is on every answer built here.
Response started(int status, unsigned version, const Headers& headers) {
  Response res(static_cast<http::status>(status), version);
  for (const auto& [name, value] : headers) res.set(name, value);
  res.set("X-Content-Type-Options", "nosniff");
  return res;
}

// The connection ends after a refusal, and nothing after it is read as a request.
Answer refusal(int status, unsigned version, const Headers& headers = {}) {
  Response res = started(status, version, headers);
  res.set(http::field::content_type, "text/plain; charset=utf-8");
  res.body() = reasonPhrase(status);
  res.prepare_payload();
  // Sets Connection: close, matching Then::close.
  res.keep_alive(false);
  return {std::move(res), Then::close};
}

Answer served(Response res, bool headOnly, bool keepAlive) {
  // prepare_payload runs before the body is cleared, so a HEAD answer keeps the GET length.
  res.prepare_payload();
  if (headOnly) res.body().clear();  // Content-Length stays that of GET
  res.keep_alive(keepAlive);
  return {std::move(res), keepAlive ? Then::readNext : Then::close};
}

Answer page(Response res, std::string_view body, const char* type, bool headOnly, bool keepAlive) {
  res.set("Content-Security-Policy", kPagePolicy);
  res.set("Referrer-Policy", "no-referrer");
  res.set(http::field::cache_control, "no-cache");
  res.set(http::field::content_type, type);
  res.body() = body;
  return served(std::move(res), headOnly, keepAlive);
}

Answer events(Response res, bool headOnly, bool keepAlive, const ServerView& server) {
  if (!server.streamPlace())
    return refusal(503, res.version(), {{"Retry-After", std::string(kRetryAfter)}});
  res.set(http::field::content_type, "text/event-stream");
  res.set(http::field::cache_control, "no-store");
  // HEAD gets the stream's head as an ordinary answer and never becomes a stream.
  if (headOnly) return served(std::move(res), true, keepAlive);
  // An HTTP/1.0 client reads the stream to the close; others get chunks.
  if (res.version() >= 11)
    res.chunked(true);
  else
    res.keep_alive(false);
  // The head is not sent here; the caller serializes it with headBytes and hands it to the stream.
  return {std::move(res), Then::stream};
}

}  // namespace

Answer answer(const RequestParser& parser, std::size_t headBytes, const ServerView& server) {
  const auto& req = parser.get();
  const unsigned version = req.version();
  const bool keepAlive = req.keep_alive();
  const std::string_view method = req.method_string();
  // These methods carry no body, so a chunked or non-zero Content-Length request with one is
  // refused.
  const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS";
  const auto length = parser.content_length();
  const bool body = parser.chunked() || (length && *length > 0);
  // More than one Host or Origin is refused rather than choosing between them.
  if ((safe && body) || req.count(http::field::host) > 1 || req.count(http::field::origin) > 1)
    return refusal(400, version);

  RequestHead head;
  head.method = method;
  const std::string_view target = req.target();
  // Drops the query string: "/weight?x=1" becomes "/weight"; find returning npos keeps the whole
  // target.
  head.path = target.substr(0, target.find('?'));
  if (const auto it = req.find(http::field::host); it != req.end()) head.host = it->value();
  if (const auto it = req.find(http::field::origin); it != req.end()) head.origin = it->value();
  if (const auto it = req.find("Access-Control-Request-Private-Network"); it != req.end())
    head.requestPrivateNetwork = it->value();
  head.headerBytes = headBytes;
  const Decision d = decide(server.policy, head);
  if (d.status >= 400) return refusal(d.status, version, d.headers);
  Response res = started(d.status, version, d.headers);
  // A non-error status other than 200 is sent with the decision's headers and no body, and the
  // connection follows keep-alive.
  if (d.status != 200) {
    res.keep_alive(keepAlive);
    return {std::move(res), keepAlive ? Then::readNext : Then::close};
  }
  const bool headOnly = method == "HEAD";
  switch (d.route) {
    case Route::weight:
      res.set(http::field::cache_control, "no-store");
      res.set(http::field::content_type, "application/json");
      // Body is the JSON cached in the hub's current snapshot.
      res.body() = server.hub.current()->json;
      return served(std::move(res), headOnly, keepAlive);
    case Route::events:
      return events(std::move(res), headOnly, keepAlive, server);
    case Route::page:
      return page(std::move(res), assets::statusPage, "text/html; charset=utf-8", headOnly,
                  keepAlive);
    case Route::script:
      return page(std::move(res), assets::statusScript, "text/javascript; charset=utf-8", headOnly,
                  keepAlive);
    case Route::style:
      return page(std::move(res), assets::statusStyle, "text/css; charset=utf-8", headOnly,
                  keepAlive);
    case Route::none:
      break;
  }
  // Route::none reaches here, so a 200 decision without a route becomes a 404 that keeps the
  // decision's headers.
  return refusal(404, version, d.headers);
}

std::optional<Answer> answerUnread(const boost::system::error_code& failure, unsigned version) {
  // Oversized heads get 431 whichever of these two limits Beast hit.
  if (failure == http::error::header_limit || failure == http::error::buffer_overflow)
    return refusal(431, version);
  // Any other error in Beast's HTTP category means bad syntax, except the two that mean the client
  // stopped sending; socket and timeout errors are in other categories and fall through to
  // nullopt.
  const bool malformed =
      failure.category() == http::make_error_code(http::error::bad_method).category() &&
      failure != http::error::end_of_stream && failure != http::error::partial_message;
  if (malformed) return refusal(400, version);
  return std::nullopt;
}

const std::string& busyBytes() {
  // Built once on first use and reused for every turned-away connection; Retry-After is set after
  // prepare_payload, which only sets the length.
  static const std::string bytes = [] {
    Response res(http::status::service_unavailable, 11);
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.body() = reasonPhrase(503);
    res.prepare_payload();
    res.set(http::field::retry_after, kRetryAfter);
    res.keep_alive(false);
    return headBytes(res) + res.body();
  }();
  return bytes;
}

std::string headBytes(const Response& response) {
  http::response_serializer<http::string_body> sr(response);
  // split(true) makes the serializer stop after the head, so the loop below collects head bytes
  // only.
  sr.split(true);
  std::string bytes;
  boost::system::error_code ec;
  while (!ec && !sr.is_header_done()) {
    sr.next(ec, [&](boost::system::error_code&, const auto& buffers) {
      bytes += boost::beast::buffers_to_string(buffers);
      sr.consume(boost::beast::buffer_bytes(buffers));
    });
  }
  return bytes;
}

std::string eventText(const Snapshot& snapshot) {
  // For seq 7 this gives "event: weight\nid: 7\ndata: " then the JSON and a blank line ending the
  // event.
  std::string e = "event: weight\nid: ";
  e += std::to_string(snapshot.reading.seq);
  e += "\ndata: ";
  e += snapshot.json;
  e += "\n\n";
  return e;
}

}  // namespace quorvel::web
