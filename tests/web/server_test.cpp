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
#include <filesystem>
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

// Builds an ok Reading with the given seq and a weight in thousandths, with its text made from
// that weight. For example, 13000 gives JSON with "weight":13, as ServesTheReadingAndThePage
// expects.
Reading readingWithSeq(std::uint64_t seq, std::int64_t thousandths) {
  Reading r;
  r.seq = seq;
  r.state = ReadingState::ok;
  r.weight = Decimal::fromThousandths(thousandths);
  r.text = r.weight->toShortestText();
  return r;
}

// Each test builds its own Server over hub_ through start. Binding port 0 lets the kernel pick a
// free port, which port() then reads back.
class ServerTest : public ::testing::Test {
 protected:
  void start(ServerLimits limits = {}, std::vector<std::string> origins = {}) {
    server_ = std::make_unique<Server>(hub_, limits);
    // On success start returns something false. On failure it holds the reason with an errno code,
    // as APortInUseIsRefusedWithTheReason shows.
    ASSERT_FALSE(server_->start(0, std::move(origins)));
    port_ = server_->port();
    ASSERT_GT(port_, 0);
  }
  HttpAnswer get(const std::string& path, const std::string& extra = "",
                 const std::string& method = "GET") {
    // getRequest adds Connection: close, so each get is one request on its own connection.
    return ask(port_, getRequest(port_, path, extra, method));
  }

  // Starts at seq 7 with 12500 thousandths. Being declared before server_, it is built before the
  // server made from it and destroyed after it.
  ReadingHub hub_{makeSnapshot(readingWithSeq(7, 12500))};
  std::unique_ptr<Server> server_;
  int port_ = 0;
};

TEST_F(ServerTest, ServesTheReadingAndThePage) {
  start();
  HttpAnswer a = get("/api/v1/weight");
  EXPECT_EQ(a.status, 200);
  // The body is the current snapshot's json, unchanged.
  EXPECT_EQ(a.body, hub_.current()->json);
  EXPECT_EQ(a.header("content-type"), "application/json");
  EXPECT_EQ(a.header("cache-control"), "no-store");
  EXPECT_EQ(a.header("vary"), "Origin");
  EXPECT_EQ(a.header("set-cookie"), "-");

  // A newer snapshot must show in the very next answer.
  hub_.publish(makeSnapshot(readingWithSeq(8, 13000)));
  EXPECT_NE(get("/api/v1/weight").body.find("\"weight\":13,"), std::string::npos);

  // HEAD gets the json's length as Content-Length but no body, and ask does not wait for one.
  a = get("/api/v1/weight", "", "HEAD");
  EXPECT_EQ(a.status, 200);
  EXPECT_EQ(a.body, "");
  EXPECT_EQ(a.header("content-length"), std::to_string(hub_.current()->json.size()));

  struct Static {
    const char* path;
    std::string_view body;
    const char* type;
  };
  // Each static asset is served byte for byte with its own content type and a
  // Content-Security-Policy that limits it to its own origin.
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
  // The page must load the script and the script must read the event stream, so the three assets
  // work together.
  EXPECT_NE(assets::statusPage.find("/status.js"), std::string_view::npos);
  EXPECT_NE(assets::statusScript.find("/api/v1/events"), std::string_view::npos);
}

TEST_F(ServerTest, RefusesWhatThePolicyRefuses) {
  // One listed origin, so the table can show it allowed next to unlisted ones.
  start({}, {"https://erp.example.com"});
  const std::string p = std::to_string(port_);
  std::string manyHeaders;
  // Each filler line is 94 or 95 bytes, so 100 of them add 9490 bytes of header, which the table
  // expects to get 431.
  for (int i = 0; i < 100; ++i)
    manyHeaders += "X-Filler-" + std::to_string(i) + ": " + std::string(80, 'a') + "\r\n";
  struct Case {
    std::string request;
    int status;
    const char* allowOrigin;
  };
  // These are raw requests on the wire: a foreign or missing Host, unlisted and listed origins,
  // methods refused with or without a body, an unknown path, heads too big by line count or by one
  // line, and a preflight.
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
    // The only 204 row asks for private network access, so the grant and Vary: Origin must both be
    // there.
    if (c.status == 204) {
      EXPECT_EQ(a.header("access-control-allow-private-network"), "true");
      EXPECT_EQ(a.header("vary"), "Origin");
    }
    // A refused answer must not carry the reading.
    if (c.status != 200) {
      EXPECT_EQ(a.body.find("\"weight\""), std::string::npos);
    }
  }
}

