// Profile files on the real Win32: writers in several processes, readers that
// use the Windows profile functions or hold the file open, and writes that
// cannot be carried out.
#include <gtest/gtest.h>
#include <windows.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "profile/config.hpp"
#include "profile/ini.hpp"
#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"
#include "tests/profile/waiting_writes.hpp"
#include "tests/profile/whole_lines.hpp"
#include "tests/support/profile_fixtures.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::kStart;
using test::readFile;
using test::TempDir;
using test::writeFile;

// The writers' lock file stays next to the file it guards; nothing else may.
std::set<std::string> fileAndLock(const std::string& name) {
  return {name, "." + name + ".lock"};
}

class Child {
 public:
  explicit Child(const std::vector<std::string>& args) {
    std::string line = "\"" + std::string(QUORVEL_PROFILE_CHILD) + "\"";
    for (const std::string& a : args) line += " \"" + a + "\"";
    STARTUPINFOA startup{};
    startup.cb = sizeof startup;
    started_ = CreateProcessA(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                              &startup, &process_) != 0;
  }
  ~Child() {
    if (started_) {
      CloseHandle(process_.hThread);
      CloseHandle(process_.hProcess);
    }
  }
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  bool started() const { return started_; }
  // The exit code, or -1 when the child did not start or did not end in time.
  int wait(DWORD milliseconds = 120000) {
    DWORD code = 0;
    if (!started_ || WaitForSingleObject(process_.hProcess, milliseconds) != WAIT_OBJECT_0 ||
        !GetExitCodeProcess(process_.hProcess, &code))
      return -1;
    return static_cast<int>(code);
  }

 private:
  bool started_ = false;
  PROCESS_INFORMATION process_{};
};

std::string windowsPath(const std::filesystem::path& p) {
  std::string s = p.string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

TEST(Sharing, WritersKeepEachOthersSectionsWhileWindowsReads) {
  constexpr int kWriters = 4;
  constexpr int kWrites = 40;
  TempDir dir;
  const auto file = dir / "quorvel.txt";
  writeFile(file, "; hand-off\r\n");
  const std::string event = "quorvel-test-stop-" + std::to_string(GetCurrentProcessId());
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  ASSERT_NE(stop, nullptr);

  std::vector<std::string> sections;
  for (int w = 0; w < kWriters; ++w) sections.push_back("Pesagem.WS" + std::to_string(w));
  std::vector<std::string> readerArgs{"reader", windowsPath(file), event};
  readerArgs.insert(readerArgs.end(), sections.begin(), sections.end());
  Child reader(readerArgs);
  std::vector<std::unique_ptr<Child>> writers;
  for (const std::string& s : sections)
    writers.push_back(std::make_unique<Child>(
        std::vector<std::string>{"writer", windowsPath(file), s, std::to_string(kWrites)}));
  for (std::size_t w = 0; w < writers.size(); ++w) EXPECT_EQ(writers[w]->wait(), 0) << sections[w];
  SetEvent(stop);
  EXPECT_EQ(reader.wait(), 0);
  CloseHandle(stop);

  const std::string bytes = readFile(file);
  EXPECT_EQ(bytes.rfind("; hand-off\r\n", 0), 0u);
  for (const std::string& s : sections) {
    EXPECT_EQ(findProfileValue(bytes, s, "Peso"), std::to_string(kWrites)) << s;
    EXPECT_EQ(findProfileValue(bytes, s, "Ativo"), "1") << s;
  }
  EXPECT_EQ(test::fileNames(dir.path()), fileAndLock("quorvel.txt"));
}

// As the Windows profile functions open it: shared for reading and writing,
// not for deletion, which keeps a replacement from landing.
HANDLE openAsWindowsReader(const std::filesystem::path& file) {
  return CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                     OPEN_EXISTING, 0, nullptr);
}

