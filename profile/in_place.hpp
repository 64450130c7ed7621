#pragma once
// Writing a profile file in place, for a file that a writer may change but not
// replace (profile_file.hpp says when), so that a reader that takes no lock
// never sees a value that no writer wrote, even while a call writes: file
// systems such as ext4, tmpfs and cifs do not order a read against a write,
// and a reader can see the start of one version and the rest of the other
// within the bytes of one call. Readers read a file from its start to its end,
// so every call leaves a file in which each position read later shows a state
// at least as new as the positions read before it, and the value changes with
// one byte:
//
// - A change of one byte (a weight's last digit) is that byte.
// - Otherwise the section moves: the writer writes an edited copy of the
//   section where there is room, first as a retired copy (its header's first
//   name byte is ']', a section named "" that no caller reads), then turns the
//   header's byte back. A copy after the section's first one is then hidden by
//   it (the first section of a name wins), and the one-byte change that retires
//   the old copy makes the new one the section; a copy before the first one is
//   the section once its byte turns. Room is a run of blank lines that no entry
//   follows before the next header, else the end of the file.
// - The old copy stays whole for kRetiredCopyGrace, so that a reader that read
//   its header before the change still finds its entries; a later write blanks
//   it (spaces ending with CR LF, which readers skip), and its room serves the
//   next copies, so the file does not grow with the writes. Blank lines left at
//   the end of the file are cut off.
// - Where no copy can go (the section named "", a second section of the same
//   name after the first with no room between) the whole new content goes in
//   one call, as before: a reader reading during that call can see a mixture.
//
// A failure before the change puts every changed byte back; after it, a failed
// flush turns the change back and fails, unless that too fails: readers then
// see the new value, and the write counts as done.
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "profile/ini.hpp"

namespace quorvel {

// The calls that an in-place write makes on one open, locked profile file:
// one implementation per system. Each call does all of its work or fails and
// leaves the system's error (errno, GetLastError) for lastError.
class InPlaceFile {
 public:
  virtual ~InPlaceFile() = default;
  virtual bool writeAt(std::uint64_t offset, std::string_view bytes) = 0;
  virtual bool cutTo(std::uint64_t size) = 0;
  virtual bool flush() = 0;
  virtual unsigned long lastError() const = 0;
  virtual void setLastError(unsigned long error) = 0;
  // The error of a write that must wait for a later one (EAGAIN).
  virtual unsigned long busyError() const = 0;
};

// How long a moved section's old copy stays whole: far longer than any reader
// takes to read a profile file, short enough that the room comes back soon.
constexpr std::chrono::seconds kRetiredCopyGrace{2};

// Writes `value` for `key` in `section` into `file`, whose bytes are `old`,
// by the rules above. The arguments have passed whyRefused, and the write
// changes the file (editProfile gives a content). `fileKey` names the file
// for this process's record of the old copies it has seen; `now` is the time
// of the write on a clock that does not jump. Failed leaves a file that every
// reader parses with the old value, and the system's error in the file's
// lastError.
WriteResult writeInPlace(InPlaceFile& file, std::string_view old, std::string_view section,
                         std::string_view key, std::string_view value, std::string_view fileKey,
                         std::chrono::steady_clock::time_point now);

// `n` bytes that every reader skips: spaces, ending with CR LF where there is
// room.
std::string profileBlanks(std::size_t n);

}  // namespace quorvel
