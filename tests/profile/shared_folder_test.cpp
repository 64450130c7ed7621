// One profile file written in turn by several users of a shared folder, each a
// real process with its own user and groups (numeric ids, no accounts needed).
// Whatever the folder allows, every write lands and no user locks another out.
// Changing users takes root: without it the tests are skipped.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "profile/config.hpp"
#include "profile/ini.hpp"
#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"
#include "tests/profile/waiting_writes.hpp"
#include "tests/profile/whole_lines.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

constexpr gid_t kGroup = 61000;  // the group of the weighing workstations

struct User {
  const char* name;
  uid_t uid;
  gid_t gid;  // primary group
  std::vector<gid_t> groups;
};

const User kAna{"ana", 61001, 61001, {kGroup}};
const User kBeto{"beto", 61002, 61002, {kGroup}};
const User kCaio{"caio", 61003, 61003, {}};

struct Outcome {
  WriteResult result;
  int error;
};

// The write as `user` with `mask` as umask, in a child process.
Outcome writeAs(const User& user, mode_t mask, const std::filesystem::path& file,
                const std::string& value) {
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
        ::setresgid(user.gid, user.gid, user.gid) != 0 ||
        ::setresuid(user.uid, user.uid, user.uid) != 0)
      ::_exit(255);
    ::umask(mask);
    const WriteResult r = writeProfileString("S", "k", value, file);
    ::_exit(static_cast<int>(r) | ((errno & 63) << 2));
  }
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  const int code = WEXITSTATUS(status);
  EXPECT_NE(code, 255) << "cannot become " << user.name;
  return {static_cast<WriteResult>(code & 3), code >> 2};
}

struct stat statOf(const std::filesystem::path& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st;
}

struct ExistingFile {
  uid_t owner;
  gid_t group;
  mode_t mode;
};

// "Pesagem" in `dir`, which every user may enter, given to root and `group`
// with `mode`; `file` in it, when given, with `content`, owner, group and mode.
// False, with the failure recorded, when the system refuses a step.
bool makeSharedFolder(const test::TempDir& dir, gid_t group, mode_t mode,
                      const std::optional<ExistingFile>& file, std::string_view content) {
  const auto folder = dir / "Pesagem";
  const auto path = folder / "quorvel.txt";
  std::filesystem::create_directory(folder);
  bool ok = ::chmod(dir.path().c_str(), 0755) == 0 && ::chown(folder.c_str(), 0, group) == 0 &&
            ::chmod(folder.c_str(), mode) == 0;
  if (ok && file) {
    test::writeFile(path, content);
    ok = ::chown(path.c_str(), file->owner, file->group) == 0 &&
         ::chmod(path.c_str(), file->mode) == 0;
  }
  if (!ok) ADD_FAILURE() << "setting up " << folder << ": " << std::strerror(errno);
  return ok;
}

struct SharedCase {
  const char* name;
  gid_t folderGroup;
  mode_t folderMode;
  mode_t umask;
  std::optional<ExistingFile> file;  // nothing: the first writer creates it
  std::vector<const User*> writers;  // in this order, each must land
  bool inPlace;                      // the last write kept the inode, else it replaced the file
  gid_t group;                       // of the file at the end
  mode_t mode;                       // of the file at the end
};
void PrintTo(const SharedCase& c, std::ostream* os) {
  *os << c.name;
}

const SharedCase kSharedCases[] = {
    // The recommended set-up: a setgid folder of the group and umask 002.
    {"SetgidGroupFolder",
     kGroup,
     02775,
     002,
     std::nullopt,
     {&kAna, &kBeto, &kAna, &kBeto},
     false,
     kGroup,
     0664},
    // Without the setgid bit a new file takes the writer's own group: the
    // replacement must put the file's group back, or the others are locked out.
    {"GroupFolderWithoutSetgid",
     kGroup,
     0775,
     002,
     ExistingFile{kAna.uid, kGroup, 0664},
     {&kBeto, &kAna, &kBeto, &kAna},
     false,
     kGroup,
     0664},
    // A folder like /tmp lets only a file's owner replace it: the others write in place.
    {"StickyFolder",
     0,
     01777,
     0,
     std::nullopt,
     {&kAna, &kBeto, &kCaio, &kBeto, &kAna},
     false,
     kAna.gid,
     0666},
    // No user may create files in the folder, but the file is the group's.
    {"FolderNotWritable",
     kGroup,
     0755,
     002,
     ExistingFile{0, kGroup, 0664},
     {&kAna, &kBeto, &kAna},
     true,
     kGroup,
     0664},
    // A folder that everyone may write, and a file that grants everyone the
    // same: a writer outside the file's group replaces it all the same, since
    // nobody reached it through that group.
    {"EveryoneMayWrite", 0, 0777, 0, std::nullopt, {&kAna, &kCaio}, false, kCaio.gid, 0666},
    // The writer owns the file but is not of its group: a replacement would
    // lose the group and lock its members out, so the write goes in place.
    {"WriterNotOfTheFilesGroup",
     0,
     0777,
     002,
     ExistingFile{kCaio.uid, kGroup, 0660},
     {&kCaio, &kAna, &kBeto},
     false,
     kGroup,
     0660},
};