// The file's identity: the same after a write in place, another after a replacement.
ULONGLONG fileIndex(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

TEST(Sharing, ReaderHoldingTheFileGetsTheWriteInPlace) {
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, kStart);
  const ULONGLONG before = fileIndex(file);
  HANDLE held = openAsWindowsReader(file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  test::MovedClock clock;
  EXPECT_EQ(clock.write("S", "k", "2", file), WriteResult::Written);
  EXPECT_EQ(clock.write("S", "new", "3", file), WriteResult::Written);
  const std::string written = readFile(file);
  EXPECT_EQ(test::readerView(written), test::readerView("; keep\r\n[S]\r\nk=2\r\nnew=3\r\n"));
  EXPECT_EQ(fileIndex(file), before);
  CloseHandle(held);
  EXPECT_EQ(test::fileNames(dir.path()), fileAndLock("p.ini"));

  // A reader that does not share writing stops every writer, the Windows
  // profile functions too: the write is late, and lands once it lets go.
  held =
      CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "4", file), WriteResult::Failed);
  EXPECT_EQ(errno, EACCES);
  CloseHandle(held);
  EXPECT_EQ(readFile(file), written);
  EXPECT_EQ(writeProfileString("S", "k", "4", file), WriteResult::Written);
  EXPECT_EQ(test::fileNames(dir.path()), fileAndLock("p.ini"));
}

// While a Windows reader holds the file (without delete sharing, as the
// profile functions open it), writes go in place and move the section. Once
// it lets go, the ticks that write nothing tidy the old copies a grace after
// the moves, so that each name has one section; the next write replaces the
// file and leaves it plain, and smaller.
// A reader that holds the file for a moment, as the Windows profile functions
// do while they read, does not send the write in place: once a replacement
// was refused, the next write asks again within the tick, and replaces the
// file as soon as the reader lets go. (Wine keeps the share modes: the
// reader's handle refuses the writer's open for deletion.)
TEST(Sharing, AReaderThatHoldsTheFileForAMomentIsWaitedFor) {
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, "[S]\r\nk=1\r\n[T]\r\nk=2\r\n");
  HANDLE held = openAsWindowsReader(file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
  const ULONGLONG inPlace = fileIndex(file);
  for (int round = 0; round < 3; ++round) {
    // Held again, and let go a few milliseconds into the next write.
    if (held == INVALID_HANDLE_VALUE) held = openAsWindowsReader(file);
    ASSERT_NE(held, INVALID_HANDLE_VALUE);
    std::thread reader([&held] {
      Sleep(4);
      CloseHandle(held);
      held = INVALID_HANDLE_VALUE;
    });
    EXPECT_EQ(writeProfileString("T", "k", std::to_string(30 + round), file), WriteResult::Written);
    reader.join();
  }
  EXPECT_NE(fileIndex(file), inPlace) << "the write replaced the file once the reader let go";
  EXPECT_EQ(test::readerView(readFile(file)), test::readerView("[S]\r\nk=2\r\n[T]\r\nk=32\r\n"));
}

TEST(Sharing, OnceTheReaderLetsGoTheFileIsTidiedAndReplacedPlain) {
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, "; keep\r\n[S]\r\nk=1\r\n[T]\r\nk=2\r\n");
  HANDLE held = openAsWindowsReader(file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  test::MovedClock clock;
  for (const char* value : {"22", "333", "4"})
    EXPECT_EQ(clock.write("S", "k", value, file), WriteResult::Written) << value;
  CloseHandle(held);
  EXPECT_FALSE(test::plain(readFile(file)));
  for (int tick = 0; tick < 3; ++tick) {
    clock.pass(kRetiredCopyGrace);
    EXPECT_NE(tidyProfileFile(file), WriteResult::Failed) << tick;
  }
  const std::string tidied = readFile(file);
  int sections = 0;
  for (const std::string_view line : test::trimmedLines(tidied))
    if (!line.empty() && line.front() == '[' && !test::protocolLine(line)) ++sections;
  EXPECT_EQ(sections, 2) << tidied;
  EXPECT_EQ(test::lastWins(tidied)["S"]["k"], "4") << tidied;
  EXPECT_EQ(writeProfileString("T", "k", "5", file), WriteResult::Written);
  const std::string replaced = readFile(file);
  EXPECT_TRUE(test::plain(replaced)) << replaced;
  EXPECT_LT(replaced.size(), tidied.size());
  EXPECT_EQ(test::readerView(replaced), test::readerView("[S]\r\nk=4\r\n[T]\r\nk=5\r\n"));
}

