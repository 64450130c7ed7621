#include <dirent.h>
#include <limits.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>

#include "profile/in_place.hpp"
#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"
#include "profile/profile_system.hpp"
#include "profile/write_protocol.hpp"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// As many links in a row as the kernel follows.
constexpr int kMaxLinks = 40;

ProfileSystem& sys() {
  return profileSystem();
}

// Each call retried while a signal interrupts it.
template <typename Call>
auto retrying(Call call) {
  decltype(call()) r;
  do r = call();
  while (r < 0 && errno == EINTR);
  return r;
}

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset(int fd = -1) {
    if (fd_ >= 0) {
      const KeptError keep;
      // Linux releases the descriptor even when close reports EINTR: no retry.
      sys().close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  return retrying([&] { return sys().open(path, flags | O_CLOEXEC | O_NOCTTY, mode); });
}

bool flushRetrying(int fd) {
  return retrying([&] { return sys().flush(fd); }) == 0;
}

LockTry tryLockByte(NativeFile fd, bool exclusive) {
  struct flock lock {};
  lock.l_type = exclusive ? F_WRLCK : F_RDLCK;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kWriterLockOffset);
  lock.l_len = 1;
  if (retrying([&] { return sys().lock(static_cast<int>(fd), &lock); }) == 0)
    return LockTry::Locked;
  return errno == EAGAIN || errno == EACCES ? LockTry::Busy : LockTry::Failed;
}

void listFiles(const NativeString& folder, const NativeString& prefix,
               void (*visit)(const NativeString&, void*), void* context) {
  DIR* dir = ::opendir(folder.empty() ? "." : folder.c_str());
  if (dir == nullptr) return;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name.starts_with(prefix)) visit(std::string(name), context);
  }
  ::closedir(dir);
}

const FileOps kOps{
    tryLockByte,
    [](NativeFile fd) { return sys().seek(static_cast<int>(fd), 0, SEEK_SET) == 0; },
    [](NativeFile fd, char* buffer, std::size_t size) -> std::int64_t {
      return retrying([&] { return sys().read(static_cast<int>(fd), buffer, size); });
    },
    [](NativeFile fd, std::string_view bytes) -> std::int64_t {
      return retrying(
          [&] { return sys().write(static_cast<int>(fd), bytes.data(), bytes.size()); });
    },
    [](NativeFile fd, std::uint64_t offset, std::string_view bytes) -> std::int64_t {
      return retrying([&] {
        return sys().pwrite(static_cast<int>(fd), bytes.data(), bytes.size(),
                            static_cast<off_t>(offset));
      });
    },
    [](NativeFile fd, std::uint64_t length) {
      return retrying([&] {
               return sys().truncate(static_cast<int>(fd), static_cast<off_t>(length));
             }) == 0;
    },
    [](NativeFile fd) { return flushRetrying(static_cast<int>(fd)); },
    // Linux releases the descriptor even when close reports EINTR.
    [](NativeFile fd) { return sys().close(static_cast<int>(fd)) == 0 || errno == EINTR; },
    [](const NativeString& path) { return sys().unlink(path.c_str()) == 0; },
    [](NativeFile fd) {
      struct stat st {};
      if (sys().fstat(static_cast<int>(fd), &st) != 0) return std::string();
      return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
    },
    listFiles,
    [](const NativeString& path) {
      struct stat st {};
      return sys().lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
             sys().unlink(path.c_str()) == 0;
    },
    [] { return static_cast<unsigned long>(::getpid()); },
    [] { return static_cast<unsigned long>(errno); },
    [](unsigned long error) { errno = static_cast<int>(error); },
    EAGAIN,
    EFBIG,
    ETIMEDOUT,
    EIO,
    EINVAL,
    EIO,
    [](unsigned long error) { return static_cast<int>(error); },
};

struct Target {
  std::string path;
  std::string folder;  // with a trailing '/' when not empty
  std::string name;
  const char* folderName() const { return folder.empty() ? "." : folder.c_str(); }
};

Target splitPath(std::string path) {
  Target t;
  const auto slash = path.rfind('/');
  t.folder = slash == std::string::npos ? std::string{} : path.substr(0, slash + 1);
  t.name = slash == std::string::npos ? path : path.substr(slash + 1);
  t.path = std::move(path);
  return t;
}

std::string identityOf(const struct stat& st) {
  return std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
}

