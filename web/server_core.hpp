#pragma once
// Inside the server (server.hpp): what its one thread works on, and the
// connections it holds. Touched by that thread only, once started, except
// `stopping` and `wakePending`.
#include <array>
#include <atomic>
#include <boost/asio.hpp>
#include <cstddef>
#include <list>
#include <memory>
#include <optional>
#include <thread>
#include <unordered_set>

#include "scale/reading/hub.hpp"
#include "web/policy.hpp"
#include "web/server.hpp"

namespace quorvel::web {

namespace net = boost::asio;
using tcp = net::ip::tcp;
using boost::system::error_code;

class Connection;
class EventStream;

struct Listener {
  explicit Listener(net::io_context& io) : acceptor(io), pause(io) {}
  tcp::acceptor acceptor;
  net::steady_timer pause;
};

struct Core {
  Core(ReadingHub& h, ServerLimits l) : hub(h), limits(l) {}

  void accept(Listener& l);
  void admit(tcp::socket socket);
  void closeAll();
  void turnAway(tcp::socket& socket);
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
  std::unordered_set<Connection*> connections;
  std::unordered_set<EventStream*> streams;
  bool closing = false;
  std::atomic<bool> stopping{false};
  std::atomic<bool> wakePending{false};
  std::array<char, 4096> discard{};  // one thread reads into it, and nobody reads it
};

// One open connection: it holds a place among the `open` ones, and stays in
// `connections` (which stop closes) from its making to its close.
class Connection {
 public:
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;
  virtual ~Connection() = default;

  // Gives back its place at once and closes its socket; the object goes when
  // its pending work has ended. Closing twice does nothing.
  virtual void close() = 0;

 protected:
  explicit Connection(Core& core) : core_(core) {
    ++core_.open;
    core_.connections.insert(this);
  }
  // The place given back; false when it already was.
  bool leave() {
    if (closed_) return false;
    closed_ = true;
    --core_.open;
    core_.connections.erase(this);
    return true;
  }

  Core& core_;
  bool closed_ = false;
};

}  // namespace quorvel::web
