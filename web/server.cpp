// Asio first: on Windows it includes winsock2.h before windows.h.
#include "web/server.hpp"

#include <boost/asio.hpp>
#include <cerrno>
#include <vector>

#ifdef _WIN32
#include <pthread.h>
#include <windows.h>
#else
#include <dirent.h>
#include <pthread.h>
#include <sys/resource.h>
#include <unistd.h>
#endif

#include "web/answers.hpp"
#include "web/event_stream.hpp"
#include "web/server_core.hpp"
#include "web/session.hpp"

namespace quorvel::web {
namespace {

constexpr int kAcceptsWaiting = 4;
constexpr int kAcceptBurst = 64;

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

}  // namespace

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
  socket.write_some(net::buffer(busyBytes()), ec);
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
  for (Connection* c : std::vector(connections.begin(), connections.end())) c->close();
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
        broadcast(m);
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
