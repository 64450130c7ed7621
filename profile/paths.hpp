#pragma once
// Where Windows-style profile file names land on this system.
#include <filesystem>
#include <string>
#include <string_view>

namespace quorvel {

// The file that writes to `name` reach. Never touches the file system.
// Linux: "quorvel.ini" and any bare name (no '/' or '\\') -> configDirectory()/<name>.
// Any other name: every '\\' becomes '/', and a leading drive letter with its
// colon is dropped: "C:\\Pesagem\\quorvel.txt" -> "/Pesagem/quorvel.txt",
// "\\quorvel.txt" -> "/quorvel.txt". The name is then the system's
// (systemName): "C:\\Balan\xE7a\\quorvel.txt" -> "/Balança/quorvel.txt".
// Windows: a bare name (no '\\', '/' or ':') -> configDirectory()\<name>, or
// the empty path when that folder cannot be found (nothing is then written);
// any other name is a native path (drive or \\server\share), used unchanged.
std::filesystem::path resolveProfileName(std::string_view name);

// The file that reads of `name` reach: resolveProfileName(name), except that on
// Windows a bare name whose machine-wide file does not exist yet is read where
// an earlier version or the Windows profile functions kept it, so that an
// existing workstation's settings carry over until the first write: the first
// that exists of %APPDATA%\Quorvel\<name> (version 1.1.0), the user's
// VirtualStore copy %LOCALAPPDATA%\VirtualStore\<Windows folder>\<name>, and
// <Windows folder>\<name>. A place whose folder cannot be found is skipped;
// when none exists, resolveProfileName(name) (so a read gives the defaults,
// also when that is the empty path).
std::filesystem::path resolveProfileNameForReading(std::string_view name);

// Linux: $XDG_CONFIG_HOME/quorvel when that is an absolute path, else
// $HOME/.config/quorvel (the home folder of the user database when HOME is unset).
// Windows: the machine-wide %ProgramData%\Quorvel, found with the known-folder
// call (the settings describe the machine's scale, not the person logged on);
// the empty path when Windows cannot say where ProgramData is.
std::filesystem::path configDirectory();

// The system's name of a file or device that a setting (Windows-1252, as every
// text inside) names: the hand-off folder, a device of [Portas]. Linux names
// are UTF-8: the setting's characters in UTF-8 ("/srv/Balan\xE7a" ->
// "/srv/Balança"). Windows: the setting itself; its native calls take it as
// Windows-1252 (nativeProfilePath).
std::string systemName(std::string_view setting);

// The path that the bytes of `name` spell, without any resolution: the bytes
// themselves on Linux, Windows-1252 read as such on Windows.
std::filesystem::path nativeProfilePath(std::string_view name);

}  // namespace quorvel
