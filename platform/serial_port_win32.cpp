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

}  // namespace

namespace {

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

std::unique_ptr<SerialLibrary> serialDevices() {
  return std::make_unique<Win32Serial>();
}

Win32Serial::Win32Serial() = default;

Win32Serial::~Win32Serial() {
  for (auto& [index, p] : ports_) release(*p);
}

std::wstring Win32Serial::deviceName(std::int32_t port) {
  return L"\\\\.\\COM" + std::to_wstring(static_cast<long long>(port) + 1);
}

Win32Serial::Port* Win32Serial::claimed(std::int32_t port) {
  const auto it = ports_.find(port);
  return it == ports_.end() ? nullptr : it->second.get();
}

DWORD Win32Serial::openDevice(const Win32SerialSystem& sys, const std::wstring& name,
                              HANDLE& handle) {
  const HANDLE h = sys.open(name);
  if (h == INVALID_HANDLE_VALUE) return ::GetLastError();
  // The driver's default input queue can be a few kilobytes: too little for a
  // window that may not get to the port for a while. A driver that keeps its
  // own size still works, so a refusal is no failure.
  sys.setQueues(h, kDriverInputQueue, 4096);
  // Reads return at once with what has arrived, also before the line is set up.
  COMMTIMEOUTS timeouts{};
  timeouts.ReadIntervalTimeout = MAXDWORD;
  timeouts.WriteTotalTimeoutConstant = kWriteTimeoutMs;
  if (!sys.setTimeouts(h, &timeouts)) {
    const DWORD e = ::GetLastError();
    sys.close(h);
    return e;
  }
  handle = h;
  return 0;
}

DWORD Win32Serial::apply(const Win32SerialSystem& sys, HANDLE handle, const Settings& s) {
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

void Win32Serial::release(Port& p) {
  if (p.pending) {
    const std::lock_guard<std::mutex> hold(p.pending->lock);
    p.pending->abandoned = true;
    if (p.pending->handle != INVALID_HANDLE_VALUE) win32SerialSystem().close(p.pending->handle);
    p.pending->handle = INVALID_HANDLE_VALUE;
  }
  p.pending.reset();
  if (p.handle != INVALID_HANDLE_VALUE) win32SerialSystem().close(p.handle);
  p.handle = INVALID_HANDLE_VALUE;
  if (p.claim) ::CloseHandle(p.claim);
  p.claim = nullptr;
}

std::int32_t Win32Serial::Func012(std::int32_t port, std::int32_t window) {
  if (port < 0) return ERROR_INVALID_PARAMETER;
  if (claimed(port)) return ERROR_ACCESS_DENIED;
  auto p = std::make_unique<Port>();
  p->name = deviceName(port);
  p->window = window;
  ::SetLastError(0);
  p->claim = ::CreateMutexW(nullptr, FALSE, claimName(port).c_str());
  if (!p->claim) return static_cast<std::int32_t>(::GetLastError());
  if (::GetLastError() == ERROR_ALREADY_EXISTS) {
    release(*p);
    return ERROR_ACCESS_DENIED;
  }
  if (const DWORD e = openDevice(win32SerialSystem(), p->name, p->handle)) {
    release(*p);
    return static_cast<std::int32_t>(e);
  }
  ports_.emplace(port, std::move(p));
  return 0;
}

std::int32_t Win32Serial::Func001(std::int32_t port, std::int32_t speed, std::int32_t parity,
                                  std::int32_t dataBits, std::int32_t stopBits) {
  Port* p = claimed(port);
  if (!p) return ERROR_INVALID_HANDLE;
  if (speed <= 0 || parity < 0 || parity > 2 || dataBits < 5 || dataBits > 8 || stopBits < 1 ||
      stopBits > 2)
    return ERROR_INVALID_PARAMETER;
  const Settings s{speed, parity, dataBits, stopBits};
  // A device that is gone gets these settings when it comes back.
  if (p->handle != INVALID_HANDLE_VALUE)
    if (const DWORD e = apply(win32SerialSystem(), p->handle, s))
      return static_cast<std::int32_t>(e);
  p->settings = s;
  return 0;
}

std::int32_t Win32Serial::Func084(std::int32_t port, std::int32_t) {
  const auto it = ports_.find(port);
  if (it == ports_.end()) return 0;
  release(*it->second);
  ports_.erase(it);
  return 0;
}

void Win32Serial::lose(Port& p) {
  win32SerialSystem().close(p.handle);
  p.handle = INVALID_HANDLE_VALUE;
  p.reopening.lost(win32SerialSystem().now());
}

void Win32Serial::reopen(Port& p) {
  if (!p.pending) {
    if (!p.reopening.due(win32SerialSystem().now())) return;
    auto attempt = std::make_shared<Reopening>();
    p.pending = attempt;
    // The thread works on copies of all it needs, the table of calls included.
    const Win32SerialSystem& calls = win32SerialSystem();
    calls.background([sys = calls, attempt, name = p.name, settings = p.settings] {
      HANDLE h = INVALID_HANDLE_VALUE;
      if (openDevice(sys, name, h) == 0 && settings && apply(sys, h, *settings) != 0) {
        sys.close(h);
        h = INVALID_HANDLE_VALUE;
      }
      const std::lock_guard<std::mutex> hold(attempt->lock);
      attempt->done = true;
      if (attempt->abandoned) {
        if (h != INVALID_HANDLE_VALUE) sys.close(h);
        return;
      }
      attempt->handle = h;
      attempt->applied = settings;
    });
  }
  collect(p);
}

void Win32Serial::collect(Port& p) {
  HANDLE h = INVALID_HANDLE_VALUE;
  std::optional<Settings> applied;
  {
    const std::lock_guard<std::mutex> hold(p.pending->lock);
    if (!p.pending->done) return;
    h = std::exchange(p.pending->handle, INVALID_HANDLE_VALUE);
    applied = p.pending->applied;
  }
  p.pending.reset();
  // Settings given while the open ran are the ones that count.
  if (h != INVALID_HANDLE_VALUE && p.settings && applied != p.settings &&
      apply(win32SerialSystem(), h, *p.settings) != 0) {
    win32SerialSystem().close(h);
    h = INVALID_HANDLE_VALUE;
  }
  if (h == INVALID_HANDLE_VALUE) {
    p.reopening.failed(win32SerialSystem().now());
    return;
  }
  p.handle = h;
}

std::size_t Win32Serial::fill(Port& p) {
  if (p.handle == INVALID_HANDLE_VALUE) return 0;
  if (p.head == p.tail) {
    p.head = p.tail = 0;
  } else if (p.head > 0) {
    std::copy(p.buffer.begin() + static_cast<std::ptrdiff_t>(p.head),
              p.buffer.begin() + static_cast<std::ptrdiff_t>(p.tail), p.buffer.begin());
    p.tail -= p.head;
    p.head = 0;
  }
  const std::size_t room = p.buffer.size() - p.tail;
  if (room == 0) return 0;
  DWORD got = 0;
  if (!win32SerialSystem().read(p.handle, p.buffer.data() + p.tail, static_cast<DWORD>(room),
                                &got)) {
    lose(p);
    return 0;
  }
  const std::size_t taken = std::min<std::size_t>(got, room);
  p.tail += taken;
  return taken;
}

std::int32_t Win32Serial::Func062(std::int32_t port) {
  Port* p = claimed(port);
  if (!p) return 0;
  if (p->handle == INVALID_HANDLE_VALUE) reopen(*p);
  std::size_t queued = 0;
  if (p->handle != INVALID_HANDLE_VALUE) {
    DWORD errors = 0;
    COMSTAT status{};
    // A pulled adapter fails here; under Wine so does a pseudo-terminal whose
    // other side has gone, while its reads still answer "nothing".
    if (win32SerialSystem().clearError(p->handle, &errors, &status))
      queued = status.cbInQue;
    else
      lose(*p);
  }
  // Under Wine a pseudo-terminal reports and hands over a few kilobytes at a
  // time: read until nothing more comes or the buffer is full, so that the
  // count covers what the device holds and not only its first slice.
  if (queued > 0)
    for (std::size_t got; (got = fill(*p)) > 0;) queued -= std::min(queued, got);
  return static_cast<std::int32_t>(std::min(p->tail - p->head + queued, kMostReported));
}

std::int32_t Win32Serial::Func041(std::int32_t port) {
  Port* p = claimed(port);
  if (!p) return -1;
  if (p->head == p->tail && fill(*p) == 0) return -1;
  return p->buffer[p->head++];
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
