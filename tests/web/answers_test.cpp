// The server's answers, byte for byte, as functions of the request's bytes: what
// the session sends for each head, and what follows on the connection.
#include "web/answers.hpp"

#include <gtest/gtest.h>

#include <boost/asio/buffer.hpp>
#include <boost/beast/core/error.hpp>
#include <string>
#include <string_view>

#include "web/assets.hpp"

namespace quorvel::web {
namespace {

using boost::system::error_code;

const PolicyConfig kConfig{8080, {"https://erp.example.com"}};

// The status line and headers are joined with the body to give the exact bytes the session writes,
// so the comparisons cover header order and spacing.
std::string wire(const Answer& a) {
  return headBytes(a.response) + a.response.body();
}

// Reads `bytes` as the session's parser does; `failure` gets what ended the read.
std::size_t parse(RequestParser& parser, std::string_view bytes, error_code& failure) {
  // The header limit is set before put, so an oversized head fails inside the parse, as it does in
  // the session.
  parser.header_limit(kMostHeaderBytes);
  // put returns how many bytes it used, and that count is passed to answer as the length of the
  // head.
  return parser.put(boost::asio::buffer(bytes.data(), bytes.size()), failure);
}

TEST(Answers, EachHeadGetsItsBytesAndWhatFollows) {
  ReadingHub hub(makeSnapshot(Reading{}));
  const std::string json = hub.current()->json;
  // Content-Length comes from the snapshot's own JSON, so the expected bytes follow whatever an
  // empty Reading serialises to.
  const std::string jsonHead =
      "Vary: Origin\r\nX-Content-Type-Options: nosniff\r\nCache-Control: no-store\r\n"
      "Content-Type: application/json\r\nContent-Length: " +
      std::to_string(json.size()) + "\r\n";
  const std::string pageHead =
      "X-Content-Type-Options: nosniff\r\nContent-Security-Policy: default-src 'self'\r\n"
      "Referrer-Policy: no-referrer\r\nCache-Control: no-cache\r\n";
  // Every refusal has the same shape: the status, any extra headers such as Allow or Retry-After,
  // plain text, then Connection: close. The body is the reason plus a newline, so "Bad Request"
  // with its 11 bytes gives Content-Length 12.
  const auto refused = [](std::string_view status, std::string_view before,
                          std::string_view reason) {
    return "HTTP/1.1 " + std::string(status) + "\r\n" + std::string(before) +
           "X-Content-Type-Options: nosniff\r\nContent-Type: text/plain; charset=utf-8\r\n"
           "Content-Length: " +
           std::to_string(reason.size() + 1) + "\r\nConnection: close\r\n\r\n" +
           std::string(reason) + "\n";
  };
  const std::string eventsHead =
      "Vary: Origin\r\nAccess-Control-Allow-Origin: https://erp.example.com\r\n"
      "X-Content-Type-Options: nosniff\r\nContent-Type: text/event-stream\r\n"
      "Cache-Control: no-store\r\n";
  const std::string host = "Host: 127.0.0.1:8080\r\n";
  const std::string listed = "Origin: https://erp.example.com\r\n";

  // streamPlace is what the callback answers when a stream asks for a place, and asksForPlace says
  // whether answer must call it exactly once.
  struct Case {
    std::string name;
    std::string request;
    bool streamPlace;
    std::string answer;
    Then then;
    bool asksForPlace;
  };
  // The table shows these rules. HTTP/1.0 closes unless it asks for keep-alive, which is then
  // echoed back. HTTP/1.1 stays open without a Connection header. HEAD gets the headers of GET
  // without a body. A body or chunking on GET or HEAD, and a doubled Host or Origin line, give
  // 400. Only the event path asks for a place, and a full server answers 503 even to HEAD. A
  // stream under 1.1 is chunked, while under 1.0 it has no length and ends when the connection
  // closes.
  const Case cases[] = {
      {"GET", "GET /api/v1/weight HTTP/1.1\r\n" + host + "\r\n", true,
       "HTTP/1.1 200 OK\r\n" + jsonHead + "\r\n" + json, Then::readNext, false},
      {"HEAD: the length of GET, no body", "HEAD /api/v1/weight?x=1 HTTP/1.1\r\n" + host + "\r\n",
       true, "HTTP/1.1 200 OK\r\n" + jsonHead + "\r\n", Then::readNext, false},
      {"HTTP/1.0 closes", "GET /api/v1/weight HTTP/1.0\r\n" + host + "\r\n", true,
       "HTTP/1.0 200 OK\r\n" + jsonHead + "\r\n" + json, Then::close, false},
      {"HTTP/1.0 asking to stay",
       "GET /api/v1/weight HTTP/1.0\r\n" + host + "Connection: keep-alive\r\n\r\n", true,
       "HTTP/1.0 200 OK\r\n" + jsonHead + "Connection: keep-alive\r\n\r\n" + json, Then::readNext,
       false},
      {"HTTP/1.1 asking to close", "GET / HTTP/1.1\r\n" + host + "Connection: close\r\n\r\n", true,
       "HTTP/1.1 200 OK\r\n" + pageHead + "Content-Type: text/html; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(assets::statusPage.size()) +
           "\r\nConnection: close\r\n\r\n" + std::string(assets::statusPage),
       Then::close, false},
      {"HEAD of the script", "HEAD /status.js HTTP/1.1\r\n" + host + "\r\n", true,
       "HTTP/1.1 200 OK\r\n" + pageHead + "Content-Type: text/javascript; charset=utf-8\r\n" +
           "Content-Length: " + std::to_string(assets::statusScript.size()) + "\r\n\r\n",
       Then::readNext, false},
      {"preflight",
       "OPTIONS /api/v1/weight HTTP/1.1\r\n" + host + listed +
           "Access-Control-Request-Private-Network: true\r\n\r\n",
       true,
       "HTTP/1.1 204 No Content\r\nVary: Origin\r\n"
       "Access-Control-Allow-Origin: https://erp.example.com\r\n"
       "Access-Control-Allow-Methods: GET, HEAD\r\nAccess-Control-Max-Age: 600\r\n"
       "Access-Control-Allow-Private-Network: true\r\nX-Content-Type-Options: nosniff\r\n\r\n",
       Then::readNext, false},
      {"POST", "POST /api/v1/weight HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab", true,
       refused("405 Method Not Allowed", "Allow: GET, HEAD, OPTIONS\r\n", "Method Not Allowed"),
       Then::close, false},
      {"GET with a body", "GET /api/v1/weight HTTP/1.1\r\n" + host + "Content-Length: 2\r\n\r\nab",
       true, refused("400 Bad Request", "", "Bad Request"), Then::close, false},
      {"HEAD with a chunked body",
       "HEAD /api/v1/weight HTTP/1.1\r\n" + host + "Transfer-Encoding: chunked\r\n\r\n", true,
       refused("400 Bad Request", "", "Bad Request"), Then::close, false},
      {"two Host lines", "GET /api/v1/weight HTTP/1.1\r\n" + host + host + "\r\n", true,
       refused("400 Bad Request", "", "Bad Request"), Then::close, false},
      {"two Origin lines", "GET /api/v1/weight HTTP/1.1\r\n" + host + listed + listed + "\r\n",
       true, refused("400 Bad Request", "", "Bad Request"), Then::close, false},
      {"another host", "GET /api/v1/weight HTTP/1.1\r\nHost: evil.example:8080\r\n\r\n", true,
       refused("403 Forbidden", "", "Forbidden"), Then::close, false},
      {"unknown path", "GET /nothing HTTP/1.1\r\n" + host + listed + "\r\n", true,
       refused("404 Not Found", "", "Not Found"), Then::close, false},
      {"event stream, HTTP/1.1", "GET /api/v1/events HTTP/1.1\r\n" + host + listed + "\r\n", true,
       "HTTP/1.1 200 OK\r\n" + eventsHead + "Transfer-Encoding: chunked\r\n\r\n", Then::stream,
       true},
      {"event stream, HTTP/1.0", "GET /api/v1/events HTTP/1.0\r\n" + host + listed + "\r\n", true,
       "HTTP/1.0 200 OK\r\n" + eventsHead + "\r\n", Then::stream, true},
      {"HEAD of the event stream", "HEAD /api/v1/events HTTP/1.1\r\n" + host + listed + "\r\n",
       true, "HTTP/1.1 200 OK\r\n" + eventsHead + "Content-Length: 0\r\n\r\n", Then::readNext,
       true},
      {"event stream, no place", "GET /api/v1/events HTTP/1.1\r\n" + host + listed + "\r\n", false,
       refused("503 Service Unavailable", "Retry-After: 5\r\n", "Service Unavailable"), Then::close,
       true},
      {"HEAD of the event stream, no place", "HEAD /api/v1/events HTTP/1.1\r\n" + host + "\r\n",
       false, refused("503 Service Unavailable", "Retry-After: 5\r\n", "Service Unavailable"),
       Then::close, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    error_code failure;
    // Each request must parse without failure and reach the end of its head before answer sees it;
    // any failure is dealt with by answerUnread in the next test.
    const std::size_t bytes = parse(parser, c.request, failure);
    ASSERT_FALSE(failure) << failure.message();
    ASSERT_TRUE(parser.is_header_done());
    int asked = 0;
    // The callback captures the counter by reference, so the test can check how many times answer
    // asked for a stream place.
    const Answer a = answer(parser, bytes, {kConfig, hub, [&] {
                                              ++asked;
                                              return c.streamPlace;
                                            }});
    EXPECT_EQ(wire(a), c.answer);
    EXPECT_EQ(a.then, c.then);
    EXPECT_EQ(asked, c.asksForPlace ? 1 : 0);
  }
}

TEST(Answers, AHeadThatCannotBeReadIsRefusedOrLeftUnanswered) {
  const std::string tooLong =
      "GET /api/v1/weight HTTP/1.1\r\nX: " + std::string(kMostHeaderBytes, 'a') + "\r\n\r\n";
  struct Case {
    std::string name;
    std::string request;
    // The versions are written as 10 and 11. A head that cannot be read gives no version of its
    // own, so the answer takes the version of the previous request. An HTTP/1.0 answer leaves out
    // Connection: close because that version closes anyway. The length 32 is the 31-byte reason
    // plus its newline.
    unsigned version;    // of the connection's previous request
    std::string answer;  // empty: none
  };
  const Case cases[] = {
      {"beyond 8 KiB", tooLong, 11,
       "HTTP/1.1 431 Request Header Fields Too Large\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
       "Connection: close\r\n\r\nRequest Header Fields Too Large\n"},
      {"beyond 8 KiB after an HTTP/1.0 request", tooLong, 10,
       "HTTP/1.0 431 Request Header Fields Too Large\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 32\r\n"
       "\r\nRequest Header Fields Too Large\n"},
      {"not HTTP", "GARBAGE\r\n\r\n", 11,
       "HTTP/1.1 400 Bad Request\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
       "Connection: close\r\n\r\nBad Request\n"},
      {"a bad header line", "GET / HTTP/1.1\r\nNo colon\r\n\r\n", 11,
       "HTTP/1.1 400 Bad Request\r\nX-Content-Type-Options: nosniff\r\n"
       "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 12\r\n"
       "Connection: close\r\n\r\nBad Request\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RequestParser parser;
    error_code failure;
    parse(parser, c.request, failure);
    // Each of these heads must fail, and each failure still gets an answer, with the connection
    // closed after it.
    ASSERT_TRUE(failure);
    const auto a = answerUnread(failure, c.version);
    ASSERT_TRUE(a);
    EXPECT_EQ(wire(*a), c.answer);
    EXPECT_EQ(a->then, Then::close);
  }
  // A client that went, or whose head came too late, gets no answer.
  for (const error_code failure :
       {error_code(http::error::end_of_stream), error_code(http::error::partial_message),
        error_code(boost::beast::error::timeout), error_code(boost::asio::error::eof),
        error_code(boost::asio::error::connection_reset)}) {
    // The version 11 makes no difference here, because none of these failures is expected to
    // produce any answer.
    EXPECT_FALSE(answerUnread(failure, 11)) << failure.message();
  }
}

TEST(Answers, AConnectionBeyondTheCapGetsAFixedBusyAnswer) {
  // The answer is a fixed byte string with no nosniff header, and Retry-After comes after
  // Content-Length here, unlike the order in the refusals above. Content-Length 20 is the 19-byte
  // reason plus its newline.
  EXPECT_EQ(busyBytes(),
            "HTTP/1.1 503 Service Unavailable\r\n"
            "Content-Type: text/plain; charset=utf-8\r\n"
            "Content-Length: 20\r\n"
            "Retry-After: 5\r\n"
            "Connection: close\r\n"
            "\r\n"
            "Service Unavailable\n");
}

}  // namespace
}  // namespace quorvel::web
