// Asio first: on Windows it includes winsock2.h before windows.h.
#include "web/server.hpp"

#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <cerrno>
#include <charconv>
#include <list>
#include <sstream>
#include <thread>
#include <unordered_set>

#ifdef _WIN32
#include <pthread.h>
#include <windows.h>
#else
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "web/assets.hpp"
#include "web/policy.hpp"

namespace quorvel::web {
namespace {

namespace net = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = net::ip::tcp;
using boost::system::error_code;
using Clock = std::chrono::steady_clock;

constexpr std::string_view kPagePolicy = "default-src 'self'";

// Sent to a connection beyond the cap, without reading its request.
constexpr std::string_view kBusy =
    "HTTP/1.1 503 Service Unavailable\r\n"
    "Content-Type: text/plain; charset=utf-8\r\n"
    "Content-Length: 20\r\n"
    "Retry-After: 5\r\n"
    "Connection: close\r\n"
    "\r\n"
    "Service Unavailable\n";

// What a refused connection may still send (the rest of its request) is read and
// dropped up to this much before the close, so that the close does not reset
// the connection before the client has read its answer.
constexpr std::size_t kMostDrained = 16 * 1024;

constexpr int kAcceptsWaiting = 4;
constexpr int kAcceptBurst = 64;

// The event streams' sockets keep little in the kernel, so that a client that
// does not read soon leaves its data waiting in the server, which counts it.
constexpr int kStreamSendBuffer = 8 * 1024;

bool noSuchAddress(const error_code& ec) {
  const int code = ec.value();
#ifdef _WIN32
  return code == WSAEADDRNOTAVAIL || code == WSAEAFNOSUPPORT;
#else
  return code == EADDRNOTAVAIL || code == EAFNOSUPPORT;
#endif
}

std::string reasonText(const error_code& ec) {
  const int code = ec.value();
#ifdef _WIN32
  if (code == WSAEADDRINUSE) return "endere\xE7o em uso";
  if (code == WSAEACCES) return "permiss\xE3o negada";
  if (code == WSAEADDRNOTAVAIL) return "endere\xE7o indispon\xEDvel";
#else
  if (code == EADDRINUSE) return "endere\xE7o em uso";
  if (code == EACCES || code == EPERM) return "permiss\xE3o negada";
  if (code == EADDRNOTAVAIL) return "endere\xE7o indispon\xEDvel";
#endif
  return "erro " + std::to_string(code);
}

// A port in use must be refused, never shared with another program.
void exclusivePort(tcp::acceptor& a, error_code& ec) {
#ifdef _WIN32
  BOOL yes = TRUE;
  if (setsockopt(a.native_handle(), SOL_SOCKET, SO_EXCLUSIVEADDRUSE,
                 reinterpret_cast<const char*>(&yes), sizeof yes) != 0)
    ec = error_code(WSAGetLastError(), net::error::get_system_category());
#else
  a.set_option(net::socket_base::reuse_address(true), ec);  // past TIME_WAIT only
#endif
}

// The window's thread comes first: the endpoint only takes what it leaves.
void belowTheWindow() {
#ifdef _WIN32
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_BELOW_NORMAL);
#else
  pthread_setname_np(pthread_self(), "quorvel-web");
  const pid_t self = ::gettid();
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, static_cast<id_t>(self));
  if (errno == 0) ::setpriority(PRIO_PROCESS, static_cast<id_t>(self), std::min(nice + 5, 19));
#endif
}

// Once asked to stop, the endpoint's thread is as urgent as the window's: a
// thread below normal may wait for the processor for seconds on a busy Windows.
// Linux lets an unprivileged process lower a thread's priority only, and its
// scheduler starves no thread for long: there the priority stays.
void asPromptAsTheCaller([[maybe_unused]] std::thread& t) {
#ifdef _WIN32
  SetThreadPriority(pthread_gethandle(t.native_handle()), GetThreadPriority(GetCurrentThread()));
#endif
}

std::string eventText(const Snapshot& s) {
  std::string e = "event: weight\nid: ";
  e += std::to_string(s.reading.seq);
  e += "\ndata: ";
  e += s.json;
  e += "\n\n";
  return e;
}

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

class Session;

