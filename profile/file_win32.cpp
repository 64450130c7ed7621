#include <aclapi.h>
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/file_win32_calls.hpp"
#include "profile/in_place.hpp"
#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"
#include "profile/write_protocol.hpp"

namespace quorvel {

namespace {

const Win32FileCalls& calls() {
  return win32FileCalls();
}

// A reader that holds the file open without delete sharing (the Windows
// profile functions do, for a moment) keeps a replacement from landing; after
// this the write goes into the file in place instead. With the lock's wait,
// a tick's two writes keep the window's thread about 300 ms at most.
constexpr auto kReplaceWait = std::chrono::milliseconds(25);
constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;
// The longest name derived from the target's: ".<name>.<pid>.<n>.<stamp>".
constexpr std::size_t kDerivedExtra = 1 + 1 + 10 + 1 + 10 + 1 + 5;

using Clock = std::chrono::steady_clock;

// The errno that the contract of writeProfileString promises, from the
// Windows error of the failed step; GetLastError keeps the Windows value.
int errnoOf(DWORD error) {
  switch (error) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND:
    case ERROR_INVALID_DRIVE:
    case ERROR_BAD_NETPATH:
    case ERROR_BAD_NET_NAME:
      return ENOENT;
    case ERROR_ACCESS_DENIED:
    case ERROR_WRITE_PROTECT:
    case ERROR_SHARING_VIOLATION:
    case ERROR_LOCK_VIOLATION:
      return EACCES;
    case ERROR_DISK_FULL:
    case ERROR_HANDLE_DISK_FULL:
      return ENOSPC;
    case ERROR_FILE_EXISTS:
    case ERROR_ALREADY_EXISTS:
      return EEXIST;
    case ERROR_NOT_ENOUGH_MEMORY:
    case ERROR_OUTOFMEMORY:
      return ENOMEM;
    case ERROR_TIMEOUT:
      return ETIMEDOUT;
    case ERROR_RETRY:
      return EAGAIN;
    case ERROR_FILE_TOO_LARGE:
      return EFBIG;
    case ERROR_INVALID_NAME:
    case ERROR_DIRECTORY:
    case ERROR_INVALID_PARAMETER:
    case ERROR_FILENAME_EXCED_RANGE:
      return EINVAL;
    default:
      return EIO;
  }
}

class Handle {
 public:
  explicit Handle(HANDLE h = INVALID_HANDLE_VALUE) : h_(h) {}
  ~Handle() { reset(); }
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  HANDLE get() const { return h_; }
  HANDLE release() { return std::exchange(h_, INVALID_HANDLE_VALUE); }
  bool valid() const { return h_ != INVALID_HANDLE_VALUE && h_ != nullptr; }
  void reset(HANDLE h = INVALID_HANDLE_VALUE) {
    if (valid()) {
      const DWORD keep = GetLastError();
      calls().closeHandle(h_);
      SetLastError(keep);
    }
    h_ = h;
  }
  // Closing reports the failures of a network file system's delayed write.
  bool close() {
    const HANDLE h = h_;
    h_ = INVALID_HANDLE_VALUE;
    return calls().closeHandle(h) != 0;
  }

 private:
  HANDLE h_;
};

struct FileFacts {
  DWORD attributes = 0;
  ULONGLONG size = 0;
  DWORD links = 1;
};

// The two by-handle queries rather than GetFileInformationByHandle, which also
// asks for the volume's serial number: a slow round trip under Wine.
bool isRegularDiskFile(HANDLE h, FileFacts& facts) {
  if (calls().getFileType(h) != FILE_TYPE_DISK) return false;
  FILE_BASIC_INFO basic{};
  FILE_STANDARD_INFO standard{};
  if (!calls().getFileInformationByHandleEx(h, FileBasicInfo, &basic, sizeof basic) ||
      !calls().getFileInformationByHandleEx(h, FileStandardInfo, &standard, sizeof standard))
    return false;
  facts.attributes = basic.FileAttributes;
  facts.size = static_cast<ULONGLONG>(standard.EndOfFile.QuadPart);
  facts.links = standard.DeletePending ? 0 : standard.NumberOfLinks;
  return !standard.Directory &&
         (facts.attributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_DEVICE)) == 0;
}

// Reads and writes go through the handle's file position, never an OVERLAPPED
// offset: Wine makes each call with an OVERLAPPED a round trip to its server,
// for a completion that no one waits for.
bool seek(HANDLE h, ULONGLONG offset) {
  LARGE_INTEGER at{};
  at.QuadPart = static_cast<LONGLONG>(offset);
  return calls().setFilePointerEx(h, at, nullptr, FILE_BEGIN) != 0;
}

bool setLength(HANDLE h, ULONGLONG length) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(length);
  return calls().setFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) != 0;
}

NativeFile native(HANDLE h) {
  return reinterpret_cast<NativeFile>(h);
}
HANDLE handleOf(NativeFile f) {
  return reinterpret_cast<HANDLE>(f);
}

