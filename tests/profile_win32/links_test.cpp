// Links as Windows shows them, made through the table of Win32 calls (Wine
// shows a Unix link only as the file it leads to, and every owner as this user
// or one other): a symbolic link or a junction is a reparse point that opens
// as the file it leads to, and as itself, with its owner, when opened with
// FILE_FLAG_OPEN_REPARSE_POINT; the folder's owner and access list say who
// may add to it. The real Unix links under Wine: link_test.sh.
#include <aclapi.h>
#include <gtest/gtest.h>
#include <sddl.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <set>
#include <string>

#include "profile/file_win32_calls.hpp"
#include "profile/ini.hpp"
#include "tests/support/scoped_calls.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::readFile;
using test::TempDir;
using test::thisUser;
using test::writeFile;

const std::wstring kAnotherUser = L"S-1-5-21-1-2-3-1001";

// A link at `link` to `target`, with `owner` as its owner, in `folder`, whose
// owner and list `folderSddl` gives.
struct Planted {
  std::wstring link;
  std::wstring target;
  std::wstring folder;
  DWORD tag = 0;
  std::wstring owner;
  std::wstring folderSddl;
  std::set<HANDLE> linkHandles;
  std::set<HANDLE> folderHandles;
};
Planted planted;

bool samePath(LPCWSTR a, const std::wstring& b) {
  return CompareStringOrdinal(a, -1, b.c_str(), -1, TRUE) == CSTR_EQUAL;
}

HANDLE WINAPI createFile(LPCWSTR path, DWORD access, DWORD share, LPSECURITY_ATTRIBUTES sa,
                         DWORD disposition, DWORD flags, HANDLE tmpl) {
  const auto& real = realWin32FileCalls().createFile;
  if (samePath(path, planted.link)) {
    if ((flags & FILE_FLAG_OPEN_REPARSE_POINT) == 0)
      return real(planted.target.c_str(), access, share, sa, disposition, flags, tmpl);
    const HANDLE h = real(path, access, share, sa, disposition, flags, tmpl);
    planted.linkHandles.insert(h);
    return h;
  }
  const HANDLE h = real(path, access, share, sa, disposition, flags, tmpl);
  if (samePath(path, planted.folder)) planted.folderHandles.insert(h);
  return h;
}

BOOL WINAPI fileInformation(HANDLE h, FILE_INFO_BY_HANDLE_CLASS kind, LPVOID out, DWORD size) {
  if (kind == FileAttributeTagInfo && planted.linkHandles.contains(h)) {
    auto* tag = static_cast<FILE_ATTRIBUTE_TAG_INFO*>(out);
    tag->FileAttributes = FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_REPARSE_POINT;
    tag->ReparseTag = planted.tag;
    return TRUE;
  }
  return realWin32FileCalls().getFileInformationByHandleEx(h, kind, out, size);
}

BOOL giveDescriptor(const std::wstring& sddl, PSECURITY_DESCRIPTOR out, DWORD size,
                    LPDWORD needed) {
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd,
                                                            nullptr))
    return FALSE;
  const DWORD length = GetSecurityDescriptorLength(sd);
  *needed = length;
  const bool fits = length <= size;
  if (fits) std::memcpy(out, sd, length);
  LocalFree(sd);
  if (!fits) SetLastError(ERROR_INSUFFICIENT_BUFFER);
  return fits;
}

BOOL WINAPI getSecurity(HANDLE h, SECURITY_INFORMATION what, PSECURITY_DESCRIPTOR sd, DWORD size,
                        LPDWORD needed) {
  if (planted.linkHandles.contains(h))
    return giveDescriptor(L"O:" + planted.owner, sd, size, needed);
  if (planted.folderHandles.contains(h))
    return giveDescriptor(planted.folderSddl, sd, size, needed);
  return realWin32FileCalls().getKernelObjectSecurity(h, what, sd, size, needed);
}

struct LinkCase {
  const char* name;
  DWORD tag;
  std::wstring owner;  // "me" for this user
  std::wstring folderSddl;
  bool followed;
};

void PrintTo(const LinkCase& c, std::ostream* os) {
  *os << c.name;
}

// An NTFS folder that the Administrators own: everyone may add to it ("Modify"
// for a broad group), or only its owner.
const std::wstring kOpenToEveryone =
    L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1301bf;;;WD)";
const std::wstring kOnlyItsOwner = L"O:BAD:(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)(A;OICI;0x1200a9;;;WD)";

