#pragma once
// The serial ports of this machine as quorvel-scan shows them, and the settings
// of a port kept before the scan and put back after it. One implementation
// per system.
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/serial_library.hpp"

namespace quorvel::scan {

// A port the system offers. `com` is the COM number that reaches it in
// Quorvel (0 when none does yet: on Linux a device that needs a line in
// [Portas]); `device` what it is (a path on Linux, \\.\COMn on Windows).
struct SystemPort {
  unsigned com = 0;
  std::string device;
};

// Linux: /dev/ttyS* that answer as serial ports, /dev/ttyUSB*, /dev/ttyACM*
// and /dev/serial/by-id/*, each with the COM number that [Portas] or the
// /dev/ttyS(n-1) rule gives it. Windows: the COM ports that the system lists.
// `portas` is the section [Portas] of quorvel.ini: (n, value) for each COMn.
std::vector<SystemPort> systemPorts(const std::vector<std::pair<unsigned, std::string>>& portas);

// The device that COMn reaches (Linux: [Portas], else /dev/ttyS(n-1);
// Windows: \\.\COMn).
std::string deviceOf(unsigned com, const std::vector<std::pair<unsigned, std::string>>& portas);

// The line settings a device has, taken when made and put back by restore();
// nothing at all for a device that cannot be opened now (held by another
// program, gone). A device that vanished meanwhile is left alone.
class KeptSettings {
 public:
  virtual ~KeptSettings() = default;
  virtual void restore() = 0;
};
std::unique_ptr<KeptSettings> keepSettings(const std::string& device);

// The system's serial layer (termios, Win32) with the device of each port
// from `devices` (Linux; an empty name falls back to /dev/ttyS(n-1)); Windows
// reaches \\.\COMn whatever `devices` says.
std::unique_ptr<SerialLibrary> serialLayer(std::function<std::string(std::int32_t)> devices);

// Whether the device is there now. Windows opens the port to see.
bool deviceThere(const std::string& device);

// Whether the device is seen gone without touching it, cheap enough for every
// tick of a scan: Linux, its path has gone; Windows, never (opening a port to
// look can block for seconds; deviceThere() tells after the scan).
bool deviceGoneNow(const std::string& device);

}  // namespace quorvel::scan
