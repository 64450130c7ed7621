// The server on real loopback sockets: what it serves, what it refuses, where it
// listens, and its event streams.
#include "web/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <memory>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/web/http_client.hpp"
#include "web/assets.hpp"

namespace quorvel::web {
namespace {

using namespace std::chrono_literals;
using test::ask;
using test::Connection;
using test::getRequest;
using test::HttpAnswer;

Reading readingWithSeq(std::uint64_t seq, std::int64_t thousandths) {
  Reading r;
  r.seq = seq;
  r.state = ReadingState::ok;
  r.weight = Decimal::fromThousandths(thousandths);
  r.text = r.weight->toShortestText();
  return r;
}

class ServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::vector<std::string> origins = {}) {
    server_ = std::make_unique<Server>(hub_, limits);
    ASSERT_FALSE(server_->start(0, std::move(origins)));
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }
  HttpAnswer get(const std::string& path, const std::string& extra = "",
                 const std::string& method = "GET") {
    return ask(port_, getRequest(port_, path, extra, method));
  }

  ReadingHub hub_{makeSnapshot(readingWithSeq(7, 12500))};
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, ServesTheReadingAndThePage) {
  start();
  HttpAnswer a = get("/api/v1/weight");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, hub_.current()->json);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_EQ(a.header("vary"), "Origin");
  EXPECT_EQ(a.header("set-cookie"), "-");

  hub_.publish(makeSnapshot(readingWithSeq(8, 13000)));
  EXPECT_NE(get("/api/v1/weight").body.find("\"weight\":13,"), std::string::npos);

  a = get("/api/v1/weight", "", "HEAD");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header("content-length"), std::to_string(hub_.current()->json.size()));

  struct Static {
    const char* path;
    std::string_view body;
    const char* type;
  };
  for (const Static& s :
       {Static{"/", assets::statusPage, "text/html; charset=utf-8"},
        Static{"/status.js", assets::statusScript, "text/javascript; charset=utf-8"},
        Static{"/status.css", assets::statusStyle, "text/css; charset=utf-8"}}) {
    SCOPED_TRACE(s.path);
    a = get(s.path);
    EXPECT_EQ(a.status, 200);
    EXPECT_EQ(a.body, s.body);
    EXPECT_FALSE(a.body.empty());
    EXPECT_EQ(a.header("content-type"), s.type);
    EXPECT_EQ(a.header("content-security-policy"), "default-src 'self'");
  }
  EXPECT_NE(assets::statusPage.find("/status.js"), std::string_view::npos);
  EXPECT_NE(assets::statusScript.find("/api/v1/events"), std::string_view::npos);
}

TEST_F(ServerTest, RefusesWhatThePolicyRefuses) {
  start({}, {"https://erp.example.com"});
  const std::string p = std::to_string(port_);
  std::string manyHeaders;
  for (int i = 0; i < 100; ++i)
    manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'a') + "\r\n";
  struct Case {
    std::string request;
    int status;
    const char* allowOrigin;
  };
  const Case cases[] = {
      {"GET /api/v1/weight HTTP/1.1\r\nHost: evil.example:" + p + "\r\nConnection: close\r\n\r\n",
       403, "-"},
      {"GET /api/v1/weight HTTP/1.1\r\nConnection: close\r\n\r\n", 403, "-"},
      {getRequest(port_, "/api/v1/weight", "Origin: https://evil.example\r\n"), 403, "-"},
      {getRequest(port_, "/api/v1/events", "Origin: https://evil.example\r\n"), 403, "-"},
      {getRequest(port_, "/api/v1/weight", "Origin: https://erp.example.com\r\n"), 200,
       "https://erp.example.com"},
      {getRequest(port_, "/api/v1/weight", "", "POST"), 405, "-"},
      {getRequest(port_, "/api/v1/weight", "Content-Length: 3\r\n", "PUT") + "abc", 405, "-"},
      {getRequest(port_, "/api/v1/weight", "", "DELETE"), 405, "-"},
      {getRequest(port_, "/nothing"), 404, "-"},
      {getRequest(port_, "/api/v1/weight", manyHeaders), 431, "-"},
      {getRequest(port_, "/api/v1/weight", "X-Big: " + std::string(9000, 'a') + "\r\n"), 431, "-"},
      {getRequest(port_, "/api/v1/weight",
                  "Origin: https://erp.example.com\r\nAccess-Control-Request-Method: GET\r\n"
                  "Access-Control-Request-Private-Network: true\r\n",
                  "OPTIONS"),
       204, "https://erp.example.com"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request.substr(0, 120));
    const HttpAnswer a = ask(port_, c.request);
    EXPECT_EQ(a.status, c.status);
    EXPECT_EQ(a.header("access-control-allow-origin"), c.allowOrigin);
    if (c.status == 405) {
      EXPECT_EQ(a.header("allow"), "GET, HEAD, OPTIONS");
    }
    if (c.status == 204) {
      EXPECT_EQ(a.header("access-control-allow-private-network"), "true");
      EXPECT_EQ(a.header("vary"), "Origin");
    }
    if (c.status != 200) {
      EXPECT_EQ(a.body.find("\"weight\""), std::string::npos);
    }
  }
}

