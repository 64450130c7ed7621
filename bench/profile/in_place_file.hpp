#pragma once
// What the in-place benchmarks need of this system (in_place_posix.cpp,
// in_place_win32.cpp): a profile file that writeProfileString cannot replace,
// and a profile file open for writeInPlace through the system's own calls.
#include <filesystem>
#include <memory>
#include <string>
#include <system_error>

#include "profile/in_place.hpp"
#include "profile/write_protocol.hpp"

namespace quorvel::bench {

// While it lives, writeProfileString cannot replace `file` and writes it in
// place. Linux: the folder refuses the writer's temporary file (EACCES, through
// the profile layer's system-call table; the benchmarks run as root, whom no
// folder refuses). Windows: a reader holds the file open as the Windows profile
// functions do, without delete sharing. active() is false when that could not
// be arranged.
class ReplacementRefused {
 public:
  explicit ReplacementRefused(const std::filesystem::path& file);
  ~ReplacementRefused();
  ReplacementRefused(const ReplacementRefused&) = delete;
  ReplacementRefused& operator=(const ReplacementRefused&) = delete;
  bool active() const { return active_; }
  // True while the name still leads to the file that was there at the start:
  // every write since went in place.
  bool sameFile() const;

 private:
  std::filesystem::path file_;
  bool active_ = false;
  unsigned long long identity_ = 0;  // inode, or the Windows file index
  void* held_ = nullptr;             // the reader's handle on Windows
  std::shared_ptr<void> restore_;    // the system-call table put back, on Linux
};

// A profile file open for reading and writing, as the profile layer holds it
// during an in-place write, written through the profile layer's own in-place
// adapter. Nothing when it cannot be opened.
class OpenProfile {
 public:
  static std::unique_ptr<OpenProfile> open(const std::filesystem::path& file);
  ~OpenProfile();
  OpenProfile(const OpenProfile&) = delete;
  OpenProfile& operator=(const OpenProfile&) = delete;

  InPlaceFile& inPlace() { return inPlace_; }
  // The whole file from its start; false on an I/O error.
  bool readAll(std::string& bytes) {
    std::error_code ec;
    const auto size = std::filesystem::file_size(path_, ec);
    return readWhole(file_, ec ? 0 : size, bytes);
  }

 private:
  OpenProfile(const std::filesystem::path& path, NativeFile file)
      : path_(path), file_(file), inPlace_(file) {}

  std::filesystem::path path_;
  NativeFile file_;
  WrittenInPlace inPlace_;
};

}  // namespace quorvel::bench
