#pragma once
// A scale on the network: raw TCP, as Ethernet indicators and serial device
// servers offer it, behind the five calls of a serial port.
//
// The port's address comes from `addresses` (the value of "COMn" in [Portas]):
// "tcp://HOST:PORT", HOST a name, an IPv4 address or an IPv6 address in
// brackets, PORT 1 to 65535 (parseTcpAddress). Result codes are the system's:
// the errno values on Linux, the Windows (and Windows Sockets) error codes on
// Windows; TcpErrors names the ones the layer gives itself.
//
// Func012 claims: a value that is no such address gives `invalid`; a port
//   claimed already `busy`. Otherwise the first connection attempt starts off
//   the caller's thread (the name lookup included), and Func012 waits for its
//   answer at most `firstAnswer` (a quarter second): a name that cannot be
//   found gives `notFound` (2, as a serial port that does not exist) and the
//   port stays unclaimed; a connection that fails in that time gives its
//   socket error (refused: 111 on Linux, 10061 on Windows), yet the port is
//   claimed and tried again as after a drop (keepsTrying() is true), since a
//   device server that is still starting refuses; a connection made, or not
//   answered yet, gives 0 and the port is claimed.
// Func001 does not apply to a network line: 0 for a claimed port, `notClaimed`
//   otherwise. Func084 releases (always 0).
// Func062 and Func041 work as the serial layers': Func062 tops a 65535-byte
//   buffer up with what the socket holds (until it has no more or the buffer
//   is full) and counts it; Func041 takes the next byte, one receive refilling
//   an empty buffer, else -1. Neither blocks.
// While the port is claimed and no connection stands (not made yet, refused,
//   dropped by the peer, or silent past TcpSystem's keep-alive probes, as a
//   peer that vanished without closing is), reads find nothing waiting, once
//   the bytes received before are read; Func062 then starts a new attempt off
//   the caller's thread with the growing pause of a vanished serial port
//   (ReopenBackoff) and takes its result at a later call, so no call waits for
//   the network and reading resumes without an error reaching the caller.
// send() hands request bytes to a connected socket without waiting.
// Not thread-safe: all calls come from one thread; attempts work on copies and
// hand one socket back under a lock.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/serial_ports.hpp"

namespace quorvel {

struct TcpAddress {
  std::string host;       // without the brackets of an IPv6 address
  std::string port;       // decimal, 1 to 65535
  bool literal6 = false;  // written in brackets
  bool operator==(const TcpAddress&) const = default;
};

// True when `value` names a network port: it starts with "tcp://" (the scheme
// in any case), well-formed or not.
bool isTcpAddress(std::string_view value);
// The address of a "tcp://HOST:PORT" value; nullopt for anything else (no
// port, port 0 or above 65535, a host with characters no name has, an IPv6
// address without brackets, text after the port).
std::optional<TcpAddress> parseTcpAddress(std::string_view value);

// The result codes the layer gives itself, per system.
struct TcpErrors {
  std::int32_t notClaimed;  // EBADF, ERROR_INVALID_HANDLE
  std::int32_t busy;        // EBUSY, ERROR_ACCESS_DENIED
  std::int32_t invalid;     // EINVAL, ERROR_INVALID_PARAMETER
  std::int32_t notFound;    // a host name that does not exist: 2 on both
};
const TcpErrors& tcpErrors();

// The socket calls, one implementation per system, one entry each, so that
// tests can replace single calls; tcpSystem() is the table in use.
struct TcpSystem {
  // A connection that stays silent is probed after this long idle, this often,
  // this many times (Windows: its own count), and one whose data goes
  // unanswered is given up after this long (Linux), so that a peer gone
  // without a word is noticed in well under a minute.
  static constexpr int kKeepAliveIdleSeconds = 10;
  static constexpr int kKeepAliveIntervalSeconds = 5;
  static constexpr int kKeepAliveProbes = 3;
  static constexpr unsigned kUnansweredMilliseconds = 25000;
  using Socket = std::uintptr_t;
  static constexpr Socket kNoSocket = ~Socket{0};
  static constexpr std::ptrdiff_t kNothingYet = -1;  // the call would block
  static constexpr std::ptrdiff_t kLost = -2;        // the connection is over

  // A connected, non-blocking socket to `address` (each address its name gives,
  // in turn, each given at most `timeout`), or kNoSocket with `error` set: 2
  // for a name that does not exist, else the system's code. May block: called
  // off the caller's thread.
  Socket (*connect)(const TcpAddress& address, std::chrono::milliseconds timeout,
                    std::int32_t& error);
  // Bytes received (> 0), kNothingYet, or kLost (closed by the peer or failed).
  std::ptrdiff_t (*receive)(Socket socket, unsigned char* buffer, std::size_t size);
  // Bytes taken (>= 0), kNothingYet, or kLost.
  std::ptrdiff_t (*send)(Socket socket, const char* bytes, std::size_t size);
  void (*close)(Socket socket);
  std::chrono::steady_clock::time_point (*now)();
  // Runs `job` on a thread of its own, detached; inline when no thread can be
  // made.
  void (*background)(std::function<void()> job);
};
const TcpSystem& realTcpSystem();
TcpSystem& tcpSystem();

// The answer of one connection attempt.
struct TcpAttempt {
  TcpSystem::Socket socket = TcpSystem::kNoSocket;
  std::int32_t error = 0;  // when there is no socket
};

struct TcpPort : BufferedPort {
  ~TcpPort();

  TcpAddress address;
  TcpSystem::Socket socket = TcpSystem::kNoSocket;  // kNoSocket while not connected
  std::shared_ptr<Opening<TcpAttempt>> pending;
};

class TcpSource final : public BufferedSerial<TcpPort> {
 public:
  using AddressMap = std::function<std::string(std::int32_t port)>;
  static constexpr std::chrono::milliseconds kFirstAnswer{250};
  static constexpr std::chrono::milliseconds kConnectTimeout{5000};

  explicit TcpSource(AddressMap addresses, std::chrono::milliseconds firstAnswer = kFirstAnswer);

  // 0 for a claimed port whatever the settings: they do not apply.
  std::int32_t Func001(std::int32_t port, std::int32_t speed, std::int32_t parity,
                       std::int32_t dataBits, std::int32_t stopBits) override;
  // Sends `bytes` on a connected port as far as the socket takes them now; the
  // rest is dropped (a scale that does not read is asked again at the next
  // tick). 0, also while the connection is being made again (nobody to ask);
  // `notClaimed` for a port not claimed.
  std::int32_t send(std::int32_t port, std::string_view bytes) override;

 private:
  using Port = TcpPort;

  std::unique_ptr<Port> claim(std::int32_t port, std::int32_t& error) override;
  bool present(const Port& p) const override { return p.socket != TcpSystem::kNoSocket; }
  std::size_t read(Port& p, std::span<unsigned char> room) override;
  std::int32_t apply(Port&, const LineSettings&) override { return 0; }
  void lookAgain(Port& p) override;
  void start(Port& p);
  void collect(Port& p);
  void lose(Port& p);

  AddressMap addresses_;
  std::chrono::milliseconds firstAnswer_;
};

}  // namespace quorvel