// A Windows reader in another process holds the file 300 ms at a time, sharing
// reading and writing but not deletion, while the profile functions read it in
// a loop: no write is lost, none is late but for the first that moves the
// section (which waits for room at the end of the file), and no read misses a
// value.
TEST(Sharing, ReaderHoldingTheFileInTurnsLosesNoWrite) {
  constexpr int kWrites = 40;
  TempDir dir;
  const auto file = dir / "quorvel.txt";
  writeFile(file, "[Pesagem.WS9]\r\nAtivo=1\r\nPeso=5\r\n");
  const std::string event = "quorvel-test-hold-" + std::to_string(GetCurrentProcessId());
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  ASSERT_NE(stop, nullptr);
  Child holder({"holder", windowsPath(file), event});
  Child reader({"reader", windowsPath(file), event, "Pesagem.WS1", "Pesagem.WS9"});
  int failed = 0;
  int late = 0;
  const ULONGLONG grace = std::chrono::milliseconds(kRetiredCopyGrace).count();
  for (int n = 1; n <= kWrites; ++n) {
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"Ativo", "1"}, {"Peso", std::to_string(n)}}) {
      // A write that waits (EAGAIN) is made again at the next tick.
      const ULONGLONG since = GetTickCount64();
      for (;;) {
        errno = 0;
        if (writeProfileString("Pesagem.WS1", key, value, file) != WriteResult::Failed) break;
        if (errno != EAGAIN || GetTickCount64() - since > 2 * grace) {
          ADD_FAILURE() << key << "=" << value << ": errno " << errno << ", error "
                        << GetLastError();
          ++failed;
          break;
        }
        ++late;
        Sleep(25);
      }
    }
    Sleep(25);
  }
  SetEvent(stop);
  EXPECT_EQ(failed, 0);
  EXPECT_LE(static_cast<ULONGLONG>(late) * 25, 2 * grace) << "writes waited after the first move";
  EXPECT_EQ(holder.wait(), 0);
  EXPECT_EQ(reader.wait(), 0);
  CloseHandle(stop);
  const std::string bytes = readFile(file);
  EXPECT_EQ(findProfileValue(bytes, "Pesagem.WS1", "Peso"), std::to_string(kWrites));
  EXPECT_EQ(findProfileValue(bytes, "Pesagem.WS9", "Peso"), "5");
  EXPECT_EQ(test::fileNames(dir.path()), fileAndLock("quorvel.txt"));
}

// One whole read, as an ERP reads: open, read to the end in the 4 KiB pieces
// of a runtime's file stream, close.
std::string readAsAnErp(const std::filesystem::path& file) {
  std::string bytes;
  HANDLE h = openAsWindowsReader(file);
  if (h == INVALID_HANDLE_VALUE) return bytes;
  char buffer[4096];
  DWORD n = 0;
  while (ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) bytes.append(buffer, n);
  CloseHandle(h);
  return bytes;
}

// The other workstations of the load test: "Pesagem.WS<100 + n>" holds Peso=n.
std::string otherSection(int n) {
  return "Pesagem.WS" + std::to_string(100 + n);
}

