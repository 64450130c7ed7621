#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "bench/profile/in_place_file.hpp"
#include "profile/profile_system.hpp"
#include "tests/support/scoped_calls.hpp"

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

unsigned long long inode(const std::filesystem::path& file) {
  struct stat st {};
  return ::stat(file.c_str(), &st) == 0 ? static_cast<unsigned long long>(st.st_ino) : 0;
}

}  // namespace

ReplacementRefused::ReplacementRefused(const std::filesystem::path& file) : file_(file) {
  identity_ = inode(file);
  restore_ = std::make_shared<test::ScopedCalls<ProfileSystem>>(profileSystem());
  profileSystem().open = refuseTemporaryFiles;
  active_ = identity_ != 0;
}

bool ReplacementRefused::sameFile() const {
  return inode(file_) == identity_;
}

ReplacementRefused::~ReplacementRefused() = default;

std::unique_ptr<OpenProfile> OpenProfile::open(const std::filesystem::path& file) {
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::unique_ptr<OpenProfile>(new OpenProfile(file, fd));
}

OpenProfile::~OpenProfile() {
  ::close(static_cast<int>(file_));
}

}  // namespace quorvel::bench
