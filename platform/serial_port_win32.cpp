#include "platform/serial_port_win32.hpp"

#include <algorithm>
#include <utility>

#include "platform/detached.hpp"
#include "platform/system_serial.hpp"

namespace quorvel {

namespace {

// Never a multiple of 65536, so the low 16 bits stay nonzero while bytes wait.
constexpr std::size_t kMostReported = 0xFFFF;

// Windows serial drivers admit one handle at a time, whatever the share mode
// says; Wine maps a port to a Unix device that admits any number. A named
// mutex per port keeps two programs apart there too.
std::wstring claimName(std::int32_t port) {
  return L"Global\\Quorvel.COM" + std::to_wstring(static_cast<long long>(port) + 1);
}

const Win32SerialSystem kReal{
    [](const std::wstring& name) {
      return ::CreateFileW(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, 0,
                           nullptr);
    },
    ::CloseHandle,
    [](HANDLE handle, void* buffer, DWORD size, DWORD* got) {
      return ::ReadFile(handle, buffer, size, got, nullptr);
    },
    [](HANDLE handle, const void* buffer, DWORD size, DWORD* put) {
      return ::WriteFile(handle, buffer, size, put, nullptr);
    },
    ::ClearCommError,
    ::GetCommState,
    ::SetCommState,
    ::SetCommTimeouts,
    ::SetupComm,
    std::chrono::steady_clock::now,
    runDetached,
};

Win32SerialSystem active = kReal;

}  // namespace

const Win32SerialSystem& realWin32SerialSystem() {
  return kReal;
}
Win32SerialSystem& win32SerialSystem() {
  return active;
}

namespace {

DWORD openDevice(const Win32SerialSystem& sys, const std::wstring& name, HANDLE& handle) {
  const HANDLE h = sys.open(name);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  // The driver's default input queue can be a few kilobytes: too little for a
  // window that may not get to the port for a while. A driver that keeps its
  // own size still works, so a refusal is no failure.
  sys.setQueues(h, Win32Serial::kDriverInputQueue, 4096);
  // Reads return at once with what has arrived, also before the line is set up.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.WriteTotalTimeoutConstant = Win32Serial::kWriteTimeoutMs;
  if (!sys.setTimeouts(h, &timeouts)) {
    const DWORD e = ::GetLastError();
    sys.close(h);
    return e;
  }
  handle = h;
  return 0;
}

DWORD setUp(const Win32SerialSystem& sys, HANDLE handle, const LineSettings& s) {
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  if (!sys.getState(handle, &dcb)) return ::GetLastError();
  dcb.BaudRate = static_cast<DWORD>(s.speed);
  dcb.ByteSize = static_cast<BYTE>(s.dataBits);
  static constexpr BYTE kParities[] = {NOPARITY, ODDPARITY, EVENPARITY};
  dcb.Parity = kParities[s.parity];
  dcb.StopBits = s.stopBits == 2 ? TWOSTOPBITS : ONESTOPBIT;
  dcb.fBinary = TRUE;
  dcb.fParity = s.parity != 0;
  dcb.fOutxCtsFlow = FALSE;
  dcb.fOutxDsrFlow = FALSE;
  dcb.fDtrControl = DTR_CONTROL_ENABLE;
  dcb.fRtsControl = RTS_CONTROL_ENABLE;
  dcb.fDsrSensitivity = FALSE;
  dcb.fOutX = FALSE;
  dcb.fInX = FALSE;
  dcb.fErrorChar = FALSE;
  dcb.fNull = FALSE;  // a NUL byte is data like any other
  // Otherwise a framing or overrun error would stop every read until cleared.
  dcb.fAbortOnError = FALSE;
  // The driver's answer decides; what it reports back afterwards does not, since
  // a line without framing (a pseudo-terminal under Wine) keeps 8 bits.
  if (sys.setState(handle, &dcb)) return 0;
  const DWORD refused = ::GetLastError();
  if (refused != ERROR_INVALID_PARAMETER) return refused;
  // Wine sets the line control with tcsetattr, which glibc fails when no part of
  // the change took. A pseudo-terminal keeps 8 bits without parity, so once a
  // process has set it up, the same 7-bit settings change nothing and are
  // refused. That line already holds the speed and stop bits asked: passing
  // through the other stop bits gives each set-up a change that takes, as the
  // first one had. A driver that cannot frame the line refuses that pass too.
  DCB back{};
  back.DCBlength = sizeof back;
  if (!sys.getState(handle, &back) || back.BaudRate != dcb.BaudRate ||
      back.StopBits != dcb.StopBits || (back.ByteSize == dcb.ByteSize && back.Parity == dcb.Parity))
    return refused;
  DCB detour = dcb;
  detour.StopBits = dcb.StopBits == ONESTOPBIT ? TWOSTOPBITS : ONESTOPBIT;
  if (!sys.setState(handle, &detour) || !sys.setState(handle, &dcb)) return refused;
  return 0;
}

}  // namespace

Win32Port::~Win32Port() {
  const Win32SerialSystem& sys = win32SerialSystem();
  if (pending)
    if (const auto opened = pending->abandon(); opened && opened->handle != INVALID_HANDLE_VALUE)
      sys.close(opened->handle);
  if (handle != INVALID_HANDLE_VALUE) sys.close(handle);
  if (claim) ::CloseHandle(claim);
}

std::unique_ptr<SerialLibrary> serialDevices() {
  return std::make_unique<Win32Serial>();
}

Win32Serial::Win32Serial()
    : BufferedSerial({ERROR_INVALID_HANDLE, ERROR_ACCESS_DENIED, ERROR_INVALID_PARAMETER}) {}

std::wstring Win32Serial::deviceName(std::int32_t port) {
  return L"\\\\.\\COM" + std::to_wstring(static_cast<long long>(port) + 1);
}

std::unique_ptr<Win32Serial::Port> Win32Serial::claim(std::int32_t port, std::int32_t& error) {
  auto p = std::make_unique<Port>();
  p->name = deviceName(port);
  ::SetLastError(0);
  p->claim = ::CreateMutexW(nullptr, FALSE, claimName(port).c_str());
  if (!p->claim) {
    error = static_cast<std::int32_t>(::GetLastError());
    return nullptr;
  }
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    error = ERROR_ACCESS_DENIED;
    return nullptr;
  }
  if (const DWORD e = openDevice(win32SerialSystem(), p->name, p->handle)) {
    error = static_cast<std::int32_t>(e);
    return nullptr;
  }
  return p;
}

