/*
 * Lists the COM ports of a Windows machine, keeps and restores a port's DCB and timeouts, and
 * hands out the platform's own serial layer. systemPorts reads the COM names from the SERIALCOMM
 * registry key, adds any of COM1 to COM9 that opening shows to be present, then sorts the numbers
 * and removes duplicates. Every port's device is \\.\COMn, and [Portas] plays no part here. Ports
 * are opened with share mode 0, so each probe, keep and restore briefly claims the port, and each
 * fails with access denied while another program holds it.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <algorithm>

#include "platform/system_serial.hpp"
#include "tools/quorvel-scan/ports.hpp"

namespace quorvel::scan {
namespace {

std::wstring wide(const std::string& s) {
  // Widens each byte to one wide character, which carries ASCII device names such as \\.\COM3
  // through unchanged.
  return std::wstring(s.begin(), s.end());
}

HANDLE openPort(const std::string& device) {
  return ::CreateFileW(wide(device).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                       OPEN_EXISTING, 0, nullptr);
}

class DcbKept final : public KeptSettings {
 public:
  DcbKept(std::string device, const DCB& dcb, const COMMTIMEOUTS& timeouts)
      : device_(std::move(device)), dcb_(dcb), timeouts_(timeouts) {}
  void restore() override {
    // Only the first call acts. A port that cannot be opened now keeps whatever settings it has.
    if (done_) return;
    done_ = true;
    const HANDLE h = openPort(device_);
    if (h == INVALID_HANDLE_VALUE) return;
    ::SetCommState(h, &dcb_);
    ::SetCommTimeouts(h, &timeouts_);
    ::CloseHandle(h);
  }

 private:
  std::string device_;
  DCB dcb_;
  COMMTIMEOUTS timeouts_;
  bool done_ = false;
};

// "COM12" -> 12; 0 for anything else.
unsigned comNumber(const std::wstring& name) {
  // Accepts one to three digits after a case-insensitive COM, so COM1 to COM999 are read. "COM"
  // alone, "COM1000" or "COM1a" give 0.
  if (name.size() < 4 || name.size() > 6 || _wcsnicmp(name.c_str(), L"COM", 3) != 0) return 0;
  unsigned n = 0;
  for (std::size_t i = 3; i < name.size(); ++i) {
    if (name[i] < L'0' || name[i] > L'9') return 0;
    n = n * 10 + static_cast<unsigned>(name[i] - L'0');
  }
  return n;
}

}  // namespace

std::string deviceOf(unsigned com, const std::vector<std::pair<unsigned, std::string>>&) {
  return "\\\\.\\COM" + std::to_string(com);
}

std::vector<SystemPort> systemPorts(const std::vector<std::pair<unsigned, std::string>>& portas) {
  std::vector<unsigned> numbers;
  HKEY key = nullptr;
  if (::RegOpenKeyExW(HKEY_LOCAL_MACHINE, L"HARDWARE\\DEVICEMAP\\SERIALCOMM", 0, KEY_READ, &key) ==
      ERROR_SUCCESS) {
    for (DWORD i = 0;; ++i) {
      wchar_t name[256];
      DWORD nameSize = 256;
      wchar_t data[64] = {};
      // One wchar_t is held back so that the zero-filled buffer stays terminated even when the
      // value fills it, since comNumber reads it as a string.
      DWORD dataSize = sizeof data - sizeof(wchar_t);
      DWORD type = 0;
      const LONG r = ::RegEnumValueW(key, i, name, &nameSize, nullptr, &type,
                                     reinterpret_cast<BYTE*>(data), &dataSize);
      if (r == ERROR_NO_MORE_ITEMS) break;
      if (r != ERROR_SUCCESS || type != REG_SZ) continue;
      // The port name is in the value's data, not in its name. Values whose data is not COMn are
      // skipped.
      if (const unsigned n = comNumber(data)) numbers.push_back(n);
    }
    ::RegCloseKey(key);
  }
  // The list can lag behind the ports that exist (Wine fills it when its
  // server starts, and lists none at all in a fresh prefix): COM1 to COM9 that
  // it does not name are tried by opening them. A missing port answers at once.
  for (unsigned n = 1; n <= 9; ++n) {
    if (std::find(numbers.begin(), numbers.end(), n) != numbers.end()) continue;
    const HANDLE h = openPort(deviceOf(n, portas));
    const DWORD e = h == INVALID_HANDLE_VALUE ? ::GetLastError() : 0;
    if (h != INVALID_HANDLE_VALUE) ::CloseHandle(h);
    // Access denied means another program holds the port, so the port exists.
    if (h != INVALID_HANDLE_VALUE || e == ERROR_ACCESS_DENIED) numbers.push_back(n);
  }
  std::sort(numbers.begin(), numbers.end());
  // unique only merges neighbouring equal numbers, which is why the sort comes first.
  numbers.erase(std::unique(numbers.begin(), numbers.end()), numbers.end());
  std::vector<SystemPort> ports;
  for (const unsigned n : numbers) ports.push_back(SystemPort{n, deviceOf(n, portas)});
  return ports;
}

std::unique_ptr<KeptSettings> keepSettings(const std::string& device) {
  const HANDLE h = openPort(device);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  DCB dcb{};
  dcb.DCBlength = sizeof dcb;
  COMMTIMEOUTS timeouts{};
  const bool ok = ::GetCommState(h, &dcb) && ::GetCommTimeouts(h, &timeouts);
  ::CloseHandle(h);
  if (!ok) return nullptr;
  return std::make_unique<DcbKept>(device, dcb, timeouts);
}

std::unique_ptr<SerialLibrary> serialLayer(std::function<std::string(std::int32_t)>) {
  return serialDevices();
}

bool deviceThere(const std::string& device) {
  const HANDLE h = openPort(device);
  if (h != INVALID_HANDLE_VALUE) {
    ::CloseHandle(h);
    return true;
  }
  // A port held by another program also counts as there.
  return ::GetLastError() == ERROR_ACCESS_DENIED;
}

bool deviceGoneNow(const std::string&) {
  return false;
}

}  // namespace quorvel::scan