LockTry tryLockByte(NativeFile f, bool exclusive) {
  OVERLAPPED at{};
  at.Offset = static_cast<DWORD>(kWriterLockOffset);
  at.OffsetHigh = static_cast<DWORD>(kWriterLockOffset >> 32);
  const DWORD flags = LOCKFILE_FAIL_IMMEDIATELY | (exclusive ? LOCKFILE_EXCLUSIVE_LOCK : 0);
  if (calls().lockFileEx(handleOf(f), flags, 0, 1, 0, &at)) return LockTry::Locked;
  const DWORD e = GetLastError();
  return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING ? LockTry::Busy : LockTry::Failed;
}

std::int64_t writeSome(NativeFile f, std::string_view bytes) {
  DWORD n = 0;
  if (!calls().writeFile(handleOf(f), bytes.data(), static_cast<DWORD>(bytes.size()), &n, nullptr))
    return -1;
  return n;
}

void listFiles(const std::wstring& folder, const std::wstring& prefix,
               void (*visit)(const std::wstring&, void*), void* context) {
  WIN32_FIND_DATAW found{};
  const HANDLE search = calls().findFirstFileEx((folder + prefix + L"*").c_str(), FindExInfoBasic,
                                                &found, FindExSearchNameMatch, nullptr, 0);
  if (search == INVALID_HANDLE_VALUE) return;
  do {
    // The wildcard also matches short names.
    const std::wstring_view name = found.cFileName;
    if ((found.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) == 0 &&
        name.starts_with(prefix))
      visit(std::wstring(name), context);
  } while (calls().findNextFile(search, &found));
  calls().findClose(search);
}

const FileOps kOps{
    tryLockByte,
    [](NativeFile f) { return seek(handleOf(f), 0); },
    [](NativeFile f, char* buffer, std::size_t size) -> std::int64_t {
      DWORD n = 0;
      if (calls().readFile(handleOf(f), buffer, static_cast<DWORD>(size), &n, nullptr)) return n;
      return GetLastError() == ERROR_HANDLE_EOF ? 0 : -1;
    },
    writeSome,
    [](NativeFile f, std::uint64_t offset, std::string_view bytes) -> std::int64_t {
      return seek(handleOf(f), offset) ? writeSome(f, bytes) : -1;
    },
    [](NativeFile f, std::uint64_t length) { return setLength(handleOf(f), length); },
    [](NativeFile f) { return calls().flushFileBuffers(handleOf(f)) != 0; },
    [](NativeFile f) { return calls().closeHandle(handleOf(f)) != 0; },
    [](const std::wstring& path) { return calls().deleteFile(path.c_str()) != 0; },
    [](NativeFile f) {
      BY_HANDLE_FILE_INFORMATION info{};
      if (!calls().getFileInformationByHandle(handleOf(f), &info)) return std::string();
      return std::to_string(info.dwVolumeSerialNumber) + ":" +
             std::to_string((ULONGLONG{info.nFileIndexHigh} << 32) | info.nFileIndexLow);
    },
    listFiles,
    [](const std::wstring& path) { return calls().deleteFile(path.c_str()) != 0; },
    [] { return static_cast<unsigned long>(GetCurrentProcessId()); },
    [] { return static_cast<unsigned long>(GetLastError()); },
    [](unsigned long error) { SetLastError(static_cast<DWORD>(error)); },
    ERROR_RETRY,
    ERROR_FILE_TOO_LARGE,
    ERROR_TIMEOUT,
    ERROR_WRITE_FAULT,
    ERROR_INVALID_NAME,
    ERROR_GEN_FAILURE,
    [](unsigned long error) { return errnoOf(static_cast<DWORD>(error)); },
};

// `path` made absolute; empty when it cannot be.
std::wstring fullPath(const std::wstring& path) {
  const DWORD n = calls().getFullPathName(path.c_str(), 0, nullptr, nullptr);
  if (n == 0) return {};
  std::wstring full(n, L'\0');
  const DWORD used = calls().getFullPathName(path.c_str(), n, full.data(), nullptr);
  if (used == 0 || used >= n) return {};
  full.resize(used);
  return full;
}

// Past MAX_PATH, Windows takes a path only in its "\\?\" form (a program that
// declares itself long-path aware is spared that only where the system's
// policy allows it). The form skips the system's clean-up of the path, so the
// full path is made first.
std::wstring extendedPath(const std::wstring& path, std::size_t extra) {
  if (path.size() + extra < MAX_PATH || path.starts_with(L"\\\\?\\") ||
      path.starts_with(L"\\\\.\\"))
    return path;
  const std::wstring full = fullPath(path);
  if (full.empty()) return path;
  if (full.starts_with(L"\\\\")) return L"\\\\?\\UNC\\" + full.substr(2);
  return L"\\\\?\\" + full;
}

struct Target {
  std::wstring path;
  std::wstring folder;  // with its trailing separator, or empty
  std::wstring name;
};

