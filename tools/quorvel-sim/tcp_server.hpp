#pragma once
// The simulator as a network scale: the same lines, served over raw TCP on
// loopback (127.0.0.1, and ::1 with the same port where it can), as an
// Ethernet indicator or a serial device server serves them.
//
// Every connected client gets every line sent after it connected. Nothing
// waits: a client whose socket is full loses what does not fit (as a serial
// line that nobody reads does), and a client that went away is forgotten.
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::sim {

class TcpLineServer {
 public:
  TcpLineServer() = default;
  ~TcpLineServer();
  TcpLineServer(const TcpLineServer&) = delete;
  TcpLineServer& operator=(const TcpLineServer&) = delete;

  // Listens on `port` (0: a free one). Empty on success, else why not.
  std::string listen(std::uint16_t port);
  std::uint16_t port() const { return port_; }
  // "tcp://127.0.0.1:PORT", the value to put in [Portas].
  std::string address() const;
  // Takes the clients that connected since, then hands `bytes` to each.
  void send(std::string_view bytes);
  // The bytes that clients sent since the last call (a scale's requests),
  // 4 KiB at most.
  std::string received();

 private:
  void acceptWaiting();

  std::vector<int> listeners_;
  std::vector<int> clients_;
  std::uint16_t port_ = 0;
};

}  // namespace quorvel::sim