TEST_F(ServerTest, StreamsTheCurrentReadingThenEachChange) {
  ServerLimits limits;
  limits.comment = 300ms;
  start(limits);
  Connection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(getRequest(port_, "/api/v1/events")));
  const std::string head = c.readUntil("\r\n\r\n", 5s);
  EXPECT_EQ(test::parseAnswer(head).header("content-type"), "text/event-stream");
  EXPECT_EQ(test::parseAnswer(head).header("cache-control"), "no-store");
  const std::string first = c.readUntil("\n\n", 5s);
  EXPECT_NE(first.find("event: weight\nid: 7\ndata: " + hub_.current()->json + "\n\n"),
            std::string::npos)
      << first;

  // A snapshot with the same seq is no event; a new seq is, at once.
  hub_.publish(makeSnapshot(readingWithSeq(7, 12500)));
  const auto published = std::chrono::steady_clock::now();
  hub_.publish(makeSnapshot(readingWithSeq(8, 14000)));
  const std::string second = c.readUntil("\n\n", 5s);
  EXPECT_LT(std::chrono::steady_clock::now() - published, 250ms);
  EXPECT_NE(second.find("event: weight\nid: 8\ndata: {\"weight\":14,"), std::string::npos)
      << second;

  // Then a comment while nothing changes.
  const std::string comment = c.readUntil(":\n", 5s);
  EXPECT_NE(comment.find(":\n"), std::string::npos);
  EXPECT_EQ(comment.find("event:"), std::string::npos) << comment;

  // Stopping ends the stream and returns.
  const auto stopping = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
  EXPECT_TRUE(c.closedWithin(1s));
}

TEST_F(ServerTest, BoundsStreamsAndConnectionsAndStillAnswersPlainRequests) {
  ServerLimits limits;
  limits.connections = 4;
  limits.streams = 2;
  start(limits);
  std::vector<std::unique_ptr<Connection>> streams;
  for (int i = 0; i < 2; ++i) {
    streams.push_back(std::make_unique<Connection>("127.0.0.1", port_));
    ASSERT_TRUE(streams.back()->send(getRequest(port_, "/api/v1/events")));
    ASSERT_NE(streams.back()->readUntil("\n\n", 5s).find("event: weight"), std::string::npos);
  }
  // Two connections that send nothing take the rest of the pool.
  auto idle1 = std::make_unique<Connection>("127.0.0.1", port_);
  auto idle2 = std::make_unique<Connection>("127.0.0.1", port_);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(get("/api/v1/weight").status, 503);
  // The idle ones are closed after the keep-alive time; then there is room again.
  EXPECT_TRUE(idle1->closedWithin(5s));
  EXPECT_TRUE(idle2->closedWithin(5s));
  std::this_thread::sleep_for(100ms);

  HttpAnswer a = get("/api/v1/events");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header("retry-after"), "5");
  EXPECT_EQ(get("/api/v1/weight").status, 200);  // while the streams are full

  // A stream whose client has gone makes room for a new one at once, with no
  // change of the reading to write.
  streams.pop_back();
  Connection again("127.0.0.1", port_);
  again.send(getRequest(port_, "/api/v1/events"));
  EXPECT_EQ(test::parseAnswer(again.readUntil("\r\n\r\n", 2s)).status, 200);
  // The stream still open was asked, and is still served.
  hub_.publish(makeSnapshot(readingWithSeq(9, 1000)));
  EXPECT_NE(streams.front()->readUntil("id: 9\n", 2s).find("id: 9\n"), std::string::npos);
}