bool sameFile(const struct stat& a, const struct stat& b) {
  return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The kernel's protected_symlinks rule, applied whatever the system's setting.
bool plantedLink(const Target& link, const struct stat& linkStat) {
  struct stat folder {};
  if (sys().stat(link.folderName(), &folder) != 0) return true;
  const bool openToAll = (folder.st_mode & (S_ISVTX | S_IWOTH)) == (S_ISVTX | S_IWOTH);
  const LinkOwner owner = linkStat.st_uid == ::geteuid()     ? LinkOwner::Writer
                          : linkStat.st_uid == folder.st_uid ? LinkOwner::FolderOwner
                                                             : LinkOwner::Other;
  return !followsLink(openToAll, owner);
}

// The file that a write of `given` changes: a link is written through to its
// target, link by link, each judged by plantedLink (EACCES). A link that leads
// nowhere fails with ENOENT, since no new file can take its place without
// replacing the link. The writer opens the result with O_NOFOLLOW, so a link
// planted there later is caught (ELOOP) and judged on the next attempt.
bool resolveTarget(const std::string& given, Target& t) {
  std::string path = given;
  for (int hop = 0; hop <= kMaxLinks; ++hop) {
    struct stat st {};
    if (sys().lstat(path.c_str(), &st) != 0) {
      if (errno != ENOENT || hop > 0) return false;
    } else if (S_ISLNK(st.st_mode)) {
      const Target link = splitPath(path);
      if (plantedLink(link, st)) {
        errno = EACCES;
        return false;
      }
      char buffer[PATH_MAX];
      const ssize_t n = ::readlink(path.c_str(), buffer, sizeof buffer);
      if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buffer) {
        if (n >= 0) errno = ENAMETOOLONG;
        return false;
      }
      // A link replaced while it was read is judged again.
      struct stat again {};
      if (sys().lstat(path.c_str(), &again) != 0 || !sameFile(st, again)) continue;
      const std::string_view to(buffer, static_cast<std::size_t>(n));
      path = to.front() == '/' ? std::string(to) : link.folder + std::string(to);
      continue;
    }
    t = splitPath(path);
    if (t.name.empty() || t.name == "." || t.name == "..") {
      errno = EISDIR;
      return false;
    }
    return true;
  }
  errno = ELOOP;
  return false;
}

std::string temporaryStem(const std::string& name) {
  return quorvel::temporaryStem(name, name);
}

// A new file in the target's folder, for writing only, made with `mode`.
bool makeTemporary(TemporaryFile& temp, const Target& t, mode_t mode) {
  return temp.create(t.folder + temporaryStem(t.name), [&](const std::string& name, NativeFile& f) {
    const int fd = openRetrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
    f = fd;
    if (fd >= 0) return TemporaryFile::Made::Yes;
    return errno == EEXIST ? TemporaryFile::Made::Again : TemporaryFile::Made::No;
  });
}

// The writers' lock file beside the profile file (see profile_file.hpp).
class WritersLock {
 public:
  // Opens the lock file, making it when it is missing. False only for a
  // failure that ends the write (a missing folder); a lock file that cannot be
  // made or opened leaves valid() false, and the lock on the profile file is
  // then the only one.
  bool open(const Target& t, const struct stat* profile) {
    const std::string name = lockFileName(t.folder, t.name);
    constexpr int kFlags = O_NOFOLLOW | O_NONBLOCK;
    for (int i = 0; i < 10; ++i) {
      int fd = openRetrying(name.c_str(), O_RDWR | kFlags);
      shared_ = false;
      if (fd < 0 && (errno == EACCES || errno == EPERM || errno == EROFS)) {
        fd = openRetrying(name.c_str(), O_RDONLY | kFlags);
        shared_ = true;
      }
      if (fd >= 0) {
        fd_.reset(fd);
        struct stat st {};
        if (sys().fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) fd_.reset();
        return true;
      }
      if (errno == ENAMETOOLONG) {
        missing_ = true;  // no writer can make it
        return true;
      }
      if (errno != ENOENT) return true;  // a link planted there, no access: passed over
      fd = openRetrying(name.c_str(), O_RDWR | O_CREAT | O_EXCL | kFlags, 0666);
      if (fd >= 0) {
        fd_.reset(fd);
        shared_ = false;
        grantWriters(t, profile);
        return true;
      }
      if (errno == ENOENT) return false;  // the folder is missing
      if (errno != EEXIST) {
        missing_ = true;  // this user may not make it here
        return true;
      }
    }
    return true;
  }
  bool valid() const { return fd_.valid(); }
  bool shared() const { return shared_; }
  // No lock file, and this writer could not make one.
  bool missing() const { return missing_; }
  // The writer holds the lock alone: exclusively, or on the profile file
  // (`fileLocked`) where there is no lock file.
  bool alone(bool fileLocked) const { return valid() ? !shared_ : missing_ && fileLocked; }
  bool lock(Clock::time_point deadline) { return lockWritersByte(fd_.get(), !shared_, deadline); }