struct Listener {
  explicit Listener(net::io_context& io) : acceptor(io), pause(io) {}
  tcp::acceptor acceptor;
  net::steady_timer pause;
};

// Everything the server's thread works on; touched by that thread only, once
// started, except `wakePending`.
struct Core {
  Core(ReadingHub& h, ServerLimits l) : hub(h), limits(l) {}

  void accept(Listener& l);
  void admit(tcp::socket socket);
  void closeAll();
  void turnAway(tcp::socket& socket);
  void broadcast();
  void dropGoneStreams();
  std::optional<error_code> listen(const tcp::endpoint& at);

  ReadingHub& hub;
  ReadingHub::Watch watch;
  const ServerLimits limits;
  PolicyConfig policy;
  std::size_t cap = 0;
  std::unique_ptr<net::io_context> io = std::make_unique<net::io_context>(1);
  std::list<Listener> listeners;
  std::thread thread;
  std::size_t open = 0;
  std::unordered_set<Session*> sessions;
  std::unordered_set<Session*> streams;
  bool closing = false;
  std::atomic<bool> stopping{false};
  std::atomic<bool> wakePending{false};
  std::array<char, 4096> discard{};  // one thread reads into it, and nobody reads it
};

using Response = http::response<http::string_body>;

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Core& core, tcp::socket socket)
      : core_(core), stream_(std::move(socket)), buffer_(kMostHeaderBytes + 1024) {
    ++core_.open;
    core_.sessions.insert(this);
  }
  ~Session() { close(); }
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  void start() { readHead(); }

  // A new snapshot for an event stream.
  void event(std::uint64_t seq, const std::string& text) {
    if (seq == seq_) return;
    seq_ = seq;
    push(text);
  }

  // Ends a stream whose client has closed or sent something, without waiting
  // for the read that would tell.
  void closeIfGone() {
    error_code ec;
    char byte;
    stream_.socket().non_blocking(true, ec);
    stream_.socket().receive(net::buffer(&byte, 1), tcp::socket::message_peek, ec);
    if (ec != net::error::would_block) close();
  }

  // Gives back its place among the connections and the streams at once; the
  // object goes when its pending work has ended.
  void close() {
    if (closed_) return;
    closed_ = true;
    --core_.open;
    core_.sessions.erase(this);
    if (streaming_) core_.streams.erase(this);
    if (ticker_) ticker_->cancel();
    stream_.close();
  }

 private:
  void readHead() {
    if (closed_) return;
    parser_.emplace();
    parser_->header_limit(kMostHeaderBytes);
    stream_.expires_after(core_.limits.head);
    http::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](error_code ec, std::size_t bytes) { self->onHead(ec, bytes); });
  }

  void onHead(error_code ec, std::size_t bytes) {
    if (ec == http::error::header_limit || ec == http::error::buffer_overflow) return refuse(431);
    // Malformed: 400. A client that went, or whose head did not come in time
    // (an idle keep-alive connection too), is closed without a word.
    if (ec) {
      const bool malformed =
          ec.category() == http::make_error_code(http::error::bad_method).category() &&
          ec != http::error::end_of_stream && ec != http::error::partial_message;
      if (malformed) return refuse(400);
      return close();
    }
    const auto& req = parser_->get();
    version_ = req.version();
    keepAlive_ = req.keep_alive();
    const std::string_view method = req.method_string();
    const bool safe = method == "GET" || method == "HEAD" || method == "OPTIONS";
    const auto length = parser_->content_length();
    const bool body = parser_->chunked() || (length && *length > 0);
    if ((safe && body) || req.count(http::field::host) > 1 || req.count(http::field::origin) > 1)
      return refuse(400);

    RequestHead head;
    head.method = method;
    const std::string_view target = req.target();
    head.path = target.substr(0, target.find('?'));
    if (const auto it = req.find(http::field::host); it != req.end()) head.host = it->value();
    if (const auto it = req.find(http::field::origin); it != req.end()) head.origin = it->value();
    if (const auto it = req.find("Access-Control-Request-Private-Network"); it != req.end())
      head.requestPrivateNetwork = it->value();
    head.headerBytes = bytes;
    const Decision d = decide(core_.policy, head);
    if (d.status != 200) {
      if (d.status >= 400) return refuse(d.status, d.headers);
      auto res = answer(d.status, d.headers);
      return send(res, !keepAlive_);
    }
    const bool headOnly = method == "HEAD";
    switch (d.route) {
      case Route::weight: {
        auto res = answer(200, d.headers);
        res->set(http::field::cache_control, "no-store");
        res->set(http::field::content_type, "application/json");
        res->body() = core_.hub.current()->json;
        return serve(res, headOnly);
      }
      case Route::events:
        return serveEvents(d.headers, headOnly);
      case Route::page:
        return serveStatic(d.headers, assets::statusPage, "text/html; charset=utf-8", headOnly);
      case Route::script:
        return serveStatic(d.headers, assets::statusScript, "text/javascript; charset=utf-8",
                           headOnly);
      case Route::style:
        return serveStatic(d.headers, assets::statusStyle, "text/css; charset=utf-8", headOnly);
      case Route::none:
        return refuse(404, d.headers);
    }
  }

  std::shared_ptr<Response> answer(int status, const Headers& headers) {
    auto res = std::make_shared<Response>(static_cast<http::status>(status), version_);
    for (const auto& [name, value] : headers) res->set(name, value);
    res->set("X-Content-Type-Options", "nosniff");
    return res;
  }

  void serve(const std::shared_ptr<Response>& res, bool headOnly) {
    res->prepare_payload();
    if (headOnly) res->body().clear();  // Content-Length stays that of GET
    send(res, !keepAlive_);
  }

  void serveStatic(const Headers& headers, std::string_view body, const char* type, bool headOnly) {
    auto res = answer(200, headers);
    res->set("Content-Security-Policy", kPagePolicy);
    res->set("Referrer-Policy", "no-referrer");
    res->set(http::field::cache_control, "no-cache");
    res->set(http::field::content_type, type);
    res->body() = body;
    serve(res, headOnly);
  }

  void refuse(int status, const Headers& headers = {}) {
    auto res = answer(status, headers);
    res->set(http::field::content_type, "text/plain; charset=utf-8");
    res->body() = reasonPhrase(status);
    res->prepare_payload();
    send(res, true);
  }

  void send(const std::shared_ptr<Response>& res, bool last) {
    res->keep_alive(!last);
    stream_.expires_after(core_.limits.io);
    http::async_write(stream_, *res,
                      [self = shared_from_this(), res, last](error_code ec, std::size_t) {
                        if (ec) return self->close();
                        if (last) return self->drainThenClose();
                        self->readHead();
                      });
  }

  void drainThenClose() {
    error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.expires_after(core_.limits.head);
    drain();
  }

  void drain() {
    stream_.async_read_some(net::buffer(core_.discard),
                            [self = shared_from_this()](error_code ec, std::size_t n) {
                              self->drained_ += n;
                              if (ec || self->drained_ > kMostDrained) return self->close();
                              self->drain();
                            });
  }

  void serveEvents(const Headers& headers, bool headOnly) {
    if (core_.streams.size() >= core_.limits.streams) core_.dropGoneStreams();
    if (core_.streams.size() >= core_.limits.streams) return refuse(503, {{"Retry-After", "5"}});
    http::response<http::empty_body> res(http::status::ok, version_);
    for (const auto& [name, value] : headers) res.set(name, value);
    res.set("X-Content-Type-Options", "nosniff");
    res.set(http::field::content_type, "text/event-stream");
    res.set(http::field::cache_control, "no-store");
    if (headOnly) {
      auto plain = answer(200, headers);
      plain->set(http::field::content_type, "text/event-stream");
      plain->set(http::field::cache_control, "no-store");
      return serve(plain, true);
    }
    // An HTTP/1.0 client reads the stream to the close; others get chunks.
    chunked_ = version_ >= 11;
    if (chunked_)
      res.chunked(true);
    else
      res.keep_alive(false);
    std::ostringstream head;
    head << res.base();
    queued_ = head.str();

    streaming_ = true;
    core_.streams.insert(this);
    error_code ec;
    stream_.socket().set_option(net::socket_base::send_buffer_size(kStreamSendBuffer), ec);
    stream_.expires_never();
    ticker_.emplace(stream_.get_executor());
    const auto s = core_.hub.current();
    event(s->reading.seq, eventText(*s));
    tick();
    // The client sends nothing more on a stream: anything, or its close, ends it.
    stream_.async_read_some(
        net::buffer(core_.discard),
        [self = shared_from_this()](error_code, std::size_t) { self->close(); });
  }

  void push(std::string_view text) {
    if (closed_) return;
    if (chunked_) {
      char size[16];
      const auto r = std::to_chars(size, size + sizeof size, text.size(), 16);
      queued_.append(size, r.ptr);
      queued_ += "\r\n";
      queued_ += text;
      queued_ += "\r\n";
    } else {
      queued_ += text;
    }
    lastPush_ = Clock::now();
    if (queued_.size() + sending_.size() > core_.limits.streamBacklog) return close();
    flush();
  }

  void flush() {
    if (writing_ || queued_.empty() || closed_) return;
    sending_.swap(queued_);
    queued_.clear();
    writing_ = true;
    net::async_write(stream_, net::buffer(sending_),
                     [self = shared_from_this()](error_code ec, std::size_t) {
                       self->writing_ = false;
                       self->sending_.clear();
                       if (ec) return self->close();
                       self->flush();
                     });
  }

  void tick() {
    ticker_->expires_at(lastPush_ + core_.limits.comment);
    ticker_->async_wait([self = shared_from_this()](error_code ec) {
      if (ec || self->closed_) return;
      if (Clock::now() >= self->lastPush_ + self->core_.limits.comment) self->push(":\n");
      self->tick();
    });
  }

  Core& core_;
  beast::tcp_stream stream_;
  beast::flat_buffer buffer_;
  std::optional<http::request_parser<http::empty_body>> parser_;
  unsigned version_ = 11;
  bool keepAlive_ = false;
  bool closed_ = false;
  std::size_t drained_ = 0;

  bool streaming_ = false;
  bool chunked_ = true;
  bool writing_ = false;
  std::optional<std::uint64_t> seq_;
  std::string queued_;
  std::string sending_;
  Clock::time_point lastPush_ = Clock::now();
  std::optional<net::steady_timer> ticker_;
};