// Workstations in several processes write their sections of one file as fast
// as they can while a Windows reader holds it open, so that every write goes
// in place, and an ERP reads the whole file without pause, as does the Windows
// profile function in another process: no read meets a line that no writer
// wrote (a torn file), and no value goes back or vanishes (an undone entry).
TEST(Sharing, WritesInPlaceUnderLoadShowNoTornFileAndUndoNoEntry) {
  constexpr int kWriters = 3;
  constexpr int kWrites = 40;
  // Other workstations' sections after the writers': pages of them, which a
  // write that shifts the rest of the file would rewrite.
  constexpr int kOthers = 400;
  TempDir dir;
  const auto file = dir / "quorvel.txt";
  std::vector<std::string> sections;
  std::string start = "; hand-off\r\n";
  for (int w = 0; w < kWriters; ++w) {
    sections.push_back("Pesagem.WS" + std::to_string(w));
    start += "[" + sections.back() + "]\r\nAtivo=0\r\nPeso=0\r\n";
  }
  for (int n = 0; n < kOthers; ++n)
    start += "[" + otherSection(n) + "]\r\nAtivo=1\r\nPeso=" + std::to_string(n) + "\r\n";
  writeFile(file, start);
  const ULONGLONG identity = fileIndex(file);
  HANDLE held = openAsWindowsReader(file);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const std::string event = "quorvel-test-load-" + std::to_string(GetCurrentProcessId());
  HANDLE stop = CreateEventA(nullptr, TRUE, FALSE, event.c_str());
  ASSERT_NE(stop, nullptr);

  std::vector<std::string> readerArgs{"reader", windowsPath(file), event};
  readerArgs.insert(readerArgs.end(), sections.begin(), sections.end());
  Child reader(readerArgs);
  std::vector<std::unique_ptr<Child>> writers;
  for (const std::string& s : sections) {
    writers.push_back(std::make_unique<Child>(
        std::vector<std::string>{"load", windowsPath(file), s, std::to_string(kWrites)}));
    ASSERT_TRUE(writers.back()->started()) << s;
  }

  long reads = 0;
  long torn = 0;
  long undone = 0;
  std::vector<long> last(sections.size(), 0);
  std::vector<int> status(writers.size(), -2);
  const ULONGLONG giveUp = GetTickCount64() + 90000;
  for (std::size_t running = writers.size(); running > 0;) {
    if (GetTickCount64() > giveUp) {
      ADD_FAILURE() << running << " writers still running";
      break;
    }
    const std::string bytes = readAsAnErp(file);
    ++reads;
    if (!test::wholeLines(bytes)) {
      if (torn == 0) ADD_FAILURE() << "torn read: " << testing::PrintToString(bytes);
      ++torn;
    }
    for (std::size_t w = 0; w < sections.size(); ++w) {
      const auto peso = findProfileValue(bytes, sections[w], "Peso");
      const long now = peso ? profileInteger(*peso) : 0;
      if (now < last[w]) ++undone;
      last[w] = std::max(last[w], now);
    }
    for (std::size_t w = 0; w < writers.size(); ++w)
      if (status[w] == -2 && writers[w]->wait(0) != -1) {
        status[w] = writers[w]->wait(0);
        --running;
      }
  }
  SetEvent(stop);
  EXPECT_EQ(reader.wait(), 0);
  CloseHandle(stop);
  for (std::size_t w = 0; w < writers.size(); ++w) EXPECT_EQ(status[w], 0) << sections[w];

  const std::string bytes = readFile(file);
  EXPECT_EQ(fileIndex(file), identity) << "the file was replaced";
  CloseHandle(held);
  for (const std::string& s : sections) {
    EXPECT_EQ(findProfileValue(bytes, s, "Peso"), test::loadValue(kWrites)) << s;
    EXPECT_EQ(findProfileValue(bytes, s, "Ativo"), "1") << s;
  }
  for (int n = 0; n < kOthers; ++n)
    EXPECT_EQ(findProfileValue(bytes, otherSection(n), "Peso"), std::to_string(n)) << n;
  EXPECT_TRUE(test::wholeLines(bytes)) << testing::PrintToString(bytes);
  EXPECT_EQ(torn, 0);
  EXPECT_EQ(undone, 0);
  EXPECT_GT(reads, 100);
  RecordProperty("reads", static_cast<int>(reads));
  RecordProperty("torn_reads", static_cast<int>(torn));
  RecordProperty("undone_entries", static_cast<int>(undone));
  std::printf("in place under load: %ld reads, %ld torn, %ld undone\n", reads, torn, undone);
  EXPECT_EQ(test::fileNames(dir.path()), fileAndLock("quorvel.txt"));
}

// Another writer: the lock that every writer of the file takes.
class HeldLock {
 public:
  explicit HeldLock(const std::filesystem::path& file)
      : h_(CreateFileW((file.parent_path() / ("." + file.filename().string() + ".lock")).c_str(),
                       GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS, 0,
                       nullptr)) {
    OVERLAPPED at{};
    at.OffsetHigh = 0x40;
    EXPECT_TRUE(LockFileEx(h_, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  }
  ~HeldLock() { release(); }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  void release() {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    h_ = INVALID_HANDLE_VALUE;
  }

 private:
  HANDLE h_;
};

TEST(Sharing, WriterWaitsForAnotherWriterButNotForever) {
  TempDir dir;
  const auto file = dir / "h.txt";
  writeFile(file, kStart);
  {
    HeldLock other(file);
    std::thread releaser([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(40));
      other.release();
    });
    EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
    releaser.join();
  }
  HeldLock stalled(file);
  const auto start = std::chrono::steady_clock::now();
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "3", file), WriteResult::Failed);
  EXPECT_EQ(errno, ETIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=2\r\n");
  // A reader is never held up by the writers' lock.
  EXPECT_EQ(readProfileString("S", "k", "d", file), "2");
}

