// httplib.h first: on Windows it includes winsock2.h before windows.h.
#include "web/server.hpp"

#include <httplib.h>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

#include "web/assets.hpp"
#include "web/policy.hpp"

namespace quorvel::web {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPagePolicy = "default-src 'self'";

// Set on the thread that answers the connections beyond the pool.
thread_local bool tOverCapacity = false;

int lastSocketError() {
#ifdef _WIN32
  return WSAGetLastError();
#else
  return errno;
#endif
}

bool noSuchAddress(int code) {
#ifdef _WIN32
  return code == WSAEADDRNOTAVAIL || code == WSAEAFNOSUPPORT;
#else
  return code == EADDRNOTAVAIL || code == EAFNOSUPPORT;
#endif
}

std::string reasonText(int code) {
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

// The library's default lets a second program share the port (SO_REUSEPORT on
// Linux, SO_REUSEADDR on Windows); a port in use must be refused instead.
void exclusivePort(socket_t sock) {
  int yes = 1;
#ifdef _WIN32
  setsockopt(sock, SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<char*>(&yes), sizeof yes);
#else
  setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);  // TIME_WAIT only
#endif
}

// One pool for both listening sockets. Threads are made as connections come,
// up to the capacity; a connection beyond it is answered by the refusing thread.
class ConnectionPool {
 public:
  explicit ConnectionPool(std::size_t capacity) : capacity_(capacity) {
    refuser_ = std::thread([this] { run(refusals_, true); });
  }

  void enqueue(std::function<void()> fn) {
    std::lock_guard lock(mutex_);
    if (stopping_) return;  // the listening threads are gone by then
    if (inUse_ >= capacity_) {
      refusals_.push_back(std::move(fn));
      wake_.notify_all();
      return;
    }
    ++inUse_;
    jobs_.push_back(std::move(fn));
    if (idle_ == 0 && workers_.size() < capacity_)
      workers_.emplace_back([this] { run(jobs_, false); });
    else
      wake_.notify_all();
  }

  void shutdown() {
    {
      std::lock_guard lock(mutex_);
      stopping_ = true;
    }
    wake_.notify_all();
    for (std::thread& t : workers_) t.join();
    refuser_.join();
  }

 private:
  void run(std::deque<std::function<void()>>& queue, bool refusing) {
    tOverCapacity = refusing;
    std::unique_lock lock(mutex_);
    for (;;) {
      if (!refusing) ++idle_;
      wake_.wait(lock, [&] { return stopping_ || !queue.empty(); });
      if (!refusing) --idle_;
      if (queue.empty()) return;
      std::function<void()> fn = std::move(queue.front());
      queue.pop_front();
      lock.unlock();
      fn();
      fn = nullptr;
      lock.lock();
      if (!refusing) --inUse_;
    }
  }

  const std::size_t capacity_;
  std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<void()>> jobs_;
  std::deque<std::function<void()>> refusals_;
  std::vector<std::thread> workers_;
  std::thread refuser_;
  std::size_t inUse_ = 0;
  std::size_t idle_ = 0;
  bool stopping_ = false;
};

class PoolQueue final : public httplib::TaskQueue {
 public:
  explicit PoolQueue(ConnectionPool& pool) : pool_(pool) {}
  void enqueue(std::function<void()> fn) override { pool_.enqueue(std::move(fn)); }
  void shutdown() override {}  // the pool outlives both listening sockets

 private:
  ConnectionPool& pool_;
};

// The bytes of the request line and header lines as the client sent them; the
// library adds four headers of its own to what it parsed.
std::size_t headerBytes(const httplib::Request& req) {
  std::size_t n = req.method.size() + 1 + req.target.size() + 1 + req.version.size() + 2 + 2;
  for (const auto& [name, value] : req.headers) n += name.size() + 2 + value.size() + 2;
  for (const char* added : {"REMOTE_ADDR", "REMOTE_PORT", "LOCAL_ADDR", "LOCAL_PORT"}) {
    const auto it = req.headers.find(added);
    if (it != req.headers.end()) n -= std::min(n, it->first.size() + it->second.size() + 4);
  }
  return n;
}

std::optional<std::string_view> header(const httplib::Request& req, const char* name) {
  const auto it = req.headers.find(name);  // the library compares names without case
  if (it == req.headers.end()) return std::nullopt;
  return std::string_view(it->second);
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

}  // namespace

struct Server::Impl {
  Impl(ReadingHub& h, ServerLimits l) : hub(h), limits(l), pool(l.connections) {}

