// Writes that cannot be carried out: the old file stays as it was and no
// temporary file is left. Failures of single system calls are injected through
// the profile system table.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <ctime>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profile/in_place.hpp"
#include "profile/ini.hpp"
#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"
#include "profile/profile_system.hpp"
#include "tests/profile/waiting_writes.hpp"
#include "tests/support/profile_fixtures.hpp"
#include "tests/support/scoped_calls.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::kStart;
using test::readFile;
using test::TempDir;
using test::writeFile;

struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0);
  return st;
}

// The writers' lock file of `file`, which every writer makes and none removes.
std::string lockName(const std::string& file) {
  return "." + file + ".lock";
}
std::set<std::string> withLock(const std::string& file) {
  return {file, lockName(file)};
}
// What a folder holds besides the writers' lock files.
std::set<std::string> namesButLocks(const std::filesystem::path& folder) {
  std::set<std::string> names = test::fileNames(folder);
  std::erase_if(names,
                [](const std::string& n) { return n.starts_with(".") && n.ends_with(".lock"); });
  return names;
}

TEST(WriteFailure, MissingFolderCreatesNothing) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "v", dir / "none" / "p.ini"), WriteResult::Failed);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(test::fileNames(dir.path()).empty());
}

TEST(WriteFailure, SameValueKeepsTimeStampAndInode) {
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, kStart);
  const timespec old[2] = {{978307200, 0}, {978307200, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
  ::chmod(file.c_str(), 0640);
  const struct stat before = statOf(file);

  EXPECT_EQ(writeProfileString("s", "K", "1", file), WriteResult::Unchanged);
  const struct stat same = statOf(file);
  EXPECT_EQ(same.st_ino, before.st_ino);
  EXPECT_EQ(same.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(same.st_mtim.tv_nsec, before.st_mtim.tv_nsec);

  // A change replaces the file and keeps its permission bits.
  EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
  const struct stat after = statOf(file);
  EXPECT_NE(after.st_ino, before.st_ino);
  EXPECT_EQ(after.st_mode & 07777, 0640u);
  EXPECT_EQ(test::fileNames(dir.path()), withLock("p.ini"));
}

// A file over 16 MiB is no profile file of ours: it is neither read (not even
// its first part, which could end in the middle of a value) nor written, and
// no write makes a file grow past that size.
TEST(WriteFailure, SixteenMegabytesAtMost) {
  struct Case {
    const char* name;
    std::size_t size;  // of the file, whose last entry is the section's
    const char* value;
    WriteResult expected;
    const char* read;  // what a read gives afterwards
  };
  constexpr std::size_t kLimit = kMaxProfileBytes;
  const std::string entry = "[S]\r\nk=123456789012345678\r\n";
  const Case cases[] = {
      {"AtTheLimit", kLimit, "2", WriteResult::Written, "2"},
      {"ValueCutByTheLimit", kLimit + 10, "2", WriteResult::Failed, "d"},
      {"ResultOverTheLimit", kLimit, "123456789012345678901", WriteResult::Failed,
       "123456789012345678"},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const auto file = dir / "big.ini";
    const std::string big = "; " + std::string(c.size - entry.size() - 4, 'x') + "\r\n" + entry;
    ASSERT_EQ(big.size(), c.size);
    writeFile(file, big);
    errno = 0;
    EXPECT_EQ(writeProfileString("S", "k", c.value, file), c.expected) << c.name;
    if (c.expected == WriteResult::Failed) {
      EXPECT_EQ(errno, EFBIG) << c.name;
      EXPECT_EQ(std::filesystem::file_size(file), big.size()) << c.name;
    }
    const ProfileRead read = readProfileStringChecked("S", "k", "d", file);
    EXPECT_EQ(read.value, c.read) << c.name;
    EXPECT_EQ(read.error, std::string_view(c.read) == "d" ? EFBIG : 0) << c.name;
    EXPECT_EQ(test::fileNames(dir.path()), withLock("big.ini")) << c.name;
  }
}

TEST(WriteFailure, NonRegularFilesAreNeitherReadNorWritten) {
  TempDir dir;
  const auto fifo = dir / "fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
  EXPECT_EQ(readProfileString("S", "k", "d", fifo), "d");  // and does not hang
  EXPECT_EQ(writeProfileString("S", "k", "v", fifo), WriteResult::Failed);
  EXPECT_EQ(readProfileString("S", "k", "d", dir.path()), "d");
  EXPECT_EQ(writeProfileString("S", "k", "v", dir.path()), WriteResult::Failed);
  EXPECT_EQ(test::fileNames(dir.path()), std::set<std::string>{"fifo"});
}

TEST(WriteFailure, LinkStaysALink) {
  TempDir dir;
  const auto target = dir / "real.ini";
  const auto link = dir / "link.ini";
  writeFile(target, kStart);
  std::filesystem::create_symlink(target, link);
  EXPECT_EQ(writeProfileString("S", "k", "2", link), WriteResult::Written);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(readFile(target), "; keep\r\n[S]\r\nk=2\r\n");
}

TEST(WriteFailure, LinkLeadingNowhereFailsAtOnce) {
  const test::ScopedCalls restore(profileSystem());
  TempDir dir;
  const auto link = dir / "link.ini";
  std::filesystem::create_symlink(dir / "gone" / "real.ini", link);
  static int attempts = 0;
  attempts = 0;
  profileSystem().open = [](const char* p, int f, mode_t m) {
    ++attempts;
    return realProfileSystem().open(p, f, m);
  };
  errno = 0;
  const WriteResult result = writeProfileString("S", "k", "v", link);
  const int error = errno;
  profileSystem() = realProfileSystem();
  EXPECT_EQ(result, WriteResult::Failed);
  EXPECT_EQ(error, ENOENT) << std::strerror(error);
  EXPECT_EQ(attempts, 0);
  EXPECT_TRUE(std::filesystem::is_symlink(link));
  EXPECT_EQ(test::fileNames(dir.path()), std::set<std::string>{"link.ini"});
}

// Near NAME_MAX, the temporary file's name cannot hold the whole name.
TEST(WriteFailure, LongFileNamesAreCreatedAndReplaced) {
  TempDir dir;
  for (const std::size_t length : {std::size_t{200}, std::size_t{255}}) {
    const std::string name = std::string(length - 4, 'n') + ".ini";
    const auto file = dir / name;
    EXPECT_EQ(writeProfileString("S", "k", "1", file), WriteResult::Written) << length;
    EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written) << length;
    EXPECT_EQ(readFile(file), "[S]\r\nk=2\r\n");
    // No lock file fits beside a name of 250 bytes or more: the lock is then
    // the one on the file itself.
    EXPECT_EQ(test::fileNames(dir.path()),
              length < 250 ? withLock(name) : std::set<std::string>{name});
    std::error_code ignored;
    std::filesystem::remove(file);
    std::filesystem::remove(dir / lockName(name), ignored);
  }
}

// A writer killed after it wrote its temporary file and before the rename: its
// flush never returns. The name of the file it leaves, or nothing.
int leftoverSignal = -1;
std::optional<std::string> killWriterMidWrite(const std::filesystem::path& file) {
  const auto before = test::fileNames(file.parent_path());
  int ready[2];
  EXPECT_EQ(::pipe(ready), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    leftoverSignal = ready[1];
    profileSystem().flush = [](int) {
      if (::write(leftoverSignal, "!", 1) == 1) ::pause();
      return -1;
    };
    (void)writeProfileString("S", "k", "killed", file);
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    ::_exit(0);
  }
  char c = 0;
  EXPECT_EQ(::read(ready[0], &c, 1), 1);
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  ::close(ready[0]);
  ::close(ready[1]);
  for (const std::string& name : test::fileNames(file.parent_path()))
    if (!before.contains(name) && !name.ends_with(".lock")) return name;
  return std::nullopt;
}

void setTime(const std::filesystem::path& p, std::time_t when) {
  const timespec times[2] = {{when, 0}, {when, 0}};
  EXPECT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << p;
}

// Writers make temporary files only under the lock, so a writer that holds it
// removes every temporary file of its target that it finds: each is a dead
// writer's, however fresh its time looks (another host's clock may run
// ahead). Files of other targets and of other names stay.
TEST(DeadWriters, TheirTemporaryFilesGoAtTheNextWrite) {
  for (const std::size_t length : {std::size_t{11}, std::size_t{255}}) {
    TempDir dir;
    const auto file = dir / (std::string(length - 4, 'q') + ".txt");
    const auto other = dir / "outro.txt";
    writeFile(file, kStart);
    writeFile(other, kStart);
    const auto dead = killWriterMidWrite(file);
    const auto fromTheFuture = killWriterMidWrite(file);
    const auto othersDead = killWriterMidWrite(other);
    ASSERT_TRUE(dead && fromTheFuture && othersDead) << "no temporary file left, length " << length;
    setTime(dir / *fromTheFuture, ::time(nullptr) + 3600);
    const std::string lookalike = "." + file.filename().string().substr(0, 240) + ".tmp";
    writeFile(dir / lookalike, "x");

    EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
    for (const auto& name : {*dead, *fromTheFuture})
      EXPECT_FALSE(std::filesystem::exists(dir / name)) << name;
    for (const auto& name : {*othersDead, lookalike})
      EXPECT_TRUE(std::filesystem::exists(dir / name)) << name;
    EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=2\r\n");
  }
}

// A writer paused in the middle of its write (a stalled host) holds the lock:
// the others wait a quarter of a second and give up, and its temporary file
// stays however old it looks, so that its write lands when it goes on.
int pausedReady = -1;
int pausedGo = -1;
TEST(DeadWriters, APausedWriterKeepsItsTemporaryFile) {
  const test::ScopedCalls restore(profileSystem());
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, kStart);
  ASSERT_EQ(writeProfileString("S", "k", "1", file), WriteResult::Unchanged);
  const auto before = test::fileNames(dir.path());
  int ready[2];
  int go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  const pid_t child = ::fork();
  if (child == 0) {
    pausedReady = ready[1];
    pausedGo = go[0];
    profileSystem().flush = [](int fd) {
      char c = 0;
      if (::write(pausedReady, "!", 1) != 1 || ::read(pausedGo, &c, 1) != 1) return -1;
      return realProfileSystem().flush(fd);
    };
    ::_exit(writeProfileString("S", "k", "paused", file) == WriteResult::Written ? 0 : 1);
  }
  char c = 0;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  std::optional<std::string> temp;
  for (const std::string& name : test::fileNames(dir.path()))
    if (!before.contains(name) && !name.ends_with(".lock")) temp = name;
  ASSERT_TRUE(temp);
  setTime(dir / *temp, ::time(nullptr) - 120);

  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "3", file), WriteResult::Failed);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_TRUE(std::filesystem::exists(dir / *temp));

  ASSERT_EQ(::write(go[1], "x", 1), 1);
  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the paused write did not land";
  for (const int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
  EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=paused\r\n");
  EXPECT_EQ(test::fileNames(dir.path()), withLock("p.ini"));
}

