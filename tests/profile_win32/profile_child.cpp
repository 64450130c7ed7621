// A workstation in a child process, for the tests of profile files shared
// between processes. Exit code 0 when all went as it must, else the first rule
// broken (see the codes below).
//
//   profile_child writer FILE SECTION COUNT
//     writes Ativo=1 and Peso=1..COUNT into SECTION through the profile access;
//   profile_child load FILE SECTION COUNT
//     writes Ativo=1 and Peso=test::loadValue(1..COUNT) into SECTION as fast as
//     it can, a failed write again after a moment, as the next tick would;
//   profile_child reader FILE EVENT SECTION...
//     reads Peso and Ativo of each SECTION with the Windows profile function
//     GetPrivateProfileStringA until the named event is set, and prints how
//     many rounds it read and how many broke a rule;
//   profile_child holder FILE EVENT
//     holds FILE open 300 ms at a time, as a Windows reader that shares reading
//     and writing but not deletion, until the named event is set;
//   profile_child rounds SECTION COUNT BARRIER,N LOCK FOLDER...
//     for each FOLDER in turn: waits in the folder BARRIER until all N writers
//     of the round are there (see waitForRound), then writes Ativo=1 and
//     Peso=1..COUNT into SECTION of FOLDER\quorvel.txt; LOCK "read-only" makes
//     the writers' lock file one that this writer can only read, as for a user
//     without the right to write it.
#include <windows.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "profile/file_win32_calls.hpp"
#include "profile/in_place.hpp"
#include "profile/ini.hpp"
#include "profile/paths.hpp"
#include "tests/profile/waiting_writes.hpp"
#include "tests/profile/whole_lines.hpp"

namespace {

constexpr int kBadUsage = 10;
// Writer: a value did not land within kLate. Every writer writes at every
// tick here, so a write may find the lock taken tick after tick; one in place
// may wait two graces for room at the end of the file and for an old copy.
constexpr int kWriteLost = 3;
constexpr ULONGLONG kLate = 3 * std::chrono::milliseconds(quorvel::kRetiredCopyGrace).count();
// Reader: a section or an entry already seen vanished, a value went back, or
// no value was seen at all. (A write may be late by a tick, so Peso may show
// before Ativo when the Ativo write had to wait for the next tick.)
constexpr int kSectionVanished = 4;
constexpr int kValueWentBack = 5;
constexpr int kEntryMissing = 6;
constexpr int kNothingSeen = 7;
// Writer: the value it wrote last is no longer in the file: another writer undid it.
constexpr int kValueUndone = 8;

int writer(const std::string& file, const std::string& section, int count) {
  const std::filesystem::path path = quorvel::nativeProfilePath(file);
  auto write = [&](const std::string& peso) {
    const quorvel::ProfileEntry entries[] = {{"Ativo", "1"}, {"Peso", peso}};
    return quorvel::writeProfileEntries(section, entries, path) != quorvel::WriteResult::Failed;
  };
  std::string last;  // the value of Peso that this writer put in the file last
  ULONGLONG lateSince = 0;
  for (int n = 1; n <= count;) {
    if (!last.empty() && quorvel::readProfileString(section, "Peso", "", path) != last)
      return kValueUndone;
    // A tick writes both values in one write; one that could not be made is
    // made again at the next tick, as the capture does.
    const bool written = write(std::to_string(n));
    if (written) last = std::to_string(n);
    if (written) {
      ++n;
      lateSince = 0;
    } else if (lateSince == 0) {
      lateSince = GetTickCount64();
    } else if (GetTickCount64() - lateSince > kLate) {
      return kWriteLost;
    }
    // Ticks far shorter than the window's half second, but ticks: writers
    // that never pause would take turns at the lock by chance alone.
    Sleep(10);
  }
  return 0;
}

// As a capture whose ticks come one after another: a value that could not be
// written is written again, for three graces at most.
int load(const std::string& file, const std::string& section, int count) {
  const std::filesystem::path path = quorvel::nativeProfilePath(file);
  for (int n = 1; n <= count; ++n) {
    for (const auto& [key, value] : {std::pair<const char*, std::string>{"Ativo", "1"},
                                     {"Peso", quorvel::test::loadValue(n)}}) {
      if (!quorvel::test::writeUntilItLands(section, key, value, path)) return kWriteLost;
    }
  }
  return 0;
}

int reader(const std::string& file, const std::string& event,
           const std::vector<std::string>& sections) {
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, event.c_str());
  if (stop == nullptr) return kBadUsage;
  std::vector<long> last(sections.size(), 0);
  std::vector<bool> active(sections.size(), false);
  bool seen = false;
  int broken = 0;  // the first rule broken
  long rounds = 0;
  long wrong = 0;
  const auto breaks = [&](int rule) {
    if (broken == 0) broken = rule;
    ++wrong;
  };
  char buffer[64];
  while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
    ++rounds;
    for (std::size_t i = 0; i < sections.size(); ++i) {
      GetPrivateProfileStringA(sections[i].c_str(), "Peso", "", buffer, sizeof buffer,
                               file.c_str());
      const long peso = std::strtol(buffer, nullptr, 10);
      if (peso == 0) {
        if (last[i] > 0) breaks(kSectionVanished);
        continue;
      }
      if (peso < last[i]) breaks(kValueWentBack);
      last[i] = std::max(last[i], peso);
      seen = true;
      GetPrivateProfileStringA(sections[i].c_str(), "Ativo", "", buffer, sizeof buffer,
                               file.c_str());
      if (std::string(buffer) == "1")
        active[i] = true;
      else if (active[i])
        breaks(kEntryMissing);
    }
  }
  CloseHandle(stop);
  std::printf("profile function: %ld rounds, %ld values vanished, gone back or missing\n", rounds,
              wrong);
  std::fflush(stdout);
  if (broken != 0) return broken;
  return seen ? 0 : kNothingSeen;
}