class SharedFolder : public testing::TestWithParam<SharedCase> {};

TEST_P(SharedFolder, EveryWriteLandsAndNobodyIsLockedOut) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  const SharedCase& c = GetParam();
  test::TempDir dir;
  const auto folder = dir / "Pesagem";
  const auto file = folder / "quorvel.txt";
  ASSERT_TRUE(makeSharedFolder(dir, c.folderGroup, c.folderMode, c.file, "[S]\r\nk=0\r\n"));
  int n = 0;
  ino_t before = 0;
  for (const User* user : c.writers) {
    before = c.file || n > 0 ? statOf(file).st_ino : 0;
    const std::string value = std::to_string(++n);
    const Outcome o = writeAs(*user, c.umask, file, value);
    EXPECT_EQ(o.result, WriteResult::Written)
        << "write " << n << " by " << user->name << ": " << std::strerror(o.error);
    EXPECT_EQ(readProfileString("S", "k", "", file), value) << "write " << n;
  }
  const struct stat st = statOf(file);
  EXPECT_EQ(st.st_gid, c.group);
  EXPECT_EQ(st.st_mode & 07777, c.mode);
  EXPECT_EQ(st.st_ino == before, c.inPlace) << "the last write went in place: " << !c.inPlace;
  std::set<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(folder))
    names.insert(e.path().filename());
  // Only where no writer may make files is there no lock file.
  std::set<std::string> expected{"quorvel.txt"};
  if ((c.folderMode & 0002) != 0 || (c.folderMode & 0020) != 0)
    expected.insert(".quorvel.txt.lock");
  EXPECT_EQ(names, expected);
}

INSTANTIATE_TEST_SUITE_P(Profile, SharedFolder, testing::ValuesIn(kSharedCases),
                         [](const auto& p) { return std::string(p.param.name); });

// The user's rights in a child process; 255 when they cannot be taken.
void become(const User& user) {
  if (::setgroups(user.groups.size(), user.groups.data()) != 0 ||
      ::setresgid(user.gid, user.gid, user.gid) != 0 ||
      ::setresuid(user.uid, user.uid, user.uid) != 0)
    ::_exit(255);
}

// A folder shared by several users, with an ERP reading the file without
// pause while each user's workstation writes its own section as fast as it
// can: no value goes back or vanishes (an undone entry), and no reader ever
// meets a line that no writer wrote (a torn file), whether the file is
// replaced or written in place, where the page cache does not order a read
// against a write call.
struct LoadCase {
  const char* name;
  gid_t folderGroup;
  mode_t folderMode;
  ExistingFile file;
  std::vector<const User*> writers;
};
void PrintTo(const LoadCase& c, std::ostream* os) {
  *os << c.name;
}

const LoadCase kLoadCases[] = {
    // Only the file's owner may replace it; the others write in place.
    {"StickyFolder", 0, 01777, {kAna.uid, kAna.gid, 0666}, {&kAna, &kBeto, &kCaio}},
    // Nobody may make files in the folder: everyone writes in place.
    {"FolderNotWritable", kGroup, 0755, {0, kGroup, 0664}, {&kAna, &kBeto}},
    // Everyone replaces the file, whose group only its owner can keep.
    {"EveryoneMayWrite", 0, 0777, {kAna.uid, kAna.gid, 0666}, {&kAna, &kBeto, &kCaio}},
    {"SetgidGroupFolder", kGroup, 02775, {kAna.uid, kGroup, 0664}, {&kAna, &kBeto}},
};

