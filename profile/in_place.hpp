#pragma once
// Writing a profile file in place, for a file that a writer may change but not
// replace (profile_file.hpp says when), so that a reader that takes no lock
// never finds an answer that neither the old file nor the new one gives, even
// while a call writes: file systems such as ext4, tmpfs and cifs do not order
// a read against a write, and a reader can read the start of one version and
// the rest of the other within the bytes of one call, or overtake the writer.
// Readers read a file from its start to its end, some only as far as its
// length when they started (the Windows profile functions do).
//
// Every line that the protocol leaves is one that the common INI readers
// accept, outside the moment of one write call: header lines end with their
// ']' and name a section (none "" for readers that take the name up to the
// last ']'); the protocol's own sections have names that no caller reads,
// unique where two could stand at once; what tells the protocol's lines from
// people's stands in comment lines (';' first). The readers kept in mind: the
// Windows rules (first section wins, the name ends at the first ']'),
// last-wins readers (PHP), strict readers that refuse duplicate or empty
// names and lines of no kind (Python's configparser), and readers that take a
// header only where the trimmed line ends with ']' (Free Pascal's and
// Delphi's TIniFile, most hand-written readers).
//
// Words used below:
// - mark: ";~" and 12 hex digits, new for every copy ever written, on a
//   comment line right after the copy's header (its mark line), with the
//   copy's stamp after it: the host's steady clock (8 hex digits name the
//   clock, '.', 12 its milliseconds). A mark that two sections carry (a file
//   put together from copied lines) tells neither: both are known by their
//   places, as people's sections are; each fence's room is its own, whatever
//   digits another fence carries.
// - fence: "[]", 'r' (or 'y', young), 12 hex digits and "]": a section that
//   the Windows rules and PHP file under "", others under "]r" and the
//   digits, a name no caller reads, unique. Room: the blank lines after a
//   fence's line, up to the next line with text. Copies are written there.
// - young room: room just added at the end, its fence's 'y'; no copy goes
//   there until a grace later, when the 'y' becomes 'r'.
// - hidden copy: a whole section after the first section of its name, which
//   wins: first-wins readers take none of its values. A moved section's copy
//   is hidden while it is written, and its old copy while it waits to retire.
// - retired copy: a section whose header became "[]" and the rest of its
//   name (its name's first byte turned to ']'): no caller's name. An old copy
//   retires with one byte, and stays whole for kRetiredCopyGrace before it is
//   blanked into room.
//
// The rules:
//
// - A change of one byte (a weight's last digit) is that byte.
// - Otherwise the section moves: an edited copy goes into room, then single
//   bytes make it the section. The section B moving, its value 7 becoming 12,
//   into room after it. Each column is the whole file at one moment, one line
//   per row; every line ends with CR LF, "m2" stands for ";~" and 12 hex
//   digits, "s" for a stamp, "r1".."r4" for a fence's 'r' and 12 digits, "_"
//   for a run of blanks. Each column after the first is one write call:
//
//     before    the copy  fence '['  copy '['  its name   old retires  a grace later
//     [A]       [A]       [A]        [A]       [A]        [A]          [A]
//     k=1       k=1       k=1        k=1       k=1        k=1          k=1
//     [B]       [B]       [B]        [B]       [B]        []]          []r4]
//     k=7       k=7       k=7        k=7       k=7        k=7          _
//     []r1]     []r1]     []r1]      []r1]     []r1]      []r1]        []r1]
//     _         ;]]       ;]]        []]       [B]        [B]          [B]
//     _         ;m2 s     ;m2 s      ;m2 s     ;m2 s      ;m2 s        ;m2 s
//     _         k=12      k=12       k=12      k=12       k=12         k=12
//     _         ;]r3]     []r3]      []r3]     []r3]      []r3]        []r3]
//     _         _         _          _         _          _            _
//
//   Before, B reads 7. The copy goes into the room from the start of a line,
//   its header's '[' and its name's first byte held back (";]]", a comment:
//   its lines are the room's, under the fence), and leaves a fence for the
//   rest of the room, held back the same way, whose '[' comes next. Its '['
//   makes it a retired copy, its name a second [B], hidden by the first: B
//   still reads 7 for first-wins readers, 12 for last-wins ones. The one byte
//   that turns the old header into "[]]" retires the old copy: B reads 12 for
//   every reader, at once and whole. A grace later the old copy is blanked:
//   its entries first, under its retired header, then its header becomes a
//   fence of its own ("[]r4]" and blank lines), or, where it is too short for
//   one, blanks ("[]" last).
//
//   A copy after the section's first one is hidden by it (the first section
//   of a name wins), and the one byte that retires the old copy makes the new
//   one the section; a marked section whose room for many copies lies before
//   it moves back there, its copy the section once its byte turns, the old
//   copy hidden until it retires (last-wins readers read the old value until
//   then). A section without a mark (people's, or a replacement's) always
//   moves after itself, so that it is never left hidden.
// - Room is the blank lines after a fence's line. A reader that reads there
//   has read the fence first, so whatever it reads there, at any moment of a
//   write, belongs to the fence's section, which no caller reads, and no
//   line of a copy ever joins the fence's own line. A copy in room leaves a
//   fence after it, ending its own line, for the rest; rooms one after the
//   other become one. A section moves back towards the start into room that
//   holds kCopiesToMoveBack copies of it, and its next copies move on within
//   that room: so the file stops growing.
// - Room is added at the end when the room there runs low, young: no copy
//   takes it until a grace later (a later write turns the 'y' into an 'r'),
//   when every reader reading has taken a length past it. Every other room
//   lies within the length that every reader took, and a copy never goes
//   past the end; nor is the end ever cut, since no writer could tell room
//   cut and added again from room that was always there. A write that finds
//   no room waits for it: it fails with busyError, and one a grace later
//   lands; the room added then holds as much as the old copies still waiting
//   to be blanked, so that writes wait only while a file first gains room.
//   Young room is known by its digits, so a writer's room ages whatever the
//   file's owner does meanwhile: a write in place lands within a grace and a
//   tick of its first try, at most two where a second section of its name is
//   in the way.
// - Near kMaxProfileBytes the room added is what still fits; a write that
//   finds no room, where none can be added and no old copy is waiting to give
//   its room, fails with tooLargeError. The file is never rewritten whole.
// - A reader that read a copy's header before its byte turned may still be
//   reading its entries: an old copy stays whole for kRetiredCopyGrace
//   (hidden, then retired, then as long again retired), and a later write, or
//   tidyInPlace at a later tick, blanks it into room. Its grace runs from its
//   stamp, which the writer moves a second ahead of its clock before the
//   call that ends the copy's time as the section: any writer on the same
//   host (a one-shot one too) tidies it once that is past, whoever left it;
//   another host's stamp is never compared with this host's clock, and a
//   copy without a stamp of this clock waits a grace from when this process
//   first found it. A second section of a name, which first-wins readers do
//   not read, is taken for a hidden old copy from the moment it is found. A
//   write that would expose a hidden copy waits too, two graces at most. A
//   process that has not looked at a file for two graces forgets what it
//   knew of it, and its next write looks at the whole file again.
// - The section named "" cannot move (its retired form is itself): its whole
//   new content goes in one call, and a reader reading during that call can
//   find a mixture.
// - Files that earlier versions wrote in place (a mark after the ']' of a
//   header, room after "[]", a blank and a mark) are read by the same rules,
//   and turned into these forms as a write meets them: a fence of the old
//   form becomes one of the new (as long), and the mark after a section's or
//   a retired copy's ']' becomes blanks.
//
// A failure before a byte of the copy could be a header gives back its room;
// after that, the old copy is the section again and the copy goes the way of
// old copies. A failed flush does the same and fails, unless that too fails:
// readers then see the new value, and the write counts as done.
//
// A writer that replaces the file writes it tidy (tidyForReplacement): no
// room, no retired copy, no marked second section, no mark line; young room
// only while a writer in place may still wait for it. The size of a file
// written in place is bounded by the copies in flight: each workstation's
// section, the copies of the last two graces, and room for kCopiesToMoveBack
// copies of each.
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
  // The error of a write that would make the file too large (EFBIG).
  virtual unsigned long tooLargeError() const = 0;
  // Which file this is (its inode, its file index): another after a
  // replacement. What a process knows of a file's unmarked copies holds only
  // in the file it learnt it in.
  virtual std::string identity() const { return {}; }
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