int holder(const std::string& file, const std::string& event) {
  HANDLE stop = OpenEventA(SYNCHRONIZE, FALSE, event.c_str());
  if (stop == nullptr) return kBadUsage;
  int held = 0;
  while (WaitForSingleObject(stop, 0) == WAIT_TIMEOUT) {
    HANDLE h = CreateFileA(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
    if (h != INVALID_HANDLE_VALUE) ++held;
    Sleep(300);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    Sleep(1);
  }
  CloseHandle(stop);
  return held > 0 ? 0 : kNothingSeen;
}

HANDLE WINAPI readOnlyLockFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                               DWORD disposition, DWORD flags, HANDLE tmpl) {
  if (std::wstring_view(path).ends_with(L".lock") && (access & GENERIC_WRITE) != 0) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  return quorvel::realWin32FileCalls().createFile(path, access, share, sa, disposition, flags,
                                                  tmpl);
}

// Each writer of a round leaves a file named after itself in BARRIER\<round>
// and goes on once `writers` files are there, so that all of them start on
// each fresh folder at the same moment.
bool waitForRound(const std::filesystem::path& barrier, int round, const std::string& me,
                  int writers) {
  const std::filesystem::path dir = barrier / std::to_string(round);
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  HANDLE h = CreateFileW((dir / me).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, 0, nullptr);
  if (h == INVALID_HANDLE_VALUE) return false;
  CloseHandle(h);
  const DWORD giveUp = GetTickCount() + 60000;
  for (;;) {
    int n = 0;
    for (const auto& e : std::filesystem::directory_iterator(dir, ec))
      n += e.is_regular_file() ? 1 : 0;
    if (n >= writers) return true;
    if (GetTickCount() > giveUp) return false;
    Sleep(1);
  }
}

int rounds(const std::string& section, int count, const std::string& barrier,
           const std::string& lock, const std::vector<std::string>& folders) {
  if (lock == "read-only") quorvel::win32FileCalls().createFile = readOnlyLockFile;
  const int writers = std::atoi(barrier.substr(barrier.rfind(',') + 1).c_str());
  const std::filesystem::path barrierDir =
      quorvel::nativeProfilePath(barrier.substr(0, barrier.rfind(',')));
  for (std::size_t i = 0; i < folders.size(); ++i) {
    if (!waitForRound(barrierDir, static_cast<int>(i), section, writers)) return kBadUsage;
    if (const int r = writer(folders[i] + "\\quorvel.txt", section, count); r != 0) return r;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::vector<std::string> args(argv + 1, argv + argc);
  if (args.size() == 4 && args[0] == "writer")
    return writer(args[1], args[2], std::atoi(args[3].c_str()));
  if (args.size() == 4 && args[0] == "load")
    return load(args[1], args[2], std::atoi(args[3].c_str()));
  if (args.size() >= 4 && args[0] == "reader")
    return reader(args[1], args[2], std::vector<std::string>(args.begin() + 3, args.end()));
  if (args.size() == 3 && args[0] == "holder") return holder(args[1], args[2]);
  if (args.size() >= 6 && args[0] == "rounds")
    return rounds(args[1], std::atoi(args[2].c_str()), args[3], args[4],
                  std::vector<std::string>(args.begin() + 5, args.end()));
  return kBadUsage;
}