constexpr int kLoadWrites = 120;

std::string loadSection(std::size_t writer) {
  return "Pesagem.WS" + std::to_string(writer);
}

struct Seen {
  long reads = 0;
  long torn = 0;
  long undone = 0;
};

// One whole read, as an ERP reads: open, read to the end, close; or, as the
// Windows profile functions do, read as many bytes as the file had when it
// was opened.
std::string readAsAnErp(const std::filesystem::path& file, bool lengthFirst) {
  std::string bytes;
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return bytes;
  struct stat st {};
  std::size_t length = SIZE_MAX;
  if (lengthFirst && ::fstat(fd, &st) == 0) length = static_cast<std::size_t>(st.st_size);
  char buffer[65536];
  ssize_t n;
  while (bytes.size() < length &&
         (n = ::read(fd, buffer, std::min(sizeof buffer, length - bytes.size()))) > 0)
    bytes.append(buffer, static_cast<std::size_t>(n));
  ::close(fd);
  return bytes;
}

class SharedFolderLoad : public testing::TestWithParam<LoadCase> {};

TEST_P(SharedFolderLoad, NoTornReadsAndNoUndoneEntries) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  const LoadCase& c = GetParam();
  test::TempDir dir;
  const auto folder = dir / "Pesagem";
  const auto file = folder / "quorvel.txt";
  ASSERT_TRUE(makeSharedFolder(dir, c.folderGroup, c.folderMode, c.file, "; hand-off\r\n"));

  std::vector<pid_t> writers;
  for (std::size_t w = 0; w < c.writers.size(); ++w) {
    const pid_t pid = ::fork();
    if (pid == 0) {
      become(*c.writers[w]);
      int lost = 0;
      for (int n = 1; n <= kLoadWrites; ++n) {
        for (const auto& [key, value] :
             {std::pair<const char*, std::string>{"Ativo", "1"}, {"Peso", test::loadValue(n)}}) {
          if (!test::writeUntilItLands(loadSection(w), key, value, file)) ++lost;
        }
      }
      ::_exit(lost == 0 ? 0 : 1);
    }
    writers.push_back(pid);
  }

  Seen seen;
  std::vector<int> last(c.writers.size(), 0);
  std::vector<int> status(writers.size(), -1);
  std::size_t running = writers.size();
  while (running > 0) {
    const std::string bytes = readAsAnErp(file, seen.reads % 2 == 1);
    ++seen.reads;
    if (!test::wholeLines(bytes)) {
      if (seen.torn == 0) ADD_FAILURE() << "torn read: " << testing::PrintToString(bytes);
      ++seen.torn;
    }
    for (std::size_t w = 0; w < last.size(); ++w) {
      const auto peso = findProfileValue(bytes, loadSection(w), "Peso");
      const int now = peso ? profileInteger(*peso) : 0;
      if (now < last[w]) ++seen.undone;
      last[w] = std::max(last[w], now);
    }
    for (std::size_t w = 0; w < writers.size(); ++w) {
      if (status[w] == -1 && ::waitpid(writers[w], &status[w], WNOHANG) == writers[w]) --running;
    }
  }
  for (std::size_t w = 0; w < writers.size(); ++w)
    EXPECT_TRUE(WIFEXITED(status[w]) && WEXITSTATUS(status[w]) == 0) << "writer " << w;
  const std::string bytes = test::readFile(file);
  for (std::size_t w = 0; w < c.writers.size(); ++w)
    EXPECT_EQ(findProfileValue(bytes, loadSection(w), "Peso"), test::loadValue(kLoadWrites)) << w;
  EXPECT_TRUE(test::wholeLines(bytes)) << testing::PrintToString(bytes);
  EXPECT_EQ(seen.torn, 0);
  EXPECT_EQ(seen.undone, 0);
  EXPECT_GT(seen.reads, 100);
  RecordProperty("reads", static_cast<int>(seen.reads));
  RecordProperty("torn_reads", static_cast<int>(seen.torn));
  RecordProperty("undone_entries", static_cast<int>(seen.undone));
  std::printf("%s: %ld reads, %ld torn, %ld undone\n", c.name, seen.reads, seen.torn, seen.undone);
}

INSTANTIATE_TEST_SUITE_P(Profile, SharedFolderLoad, testing::ValuesIn(kLoadCases),
                         [](const auto& p) { return std::string(p.param.name); });