const LinkCase kLinkCases[] = {
    {"AnotherUsersLinkInAFolderOpenToEveryone", IO_REPARSE_TAG_SYMLINK, kAnotherUser,
     kOpenToEveryone, false},
    {"AnotherUsersJunction", IO_REPARSE_TAG_MOUNT_POINT, kAnotherUser, kOpenToEveryone, false},
    {"FolderOpenToAuthenticatedUsers", IO_REPARSE_TAG_SYMLINK, kAnotherUser,
     L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;AU)", false},
    {"FolderOpenToBuiltinUsersToAddFilesOnly", IO_REPARSE_TAG_SYMLINK, kAnotherUser,
     L"O:BAD:(A;;FA;;;BA)(A;;0x1200a9;;;BU)(A;;0x2;;;BU)", false},
    {"FolderOpenToDomainUsers", IO_REPARSE_TAG_SYMLINK, kAnotherUser,
     L"O:BAD:(A;;FA;;;BA)(A;;0x1301bf;;;S-1-5-21-7-8-9-513)", false},
    {"FolderWithoutAList", IO_REPARSE_TAG_SYMLINK, kAnotherUser, L"O:BA", false},
    {"TheWritersOwn", IO_REPARSE_TAG_SYMLINK, L"me", kOpenToEveryone, true},
    {"TheFolderOwners", IO_REPARSE_TAG_SYMLINK, L"BA", kOpenToEveryone, true},
    {"FolderOnlyItsOwnerAddsTo", IO_REPARSE_TAG_SYMLINK, kAnotherUser, kOnlyItsOwner, true},
    // An entry that only folders and files made in it inherit gives no right in it.
    {"EveryoneAddsOnlyInSubfolders", IO_REPARSE_TAG_SYMLINK, kAnotherUser,
     L"O:BAD:(A;;FA;;;BA)(A;;0x1200a9;;;WD)(A;OICIIO;FA;;;WD)", true},
};

class PlantedLinks : public testing::TestWithParam<LinkCase> {
 protected:
  PlantedLinks() {
    Win32FileCalls& table = win32FileCalls();
    table.createFile = createFile;
    table.getFileInformationByHandleEx = fileInformation;
    table.getKernelObjectSecurity = getSecurity;
  }
  ~PlantedLinks() override { planted = {}; }
  const test::ScopedCalls<Win32FileCalls> restore_{win32FileCalls()};
};

// A link that another user made in a folder where everyone may add files
// could lead to any file of the writer's: the write is refused and changes
// nothing. Links that the writer or the folder's owner made, and links in
// folders where no one else may add, are written through.
TEST_P(PlantedLinks, AreFollowedOnlyWhereNoOtherUserCouldHaveMadeThem) {
  const LinkCase& c = GetParam();
  TempDir dir;
  const auto shared = dir / "Pesagem";
  std::filesystem::create_directory(shared);
  const auto secret = dir / "private.ini";
  writeFile(secret, "[S]\r\nk=secret\r\n");
  writeFile(shared / "quorvel.txt", "");  // the link itself, opened as such
  planted.link = (shared / "quorvel.txt").native();
  planted.target = secret.native();
  planted.folder = shared.native();
  planted.tag = c.tag;
  planted.owner = c.owner == L"me" ? thisUser() : c.owner;
  planted.folderSddl = c.folderSddl;

  const WriteResult result = writeProfileString("S", "k", "2", shared / "quorvel.txt");
  const DWORD windowsError = GetLastError();
  const int error = errno;
  win32FileCalls() = realWin32FileCalls();
  if (c.followed) {
    EXPECT_EQ(result, WriteResult::Written);
    EXPECT_EQ(readFile(secret), "[S]\r\nk=2\r\n");
  } else {
    EXPECT_EQ(result, WriteResult::Failed);
    EXPECT_EQ(error, EACCES);
    EXPECT_EQ(windowsError, static_cast<DWORD>(ERROR_ACCESS_DENIED));
    EXPECT_EQ(readFile(secret), "[S]\r\nk=secret\r\n");
    EXPECT_FALSE(std::filesystem::exists(dir / ".private.ini.lock"));
  }
  EXPECT_EQ(readFile(shared / "quorvel.txt"), "");
}

INSTANTIATE_TEST_SUITE_P(Profile, PlantedLinks, testing::ValuesIn(kLinkCases),
                         [](const auto& p) { return std::string(p.param.name); });

}  // namespace
}  // namespace quorvel
