#include "platform/tcp_source.hpp"

#include <algorithm>
#include <utility>

#include "capture/state/ascii.hpp"
#include "platform/detached.hpp"
#include "platform/tcp_system.hpp"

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
  return ascii::sameIgnoringCase(value.substr(0, kScheme.size()), kScheme);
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

const TcpSystem& realTcpSystem() {
  static const TcpSystem calls{sockets::connect,
                               sockets::receive,
                               sockets::send,
                               sockets::close,
                               std::chrono::steady_clock::now,
                               runDetached};
  return calls;
}
TcpSystem& tcpSystem() {
  static TcpSystem active = realTcpSystem();
  return active;
}

TcpPort::~TcpPort() {
  if (pending)
    if (const auto attempt = pending->abandon(); attempt && attempt->socket != TcpSystem::kNoSocket)
      tcpSystem().close(attempt->socket);
  if (socket != TcpSystem::kNoSocket) tcpSystem().close(socket);
}

TcpSource::TcpSource(AddressMap addresses, std::chrono::milliseconds firstAnswer)
    : BufferedSerial({tcpErrors().notClaimed, tcpErrors().busy, tcpErrors().invalid}),
      addresses_(std::move(addresses)),
      firstAnswer_(firstAnswer) {}

void TcpSource::start(Port& p) {
  auto attempt = std::make_shared<Opening<TcpAttempt>>();
  p.pending = attempt;
  // The thread works on copies of all it needs, the table of calls included.
  const TcpSystem& calls = tcpSystem();
  calls.background([sys = calls, attempt, address = p.address] {
    TcpAttempt answer;
    answer.socket = sys.connect(address, kConnectTimeout, answer.error);
    if (answer.socket != TcpSystem::kNoSocket) answer.error = 0;
    if (!attempt->finish(answer) && answer.socket != TcpSystem::kNoSocket) sys.close(answer.socket);
  });
}

// Takes the attempt's answer once it has one.
void TcpSource::collect(Port& p) {
  const auto answer = p.pending->take();
  if (!answer) return;
  p.pending.reset();
  if (answer->socket == TcpSystem::kNoSocket)
    p.reopening.failed(tcpSystem().now());
  else
    p.socket = answer->socket;
}

void TcpSource::lookAgain(Port& p) {
  if (!p.pending) {
    if (!p.reopening.due(tcpSystem().now())) return;
    start(p);
  }
  collect(p);
}

void TcpSource::lose(Port& p) {
  tcpSystem().close(p.socket);
  p.socket = TcpSystem::kNoSocket;
  p.reopening.lost(tcpSystem().now());
}

std::unique_ptr<TcpSource::Port> TcpSource::claim(std::int32_t port, std::int32_t& error) {
  const auto address = parseTcpAddress(addresses_(port));
  if (!address) {
    error = tcpErrors().invalid;
    return nullptr;
  }
  auto p = std::make_unique<Port>();
  p->address = *address;
  start(*p);
  // A refusal or an unknown name answers within moments and is reported as a
  // port that cannot be opened; a host that does not answer is waited for
  // beside the window, never in it. A refusal is also what a device server
  // gives while it is still starting (after a power cut the workstations boot
  // first): the port stays claimed and is tried again as after a drop. A name
  // that does not exist will not come to exist by waiting.
  if (const auto answer = p->pending->wait(firstAnswer_); answer && answer->error != 0) {
    error = answer->error;
    if (error == tcpErrors().notFound) return nullptr;
  }
  p->reopening.lost(tcpSystem().now());
  collect(*p);
  return p;
}

std::int32_t TcpSource::Func001(std::int32_t port, std::int32_t, std::int32_t, std::int32_t,
                                std::int32_t) {
  return claimed(port) ? 0 : tcpErrors().notClaimed;
}

std::size_t TcpSource::read(Port& p, std::span<unsigned char> room) {
  const std::ptrdiff_t n = tcpSystem().receive(p.socket, room.data(), room.size());
  if (n > 0) return static_cast<std::size_t>(n);
  if (n == TcpSystem::kLost) lose(p);
  return 0;
}

std::int32_t TcpSource::send(std::int32_t port, std::string_view bytes) {
  Port* p = claimed(port);
  if (!p) return tcpErrors().notClaimed;
  if (p->socket == TcpSystem::kNoSocket || bytes.empty()) return 0;
  if (tcpSystem().send(p->socket, bytes.data(), bytes.size()) == TcpSystem::kLost) lose(*p);
  return 0;
}

}  // namespace quorvel