std::int32_t Win32Serial::apply(Port& p, const LineSettings& settings) {
  return static_cast<std::int32_t>(setUp(win32SerialSystem(), p.handle, settings));
}

void Win32Serial::lose(Port& p) {
  win32SerialSystem().close(p.handle);
  p.handle = INVALID_HANDLE_VALUE;
  p.reopening.lost(win32SerialSystem().now());
}

void Win32Serial::lookAgain(Port& p) {
  if (!p.pending) {
    if (!p.reopening.due(win32SerialSystem().now())) return;
    auto attempt = std::make_shared<Opening<Win32Opened>>();
    p.pending = attempt;
    // The thread works on copies of all it needs, the table of calls included.
    const Win32SerialSystem& calls = win32SerialSystem();
    calls.background([sys = calls, attempt, name = p.name, settings = p.settings] {
      Win32Opened opened{INVALID_HANDLE_VALUE, settings};
      if (openDevice(sys, name, opened.handle) == 0 && settings &&
          setUp(sys, opened.handle, *settings) != 0) {
        sys.close(opened.handle);
        opened.handle = INVALID_HANDLE_VALUE;
      }
      if (!attempt->finish(opened) && opened.handle != INVALID_HANDLE_VALUE)
        sys.close(opened.handle);
    });
  }
  collect(p);
}

void Win32Serial::collect(Port& p) {
  const auto opened = p.pending->take();
  if (!opened) return;
  p.pending.reset();
  HANDLE h = opened->handle;
  // Settings given while the open ran are the ones that count.
  if (h != INVALID_HANDLE_VALUE && p.settings && opened->applied != p.settings &&
      setUp(win32SerialSystem(), h, *p.settings) != 0) {
    win32SerialSystem().close(h);
    h = INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) {
    p.reopening.failed(win32SerialSystem().now());
    return;
  }
  p.handle = h;
}

std::size_t Win32Serial::read(Port& p, std::span<unsigned char> room) {
  DWORD got = 0;
  if (!win32SerialSystem().read(p.handle, room.data(), static_cast<DWORD>(room.size()), &got)) {
    lose(p);
    return 0;
  }
  return got;
}

std::int32_t Win32Serial::count(Port& p) {
  std::size_t queued = 0;
  if (present(p)) {
    DWORD errors = 0;
    COMSTAT status{};
    // A pulled adapter fails here; under Wine so does a pseudo-terminal whose
    // other side has gone, while its reads still answer "nothing".
    if (win32SerialSystem().clearError(p.handle, &errors, &status))
      queued = status.cbInQue;
    else
      lose(p);
  }
  // Under Wine a pseudo-terminal reports and hands over a few kilobytes at a
  // time: read until nothing more comes or the buffer is full, so that the
  // count covers what the device holds and not only its first slice.
  if (queued > 0) queued -= std::min(queued, topUp(p));
  return static_cast<std::int32_t>(std::min(p.bytes.waiting() + queued, kMostReported));
}

std::int32_t Win32Serial::send(std::int32_t port, std::string_view bytes) {
  Port* p = claimed(port);
  if (!p) return ERROR_INVALID_HANDLE;
  if (p->handle == INVALID_HANDLE_VALUE || bytes.empty()) return 0;
  DWORD put = 0;
  if (win32SerialSystem().write(p->handle, bytes.data(), static_cast<DWORD>(bytes.size()), &put))
    return 0;
  const DWORD e = ::GetLastError();
  return e == ERROR_TIMEOUT || e == ERROR_SEM_TIMEOUT ? 0 : static_cast<std::int32_t>(e);
}

}  // namespace quorvel
