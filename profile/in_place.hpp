#pragma once
// Writing a profile file in place, for a file that a writer may change but not
// replace (profile_file.hpp says when), so that a reader that takes no lock
// never finds an answer that neither the old file nor the new one gives, even
// while a call writes: file systems such as ext4, tmpfs and cifs do not order
// a read against a write, and a reader can read the start of one version and
// the rest of the other within the bytes of one call, or overtake the writer.
// Readers read a file from its start to its end, so:
//
// - A change of one byte (a weight's last digit) is that byte.
// - Otherwise the section moves. The writer writes an edited copy of the
//   section where no reader takes it for a section: retired ("[]" and the
//   rest of the name: a section named "", which no caller reads), and in room
//   without its '[' too. Then the '[' and the name's first byte turn, one call
//   each. A copy after the section's first one is hidden by it (the first
//   section of a name wins), and the one byte that retires the old copy makes
//   the new one the section; a copy before the first one is the section once
//   its byte turns, and the old copy stays hidden.
// - Room is what a blanked old copy leaves: a line "[]" and blank lines after
//   it, up to the next line with text. A reader that reads there has read that
//   line first, so whatever it reads there, at any moment of a write, belongs
//   to the section named "". A copy in room is followed by "[]" where room is
//   left after it; rooms one after the other become one; room at the end of
//   the file is cut off. Where there is no room after the section, the copy
//   goes at the end, unless room before the section holds kCopiesToMoveBack
//   copies of it: so the file stops growing.
// - A reader that read a copy's header before its byte turned may still be
//   reading its entries: an old copy stays whole for kRetiredCopyGrace (hidden,
//   then retired, then as long again retired), and a later write blanks it
//   but for its "[]". A second section of a name, which no reader reads, is
//   taken for a hidden old copy from the moment it is found (another process
//   may have left it). A write that would expose a hidden copy waits: it fails
//   with busyError, and a later one lands, two graces later at most.
// - A reader that takes the file's length first and reads no further (the
//   Windows profile functions do) cannot see a copy written past that length:
//   a copy at the end is flushed before the old one retires, which gives such
//   a reader the time of a flush to finish its read. One that takes longer
//   between the two can miss the section for that read.
// - The section named "" cannot move (its retired form is itself): its whole
//   new content goes in one call, and a reader reading during that call can
//   find a mixture.
//
// A failure before a byte of the copy could be a header gives back its room;
// after that, the old copy is the section again and the copy goes the way of
// old copies. A failed flush does the same and fails, unless that too fails:
// readers then see the new value, and the write counts as done.
#include <chrono>
#include <cstddef>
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

// A section moves back towards the start of the file only into room that
// holds this many copies of it: its next copies take that room one after the
// other while its old copy further on stays hidden.
constexpr std::size_t kCopiesToMoveBack = 16;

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