TEST_F(ServerTest, StreamsTheCurrentReadingThenEachChange) {
  ServerLimits limits;
  // A short comment interval, so a comment arrives well within the five-second waits.
  limits.comment = 300ms;
  start(limits);
  Connection c("127.0.0.1", port_);
  ASSERT_TRUE(c.send(getRequest(port_, "/api/v1/events")));
  const std::string head = c.readUntil("\r\n\r\n", 5s);
  EXPECT_EQ(test::parseAnswer(head).header("content-type"), "text/event-stream");
  EXPECT_EQ(test::parseAnswer(head).header("cache-control"), "no-store");
  // The first event is the current reading, id 7, sent as soon as the stream opens.
  const std::string first = c.readUntil("\n\n", 5s);
  EXPECT_NE(first.find("event: weight\nid: 7\ndata: " + hub_.current()->json + "\n\n"),
            std::string::npos)
      << first;

  // A snapshot with the same seq is no event; a new seq is, at once.
  hub_.publish(makeSnapshot(readingWithSeq(7, 12500)));
  // Timed after the same-seq publish, so only the new seq's delay is measured.
  const auto published = std::chrono::steady_clock::now();
  hub_.publish(makeSnapshot(readingWithSeq(8, 14000)));
  const std::string second = c.readUntil("\n\n", 5s);
  // Under 250 ms, which is less than the 300 ms comment interval, so the event is sent on the
  // change and not on the comment timer.
  EXPECT_LT(std::chrono::steady_clock::now() - published, 250ms);
  EXPECT_NE(second.find("event: weight\nid: 8\ndata: {\"weight\":14,"), std::string::npos)
      << second;

  // Then a comment while nothing changes.
  const std::string comment = c.readUntil(":\n", 5s);
  // Nothing changes after the second event, so what comes next is a bare comment line with no
  // event in it.
  EXPECT_NE(comment.find(":\n"), std::string::npos);
  EXPECT_EQ(comment.find("event:"), std::string::npos) << comment;

  // Stopping ends the stream and returns.
  const auto stopping = std::chrono::steady_clock::now();
  server_->stop();
  // stop must return quickly, and the stream client must then see a close.
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 4s);
  EXPECT_TRUE(c.closedWithin(1s));
}

TEST_F(ServerTest, BoundsStreamsAndConnectionsAndStillAnswersPlainRequests) {
  ServerLimits limits;
  // Room for four connections, at most two of them streams.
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
  // Gives the server time to accept both idle connections before the fifth connects.
  std::this_thread::sleep_for(100ms);
  // Beyond the cap: a fixed 503 that closes, or a close at once.
  Connection beyond("127.0.0.1", port_);
  beyond.send(getRequest(port_, "/api/v1/weight"));
  bool closed = false;
  // Whatever came back before the close is parsed. An immediate close yields no answers, which the
  // test also allows.
  const auto refused = test::parseAnswers(beyond.readToClose(1s, closed));
  EXPECT_TRUE(closed);
  if (!refused.empty()) {
    EXPECT_EQ(refused[0].status, 503);
    EXPECT_EQ(refused[0].header("connection"), "close");
  }
  // The idle ones are closed after the keep-alive time; then there is room again.
  EXPECT_TRUE(idle1->closedWithin(5s));
  EXPECT_TRUE(idle2->closedWithin(5s));
  std::this_thread::sleep_for(100ms);

  // Both stream places are still taken, so a new stream gets 503 with Retry-After 5 while a plain
  // GET is served.
  HttpAnswer a = get("/api/v1/events");
  EXPECT_EQ(a.status, 503);
  EXPECT_EQ(a.header("retry-after"), "5");
  EXPECT_EQ(get("/api/v1/weight").status, 200);  // while the streams are full

  // A stream whose client has gone makes room for a new one at once, with no
  // change of the reading to write.
  streams.pop_back();
  // The last stream's socket was closed when it was destroyed. A new stream must be accepted
  // within 2 s, even though no reading was published that would make the server write to the dead
  // one.
  Connection again("127.0.0.1", port_);
  again.send(getRequest(port_, "/api/v1/events"));
  EXPECT_EQ(test::parseAnswer(again.readUntil("\r\n\r\n", 2s)).status, 200);
  // The stream still open was asked, and is still served.
  hub_.publish(makeSnapshot(readingWithSeq(9, 1000)));
  // The remaining stream still receives seq 9 after the other place changed hands.
  EXPECT_NE(streams.front()->readUntil("id: 9\n", 2s).find("id: 9\n"), std::string::npos);
}