void Core::accept(Listener& l) {
  l.acceptor.async_accept([this, &l](error_code ec, tcp::socket socket) {
    if (ec == net::error::operation_aborted) return;
    if (ec) {
      // Out of descriptors, or the like: try again shortly rather than spin.
      l.pause.expires_after(std::chrono::milliseconds(50));
      l.pause.async_wait([this, &l](error_code e) {
        if (!e) accept(l);
      });
      return;
    }
    admit(std::move(socket));
    // What else waits in the backlog is taken now, each without a round of the
    // loop: a crowd that reconnects at once is let in (or turned away) sooner.
    for (int i = 0; i < kAcceptBurst; ++i) {
      tcp::socket next(*io);
      l.acceptor.accept(next, ec);
      if (ec) break;
      admit(std::move(next));
    }
    accept(l);
  });
}

void Core::admit(tcp::socket socket) {
  if (closing) return;  // the socket closes as it goes
  if (open >= cap)
    turnAway(socket);
  else
    std::make_shared<Session>(*this, std::move(socket))->start();
}

void Core::turnAway(tcp::socket& socket) {
  error_code ec;
  socket.non_blocking(true, ec);
  socket.read_some(net::buffer(discard), ec);  // what came already: no reset on close
  socket.write_some(net::buffer(kBusy.data(), kBusy.size()), ec);
  socket.shutdown(tcp::socket::shutdown_send, ec);
  socket.close(ec);
}

