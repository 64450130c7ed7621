/*
 * Sends each serial-library call for a port either to the network source or to the system's serial
 * layer. Func012 decides: a port whose configured value isTcpAddress accepts is claimed from
 * TcpSource and recorded in networkPorts_ when that claim succeeds or keeps trying. Every later
 * call for the port follows that set, until Func084 removes it.
 */
#include "platform/port_router.hpp"

#include <utility>

#include "platform/system_serial.hpp"
#include "profile/configuration.hpp"

namespace quorvel {

std::string configuredPort(std::int32_t port) {
  // Port 0 reads key "COM1"; widening before adding 1 keeps INT32_MAX from overflowing.
  return readSetting("Portas", "COM" + std::to_string(static_cast<long long>(port) + 1), "");
}

PortRouter::PortRouter(TcpSource::AddressMap values, std::unique_ptr<SerialLibrary> devices,
                       std::unique_ptr<TcpSource> network)
    : values_(std::move(values)), devices_(std::move(devices)), network_(std::move(network)) {}

SerialLibrary& PortRouter::route(std::int32_t port) {
  if (networkPorts_.count(port) != 0) return *network_;
  return *devices_;
}

std::int32_t PortRouter::Func012(std::int32_t port, std::int32_t window) {
  // A port already in the set is claimed again from TcpSource by route.
  if (port < 0 || networkPorts_.count(port) != 0 || !isTcpAddress(values_(port)))
    return route(port).Func012(port, window);
  const std::int32_t result = network_->Func012(port, window);
  // A refused claim that TcpSource keeps trying still counts as claimed, so Func084 reaches it.
  if (result == 0 || network_->keepsTrying(port)) networkPorts_.insert(port);
  return result;
}

std::int32_t PortRouter::Func001(std::int32_t port, std::int32_t speed, std::int32_t parity,
                                 std::int32_t dataBits, std::int32_t stopBits) {
  return route(port).Func001(port, speed, parity, dataBits, stopBits);
}

std::int32_t PortRouter::Func084(std::int32_t port, std::int32_t window) {
  const std::int32_t result = route(port).Func084(port, window);
  // Erased only after forwarding, because route needs the set to find the network source; erased
  // whatever the result.
  networkPorts_.erase(port);
  return result;
}

std::int32_t PortRouter::Func062(std::int32_t port) {
  return route(port).Func062(port);
}

std::int32_t PortRouter::Func041(std::int32_t port) {
  return route(port).Func041(port);
}

std::int32_t PortRouter::send(std::int32_t port, std::string_view bytes) {
  return route(port).send(port, bytes);
}

bool PortRouter::keepsTrying(std::int32_t port) {
  return route(port).keepsTrying(port);
}

std::unique_ptr<SerialLibrary> systemSerial() {
  return std::make_unique<PortRouter>(configuredPort, serialDevices(),
                                      std::make_unique<TcpSource>(configuredPort));
}

}  // namespace quorvel
