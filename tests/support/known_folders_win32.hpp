#pragma once
// The known folders of this process redirected while a KnownFolders lives,
// through the shGetKnownFolderPath entry of the Win32 call table. A folder
// whose path is empty fails as Windows fails a folder it cannot name (E_FAIL);
// any other is answered as given, a relative one too.
#include <filesystem>

#include "profile/file_win32_calls.hpp"
#include "profile/known_folders_win32.hpp"
#include "tests/support/scoped_calls.hpp"

namespace quorvel::test {

class KnownFolders {
 public:
  KnownFolders(const std::filesystem::path& programData, const std::filesystem::path& roaming,
               const std::filesystem::path& local);
  ~KnownFolders();
  KnownFolders(const KnownFolders&) = delete;
  KnownFolders& operator=(const KnownFolders&) = delete;

  void set(KnownFolder folder, const std::filesystem::path& path);

 private:
  ScopedCalls<Win32FileCalls> restore_{win32FileCalls()};
};

}  // namespace quorvel::test
