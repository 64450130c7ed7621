#pragma once
// The steps of the profile write protocol (profile_file.hpp) that the writers
// of both systems take alike, written once over one table of operations per
// system (FileOps): locking the writers' byte with its bounded wait, reading a
// file whole within kMaxProfileBytes, writing every byte of a change, naming
// and making a temporary file, removing dead writers' temporary files, and the
// file a write in place works on (WrittenInPlace). file_posix.cpp and
// file_win32.cpp hold the operations, each made through that system's table
// of calls (profileSystem(), win32FileCalls()), so that a test that replaces
// a call there reaches every step.
//
// Errors: an operation, and a step here, fails by returning false (or -1)
// and leaving the system's error (errno, GetLastError) for FileOps::lastError;
// what the protocol itself refuses it reports as one of the errors the table
// names (busy, tooLarge, timedOut, wroteNothing).
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "profile/in_place.hpp"
#include "profile/profile_file.hpp"

namespace quorvel {

// A descriptor, or a HANDLE.
using NativeFile = std::intptr_t;
// A path as the system takes it.
using NativeString = std::filesystem::path::string_type;

enum class LockTry { Locked, Busy, Failed };

// The operations of one system. Each does all of its work or fails.
struct FileOps {
  // The writers' byte (kWriterLockOffset) of `file`, without waiting: Busy
  // while another holds it.
  LockTry (*tryLockByte)(NativeFile file, bool exclusive);
  // Back to the start of `file` before it is read whole.
  bool (*rewind)(NativeFile file);
  // Up to `size` bytes from the position: how many, 0 at the end, -1 on failure.
  std::int64_t (*readSome)(NativeFile file, char* buffer, std::size_t size);
  // Bytes at the position, or at `offset`, in one call: how many were taken
  // (some may be), -1 on failure.
  std::int64_t (*writeSome)(NativeFile file, std::string_view bytes);
  std::int64_t (*writeSomeAt)(NativeFile file, std::uint64_t offset, std::string_view bytes);
  bool (*setLength)(NativeFile file, std::uint64_t length);
  // Everything written to `file` on the disk.
  bool (*flush)(NativeFile file);
  // Closes `file`; false where the close reports a failure (a network file
  // system's delayed write), the file closed all the same.
  bool (*close)(NativeFile file);
  bool (*remove)(const NativeString& path);
  // Which file `file` is (volume and file number); empty when unknown.
  std::string (*identity)(NativeFile file);
  // Calls `visit` with the name of each entry of `folder` that starts with
  // `prefix`, folders and links left out where the listing shows them.
  void (*listFiles)(const NativeString& folder, const NativeString& prefix,
                    void (*visit)(const NativeString& name, void* context), void* context);
  // Removes a temporary file that a dead writer left: a regular file only.
  bool (*removeTemporary)(const NativeString& path);
  unsigned long (*processId)();
  unsigned long (*lastError)();
  void (*setLastError)(unsigned long error);
  unsigned long busy;          // a write that must wait for a later one (EAGAIN)
  unsigned long tooLarge;      // over kMaxProfileBytes (EFBIG)
  unsigned long timedOut;      // the writers' lock not had in time (ETIMEDOUT)
  unsigned long wroteNothing;  // a write that took no byte (EIO)
  unsigned long invalidName;   // an empty name, or one with a NUL (EINVAL)
  unsigned long general;       // a failure that the system gave no error for (EIO)
  // The errno that the profile functions promise for a system error.
  int (*errnoOf)(unsigned long error);
};

// This system's operations.
const FileOps& fileOps();

// Keeps the system's error of a failure across the clean-up calls after it.
class KeptError {
 public:
  KeptError() : saved_(fileOps().lastError()) {}
  ~KeptError() { fileOps().setLastError(saved_); }
  KeptError(const KeptError&) = delete;
  KeptError& operator=(const KeptError&) = delete;

 private:
  unsigned long saved_;
};

// The one error of the protocol: a step failed with the system's `error`.
struct WriteFailure {
  unsigned long error;
};
[[noreturn]] void failWith(unsigned long error);
// With the system's last error (a general one where the system gave none).
[[noreturn]] void failWithLastError();

// Locks the writers' byte of `file`, trying without waiting again and again
// until `deadline` (then timedOut). Never the content: a file server makes
// byte-range locks mandatory for its Windows clients, whose reads of locked
// bytes would fail.
bool lockWritersByte(NativeFile file, bool exclusive,
                     std::chrono::steady_clock::time_point deadline);

// The whole of `file` from its start, `sizeHint` the size the system reported.
// A file over kMaxProfileBytes (it may grow while it is read) fails with
// tooLarge, never comes back cut short.
bool readWhole(NativeFile file, std::uint64_t sizeHint, std::string& out);

// Every byte of `bytes`, at the position or at `offset`: a short write goes on
// from where it stopped, and a write that takes nothing fails (wroteNothing)
// instead of looping.
bool writeEvery(NativeFile file, std::string_view bytes);
bool writeEveryAt(NativeFile file, std::uint64_t offset, std::string_view bytes);

// A fresh name for a temporary file, "<stem>.<pid>.<n>.<stamp>" (stem from
// temporaryStem, with its folder).
NativeString temporaryName(const NativeString& stem);

// A new file in the target's folder, under a name that no one else uses,
// removed (and closed) unless it took the target's name.
class TemporaryFile {
 public:
  enum class Made { Yes, Again, No };

  TemporaryFile() = default;
  ~TemporaryFile();
  TemporaryFile(const TemporaryFile&) = delete;
  TemporaryFile& operator=(const TemporaryFile&) = delete;

