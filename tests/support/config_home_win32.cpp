#include "profile/known_folders_win32.hpp"
#include "tests/support/system.hpp"

namespace quorvel::test {

ScopedConfigHome::ScopedConfigHome(const std::filesystem::path& folder) {
  auto old = setKnownFolderLookup([folder](KnownFolder f) {
    return f == KnownFolder::ProgramData      ? folder
           : f == KnownFolder::RoamingAppData ? folder / "Roaming"
                                              : folder / "Local";
  });
  restore_ = [old = std::move(old)] { setKnownFolderLookup(old); };
}

ScopedConfigHome::~ScopedConfigHome() {
  restore_();
}

}  // namespace quorvel::test
