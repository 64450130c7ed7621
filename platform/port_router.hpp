#pragma once
// The serial library that the program uses: each port goes where the section
// "Portas" of quorvel.ini sends it. A value "tcp://HOST:PORT" (on Linux and on
// Windows) makes the port a network scale (TcpSource); any other port goes to
// the system's serial layer, which on Linux reads a device path from the same
// value. The choice is made when the port is claimed and holds until it is
// released; calls for a port not claimed go to the serial layer, which answers
// them as such.
#include <cstdint>
#include <memory>
#include <set>
#include <string>

#include "platform/tcp_source.hpp"

namespace quorvel {

// The value of "COMn" in the section "Portas" of quorvel.ini for port n - 1;
// empty when there is none.
std::string configuredPort(std::int32_t port);

class PortRouter final : public SerialLibrary {
 public:
  PortRouter(TcpSource::AddressMap values, std::unique_ptr<SerialLibrary> devices,
             std::unique_ptr<TcpSource> network);

  std::int32_t Func012(std::int32_t port, std::int32_t window) override;
  std::int32_t Func001(std::int32_t port, std::int32_t speed, std::int32_t parity,
                       std::int32_t dataBits, std::int32_t stopBits) override;
  std::int32_t Func084(std::int32_t port, std::int32_t window) override;
  std::int32_t Func062(std::int32_t port) override;
  std::int32_t Func041(std::int32_t port) override;
  std::int32_t send(std::int32_t port, std::string_view bytes) override;
  bool keepsTrying(std::int32_t port) override;

 private:
  SerialLibrary& route(std::int32_t port);

  TcpSource::AddressMap values_;
  std::unique_ptr<SerialLibrary> devices_;
  std::unique_ptr<TcpSource> network_;
  std::set<std::int32_t> networkPorts_;
};

}  // namespace quorvel
