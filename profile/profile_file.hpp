#pragma once
// The file layer under the profile rules: how one system reads a profile file
// whole and changes one entry of it. The write protocol below is written once
// (write_protocol.cpp) over the operations of each system, picked by the build
// (file_posix.cpp, file_win32.cpp); ini.cpp holds the rules of the format.
//
// The write protocol, the same for the writers of both systems on one folder,
// on one host or many (a file server forwards the locks of both):
//
// Lock. Writers serialise on one byte far past any content (kWriterLockOffset)
// of the lock file ".<name>.lock" beside the profile file <name>. Every writer
// makes it when it is missing (it stays), readable and writable by everyone
// who may write the profile file: each class of the profile file's mode that
// may write it, with its group; read and write for all in a folder that
// everyone may write. A writer that can open it only for reading locks the byte
// shared, which still excludes every writer that locks it exclusively. Where a
// writer may not make the lock file, it locks the byte of the profile file
// itself; one that it can open in no way (no access, a link) it passes over. Linux writers lock the
// profile file's byte always (last, after the lock file), and after locking check that the name
// still leads to the file they locked and that no lock file appeared meanwhile, else start again.
// So two Linux writers exclude each other even through a lock file that both can only read. Under
// Wine, LockFileEx on a handle without write access becomes a shared lock for Linux: Windows
// writers open the lock file for writing. Locks are byte-range locks that a file server makes
// mandatory for Windows clients, hence a byte no reader reads. Every lock is tried without waiting
// until kWriterLockWait has passed in all: the write then fails (ETIMEDOUT,
// nothing changed), and the next tick writes again.
//
// Change. Under the lock, a writer reads the whole file, changes its entry and
// replaces the file atomically wherever that keeps every user's access: the new
// bytes go to a temporary file in the same folder (named by isTemporarySuffix),
// flushed to the disk, given the old file's mode and group (on Windows its
// attributes and a protected access list), then renamed over the old one. A
// group this writer cannot give matters only where it grants other rights than
// everyone has. Where replacing is refused (a sticky folder and another user's
// file, no right to create or delete files in the folder; on Windows a reader
// holding the file, a share without "Modify") or would take someone's access
// away, the change goes into the file in place by in_place.hpp: a change of
// one byte is that byte; any other moves the section through a copy that a
// single byte makes the section, so that a reader that reads while a call
// writes still finds the old answers or the new ones. Replacing is preferred
// all the same: it leaves no old copies behind for a while, and a replacement
// writes the file without what writes in place left (tidyForReplacement), so
// a file that every writer replaces stays plain.
//
// Failure. A write that fails leaves a file that gives every reader the old
// answers, and no temporary file (an in-place write gives back the room it
// took, or leaves its copy to be tidied like an old one). A failed flush of an
// in-place write turns the change back and fails; only where that too fails
// does the write count as done, since readers then see the new value. An
// in-place write that finds no room that every reader sees, or that would
// expose an old copy that must stay hidden a while, fails with EAGAIN; a later
// write lands; near kMaxProfileBytes, where no room can be added and none will
// come back, it fails with EFBIG instead. Results over kMaxProfileBytes are
// refused (EFBIG); larger files are neither read nor written.
//
// Links. A profile file that is a symbolic link is written through to its
// target (by Linux writers link by link, each judged; by Windows writers the
// link that the name is), except where followsLink refuses it (EACCES): a link
// in a folder that everyone may add to, owned by neither the writer nor the
// folder's owner, as the kernel's protected_symlinks rule refuses it. The lock
// file is beside the target.
//
// Dead writers. A writer that holds the lock alone (exclusively, or where there
// is no lock file) removes the temporary files of its target that it finds,
// since writers make them only under the lock: each belongs to a writer that is
// gone, whatever the clocks of the hosts say.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "profile/ini.hpp"

