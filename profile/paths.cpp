/*
 * Linux side of the profile paths: the settings folder comes from XDG_CONFIG_HOME, HOME or the
 * user database, and Windows-style names become POSIX paths in UTF-8, with slashes for backslashes
 * and no drive prefix.
 */
#include "profile/paths.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <string>

#include "capture/state/cp1252.hpp"

namespace quorvel {

std::filesystem::path configDirectory() {
  // The XDG rules ignore a relative value.
  const char* xdg = std::getenv("XDG_CONFIG_HOME");
  if (xdg != nullptr && xdg[0] == '/') return std::filesystem::path(xdg) / "quorvel";
  std::string home;
  if (const char* h = std::getenv("HOME"); h != nullptr && h[0] != '\0') {
    home = h;
  } else {
    // A failed lookup, or a record that does not fit the 4096-byte buffer, leaves home empty.
    struct passwd pw {};
    struct passwd* found = nullptr;
    char buffer[4096];
    if (::getpwuid_r(::geteuid(), &pw, buffer, sizeof buffer, &found) == 0 && found != nullptr &&
        found->pw_dir != nullptr)
      home = found->pw_dir;
  }
  // An empty home falls back to the root, giving /.config/quorvel.
  return std::filesystem::path(home.empty() ? "/" : home) / ".config" / "quorvel";
}

std::string systemName(std::string_view setting) {
  return cp1252::toUtf8(setting);
}

std::filesystem::path resolveProfileName(std::string_view name) {
  if (name.find_first_of("/\\") == std::string_view::npos)
    return configDirectory() / systemName(name);
  // UTF-8 never holds the byte 0x5C inside a multibyte character, so converting first keeps the
  // backslash swap below exact.
  std::string path = systemName(name);
  for (char& c : path)
    if (c == '\\') c = '/';
  if (path.size() >= 2 && path[1] == ':' && std::isalpha(static_cast<unsigned char>(path[0])))
    path.erase(0, 2);
  return path;
}

std::filesystem::path resolveProfileNameForReading(std::string_view name) {
  return resolveProfileName(name);
}

std::filesystem::path nativeProfilePath(std::string_view name) {
  return std::filesystem::path(name);
}

}  // namespace quorvel
