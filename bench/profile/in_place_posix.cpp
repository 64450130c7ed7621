#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bench/profile/in_place_file.hpp"
#include "profile/profile_system.hpp"

namespace quorvel::bench {
namespace {

// The writer's temporary file is the one file it creates for writing only;
// the writers' lock file (read and write) is still made, as on a workstation
// whose folder let it be made once.
int refuseTemporaryFiles(const char* path, int flags, mode_t mode) {
  if ((flags & O_CREAT) != 0 && (flags & O_ACCMODE) == O_WRONLY) {
    errno = EACCES;
    return -1;
  }
  return realProfileSystem().open(path, flags, mode);
}

class PosixProfile final : public OpenProfile {
 public:
  explicit PosixProfile(int fd) : fd_(fd) {}
  ~PosixProfile() override { ::close(fd_); }
  PosixProfile(const PosixProfile&) = delete;
  PosixProfile& operator=(const PosixProfile&) = delete;

  bool writeAt(std::uint64_t offset, std::string_view bytes) override {
    while (!bytes.empty()) {
      const ssize_t n = ::pwrite(fd_, bytes.data(), bytes.size(), static_cast<off_t>(offset));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      bytes.remove_prefix(static_cast<std::size_t>(n));
      offset += static_cast<std::uint64_t>(n);
    }
    return true;
  }
  bool cutTo(std::uint64_t size) override {
    return ::ftruncate(fd_, static_cast<off_t>(size)) == 0;
  }
  bool flush() override { return ::fdatasync(fd_) == 0; }
  unsigned long lastError() const override { return static_cast<unsigned long>(errno); }
  void setLastError(unsigned long error) override { errno = static_cast<int>(error); }
  unsigned long busyError() const override { return EAGAIN; }
  unsigned long tooLargeError() const override { return EFBIG; }

  bool readAll(std::string& bytes) override {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) return false;
    bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n =
          ::pread(fd_, bytes.data() + got, bytes.size() - got, static_cast<off_t>(got));
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return false;
      got += static_cast<std::size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

unsigned long long inode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

ReplacementRefused::ReplacementRefused(const std::filesystem::path& file) : file_(file) {
  identity_ = inode(file);
  profileSystem().open = refuseTemporaryFiles;
  active_ = identity_ != 0;
}

bool ReplacementRefused::sameFile() const {
  return inode(file_) == identity_;
}

ReplacementRefused::~ReplacementRefused() {
  profileSystem() = realProfileSystem();
}

std::unique_ptr<OpenProfile> OpenProfile::open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<PosixProfile>(fd);
}

}  // namespace quorvel::bench
