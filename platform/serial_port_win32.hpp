#pragma once
// The serial library on the Win32 communications API.
//
// COMn (port index n - 1) is the device \\.\COMn.
//
// Func012 claims: opens the device for this process alone, with a driver input
//   queue of 64 KiB asked for (a driver that keeps its own size is used as it
//   is), on the caller's thread: the one open that may block. 0, else the
//   GetLastError value of the failed step: ERROR_FILE_NOT_FOUND for a port the
//   machine does not have, ERROR_ACCESS_DENIED when this or another program
//   holds it, ERROR_INVALID_PARAMETER for a negative port.
// Func001 sets up the line: speed in bits per second, parity 0 none / 1 odd /
//   2 even, data bits 5 to 8, stop bits 1 or 2; binary, no flow control, DTR
//   and RTS raised. 0, ERROR_INVALID_HANDLE for a port not claimed,
//   ERROR_INVALID_PARAMETER for a value out of range, else the GetLastError of
//   the failed call (the driver refusing the settings). A device that accepts
//   the settings and reports back others (a pseudo-terminal keeps 8 bits) is
//   taken as set up. A line that refuses them with ERROR_INVALID_PARAMETER while
//   it holds all but their framing (under Wine, a pseudo-terminal that was set
//   up before) is set up again through the other stop bits; a refusal of that
//   too is returned. While the device is gone the settings are kept for its
//   return, and the result is 0.
// Func084 and Func041 work as BufferedSerial says; the window handle is not
//   checked. Func062 counts the bytes waiting, in the layer's buffer and in the
//   driver's queue (ClearCommError); when the driver holds any, it first tops
//   the buffer up. At most 65535, so its low 16 bits are 0 only when none wait.
// send writes with WriteFile, bounded by a write timeout of kWriteTimeoutMs
//   in all (a driver takes a few request bytes at once; the bound holds for a
//   line that stalls); what is not taken by then is dropped. 0,
//   ERROR_INVALID_HANDLE for a port not claimed, else the GetLastError of a
//   failed write other than the timeout; a device that is gone takes nothing
//   and gives 0.
//
// A device that vanishes while claimed (a USB adapter pulled out: ClearCommError
// or ReadFile fails) is looked for again by the same name, and set up with the
// same settings, as BufferedSerial says. Opening some virtual ports
// (Bluetooth) blocks for seconds, so these opens run off the caller's thread:
// Func062 starts one (at most one per port at a time) through
// the table's background() and takes its handle at a later call; no call
// ever waits for it. The layer's state is touched only by the caller's thread;
// the opening thread works on its own copy of the name and settings and hands
// back one handle under a lock. A port released meanwhile leaves that thread to
// close what it opened.
// Not thread-safe: all calls come from one thread.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#ifndef WIN32_LEAN_AND_MEAN
#define WIN32_LEAN_AND_MEAN
#endif
#include <windows.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "platform/serial_ports.hpp"

namespace quorvel {

// The system calls the layer makes, one entry each, so that tests can fail
// single calls. win32SerialSystem() is the table in use. Each entry returns as
// its Win32 namesake, the last-error value included; now() is the layer's
// clock, and background() runs a job on a thread of its own, detached (inline
// when no thread can be made).
struct Win32SerialSystem {
  HANDLE (*open)(const std::wstring& name);  // CreateFileW, exclusive
  BOOL (*close)(HANDLE handle);
  BOOL (*read)(HANDLE handle, void* buffer, DWORD size, DWORD* got);
  BOOL (*write)(HANDLE handle, const void* buffer, DWORD size, DWORD* put);
  BOOL (*clearError)(HANDLE handle, DWORD* errors, COMSTAT* status);  // ClearCommError
  BOOL (*getState)(HANDLE handle, DCB* dcb);
  BOOL (*setState)(HANDLE handle, DCB* dcb);
  BOOL (*setTimeouts)(HANDLE handle, COMMTIMEOUTS* timeouts);
  BOOL (*setQueues)(HANDLE handle, DWORD input, DWORD output);  // SetupComm
  std::chrono::steady_clock::time_point (*now)();
  void (*background)(std::function<void()> job);
};
const Win32SerialSystem& realWin32SerialSystem();
Win32SerialSystem& win32SerialSystem();

// The answer of one open off the caller's thread.
struct Win32Opened {
  HANDLE handle = INVALID_HANDLE_VALUE;
  std::optional<LineSettings> applied;
};

struct Win32Port : BufferedPort {
  ~Win32Port();

  std::wstring name;
  HANDLE handle = INVALID_HANDLE_VALUE;  // INVALID_HANDLE_VALUE while the device is gone
  HANDLE claim = nullptr;                // the named mutex that marks the port as taken
  std::shared_ptr<Opening<Win32Opened>> pending;
};

class Win32Serial final : public BufferedSerial<Win32Port> {
 public:
  Win32Serial();

  // \\.\COMn for port index n - 1.
  static std::wstring deviceName(std::int32_t port);

  std::int32_t send(std::int32_t port, std::string_view bytes) override;

  static constexpr DWORD kDriverInputQueue = 64 * 1024;
  static constexpr DWORD kWriteTimeoutMs = 5;

 private:
  using Port = Win32Port;

  std::unique_ptr<Port> claim(std::int32_t port, std::int32_t& error) override;
  bool present(const Port& p) const override { return p.handle != INVALID_HANDLE_VALUE; }
  std::size_t read(Port& p, std::span<unsigned char> room) override;
  std::int32_t apply(Port& p, const LineSettings& settings) override;
  void lookAgain(Port& p) override;
  std::int32_t count(Port& p) override;
  void collect(Port& p);
  void lose(Port& p);
};

}  // namespace quorvel