bool splitPath(const std::wstring& path, Target& t) {
  t.path = path;
  const auto cut = t.path.find_last_of(L"\\/:");
  t.folder = cut == std::wstring::npos ? std::wstring{} : t.path.substr(0, cut + 1);
  t.name = cut == std::wstring::npos ? t.path : t.path.substr(cut + 1);
  return !t.name.empty();
}

// The path of the file that `h` is open on, as the system names it now;
// empty where the file system does not tell.
std::wstring finalPath(HANDLE h) {
  std::wstring final(MAX_PATH, L'\0');
  DWORD n = calls().getFinalPathNameByHandle(h, final.data(), MAX_PATH, FILE_NAME_NORMALIZED);
  if (n >= MAX_PATH) {
    final.resize(n);
    n = calls().getFinalPathNameByHandle(h, final.data(), n, FILE_NAME_NORMALIZED);
  }
  if (n == 0 || n >= final.size()) return {};
  final.resize(n);
  return final;
}

// The path without its "\\?\" form, so that paths given either way compare.
std::wstring plainPath(std::wstring_view path) {
  if (path.starts_with(L"\\\\?\\UNC\\")) return L"\\" + std::wstring(path.substr(7));
  if (path.starts_with(L"\\\\?\\")) return std::wstring(path.substr(4));
  return std::wstring(path);
}

// A link is written through to the file it leads to: the target's own folder
// holds the lock file and the temporary file, and the replacement lands on the
// target, never on the link. Windows shows its links as reparse points; a
// Unix link under Wine shows as the file it leads to, which the final path names.
// `h` is the file opened by `path`, when it is there.
bool splitTarget(std::wstring path, const Handle& h, Target& t) {
  if (h.valid()) {
    std::wstring final = finalPath(h.get());
    if (!final.empty()) path = std::move(final);
  }
  return splitPath(path, t);
}

std::wstring lockPath(const Target& t) {
  return lockFileName(t.folder, t.name);
}

// The rule of the Linux writers, the hash over the name's UTF-8, so that either
// removes what the other's dead writers left.
std::wstring wideTemporaryStem(const std::wstring& name) {
  std::string utf8(
      static_cast<std::size_t>(WideCharToMultiByte(
          CP_UTF8, 0, name.data(), static_cast<int>(name.size()), nullptr, 0, nullptr, nullptr)),
      '\0');
  WideCharToMultiByte(CP_UTF8, 0, name.data(), static_cast<int>(name.size()), utf8.data(),
                      static_cast<int>(utf8.size()), nullptr, nullptr);
  return quorvel::temporaryStem(name, utf8);
}

// A file's access list: the self-relative descriptor of its DACL (and of its
// owner, where asked).
class AccessList {
 public:
  // One call for a list of a usual size; an access list is at most 64 KiB.
  bool read(HANDLE h, SECURITY_INFORMATION what = DACL_SECURITY_INFORMATION) {
    for (;;) {
      DWORD needed = 0;
      const DWORD size = static_cast<DWORD>(buffer_.size() * sizeof buffer_[0]);
      if (calls().getKernelObjectSecurity(h, what, descriptor(), size, &needed)) return true;
      if (GetLastError() != ERROR_INSUFFICIENT_BUFFER || needed <= size || needed > (1u << 17))
        return false;
      buffer_.resize((needed + sizeof buffer_[0] - 1) / sizeof buffer_[0]);
    }
  }
  PSECURITY_DESCRIPTOR descriptor() { return buffer_.data(); }
  // Null for a file without a list, which everyone may use.
  PACL dacl() {
    BOOL present = FALSE;
    BOOL defaulted = FALSE;
    PACL acl = nullptr;
    if (!GetSecurityDescriptorDacl(descriptor(), &present, &acl, &defaulted)) return nullptr;
    return present ? acl : nullptr;
  }
  // Null where the descriptor names no owner.
  PSID owner() {
    PSID sid = nullptr;
    BOOL defaulted = FALSE;
    if (!GetSecurityDescriptorOwner(descriptor(), &sid, &defaulted)) return nullptr;
    return sid;
  }
  // Set apart from the folder's list, so that neither the replacement nor a
  // later change of the folder's list takes anyone's access to the file away
  // or gives it to others.
  bool protect() {
    return SetSecurityDescriptorControl(descriptor(), SE_DACL_PROTECTED, SE_DACL_PROTECTED) != 0;
  }

 private:
  std::vector<std::uint64_t> buffer_ = std::vector<std::uint64_t>(128);
};

// The same entries in the same order: the same rights for the same accounts.
// Whether an entry came from the folder does not count, since a copy is kept
// apart from the folder's list.
bool sameEntries(AccessList& a, AccessList& b) {
  const PACL x = a.dacl();
  const PACL y = b.dacl();
  if (x == nullptr || y == nullptr) return x == y;
  if (x->AceCount != y->AceCount) return false;
  for (DWORD i = 0; i < x->AceCount; ++i) {
    void* p = nullptr;
    void* q = nullptr;
    if (!GetAce(x, i, &p) || !GetAce(y, i, &q)) return false;
    const auto* e = static_cast<const ACE_HEADER*>(p);
    const auto* f = static_cast<const ACE_HEADER*>(q);
    if (e->AceType != f->AceType || e->AceSize != f->AceSize || e->AceSize < sizeof *e ||
        ((e->AceFlags ^ f->AceFlags) & ~INHERITED_ACE) != 0 ||
        std::memcmp(e + 1, f + 1, e->AceSize - sizeof *e) != 0)
      return false;
  }
  return true;
}