// Every socket closed, every timer cancelled: what waits on them ends with an
// error at once.
void Core::closeAll() {
  closing = true;
  for (Listener& l : listeners) {
    error_code ec;
    l.acceptor.close(ec);
    l.pause.cancel();
  }
  for (Session* s : std::vector(sessions.begin(), sessions.end())) s->close();
}

void Core::broadcast() {
  const auto s = hub.current();
  const std::string text = eventText(*s);
  // A copy: a stream may close, and leave the set, as it is written to.
  for (Session* stream : std::vector(streams.begin(), streams.end()))
    stream->event(s->reading.seq, text);
}

void Core::dropGoneStreams() {
  for (Session* stream : std::vector(streams.begin(), streams.end())) stream->closeIfGone();
}

std::optional<error_code> Core::listen(const tcp::endpoint& at) {
  Listener& l = listeners.emplace_back(*io);
  error_code ec;
  l.acceptor.open(at.protocol(), ec);
  if (!ec && at.address().is_v6()) l.acceptor.set_option(net::ip::v6_only(true), ec);
  if (!ec) exclusivePort(l.acceptor, ec);
  if (!ec) l.acceptor.bind(at, ec);
  if (!ec) l.acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (!ec) l.acceptor.non_blocking(true, ec);
  if (!ec) return std::nullopt;
  listeners.pop_back();
  return ec;
}

}  // namespace

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(ReadingHub& hub, ServerLimits limits) : impl_(std::make_unique<Impl>(hub, limits)) {}