// Runs the write in a child without privileges, so that permission bits count
// even when the tests run as root.
WriteResult writeAsNobody(const std::filesystem::path& file) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(100);
    ::_exit(static_cast<int>(writeProfileString("S", "k", "2", file)));
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_NE(WEXITSTATUS(status), 100) << "cannot drop privileges";
  return static_cast<WriteResult>(WEXITSTATUS(status));
}

struct PermissionCase {
  const char* name;
  mode_t folderMode;
  mode_t fileMode;
};
// Failure messages name the case instead of dumping its bytes.
void PrintTo(const PermissionCase& c, std::ostream* os) {
  *os << c.name;
}

class ReadOnly : public testing::TestWithParam<PermissionCase> {};

TEST_P(ReadOnly, LeavesFileAndFolderAsTheyWere) {
  TempDir dir;
  const auto folder = dir / "f";
  const auto file = folder / "p.ini";
  std::filesystem::create_directory(folder);
  writeFile(file, kStart);
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  ASSERT_EQ(::chmod(file.c_str(), GetParam().fileMode), 0);
  ASSERT_EQ(::chmod(folder.c_str(), GetParam().folderMode), 0);
  const struct stat before = statOf(file);

  EXPECT_EQ(writeAsNobody(file), WriteResult::Failed);
  ::chmod(folder.c_str(), 0755);
  EXPECT_EQ(readFile(file), kStart);
  EXPECT_EQ(statOf(file).st_ino, before.st_ino);
  EXPECT_EQ(test::fileNames(folder), std::set<std::string>{"p.ini"});
}