// What hostile or careless clients send, as one table: the answers they get, in
// order, and whether the server then ends the connection at once. Nothing that
// follows a refusal is read as a request.
TEST_F(ServerTest, HostileRequestsGetBoundedAnswersAndRefusalsClose) {
  // Long enough that "at once" cannot be mistaken for "after the idle time" on
  // a loaded machine or under the sanitizers.
  ServerLimits limits;
  limits.head = 2s;
  start(limits);
  const std::string host = "Host: 127.0.0.1:" + std::to_string(port_) + "\r\n";
  // Builds requests without Connection: close, so only the server's own decision ends the
  // connection.
  const auto keepAlive = [&](const std::string& path, const std::string& extra = "",
                             const std::string& method = "GET") {
    return method + " " + path + " HTTP/1.1\r\n" + host + extra + "\r\n";
  };
  std::string manyLines;
  // 20 000 lines of 8 to 12 bytes each, 228 890 bytes in all.
  for (int i = 0; i < 20000; ++i) manyLines += "X-" + std::to_string(i) + ": a\r\n";
  struct Case {
    const char* name;
    std::string bytes;
    std::vector<int> statuses;
    bool closes;  // at once, not after the idle time
  };
  // The hidden-request row sends a POST whose Content-Length equals the size of the request after
  // it. Only 405 may come back, so those bytes are neither answered nor parsed. The last row
  // likewise puts a good request after a foreign Host, and only 403 may come.
  const Case cases[] = {
      {"a header line of 1 MiB",
       keepAlive("/api/v1/weight", "X-Big: " + std::string(1 << 20, 'a') + "\r\n"),
       {431},
       true},
      {"20 000 header lines", keepAlive("/api/v1/weight", manyLines), {431}, true},
      {"a body on GET",
       keepAlive("/api/v1/weight", "Content-Length: 5\r\n") + "hello",
       {400},
       true},
      {"a chunked body on GET",
       keepAlive("/api/v1/weight", "Transfer-Encoding: chunked\r\n") + "5\r\nhello\r\n0\r\n\r\n",
       {400},
       true},
      {"a body on OPTIONS",
       keepAlive("/api/v1/weight", "Content-Length: 1\r\n", "OPTIONS") + "x",
       {400},
       true},
      {"two Host lines", keepAlive("/api/v1/weight", host), {400}, true},
      {"two Origin lines",
       keepAlive("/api/v1/weight", "Origin: http://127.0.0.1:" + std::to_string(port_) +
                                       "\r\nOrigin: http://127.0.0.1:" + std::to_string(port_) +
                                       "\r\n"),
       {400},
       true},
      {"a request line that is no HTTP", "GARBAGE\r\n\r\n", {400}, true},
      {"a request hidden in the body of a refused one",
       keepAlive("/api/v1/weight",
                 "Content-Length: " + std::to_string(keepAlive("/api/v1/weight").size()) + "\r\n",
                 "POST") +
           keepAlive("/api/v1/weight"),
       {405},
       true},
      {"three pipelined requests",
       keepAlive("/api/v1/weight") + keepAlive("/status.css") + keepAlive("/status.js"),
       {200, 200, 200},
       false},
      {"pipelined, the second refused",
       keepAlive("/api/v1/weight") + keepAlive("/nothing") + keepAlive("/api/v1/weight"),
       {200, 404},
       true},
      {"a foreign Host",
       "GET / HTTP/1.1\r\nHost: evil.example\r\n\r\n" + keepAlive("/"),
       {403},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row gets a fresh connection, so one row's close cannot affect the next.
    Connection conn("127.0.0.1", port_);
    ASSERT_TRUE(conn.connected());
    conn.send(c.bytes);  // the server may close before it has all
    bool closed = false;
    const auto sent = std::chrono::steady_clock::now();
    // Waits up to the head time plus 3 s (5 s here), so a connection the server keeps alive is
    // still closed by its idle time within the wait.
    const std::string bytes = conn.readToClose(limits.head + 3s, closed);
    const auto took = std::chrono::steady_clock::now() - sent;
    std::vector<int> statuses;
    const auto answers = test::parseAnswers(bytes);
    for (const HttpAnswer& a : answers) statuses.push_back(a.status);
    // Statuses are compared in order. On a mismatch the first 300 bytes received are printed.
    EXPECT_EQ(statuses, c.statuses) << bytes.substr(0, 300);
    EXPECT_TRUE(closed);
    // At once, or after the idle time that follows the last answer.
    if (c.closes) {
      // A refusal closes before the head time and says Connection: close. A connection kept alive
      // closes only after the head time, and its last answer has no Connection header.
      EXPECT_LT(took, limits.head);
      EXPECT_EQ(answers.back().header("connection"), "close");
    } else {
      EXPECT_GE(took, limits.head);
      EXPECT_EQ(answers.back().header("connection"), "-");
    }
    // The pipelined answers come back in request order, told apart by their content types.
    if (c.statuses == std::vector<int>{200, 200, 200}) {
      EXPECT_EQ(answers[0].header("content-type"), "application/json");
      EXPECT_EQ(answers[1].header("content-type"), "text/css; charset=utf-8");
      EXPECT_EQ(answers[2].header("content-type"), "text/javascript; charset=utf-8");
    }
  }
}

// A head must come whole within its deadline, however it trickles in, and an
// idle connection ends then too; neither gets an answer.
TEST_F(ServerTest, AHeadTrickledOrNeverSentIsCutAtItsDeadline) {
  ServerLimits limits;
  limits.head = 600ms;
  start(limits);
  Connection idle("127.0.0.1", port_);
  Connection slow("127.0.0.1", port_);
  // The 200 spaces bring the request to about 273 bytes. At one byte per 20 ms at least, it cannot
  // be sent whole within 600 ms.
  const std::string request = getRequest(port_, "/api/v1/weight", std::string(200, ' '));
  const auto t0 = std::chrono::steady_clock::now();
  bool cut = false;
  for (std::size_t i = 0; i < request.size() && !cut; ++i) {
    // Stops at the first byte the server will not take, or the first close seen in the 20 ms after
    // a byte.
    cut = !slow.send(request.substr(i, 1)) || slow.closedWithin(20ms);
  }
  EXPECT_TRUE(cut);
  const auto slowTook = std::chrono::steady_clock::now() - t0;
  // The cut must come near the head deadline, measured from the first byte, allowing 50 ms early
  // and 1 s late.
  EXPECT_GE(slowTook, limits.head - 50ms);
  EXPECT_LT(slowTook, limits.head + 1s);
  // The idle connection, opened at the same moment, is cut as well.
  EXPECT_TRUE(idle.closedWithin(1s));
  // The server still answers a normal request afterwards.
  EXPECT_EQ(get("/api/v1/weight").status, 200);
}

// An event stream whose client reads nothing is dropped once its unsent data
// passes the bound, and its place is free again.
TEST_F(ServerTest, AStreamWhoseClientDoesNotReadIsDropped) {
  ServerLimits limits;
  limits.streams = 1;
  // One stream place and a 4096-byte bound on unsent stream data.
  limits.streamBacklog = 4096;
  start(limits);
  // A raw socket with a 2048-byte receive buffer that is never read, so the server's writes back
  // up quickly.
  const int stuck = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  const int small = 2048;
  ::setsockopt(stuck, SOL_SOCKET, SO_RCVBUF, &small, sizeof small);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port_));
  ASSERT_EQ(::connect(stuck, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  const std::string request = getRequest(port_, "/api/v1/events");
  ASSERT_EQ(::send(stuck, request.data(), request.size(), MSG_NOSIGNAL),
            static_cast<ssize_t>(request.size()));
  // Lets the server open the stuck stream before another client asks.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(get("/api/v1/events").status, 503);  // the one place is taken

  // Events of about 1 KiB each, far more than the kernel's buffers and the bound.
  Reading r = readingWithSeq(8, 1000);
  r.line = std::string(900, 'x');
  int status = 503;
  // Each round publishes 20 new readings and then tries for the stream place. It stops at the
  // first 200, after at most 200 rounds.
  for (int round = 0; round < 200 && status == 503; ++round) {
    for (int i = 0; i < 20; ++i) {
      // A new seq each time, so every publish is an event for the stuck stream.
      r.seq += 1;
      hub_.publish(makeSnapshot(r));
      std::this_thread::sleep_for(1ms);
    }
    // A refused attempt closes at the end of its round, so it holds no place.
    Connection next("127.0.0.1", port_);
    next.send(getRequest(port_, "/api/v1/events"));
    status = test::parseAnswer(next.readUntil("\r\n\r\n", 2s)).status;
  }
  EXPECT_EQ(status, 200);
  ::close(stuck);
}

// Stopping ends every connection at once, whatever its clients do, releases the
// port, and waits for none of them.
TEST_F(ServerTest, StopEndsEveryConnectionAtOnce) {
  ServerLimits limits;
  limits.head = 30s;  // were stop to wait for a client, it would wait this long
  limits.io = 30s;
  start(limits);
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 20; ++i) {
    clients.push_back(std::make_unique<Connection>("127.0.0.1", port_));
    // Twenty heads cut off partway through the Host line.
    clients.back()->send("GET /api/v1/weight HTTP/1.1\r\nHost: 127.0.0.1:");  // and no more
  }
  clients.push_back(std::make_unique<Connection>("127.0.0.1", port_));
  clients.back()->send(getRequest(port_, "/api/v1/events"));
  // A stream that has already received its first event.
  ASSERT_NE(clients.back()->readUntil("\n\n", 5s).find("event: weight"), std::string::npos);
  clients.push_back(std::make_unique<Connection>("127.0.0.1", port_));  // idle
  std::this_thread::sleep_for(100ms);

  const auto stopping = std::chrono::steady_clock::now();
  server_->stop();
  EXPECT_LT(std::chrono::steady_clock::now() - stopping, 5s);
  // Every client, whether partial, streaming or idle, must see its connection closed.
  for (auto& c : clients) EXPECT_TRUE(c->closedWithin(1s));
  // Nothing listens on the port any more.
  EXPECT_LT(test::connectTo("127.0.0.1", port_), 0);
  Server again(hub_);
  // A new server can bind the same port at once.
  EXPECT_FALSE(again.start(port_, {}));  // the port is free at once
}