Server::~Server() {
  stop();
}

std::optional<BindFailure> Server::start(int port, std::vector<std::string> origins) {
  Impl& m = *impl_;
  const auto at = static_cast<unsigned short>(port);
  if (const auto ec = m.listen({net::ip::address_v4::loopback(), at}))
    return BindFailure{ec->value(), reasonText(*ec)};
  const auto bound = m.listeners.front().acceptor.local_endpoint().port();
  if (const auto ec = m.listen({net::ip::address_v6::loopback(), bound});
      ec && !noSuchAddress(*ec)) {
    m.listeners.clear();
    return BindFailure{ec->value(), reasonText(*ec)};
  }
  m.policy.port = bound;
  m.policy.origins = std::move(origins);
  m.cap = connectionBudget(m.limits.connections);
  m.watch = m.hub.watch([&m] {
    if (!m.wakePending.exchange(true))
      net::post(*m.io, [&m] {
        m.wakePending = false;
        m.broadcast();
      });
  });
  // Several accepts wait at once: a burst of connections (a crowd reconnecting)
  // is taken from the backlog in fewer rounds of the loop.
  for (Listener& l : m.listeners)
    for (int i = 0; i < kAcceptsWaiting; ++i) m.accept(l);
  m.thread = std::thread([&m] {
    belowTheWindow();
    // One handler at a time: a stop is seen once the handler under way ends,
    // not behind every completion already queued (a Windows completion port
    // hands them out first in, first out, the stop among them).
    while (!m.stopping.load(std::memory_order_acquire) && m.io->run_one() > 0) {
    }
    m.closeAll();
  });
  return std::nullopt;
}

int Server::port() const {
  return impl_->policy.port;
}

std::size_t Server::connectionCap() const {
  return impl_->cap;
}

void Server::stop() {
  Impl& m = *impl_;
  // The loop ends after the handler under way and closes every socket, the
  // listening ones first, on its own thread; the work that the closes end is
  // destroyed with the loop, unrun, so no client is waited for.
  if (m.stopping.exchange(true, std::memory_order_acq_rel)) return;
  m.watch.reset();
  if (m.thread.joinable()) {
    asPromptAsTheCaller(m.thread);
    m.io->stop();  // wakes a loop that waits
    m.thread.join();
  }
  m.listeners.clear();
  m.io.reset();
}

std::size_t connectionBudget(std::size_t wanted) {
#ifdef _WIN32
  return wanted;
#else
  rlimit r{};
  if (::getrlimit(RLIMIT_NOFILE, &r) != 0 || r.rlim_cur == RLIM_INFINITY) return wanted;
  std::size_t open = 64;  // when they cannot be counted
  if (DIR* d = ::opendir("/proc/self/fd")) {
    open = 0;
    while (::readdir(d) != nullptr) ++open;
    ::closedir(d);
  }
  const std::size_t left = r.rlim_cur > open ? static_cast<std::size_t>(r.rlim_cur) - open : 0;
  return std::min(wanted, left / 2);
#endif
}

std::string bindFailureMessage(int port, const BindFailure& failure) {
  return "N\xE3o foi poss\xEDvel abrir a porta web " + std::to_string(port) + ": " +
         failure.reason + ".";
}

}  // namespace quorvel::web