// The local addresses in LISTEN state on `port`, from /proc/net/tcp and tcp6.
std::set<std::string> listeningAddresses(int port) {
  std::set<std::string> out;
  for (const char* file : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);
    while (std::getline(in, line)) {
      std::istringstream fields(line);
      std::string slot, local, remote, state;
      fields >> slot >> local >> remote >> state;
      const std::size_t colon = local.rfind(':');
      if (state != "0A" || std::stoi(local.substr(colon + 1), nullptr, 16) != port) continue;
      out.insert(local.substr(0, colon));
    }
  }
  return out;
}

TEST_F(ServerTest, ListensOnLoopbackOnly) {
  start();
  EXPECT_EQ(listeningAddresses(port_),
            (std::set<std::string>{"0100007F", "00000000000000000000000001000000"}));
  EXPECT_EQ(ask(port_, getRequest(port_, "/api/v1/weight"), "::1").status, 200);
  // No other address of this host answers.
  ifaddrs* all = nullptr;
  ASSERT_EQ(getifaddrs(&all), 0);
  int tried = 0;
  for (ifaddrs* i = all; i != nullptr; i = i->ifa_next) {
    if (i->ifa_addr == nullptr ||
        (i->ifa_addr->sa_family != AF_INET && i->ifa_addr->sa_family != AF_INET6))
      continue;
    char text[INET6_ADDRSTRLEN] = {};
    const void* raw =
        i->ifa_addr->sa_family == AF_INET
            ? static_cast<const void*>(&reinterpret_cast<sockaddr_in*>(i->ifa_addr)->sin_addr)
            : &reinterpret_cast<sockaddr_in6*>(i->ifa_addr)->sin6_addr;
    inet_ntop(i->ifa_addr->sa_family, raw, text, sizeof text);
    const std::string address = text;
    if (address == "127.0.0.1" || address == "::1" || address.starts_with("fe80")) continue;
    ++tried;
    const int fd = test::connectTo(address, port_);
    EXPECT_LT(fd, 0) << address;
    if (fd >= 0) ::close(fd);
  }
  freeifaddrs(all);
  if (tried == 0) std::cout << "no address beside loopback to try\n";
}

TEST_F(ServerTest, APortInUseIsRefusedWithTheReason) {
  const int holder = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(holder, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  ASSERT_EQ(::listen(holder, 1), 0);
  socklen_t length = sizeof a;
  ::getsockname(holder, reinterpret_cast<sockaddr*>(&a), &length);
  const int port = ntohs(a.sin_port);

  Server server(hub_);
  const auto failure = server.start(port, {});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, EADDRINUSE);
  EXPECT_EQ(bindFailureMessage(port, *failure), "N\xE3o foi poss\xEDvel abrir a porta web " +
                                                    std::to_string(port) + ": endere\xE7o em uso.");
  EXPECT_EQ(listeningAddresses(port), std::set<std::string>{"0100007F"});  // the holder's only
  ::close(holder);

  // Held on ::1 only: nothing of ours stays bound on 127.0.0.1.
  const int holder6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in6 a6{};
  a6.sin6_family = AF_INET6;
  a6.sin6_addr = in6addr_loopback;
  ASSERT_EQ(::bind(holder6, reinterpret_cast<sockaddr*>(&a6), sizeof a6), 0);
  ASSERT_EQ(::listen(holder6, 1), 0);
  length = sizeof a6;
  ::getsockname(holder6, reinterpret_cast<sockaddr*>(&a6), &length);
  const int port6 = ntohs(a6.sin6_port);
  Server server6(hub_);
  const auto failure6 = server6.start(port6, {});
  ASSERT_TRUE(failure6);
  EXPECT_EQ(failure6->code, EADDRINUSE);
  EXPECT_EQ(listeningAddresses(port6), std::set<std::string>{"00000000000000000000000001000000"});
  ::close(holder6);
}

}  // namespace
}  // namespace quorvel::web