// The nice value of each of this process's threads, by name.
std::vector<std::pair<std::string, int>> threadNices() {
  std::vector<std::pair<std::string, int>> out;
  // Each entry under /proc/self/task is one thread of this process.
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm"), stat(task.path() / "stat");
    std::string name, text;
    std::getline(comm, name);
    std::getline(stat, text);
    // Field 2 of stat is the name in parentheses and may hold spaces or ')'. Parsing therefore
    // restarts after the last ')' and its space, at field 3.
    std::istringstream fields(text.substr(text.rfind(')') + 2));
    std::string f;
    int nice = 0;
    // Fields are counted from 3, and field 19 of the proc stat line is the nice value.
    for (int i = 3; i <= 19 && fields >> f; ++i)
      if (i == 19) nice = std::stoi(f);
    out.emplace_back(name, nice);
  }
  return out;
}

TEST_F(ServerTest, OneThreadBelowTheCallerServesEveryConnection) {
  // Counted before start, so the difference is the threads the server adds.
  const std::size_t before = threadNices().size();
  start();
  std::vector<std::unique_ptr<Connection>> clients;
  for (int i = 0; i < 30; ++i) {
    clients.push_back(std::make_unique<Connection>("127.0.0.1", port_));
    // Thirty heads are left unfinished while the get is still answered.
    clients.back()->send("GET /api/v1/weight HTTP/1.1\r\n");
  }
  EXPECT_EQ(get("/api/v1/weight").status, 200);
  const auto threads = threadNices();
  // Exactly one new thread serves all of these connections.
  EXPECT_EQ(threads.size(), before + 1);
  // web starts at -100, so a missing quorvel-web thread fails the comparison. The test's own
  // thread is found by its name.
  int own = 0, web = -100;
  for (const auto& [name, nice] : threads) {
    if (name == "quorvel-web") web = nice;
    if (name == "web_server_test") own = nice;
  }
  // A higher nice value means the server thread runs at lower priority than the test's thread.
  EXPECT_GT(web, own);
}