TEST(WriteFailure, OldFileStaysAndNothingIsLeft) {
  TempDir dir;
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "v", dir / "none" / "p.ini"), WriteResult::Failed);
  EXPECT_EQ(errno, ENOENT);
  EXPECT_TRUE(test::fileNames(dir.path()).empty());

  const auto readOnly = dir / "ro.ini";
  writeFile(readOnly, kStart);
  ASSERT_TRUE(SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_READONLY));
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "2", readOnly), WriteResult::Failed);
  EXPECT_EQ(errno, EACCES);
  SetFileAttributesW(readOnly.c_str(), FILE_ATTRIBUTE_NORMAL);
  EXPECT_EQ(readFile(readOnly), kStart);

  const auto big = dir / "big.ini";
  const std::string bigBytes = kStart + std::string((std::size_t{16} << 20) + 1, 'x');
  writeFile(big, bigBytes);
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", "2", big), WriteResult::Failed);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(std::filesystem::file_size(big), bigBytes.size());
  // Never read cut short: a file over the limit is not read at all.
  const ProfileRead bigRead = readProfileStringChecked("S", "k", "d", big);
  EXPECT_EQ(bigRead.value, "d");
  EXPECT_EQ(bigRead.error, EFBIG);
  const std::string cutShort =
      "[S]\r\nk=" + std::string((std::size_t{16} << 20) - 8, ' ') + "123456789012345678\r\n";
  writeFile(big, cutShort);
  EXPECT_EQ(readProfileString("S", "k", "d", big), "d");

  // Nor does a write make a file grow past it.
  const auto nearly = dir / "nearly.ini";
  const std::string nearlyBytes =
      "[S]\r\nk=1\r\n;" + std::string((std::size_t{16} << 20) - 20, 'x');
  writeFile(nearly, nearlyBytes);
  errno = 0;
  EXPECT_EQ(writeProfileString("S", "k", std::string(20, '2'), nearly), WriteResult::Failed);
  EXPECT_EQ(errno, EFBIG);
  EXPECT_EQ(writeProfileString("S", "k", "2", nearly), WriteResult::Written);

  const auto folder = dir / "folder.ini";
  std::filesystem::create_directory(folder);
  EXPECT_EQ(writeProfileString("S", "k", "v", folder), WriteResult::Failed);
  EXPECT_EQ(readProfileString("S", "k", "d", folder), "d");
  EXPECT_EQ(readProfileString("S", "k", "d", "NUL"), "d");

  EXPECT_EQ(test::fileNames(dir.path()),
            (std::set<std::string>{"ro.ini", ".ro.ini.lock", "big.ini", ".big.ini.lock",
                                   "nearly.ini", ".nearly.ini.lock", "folder.ini"}));
}

TEST(WriteFailure, SameValueLeavesTheFileAndItsTimeStamp) {
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, kStart);
  HANDLE h = CreateFileW(file.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  FILETIME old{};
  old.dwHighDateTime = 0x01C0'0000;  // in the year 2000
  ASSERT_TRUE(SetFileTime(h, nullptr, nullptr, &old));
  CloseHandle(h);
  EXPECT_EQ(writeProfileString("s", "K", "1", file), WriteResult::Unchanged);
  WIN32_FILE_ATTRIBUTE_DATA data{};
  ASSERT_TRUE(GetFileAttributesExW(file.c_str(), GetFileExInfoStandard, &data));
  EXPECT_EQ(data.ftLastWriteTime.dwHighDateTime, old.dwHighDateTime);
  EXPECT_EQ(data.ftLastWriteTime.dwLowDateTime, old.dwLowDateTime);
}

TEST(WriteFailure, ReplacementKeepsTheFileAttributes) {
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, kStart);
  ASSERT_TRUE(SetFileAttributesW(file.c_str(), FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_ARCHIVE));
  EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
  EXPECT_EQ(GetFileAttributesW(file.c_str()) & FILE_ATTRIBUTE_HIDDEN, DWORD{FILE_ATTRIBUTE_HIDDEN});
  EXPECT_EQ(readFile(file), "; keep\r\n[S]\r\nk=2\r\n");
}

void makeFile(const std::filesystem::path& p, std::chrono::minutes age) {
  writeFile(p, "partial");
  FILETIME now{};
  GetSystemTimeAsFileTime(&now);
  ULARGE_INTEGER t{};
  t.LowPart = now.dwLowDateTime;
  t.HighPart = now.dwHighDateTime;
  t.QuadPart -= static_cast<ULONGLONG>(age.count() * 60 * 10'000'000ll);
  FILETIME then{t.LowPart, t.HighPart};
  HANDLE h = CreateFileW(p.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ, nullptr, OPEN_EXISTING,
                         0, nullptr);
  SetFileTime(h, nullptr, nullptr, &then);
  CloseHandle(h);
}