INSTANTIATE_TEST_SUITE_P(Profile, ReadOnly,
                         testing::Values(PermissionCase{"File", 0777, 0444},
                                         PermissionCase{"FileAndFolder", 0555, 0444}),
                         [](const auto& p) { return std::string(p.param.name); });

// Injected failures. The table entries call the real functions unless a test
// arms a failure; one fault at a time.
struct Fault {
  int errorNumber = 0;
  int skip = 0;   // calls that pass before the failures start
  int times = 0;  // calls that fail
  int calls = 0;
  bool strike() {
    ++calls;
    if (calls <= skip || calls > skip + times) return false;
    errno = errorNumber;
    return true;
  }
};
Fault fault;
std::function<void()> onNoReplace;  // runs before the exclusive rename
int shortWrites = 0;

class Injected : public testing::Test {
 protected:
  void SetUp() override {
    fault = Fault{};
    onNoReplace = nullptr;
    shortWrites = 0;
    writeFile(file, kStart);
    writeFile(dir / ".p.ini.lock", "");  // writers have been here
  }
  const test::ScopedCalls<ProfileSystem> restore_{profileSystem()};
  void expectUntouched() {
    EXPECT_EQ(readFile(file), kStart);
    EXPECT_EQ(namesButLocks(dir.path()), std::set<std::string>{"p.ini"});
  }
  TempDir dir;
  std::filesystem::path file = dir / "p.ini";
};