// The local addresses in LISTEN state on `port`, from /proc/net/tcp and tcp6.
std::set<std::string> listeningAddresses(int port) {
  // Skips the title line, then reads slot, local address, remote address and state. State 0A is
  // LISTEN, and the port after the last colon is in hex.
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
  // The two entries are the kernel's hex forms of the IPv4 and IPv6 loopback addresses, as the
  // holders in APortInUseIsRefusedWithTheReason also show. No other local address listens.
  EXPECT_EQ(listeningAddresses(port_),
            (std::set<std::string>{"0100007F", "00000000000000000000000001000000"}));
  // The IPv6 loopback is served as well.
  EXPECT_EQ(ask(port_, getRequest(port_, "/api/v1/weight"), "::1").status, 200);
  // No other address of this host answers.
  ifaddrs* all = nullptr;
  // Tries every other IPv4 and IPv6 address of the host.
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
    // Loopback must answer, so it is skipped. fe80 link-local addresses are skipped too, since
    // connectTo sets no scope id.
    if (address == "127.0.0.1" || address == "::1" || address.starts_with("fe80")) continue;
    ++tried;
    const int fd = test::connectTo(address, port_);
    // None of these addresses may accept a connection.
    EXPECT_LT(fd, 0) << address;
    if (fd >= 0) ::close(fd);
  }
  freeifaddrs(all);
  // A host with only loopback and link-local addresses passes, with a note.
  if (tried == 0) std::cout << "no address beside loopback to try\n";
}

TEST_F(ServerTest, APortInUseIsRefusedWithTheReason) {
  // The holder binds loopback port 0 so the kernel picks a free port, then getsockname reads which
  // one.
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
  // start must fail and report the errno EADDRINUSE.
  const auto failure = server.start(port, {});
  ASSERT_TRUE(failure);
  EXPECT_EQ(failure->code, EADDRINUSE);
  // The user-facing message is compared byte for byte, with the port filled in.
  EXPECT_EQ(bindFailureMessage(port, *failure), "N\xE3o foi poss\xEDvel abrir a porta web " +
                                                    std::to_string(port) + ": endere\xE7o em uso.");
  // After the failed start the only listener on the port is the holder's.
  EXPECT_EQ(listeningAddresses(port), std::set<std::string>{"0100007F"});  // the holder's only
  ::close(holder);

  // Held on ::1 only: nothing of ours stays bound on 127.0.0.1.
  const int holder6 = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The same check with the holder bound on the IPv6 loopback only.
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
  // Only the holder's ::1 entry remains listening.
  EXPECT_EQ(listeningAddresses(port6), std::set<std::string>{"00000000000000000000000001000000"});
  ::close(holder6);
}

}  // namespace
}  // namespace quorvel::web