 private:
  // Read and write for everyone who may write the profile file: its group,
  // and each class of its mode that may write it; everyone where the folder
  // lets everyone replace the file. A file made before the profile file takes
  // the mode new files get there, as the profile file will.
  void grantWriters(const Target& t, const struct stat* profile) {
    const KeptError keep;
    struct stat folder {};
    const bool everyone = sys().stat(t.folderName(), &folder) == 0 && (folder.st_mode & S_IWOTH);
    mode_t mode = 0;
    if (everyone) {
      mode = 0666;
    } else if (profile != nullptr) {
      mode = 0600;
      for (const unsigned shift : {3u, 0u}) {
        const mode_t bits = (profile->st_mode >> shift) & 07u;
        const mode_t granted = (bits & 02u) != 0 ? 06u : (bits & 04u) != 0 ? 04u : 0u;
        mode |= granted << shift;
      }
      (void)sys().fchown(fd_.get(), static_cast<uid_t>(-1), profile->st_gid);
    } else {
      return;
    }
    (void)sys().fchmod(fd_.get(), mode);
  }

  Fd fd_;
  bool shared_ = false;
  bool missing_ = false;
};

// One write, by the protocol of write_protocol.hpp, on this system.
class PosixWrite final : public SystemWrite {
 public:
  explicit PosixWrite(std::string given) : given_(std::move(given)) {}

  void resolve() override {
    if (!resolveTarget(given_, t_)) failWithLastError();
  }
  std::string fileKey() const override { return t_.path; }

  Opened open(Clock::time_point deadline) override {
    // Each attempt starts from the name again: a link may have changed.
    if (attempts_++ > 0) resolve();
    file_.reset();
    locks_.reset();
    locks_.emplace();
    file_.reset(openRetrying(t_.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK));
    if (!file_.valid() && errno != ENOENT) {
      if (errno == ELOOP) return Opened::Retry;
      failWithLastError();
    }
    if (file_.valid()) {
      if (sys().fstat(file_.get(), &opened_) != 0) failWithLastError();
      if (!S_ISREG(opened_.st_mode)) failWith(EINVAL);
    }
    if (!locks_->open(t_, file_.valid() ? &opened_ : nullptr)) failWithLastError();
    if (locks_->valid() && !locks_->lock(deadline)) failWithLastError();
    if (!file_.valid()) return Opened::Missing;
    if (!lockWritersByte(file_.get(), true, deadline)) failWithLastError();

    // Another writer may have replaced the file between the open and the
    // lock, and a writer of the other system may have made the lock file
    // since this one looked: either way the locks held guard the wrong thing.
    struct stat named {};
    if (sys().lstat(t_.path.c_str(), &named) != 0) {
      if (errno == ENOENT) return Opened::Retry;
      failWithLastError();
    }
    if (!sameFile(opened_, named)) return Opened::Retry;
    if (locks_->missing()) {
      struct stat lockFile {};
      if (sys().lstat(lockFileName(t_.folder, t_.name).c_str(), &lockFile) == 0)
        return Opened::Retry;
    }
    if (static_cast<std::uint64_t>(opened_.st_size) > kMaxProfileBytes) failWith(EFBIG);
    return Opened::Locked;
  }

  bool alone() const override { return locks_->alone(file_.valid()); }
  const NativeString& path() const override { return t_.path; }
  const NativeString& folder() const override { return t_.folder; }
  NativeString temporaryStem() const override { return quorvel::temporaryStem(t_.name, t_.name); }
  NativeFile file() const override { return file_.get(); }
  std::uint64_t size() const override { return static_cast<std::uint64_t>(opened_.st_size); }
  std::string identity() const override { return identityOf(opened_); }
  bool inPlaceOnly() override { return false; }
  NativeFile inPlaceFile(Clock::time_point, bool& reopened) override {
    reopened = false;
    return file_.get();
  }

