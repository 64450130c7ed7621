#include <shlobj.h>
#include <windows.h>

#include <string>
#include <utility>

#include "profile/file_win32_calls.hpp"
#include "profile/known_folders_win32.hpp"
#include "profile/paths.hpp"

namespace quorvel {
namespace {

bool isBareName(std::string_view name) {
  return name.find_first_of("\\/:") == std::string_view::npos;
}

// A drive path (C:\...) or a UNC path (\\server\share, \\?\...).
bool isAbsolute(const std::wstring& path) {
  return (path.size() >= 3 && path[1] == L':' && (path[2] == L'\\' || path[2] == L'/')) ||
         (path.size() >= 2 && (path[0] == L'\\' || path[0] == L'/') &&
          (path[1] == L'\\' || path[1] == L'/'));
}

std::filesystem::path systemKnownFolder(KnownFolder folder) {
  const KNOWNFOLDERID& id = folder == KnownFolder::ProgramData      ? FOLDERID_ProgramData
                            : folder == KnownFolder::RoamingAppData ? FOLDERID_RoamingAppData
                                                                    : FOLDERID_LocalAppData;
  PWSTR path = nullptr;
  std::filesystem::path result;
  if (SUCCEEDED(win32FileCalls().shGetKnownFolderPath(id, KF_FLAG_DEFAULT, nullptr, &path)) &&
      path != nullptr)
    result = std::filesystem::path(std::wstring(path));
  CoTaskMemFree(path);
  return result;
}

std::wstring windowsFolder() {
  wchar_t buffer[MAX_PATH];
  const UINT n = win32FileCalls().getWindowsDirectory(buffer, MAX_PATH);
  return n > 0 && n < MAX_PATH ? std::wstring(buffer, n) : std::wstring();
}

bool isFile(const std::filesystem::path& p) {
  if (p.empty()) return false;
  const DWORD attributes = win32FileCalls().getFileAttributes(p.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

// `folder`\`file`, or the empty path when the folder is unknown.
std::filesystem::path within(const std::filesystem::path& folder,
                             const std::filesystem::path& file) {
  return folder.empty() ? std::filesystem::path() : folder / file;
}

}  // namespace

std::filesystem::path knownFolder(KnownFolder folder) {
  std::filesystem::path p = systemKnownFolder(folder);
  // A relative answer would land wherever the process happens to start (System32
  // for a start at logon): no place at all is better.
  if (!isAbsolute(p.native())) return {};
  return p;
}

std::string systemName(std::string_view setting) {
  return std::string(setting);
}

std::filesystem::path nativeProfilePath(std::string_view name) {
  // Windows-1252 whatever the system's code page: the names in profile files
  // and in the configuration are those bytes.
  std::wstring wide;
  if (!name.empty()) {
    const int n =
        MultiByteToWideChar(1252, 0, name.data(), static_cast<int>(name.size()), nullptr, 0);
    wide.resize(static_cast<std::size_t>(n));
    MultiByteToWideChar(1252, 0, name.data(), static_cast<int>(name.size()), wide.data(), n);
  }
  return std::filesystem::path(std::move(wide));
}

std::filesystem::path configDirectory() {
  return within(knownFolder(KnownFolder::ProgramData), L"Quorvel");
}

std::filesystem::path resolveProfileName(std::string_view name) {
  if (isBareName(name)) return within(configDirectory(), nativeProfilePath(name));
  return nativeProfilePath(name);
}

std::filesystem::path resolveProfileNameForReading(std::string_view name) {
  std::filesystem::path own = resolveProfileName(name);
  if (!isBareName(name) || isFile(own)) return own;
  const std::filesystem::path file = nativeProfilePath(name);
  // Version 1.1.0 kept the settings per user, in the roaming profile.
  std::filesystem::path roaming =
      within(within(knownFolder(KnownFolder::RoamingAppData), L"Quorvel"), file);
  if (isFile(roaming)) return roaming;
  // Where the Windows profile functions keep a bare name: the Windows folder,
  // or, for a program without the right to write there, the user's virtualised
  // copy of that folder (the Windows folder without its drive, under VirtualStore).
  const std::wstring windows = windowsFolder();
  if (windows.size() > 3 && windows[1] == L':') {
    std::filesystem::path virtualised =
        within(knownFolder(KnownFolder::LocalAppData),
               std::filesystem::path(L"VirtualStore") / windows.substr(3) / file);
    if (isFile(virtualised)) return virtualised;
  }
  std::filesystem::path shared = within(windows, file);
  if (isFile(shared)) return shared;
  return own;
}

}  // namespace quorvel
