// Windows behaviours that Wine does not show, made through the table of Win32
// calls under the profile writers: an NTFS folder where the user may change
// files but not create or delete them, a reader on a share that keeps the file
// from being replaced, a file system that refuses or changes an access list
// given with a creation, an access list that cannot be copied, a full disk or
// a failing flush at each step of an in-place write, and the path limit of a
// program that Windows does not let past MAX_PATH.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cerrno>
#include <map>
#include <set>
#include <string>

#include "profile/file_win32_calls.hpp"
#include "profile/ini.hpp"
#include "profile/ini_format.hpp"
#include "tests/profile/waiting_writes.hpp"
#include "tests/profile/whole_lines.hpp"
#include "tests/support/profile_fixtures.hpp"
#include "tests/support/scoped_calls.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::kStart;
using test::readFile;
using test::TempDir;
using test::thisUser;
using test::writeFile;

enum class Kind { Profile, Temporary, Lock };

Kind kindOf(std::wstring_view path) {
  const std::wstring_view name = path.substr(path.find_last_of(L"\\/") + 1);
  if (name.ends_with(L".lock")) return Kind::Lock;
  return name.starts_with(L".") ? Kind::Temporary : Kind::Profile;
}

enum class Call {
  None,
  CreateTemporary,     // no right to create files in the folder
  OpenLockForWriting,  // a lock file that this user may only read
  CreateLock,          // a folder where nobody may make the lock file
  MoveAlways,          // every replacement refused (a reader holding the file, no delete right)
  GetAccess,
  ListRefusedAtCreation,  // a file system that takes no access list with a creation
  ListChangedAtCreation,  // one that gives the new file a list of its own, without failing
  ListNotKept,            // that, and the list cannot be set afterwards either
  WriteProfile,           // the n-th write into the profile file itself
  WriteTemporary,
  FlushProfile,
  FlushThenWrites,  // a flush of the profile file (after `skip`) fails, and every write after it
  WriteNothing,     // (what FlushThenWrites turns into) writes fail without a byte written
  FlushTemporary,
  LongPath,  // Windows without long paths: no path of MAX_PATH or more unless "\\?\"
};

struct Injection {
  Call call = Call::None;
  DWORD error = ERROR_SUCCESS;
  int skip = 0;       // calls of that kind let through first
  bool once = false;  // the one failure of a step: what comes after it works
};

Injection injection;
// Every write takes half of its bytes at most, as a network file system may.
bool shortWrites = false;
std::map<HANDLE, Kind> kinds;
int temporariesMade = 0;

bool hit(Call call) {
  if (injection.call != call) return false;
  if (injection.skip > 0) {
    --injection.skip;
    return false;
  }
  SetLastError(injection.error);
  if (injection.once) injection.call = Call::None;
  return true;
}

bool tooLong(LPCWSTR path) {
  return injection.call == Call::LongPath && wcslen(path) >= MAX_PATH &&
         std::wstring_view(path).substr(0, 4) != L"\\\\?\\";
}

Kind kindOf(HANDLE h) {
  const auto it = kinds.find(h);
  return it == kinds.end() ? Kind::Profile : it->second;
}

// A list given as SDDL; the descriptors live as long as the test program.
PSECURITY_DESCRIPTOR descriptorOf(const std::wstring& sddl) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr);
  return sd;
}

// The list that a file system gives of its own: only this user may use the
// file, which no file of these tests allows.
LPSECURITY_ATTRIBUTES anotherList() {
  static SECURITY_ATTRIBUTES sa{sizeof sa, descriptorOf(L"D:(A;;FA;;;" + thisUser() + L")"), FALSE};
  return &sa;
}

HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                         DWORD disposition, DWORD flags, HANDLE tmpl) {
  const Kind kind = kindOf(path);
  if (tooLong(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return INVALID_HANDLE_VALUE;
  }
  if ((kind == Kind::Temporary && hit(Call::CreateTemporary)) ||
      (kind == Kind::Lock && (access & GENERIC_WRITE) != 0 && hit(Call::OpenLockForWriting)))
    return INVALID_HANDLE_VALUE;
  if (kind == Kind::Lock && injection.call == Call::CreateLock && disposition == CREATE_NEW) {
    SetLastError(ERROR_ACCESS_DENIED);
    return INVALID_HANDLE_VALUE;
  }
  if (kind == Kind::Temporary && sa != nullptr) {
    if (hit(Call::ListRefusedAtCreation)) return INVALID_HANDLE_VALUE;
    if (injection.call == Call::ListChangedAtCreation || injection.call == Call::ListNotKept)
      sa = anotherList();
  }
  const HANDLE h =
      realWin32FileCalls().createFile(path, access, share, sa, disposition, flags, tmpl);
  if (h != INVALID_HANDLE_VALUE) kinds[h] = kind;
  if (h != INVALID_HANDLE_VALUE && kind == Kind::Temporary) ++temporariesMade;
  return h;
}

BOOL WINAPI writeFile(HANDLE h, LPCVOID data, DWORD size, LPDWORD done, LPOVERLAPPED at) {
  const Kind kind = kindOf(h);
  if (kind == Kind::Profile && injection.call == Call::WriteNothing) {
    SetLastError(injection.error);
    return FALSE;
  }
  if ((kind == Kind::Profile && hit(Call::WriteProfile)) ||
      (kind == Kind::Temporary && hit(Call::WriteTemporary))) {
    // A full disk takes part of the bytes before it fails.
    DWORD some = 0;
    if (size > 1) realWin32FileCalls().writeFile(h, data, size / 2, &some, at);
    SetLastError(injection.error);
    return FALSE;
  }
  if (shortWrites && size > 1) size /= 2;
  return realWin32FileCalls().writeFile(h, data, size, done, at);
}

BOOL WINAPI flush(HANDLE h) {
  const Kind kind = kindOf(h);
  if (kind == Kind::Profile && injection.call == Call::FlushThenWrites && injection.skip-- <= 0) {
    injection = {Call::WriteNothing, injection.error};
    SetLastError(injection.error);
    return FALSE;
  }
  if ((kind == Kind::Profile && hit(Call::FlushProfile)) ||
      (kind == Kind::Temporary && hit(Call::FlushTemporary)))
    return FALSE;
  return realWin32FileCalls().flushFileBuffers(h);
}

BOOL WINAPI moveFile(LPCWSTR from, LPCWSTR to, DWORD flags) {
  if (tooLong(from) || tooLong(to)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  if (injection.call == Call::MoveAlways) {
    SetLastError(injection.error);
    return FALSE;
  }
  return realWin32FileCalls().moveFileEx(from, to, flags);
}

BOOL WINAPI deleteFile(LPCWSTR path) {
  if (tooLong(path)) {
    SetLastError(ERROR_PATH_NOT_FOUND);
    return FALSE;
  }
  return realWin32FileCalls().deleteFile(path);
}

BOOL WINAPI getSecurity(HANDLE h, SECURITY_INFORMATION i, PSECURITY_DESCRIPTOR sd, DWORD size,
                        LPDWORD needed) {
  if (hit(Call::GetAccess)) return FALSE;
  return realWin32FileCalls().getKernelObjectSecurity(h, i, sd, size, needed);
}

DWORD WINAPI setSecurity(HANDLE h, SE_OBJECT_TYPE t, SECURITY_INFORMATION i, PSID o, PSID g, PACL d,
                         PACL s) {
  if (injection.call == Call::ListNotKept && kindOf(h) == Kind::Temporary) return injection.error;
  return realWin32FileCalls().setSecurityInfo(h, t, i, o, g, d, s);
}

class Injected : public testing::Test {
 protected:
  Injected() {
    Win32FileCalls& table = win32FileCalls();
    table.createFile = createFile;
    table.writeFile = writeFile;
    table.flushFileBuffers = flush;
    table.moveFileEx = moveFile;
    table.deleteFile = deleteFile;
    table.getKernelObjectSecurity = getSecurity;
    table.setSecurityInfo = setSecurity;
  }
  ~Injected() override {
    injection = {};
    shortWrites = false;
    kinds.clear();
  }
  const test::ScopedCalls<Win32FileCalls> restore_{win32FileCalls()};
};

// The file's identity: the same after a write in place, another after a replacement.
ULONGLONG fileIndex(const std::filesystem::path& p) {
  HANDLE h = CreateFileW(p.c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  BY_HANDLE_FILE_INFORMATION info{};
  GetFileInformationByHandle(h, &info);
  CloseHandle(h);
  return (ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow;
}

// Every entry that a reader must find after the write, whatever happened.
const std::string kTwoSections = "; keep\r\n[S]\r\nk=1\r\n[Pesagem.WS2]\r\nAtivo=1\r\nPeso=7\r\n";

struct RefusedCase {
  const char* name;
  Injection injection;
};
void PrintTo(const RefusedCase& c, std::ostream* os) {
  *os << c.name;
}

// Replacing is refused or would change who may use the file: the write lands
// in the file itself, and no temporary file is left.
const RefusedCase kRefused[] = {
    {"NoRightToCreateFiles", {Call::CreateTemporary, ERROR_ACCESS_DENIED}},
    {"NoRightToDelete", {Call::MoveAlways, ERROR_ACCESS_DENIED}},
    {"ReaderOnAShareHoldsTheFile", {Call::MoveAlways, ERROR_SHARING_VIOLATION}},
    {"AccessListUnreadable", {Call::GetAccess, ERROR_ACCESS_DENIED}},
    {"AccessListNotCopied", {Call::ListNotKept, ERROR_INVALID_ACL}},
    {"LockFileOnlyReadable", {Call::OpenLockForWriting, ERROR_ACCESS_DENIED}},
    {"NobodyMayMakeTheLockFile", {Call::CreateLock, ERROR_ACCESS_DENIED}},
};

class Refused : public Injected, public testing::WithParamInterface<RefusedCase> {};

TEST_P(Refused, WriteGoesInPlace) {
  test::MovedClock clock;
  TempDir dir;
  const auto file = dir / "quorvel.txt";
  // The lock file is there, as the first write of the folder leaves it.
  if (GetParam().injection.call != Call::CreateLock) {
    ASSERT_EQ(writeProfileString("S", "k", "0", file), WriteResult::Written);
  }
  for (const std::string& start : {kTwoSections, std::string("[S]\r\nk=1234567\r\n")}) {
    writeFile(file, start);
    const ULONGLONG before = fileIndex(file);
    injection = GetParam().injection;
    for (const char* value : {"22", "1", "333333333333"}) {
      ASSERT_EQ(clock.write("S", "k", value, file), WriteResult::Written) << value;
      const std::string bytes = readFile(file);
      EXPECT_EQ(findProfileValue(bytes, "S", "k"), value);
      EXPECT_EQ(test::readerView(bytes),
                test::readerView(editProfile(start, "S", "k", value).value_or(start)));
    }
    // Several entries in one write, a new one among them, in place as well.
    const ProfileEntry entries[] = {{"k", "4"}, {"m", "5"}};
    const std::string last = readFile(file);
    ASSERT_EQ(clock.write("S", entries, file), WriteResult::Written);
    EXPECT_EQ(test::readerView(readFile(file)),
              test::readerView(editProfile(last, "S", entries).value_or(last)));
    EXPECT_EQ(fileIndex(file), before) << "in place";
    std::set<std::string> expected{"quorvel.txt"};
    if (GetParam().injection.call != Call::CreateLock) expected.insert(".quorvel.txt.lock");
    EXPECT_EQ(test::fileNames(dir.path()), expected);
    injection = {};
  }
}

INSTANTIATE_TEST_SUITE_P(Injected, Refused, testing::ValuesIn(kRefused),
                         [](const auto& p) { return std::string(p.param.name); });

// The file's access list as SDDL (under Wine, the one that its Unix
// permissions give).
std::wstring accessOf(const std::filesystem::path& p) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (GetNamedSecurityInfoW(p.c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr,
                            nullptr, nullptr, &sd) != ERROR_SUCCESS)
    return L"unreadable";
  LPWSTR text = nullptr;
  ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1,
                                                       DACL_SECURITY_INFORMATION, &text, nullptr);
  std::wstring result = text != nullptr ? text : L"none";
  LocalFree(text);
  LocalFree(sd);
  return result;
}

struct ListCase {
  const char* name;
  const wchar_t* list;  // given to the profile file; nullptr: the list it was made with
  Injection injection;
};
void PrintTo(const ListCase& c, std::ostream* os) {
  *os << c.name;
}

// However the file system takes a list given with a creation, the replacement
// has the old file's list. Wine applies the process's umask to a list given
// with a creation, so a file that everyone may write shows for real a list
// that the creation changed.
const ListCase kLists[] = {
    {"GivenWithTheCreation", nullptr, {}},
    {"EveryoneMayWrite", L"D:(A;;FA;;;WD)", {}},
    {"RefusedAtCreation", L"D:(A;;FA;;;WD)", {Call::ListRefusedAtCreation, ERROR_NOT_SUPPORTED}},
    {"ChangedAtCreation", nullptr, {Call::ListChangedAtCreation}},
};

class ListKept : public Injected, public testing::WithParamInterface<ListCase> {};

TEST_P(ListKept, ByTheReplacement) {
  TempDir dir;
  const auto file = dir / "quorvel.txt";
  writeFile(file, kTwoSections);
  if (GetParam().list != nullptr) {
    ASSERT_TRUE(
        SetFileSecurityW(file.c_str(), DACL_SECURITY_INFORMATION, descriptorOf(GetParam().list)));
  }
  const std::wstring before = accessOf(file);
  const ULONGLONG identity = fileIndex(file);
  injection = GetParam().injection;
  ASSERT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
  injection = {};
  EXPECT_NE(fileIndex(file), identity) << "replaced";
  EXPECT_EQ(accessOf(file), before);
  EXPECT_EQ(findProfileValue(readFile(file), "S", "k"), "2");
  EXPECT_EQ(test::fileNames(dir.path()),
            (std::set<std::string>{"quorvel.txt", ".quorvel.txt.lock"}));
}

INSTANTIATE_TEST_SUITE_P(Injected, ListKept, testing::ValuesIn(kLists),
                         [](const auto& p) { return std::string(p.param.name); });

struct FailureCase {
  const char* name;
  Injection injection;
  const char* value;
  bool landed;  // the file holds the new value (with blanks where it was cut short)
};
void PrintTo(const FailureCase& c, std::ostream* os) {
  *os << c.name;
}

// A failure at each step of an in-place write (the in-place path is forced by
// a lock file that only reads) and of a replacement: every reader parses the
// file, which holds either the old content or the new one.
// The writes in place: the room's tab turns (0), the moved section goes into
// the room (1), its '[' (2) and its name's first byte (3) turn, the old
// section retires (4).
const FailureCase kFailures[] = {
    {"FullDiskWritingTheMovedSection",
     {Call::WriteProfile, ERROR_DISK_FULL, 1},
     "12345678901",
     false},
    {"SwitchingOnTheMovedSectionFails", {Call::WriteProfile, ERROR_WRITE_FAULT, 3}, "1", false},
    {"RetiringTheOldSectionFails", {Call::WriteProfile, ERROR_WRITE_FAULT, 4}, "", false},
    {"FlushFailsInPlace", {Call::FlushProfile, ERROR_WRITE_FAULT, 0}, "9", false},
    {"FlushFailsAndOldBytesCannotGoBack", {Call::FlushThenWrites, ERROR_WRITE_FAULT, 0}, "9", true},
    {"FullDiskInTheTemporaryFile", {Call::WriteTemporary, ERROR_DISK_FULL, 0}, "9", false},
    {"FlushOfTheTemporaryFileFails", {Call::FlushTemporary, ERROR_WRITE_FAULT, 0}, "9", false},
    {"ReplacementFails", {Call::MoveAlways, ERROR_DISK_FULL, 0}, "9", false},
};

class StepFails : public Injected, public testing::WithParamInterface<FailureCase> {};

TEST_P(StepFails, FileStaysValid) {
  const FailureCase& c = GetParam();
  TempDir dir;
  const auto file = dir / "quorvel.txt";
  const std::string start = "; keep\r\n[S]\r\nk=1234\r\n[Pesagem.WS2]\r\nAtivo=1\r\nPeso=7\r\n";
  writeFile(file, start);
  const bool inPlace = c.injection.call == Call::WriteProfile ||
                       c.injection.call == Call::FlushProfile ||
                       c.injection.call == Call::FlushThenWrites;
  if (inPlace) {
    // Makes the lock file, then leaves this writer only reading it.
    ASSERT_EQ(writeProfileString("Other", "x", "1", file), WriteResult::Written);
    writeFile(file, start);
  }
  test::MovedClock clock;
  if (inPlace) {
    // Two injections at once: the lock file only reads, and the step fails.
    struct Both {
      static HANDLE WINAPI create(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                                  DWORD disposition, DWORD flags, HANDLE tmpl) {
        if (kindOf(path) == Kind::Lock && (access & GENERIC_WRITE) != 0) {
          SetLastError(ERROR_ACCESS_DENIED);
          return INVALID_HANDLE_VALUE;
        }
        return createFile(path, access, share, sa, disposition, flags, tmpl);
      }
    };
    win32FileCalls().createFile = Both::create;
    // The section finds no room at first: room is added, and serves a grace
    // later.
    ASSERT_EQ(writeProfileString("S", "k", c.value, file), WriteResult::Failed);
    ASSERT_EQ(errno, EAGAIN);
    clock.pass(kRetiredCopyGrace);
  }
  injection = c.injection;
  injection.once = true;
  errno = 0;
  const WriteResult r = writeProfileString("S", "k", c.value, file);
  const std::string bytes = readFile(file);
  if (c.landed) {
    EXPECT_EQ(r, WriteResult::Written);
    EXPECT_EQ(findProfileValue(bytes, "S", "k"), c.value);
  } else {
    EXPECT_EQ(r, WriteResult::Failed);
    EXPECT_NE(errno, 0);
    // A copy of the section that readers may have seen stays a while, retired.
    EXPECT_EQ(test::readerView(bytes), test::readerView(start)) << bytes;
  }
  EXPECT_EQ(findProfileValue(bytes, "Pesagem.WS2", "Peso"), "7");
  EXPECT_EQ(findProfileValue(bytes, "Pesagem.WS2", "Ativo"), "1");
  EXPECT_EQ(test::fileNames(dir.path()),
            (std::set<std::string>{"quorvel.txt", ".quorvel.txt.lock"}));
}

INSTANTIATE_TEST_SUITE_P(Injected, StepFails, testing::ValuesIn(kFailures),
                         [](const auto& p) { return std::string(p.param.name); });

// A reader that holds the file without delete sharing, as an ERP may all day
// (Wine enforces share modes): once a replacement was refused, each write goes
// in place at once, without making a replacement that could not land; once
// the reader lets go, the file is replaced again.
TEST_F(Injected, AHeldFileIsWrittenInPlaceWithoutATemporaryFile) {
  TempDir dir;
  const auto file = dir / "quorvel.txt";
  writeFile(file, kTwoSections);
  HANDLE held = CreateFileW(file.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                            OPEN_EXISTING, 0, nullptr);
  ASSERT_NE(held, INVALID_HANDLE_VALUE);
  const ULONGLONG identity = fileIndex(file);
  temporariesMade = 0;
  test::MovedClock clock;
  EXPECT_EQ(clock.write("S", "k", "2", file), WriteResult::Written);
  EXPECT_EQ(temporariesMade, 1) << "the refused replacement";
  for (const char* value : {"22", "333"})
    EXPECT_EQ(clock.write("S", "k", value, file), WriteResult::Written) << value;
  EXPECT_EQ(temporariesMade, 1);
  EXPECT_EQ(fileIndex(file), identity);
  CloseHandle(held);
  EXPECT_EQ(findProfileValue(readFile(file), "S", "k"), "333");
  EXPECT_EQ(findProfileValue(readFile(file), "Pesagem.WS2", "Peso"), "7");
  EXPECT_EQ(writeProfileString("S", "k", "4", file), WriteResult::Written);
  EXPECT_NE(fileIndex(file), identity) << "replaced";
}

// A write call that takes only part of its bytes is followed by one for the
// rest, in a new file that replaces the old one and in place alike (a lock
// file that this writer may only read keeps it in place).
TEST_F(Injected, ShortWritesAreCompleted) {
  for (const bool inPlace : {false, true}) {
    SCOPED_TRACE(inPlace ? "in place" : "replaced");
    TempDir dir;
    const auto file = dir / "quorvel.txt";
    writeFile(file, kTwoSections);
    ASSERT_EQ(writeProfileString("Other", "x", "1", file), WriteResult::Written);
    if (inPlace) injection = {Call::OpenLockForWriting, ERROR_ACCESS_DENIED};
    test::MovedClock clock;
    shortWrites = true;
    EXPECT_EQ(clock.write("S", "k", "12345", file), WriteResult::Written);
    shortWrites = false;
    injection = {};
    const std::string bytes = readFile(file);
    EXPECT_EQ(findProfileValue(bytes, "S", "k"), "12345");
    EXPECT_EQ(findProfileValue(bytes, "Pesagem.WS2", "Peso"), "7");
    EXPECT_EQ(findProfileValue(bytes, "Other", "x"), "1");
    EXPECT_EQ(test::fileNames(dir.path()),
              (std::set<std::string>{"quorvel.txt", ".quorvel.txt.lock"}));
  }
}

// Windows without long paths refuses every path of MAX_PATH characters or more
// that is not in its "\\?\" form; the temporary file's name is the longest.
TEST_F(Injected, PathsOfAnyLength) {
  TempDir dir;
  std::filesystem::path folder = dir.path();
  while (folder.native().size() + 12 < MAX_PATH - 20) folder /= std::wstring(10, L'p');
  folder /= std::wstring(MAX_PATH - 20 - folder.native().size(), L'q');
  ASSERT_TRUE(std::filesystem::create_directories(L"\\\\?\\" + folder.native()));
  const std::filesystem::path file = folder / L"quorvel.txt";
  ASSERT_LT(file.native().size(), MAX_PATH) << "the target itself fits";
  injection.call = Call::LongPath;
  EXPECT_EQ(writeProfileString("S", "k", "1", file), WriteResult::Written);
  EXPECT_EQ(writeProfileString("S", "k", "2", file), WriteResult::Written);
  EXPECT_EQ(readProfileString("S", "k", "d", file), "2");

  const std::filesystem::path deep = folder / std::wstring(60, L'r') / L"quorvel.txt";
  ASSERT_TRUE(std::filesystem::create_directories(L"\\\\?\\" + deep.parent_path().native()));
  EXPECT_EQ(writeProfileString("S", "k", "3", deep), WriteResult::Written);
  EXPECT_EQ(readProfileString("S", "k", "d", deep), "3");
  injection = {};
  EXPECT_EQ(test::fileNames(L"\\\\?\\" + folder.native()),
            (std::set<std::string>{"quorvel.txt", ".quorvel.txt.lock", std::string(60, 'r')}));
}

}  // namespace
}  // namespace quorvel
