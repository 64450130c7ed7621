/*
 * Runs a profile write the same way on either system, over the FileOps table and a SystemWrite
 * that opens, locks, replaces and reopens. runWriteEntries checks the name, skips tidy-only calls
 * with nothing due, resolves the target, then repeats attempt until one gives a result, all under
 * one lock deadline. Each attempt opens under the lock, sweeps dead writers' temporaries when
 * alone, then creates, recodes, replaces or writes in place. Failures become a thrown WriteFailure
 * that only runWriteEntries catches.
 */
#include "profile/write_protocol.hpp"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <thread>

#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"

namespace quorvel {

void failWith(unsigned long error) {
  throw WriteFailure{error};
}

void failWithLastError() {
  const unsigned long error = fileOps().lastError();
  failWith(error != 0 ? error : fileOps().general);
}

// Only Locked gives true; any answer other than Busy or Locked returns false at once, without
// waiting.
bool lockWritersByte(NativeFile file, bool exclusive,
                     std::chrono::steady_clock::time_point deadline) {
  const FileOps& ops = fileOps();
  for (;;) {
    const LockTry got = ops.tryLockByte(file, exclusive);
    if (got != LockTry::Busy) return got == LockTry::Locked;
    if (std::chrono::steady_clock::now() >= deadline) {
      ops.setLastError(ops.timedOut);
      return false;
    }
    // As often as every writer looks, so that neither system's writers crowd
    // the other's out.
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

bool readWhole(NativeFile file, std::uint64_t sizeHint, std::string& out) {
  const FileOps& ops = fileOps();
  if (sizeHint > kMaxProfileBytes) {
    ops.setLastError(ops.tooLarge);
    return false;
  }
  if (!ops.rewind(file)) return false;
  // One byte more than the file should hold, so that growth shows at once.
  out.assign(static_cast<std::size_t>(sizeHint) + 1, '\0');
  std::size_t have = 0;
  // Example: a hint of 100 reads into 101 bytes; a file still of 100 ends on the zero read and is
  // cut to 100, while one grown to 150 fills the 101, doubles the buffer to 202 and reads the
  // rest.
  for (;;) {
    if (have == out.size()) {
      if (have > kMaxProfileBytes) {
        ops.setLastError(ops.tooLarge);
        return false;
      }
      // The cap at kMaxProfileBytes + 1 means a file past the limit fills the buffer exactly and
      // fails at the check above on the next turn.
      out.resize(std::min(out.size() * 2, kMaxProfileBytes + 1));
    }
    const std::int64_t n = ops.readSome(file, out.data() + have, out.size() - have);
    if (n < 0) return false;
    if (n == 0) break;
    have += static_cast<std::size_t>(n);
  }
  out.resize(have);
  return true;
}

namespace {

// Partial writes are normal, so this loops on what is left; a write of zero bytes counts as
// failure, since looping on it would never end.
template <typename WriteOnce>
bool writeAllOf(std::string_view bytes, WriteOnce once) {
  while (!bytes.empty()) {
    const std::int64_t n = once(bytes);
    if (n < 0) return false;
    if (n == 0) {
      fileOps().setLastError(fileOps().wroteNothing);
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace

bool writeEvery(NativeFile file, std::string_view bytes) {
  return writeAllOf(bytes, [&](std::string_view rest) { return fileOps().writeSome(file, rest); });
}

bool writeEveryAt(NativeFile file, std::uint64_t offset, std::string_view bytes) {
  return writeAllOf(bytes, [&](std::string_view rest) {
    const std::int64_t n = fileOps().writeSomeAt(file, offset, rest);
    if (n > 0) offset += static_cast<std::uint64_t>(n);
    return n;
  });
}

// Example: stem ".quorvel.ini", process 4321, seventh call, stamp 1234 give
// ".quorvel.ini.4321.7.1234", three digit fields as isTemporarySuffix wants; the counter keeps one
// process's names apart, the process id different processes'.
NativeString temporaryName(const NativeString& stem) {
  static std::atomic<unsigned> counter{0};
  const auto stamp = static_cast<unsigned long long>(
      std::chrono::steady_clock::now().time_since_epoch().count() % 100000);
  const std::string tail = std::to_string(fileOps().processId()) + "." + std::to_string(++counter) +
                           "." + std::to_string(stamp);
  NativeString name = stem;
  name += typename NativeString::value_type('.');
  for (const char c : tail) name += typename NativeString::value_type(c);
  return name;
}

TemporaryFile::~TemporaryFile() {
  const KeptError keep;
  if (open_) (void)fileOps().close(file_);
  if (!path_.empty()) (void)fileOps().remove(path_);
}

// A failed write or flush returns false with the file still open, so the destructor closes and
// removes it; marking it closed before close keeps the destructor from closing it a second time.
bool TemporaryFile::finish(std::string_view content) {
  if (!writeEvery(file_, content) || !fileOps().flush(file_)) return false;
  open_ = false;
  return fileOps().close(file_);
}

void removeDeadWritersFiles(const NativeString& path, const NativeString& folder,
                            const NativeString& stem) {
  if (!sweepDue(path)) return;
  const KeptError keep;
  // The callback captures nothing, so the folder and prefix reach it through the context pointer.
  struct Sweep {
    const NativeString& folder;
    NativeString prefix;
  } sweep{folder, stem + typename NativeString::value_type('.')};
  fileOps().listFiles(
      folder, sweep.prefix,
      [](const NativeString& name, void* context) {
        const auto& s = *static_cast<const Sweep*>(context);
        using View = std::basic_string_view<NativeString::value_type>;
        // Only the part after the prefix is judged: with prefix ".quorvel.ini.", the lock file
        // ".quorvel.ini.lock" leaves "lock" and stays.
        if (!isTemporarySuffix(View(name).substr(s.prefix.size()))) return;
        (void)fileOps().removeTemporary(s.folder + name);
      },
      &sweep);
}

namespace {

// A writer that keeps finding the file replaced under it gives up eventually.
constexpr int kMaxAttempts = 100;

using Clock = std::chrono::steady_clock;

// One attempt of a write; nothing where it must start again.
std::optional<WriteResult> attempt(SystemWrite& w, std::optional<std::string_view> section,
                                   std::span<const ProfileEntry> entries, Recode recode,
                                   Clock::time_point deadline, std::string_view& step) {
  const FileOps& ops = fileOps();
  step = "open";
  const SystemWrite::Opened opened = w.open(deadline);
  if (opened == SystemWrite::Opened::Retry) return std::nullopt;
  // Only a writer alone may sweep, since temporaries are made only under the lock.
  if (w.alone()) removeDeadWritersFiles(w.path(), w.folder(), w.temporaryStem());
  if (opened == SystemWrite::Opened::Missing) {
    // Without a section there is no entry to create, so a missing file stays missing.
    if (!section) return WriteResult::Unchanged;
    const auto content = editProfile({}, *section, entries);
    if (!content) return WriteResult::Unchanged;
    step = "create";
    // Exists means another writer made the file first; the next attempt edits that file instead.
    if (w.create(*content) == SystemWrite::Placed::Exists) return std::nullopt;
    return WriteResult::Written;
  }
  const Clock::time_point now = inPlaceCalls().now();
  const std::string fileKey = w.fileKey();
  NativeFile file = w.file();
  std::string identity = w.identity();
  // A whole new text goes by replacement only: in place, readers would see
  // it change section by section.
  if (recode) {
    if (w.inPlaceOnly()) return WriteResult::Unchanged;
    std::string old;
    if (!readWhole(file, w.size(), old)) failWithLastError();
    const auto content = recode(old);
    if (!content) return WriteResult::Unchanged;
    if (content->size() > kMaxProfileBytes) failWith(ops.tooLarge);
    return w.replace(tidyForReplacement(*content, fileKey, now)) == SystemWrite::Placed::Yes
               ? WriteResult::Written
               : WriteResult::Unchanged;
  }
  const bool inPlaceOnly = !section || w.inPlaceOnly();
  // Another open of the file for a write in place knows nothing of the first.
  const auto switchToInPlace = [&] {
    bool reopened = false;
    file = w.inPlaceFile(deadline, reopened);
    // A new handle drops the remembered identity, so WrittenInPlace is given an empty one.
    if (reopened) identity.clear();
    return reopened;
  };
  if (inPlaceOnly) switchToInPlace();
  std::string old;
  step = "read";
  if (!readWhole(file, w.size(), old)) failWithLastError();
  if (!section) {
    step = "write-in-place";
    WrittenInPlace inPlace(file, identity);
    const WriteResult r = tidyInPlace(inPlace, old, fileKey, now);
    if (r == WriteResult::Failed) failWithLastError();
    return r;
  }
  auto content = editProfile(old, *section, entries);
  if (!content) return WriteResult::Unchanged;
  if (content->size() > kMaxProfileBytes) failWith(ops.tooLarge);
  if (!inPlaceOnly) {
    step = "replace";
    if (w.replace(tidyForReplacement(*content, fileKey, now)) == SystemWrite::Placed::Yes)
      return WriteResult::Written;
    // Another open of the file, read again: software that takes no lock may
    // have changed it meanwhile.
    if (switchToInPlace()) {
      step = "read";
      if (!readWhole(file, w.size(), old)) failWithLastError();
      // Checked on the fresh content: if it now needs no edit, nothing is written.
      if (!editProfile(old, *section, entries)) return WriteResult::Unchanged;
    }
  }
  step = "write-in-place";
  WrittenInPlace inPlace(file, identity);
  // In place, entry by entry under the one lock: a changed entry of one byte
  // is that byte, and only an entry whose line must move moves the section.
  bool written = false;
  for (const ProfileEntry& e : entries) {
    // Entries that need no edit against the current content are skipped, so an unchanged value is
    // never rewritten.
    if (!editProfile(old, *section, e.key, e.value)) continue;
    // After a first write the file differs from old, so it is read again, with the old size as
    // hint.
    if (written && !readWhole(file, old.size(), old)) failWithLastError();
    if (writeInPlace(inPlace, old, *section, e.key, e.value, fileKey, now) == WriteResult::Failed)
      failWithLastError();
    written = true;
  }
  return written ? WriteResult::Written : WriteResult::Unchanged;
}

}  // namespace

WriteResult runWrite(SystemWrite& w, const NativeString& given,
                     std::optional<std::string_view> section, std::string_view key,
                     std::string_view value, Recode recode) {
  const ProfileEntry entry{key, value};
  return runWriteEntries(w, given, section, std::span(&entry, 1), recode, nullptr);
}

WriteResult runWriteEntries(SystemWrite& w, const NativeString& given,
                            std::optional<std::string_view> section,
                            std::span<const ProfileEntry> entries, Recode recode,
                            ProfileWriteError* failure) {
  const FileOps& ops = fileOps();
  std::string_view step = "open";
  try {
    // An empty name or one with an embedded NUL fails before anything is opened.
    if (given.empty() || given.find(NativeString::value_type(0)) != NativeString::npos)
      failWith(ops.invalidName);
    const bool tidyOnly = !section && !recode;
    // A tidy-only call first asks cheaply whether any file is due, before resolving the path, then
    // asks again for this file.
    if (tidyOnly && !inPlaceTidyDueAnywhere(inPlaceCalls().now())) return WriteResult::Unchanged;
    w.resolve();
    if (tidyOnly && !inPlaceTidyDue(w.fileKey(), inPlaceCalls().now()))
      return WriteResult::Unchanged;
    // One deadline for every attempt: kWriterLockWait bounds the whole write, not each try.
    const auto deadline = Clock::now() + kWriterLockWait;
    for (int i = 0; i < kMaxAttempts; ++i) {
      if (const auto r = attempt(w, section, entries, recode, deadline, step)) return *r;
    }
    // After kMaxAttempts attempts that each asked to start again, the write fails as busy.
    failWith(ops.busy);
  } catch (const WriteFailure& f) {
    // The error is kept both as the system's last error and as errno.
    ops.setLastError(f.error);
    errno = ops.errnoOf(f.error);
    if (failure) {
      // The record names the resolved path when there is one, else the name given, as UTF-8 bytes.
      const std::u8string path =
          std::filesystem::path(w.path().empty() ? given : w.path()).u8string();
      *failure = {step, errno, std::string(path.begin(), path.end())};
    }
    return WriteResult::Failed;
  }
}

}  // namespace quorvel
