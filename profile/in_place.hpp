#pragma once
// Writing a profile file in place, for a file that a writer may change but not
// replace (profile_file.hpp says when), so that a reader that takes no lock
// never finds an answer that neither the old file nor the new one gives, even
// while a call writes: file systems such as ext4, tmpfs and cifs do not order
// a read against a write, and a reader can read the start of one version and
// the rest of the other within the bytes of one call, or overtake the writer.
// Readers read a file from its start to its end, some only as far as its
// length when they started (the Windows profile functions do), so:
//
// - A change of one byte (a weight's last digit) is that byte.
// - Otherwise the section moves. The writer writes an edited copy of the
//   section into room, retired ("[]" and the rest of the name: a section
//   named "", which no caller reads) and without its '[': no reader takes it
//   for a section. Then the '[' and the name's first byte turn, one call
//   each. A copy after the section's first one is hidden by it (the first
//   section of a name wins), and the one byte that retires the old copy makes
//   the new one the section; a copy before the first one is the section once
//   its byte turns, and the old copy stays hidden.
// - Room is what a blanked old copy leaves: a line "[]" and blank lines after
//   it, up to the next line with text. A reader that reads there has read that
//   line first, so whatever it reads there, at any moment of a write, belongs
//   to the section named "". A copy in room is followed by "[]" where room is
//   left after it; rooms one after the other become one. A section moves back
//   towards the start into room that holds kCopiesToMoveBack copies of it,
//   and its next copies move on within that room: so the file stops growing.
// - Room is added at the end when the room there runs low, "[]" and a tab on
//   its first line: young room, which no copy takes until a grace later
//   (a later write turns the tab into a space), when every reader reading
//   has taken a length past it. Every other room lies within the length that
//   every reader took, and a copy never goes past the end; nor is the end
//   ever cut, since no writer could tell room cut and added again from room
//   that was always there. A write that finds no room waits for it: it
//   fails with busyError, and one a grace later lands; the room added then
//   holds as much as the old copies still waiting to be blanked, so that
//   writes wait only while a file first gains room.
// - A reader that read a copy's header before its byte turned may still be
//   reading its entries: an old copy stays whole for kRetiredCopyGrace (hidden,
//   then retired, then as long again retired), and a later write blanks it
//   but for its "[]". A second section of a name, which no reader reads, is
//   taken for a hidden old copy from the moment it is found (another process
//   may have left it). A write that would expose a hidden copy waits too, two
//   graces at most.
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

// How long a moved section's old copy stays whole, and room added at the end
// stays young: far longer than any reader takes to read a profile file,
// short enough that the room comes back soon.
constexpr std::chrono::seconds kRetiredCopyGrace{2};

// A section moves back towards the start of the file only into room that
// holds this many copies of it: its next copies take that room one after the
// other while its old copy further on stays hidden. Room added at the end
// holds as many, and more is added when less than half of that is left.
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

// The clock that profile file access passes to writeInPlace: the steady
// clock, which a test may replace to let a grace pass at once.
using InPlaceClock = std::chrono::steady_clock::time_point (*)();
InPlaceClock& inPlaceClock();

// `n` bytes that every reader skips: spaces, ending with CR LF where there is
// room.
std::string profileBlanks(std::size_t n);

}  // namespace quorvel