void armRead() {
  profileSystem().read = [](int fd, void* b, size_t n) -> ssize_t {
    return fault.strike() ? -1 : realProfileSystem().read(fd, b, n);
  };
}
void armWrite() {
  profileSystem().write = [](int fd, const void* b, size_t n) -> ssize_t {
    if (fault.strike()) return -1;
    if (shortWrites > 0 && n > 1) --shortWrites, n = 1;
    return realProfileSystem().write(fd, b, n);
  };
}

struct FaultCase {
  const char* name;
  void (*arm)();
  int errorNumber;
  int times;
  WriteResult expected;
  std::string_view step = {};  // of a failure
};
void PrintTo(const FaultCase& c, std::ostream* os) {
  *os << c.name;
}

const FaultCase kFaultCases[] = {
    {"ReadInterrupted", armRead, EINTR, 2, WriteResult::Written},
    {"ReadError", armRead, EIO, 1, WriteResult::Failed, "read"},
    {"WriteInterrupted", armWrite, EINTR, 3, WriteResult::Written},
    {"DiskFull", armWrite, ENOSPC, 1, WriteResult::Failed, "replace"},
    {"OpenInterrupted",
     [] {
       profileSystem().open = [](const char* p, int f, mode_t m) {
         return fault.strike() ? -1 : realProfileSystem().open(p, f, m);
       };
     },
     EINTR, 1, WriteResult::Written},
    {"LockInterrupted",
     [] {
       profileSystem().lock = [](int fd, struct flock* l) {
         return fault.strike() ? -1 : realProfileSystem().lock(fd, l);
       };
     },
     EINTR, 3, WriteResult::Written},
    {"NoLocks",
     [] {
       profileSystem().lock = [](int fd, struct flock* l) {
         return fault.strike() ? -1 : realProfileSystem().lock(fd, l);
       };
     },
     ENOLCK, 1, WriteResult::Failed, "open"},
    {"PermissionsNotCopied",
     [] {
       profileSystem().fchmod = [](int fd, mode_t m) {
         return fault.strike() ? -1 : realProfileSystem().fchmod(fd, m);
       };
     },
     EPERM, 1, WriteResult::Failed, "replace"},
    {"CloseOfTemporaryReportsError",  // as network file systems do for a lost write
     [] {
       profileSystem().close = [](int fd) {
         const int r = realProfileSystem().close(fd);
         return fault.strike() ? -1 : r;
       };
     },
     EIO, 1, WriteResult::Failed, "replace"},
    {"FlushFails",  // the new file never takes the name of the old one unflushed
     [] {
       profileSystem().flush = [](int fd) {
         return fault.strike() ? -1 : realProfileSystem().flush(fd);
       };
     },
     EIO, 1, WriteResult::Failed, "replace"},
    {"RenameFails",
     [] {
       profileSystem().rename = [](const char* a, const char* b) {
         return fault.strike() ? -1 : realProfileSystem().rename(a, b);
       };
     },
     EXDEV, 1, WriteResult::Failed, "replace"},
};

class InjectedFault : public Injected, public testing::WithParamInterface<FaultCase> {
 protected:
  // The case's fault, armed.
  const FaultCase& armed() {
    const FaultCase& c = GetParam();
    fault.errorNumber = c.errorNumber;
    fault.times = c.times;
    c.arm();
    errno = 0;
    return c;
  }
};

TEST_P(InjectedFault, OldFileOrNewFileNeverHalf) {
  const FaultCase& c = armed();
  EXPECT_EQ(writeProfileString("S", "k", "2", file), c.expected);
  EXPECT_GE(fault.calls, c.times);
  if (c.expected == WriteResult::Failed) {
    EXPECT_EQ(errno, c.errorNumber);
    expectUntouched();
  } else {
    EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=2\r\n");
    EXPECT_EQ(namesButLocks(dir.path()), std::set<std::string>{"p.ini"});
  }
}

// Several entries in one write meet every fault as one entry does, and a
// failure names its step and the file.
TEST_P(InjectedFault, SeveralEntriesInOneWriteToo) {
  const FaultCase& c = armed();
  const ProfileEntry entries[] = {{"k", "2"}, {"n", "3"}};
  ProfileWriteError failure;
  EXPECT_EQ(writeProfileEntries("S", entries, file, &failure), c.expected);
  EXPECT_GE(fault.calls, c.times);
  if (c.expected == WriteResult::Failed) {
    EXPECT_EQ(errno, c.errorNumber);
    EXPECT_EQ(failure.error, c.errorNumber);
    EXPECT_EQ(failure.step, c.step);
    EXPECT_EQ(std::filesystem::path(failure.path), file);
    expectUntouched();
  } else {
    EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=2\r\nn=3\r\n");
    EXPECT_EQ(namesButLocks(dir.path()), std::set<std::string>{"p.ini"});
  }
}

