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
#include <thread>
#include <utility>

#include "profile/in_place.hpp"
#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"
#include "profile/profile_system.hpp"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;

// A writer that keeps finding the file replaced under it gives up eventually.
constexpr int kMaxAttempts = 100;
// As many links in a row as the kernel follows.
constexpr int kMaxLinks = 40;

ProfileSystem& sys() {
  return profileSystem();
}

// Keeps errno of the failure across the clean-up calls that follow it.
class ErrnoKeeper {
 public:
  ErrnoKeeper() : saved_(errno) {}
  ~ErrnoKeeper() { errno = saved_; }
  ErrnoKeeper(const ErrnoKeeper&) = delete;
  ErrnoKeeper& operator=(const ErrnoKeeper&) = delete;

 private:
  int saved_;
};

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
      ErrnoKeeper keep;
      // Linux releases the descriptor even when close reports EINTR: no retry.
      sys().close(fd_);
    }
    fd_ = fd;
  }

 private:
  int fd_;
};

int openRetrying(const char* path, int flags, mode_t mode = 0) {
  int fd;
  do fd = sys().open(path, flags | O_CLOEXEC | O_NOCTTY, mode);
  while (fd < 0 && errno == EINTR);
  return fd;
}

// The whole file from the start; a file that holds more than kMaxProfileBytes
// (it may grow while it is read) fails with EFBIG, never comes back cut short.
bool readWhole(int fd, std::size_t sizeHint, std::string& out) {
  out.clear();
  out.resize(std::min(sizeHint, kMaxProfileBytes) + 1);
  std::size_t have = 0;
  for (;;) {
    if (have == out.size()) {
      if (have > kMaxProfileBytes) {
        errno = EFBIG;
        return false;
      }
      out.resize(std::min(out.size() * 2, kMaxProfileBytes + 1));
    }
    const ssize_t n = sys().read(fd, out.data() + have, out.size() - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      out.resize(have);
      return true;
    }
    have += static_cast<std::size_t>(n);
  }
}

