/*
 * Points the known-folder lookup of the code under test at folders a test chooses. KnownFolders
 * keeps three paths in one process-wide array and installs redirected as win32FileCalls'
 * shGetKnownFolderPath; redirected maps the folder id to its slot and returns a CoTaskMemAlloc
 * copy, as SHGetKnownFolderPath does. ScopedConfigHome builds one KnownFolders with Roaming and
 * Local under the test folder and releases it when it ends.
 */
#include <objbase.h>

#include <array>
#include <cstring>
#include <memory>
#include <string>

#include "tests/support/known_folders_win32.hpp"
#include "tests/support/system.hpp"

namespace quorvel::test {
namespace {

std::array<std::wstring, 3>& answers() {
  static std::array<std::wstring, 3> paths;
  return paths;
}

std::size_t indexOf(KnownFolder folder) {
  return folder == KnownFolder::ProgramData ? 0 : folder == KnownFolder::RoamingAppData ? 1 : 2;
}

// An unknown id gives E_INVALIDARG and an empty slot E_FAIL, both with *out left null.
HRESULT WINAPI redirected(REFKNOWNFOLDERID id, DWORD, HANDLE, PWSTR* out) {
  *out = nullptr;
  std::size_t index = 0;
  if (IsEqualGUID(id, FOLDERID_ProgramData))
    index = indexOf(KnownFolder::ProgramData);
  else if (IsEqualGUID(id, FOLDERID_RoamingAppData))
    index = indexOf(KnownFolder::RoamingAppData);
  else if (IsEqualGUID(id, FOLDERID_LocalAppData))
    index = indexOf(KnownFolder::LocalAppData);
  else
    return E_INVALIDARG;
  const std::wstring& path = answers()[index];
  if (path.empty()) return E_FAIL;
  // Bytes include the terminating null: a 3-character path copies 8.
  const std::size_t bytes = (path.size() + 1) * sizeof(wchar_t);
  *out = static_cast<PWSTR>(CoTaskMemAlloc(bytes));
  if (*out == nullptr) return E_OUTOFMEMORY;
  std::memcpy(*out, path.c_str(), bytes);
  return S_OK;
}

}  // namespace

KnownFolders::KnownFolders(const std::filesystem::path& programData,
                           const std::filesystem::path& roaming,
                           const std::filesystem::path& local) {
  answers() = {programData.native(), roaming.native(), local.native()};
  win32FileCalls().shGetKnownFolderPath = redirected;
}

// Emptying the answers makes every lookup through the hook return E_FAIL.
KnownFolders::~KnownFolders() {
  answers() = {};
}

void KnownFolders::set(KnownFolder folder, const std::filesystem::path& path) {
  answers()[indexOf(folder)] = path.native();
}

ScopedConfigHome::ScopedConfigHome(const std::filesystem::path& folder) {
  // ProgramData is the folder itself; the shared pointer lets restore_ release it.
  auto folders = std::make_shared<KnownFolders>(folder, folder / "Roaming", folder / "Local");
  restore_ = [folders]() mutable { folders.reset(); };
}

ScopedConfigHome::~ScopedConfigHome() {
  restore_();
}

}  // namespace quorvel::test