INSTANTIATE_TEST_SUITE_P(Profile, InjectedFault, testing::ValuesIn(kFaultCases),
                         [](const auto& p) { return std::string(p.param.name); });

TEST_F(Injected, ShortWritesAreCompleted) {
  armWrite();
  shortWrites = 5;
  EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
  EXPECT_EQ(shortWrites, 0);
  EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=2\r\n");
}

// A folder that refuses new files (the open that creates the temporary file
// fails with EACCES) but a writable file: the write goes in place. The
// section moves into room added at the end, once every reader sees that room.
// A disk that is full leaves the file as readers knew it.
// Where the folder refuses new files, several entries go in place under the one
// lock, each changed byte as itself: the file keeps its inode and ends as the
// replacement would have left it.
TEST_F(Injected, SeveralEntriesInPlaceWhenTheFolderRefusesNewFiles) {
  writeFile(file, "[Pesagem.WS1]\r\nAtivo=0\r\nPeso=1200\r\n");
  const ino_t inode = statOf(file).st_ino;
  profileSystem().open = [](const char* p, int f, mode_t m) {
    if ((f & O_CREAT) != 0) {
      errno = EACCES;
      return -1;
    }
    return realProfileSystem().open(p, f, m);
  };
  const ProfileEntry entries[] = {{"Ativo", "1"}, {"Peso", "1500"}};
  EXPECT_EQ(writeProfileEntries("Pesagem.WS1", entries, file), WriteResult::Written);
  EXPECT_EQ(readFile(file), "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=1500\r\n");
  EXPECT_EQ(statOf(file).st_ino, inode);
  EXPECT_EQ(writeProfileEntries("Pesagem.WS1", entries, file), WriteResult::Unchanged);
}

TEST_F(Injected, InPlaceWhenTheFolderRefusesNewFiles) {
  for (const int error : {0, ENOSPC}) {
    test::MovedClock clock;
    writeFile(file, kStart);
    const ino_t inode = statOf(file).st_ino;
    profileSystem() = realProfileSystem();
    profileSystem().open = [](const char* p, int f, mode_t m) {
      if ((f & O_CREAT) != 0) {
        errno = EACCES;
        return -1;
      }
      return realProfileSystem().open(p, f, m);
    };
    profileSystem().pwrite = [](int fd, const void* b, size_t n, off_t at) -> ssize_t {
      return fault.strike() ? -1 : realProfileSystem().pwrite(fd, b, n, at);
    };
    fault = Fault{};
    errno = 0;
    EXPECT_EQ(writeProfileString("S", "k", "22", file), WriteResult::Failed) << error;
    EXPECT_EQ(errno, EAGAIN);
    const std::string room = readFile(file);
    EXPECT_TRUE(room.starts_with(kStart)) << room;
    EXPECT_EQ(findProfileValue(room, "S", "k"), "1");

    clock.pass(kRetiredCopyGrace);
    fault = Fault{error, 0, error != 0 ? 1 : 0};
    const WriteResult expected = error == 0 ? WriteResult::Written : WriteResult::Failed;
    EXPECT_EQ(writeProfileString("S", "k", "22", file), expected) << error;
    const std::string after = readFile(file);
    EXPECT_EQ(after.size(), room.size()) << "the copy goes past the length readers took";
    EXPECT_EQ(findProfileValue(after, "S", "k"), error == 0 ? "22" : "1") << after;
    // The old copy, retired, stays whole for a while.
    EXPECT_EQ(after.starts_with("; keep\r\n[]]\r\nk=1\r\n"), error == 0) << after;
    EXPECT_EQ(statOf(file).st_ino, inode) << error;
    EXPECT_EQ(test::fileNames(dir.path()), withLock("p.ini")) << error;
  }
}

TEST_F(Injected, ReadingRetriesInterruptionsAndGivesDefaultOnError) {
  armRead();
  fault.errorNumber = EINTR;
  fault.times = 1;
  EXPECT_EQ(readProfileString("S", "k", "d", file), "1");
  fault = Fault{EIO, 0, 1};
  EXPECT_EQ(readProfileString("S", "k", "d", file), "d");
}

