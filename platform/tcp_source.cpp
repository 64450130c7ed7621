#include "platform/tcp_source.hpp"

#include <algorithm>
#include <utility>

namespace quorvel {

namespace {

constexpr std::string_view kScheme = "tcp://";
constexpr std::size_t kLongestHost = 253;  // a DNS name's limit

bool asciiLetter(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}
bool digit(char c) {
  return c >= '0' && c <= '9';
}
bool hexDigit(char c) {
  return digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}
bool nameCharacter(char c) {
  return asciiLetter(c) || digit(c) || c == '-' || c == '.' || c == '_';
}

// An IPv6 address as written between brackets, with an optional zone
// ("fe80::1%eth0"); the resolver judges the rest.
bool ipv6Text(std::string_view s) {
  const std::size_t zone = s.find('%');
  const std::string_view address = s.substr(0, zone);
  if (address.find(':') == std::string_view::npos) return false;
  if (!std::all_of(address.begin(), address.end(),
                   [](char c) { return hexDigit(c) || c == ':' || c == '.'; }))
    return false;
  if (zone == std::string_view::npos) return true;
  const std::string_view name = s.substr(zone + 1);
  return !name.empty() && std::all_of(name.begin(), name.end(), nameCharacter);
}

std::optional<std::string> portNumber(std::string_view s) {
  if (s.empty() || s.size() > 5 || !std::all_of(s.begin(), s.end(), digit)) return std::nullopt;
  unsigned value = 0;
  for (const char c : s) value = value * 10 + static_cast<unsigned>(c - '0');
  if (value == 0 || value > 65535) return std::nullopt;
  return std::to_string(value);
}

}  // namespace

bool isTcpAddress(std::string_view value) {
  if (value.size() < kScheme.size()) return false;
  for (std::size_t i = 0; i < kScheme.size(); ++i) {
    const char c = value[i];
    const char lower = c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
    if (lower != kScheme[i]) return false;
  }
  return true;
}

std::optional<TcpAddress> parseTcpAddress(std::string_view value) {
  if (!isTcpAddress(value)) return std::nullopt;
  std::string_view rest = value.substr(kScheme.size());
  TcpAddress a;
  std::string_view host;
  if (!rest.empty() && rest.front() == '[') {
    const std::size_t close = rest.find(']');
    if (close == std::string_view::npos) return std::nullopt;
    host = rest.substr(1, close - 1);
    if (!ipv6Text(host)) return std::nullopt;
    a.literal6 = true;
    rest.remove_prefix(close + 1);
    if (rest.empty() || rest.front() != ':') return std::nullopt;
  } else {
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = rest.substr(0, colon);
    if (host.empty() || host.size() > kLongestHost ||
        !std::all_of(host.begin(), host.end(), nameCharacter))
      return std::nullopt;
    rest.remove_prefix(colon);
  }
  const auto port = portNumber(rest.substr(1));
  if (!port) return std::nullopt;
  a.host = host;
  a.port = *port;
  return a;
}

TcpSource::TcpSource(AddressMap addresses, std::chrono::milliseconds firstAnswer)
    : addresses_(std::move(addresses)), firstAnswer_(firstAnswer) {}

TcpSource::~TcpSource() {
  for (auto& [index, p] : ports_) release(*p);
}

TcpSource::Port* TcpSource::claimed(std::int32_t port) {
  const auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second.get();
}

void TcpSource::start(Port& p) {
  auto attempt = std::make_shared<Attempt>();
  p.pending = attempt;
  // The thread works on copies of all it needs, the table of calls included.
  const TcpSystem& calls = tcpSystem();
  calls.background([sys = calls, attempt, address = p.address] {
    std::int32_t error = 0;
    TcpSystem::Socket s = sys.connect(address, kConnectTimeout, error);
    {
      const std::lock_guard<std::mutex> hold(attempt->lock);
      attempt->done = true;
      if (!attempt->abandoned) {
        attempt->socket = std::exchange(s, TcpSystem::kNoSocket);
        attempt->error = attempt->socket == TcpSystem::kNoSocket ? error : 0;
      }
    }
    attempt->answered.notify_all();
    if (s != TcpSystem::kNoSocket) sys.close(s);
  });
}

// Takes the attempt's answer once it has one; true when it had.
bool TcpSource::collect(Port& p) {
  TcpSystem::Socket s = TcpSystem::kNoSocket;
  {
    const std::lock_guard<std::mutex> hold(p.pending->lock);
    if (!p.pending->done) return false;
    s = std::exchange(p.pending->socket, TcpSystem::kNoSocket);
  }
  p.pending.reset();
  if (s == TcpSystem::kNoSocket)
    p.reconnecting.failed(tcpSystem().now());
  else
    p.socket = s;
  return true;
}

void TcpSource::reconnect(Port& p) {
  if (!p.pending) {
    if (!p.reconnecting.due(tcpSystem().now())) return;
    start(p);
  }
  collect(p);
}

void TcpSource::release(Port& p) {
  if (p.pending) {
    const std::lock_guard<std::mutex> hold(p.pending->lock);
    p.pending->abandoned = true;
    if (p.pending->socket != TcpSystem::kNoSocket) tcpSystem().close(p.pending->socket);
    p.pending->socket = TcpSystem::kNoSocket;
  }
  p.pending.reset();
  if (p.socket != TcpSystem::kNoSocket) tcpSystem().close(p.socket);
  p.socket = TcpSystem::kNoSocket;
}

void TcpSource::lose(Port& p) {
  tcpSystem().close(p.socket);
  p.socket = TcpSystem::kNoSocket;
  p.reconnecting.lost(tcpSystem().now());
}

std::int32_t TcpSource::Func012(std::int32_t port, std::int32_t) {
  const TcpErrors& codes = tcpErrors();
  if (port < 0) return codes.invalid;
  if (claimed(port)) return codes.busy;
  const auto address = parseTcpAddress(addresses_(port));
  if (!address) return codes.invalid;
  auto p = std::make_unique<Port>();
  p->address = *address;
  start(*p);
  // A refusal or an unknown name answers within moments and is reported as a
  // port that cannot be opened; a host that does not answer is waited for
  // beside the window, never in it.
  std::int32_t error = 0;
  {
    std::unique_lock<std::mutex> hold(p->pending->lock);
    p->pending->answered.wait_for(hold, firstAnswer_, [&] { return p->pending->done; });
    if (p->pending->done) error = p->pending->error;
  }
  if (error != 0) {
    release(*p);
    return error;
  }
  p->reconnecting.lost(tcpSystem().now());
  collect(*p);
  ports_.emplace(port, std::move(p));
  return 0;
}

std::int32_t TcpSource::Func001(std::int32_t port, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t) {
  return claimed(port) ? 0 : tcpErrors().notClaimed;
}

std::int32_t TcpSource::Func084(std::int32_t port, std::int32_t) {
  const auto it = ports_.find(port);
  if (it == ports_.end()) return 0;
  release(*it->second);
  ports_.erase(it);
  return 0;
}

bool TcpSource::fill(Port& p) {
  if (p.socket == TcpSystem::kNoSocket) return false;
  if (p.head == p.tail) {
    p.head = p.tail = 0;
  } else if (p.head > 0) {
    std::copy(p.buffer.begin() + static_cast<std::ptrdiff_t>(p.head),
              p.buffer.begin() + static_cast<std::ptrdiff_t>(p.tail), p.buffer.begin());
    p.tail -= p.head;
    p.head = 0;
  }
  if (p.tail == p.buffer.size()) return false;
  const std::ptrdiff_t n =
      tcpSystem().receive(p.socket, p.buffer.data() + p.tail, p.buffer.size() - p.tail);
  if (n > 0) {
    p.tail += std::min(static_cast<std::size_t>(n), p.buffer.size() - p.tail);
    return true;
  }
  if (n == TcpSystem::kLost) lose(p);
  return false;
}

std::int32_t TcpSource::Func062(std::int32_t port) {
  Port* p = claimed(port);
  if (!p) return 0;
  if (p->socket == TcpSystem::kNoSocket && p->head == p->tail) reconnect(*p);
  // A socket hands over what one receive asks for at most: keep asking until it
  // has nothing more or the buffer is full, so that the count covers what the
  // system holds and a flood still ends the loop.
  while (p->tail - p->head < p->buffer.size() && fill(*p)) {
  }
  return static_cast<std::int32_t>(p->tail - p->head);
}

std::int32_t TcpSource::Func041(std::int32_t port) {
  Port* p = claimed(port);
  if (!p) return -1;
  if (p->head == p->tail && !fill(*p)) return -1;
  return p->buffer[p->head++];
}

std::int32_t TcpSource::send(std::int32_t port, std::string_view bytes) {
  Port* p = claimed(port);
  if (!p) return tcpErrors().notClaimed;
  if (p->socket == TcpSystem::kNoSocket || bytes.empty()) return 0;
  if (tcpSystem().send(p->socket, bytes.data(), bytes.size()) == TcpSystem::kLost) lose(*p);
  return 0;
}

}  // namespace quorvel
