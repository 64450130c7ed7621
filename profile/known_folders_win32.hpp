#pragma once
// The Windows known folders in which the configuration file is looked for, and
// a seam that tests use to redirect them or to make a lookup fail.
#include <filesystem>
#include <functional>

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

// Replaces the lookup (SHGetKnownFolderPath) for this whole process and returns
// the one replaced; an empty function stands for the system's. Not thread-safe:
// for tests, before the folders are used.
using KnownFolderLookup = std::function<std::filesystem::path(KnownFolder)>;
KnownFolderLookup setKnownFolderLookup(KnownFolderLookup lookup);

}  // namespace quorvel