namespace quorvel {

// Past any real content, so that no reader meets the lock.
constexpr std::uint64_t kWriterLockOffset = std::uint64_t{256} << 30;

// The longest a write waits for the writers' lock: the window's thread writes.
constexpr std::chrono::milliseconds kWriterLockWait{250};

// Profile files are a few lines per section; anything larger is not one of ours.
constexpr std::size_t kMaxProfileBytes = std::size_t{16} << 20;

// Writers of both systems name their temporary files ".<name>.<pid>.<n>.<stamp>",
// so that either removes what the other's dead writers left in a shared folder.
// True for "<digits>.<digits>.<digits>", the part after ".<name>.".
template <class Char>
bool isTemporarySuffix(std::basic_string_view<Char> rest) {
  int fields = 0;
  std::size_t digits = 0;
  for (const Char c : rest) {
    if (c == Char('.')) {
      if (digits == 0) return false;
      ++fields;
      digits = 0;
    } else if (c >= Char('0') && c <= Char('9')) {
      ++digits;
    } else {
      return false;
    }
  }
  return digits > 0 && fields == 2;
}

// The stem of those names, ".<name>", or for a name too long for the names to
// fit in a folder entry (255 units, less 25 for ".<pid>.<n>.<stamp>" and the
// leading '.'), its first units and a hash of the whole: "~" and 8 hex digits
// of FNV-1a over `hashBytes`, the name's bytes on Linux and its UTF-8 on
// Windows, so that both systems give one name the same stem.
template <class Char>
std::basic_string<Char> temporaryStem(const std::basic_string<Char>& name,
                                      std::string_view hashBytes) {
  constexpr std::size_t kRoom = 255 - 25 - 1;
  std::basic_string<Char> stem(1, Char('.'));
  if (name.size() <= kRoom) return stem + name;
  std::uint32_t hash = 2166136261u;
  for (const char c : hashBytes) hash = (hash ^ static_cast<unsigned char>(c)) * 16777619u;
  stem += name.substr(0, kRoom - 9);
  stem += Char('~');
  for (int shift = 28; shift >= 0; shift -= 4)
    stem += Char("0123456789abcdef"[(hash >> shift) & 0xFu]);
  return stem;
}

// The writers' lock file beside the profile file `name` in `folder` (which
// ends with its separator).
template <class Char>
std::basic_string<Char> lockFileName(const std::basic_string<Char>& folder,
                                     const std::basic_string<Char>& name) {
  std::basic_string<Char> path = folder;
  path += Char('.');
  path += name;
  for (const char c : std::string_view(".lock")) path += Char(c);
  return path;
}

// What a process remembers of each profile file it writes, by path: `use` gets
// the file's entry, made on first use, under a lock. Forgotten all at once past
// 64 files (a long run over many files), which costs a remembering writer only
// what it would do the first time.
template <class Path, class Value>
class FileMemory {
 public:
  template <class Use>
  auto with(const Path& path, Use use) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (byFile_.size() >= 64 && !byFile_.contains(path)) byFile_.clear();
    return use(byFile_[path]);
  }
  // Whether `test` holds for what is remembered of any file.
  template <class Test>
  bool any(Test test) {
    const std::lock_guard<std::mutex> guard(mutex_);
    for (auto& [path, value] : byFile_)
      if (test(value)) return true;
    return false;
  }

 private:
  std::mutex mutex_;
  std::map<Path, Value> byFile_;
};

// Whether the writer holding the lock alone should look for dead writers'
// temporary files beside `path` now: at its first write of that file, then at
// most once a minute, since listing a shared folder costs a round trip to the
// server. Safe from any thread.
template <class String>
bool sweepDue(const String& path) {
  using Clock = std::chrono::steady_clock;
  static FileMemory<String, std::optional<Clock::time_point>> lastSweep;
  const auto now = Clock::now();
  return lastSweep.with(path, [&](std::optional<Clock::time_point>& last) {
    if (last && now - *last < std::chrono::minutes(1)) return false;
    last = now;
    return true;
  });
}

// Who made a link that a write would go through, as far as the system shows it.
enum class LinkOwner { Writer, FolderOwner, Other, Unknown };

// Whether a write goes through a link in a folder. `openToAll`: everyone may
// add entries to the folder: on Linux a sticky folder that everyone may write
// (as the kernel's protected_symlinks rule has it); on Windows, which has no
// sticky bit, an access list that lets everyone add files or folders. There a
// link is followed only when it is the writer's own or the folder owner's:
// anyone else's could lead to any file of the writer's. A link whose owner the
// system does not show (under Wine, a Unix link shows as the file it leads
// to) is refused there.
constexpr bool followsLink(bool openToAll, LinkOwner owner) {
  return !openToAll || owner == LinkOwner::Writer || owner == LinkOwner::FolderOwner;
}

// The bytes of a regular file; nothing when it cannot be read (missing, not a
// regular file, no access, over kMaxProfileBytes, an I/O error), and errno
// then holds the cause: ENOENT for a missing file or folder, EFBIG for a file
// too large. Never a part of a file.
std::optional<std::string> readProfileBytes(const std::filesystem::path& file);

// The old copies that this process's writes in place left in `file`, or
// found there, retired and blanked where their time is up (in_place.hpp,
// tidyInPlace), under the writers' lock: Unchanged, without touching the
// file, when none is due.
WriteResult tidyProfileFile(const std::filesystem::path& file);

// The whole new content of a file from its old one, or nothing for no change.
using Recode = std::optional<std::string> (*)(std::string_view old);

// The file rewritten whole as `recode` gives it from its content, by a
// replacement under the writers' lock: Written; Unchanged where `recode` gives
// nothing, the file is missing, or it could only be written in place (it then
// stays as it is); Failed as a write fails.
WriteResult recodeProfileFile(const std::filesystem::path& file, Recode recode);

// writeProfileString without the argument check, which the caller has made,
// by the protocol above.
WriteResult writeProfileValue(std::string_view section, std::string_view key,
                              std::string_view value, const std::filesystem::path& file);
// The same for several entries of one section (writeProfileEntries), with the
// failed step in `failure` when given.
WriteResult writeProfileValues(std::string_view section, std::span<const ProfileEntry> entries,
                               const std::filesystem::path& file, ProfileWriteError* failure);

}  // namespace quorvel