TEST_F(Injected, FileReplacedBeforeLockIsOpenedAgain) {
  // The name shows another file than the one locked, once: another writer
  // replaced it in between. The write must start over on the new file.
  static const std::filesystem::path* target;
  target = &file;
  profileSystem().lstat = [](const char* p, struct stat* st) {
    const int r = realProfileSystem().lstat(p, st);
    if (*target == p && fault.strike()) ++st->st_ino;
    return r;
  };
  fault.skip = 1;  // the look for a link
  fault.times = 1;
  int opens = 0;
  static int* openCount = &opens;
  profileSystem().open = [](const char* p, int f, mode_t m) {
    if ((f & O_ACCMODE) == O_RDWR && *target == p) ++*openCount;
    return realProfileSystem().open(p, f, m);
  };
  EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
  EXPECT_EQ(opens, 2);
  EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=2\r\n");
}

TEST_F(Injected, FileCreatedByAnotherWriterMeanwhileIsEdited) {
  const auto fresh = dir / "new.ini";
  static const std::filesystem::path* target = &fresh;
  onNoReplace = [] { writeFile(*target, "[T]\r\nx=1\r\n"); };
  profileSystem().renameNoReplace = [](const char* a, const char* b) {
    if (onNoReplace) std::exchange(onNoReplace, nullptr)();
    return realProfileSystem().renameNoReplace(a, b);
  };
  EXPECT_EQ(writeProfileString("S", "k", "v", fresh), WriteResult::Written);
  EXPECT_EQ(readFile(fresh), "[T]\r\nx=1\r\n[S]\r\nk=v\r\n");
  EXPECT_EQ(namesButLocks(dir.path()), (std::set<std::string>{"new.ini", "p.ini"}));
}

TEST_F(Injected, NewFileWithoutExclusiveRenameIsLinked) {
  const auto fresh = dir / "new.ini";
  profileSystem().renameNoReplace = [](const char*, const char*) {
    errno = EINVAL;
    return -1;
  };
  EXPECT_EQ(writeProfileString("S", "k", "v", fresh), WriteResult::Written);
  EXPECT_EQ(readFile(fresh), "[S]\r\nk=v\r\n");
  EXPECT_EQ(namesButLocks(dir.path()), (std::set<std::string>{"new.ini", "p.ini"}));
}

TEST_F(Injected, NewFileFailureLeavesNothing) {
  const auto fresh = dir / "new.ini";
  armWrite();
  fault = Fault{ENOSPC, 0, 1};
  EXPECT_EQ(writeProfileString("S", "k", "v", fresh), WriteResult::Failed);
  EXPECT_EQ(errno, ENOSPC);
  expectUntouched();
}

}  // namespace
}  // namespace quorvel

namespace quorvel {
namespace {

// Another writer's lock: an open file description of its own on the file.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& file)
      : fd_(::open(file.c_str(), O_RDWR | O_CLOEXEC)) {
    struct flock l {};
    l.l_type = F_WRLCK;
    l.l_whence = SEEK_SET;
    EXPECT_EQ(::fcntl(fd_, F_OFD_SETLK, &l), 0);
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Calls `release` once a writer has found the lock taken a few times: it
// waited, and goes on when the lock is free, however loaded the machine is.
std::function<void()> onRefused;
int refusalsLeft = 0;
void releaseWhenWaiting(std::function<void()> release) {
  refusalsLeft = 3;
  onRefused = std::move(release);
  profileSystem().lock = [](int fd, struct flock* l) {
    const int r = realProfileSystem().lock(fd, l);
    const int error = errno;
    if (r != 0 && (error == EAGAIN || error == EACCES) && onRefused && --refusalsLeft == 0)
      std::exchange(onRefused, nullptr)();
    errno = error;
    return r;
  };
}

TEST(WriteLock, WaitsForAnotherWriterButNotForever) {
  const test::ScopedCalls restore(profileSystem());
  test::TempDir dir;
  const auto file = dir / "h.txt";
  test::writeFile(file, kStart);
  {
    HeldLock other(file);
    releaseWhenWaiting([&] { other.release(); });
    EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
    profileSystem() = realProfileSystem();
  }
  HeldLock stalled(file);
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "3", file), WriteResult::Failed);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(test::readFile(file), "; keep\r\n[S]\r\nk=2\r\n");
  EXPECT_EQ(test::fileNames(dir.path()), withLock("h.txt"));
}

// The writers' lock as fcntl shows it to another open file description:
// the type of the first lock that stands in the way of `type` on
// [start, start + length), F_UNLCK when none does.
struct flock lockInTheWay(const std::filesystem::path& file, short type, off_t start,
                          off_t length) {
  struct flock l {};
  l.l_type = type;
  l.l_whence = SEEK_SET;
  l.l_start = start;
  l.l_len = length;
  const int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC);
  EXPECT_GE(fd, 0) << file;
  EXPECT_EQ(::fcntl(fd, F_OFD_GETLK, &l), 0) << std::strerror(errno);
  ::close(fd);
  return l;
}

