#pragma once
// The serial library on POSIX termios.
//
// COMn (port index n - 1) is the device named by the key "COMn" of the section
// "Portas" of quorvel.ini when that value is not empty, else /dev/ttyS(n-1); the
// name is looked up when the port is claimed.
//
// Func012 claims: opens the device non-blocking and exclusively (flock and
//   TIOCEXCL). 0, else the errno of the failed step: ENOENT for a missing
//   device, EBUSY when this or another process holds the port, ENOTTY for a
//   file that is no terminal, EINVAL for a negative port.
// Func001 sets up the line in raw mode: speed in bits per second (a non-standard
//   speed is set as such), parity 0 none / 1 odd / 2 even, data bits 5 to 8,
//   stop bits 1 or 2. 0, EBADF for a port not claimed, EINVAL for a value out of
//   range or settings the device refuses, else the errno of the failed call. A
//   pseudo-terminal has no framing: its 8-bit read-back is accepted. While the
//   device is gone the settings are kept for its return, and the result is 0.
// Func084, Func062 and Func041 work as BufferedSerial says: a buffer that one
//   read fills, counted without a system call per byte. The window handle is
//   not checked.
// send writes what the device takes at once (the descriptor is non-blocking);
//   the rest is dropped. 0, EBADF for a port not claimed, else the errno of
//   the write; a device that is gone or vanishes meanwhile takes nothing and
//   gives 0, as it reads as nothing waiting.
//
// A device that vanishes while claimed (read error EIO, ENXIO or ENODEV, or a
// hang-up) is opened again by the same path, with the same settings, as
// BufferedSerial says. The open is non-blocking, so it is made on the
// caller's thread and no call waits.
// Not thread-safe: all calls come from one thread.
#include <sys/types.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>

#include "platform/serial_ports.hpp"

struct termios;

namespace quorvel {

// The system calls the layer makes, one entry each, so that tests can fail
// single calls (EINTR, EIO). serialSystem() is the table in use. Each entry
// returns as its POSIX namesake, errno included; now() is the layer's clock.
struct SerialSystem {
  int (*open)(const char* path, int flags);
  int (*close)(int fd);
  ssize_t (*read)(int fd, void* buffer, std::size_t size);
  ssize_t (*write)(int fd, const void* buffer, std::size_t size);
  int (*flock)(int fd, int operation);
  int (*ioctl)(int fd, unsigned long request, void* argument);
  int (*tcgetattr)(int fd, termios* settings);
  int (*tcsetattr)(int fd, const termios* settings);  // TCSANOW
  std::chrono::steady_clock::time_point (*now)();
};
const SerialSystem& realSerialSystem();
SerialSystem& serialSystem();

struct TermiosPort : BufferedPort {
  ~TermiosPort();

  std::string path;
  int fd = -1;  // -1 while the device is gone
};

class TermiosSerial final : public BufferedSerial<TermiosPort> {
 public:
  using DeviceMap = std::function<std::string(int port)>;

  // Devices from the section "Portas" of quorvel.ini.
  TermiosSerial();
  // The device that "COMn" in the section "Portas" of quorvel.ini names for
  // port n - 1, by its system name (systemName: "/dev/serial/by-id/Balan\xE7a"
  // opens "/dev/serial/by-id/Balança"); empty when there is none.
  static std::string configuredDevice(int port);
  // Devices from `devices`; an empty name falls back to /dev/ttyS(port).
  explicit TermiosSerial(DeviceMap devices);

  std::int32_t send(std::int32_t port, std::string_view bytes) override;

 private:
  using Port = TermiosPort;

  std::unique_ptr<Port> claim(std::int32_t port, std::int32_t& error) override;
  bool present(const Port& p) const override { return p.fd >= 0; }
  std::size_t read(Port& p, std::span<unsigned char> room) override;
  std::int32_t apply(Port& p, const LineSettings& settings) override;
  void lookAgain(Port& p) override;
  void lose(Port& p);

  DeviceMap devices_;
};

}  // namespace quorvel