// In a sticky folder the file's owner replaces the file at each change, and
// its values change length, so every offset after its section shifts; the
// others may only write in place. Each of their writes lands within a bound
// all the same: a long-lived writer whose every value must land within 4 s of
// its first try (the capture tries again at every tick), and a one-shot
// quorvel-ini set, which waits 6 s at most.
TEST(SharedFolderOwnerReplacing, WritersInPlaceLandWithinABound) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  test::TempDir dir;
  const auto folder = dir / "Pesagem";
  const auto file = folder / "quorvel.txt";
  ASSERT_TRUE(makeSharedFolder(dir, 0, 01777, ExistingFile{kAna.uid, kAna.gid, 0666},
                               "[Pesagem.WS0]\r\nPeso=1\r\n"));
  using std::chrono::steady_clock;
  constexpr auto kRun = std::chrono::seconds(7);
  const auto end = steady_clock::now() + kRun;
  // The owner, flat out for the whole run: values of changing length.
  const pid_t owner = ::fork();
  if (owner == 0) {
    become(kAna);
    for (int n = 1; steady_clock::now() < end; ++n) {
      if (writeProfileString("Pesagem.WS0", "Peso", test::loadValue(n), file) ==
              WriteResult::Failed &&
          errno != ETIMEDOUT)
        ::_exit(1);
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ::_exit(0);
  }
  // A workstation in place at the design rate: a new value every half second,
  // tried again at every tick until it lands. Exit status: the most whole
  // seconds a value took to land, 100 where one never did.
  const pid_t other = ::fork();
  if (other == 0) {
    become(kBeto);
    long worst = 0;
    for (int n = 1; steady_clock::now() + std::chrono::seconds(1) < end; ++n) {
      const auto first = steady_clock::now();
      const std::string value = test::loadValue(n);
      auto tick = first;
      while (writeProfileString("Pesagem.WS1", "Peso", value, file) == WriteResult::Failed) {
        if (steady_clock::now() - first > std::chrono::seconds(6)) ::_exit(100);
        tick += std::chrono::milliseconds(500);
        std::this_thread::sleep_until(tick);
      }
      worst = std::max<long>(
          worst, std::chrono::duration_cast<std::chrono::milliseconds>(steady_clock::now() - first)
                     .count());
      std::this_thread::sleep_until(first + std::chrono::milliseconds(500));
    }
    ::_exit(static_cast<int>(worst / 1000));
  }
  // A one-shot tool in the middle of the run, as a third user.
  std::this_thread::sleep_for(std::chrono::seconds(1));
  const test::ProgramRun set = test::runProgram(
      "/usr/bin/setpriv", {"--reuid=61003", "--regid=61003", "--clear-groups", QUORVEL_INI_TOOL,
                           "set", "Pesagem.WS2", "Peso", "12345", file.string()});
  EXPECT_EQ(set.status, 0) << set.err;
  int status = 0;
  ASSERT_EQ(::waitpid(other, &status, 0), other);
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_LT(WEXITSTATUS(status), 4) << "slowest write in place, whole seconds (100: never)";
  ASSERT_EQ(::waitpid(owner, &status, 0), owner);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(readProfileString("Pesagem.WS2", "Peso", "", file), "12345");
}

// The readers that other software reads the hand-off file with, each run as
// the program it is, over files that real writers made: three users in a
// sticky folder, each writing its own section, one-shot (quorvel-ini set) or
// long-lived (the capture's writes, tick after tick), and a reader in the
// test taking the bytes of the file while they write. Whatever the moment, no
// reader reads a value that was not written to that section, and first-wins
// and last-wins readers find every section; a strict reader may refuse the
// file only while a write's old copies are within their grace. A grace after
// the last change every reader reads every section's last value.
struct Reader {
  const char* name;
  enum Rule { FirstWins, LastWins, Strict, EndsWithBracket } rule;
  std::vector<std::string> command;  // then the sections, comma-separated, and the files
};

