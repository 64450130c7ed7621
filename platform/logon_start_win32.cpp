#include <windows.h>

#include <utility>

#include "platform/logon_start.hpp"

namespace quorvel {

namespace {

constexpr wchar_t runKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";
constexpr wchar_t valueName[] = L"Quorvel";

std::optional<std::wstring> readRunValue(HKEY root, REGSAM view) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(root, runKey, 0, KEY_QUERY_VALUE | view, &key) != ERROR_SUCCESS)
    return std::nullopt;
  // RegGetValueW terminates the string; asked for REG_SZ, it also takes a
  // REG_EXPAND_SZ and expands it (asked for REG_EXPAND_SZ, it refuses).
  const DWORD types = RRF_RT_REG_SZ;
  std::optional<std::wstring> found;
  DWORD size = 0;
  // A Run command is short; a huge value is not one of ours.
  if (RegGetValueW(key, nullptr, valueName, types, nullptr, nullptr, &size) == ERROR_SUCCESS &&
      size > 0 && size <= 64 * 1024) {
    std::wstring value(size / sizeof(wchar_t), L'\0');
    if (RegGetValueW(key, nullptr, valueName, types, nullptr, value.data(), &size) ==
        ERROR_SUCCESS) {
      value.resize(wcsnlen(value.c_str(), size / sizeof(wchar_t)));
      found = std::move(value);
    }
  }
  RegCloseKey(key);
  return found;
}

class SystemRunEntries final : public RunEntries {
 public:
  std::optional<std::wstring> machineEntry() override {
    return readRunValue(HKEY_LOCAL_MACHINE, KEY_WOW64_64KEY);
  }
  std::optional<std::wstring> userEntry() override { return readRunValue(HKEY_CURRENT_USER, 0); }
  bool removeUserEntry() override {
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, runKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS)
      return false;
    const bool removed = RegDeleteValueW(key, valueName) == ERROR_SUCCESS;
    RegCloseKey(key);
    return removed;
  }
};

}  // namespace

void retireUserLogonStart() {
  SystemRunEntries entries;
  retireUserEntry(entries);
}

}  // namespace quorvel