// Whether this process knows old copies in `fileKey` whose time is up, so
// that tidyInPlace would change something. No file access.
bool inPlaceTidyDue(std::string_view fileKey, std::chrono::steady_clock::time_point now);
// The same for any file: what a tick asks before it touches a file.
bool inPlaceTidyDueAnywhere(std::chrono::steady_clock::time_point now);
// Whether this process knows old copies in any file that are still to be
// tidied, due or not: what a one-shot writer waits for before it ends, so
// that a grace after its write each name has one section.
bool inPlaceTidyPendingAnywhere(std::chrono::steady_clock::time_point now);

// Retires the hidden copies and blanks the retired ones of `file` (bytes
// `old`) that are due: what a long-lived writer does at a later tick, with
// no new value, so that a grace after its last change each name has one
// section. Unchanged when nothing was due.
WriteResult tidyInPlace(InPlaceFile& file, std::string_view old, std::string_view fileKey,
                        std::chrono::steady_clock::time_point now);

// `content`, the file as a replacement would write it, without what the
// protocol left: room, retired copies, marked second sections of a name (the
// new file has no reader yet, so none can be reading them) and the blank
// lines that copies left after them. Young room stays until this process has
// known it for two graces: a writer in place waits for it. Everything else
// stays byte for byte, a section that people named "" too.
std::string tidyForReplacement(std::string_view content, std::string_view fileKey,
                               std::chrono::steady_clock::time_point now);

// The calls of the in-place rules that reach the system, behind one table so
// that a test can replace them: `now` is the clock that profile file access
// passes to writeInPlace (the steady clock; a test moves it on to let a grace
// pass at once). inPlaceCalls() is the table in use; realInPlaceCalls() the
// system's.
struct InPlaceCalls {
  std::chrono::steady_clock::time_point (*now)();  // std::chrono::steady_clock::now
  // A name of this host's steady clock (steadyClockTag): the same in every
  // process that shares it, another for another host or boot.
  std::uint32_t (*clockTag)();
};
// Defined by each system's file layer: clockTagOf the host's name and what
// tells this boot from others.
std::uint32_t steadyClockTag();
std::uint32_t clockTagOf(std::string_view hostAndBoot);
const InPlaceCalls& realInPlaceCalls();
InPlaceCalls& inPlaceCalls();

// `n` bytes that every reader skips: spaces, ending with CR LF where there is
// room.
std::string profileBlanks(std::size_t n);

}  // namespace quorvel