std::vector<Reader> readers() {
  const std::string here = QUORVEL_READERS_DIR;
  std::vector<Reader> all;
  if (std::filesystem::exists("/usr/bin/php"))
    all.push_back(
        {"PHP parse_ini_file", Reader::LastWins, {"/usr/bin/php", here + "/ini_reader.php"}});
  if (std::filesystem::exists("/usr/bin/python3"))
    all.push_back(
        {"Python configparser", Reader::Strict, {"/usr/bin/python3", here + "/ini_reader.py"}});
  if (std::string fpc = QUORVEL_FPC_READER; !fpc.empty() && std::filesystem::exists(fpc)) {
    all.push_back({"Free Pascal TIniFile", Reader::EndsWithBracket, {fpc, "tinifile"}});
    all.push_back({"Free Pascal TMemIniFile", Reader::EndsWithBracket, {fpc, "tmeminifile"}});
  }
  all.push_back({"hand-rolled (awk)",
                 Reader::EndsWithBracket,
                 {"/usr/bin/awk", "-f", here + "/ini_reader.awk", "-v"}});
  return all;
}

// What a reader read: per file, per section, the value (nothing where
// missing); a file refused has no entry in `refused`'s sense.
struct Reads {
  std::vector<std::map<std::string, std::optional<std::string>>> files;
  std::vector<bool> refused;
};

Reads runReader(const Reader& r, const std::vector<std::string>& sections,
                const std::vector<std::filesystem::path>& files) {
  std::string list;
  for (const auto& s : sections) list += (list.empty() ? "" : ",") + s;
  std::vector<std::string> args(r.command.begin() + 1, r.command.end());
  if (args.back() == "-v") {
    args.back() = "-v";
    args.push_back("sections=" + list);
  } else {
    args.push_back(list);
  }
  for (const auto& f : files) args.push_back(f.string());
  const test::ProgramRun run = test::runProgram(r.command.front(), args);
  EXPECT_EQ(run.status, 0) << r.name << ": " << run.err;
  Reads reads;
  reads.files.resize(files.size());
  reads.refused.assign(files.size(), false);
  std::size_t at = 0;
  while (at < run.out.size()) {
    const std::size_t end = run.out.find('\n', at);
    const std::string line = run.out.substr(at, end - at);
    at = end == std::string::npos ? run.out.size() : end + 1;
    const std::size_t tab = line.find('\t');
    if (tab == std::string::npos) continue;
    const std::size_t file = std::stoul(line.substr(0, tab));
    if (file >= files.size()) continue;
    if (line.substr(tab + 1) == "!refused") {
      reads.refused[file] = true;
      continue;
    }
    const std::size_t tab2 = line.find('\t', tab + 1);
    const std::string section = line.substr(tab + 1, tab2 - tab - 1);
    const std::string value = line.substr(tab2 + 1);
    reads.files[file][section] =
        value.front() == '=' ? std::optional<std::string>(value.substr(1)) : std::nullopt;
  }
  return reads;
}

struct ReadersCase {
  const char* name;
  uid_t owner;  // of the file: root, so that every user writes in place, or a user who replaces
  bool oneShot;
  int values;  // per user
};
void PrintTo(const ReadersCase& c, std::ostream* os) {
  *os << c.name;
}

const ReadersCase kReadersCases[] = {
    {"OneShotWritersInPlace", 0, true, 3},
    {"LongLivedWritersInPlace", 0, false, 24},
    {"LongLivedWritersOneReplacing", kAna.uid, false, 24},
};

class Readers : public testing::TestWithParam<ReadersCase> {};