// Whoever holds the lock finds only temporary files of writers that are gone,
// whatever their times say (a server's clock and this host's may disagree);
// none is removed while another writer holds the lock.
TEST(WriteFailure, TemporaryFilesOfDeadWritersAreRemovedUnderTheLock) {
  TempDir dir;
  const auto file = dir / "p.ini";
  writeFile(file, kStart);
  const std::set<std::string> others{"p.ini", ".p.ini.notes.1.2", ".q.ini.4242.8.9", ".p.ini.lock"};
  makeFile(dir / ".p.ini.notes.1.2", std::chrono::minutes(60));    // not of our pattern
  makeFile(dir / ".p.ini.4242.7.123", std::chrono::minutes(0));    // a writer killed just now
  makeFile(dir / ".p.ini.4243.1.456", std::chrono::minutes(-90));  // by a clock that runs ahead
  makeFile(dir / ".q.ini.4242.8.9", std::chrono::minutes(60));     // another file's
  {
    HeldLock live(file);  // a live writer, whose temporary file this may be
    EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Failed);
    EXPECT_EQ(test::fileNames(dir.path()).size(), others.size() + 2);
  }
  EXPECT_EQ(writeProfileString("S", "k", "3", file), WriteResult::Written);
  EXPECT_EQ(test::fileNames(dir.path()), others);
}

// A Unix shell command run from Wine, which starts it as a process of the
// host. Wine can neither wait for such a process nor give its exit code: the
// command's last step makes `done`, which is waited for.
void runUnix(const std::string& command, const std::filesystem::path& done) {
  std::string line = "/bin/sh -c \"" + command + "\"";
  STARTUPINFOA startup{};
  startup.cb = sizeof startup;
  PROCESS_INFORMATION process{};
  ASSERT_TRUE(CreateProcessA("Z:\\bin\\sh", line.data(), nullptr, nullptr, FALSE, 0, nullptr,
                             nullptr, &startup, &process));
  CloseHandle(process.hThread);
  CloseHandle(process.hProcess);
  for (int i = 0; i < 10000 && GetFileAttributesW(done.c_str()) == INVALID_FILE_ATTRIBUTES; ++i)
    Sleep(1);
  EXPECT_NE(GetFileAttributesW(done.c_str()), INVALID_FILE_ATTRIBUTES) << command;
}

// A link to the file stays a link, and the file it leads to gets the write.
TEST(WriteFailure, LinkIsWrittenThrough) {
  TempDir dir;
  std::filesystem::create_directory(dir / "real");
  writeFile(dir / "real" / "quorvel.txt", kStart);
  std::string unixDir;
  {
    using ToUnix = char*(CDECL*)(LPCWSTR);
    const auto toUnix = reinterpret_cast<ToUnix>(reinterpret_cast<void*>(
        GetProcAddress(GetModuleHandleW(L"kernel32"), "wine_get_unix_file_name")));
    ASSERT_NE(toUnix, nullptr) << "a Unix link needs Wine";
    char* name = toUnix(dir.path().c_str());
    ASSERT_NE(name, nullptr);
    unixDir = name;
    HeapFree(GetProcessHeap(), 0, name);
  }
  runUnix("ln -s real/quorvel.txt '" + unixDir + "/quorvel.txt'", dir / "quorvel.txt");
  const auto link = dir / "quorvel.txt";
  EXPECT_EQ(writeProfileString("S", "k", "2", link), WriteResult::Written);
  EXPECT_EQ(writeProfileString("T", "k", "3", link), WriteResult::Written);
  runUnix("cd '" + unixDir +
              "' && if test -L quorvel.txt; then touch link; else touch file; fi; touch checked",
          dir / "checked");
  EXPECT_EQ(readFile(dir / "real" / "quorvel.txt"), "; keep\r\n[S]\r\nk=2\r\n[T]\r\nk=3\r\n");
  EXPECT_EQ(test::fileNames(dir.path()),
            (std::set<std::string>{"quorvel.txt", "real", "link", "checked"}));
  EXPECT_EQ(test::fileNames(dir / "real"), fileAndLock("quorvel.txt"));
}

}  // namespace
}  // namespace quorvel
