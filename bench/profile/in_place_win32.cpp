#include <windows.h>

#include "bench/profile/in_place_file.hpp"

namespace quorvel::bench {
namespace {

class Win32Profile final : public OpenProfile {
 public:
  explicit Win32Profile(HANDLE h) : h_(h) {}
  ~Win32Profile() override { ::CloseHandle(h_); }
  Win32Profile(const Win32Profile&) = delete;
  Win32Profile& operator=(const Win32Profile&) = delete;

  bool writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(offset);
      at.OffsetHigh = static_cast<DWORD>(offset >> 32);
      DWORD n = 0;
      const DWORD chunk = bytes.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(bytes.size());
      if (!::WriteFile(h_, bytes.data(), chunk, &n, &at) || n == 0) return false;
      bytes.remove_prefix(n);
      offset += n;
    }
    return true;
  }
  bool cutTo(std::uint64_t size) override {
    FILE_END_OF_FILE_INFO end{};
    end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
    return ::SetFileInformationByHandle(h_, FileEndOfFileInfo, &end, sizeof end) != 0;
  }
  bool flush() override { return ::FlushFileBuffers(h_) != 0; }
  unsigned long lastError() const override { return ::GetLastError(); }
  void setLastError(unsigned long error) override { ::SetLastError(static_cast<DWORD>(error)); }
  unsigned long busyError() const override { return ERROR_RETRY; }
  unsigned long tooLargeError() const override { return ERROR_FILE_TOO_LARGE; }

  bool readAll(std::string& bytes) override {
    LARGE_INTEGER size{};
    if (!::GetFileSizeEx(h_, &size)) return false;
    bytes.resize(static_cast<std::size_t>(size.QuadPart));
    std::size_t got = 0;
    while (got < bytes.size()) {
      OVERLAPPED at{};
      at.Offset = static_cast<DWORD>(got);
      at.OffsetHigh = static_cast<DWORD>(static_cast<std::uint64_t>(got) >> 32);
      DWORD n = 0;
      if (!::ReadFile(h_, bytes.data() + got, static_cast<DWORD>(bytes.size() - got), &n, &at) ||
          n == 0)
        return false;
      got += n;
    }
    return true;
  }

 private:
  HANDLE h_;
};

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
  if (h == INVALID_HANDLE_VALUE) return;
  held_ = h;
  identity_ = fileIndex(h);
  active_ = true;
}

bool ReplacementRefused::sameFile() const {
  const HANDLE h =
      ::CreateFileW(file_.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                    nullptr, OPEN_EXISTING, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  const unsigned long long now = fileIndex(h);
  ::CloseHandle(h);
  return now == identity_;
}

ReplacementRefused::~ReplacementRefused() {
  if (active_) ::CloseHandle(static_cast<HANDLE>(held_));
}

std::unique_ptr<OpenProfile> OpenProfile::open(const std::filesystem::path& file) {
  const HANDLE h = ::CreateFileW(file.c_str(), GENERIC_READ | GENERIC_WRITE,
                                 FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                 OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return nullptr;
  return std::make_unique<Win32Profile>(h);
}

}  // namespace quorvel::bench