TEST_P(Readers, ReadEveryWorkstationsValueAndNoneThatWasNotWritten) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  const ReadersCase& c = GetParam();
  test::TempDir dir;
  const auto folder = dir / "Pesagem";
  const auto file = folder / "quorvel.txt";
  const std::vector<std::string> sections = {"Pesagem.WS0", "Pesagem.WS1", "Pesagem.WS2"};
  std::string start;
  for (const auto& s : sections) start += "[" + s + "]\r\nAtivo=1\r\nPeso=0\r\n";
  ASSERT_TRUE(makeSharedFolder(dir, 0, 01777, ExistingFile{c.owner, c.owner, 0666}, start));
  const User* users[] = {&kAna, &kBeto, &kCaio};
  std::vector<pid_t> writers;
  for (std::size_t u = 0; u < 3; ++u) {
    const pid_t pid = ::fork();
    if (pid != 0) {
      writers.push_back(pid);
      continue;
    }
    const User& user = *users[u];
    for (int n = 1; n <= c.values; ++n) {
      const std::string value = test::loadValue(n + 100 * static_cast<int>(u));
      if (c.oneShot) {
        const test::ProgramRun set = test::runProgram(
            "/usr/bin/setpriv",
            {"--reuid=" + std::to_string(user.uid), "--regid=" + std::to_string(user.gid),
             "--clear-groups", QUORVEL_INI_TOOL, "set", sections[u], "Peso", value, file.string()});
        if (set.status != 0) ::_exit(1);
        continue;
      }
      if (n == 1) become(user);
      // A tick every 100 ms; a write that must wait lands at a later one.
      const auto first = std::chrono::steady_clock::now();
      while (writeProfileString(sections[u], "Peso", value, file) == WriteResult::Failed) {
        if (std::chrono::steady_clock::now() - first > std::chrono::seconds(6)) ::_exit(2);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    // The capture goes on ticking after its last change, and tidies.
    for (int tick = 0; !c.oneShot && tick < 3 * 10 * kRetiredCopyGrace.count(); ++tick) {
      (void)tidyProfileFile(file);
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    ::_exit(0);
  }
  // The bytes of the file while they write, as often as a reader might.
  std::vector<std::filesystem::path> taken;
  std::vector<int> statuses;
  for (int n = 0; n < 100000; ++n) {
    const auto copy = dir / ("seen" + std::to_string(n) + ".ini");
    test::writeFile(copy, test::readFile(file));
    taken.push_back(copy);
    int done = 0;
    for (pid_t& pid : writers) {
      int status = 0;
      if (pid != 0 && ::waitpid(pid, &status, WNOHANG) == pid) {
        statuses.push_back(status);
        pid = 0;
      }
      done += pid == 0 ? 1 : 0;
    }
    if (done == 3) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(c.oneShot ? 60 : 25));
  }
  for (const int status : statuses)
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  // A grace after the last change.
  std::this_thread::sleep_for(kRetiredCopyGrace);
  const auto last = dir / "last.ini";
  test::writeFile(last, test::readFile(file));

  std::map<std::string, std::set<std::string>> written;
  std::map<std::string, std::string> latest;
  for (std::size_t u = 0; u < 3; ++u) {
    written[sections[u]].insert("0");
    for (int n = 1; n <= c.values; ++n)
      written[sections[u]].insert(test::loadValue(n + 100 * static_cast<int>(u)));
    latest[sections[u]] = test::loadValue(c.values + 100 * static_cast<int>(u));
  }
  // The project's own reader, by the Windows rules, beside the others.
  for (const auto& path : {last}) {
    for (const auto& s : sections)
      EXPECT_EQ(readProfileString(s, "Peso", "", path), latest[s]) << s << "\n"
                                                                   << test::readFile(path);
  }
  for (const auto& path : taken)
    for (const auto& s : sections)
      EXPECT_EQ(written[s].count(readProfileString(s, "Peso", "!", path)), 1u)
          << s << "\n"
          << test::readFile(path);
  for (const Reader& r : readers()) {
    const Reads during = runReader(r, sections, taken);
    int missing = 0;
    int refused = 0;
    int wrong = 0;
    for (std::size_t f = 0; f < taken.size(); ++f) {
      if (during.refused[f]) {
        ++refused;
        continue;
      }
      for (const auto& s : sections) {
        const auto it = during.files[f].find(s);
        if (it == during.files[f].end() || !it->second) {
          ++missing;
        } else if (written[s].count(*it->second) == 0) {
          ++wrong;
          ADD_FAILURE() << r.name << " read " << s << " Peso=" << *it->second << " in\n"
                        << test::readFile(taken[f]);
        }
      }
    }
    std::printf("%s: %zu reads during the writes, %d missing, %d refused, %d wrong\n", r.name,
                taken.size(), missing, refused, wrong);
    if (r.rule == Reader::FirstWins || r.rule == Reader::LastWins) {
      EXPECT_EQ(missing, 0) << r.name;
      EXPECT_EQ(refused, 0) << r.name;
    }
    Reads after = runReader(r, sections, {last});
    ASSERT_FALSE(after.refused[0]) << r.name << " refused\n" << test::readFile(last);
    for (const auto& s : sections)
      EXPECT_EQ(after.files[0][s].value_or("(missing)"), latest[s]) << r.name << " " << s << "\n"
                                                                    << test::readFile(last);
  }
}

INSTANTIATE_TEST_SUITE_P(Profile, Readers, testing::ValuesIn(kReadersCases),
                         [](const auto& p) { return std::string(p.param.name); });

// A link is written through to its target, except one that another user
// planted in a sticky folder that everyone may write: it could point at any
// file of the writer's. The kernel's protected_symlinks rule, whatever the
// system's setting.
struct LinkCase {
  const char* name;
  mode_t folderMode;
  uid_t linkOwner;
  WriteResult expected;
};

TEST(SharedFolderLinks, OnlyLinksThatNoOtherUserPlantedAreFollowed) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  const LinkCase cases[] = {
      {"PlantedInAStickyFolder", 01777, kBeto.uid, WriteResult::Failed},
      {"TheWritersOwn", 01777, kAna.uid, WriteResult::Written},
      {"TheFolderOwners", 01777, 0, WriteResult::Written},
      {"InAFolderWithoutStickyBit", 0777, kBeto.uid, WriteResult::Written},
  };
  for (const LinkCase& c : cases) {
    SCOPED_TRACE(c.name);
    test::TempDir dir;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    const auto home = dir / "ana";
    const auto shared = dir / "Pesagem";
    std::filesystem::create_directory(home);
    std::filesystem::create_directory(shared);
    ASSERT_EQ(::chown(home.c_str(), kAna.uid, kAna.gid), 0);
    ASSERT_EQ(::chmod(home.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(shared.c_str(), c.folderMode), 0);
    const auto secret = home / "private.ini";
    test::writeFile(secret, "[S]\r\nk=secret\r\n");
    ASSERT_EQ(::chown(secret.c_str(), kAna.uid, kAna.gid), 0);
    const auto link = shared / "quorvel.txt";
    std::filesystem::create_symlink(secret, link);
    ASSERT_EQ(::lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);

    const Outcome o = writeAs(kAna, 022, link, "2");
    EXPECT_EQ(o.result, c.expected) << std::strerror(o.error);
    EXPECT_TRUE(std::filesystem::is_symlink(link));
    EXPECT_EQ(readProfileString("S", "k", "", secret),
              c.expected == WriteResult::Written ? "2" : "secret");
    if (c.expected == WriteResult::Failed) {
      EXPECT_EQ(o.error, EACCES);
    }
  }
}

// A lock file that a Windows writer made with mode 0644 opens only for
// reading for the other users: they lock it shared, which still waits for the
// Windows writer's exclusive lock, instead of passing it over.
TEST(SharedFolderLocks, AReadOnlyLockFileStillExcludesItsOwnersWriters) {
  if (::geteuid() != 0) GTEST_SKIP() << "acting as other users needs root";
  test::TempDir dir;
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  const auto folder = dir / "Pesagem";
  std::filesystem::create_directory(folder);
  ASSERT_EQ(::chmod(folder.c_str(), 0777), 0);
  const auto file = folder / "quorvel.txt";
  const auto lockFile = folder / ".quorvel.txt.lock";
  test::writeFile(file, "[S]\r\nk=1\r\n");
  test::writeFile(lockFile, "");
  for (const auto& p : {file, lockFile}) ASSERT_EQ(::chown(p.c_str(), kAna.uid, kAna.gid), 0);
  ASSERT_EQ(::chmod(file.c_str(), 0666), 0);
  ASSERT_EQ(::chmod(lockFile.c_str(), 0644), 0);

  // The Windows writer, as a file server shows its LockFileEx to Linux.
  const int held = ::open(lockFile.c_str(), O_RDWR | O_CLOEXEC);
  ASSERT_GE(held, 0);
  struct flock l {};
  l.l_type = F_WRLCK;
  l.l_whence = SEEK_SET;
  l.l_start = static_cast<off_t>(kWriterLockOffset);
  l.l_len = 1;
  ASSERT_EQ(::fcntl(held, F_OFD_SETLK, &l), 0);
  const Outcome whileHeld = writeAs(kBeto, 022, file, "2");
  ::close(held);
  const Outcome afterwards = writeAs(kBeto, 022, file, "3");

  EXPECT_EQ(whileHeld.result, WriteResult::Failed);
  EXPECT_EQ(whileHeld.error, ETIMEDOUT & 63);  // as the exit code carries it
  EXPECT_EQ(afterwards.result, WriteResult::Written) << std::strerror(afterwards.error);
  EXPECT_EQ(readProfileString("S", "k", "", file), "3");
  EXPECT_EQ(statOf(lockFile).st_mode & 07777, 0644u);
}

}  // namespace
}  // namespace quorvel