  // Fresh names from `stem` until `make(name, file)` makes one (Yes): on Again
  // (the name is taken, or the next name should be tried otherwise) the next
  // name, 100 at most; No fails with the system's error.
  template <class Make>
  bool create(const NativeString& stem, Make make) {
    for (int i = 0; i < 100; ++i) {
      NativeString candidate = temporaryName(stem);
      const Made made = make(candidate, file_);
      if (made == Made::Yes) {
        open_ = true;
        path_ = std::move(candidate);
        return true;
      }
      if (made == Made::No) return false;
    }
    return false;
  }
  NativeFile file() const { return file_; }
  const NativeString& path() const { return path_; }
  // The content whole and on the disk, and the file closed, before the file
  // takes the target's name: after a power cut the name holds the old bytes
  // or the new ones, never an empty file. Network file systems may report a
  // failed write only at the flush or the close.
  bool finish(std::string_view content);
  void placed() { path_.clear(); }

 private:
  NativeFile file_{};
  bool open_ = false;
  NativeString path_;
};

// Removes the temporary files of the profile file `name` in `folder` (which
// ends with its separator) that writers which died left behind; `stem` is
// temporaryStem(name). Called only by a writer that holds the lock alone:
// writers make temporary files only under the lock, so each one found then is
// a dead writer's, on whichever host it ran, whatever the clocks say. At most
// once a minute per file (sweepDue); other files and names stay.
void removeDeadWritersFiles(const NativeString& path, const NativeString& folder,
                            const NativeString& stem);

// The locked profile file, for a write in place (in_place.hpp), through this
// system's operations. `identity`, when known already, spares asking.
class WrittenInPlace final : public InPlaceFile {
 public:
  explicit WrittenInPlace(NativeFile file, std::string identity = {})
      : file_(file), identity_(std::move(identity)) {}
  bool writeAt(std::uint64_t offset, std::string_view bytes) override {
    return writeEveryAt(file_, offset, bytes);
  }
  bool cutTo(std::uint64_t size) override { return fileOps().setLength(file_, size); }
  bool flush() override { return fileOps().flush(file_); }
  unsigned long lastError() const override { return fileOps().lastError(); }
  void setLastError(unsigned long error) override { fileOps().setLastError(error); }
  unsigned long busyError() const override { return fileOps().busy; }
  unsigned long tooLargeError() const override { return fileOps().tooLarge; }
  // Asked once per write in place at most: on Windows the volume's serial
  // number costs a round trip under Wine.
  std::string identity() const override {
    return identity_.empty() ? fileOps().identity(file_) : identity_;
  }

 private:
  NativeFile file_;
  std::string identity_;
};

// The steps of one write that differ between the systems: how a name leads to
// the file written, how the writers' locks are taken and the file opened
// under them, how a new file is made, a file replaced, and which file a write
// in place goes to. Each failure throws WriteFailure. One object per write
// (writeProfileValue, tidyProfileFile); open() starts each attempt.
class SystemWrite {
 public:
  enum class Opened { Locked, Missing, Retry };
  enum class Placed { Yes, Exists, Refused };

  virtual ~SystemWrite() = default;
  // The file that the name leads to (links written through, refused where
  // followsLink says so), before any lock.
  virtual void resolve() = 0;
  // What this process's record of old copies calls the target.
  virtual std::string fileKey() const = 0;
  // The writers' locks taken and the file opened under them: Missing where
  // there is no file, Retry where the name no longer leads to the file locked
  // (another writer replaced it meanwhile) or the locks turned out the wrong
  // ones.
  virtual Opened open(std::chrono::steady_clock::time_point deadline) = 0;
  // The writer holds an exclusive writers' lock: on the lock file, or, where
  // there is none, on the profile file.
  virtual bool alone() const = 0;
  virtual const NativeString& path() const = 0;    // the target
  virtual const NativeString& folder() const = 0;  // with its separator, or empty
  virtual NativeString temporaryStem() const = 0;
  // The opened file, its size as the system reports it, and its identity
  // where known without asking.
  virtual NativeFile file() const = 0;
  virtual std::uint64_t size() const = 0;
  virtual std::string identity() const { return {}; }
  // Whether this write may only go in place (the locks held, or a
  // replacement of this file refused a moment ago), before any is tried.
  virtual bool inPlaceOnly() = 0;
  // `content` as a new file where there is none: Exists when another made
  // one meanwhile.
  virtual Placed create(std::string_view content) = 0;
  // `content` in a new file that replaces the old one: Refused where the
  // folder or a reader refuses it, or it would take someone's access away.
  virtual Placed replace(std::string_view content) = 0;
  // The file for a write in place, opened and locked for it: the opened one,
  // or another open of the same name (`reopened`: then read again).
  virtual NativeFile inPlaceFile(std::chrono::steady_clock::time_point deadline,
                                 bool& reopened) = 0;
};

// Writes `value` for `key` in `section` by the protocol (profile_file.hpp)
// through `write`; with no section, only tidies (tidyProfileFile), or with
// `recode` rewrites the file whole (recodeProfileFile). Failed leaves the
// system's error and errno set.
WriteResult runWrite(SystemWrite& write, const NativeString& given,
                     std::optional<std::string_view> section, std::string_view key,
                     std::string_view value, Recode recode = nullptr);
// runWrite of several entries of `section` in one write (writeProfileValues);
// on Failed, `failure` (when given) names the step and the file.
WriteResult runWriteEntries(SystemWrite& write, const NativeString& given,
                            std::optional<std::string_view> section,
                            std::span<const ProfileEntry> entries, Recode recode,
                            ProfileWriteError* failure);

}  // namespace quorvel