struct SeenMidWrite {
  std::filesystem::path file;
  std::filesystem::path lockFile;
  off_t size = 0;
  std::optional<struct flock> onContent, onWholeFile, onLockFile;
};
SeenMidWrite* seen = nullptr;

// The lock file opens only for reading: made by a Windows writer with mode
// 0644, or a share's file_mode.
void armReadOnlyLockFile() {
  profileSystem().open = [](const char* p, int f, mode_t m) {
    if (std::string_view(p).ends_with(".lock") && (f & O_ACCMODE) != O_RDONLY) {
      errno = EACCES;
      return -1;
    }
    return realProfileSystem().open(p, f, m);
  };
}

// A writer holds its locks while it flushes the new file: what others see then.
// A file server makes byte-range locks mandatory for Windows clients, so the
// lock must leave every byte of the content to readers and lock only the
// writers' byte, of the profile file and of the lock file, which the writer
// makes. A lock file that opens only for reading is locked shared.
TEST(WriteLock, LeavesTheContentToReadersAndLocksTheWritersByteOfBothFiles) {
  const test::ScopedCalls restore(profileSystem());
  for (const bool readOnlyLockFile : {false, true}) {
    SCOPED_TRACE(readOnlyLockFile ? "lock file read-only" : "lock file writable");
    TempDir dir;
    SeenMidWrite what;
    what.file = dir / "h.txt";
    what.lockFile = dir / ".h.txt.lock";
    writeFile(what.file, kStart);
    if (readOnlyLockFile) writeFile(what.lockFile, "");
    what.size = static_cast<off_t>(kStart.size());
    seen = &what;
    if (readOnlyLockFile) armReadOnlyLockFile();
    profileSystem().flush = [](int fd) {
      if (!seen->onContent) {
        seen->onContent = lockInTheWay(seen->file, F_RDLCK, 0, seen->size);
        seen->onWholeFile = lockInTheWay(seen->file, F_RDLCK, 0, 0);
        seen->onLockFile = lockInTheWay(seen->lockFile, F_WRLCK, 0, 0);
      }
      return realProfileSystem().flush(fd);
    };
    const WriteResult result = writeProfileString("S", "k", "2", what.file);
    profileSystem() = realProfileSystem();
    seen = nullptr;

    EXPECT_EQ(result, WriteResult::Written);
    ASSERT_TRUE(what.onContent && what.onWholeFile && what.onLockFile);
    EXPECT_EQ(what.onContent->l_type, F_UNLCK);
    const auto writersByte = static_cast<off_t>(kWriterLockOffset);
    EXPECT_EQ(what.onWholeFile->l_type, F_WRLCK);
    EXPECT_EQ(what.onWholeFile->l_start, writersByte);
    EXPECT_EQ(what.onWholeFile->l_len, 1);
    EXPECT_EQ(what.onLockFile->l_type, readOnlyLockFile ? F_RDLCK : F_WRLCK);
    EXPECT_EQ(what.onLockFile->l_start, writersByte);
    EXPECT_EQ(what.onLockFile->l_len, 1);
    EXPECT_EQ(readFile(what.file), "; keep\r\n[S]\r\nk=2\r\n");
    EXPECT_EQ(test::fileNames(dir.path()), withLock("h.txt"));
  }
}

// The lock file is readable and writable by everyone who may write the
// profile file: the classes of its mode that may write it, with its group;
// everyone in a folder that everyone may write. Made before the profile file,
// it takes what new files get there.
TEST(WriteLock, TheLockFileLetsEveryWriterLockIt) {
  struct Case {
    mode_t folder;
    std::optional<mode_t> file;
    mode_t umask;
    mode_t lock;
  };
  const Case cases[] = {
      {0755, 0664, 022, 0664},          {0755, 0644, 022, 0644},
      {0755, 0600, 022, 0600},          {0755, 0620, 022, 0660},
      {0777, 0644, 022, 0666},          {01777, 0600, 022, 0666},
      {0755, std::nullopt, 022, 0644},  {0775, std::nullopt, 002, 0664},
      {01777, std::nullopt, 022, 0666},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << std::oct << "folder " << c.folder << " file "
                                    << c.file.value_or(0) << " umask " << c.umask);
    TempDir dir;
    const auto folder = dir / "f";
    std::filesystem::create_directory(folder);
    ASSERT_EQ(::chmod(folder.c_str(), c.folder), 0);
    const auto file = folder / "h.txt";
    if (c.file) {
      writeFile(file, kStart);
      ASSERT_EQ(::chmod(file.c_str(), *c.file), 0);
    }
    const mode_t old = ::umask(c.umask);
    EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
    ::umask(old);
    EXPECT_EQ(statOf(folder / ".h.txt.lock").st_mode & 07777, c.lock);
    EXPECT_EQ(statOf(folder / ".h.txt.lock").st_gid, statOf(file).st_gid);
  }
}