// `list` on `h`, protected.
bool setAccess(HANDLE h, AccessList& list) {
  const DWORD set = calls().setSecurityInfo(
      h, SE_FILE_OBJECT, DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
      nullptr, list.dacl(), nullptr);
  if (set != ERROR_SUCCESS) {
    SetLastError(set);
    return false;
  }
  return true;
}

bool copyAccess(HANDLE from, HANDLE to) {
  AccessList list;
  return list.read(from) && setAccess(to, list);
}

// Groups that every user, every user of the domain, or every client of a
// share belongs to. (Not the anonymous logon, one account of its own, which
// Wine shows as the owner of every file that is not this user's.)
bool everyonesGroup(PSID sid) {
  for (const WELL_KNOWN_SID_TYPE type : {WinWorldSid, WinAuthenticatedUserSid, WinBuiltinUsersSid,
                                         WinInteractiveSid, WinNetworkSid, WinBuiltinGuestsSid}) {
    if (IsWellKnownSid(sid, type)) return true;
  }
  // Domain Users: S-1-5-21-<domain>-513.
  const SID_IDENTIFIER_AUTHORITY nt = SECURITY_NT_AUTHORITY;
  return std::memcmp(GetSidIdentifierAuthority(sid), &nt, sizeof nt) == 0 &&
         *GetSidSubAuthorityCount(sid) == 5 &&
         *GetSidSubAuthority(sid, 0) == SECURITY_NT_NON_UNIQUE &&
         *GetSidSubAuthority(sid, 4) == DOMAIN_GROUP_RID_USERS;
}

// Whether everyone may add entries to a folder with this list: it has no list,
// or one of its entries lets one of everyone's groups add files or folders.
// Entries that deny are not weighed: in doubt, the folder is open to all.
bool openToAll(AccessList& folder) {
  const PACL acl = folder.dacl();
  if (acl == nullptr) return true;
  constexpr ACCESS_MASK kAdd = FILE_ADD_FILE | FILE_ADD_SUBDIRECTORY | GENERIC_WRITE | GENERIC_ALL;
  for (DWORD i = 0; i < acl->AceCount; ++i) {
    void* p = nullptr;
    if (!GetAce(acl, i, &p)) return true;
    auto* ace = static_cast<ACCESS_ALLOWED_ACE*>(p);
    if (ace->Header.AceType != ACCESS_ALLOWED_ACE_TYPE ||
        (ace->Header.AceFlags & INHERIT_ONLY_ACE) != 0 || (ace->Mask & kAdd) == 0)
      continue;
    if (everyonesGroup(&ace->SidStart)) return true;
  }
  return false;
}

// The account this process runs as, or the owner it gives what it makes (for
// an elevated administrator, the Administrators group).
bool isWriter(PSID sid) {
  HANDLE token = nullptr;
  if (sid == nullptr || !OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return false;
  alignas(8) BYTE buffer[512];
  DWORD size = 0;
  bool mine = GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size) &&
              EqualSid(reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid, sid);
  if (!mine && GetTokenInformation(token, TokenOwner, buffer, sizeof buffer, &size))
    mine = EqualSid(reinterpret_cast<TOKEN_OWNER*>(buffer)->Owner, sid);
  CloseHandle(token);
  return mine;
}

