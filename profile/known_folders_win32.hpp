#pragma once
// The Windows known folders in which the configuration file is looked for.
// Tests redirect them, or make a lookup fail, through the shGetKnownFolderPath
// entry of win32FileCalls() (file_win32_calls.hpp).
#include <filesystem>

namespace quorvel {

enum class KnownFolder {
  ProgramData,     // %ProgramData%: machine-wide settings
  RoamingAppData,  // %APPDATA%: where version 1.1.0 kept its settings
  LocalAppData,    // %LOCALAPPDATA%: the user's VirtualStore lives here
};

// The folder, or the empty path when Windows cannot say where it is (no user
// profile loaded, a broken registry). Never a relative path: a lookup that
// answers one counts as failed. The environment plays no part.
std::filesystem::path knownFolder(KnownFolder folder);

}  // namespace quorvel