// A Windows writer on a shared folder, as the file server shows its
// LockFileEx to Linux: a lock of the writers' byte of the lock file, held by
// another process.
class WindowsWriter {
 public:
  explicit WindowsWriter(const std::filesystem::path& lockFile) {
    int ready[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(release_), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      const int fd = ::open(lockFile.c_str(), O_RDWR);
      struct flock l {};
      l.l_type = F_WRLCK;
      l.l_whence = SEEK_SET;
      l.l_start = static_cast<off_t>(kWriterLockOffset);
      l.l_len = 1;
      const char result = fd >= 0 && ::fcntl(fd, F_OFD_SETLK, &l) == 0 ? 'y' : 'n';
      if (::write(ready[1], &result, 1) != 1) ::_exit(1);
      char c;
      (void)::read(release_[0], &c, 1);
      ::_exit(0);
    }
    char result = 0;
    EXPECT_EQ(::read(ready[0], &result, 1), 1);
    EXPECT_EQ(result, 'y') << "the Windows writer could not take its lock";
    ::close(ready[0]);
    ::close(ready[1]);
  }
  ~WindowsWriter() { release(); }
  WindowsWriter(const WindowsWriter&) = delete;
  WindowsWriter& operator=(const WindowsWriter&) = delete;
  void release() {
    if (pid_ <= 0) return;
    EXPECT_EQ(::write(release_[1], "x", 1), 1);
    ::waitpid(pid_, nullptr, 0);
    ::close(release_[0]);
    ::close(release_[1]);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int release_[2] = {-1, -1};
};

TEST(WriteLock, WaitsForAWindowsWriterButNotForever) {
  const test::ScopedCalls restore(profileSystem());
  for (const bool readOnlyLockFile : {false, true}) {
    SCOPED_TRACE(readOnlyLockFile ? "lock file read-only" : "lock file writable");
    TempDir dir;
    const auto file = dir / "h.txt";
    const auto lockFile = dir / ".h.txt.lock";
    writeFile(file, kStart);
    writeFile(lockFile, "");

    WindowsWriter stalled(lockFile);
    if (readOnlyLockFile) armReadOnlyLockFile();
    const auto start = std::chrono::steady_clock::now();
    errno = 0;
    EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Failed);
    EXPECT_EQ(errno, ETIMEDOUT);
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
    EXPECT_EQ(readFile(file), kStart);
    EXPECT_EQ(test::fileNames(dir.path()), withLock("h.txt"));

    releaseWhenWaiting([&] { stalled.release(); });
    EXPECT_EQ(writeProfileString("S", "k", "4", file), WriteResult::Written);
    profileSystem() = realProfileSystem();
    EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=4\r\n");
    EXPECT_EQ(test::fileNames(dir.path()), withLock("h.txt"));
  }
}

// A writer that could not make the lock file (this user may not create files
// in the folder) locks the profile file alone. When a writer of the other
// system makes the lock file and takes its lock meanwhile, the first writer
// sees it after locking and starts again, on the lock file too, instead of
// undoing that writer's change.
TEST(WriteLock, ALockFileMadeMeanwhileIsTakenToo) {
  const test::ScopedCalls restore(profileSystem());
  TempDir dir;
  const auto file = dir / "h.txt";
  writeFile(file, kStart);
  static std::optional<WindowsWriter> other;
  static const std::filesystem::path* lockFile = nullptr;
  const auto lockPath = dir / ".h.txt.lock";
  lockFile = &lockPath;
  profileSystem().open = [](const char* p, int f, mode_t m) {
    if ((f & O_CREAT) != 0 && !other) {
      errno = EACCES;
      return -1;
    }
    return realProfileSystem().open(p, f, m);
  };
  profileSystem().lock = [](int fd, struct flock* l) {
    if (!other) {
      writeFile(*lockFile, "");
      other.emplace(*lockFile);
    }
    return realProfileSystem().lock(fd, l);
  };
  errno = 0;
  const WriteResult whileHeld = writeProfileString("S", "k", "2", file);
  const int error = errno;
  const std::string seenWhileHeld = readFile(file);
  other->release();
  const WriteResult afterwards = writeProfileString("S", "k", "3", file);
  profileSystem() = realProfileSystem();
  other.reset();
  EXPECT_EQ(whileHeld, WriteResult::Failed);
  EXPECT_EQ(error, ETIMEDOUT);
  EXPECT_EQ(seenWhileHeld, kStart);
  EXPECT_EQ(afterwards, WriteResult::Written);
  EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=3\r\n");
}

}  // namespace
}  // namespace quorvel