  // No file yet: the new one appears whole, and only if no other writer created
  // the file meanwhile (then the caller starts over and edits that one).
  Placed create(std::string_view content) override {
    TemporaryFile temp;
    if (!makeTemporary(temp, t_, 0666) || !temp.finish(content)) failWithLastError();
    if (sys().renameNoReplace(temp.path().c_str(), t_.path.c_str()) == 0) {
      temp.placed();
      return Placed::Yes;
    }
    if (errno == EEXIST) return Placed::Exists;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) failWithLastError();
    // Some shared file systems have no exclusive rename; a hard link is just as exclusive.
    if (sys().link(temp.path().c_str(), t_.path.c_str()) == 0) return Placed::Yes;
    if (errno == EEXIST) return Placed::Exists;
    failWithLastError();
  }

  // The new content in a new file renamed over the old one; Refused where the
  // folder does not let this user do so, or the new file would take
  // someone's access away.
  Placed replace(std::string_view content) override {
    if (stickyForMe(opened_)) return Placed::Refused;
    TemporaryFile temp;
    if (!makeTemporary(temp, t_, 0600)) {
      if (errno == EACCES || errno == EPERM) return Placed::Refused;
      failWithLastError();
    }
    const int fd = static_cast<int>(temp.file());
    if (!keepsEveryonesAccess(fd, opened_)) return Placed::Refused;
    if (sys().fchmod(fd, opened_.st_mode & 07777) != 0) failWithLastError();
    if (!temp.finish(content)) failWithLastError();
    if (sys().rename(temp.path().c_str(), t_.path.c_str()) != 0) {
      if (errno == EPERM || errno == EACCES) return Placed::Refused;
      failWithLastError();
    }
    temp.placed();
    return Placed::Yes;
  }

 private:
  // A sticky folder (as /tmp) lets only a file's owner, or the folder's, replace it.
  bool stickyForMe(const struct stat& file) const {
    const uid_t me = ::geteuid();
    if (me == 0 || file.st_uid == me) return false;
    struct stat folder {};
    return sys().stat(t_.folderName(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
           folder.st_uid != me;
  }

  // Gives the new file the old one's group (root gives the owner too: the
  // owner goes first, because a change of owner clears the set-id bits that
  // the mode then puts back), and tells whether, with the old file's mode,
  // every user keeps what they could do. A group this writer cannot give
  // matters only where it grants other rights than everyone has; the owner
  // that the writer replaces keeps its rights where the group or everyone
  // grants them.
  static bool keepsEveryonesAccess(int fd, const struct stat& old) {
    const uid_t me = ::geteuid();
    const bool root = me == 0;
    bool groupKept = sys().fchown(fd, root ? old.st_uid : static_cast<uid_t>(-1), old.st_gid) == 0;
    const bool ownerKept = old.st_uid == me || (root && groupKept);
    if (!groupKept) {
      struct stat now {};
      groupKept = sys().fstat(fd, &now) == 0 && now.st_gid == old.st_gid;
    }
    const mode_t owner = (old.st_mode >> 6) & 07;
    const mode_t group = (old.st_mode >> 3) & 07;
    const mode_t others = old.st_mode & 07;
    if (!groupKept && group != others) return false;
    return ownerKept || (owner & ~(groupKept ? group | others : others)) == 0;
  }

  std::string given_;
  Target t_;
  int attempts_ = 0;
  Fd file_;
  struct stat opened_ {};
  std::optional<WritersLock> locks_;
};

}  // namespace

const FileOps& fileOps() {
  return kOps;
}

std::optional<std::string> readProfileBytes(const std::filesystem::path& file) {
  const std::string& path = file.native();
  if (path.empty() || path.find('\0') != std::string::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  // Non-blocking so that a FIFO under this name cannot hang the caller.
  Fd fd(openRetrying(path.c_str(), O_RDONLY | O_NONBLOCK));
  if (!fd.valid()) return std::nullopt;
  struct stat st {};
  if (sys().fstat(fd.get(), &st) != 0) return std::nullopt;
  if (!S_ISREG(st.st_mode)) {
    errno = S_ISDIR(st.st_mode) ? EISDIR : EINVAL;
    return std::nullopt;
  }
  std::string bytes;
  if (!readWhole(fd.get(), static_cast<std::size_t>(st.st_size), bytes)) return std::nullopt;
  return bytes;
}

WriteResult tidyProfileFile(const std::filesystem::path& file) {
  PosixWrite write(file.native());
  return runWrite(write, file.native(), std::nullopt, {}, {});
}

WriteResult recodeProfileFile(const std::filesystem::path& file, Recode recode) {
  PosixWrite write(file.native());
  return runWrite(write, file.native(), std::nullopt, {}, {}, recode);
}

WriteResult writeProfileValue(std::string_view section, std::string_view key,
                              std::string_view value, const std::filesystem::path& file) {
  PosixWrite write(file.native());
  return runWrite(write, file.native(), section, key, value);
}

std::uint32_t steadyClockTag() {
  // The steady clock counts from the boot: the kernel's boot id names it.
  static const std::uint32_t tag = [] {
    std::string text(256, '\0');
    if (gethostname(text.data(), text.size() - 1) != 0) text.clear();
    text.resize(text.find('\0') == std::string::npos ? text.size() : text.find('\0'));
    if (std::FILE* f = std::fopen("/proc/sys/kernel/random/boot_id", "re")) {
      char id[64] = {};
      if (std::fgets(id, sizeof id, f) != nullptr) text += id;
      std::fclose(f);
    }
    return clockTagOf(text);
  }();
  return tag;
}

WriteResult writeProfileValues(std::string_view section, std::span<const ProfileEntry> entries,
                               const std::filesystem::path& file, ProfileWriteError* failure) {
  PosixWrite write(file.native());
  return runWriteEntries(write, file.native(), section, entries, nullptr, failure);
}

}  // namespace quorvel