// Writing rule 10 (followsLink) as far as the system shows links. Windows
// shows a link (a symbolic link, a junction) as a reparse point of a name
// surrogate's kind, which FILE_FLAG_OPEN_REPARSE_POINT opens as itself, with
// its owner. Wine shows a Unix link only as the file it leads to: the final
// path of `first` is then not the folder's and the name; its owner is not
// shown. `first` is the file that `path` opened. Throws ERROR_ACCESS_DENIED
// for a link that must not be followed.
void refusePlantedLink(const std::wstring& path, const Handle& first) {
  // A missing file is made by a rename, which replaces a link and never writes through it.
  if (!first.valid()) return;
  const std::wstring given = fullPath(path);
  const std::wstring final = plainPath(finalPath(first.get()));
  if (!final.empty() && final == plainPath(given)) return;  // no link on the way
  Target entry;
  if (!splitPath(given.empty() ? path : given, entry)) return;
  std::wstring folderName = entry.folder;
  if (folderName.size() > 1 && (folderName.ends_with(L'\\') || folderName.ends_with(L'/')) &&
      !folderName.ends_with(L":\\"))
    folderName.pop_back();
  if (folderName.empty()) folderName = L".";
  Handle folder(calls().createFile(folderName.c_str(), READ_CONTROL, kShareAll, nullptr,
                                   OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  if (!folder.valid())
    folder.reset(calls().createFile(folderName.c_str(), 0, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_BACKUP_SEMANTICS, nullptr));
  AccessList folderList;
  const bool listed =
      folder.valid() &&
      folderList.read(folder.get(), OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION);

  LinkOwner owner = LinkOwner::Unknown;
  Handle self(calls().createFile(path.c_str(), READ_CONTROL, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS,
                                 nullptr));
  FILE_ATTRIBUTE_TAG_INFO tag{};
  if (self.valid() &&
      calls().getFileInformationByHandleEx(self.get(), FileAttributeTagInfo, &tag, sizeof tag) &&
      (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 &&
      IsReparseTagNameSurrogate(tag.ReparseTag)) {
    AccessList link;
    if (link.read(self.get(), OWNER_SECURITY_INFORMATION) && link.owner() != nullptr) {
      owner =
          isWriter(link.owner()) ? LinkOwner::Writer
          : listed && folderList.owner() != nullptr && EqualSid(link.owner(), folderList.owner())
              ? LinkOwner::FolderOwner
              : LinkOwner::Other;
    }
  } else {
    // Otherwise a link only where the final path shows one: where the file is
    // not the entry of that name in the folder as the system names both (a
    // mapped drive and a link among the folders give other paths as well).
    if (final.empty()) return;
    WIN32_FIND_DATAW found{};
    const HANDLE search = calls().findFirstFileEx(path.c_str(), FindExInfoBasic, &found,
                                                  FindExSearchNameMatch, nullptr, 0);
    if (search != INVALID_HANDLE_VALUE) calls().findClose(search);
    if (search != INVALID_HANDLE_VALUE && folder.valid()) {
      std::wstring named = plainPath(finalPath(folder.get()));
      if (!named.empty() && !named.ends_with(L'\\')) named += L'\\';
      if (named + found.cFileName == final) return;
    }
  }
  if (!followsLink(!listed || openToAll(folderList), owner)) failWith(ERROR_ACCESS_DENIED);
}

// A new file in the target's folder, opened with the right to delete it, so
// that a folder whose files this user may not delete ("Read & Write" without
// "Modify" on NTFS) refuses it at once, before anything is written. `access`,
// where given, goes with the creation, protected: no call of its own where
// the file system takes it there. A file system that refuses it there gets
// the file without it (`listGiven` false), and keepAccess sets it.
bool makeTemporary(TemporaryFile& temp, const Target& t, DWORD attributes, AccessList* access,
                   bool& listGiven) {
  SECURITY_ATTRIBUTES security{sizeof security, nullptr, FALSE};
  listGiven = false;
  return temp.create(
      t.folder + wideTemporaryStem(t.name), [&](const std::wstring& name, NativeFile& f) {
        security.lpSecurityDescriptor = access != nullptr ? access->descriptor() : nullptr;
        const HANDLE h =
            calls().createFile(name.c_str(), GENERIC_WRITE | READ_CONTROL | WRITE_DAC | DELETE, 0,
                               access != nullptr ? &security : nullptr, CREATE_NEW,
                               attributes | FILE_ATTRIBUTE_NORMAL, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
          f = native(h);
          listGiven = access != nullptr;
          return TemporaryFile::Made::Yes;
        }
        const DWORD e = GetLastError();
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) return TemporaryFile::Made::Again;
        if (access == nullptr || e == ERROR_ACCESS_DENIED) return TemporaryFile::Made::No;
        access = nullptr;
        return TemporaryFile::Made::Again;
      });
}

// Whether the file `h` has `wanted`'s entries, checked where they went with
// its creation (a server may map a list to permissions of its own, or drop
// it, and still create the file), else set.
bool keepAccess(HANDLE h, bool listGiven, AccessList& wanted) {
  if (listGiven) {
    AccessList got;
    if (got.read(h) && sameEntries(got, wanted)) return true;
  }
  return setAccess(h, wanted);
}

// How this writer excludes the others (see kWriterLockOffset).
enum class LockMode {
  LockFile,           // the lock file's byte, exclusively: the file may be replaced
  SharedProfileByte,  // the lock file's byte shared, then the profile file's: in place
  ProfileByte,        // no lock file, the profile file's byte: in place
};

// The writers' lock file ".<name>.lock" beside the profile file. Opened for
// reading and writing: under Wine a lock through a handle that only reads is a
// shared lock for the Linux writers, which would then not be excluded. Made
// when missing, with the profile file's access list, so that everyone who may
// write the profile file may write it. The lock file stays, and is opened
// without delete sharing, so it cannot vanish while a writer holds it.
class WriterLock {
 public:
  LockMode acquire(const Target& t, Clock::time_point deadline) {
    const std::wstring name = lockPath(t);
    for (;;) {
      h_.reset(calls().createFile(name.c_str(), GENERIC_READ | GENERIC_WRITE,
                                  FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING,
                                  FILE_ATTRIBUTE_HIDDEN, nullptr));
      DWORD e = h_.valid() ? ERROR_SUCCESS : GetLastError();
      if (e == ERROR_FILE_NOT_FOUND) {
        h_.reset(calls().createFile(name.c_str(), GENERIC_READ | GENERIC_WRITE | WRITE_DAC,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, CREATE_NEW,
                                    FILE_ATTRIBUTE_HIDDEN, nullptr));
        e = h_.valid() ? ERROR_SUCCESS : GetLastError();
        if (e == ERROR_SUCCESS) giveProfileAccess(t);
        if (e == ERROR_FILE_EXISTS || e == ERROR_ALREADY_EXISTS) continue;  // made meanwhile
      }
      // A folder of that name does not open as a file: access denied, below.
      if (e == ERROR_SUCCESS) {
        if (!lockWritersByte(native(h_.get()), true, deadline)) failWithLastError();
        return LockMode::LockFile;
      }
      if (e == ERROR_SHARING_VIOLATION) {
        if (Clock::now() >= deadline) failWith(ERROR_TIMEOUT);
        Sleep(1);
        continue;
      }
      if (e != ERROR_ACCESS_DENIED && e != ERROR_WRITE_PROTECT && e != ERROR_FILENAME_EXCED_RANGE &&
          e != ERROR_INVALID_NAME)
        failWith(e);
      // No right to write it, or to make it: a shared lock on it, where it can
      // be read, still excludes the writers that lock it exclusively; the
      // profile file's own byte then excludes everyone else.
      h_.reset(calls().createFile(name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                  nullptr, OPEN_EXISTING, 0, nullptr));
      if (!h_.valid()) return LockMode::ProfileByte;
      if (!lockWritersByte(native(h_.get()), false, deadline)) failWithLastError();
      return LockMode::SharedProfileByte;
    }
  }
  // Closing the handle releases the lock, also when the process dies.

 private:
  void giveProfileAccess(const Target& t) {
    Handle profile(calls().createFile(t.path.c_str(), READ_CONTROL, kShareAll, nullptr,
                                      OPEN_EXISTING, 0, nullptr));
    if (profile.valid()) (void)copyAccess(profile.get(), h_.get());
  }

  Handle h_;
};

// The profile file opened and its byte locked, re-opened when a writer that
// locks only that byte (Linux writers do) replaced the file meanwhile: the
// lock would then guard a file that no longer has this name. Nothing when the
// file is missing. An `h` already open (with `access`) is taken as it is.
bool openLocked(const Target& t, DWORD access, bool exclusive, Clock::time_point deadline,
                Handle& h, FileFacts& facts) {
  for (int attempt = 0; attempt < 100; ++attempt) {
    if (!h.valid()) {
      h.reset(calls().createFile(t.path.c_str(), access, kShareAll, nullptr, OPEN_EXISTING,
                                 FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
      if (!h.valid()) {
        if (GetLastError() == ERROR_FILE_NOT_FOUND) return false;
        failWithLastError();
      }
    }
    if (!lockWritersByte(native(h.get()), exclusive, deadline)) failWithLastError();
    if (!isRegularDiskFile(h.get(), facts)) failWith(ERROR_INVALID_PARAMETER);
    if (facts.links > 0) return true;
    h.reset();
  }
  failWith(ERROR_TIMEOUT);
}

constexpr DWORD kKeptAttributes = FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_SYSTEM |
                                  FILE_ATTRIBUTE_ARCHIVE | FILE_ATTRIBUTE_NOT_CONTENT_INDEXED;

enum class Moved { Yes, Exists, Refused, No };

// Puts the temporary file in place, retrying for a moment while a reader holds
// the old file open; `replace` false makes it a creation that fails when the
// name exists.
Moved putInPlace(const TemporaryFile& temp, const Target& t, bool replace) {
  const DWORD flags = MOVEFILE_WRITE_THROUGH | (replace ? MOVEFILE_REPLACE_EXISTING : 0);
  const auto deadline = Clock::now() + kReplaceWait;
  for (;;) {
    if (calls().moveFileEx(temp.path().c_str(), t.path.c_str(), flags)) return Moved::Yes;
    const DWORD e = GetLastError();
    if (!replace && (e == ERROR_ALREADY_EXISTS || e == ERROR_FILE_EXISTS)) return Moved::Exists;
    if (e != ERROR_ACCESS_DENIED && e != ERROR_SHARING_VIOLATION && e != ERROR_LOCK_VIOLATION)
      return Moved::No;
    if (Clock::now() >= deadline) return Moved::Refused;
    Sleep(1);
  }
}

constexpr DWORD kReadAccess = GENERIC_READ | READ_CONTROL;
constexpr DWORD kWriteAccess = GENERIC_READ | GENERIC_WRITE | READ_CONTROL;

// How the last replacement of each file went.
enum class Refusal {
  None,     // it landed, or none was tried
  Moment,   // refused: a reader may hold the file for a moment, waited for
  HeldLong  // a reader held the file through a whole wait: asked once, not waited for
};
FileMemory<std::wstring, Refusal>& refusedReplacements() {
  static FileMemory<std::wstring, Refusal> refused;
  return refused;
}

// One write, by the protocol of write_protocol.hpp, on this system. The
// writers' lock is taken once per write; under the lock file's exclusive
// lock the profile file is opened for reading only, and opened again for a
// write in place.
class Win32Write final : public SystemWrite {
 public:
  Win32Write(std::wstring given, bool tidyOnly) : given_(std::move(given)), tidyOnly_(tidyOnly) {}

  void resolve() override {
    path_ = extendedPath(given_, kDerivedExtra);
    first_.reset(calls().createFile(path_.c_str(), kReadAccess, kShareAll, nullptr, OPEN_EXISTING,
                                    FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
    if (!first_.valid() && GetLastError() != ERROR_FILE_NOT_FOUND) failWithLastError();
    refusePlantedLink(path_, first_);
    if (!splitTarget(path_, first_, t_)) failWith(ERROR_INVALID_NAME);
    if (tidyOnly_) first_.reset();
  }
  // The record of old copies is by path; the bytes of the wide path name it.
  std::string fileKey() const override {
    return {reinterpret_cast<const char*>(t_.path.data()), t_.path.size() * sizeof(wchar_t)};
  }

  Opened open(Clock::time_point deadline) override {
    if (!lock_) mode_ = lock_.emplace().acquire(t_, deadline);
    h_.reset(first_.release());
    // Under the lock file's lock the profile file's byte is only waited for,
    // for a writer that started before the lock file was there.
    if (writesInPlace()) {
      h_.reset();  // opened for reading only
      if (!openLocked(t_, kWriteAccess, true, deadline, h_, facts_)) return Opened::Missing;
    } else if (!openLocked(t_, kReadAccess, false, deadline, h_, facts_)) {
      return Opened::Missing;
    }
    if ((facts_.attributes & FILE_ATTRIBUTE_READONLY) != 0) failWith(ERROR_ACCESS_DENIED);
    return Opened::Locked;
  }

  bool alone() const override {
    return mode_ == LockMode::LockFile || (mode_ == LockMode::ProfileByte && h_.valid());
  }
  const NativeString& path() const override { return t_.path; }
  const NativeString& folder() const override { return t_.folder; }
  NativeString temporaryStem() const override { return wideTemporaryStem(t_.name); }
  NativeFile file() const override { return native(h_.get()); }
  std::uint64_t size() const override { return facts_.size; }

  // A reader that holds the file without delete sharing (an ERP may hold it
  // all day), or a share without the right to delete, refuses the
  // replacement after all the work of making it. Once a replacement of this
  // file was refused, one open asks first, before the file is even read,
  // until it no longer is.
  // A reader that holds the file for a moment (the Windows profile functions
  // hold it while they read) is waited for as long as a replacement would
  // wait for it: a sharing violation is asked again within kReplaceWait. A
  // reader that held it through a whole wait is asked once per write, not
  // waited for, until it lets go; no right to delete (access denied) stays,
  // and is not waited for either.
  bool inPlaceOnly() override {
    if (writesInPlace()) return true;
    const Refusal last = refusedReplacements().with(t_.path, [](Refusal r) { return r; });
    if (last == Refusal::None) return false;
    const auto deadline =
        Clock::now() + (last == Refusal::Moment ? kReplaceWait : Clock::duration{});
    bool refused = false;
    bool heldThrough = false;
    for (;;) {
      refused = !Handle(calls().createFile(t_.path.c_str(), DELETE, kShareAll, nullptr,
                                           OPEN_EXISTING, 0, nullptr))
                     .valid();
      const DWORD e = refused ? GetLastError() : ERROR_SUCCESS;
      refused = refused && (e == ERROR_SHARING_VIOLATION || e == ERROR_ACCESS_DENIED);
      heldThrough = refused && e == ERROR_SHARING_VIOLATION;
      if (!heldThrough || Clock::now() >= deadline) break;
      Sleep(1);
    }
    const Refusal now = !refused ? Refusal::None : heldThrough ? Refusal::HeldLong : last;
    refusedReplacements().with(t_.path, [now](Refusal& r) { r = now; });
    return refused;
  }

  NativeFile inPlaceFile(Clock::time_point deadline, bool& reopened) override {
    reopened = !writesInPlace();
    if (!reopened) return file();
    h_.reset();
    if (!openLocked(t_, GENERIC_READ | GENERIC_WRITE, true, inPlaceDeadline_.value_or(deadline), h_,
                    facts_))
      failWith(ERROR_FILE_NOT_FOUND);
    if ((facts_.attributes & FILE_ATTRIBUTE_READONLY) != 0) failWith(ERROR_ACCESS_DENIED);
    return file();
  }

  // No file yet: the new one appears whole, and only if nobody made the file
  // meanwhile (software that takes no lock).
  Placed create(std::string_view content) override {
    TemporaryFile temp;
    bool listGiven = false;
    if (!makeTemporary(temp, t_, 0, nullptr, listGiven) || !temp.finish(content))
      failWithLastError();
    switch (putInPlace(temp, t_, false)) {
      case Moved::Yes:
        temp.placed();
        return Placed::Yes;
      case Moved::Exists:
        return Placed::Exists;
      case Moved::Refused:
      case Moved::No:
        break;
    }
    failWithLastError();
  }

  // Without the old file's access list, or where the new file cannot have it,
  // the replacement would change who may use the file: Refused.
  Placed replace(std::string_view content) override {
    AccessList access;
    if (!access.read(h_.get()) || !access.protect()) return Placed::Refused;
    TemporaryFile temp;
    bool listGiven = false;
    if (!makeTemporary(temp, t_, facts_.attributes & kKeptAttributes, &access, listGiven)) {
      if (GetLastError() != ERROR_ACCESS_DENIED) failWithLastError();
      return Placed::Refused;
    }
    if (!keepAccess(handleOf(temp.file()), listGiven, access)) return Placed::Refused;
    h_.reset();  // an open handle on the old file would keep it from being replaced
    if (!temp.finish(content)) failWithLastError();
    switch (putInPlace(temp, t_, true)) {
      case Moved::Yes:
        temp.placed();
        return Placed::Yes;
      case Moved::Refused:
        refusedReplacements().with(t_.path, [](Refusal& r) { r = Refusal::Moment; });
        inPlaceDeadline_ = Clock::now() + kReplaceWait;
        return Placed::Refused;
      case Moved::Exists:
      case Moved::No:
        break;
    }
    failWithLastError();
  }

 private:
  bool writesInPlace() const { return tidyOnly_ || mode_ != LockMode::LockFile; }

  std::wstring given_;
  bool tidyOnly_;
  std::wstring path_;
  Target t_;
  Handle first_;  // the file as opened before the lock, if it was there
  std::optional<WriterLock> lock_;
  LockMode mode_ = LockMode::LockFile;
  Handle h_;
  FileFacts facts_;
  std::optional<Clock::time_point> inPlaceDeadline_;
};

}  // namespace

const FileOps& fileOps() {
  return kOps;
}

std::optional<std::string> readProfileBytes(const std::filesystem::path& file) {
  const std::wstring& given = file.native();
  if (given.empty() || given.find(L'\0') != std::wstring::npos) {
    errno = EINVAL;
    return std::nullopt;
  }
  const std::wstring path = extendedPath(given, 0);
  // Shared every way, so that a reader never stands in a writer's way.
  Handle h(calls().createFile(path.c_str(), GENERIC_READ, kShareAll, nullptr, OPEN_EXISTING,
                              FILE_FLAG_SEQUENTIAL_SCAN, nullptr));
  if (!h.valid()) {
    const DWORD e = GetLastError();
    // A folder cannot be opened as a file: Windows says "access denied".
    const DWORD attributes = calls().getFileAttributes(path.c_str());
    errno = e == ERROR_ACCESS_DENIED && attributes != INVALID_FILE_ATTRIBUTES &&
                    (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0
                ? EISDIR
                : errnoOf(e);
    return std::nullopt;
  }
  FileFacts facts;
  if (!isRegularDiskFile(h.get(), facts)) {
    errno = (facts.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? EISDIR : EINVAL;
    return std::nullopt;
  }
  std::string bytes;
  if (!readWhole(native(h.get()), facts.size, bytes)) {
    errno = errnoOf(GetLastError());
    return std::nullopt;
  }
  return bytes;
}

WriteResult tidyProfileFile(const std::filesystem::path& file) {
  Win32Write write(file.native(), true);
  return runWrite(write, file.native(), std::nullopt, {}, {});
}

WriteResult recodeProfileFile(const std::filesystem::path& file, Recode recode) {
  Win32Write write(file.native(), false);
  return runWrite(write, file.native(), std::nullopt, {}, {}, recode);
}

WriteResult writeProfileValue(std::string_view section, std::string_view key,
                              std::string_view value, const std::filesystem::path& file) {
  Win32Write write(file.native(), false);
  return runWrite(write, file.native(), section, key, value);
}

std::uint32_t steadyClockTag() {
  // The steady clock counts from the boot: the host's name and the moment of
  // the boot (to the second, on the wall clock) name it. Two processes that
  // round it apart only take each other's stamps for a stranger's.
  static const std::uint32_t tag = [] {
    char name[MAX_COMPUTERNAME_LENGTH + 1] = {};
    DWORD size = sizeof name;
    std::string text = GetComputerNameA(name, &size) ? std::string(name, size) : std::string();
    FILETIME now{};
    GetSystemTimeAsFileTime(&now);
    const std::uint64_t wall = (std::uint64_t{now.dwHighDateTime} << 32) | now.dwLowDateTime;
    const std::uint64_t boot = (wall - std::uint64_t{GetTickCount64()} * 10000u) / 10000000u;
    text += "/" + std::to_string(boot);
    return clockTagOf(text);
  }();
  return tag;
}

WriteResult writeProfileValues(std::string_view section, std::span<const ProfileEntry> entries,
                               const std::filesystem::path& file, ProfileWriteError* failure) {
  Win32Write write(file.native(), false);
  return runWriteEntries(write, file.native(), section, entries, nullptr, failure);
}

}  // namespace quorvel
