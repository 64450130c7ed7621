/*
 * Windows side of the in-place benchmark helpers. ReplacementRefused holds the file open for
 * reading, shared for reading and writing but not for deletion, and records its file index;
 * sameFile reopens the name and compares indexes. OpenProfile opens the file for reading and
 * writing and hands the handle, as a NativeFile, to the in-place adapter; its destructor closes
 * it.
 */
#include <windows.h>

#include "bench/profile/in_place_file.hpp"

namespace quorvel::bench {
namespace {

// The two 32-bit halves make one 64-bit identity; 0 when the information cannot be read.
unsigned long long fileIndex(HANDLE h) {
  BY_HANDLE_FILE_INFORMATION info{};
  if (!::GetFileInformationByHandle(h, &info)) return 0;
  return (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow;
}

}  // namespace

ReplacementRefused::ReplacementRefused(const std::filesystem::path& file) : file_(file) {
  // Shared for reading and writing, not for deletion: the writer can still
  // write the file, but not replace it.
  HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  // On failure active_ stays false and held_ null, so the destructor closes nothing.
  if (h == INVALID_HANDLE_VALUE) return;
  held_ = h;
  identity_ = fileIndex(h);
  active_ = true;
}

bool ReplacementRefused::sameFile() const {
  // It asks for no access, so the held handle's sharing does not refuse it.
  const HANDLE h =
      ::CreateFileW(file_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  // A name that no longer opens counts as a different file.
  if (h == INVALID_HANDLE_VALUE) return false;
  const unsigned long long now = fileIndex(h);
  ::CloseHandle(h);
  return now == identity_;
}

ReplacementRefused::~ReplacementRefused() {
  if (active_) ::CloseHandle(static_cast<HANDLE>(held_));
}

std::unique_ptr<OpenProfile> OpenProfile::open(const std::filesystem::path& file) {
  // It shares deletion too, so this handle alone does not stop the file being replaced.
  const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::unique_ptr<OpenProfile>(new OpenProfile(file, reinterpret_cast<NativeFile>(h)));
}

OpenProfile::~OpenProfile() {
  ::CloseHandle(reinterpret_cast<HANDLE>(file_));
}

}  // namespace quorvel::bench