  ReadingHub& hub;
  const ServerLimits limits;
  ConnectionPool pool;
  PolicyConfig policy;
  std::atomic<std::size_t> streams{0};
  std::vector<std::unique_ptr<httplib::Server>> servers;
  std::vector<std::thread> listeners;
  bool stopped = false;

  void refuse(httplib::Response& res, int status) {
    res.status = status;
    res.set_content(reasonPhrase(status), "text/plain; charset=utf-8");
  }

  void serveStatic(httplib::Response& res, std::string_view body, const char* type) {
    res.set_header("Content-Security-Policy", std::string(kPagePolicy));
    res.set_header("Referrer-Policy", "no-referrer");
    res.set_header("Cache-Control", "no-cache");
    res.set_content(body.data(), body.size(), type);
  }

  // A stream whose client has gone counts until a write to it fails, which can
  // be up to a comment interval later; at the cap the streams are asked to check
  // first, so that a page reloaded again and again finds room.
  bool takeStreamSlot() {
    for (int attempt = 0; attempt < 2; ++attempt) {
      if (streams.fetch_add(1) < limits.streams) return true;
      streams.fetch_sub(1);
      if (attempt > 0) break;
      hub.probe();
      const auto deadline = Clock::now() + std::chrono::milliseconds(100);
      while (streams.load() >= limits.streams && Clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return false;
  }

  void serveEvents(const httplib::Request& req, httplib::Response& res) {
    if (!takeStreamSlot()) {
      res.set_header("Retry-After", "5");
      refuse(res, 503);
      return;
    }
    // Held by the provider, which the response owns: the stream counts until the
    // response is gone, however the connection ended.
    std::shared_ptr<void> slot(nullptr, [this](void*) { streams.fetch_sub(1); });
    res.set_header("Cache-Control", "no-store");
    if (req.method == "HEAD") {
      res.set_header("Content-Type", "text/event-stream");
      return;
    }
    struct Progress {
      std::optional<std::uint64_t> seq;
      std::uint64_t probes = 0;
      Clock::time_point lastWrite = Clock::now();
    };
    auto progress = std::make_shared<Progress>();
    progress->probes = hub.probes();
    res.set_chunked_content_provider(
        "text/event-stream", [this, slot, progress](std::size_t, httplib::DataSink& sink) {
          Progress& p = *progress;
          std::shared_ptr<const Snapshot> s;
          if (!p.seq) {
            s = hub.current();
          } else {
            s = hub.waitForChange(*p.seq, p.probes, p.lastWrite + limits.comment);
            if (hub.stopped()) {
              sink.done();
              return true;
            }
          }
          std::string text;
          if (!p.seq || s->reading.seq != *p.seq) {
            text = eventText(*s);
            p.seq = s->reading.seq;
          } else if (const std::uint64_t probes = hub.probes(); probes != p.probes) {
            p.probes = probes;
            // The first write to a closed connection still succeeds; the reset
            // that it brings back fails the second.
            if (!sink.write(":\n", 2)) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
            text = ":\n";
          } else if (Clock::now() >= p.lastWrite + limits.comment) {
            text = ":\n";
          } else {
            return true;  // woken early; wait again
          }
          p.lastWrite = Clock::now();
          return sink.write(text.data(), text.size());
        });
  }

  httplib::Server::HandlerResponse handle(const httplib::Request& req, httplib::Response& res) {
    if (tOverCapacity) {
      res.set_header("Retry-After", "5");
      refuse(res, 503);
      return httplib::Server::HandlerResponse::Handled;
    }
    RequestHead head;
    head.method = req.method;
    head.path = req.path;
    head.host = header(req, "Host");
    head.origin = header(req, "Origin");
    head.requestPrivateNetwork = header(req, "Access-Control-Request-Private-Network");
    head.headerBytes = headerBytes(req);
    const Decision d = decide(policy, head);
    for (const auto& [name, value] : d.headers) res.set_header(name.c_str(), value);
    res.set_header("X-Content-Type-Options", "nosniff");
    if (d.status != 200) {
      if (d.status == 204)
        res.status = 204;
      else
        refuse(res, d.status);
      return httplib::Server::HandlerResponse::Handled;
    }
    switch (d.route) {
      case Route::weight: {
        const std::shared_ptr<const Snapshot> s = hub.current();
        res.set_header("Cache-Control", "no-store");
        res.set_content(s->json, "application/json");
        break;
      }
      case Route::events:
        serveEvents(req, res);
        break;
      case Route::page:
        serveStatic(res, assets::statusPage, "text/html; charset=utf-8");
        break;
      case Route::script:
        serveStatic(res, assets::statusScript, "text/javascript; charset=utf-8");
        break;
      case Route::style:
        serveStatic(res, assets::statusStyle, "text/css; charset=utf-8");
        break;
      case Route::none:
        refuse(res, 404);
        break;
    }
    return httplib::Server::HandlerResponse::Handled;
  }

  // Returns once every server listens, so that stop() finds them running.
  void listen() {
    for (auto& s : servers)
      listeners.emplace_back([server = s.get()] { server->listen_after_bind(); });
    for (auto& s : servers)
      for (int i = 0; i < 2000 && !s->is_running(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  std::unique_ptr<httplib::Server> makeServer() {
    auto s = std::make_unique<httplib::Server>();
    s->new_task_queue = [this] { return new PoolQueue(pool); };
    s->set_socket_options(exclusivePort);
    s->set_tcp_nodelay(true);
    s->set_keep_alive_max_count(100);
    s->set_keep_alive_timeout(limits.keepAlive.count());
    s->set_read_timeout(limits.io.count(), 0);
    s->set_write_timeout(limits.io.count(), 0);
    s->set_payload_max_length(0);
    s->set_pre_routing_handler(
        [this](const httplib::Request& req, httplib::Response& res) { return handle(req, res); });
    return s;
  }
};

Server::Server(ReadingHub& hub, ServerLimits limits) : impl_(std::make_unique<Impl>(hub, limits)) {}

Server::~Server() {
  stop();
}

std::optional<BindFailure> Server::start(int port, std::vector<std::string> origins) {
  Impl& m = *impl_;
  auto v4 = m.makeServer();
  int bound = port;
  if (port == 0) {
    bound = v4->bind_to_any_port("127.0.0.1");
  } else if (!v4->bind_to_port("127.0.0.1", port)) {
    bound = -1;
  }
  if (bound <= 0) {
    const int code = lastSocketError();
    return BindFailure{code, reasonText(code)};
  }
  m.servers.push_back(std::move(v4));
  auto v6 = m.makeServer();
  if (v6->bind_to_port("::1", bound)) {
    m.servers.push_back(std::move(v6));
  } else if (const int code = lastSocketError(); !noSuchAddress(code)) {
    m.listen();
    stop();  // the library closes a bound socket only when it stops listening
    return BindFailure{code, reasonText(code)};
  }
  m.policy.port = bound;
  m.policy.origins = std::move(origins);
  m.listen();
  return std::nullopt;
}

int Server::port() const {
  return impl_->policy.port;
}

void Server::stop() {
  Impl& m = *impl_;
  if (m.stopped) return;
  m.stopped = true;
  m.hub.stop();
  for (auto& s : m.servers) s->stop();
  for (std::thread& t : m.listeners) t.join();
  m.pool.shutdown();
}

std::string bindFailureMessage(int port, const BindFailure& failure) {
  return "N\xE3o foi poss\xEDvel abrir a porta web " + std::to_string(port) + ": " +
         failure.reason + ".";
}

}  // namespace quorvel::web