// Calls `once` with what is left until every byte is taken: a short write goes
// on from where it stopped, EINTR is tried again, and a write that takes
// nothing fails with EIO instead of looping.
template <typename WriteOnce>
bool writeEvery(std::string_view bytes, WriteOnce once) {
  while (!bytes.empty()) {
    const ssize_t n = once(bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (n == 0) {
      errno = EIO;
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

bool writeAll(int fd, std::string_view bytes) {
  return writeEvery(
      bytes, [&](std::string_view rest) { return sys().write(fd, rest.data(), rest.size()); });
}

bool writeAllAt(int fd, std::string_view bytes, off_t offset) {
  return writeEvery(bytes, [&](std::string_view rest) {
    const ssize_t n = sys().pwrite(fd, rest.data(), rest.size(), offset);
    if (n > 0) offset += n;
    return n;
  });
}

bool flushRetrying(int fd) {
  int r;
  do r = sys().flush(fd);
  while (r != 0 && errno == EINTR);
  return r == 0;
}

bool cutTo(int fd, std::size_t length) {
  int r;
  do r = sys().truncate(fd, static_cast<off_t>(length));
  while (r != 0 && errno == EINTR);
  return r == 0;
}

// The locked profile file, for a write in place, as the Windows profile
// functions always write, where replacing is refused.
class PosixInPlaceFile final : public InPlaceFile {
 public:
  PosixInPlaceFile(int fd, const struct stat& st)
      : fd_(fd), identity_(std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino)) {}
  bool writeAt(std::uint64_t offset, std::string_view bytes) override {
    return writeAllAt(fd_, bytes, static_cast<off_t>(offset));
  }
  bool cutTo(std::uint64_t size) override { return quorvel::cutTo(fd_, size); }
  bool flush() override { return flushRetrying(fd_); }
  unsigned long lastError() const override { return static_cast<unsigned long>(errno); }
  void setLastError(unsigned long error) override { errno = static_cast<int>(error); }
  unsigned long busyError() const override { return EAGAIN; }
  unsigned long tooLargeError() const override { return EFBIG; }
  std::string identity() const override { return identity_; }

 private:
  int fd_;
  std::string identity_;
};

// Locks the writers' byte without waiting, again and again until `deadline`
// (then ETIMEDOUT). Never the content: a file server makes byte-range locks
// mandatory for its Windows clients, whose reads of locked bytes would fail.
bool lockWritersByte(int fd, short type, Clock::time_point deadline) {
  struct flock lock {};
  lock.l_type = type;
  lock.l_whence = SEEK_SET;
  lock.l_start = static_cast<off_t>(kWriterLockOffset);
  lock.l_len = 1;
  for (;;) {
    if (sys().lock(fd, &lock) == 0) return true;
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EACCES) return false;
    if (Clock::now() >= deadline) {
      errno = ETIMEDOUT;
      return false;
    }
    // As often as the Windows writers look, so that neither system's writers
    // crowd the other's out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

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

// Removes the temporary files of `t` that writers which died left behind.
// Called only by a writer that holds the lock alone: writers make temporary
// files only under the lock, so each one found then is a dead writer's, on
// whichever host it ran. Files of other targets and other names stay.
void removeDeadWritersFiles(const Target& t) {
  if (!sweepDue(t.path)) return;
  ErrnoKeeper keep;
  DIR* dir = ::opendir(t.folderName());
  if (dir == nullptr) return;
  const std::string stem = temporaryStem(t.name) + ".";
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(stem) || !isTemporarySuffix(name.substr(stem.size()))) continue;
    const std::string path = t.folder + std::string(name);
    struct stat st {};
    if (sys().lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) sys().unlink(path.c_str());
  }
  ::closedir(dir);
}

// A new file in the target's folder under a name that no one else uses;
// removed unless it is put in place.
class TempFile {
 public:
  TempFile() = default;
  ~TempFile() { remove(); }
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  bool create(const Target& t, mode_t mode) {
    static std::atomic<unsigned> counter{0};
    const std::string stem = t.folder + temporaryStem(t.name) + ".";
    for (int i = 0; i < 100; ++i) {
      const auto stamp = static_cast<unsigned long long>(Clock::now().time_since_epoch().count());
      std::string candidate = stem + std::to_string(::getpid()) + "." + std::to_string(++counter) +
                              "." + std::to_string(stamp % 100000);
      const int fd = openRetrying(candidate.c_str(), O_WRONLY | O_CREAT | O_EXCL, mode);
      if (fd >= 0) {
        fd_.reset(fd);
        path_ = std::move(candidate);
        return true;
      }
      if (errno != EEXIST) return false;
    }
    return false;
  }
  void remove() {
    if (!path_.empty()) {
      ErrnoKeeper keep;
      fd_.reset();
      sys().unlink(path_.c_str());
      path_.clear();
    }
  }
  int fd() const { return fd_.get(); }
  const std::string& path() const { return path_; }
  // The content is complete and on the disk before the file takes the
  // target's name: after a power cut the name holds the old bytes or the new
  // ones, never an empty file. Network file systems may report a failed
  // write only at the flush or when the descriptor is closed.
  bool finish() {
    if (!flushRetrying(fd_.get())) return false;
    return sys().close(fd_.release()) == 0 || errno == EINTR;
  }
  void placed() { path_.clear(); }

 private:
  Fd fd_;
  std::string path_;
};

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
  // The writer holds the lock alone: exclusively, or on the profile file where
  // there is no lock file.
  bool alone() const { return valid() ? !shared_ : missing_; }
  bool lock(Clock::time_point deadline) {
    return lockWritersByte(fd_.get(), shared_ ? F_RDLCK : F_WRLCK, deadline);
  }

 private:
  // Read and write for everyone who may write the profile file: its group,
  // and each class of its mode that may write it; everyone where the folder
  // lets everyone replace the file. A file made before the profile file takes
  // the mode new files get there, as the profile file will.
  void grantWriters(const Target& t, const struct stat* profile) {
    ErrnoKeeper keep;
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

enum class Step { Done, Retry };

class Writer {
 public:
  Writer(const Target& t, Clock::time_point deadline) : t_(t), deadline_(deadline) {}

  // Only the old copies of writes in place that are due: no value changes.
  void tidyOnly() { tidyOnly_ = true; }

  Step run(std::string_view section, std::string_view key, std::string_view value,
           WriteResult& result) {
    result = WriteResult::Failed;
    Fd file(openRetrying(t_.path.c_str(), O_RDWR | O_NOFOLLOW | O_NONBLOCK));
    if (!file.valid() && errno != ENOENT) return errno == ELOOP ? Step::Retry : Step::Done;
    struct stat opened {};
    if (file.valid()) {
      if (sys().fstat(file.get(), &opened) != 0) return Step::Done;
      if (!S_ISREG(opened.st_mode)) {
        errno = EINVAL;
        return Step::Done;
      }
    }
    if (!locks_.open(t_, file.valid() ? &opened : nullptr)) return Step::Done;
    if (locks_.valid() && !locks_.lock(deadline_)) return Step::Done;
    if (!file.valid()) {
      if (tidyOnly_) {
        result = WriteResult::Unchanged;
        return Step::Done;
      }
      const auto content = editProfile({}, section, key, value);
      return content ? createNew(*content, result) : Step::Done;
    }
    if (!lockWritersByte(file.get(), F_WRLCK, deadline_)) return Step::Done;

    // Another writer may have replaced the file between the open and the
    // lock, and a writer of the other system may have made the lock file
    // since this one looked: either way the locks held guard the wrong thing.
    struct stat named {};
    if (sys().lstat(t_.path.c_str(), &named) != 0)
      return errno == ENOENT ? Step::Retry : Step::Done;
    if (!sameFile(opened, named)) return Step::Retry;
    if (locks_.missing()) {
      struct stat lockFile {};
      if (sys().lstat(lockFileName(t_.folder, t_.name).c_str(), &lockFile) == 0) return Step::Retry;
    }
    if (static_cast<std::uint64_t>(opened.st_size) > kMaxProfileBytes) {
      errno = EFBIG;
      return Step::Done;
    }
    if (locks_.alone()) removeDeadWritersFiles(t_);

    std::string old;
    if (!readWhole(file.get(), static_cast<std::size_t>(opened.st_size), old)) return Step::Done;
    if (tidyOnly_) {
      PosixInPlaceFile inPlace(file.get(), opened);
      result = tidyInPlace(inPlace, old, t_.path, inPlaceClock()());
      return Step::Done;
    }
    const auto content = editProfile(old, section, key, value);
    if (!content) {
      result = WriteResult::Unchanged;
      return Step::Done;
    }
    if (content->size() > kMaxProfileBytes) {
      errno = EFBIG;
      return Step::Done;
    }
    bool denied = false;
    if (replace(opened, tidyForReplacement(*content, t_.path, inPlaceClock()()), denied)) {
      result = WriteResult::Written;
    } else if (denied) {
      PosixInPlaceFile inPlace(file.get(), opened);
      result = writeInPlace(inPlace, old, section, key, value, t_.path, inPlaceClock()());
    }
    return Step::Done;  // closing the descriptors releases the locks
  }

 private:
  // No file yet: the new one appears whole, and only if no other writer created
  // the file meanwhile (then the caller starts over and edits that one).
  Step createNew(std::string_view content, WriteResult& result) {
    TempFile temp;
    if (!temp.create(t_, 0666) || !writeAll(temp.fd(), content) || !temp.finish())
      return Step::Done;
    if (sys().renameNoReplace(temp.path().c_str(), t_.path.c_str()) == 0) {
      temp.placed();
      result = WriteResult::Written;
      return Step::Done;
    }
    if (errno == EEXIST) return Step::Retry;
    if (errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) return Step::Done;
    // Some shared file systems have no exclusive rename; a hard link is just as exclusive.
    if (sys().link(temp.path().c_str(), t_.path.c_str()) == 0) {
      result = WriteResult::Written;
      return Step::Done;
    }
    return errno == EEXIST ? Step::Retry : Step::Done;
  }

  // A sticky folder (as /tmp) lets only a file's owner, or the folder's, replace it.
  bool stickyForMe(const struct stat& file) const {
    const uid_t me = ::geteuid();
    if (me == 0 || file.st_uid == me) return false;
    struct stat folder {};
    return sys().stat(t_.folderName(), &folder) == 0 && (folder.st_mode & S_ISVTX) != 0 &&
           folder.st_uid != me;
  }

  // The new content in a new file renamed over the old one. `denied` tells
  // that the folder does not let this user do so, or that the new file would
  // take someone's access away: then the caller writes in place, and errno is
  // not a failure yet.
  bool replace(const struct stat& old, std::string_view content, bool& denied) {
    denied = false;
    if (stickyForMe(old)) {
      denied = true;
      return false;
    }
    TempFile temp;
    if (!temp.create(t_, 0600)) {
      denied = errno == EACCES || errno == EPERM;
      return false;
    }
    if (!keepsEveryonesAccess(temp.fd(), old)) {
      denied = true;
      return false;
    }
    if (sys().fchmod(temp.fd(), old.st_mode & 07777) != 0) return false;
    if (!writeAll(temp.fd(), content) || !temp.finish()) return false;
    if (sys().rename(temp.path().c_str(), t_.path.c_str()) != 0) {
      denied = errno == EPERM || errno == EACCES;
      return false;
    }
    temp.placed();
    return true;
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

  const Target& t_;
  const Clock::time_point deadline_;
  WritersLock locks_;
  bool tidyOnly_ = false;
};

}  // namespace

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
  if (static_cast<std::uint64_t>(st.st_size) > kMaxProfileBytes) {
    errno = EFBIG;
    return std::nullopt;
  }
  std::string bytes;
  if (!readWhole(fd.get(), static_cast<std::size_t>(st.st_size), bytes)) return std::nullopt;
  return bytes;
}

WriteResult tidyProfileFile(const std::filesystem::path& file) {
  const std::string& given = file.native();
  if (given.empty() || given.find('\0') != std::string::npos) {
    errno = EINVAL;
    return WriteResult::Failed;
  }
  if (!inPlaceTidyDueAnywhere(inPlaceClock()())) return WriteResult::Unchanged;
  Target target;
  if (!resolveTarget(given, target)) return WriteResult::Failed;
  if (!inPlaceTidyDue(target.path, inPlaceClock()())) return WriteResult::Unchanged;
  const auto deadline = Clock::now() + kWriterLockWait;
  WriteResult result = WriteResult::Failed;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    if (attempt > 0 && !resolveTarget(given, target)) return WriteResult::Failed;
    Writer writer(target, deadline);
    writer.tidyOnly();
    if (writer.run({}, {}, {}, result) == Step::Done) return result;
  }
  errno = EAGAIN;
  return WriteResult::Failed;
}

WriteResult writeProfileValue(std::string_view section, std::string_view key,
                              std::string_view value, const std::filesystem::path& file) {
  const std::string& given = file.native();
  if (given.empty() || given.find('\0') != std::string::npos) {
    errno = EINVAL;
    return WriteResult::Failed;
  }
  const auto deadline = Clock::now() + kWriterLockWait;
  WriteResult result = WriteResult::Failed;
  for (int attempt = 0; attempt < kMaxAttempts; ++attempt) {
    Target target;
    if (!resolveTarget(given, target)) return WriteResult::Failed;
    if (Writer(target, deadline).run(section, key, value, result) == Step::Done) return result;
  }
  errno = EAGAIN;
  return WriteResult::Failed;
}

}  // namespace quorvel
