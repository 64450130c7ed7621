#include "profile/in_place.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_set>
#include <vector>

#include "profile/ini_format.hpp"
#include "profile/ini_lines.hpp"
#include "profile/profile_file.hpp"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using ini::Kind;
using ini::Line;
using ini::LineReader;
using ini::parse;

// The mark after the ']' of each header line that this protocol writes: ";~"
// and 12 hex digits, different for every line ever written, so that no copy
// or room can be taken for an earlier one, and what the protocol wrote is told
// from what people wrote. Readers ignore text after ']' (a last-wins reader
// such as PHP's takes the ';' for a comment).
constexpr std::string_view kMarkLead = ";~";
constexpr std::size_t kMarkSize = kMarkLead.size() + 12;

std::string newMark() {
  // Drawn afresh for each mark, so that processes that share a past (a fork)
  // still draw apart; the counter keeps one process's marks apart.
  static std::atomic<std::uint64_t> counter{0};
  std::random_device device;
  std::uint64_t z = (std::uint64_t{device()} << 32) ^ device();
  z += 0x9E3779B97F4A7C15u * ++counter;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  std::string mark(kMarkLead);
  for (int shift = 44; shift >= 0; shift -= 4) mark += "0123456789abcdef"[(z >> shift) & 0xFu];
  return mark;
}

// The mark that ends the trimmed header line `line`, after its first ']'.
std::string_view markOf(std::string_view line) {
  line = trimProfileBlanks(line);
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos || line.size() - close - 1 < kMarkSize) return {};
  const std::string_view mark = line.substr(line.size() - kMarkSize);
  if (!mark.starts_with(kMarkLead)) return {};
  for (const char c : mark.substr(kMarkLead.size()))
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return {};
  return mark;
}

struct Section {
  std::size_t begin;    // start of the header line
  std::size_t bracket;  // the header's '['
  std::size_t end;      // past the line end of its last entry (or other text), else of the header
  std::string_view name;
  bool retired;  // "[]" and the rest of a name up to a ']': a copy that a write moved away from
  bool fence;    // the line "[]", a blank and a mark, that begins room
  std::string_view mark;
};

// Free room: the blanks after the mark of a fence ("[]", a blank, a mark) and
// the blank lines after it, up to the first line that is not blank. Any
// reader that reads there has read the fence first, and so files whatever it
// reads there under the section named "", whatever moment of a write it
// sees; a section written there takes no entry from another.
struct Room {
  std::size_t fence;  // the '[' of the "[]"
  std::size_t begin;  // just past the mark
  std::size_t end;
  bool young;  // "[]" and a tab: added at the end a moment ago
  std::string_view mark;
};

// Room added at the end serves only once every reader has taken a length
// past it: a reader that takes the file's length first reads no further, and
// would not see a copy there. Until then a tab follows its "[]"; a space
// takes the tab's place a grace later. All other room lies within the length
// that every reader took: it was added so, or was a copy's.
constexpr char kYoung = '\t';
constexpr char kRipe = ' ';

std::string fenceLine(char age, const std::string& mark) {
  return std::string("[]") + age + mark;
}

struct Layout {
  std::vector<Section> sections;
  std::vector<Room> rooms;
};

Layout scan(std::string_view bytes) {
  Layout layout;
  std::optional<Room> room;  // of the last section, while it may still be room
  bool growing = false;      // blank lines still extend it
  const auto close = [&] {
    if (room) layout.rooms.push_back(*room);
    room.reset();
  };
  LineReader lines(bytes);
  Line line{};
  while (lines.next(line)) {
    const std::string_view text = lines.text(line);
    if (trimProfileBlanks(text).empty()) {
      if (room && growing) room->end = line.next;
      continue;
    }
    growing = false;
    const ini::Parsed p = parse(text);
    if (p.kind == Kind::Header) {
      close();
      const std::size_t bracket = line.begin + text.find('[');
      const std::string_view rest = bytes.substr(bracket, line.end - bracket);
      const std::string_view mark = markOf(rest);
      const bool twoBrackets = rest.starts_with("[]") && rest.size() > 2;
      const bool blankAfter = twoBrackets && (rest[2] == kYoung || rest[2] == kRipe);
      const bool retired =
          twoBrackets && !blankAfter && rest.find(']', 2) != std::string_view::npos;
      const bool fence =
          blankAfter && !mark.empty() && trimProfileBlanks(rest).size() == 3 + kMarkSize;
      layout.sections.push_back({line.begin, bracket, line.next, p.name, retired, fence, mark});
      if (fence) {
        room = Room{bracket, bracket + 3 + kMarkSize, line.next, rest[2] == kYoung, mark};
        growing = true;
      }
    } else if (p.kind == Kind::Entry || p.kind == Kind::Other) {
      room.reset();
      if (!layout.sections.empty()) layout.sections.back().end = line.next;
    }
  }
  close();
  return layout;
}

// One write call, and the image of the file that the writer keeps in step.
class Writer {
 public:
  Writer(InPlaceFile& file, std::string_view old) : file_(file), image_(old) {}

  bool put(std::size_t at, std::string_view bytes) {
    if (!file_.writeAt(at, bytes)) return false;
    if (image_.size() < at + bytes.size()) image_.resize(at + bytes.size(), ' ');
    image_.replace(at, bytes.size(), bytes);
    return true;
  }
  // Only ever shorter: asked for the end where it is, Wine writes a zero byte
  // there for a moment, which readers see.
  bool cut(std::size_t size) {
    if (size >= image_.size()) return true;
    if (!file_.cutTo(size)) return false;
    image_.resize(size);
    return true;
  }
  // A retired copy blanked but for its "[]", which keeps whatever a reader
  // reads after it, during this write or any later one, filed under "": room,
  // behind a mark of its own where the copy is long enough for one. Its only
  // line end is its last byte, so that no reader meets a line of the copy's
  // text that starts anew.
  // A copy too short for a mark is blanked whole, its "[]" last and its '['
  // after its ']': a reader then reads "[]", "[ " or nothing there, never a
  // line of another kind, and the blank lines join the room before it, if any.
  bool blank(const Section& copy) {
    const std::size_t n = copy.end - copy.bracket - 2;
    std::string room = profileBlanks(n);
    if (n < 1 + kMarkSize + 2)
      return put(copy.bracket + 2, room) && put(copy.bracket + 1, " ") && put(copy.bracket, " ");
    room.replace(0, 1 + kMarkSize, kRipe + newMark());
    return put(copy.bracket + 2, room);
  }
  bool flush() { return file_.flush(); }
  // Keeps the system's error of the failed call over the calls that undo it.
  template <class Undo>
  WriteResult failed(Undo undo) {
    const unsigned long error = file_.lastError();
    undo();
    file_.setLastError(error);
    return WriteResult::Failed;
  }
  // After a failure once readers may see the new value: the old one back and
  // a failure, or, where even that fails, a write that counts as done.
  template <class Undo>
  WriteResult revert(Undo undo) {
    const unsigned long error = file_.lastError();
    if (!undo()) return WriteResult::Written;
    file_.setLastError(error);
    return WriteResult::Failed;
  }
  const std::string& image() const { return image_; }

 private:
  InPlaceFile& file_;
  std::string image_;
};

// An old copy that a write left behind or that this process found in the
// file, or young room: when it was first known, so that it is blanked (or
// serves) only once no reader can still be reading it as the section (or has
// a length short of it). Marked ones are found by their mark wherever they
// have moved to (a replacement shifts offsets); unmarked ones (a section that
// people or a replacement wrote, moved away from) by their place and bytes,
// in the same file only.
struct OldCopy {
  std::string mark;
  std::size_t at;
  std::size_t size;
  std::uint64_t hash;  // of its bytes, for an unmarked one
  bool hidden;         // a whole section that a copy before it hides, not yet retired
  Clock::time_point since;
  bool youngRoom = false;  // no copy: the fence of room added at the end
};

// What this process knows of one file.
struct FileRecord {
  std::string identity;  // InPlaceFile::identity of the file it was learnt in
  Clock::time_point lastLook{};
  std::vector<OldCopy> known;
};

std::uint64_t hashOf(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037u;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return h;
}

OldCopy oldCopy(std::string_view image, const Section& s, bool hidden, Clock::time_point since) {
  return {std::string(s.mark),
          s.begin,
          s.end - s.begin,
          hashOf(image.substr(s.begin, s.end - s.begin)),
          hidden,
          since};
}

OldCopy youngRoom(std::string_view mark, Clock::time_point since) {
  OldCopy room{std::string(mark), 0, 0, 0, false, since};
  room.youngRoom = true;
  return room;
}

// Copies are never forgotten while there is room to note them: one noted
// anew starts its time again. A file holds fewer copies than this, unless
// it is no hand-off file.
constexpr std::size_t kMostOldCopies = 65536;

// A process that has not looked at a file for this long forgets what it knew
// of it, and learns it anew from the file. Longer than a grace, so that a
// writer that looks only when something of it is due (the capture's ticks)
// keeps what it knows.
constexpr Clock::duration kForgetAfter = 2 * kRetiredCopyGrace;

FileMemory<std::string, FileRecord>& memory() {
  static FileMemory<std::string, FileRecord> files;
  return files;
}

// The record of `fileKey` as of `now`, in the file `identity`: emptied after
// a long look away; in another file (a replacement), only what is marked stays.
template <class Use>
auto withRecord(std::string_view fileKey, const std::string& identity, Clock::time_point now,
                Use use) {
  return memory().with(std::string(fileKey), [&](FileRecord& r) {
    if (now - r.lastLook > kForgetAfter) r.known.clear();
    if (r.identity != identity) {
      std::erase_if(r.known, [](const OldCopy& c) { return c.mark.empty(); });
      r.identity = identity;
    }
    return use(r);
  });
}

const Section* firstNamed(const Layout& layout, std::string_view name) {
  for (const Section& s : layout.sections)
    if (!s.retired && !s.fence && sameProfileName(s.name, name)) return &s;
  return nullptr;
}

// Where a known copy is now, if it is still there.
const Section* locate(const Layout& layout, std::string_view image, const OldCopy& c) {
  for (const Section& s : layout.sections) {
    if (s.fence) continue;
    if (!c.mark.empty() ? s.mark == c.mark
                        : s.begin == c.at && s.end - s.begin == c.size &&
                              hashOf(image.substr(s.begin, c.size)) == c.hash)
      return &s;
  }
  return nullptr;
}

const Room* locateRoom(const Layout& layout, std::string_view mark) {
  for (const Room& r : layout.rooms)
    if (r.mark == mark) return &r;
  return nullptr;
}

bool isKnown(const std::vector<OldCopy>& known, const Section& s) {
  return std::any_of(known.begin(), known.end(), [&](const OldCopy& c) {
    return !c.youngRoom && (!c.mark.empty() ? c.mark == s.mark : c.at == s.begin);
  });
}

// Retires the hidden copies and blanks the retired ones whose time is up;
// ages young room; notes the copies found for the first time; makes rooms one
// after the other one. False when a call failed. `layout` is the file's as it
// is left.
bool tidy(Writer& w, std::vector<OldCopy>& known, Clock::time_point now, Layout& layout) {
  layout = scan(w.image());
  bool changed = false;
  std::vector<OldCopy> kept;
  for (OldCopy& c : known) {
    if (c.youngRoom) {
      const Room* room = locateRoom(layout, c.mark);
      if (room == nullptr || !room->young) continue;
      if (now - c.since < kRetiredCopyGrace) {
        kept.push_back(c);
        continue;
      }
      if (!w.put(room->fence + 2, std::string_view(&kRipe, 1))) return false;
      changed = true;
      continue;
    }
    const Section* copy = locate(layout, w.image(), c);
    if (copy == nullptr) continue;
    c.at = copy->begin;
    if (now - c.since < kRetiredCopyGrace) {
      kept.push_back(c);
      continue;
    }
    if (c.hidden && !copy->retired && firstNamed(layout, copy->name) != copy) {
      // A reader that read the header before this byte turns may still read
      // on: the rest waits for its own time.
      if (!w.put(copy->bracket + 1, "]")) return false;
      OldCopy retired = c;
      retired.hidden = false;
      retired.since = now;
      retired.hash = hashOf(w.image().substr(c.at, c.size));
      kept.push_back(retired);
      changed = true;
      continue;
    }
    if (copy->retired) {
      if (!w.blank(*copy)) return false;
      changed = true;
    }
  }
  known = std::move(kept);
  if (changed) layout = scan(w.image());

  // Copies that other writers left, or that this one left before it started
  // again, are known from now on: retired ones, and second sections of a
  // name, which no reader reads but which may be hidden copies that a reader
  // still reads as the section. So is young room, which ages a grace after.
  std::unordered_set<std::string> names;
  for (const Section& s : layout.sections) {
    if (s.fence) continue;
    const bool second =
        !s.retired && !s.name.empty() && !names.insert(foldedProfileName(s.name)).second;
    if ((s.retired || second) && !isKnown(known, s) && known.size() < kMostOldCopies)
      known.push_back(oldCopy(w.image(), s, second, now));
  }
  for (const Room& room : layout.rooms) {
    const bool noted = std::any_of(known.begin(), known.end(), [&](const OldCopy& c) {
      return c.youngRoom && c.mark == room.mark;
    });
    if (room.young && !noted && known.size() < kMostOldCopies)
      known.push_back(youngRoom(room.mark, now));
  }

  // Rooms one after the other become one: the fence of the first covers the
  // blanks that take the place of the others'.
  changed = false;
  for (std::size_t r = 1; r < layout.rooms.size(); ++r) {
    const Room& room = layout.rooms[r];
    const std::size_t lineBegin = w.image().find_last_of("\r\n", room.fence) + 1;
    if (layout.rooms[r - 1].end != lineBegin || room.young || layout.rooms[r - 1].young) continue;
    // The mark first, then the "[]": a reader that reads an old '[' reads
    // only blanks after it, a section named "".
    if (!w.put(room.fence + 2, std::string(room.begin - room.fence - 2, ' ')) ||
        !w.put(room.fence, "  "))
      return false;
    changed = true;
  }
  if (changed) layout = scan(w.image());
  return true;
}

// Where the edited section goes: into room, within the length of the file
// that every reader took. It is written retired ("[]" and the rest of its
// name) and without its '[', so that no line of it is a header until the copy
// is whole: nothing of it is ever part of a header that a reader could take
// for a section. Then the '[' and the name's first byte turn, one call each.
struct Shadow {
  std::size_t at;      // where `text` goes
  std::string text;    // the copy, with what goes before and after it in room
  std::size_t copyAt;  // the copy's own bytes, its header line first
  std::size_t copyEnd;
  std::size_t header;  // its '['
  char live;           // the name's first byte
  const Section* old;  // the section's first copy, if any
  bool before;         // the copy goes before it: its own byte makes the change
  std::string young;   // young room to add at the end first, if any
  std::string youngMark;
  std::string mark;   // the copy's
  std::size_t trail;  // the '[' of the fence after the copy, or npos
};

enum class Placing { Move, Wait, Whole, TooLarge };

// The longest line of room added at the end, for readers that read lines
// into a buffer of 80 bytes.
constexpr std::size_t kBlankLine = 78;

// The most room added at the end at once.
constexpr std::size_t kMostYoungRoom = 64 * 1024;

// The header line `line` (its line end aside) with the mark `mark` in place
// of any mark it had. A header without its ']' ("[A": the name runs to the end
// of the line) gains one, so that the mark stays out of the name.
std::string markedHeader(std::string_view line, const std::string& mark) {
  std::string_view kept = line;
  if (const std::string_view old = markOf(line); !old.empty())
    kept = line.substr(0, line.rfind(old));
  while (!kept.empty() && (kept.back() == ' ' || kept.back() == '\t')) kept.remove_suffix(1);
  std::string header(kept);
  if (header.find(']') == std::string::npos) header += ']';
  return header + " " + mark;
}

// The edited copy of the section (a new one where the file has none), its
// header marked with s.mark, into s.text; the offset of its '[' within it.
// Nothing where the edit leaves no content: the section then goes whole.
std::optional<std::size_t> editedCopy(std::string_view bytes, const Section* first,
                                      std::string_view section, std::string_view key,
                                      std::string_view value, Shadow& s) {
  if (first == nullptr) {
    s.text.append("[").append(section).append("] ").append(s.mark).append("\r\n");
    s.text.append(key).append("=").append(value).append("\r\n");
    return 0;
  }
  std::string copy(bytes.substr(first->begin, first->end - first->begin));
  if (copy.back() != '\r' && copy.back() != '\n') copy += "\r\n";
  auto edited = editProfile(copy, section, key, value);
  if (!edited) return std::nullopt;
  const std::size_t lineEnd = edited->find_first_of("\r\n");
  s.text =
      markedHeader(std::string_view(*edited).substr(0, lineEnd), s.mark) + edited->substr(lineEnd);
  return first->bracket - first->begin;
}

// A copy in room takes a line end before it, and leaves a fence after it for
// the rest: the bytes one copy of s.text takes.
constexpr std::size_t kTrailSize = 3 + kMarkSize;
std::size_t footprintOf(const Shadow& s) {
  return 2 + s.text.size() + kTrailSize;
}

// The room the copy goes into, or none. Room before the section's first copy
// that holds many copies of it, so that the section keeps to the start of the
// file and the room at the end stays free: its old copy stays hidden for a
// while, and its next copies move on within that room. Else room after the
// first copy, which then retires at once. Room for one copy before it serves
// a section that must wait anyway for a second section of its name further
// on. A new section goes into room for many copies, else into any. A section
// without a mark (one that people or a replacement wrote) moves after itself,
// so that it retires at once: it is then known by its form, never left hidden.
// Young room serves no copy yet: see kYoung.
const Room* chooseRoom(std::string_view bytes, const Layout& layout, const Section* first,
                       std::string_view section, std::size_t footprint) {
  // A section of the name after the first one, before `at`, would be the
  // section once the first one retires.
  const auto blocked = [&](std::size_t at) {
    if (first == nullptr) return false;
    for (const Section& x : layout.sections)
      if (&x != first && !x.retired && !x.fence && x.begin > first->begin && x.begin < at &&
          sameProfileName(x.name, section))
        return true;
    return false;
  };
  const auto fits = [&](const Room& room, std::size_t copies) {
    return !room.young && room.end - room.begin >= copies * footprint;
  };
  const auto before = [&](const Room& room) {
    return first == nullptr || (room.begin < first->begin && !first->mark.empty());
  };
  const auto firstRoom = [&](auto usable) -> const Room* {
    for (const Room& room : layout.rooms)
      if (usable(room)) return &room;
    return nullptr;
  };
  if (const Room* r = firstRoom(
          [&](const Room& room) { return before(room) && fits(room, kCopiesToMoveBack); }))
    return r;
  if (first != nullptr) {
    if (const Room* r = firstRoom([&](const Room& room) {
          return room.begin > first->begin && !blocked(room.begin) && fits(room, 1);
        }))
      return r;
  }
  if (first == nullptr || blocked(bytes.size()))
    return firstRoom([&](const Room& room) { return before(room) && fits(room, 1); });
  return nullptr;
}

// Room for the copies to come is added at the end (s.young) where the room
// there would not hold half as many: it serves a grace later. Its size is as
// much as the old copies still waiting to be blanked take (`waiting`), where
// that is more: the room that writes as frequent as these need; near the size
// limit, what still fits, if it holds a copy. Whether the room at the end will
// serve as it is.
bool addYoungRoom(std::string_view bytes, const Layout& layout, const Room* chosen,
                  std::size_t waiting, Shadow& s) {
  const std::size_t footprint = footprintOf(s);
  const Room* end = !layout.rooms.empty() && layout.rooms.back().end == bytes.size()
                        ? &layout.rooms.back()
                        : nullptr;
  std::size_t need = std::max(kCopiesToMoveBack * footprint, std::min(waiting, kMostYoungRoom));
  const std::size_t half = kCopiesToMoveBack / 2 + (end != nullptr && end == chosen ? 1 : 0);
  // Young room there will serve where it holds the copy.
  const bool enough =
      end != nullptr && end->end - end->begin >= (end->young ? 1 : half) * footprint;
  if (enough) return true;
  std::string lead;
  if (!bytes.empty() && bytes.back() != '\r' && bytes.back() != '\n') lead = "\r\n";
  s.youngMark = newMark();
  const std::string fence = fenceLine(kYoung, s.youngMark);
  const std::size_t fixed = bytes.size() + lead.size() + fence.size();
  const std::size_t most = kMaxProfileBytes > fixed ? kMaxProfileBytes - fixed : 0;
  if (need > most) need = most - most % kBlankLine;
  if (need >= footprint + kBlankLine) {
    s.young = lead + fence;
    // Lines no longer than a reader with a line buffer of 80 bytes takes.
    for (std::size_t n = 0; n < need; n += kBlankLine) s.young += profileBlanks(kBlankLine);
  }
  return false;
}

// The copy laid out in `room`: a line end before it, the copy with its '['
// and its name's first byte held back, and the fence for the rest of the
// room without its '[' at first, which a later call adds: a reader that read
// that byte new reads the rest new too, and never takes '[', blanks and a
// mark for a header of another name.
void layCopy(std::string_view bytes, const Room& room, std::size_t bracket, Shadow& s) {
  s.at = room.begin;
  const std::size_t size = room.end - room.begin;
  const std::size_t left = size - std::min(size, s.text.size() + 2);
  const char last = bytes[room.end - 1];
  const std::string lead = "\r\n";
  std::string trail =
      left > kTrailSize && (last == '\n' || last == '\r') ? fenceLine(kRipe, newMark()) : "";
  if (!trail.empty()) trail[0] = ' ';
  s.copyAt = s.at + lead.size();
  s.copyEnd = s.copyAt + s.text.size();
  s.header = s.copyAt + bracket;
  s.live = s.text[bracket + 1];
  s.text[bracket + 1] = ']';
  s.text[bracket] = ' ';
  s.trail = trail.empty() ? std::string::npos : s.copyEnd;
  s.text = lead + s.text + trail;
  s.before = s.old != nullptr && s.at < s.old->begin;
}

// Where and how the section's edited copy goes (Move), or why it cannot yet
// (Wait: no room that serves now; TooLarge: none will come) or at all
// (Whole). A copy that finds no room waits for it, or for a second section of
// the name in the way, which was noted as a hidden copy when it was found and
// retires meanwhile.
Placing placeShadow(std::string_view bytes, const Layout& layout, std::size_t waiting,
                    std::string_view section, std::string_view key, std::string_view value,
                    Shadow& s) {
  if (section.empty()) return Placing::Whole;  // "[]" cannot be told from its retired form
  s.old = firstNamed(layout, section);
  s.mark = newMark();
  const std::optional<std::size_t> bracket = editedCopy(bytes, s.old, section, key, value, s);
  if (!bracket) return Placing::Whole;
  const Room* chosen = chooseRoom(bytes, layout, s.old, section, footprintOf(s));
  const bool enough = addYoungRoom(bytes, layout, chosen, waiting, s);
  if (chosen == nullptr) {
    // No room now, and none to come: only blanked old copies could give it.
    if (s.young.empty() && !enough && waiting == 0) return Placing::TooLarge;
    return Placing::Wait;
  }
  layCopy(bytes, *chosen, *bracket, s);
  return Placing::Move;
}

WriteResult moveSection(Writer& w, const Shadow& s, std::vector<OldCopy>& known,
                        Clock::time_point now) {
  const std::string original = w.image().substr(s.at, s.text.size());
  const bool retiresOld = s.old != nullptr && !s.before;
  const std::size_t oldFlip = s.old != nullptr ? s.old->bracket + 1 : 0;
  const char oldByte = s.old != nullptr ? w.image()[oldFlip] : 0;
  const auto copyAsOld = [&](bool hidden) {
    OldCopy c{s.mark, s.copyAt, s.copyEnd - s.copyAt, 0, hidden, now};
    c.hash = hashOf(w.image().substr(s.copyAt, c.size));
    known.push_back(c);
  };
  // While no byte of the copy was ever part of a header, the room goes back
  // in one call.
  if (!w.put(s.at, s.text) || (s.trail != std::string::npos && !w.put(s.trail, "[")))
    return w.failed([&] { (void)w.put(s.at, original); });
  // From here a reader may have taken the copy for the section: it goes the
  // way of old copies. A retired old copy is the section again, and the
  // copy after it stays hidden for a while; else the copy retires. True when
  // readers find the old value again.
  bool retireTried = false;
  const auto backOut = [&] {
    if (retireTried) {
      if (!w.put(oldFlip, std::string_view(&oldByte, 1))) return false;
      copyAsOld(true);
      return true;
    }
    const bool retired = w.put(s.header + 1, "]") && w.put(s.header, "[");
    if (retired) copyAsOld(false);
    return retired || (s.old != nullptr && !s.before);
  };
  if (!w.put(s.header, "[") || !w.put(s.header + 1, std::string_view(&s.live, 1)))
    return w.revert(backOut);
  retireTried = retiresOld;
  if ((retiresOld && !w.put(oldFlip, "]")) || !w.flush()) return w.revert(backOut);
  if (s.old != nullptr) {
    Section old = *s.old;
    known.push_back(oldCopy(w.image(), old, s.before, now));
  }
  return WriteResult::Written;
}

// The whole new content in one call over the old one, for the section named
// "", which cannot move: room for a longer content is claimed first with
// blanks past the old end, blanks go over the rest of a longer old one, and
// only then is the file cut to length. Only the bytes that change are
// written.
WriteResult writeWhole(Writer& w, std::string_view content) {
  const std::string old = w.image();
  const std::size_t size = std::max(old.size(), content.size());
  const auto putBack = [&] {
    std::string image(old);
    image += profileBlanks(size - old.size());
    return w.put(0, image) && w.cut(old.size());
  };
  if (content.size() > old.size() && !w.put(old.size(), profileBlanks(content.size() - old.size())))
    return w.failed([&] { (void)w.cut(old.size()); });
  std::string image(content);
  image += profileBlanks(size - content.size());
  std::string before(old);
  before += profileBlanks(size - old.size());
  std::size_t from = 0;
  while (from < size && image[from] == before[from]) ++from;
  std::size_t to = size;
  while (to > from && image[to - 1] == before[to - 1]) --to;
  if (!w.put(from, std::string_view(image).substr(from, to - from)))
    return w.failed([&] { (void)putBack(); });
  // Cut or not, the file holds the new content: the blanks change no value.
  (void)w.cut(content.size());
  if (w.flush()) return WriteResult::Written;
  return w.revert(putBack);
}

// A change of one byte, the common one of a weight, which no reader can see
// halfway.
std::optional<std::size_t> onlyChangedByte(std::string_view old, std::string_view content) {
  if (old.size() != content.size()) return std::nullopt;
  std::optional<std::size_t> at;
  for (std::size_t i = 0; i < old.size(); ++i) {
    if (old[i] == content[i]) continue;
    if (at) return std::nullopt;
    at = i;
  }
  return at;
}

bool anyDue(const std::vector<OldCopy>& known, Clock::time_point now) {
  return std::any_of(known.begin(), known.end(),
                     [&](const OldCopy& c) { return now - c.since >= kRetiredCopyGrace; });
}

}  // namespace

const InPlaceCalls& realInPlaceCalls() {
  static const InPlaceCalls real{&Clock::now};
  return real;
}

InPlaceCalls& inPlaceCalls() {
  static InPlaceCalls table = realInPlaceCalls();
  return table;
}

std::string profileBlanks(std::size_t n) {
  std::string b(n, ' ');
  if (n >= 2) {
    b[n - 2] = '\r';
    b[n - 1] = '\n';
  }
  return b;
}

WriteResult writeInPlace(InPlaceFile& file, std::string_view old, std::string_view section,
                         std::string_view key, std::string_view value, std::string_view fileKey,
                         Clock::time_point now) {
  section = trimProfileBlanks(section);
  key = trimProfileBlanks(key);
  Writer w(file, old);
  // A change of one byte needs no room and leaves no copy.
  const auto oneByte = [&](std::string_view bytes) -> std::optional<WriteResult> {
    const auto content = editProfile(bytes, section, key, value);
    const auto at = content ? onlyChangedByte(bytes, *content) : std::nullopt;
    if (!at) return std::nullopt;
    const std::string was(bytes.substr(*at, 1));
    if (!w.put(*at, std::string_view(*content).substr(*at, 1)))
      return w.failed([&] { (void)w.put(*at, was); });
    if (w.flush()) return WriteResult::Written;
    return w.revert([&] { return w.put(*at, was); });
  };
  return withRecord(fileKey, file.identity(), now, [&](FileRecord& record) {
    std::vector<OldCopy>& known = record.known;
    // The file is looked through for old copies only when one is due, or
    // when the section moves.
    const bool due = anyDue(known, now);
    if (!due) {
      if (const auto written = oneByte(old)) return *written;
    }
    Layout layout;
    record.lastLook = now;
    if (!tidy(w, known, now, layout)) return w.failed([] {});
    if (due) {
      if (const auto written = oneByte(w.image())) return *written;
    }
    // The layout's views point into the bytes they were read from: read it
    // again from a copy that stays put while the writes below move the image.
    const std::string start = w.image();
    layout = scan(start);
    Shadow shadow{};
    std::size_t waiting = 0;
    for (const OldCopy& c : known) waiting += c.youngRoom ? 0 : c.size;
    const Placing placing = placeShadow(start, layout, waiting, section, key, value, shadow);
    if (placing == Placing::Whole) {
      const auto content = editProfile(start, section, key, value);
      if (!content) return WriteResult::Written;  // nothing to change after all
      if (content->size() > kMaxProfileBytes) {
        file.setLastError(file.tooLargeError());
        return WriteResult::Failed;
      }
      return writeWhole(w, *content);
    }
    if (placing == Placing::TooLarge) {
      file.setLastError(file.tooLargeError());
      return WriteResult::Failed;
    }
    if (!shadow.young.empty()) {
      // A failed call may have written some of the bytes: the end goes back
      // where it was, whatever the image says.
      if (!w.put(start.size(), shadow.young))
        return w.failed([&] { (void)file.cutTo(start.size()); });
      known.push_back(youngRoom(shadow.youngMark, now));
    }
    if (placing == Placing::Move) return moveSection(w, shadow, known, now);
    file.setLastError(file.busyError());
    return WriteResult::Failed;
  });
}

bool inPlaceTidyDue(std::string_view fileKey, Clock::time_point now) {
  return memory().with(std::string(fileKey), [&](FileRecord& r) {
    return now - r.lastLook <= kForgetAfter && anyDue(r.known, now);
  });
}

bool inPlaceTidyDueAnywhere(Clock::time_point now) {
  return memory().any([&](const FileRecord& r) {
    return now - r.lastLook <= kForgetAfter && anyDue(r.known, now);
  });
}

WriteResult tidyInPlace(InPlaceFile& file, std::string_view old, std::string_view fileKey,
                        Clock::time_point now) {
  Writer w(file, old);
  return withRecord(fileKey, file.identity(), now, [&](FileRecord& record) {
    if (!anyDue(record.known, now)) return WriteResult::Unchanged;
    record.lastLook = now;
    Layout layout;
    if (!tidy(w, record.known, now, layout)) return w.failed([] {});
    if (w.image() == old) return WriteResult::Unchanged;
    return w.flush() ? WriteResult::Written : w.failed([] {});
  });
}

std::string tidyForReplacement(std::string_view content, std::string_view fileKey,
                               Clock::time_point now) {
  const Layout layout = scan(content);
  // Room that was young a moment ago may be what a writer in place waits
  // for: it stays, ripe, since every reader of the new file reads it whole,
  // until this process has known it for two graces (that writer has used it
  // by then, or is gone). Other room goes.
  std::vector<std::string_view> kept;
  memory().with(std::string(fileKey), [&](FileRecord& r) {
    if (now - r.lastLook > kForgetAfter) r.known.clear();
    r.lastLook = now;
    std::erase_if(r.known, [&](const OldCopy& c) {
      return c.youngRoom && locateRoom(layout, c.mark) == nullptr;
    });
    for (const Room& room : layout.rooms) {
      const auto it = std::find_if(r.known.begin(), r.known.end(), [&](const OldCopy& c) {
        return c.youngRoom && c.mark == room.mark;
      });
      if (it == r.known.end() && room.young) {
        r.known.push_back(youngRoom(room.mark, now));
        kept.push_back(room.mark);
      } else if (it != r.known.end() && now - it->since < 2 * kRetiredCopyGrace) {
        kept.push_back(room.mark);
      }
    }
  });
  struct Edit {
    std::size_t begin;
    std::size_t end;
    std::string_view with;
  };
  std::vector<Edit> edits;
  std::unordered_set<std::string> names;
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    const Section& s = layout.sections[i];
    if (s.fence) {
      // A fence that people wrote entries under is theirs.
      const Room* room = locateRoom(layout, s.mark);
      if (room == nullptr) continue;
      if (std::find(kept.begin(), kept.end(), s.mark) == kept.end()) {
        edits.push_back({s.begin, room->end, {}});
      } else if (room->young) {
        edits.push_back({room->fence + 2, room->fence + 3, std::string_view(&kRipe, 1)});
      }
      continue;
    }
    const bool second = !s.retired && !names.insert(foldedProfileName(s.name)).second;
    // What the protocol wrote: retired copies, and marked second sections of
    // a name, which are hidden copies. A second section without a mark is
    // people's.
    if (s.retired || (second && !s.mark.empty())) {
      edits.push_back({s.begin, s.end, {}});
    } else if (!s.mark.empty()) {
      // The blank lines that a copy left after its last entry in room.
      const std::size_t next =
          i + 1 < layout.sections.size() ? layout.sections[i + 1].begin : content.size();
      if (content.substr(s.end, next - s.end).find_first_not_of(" \t\v\x1A\r\n") ==
          std::string_view::npos)
        edits.push_back({s.end, next, {}});
    }
  }
  std::string tidy;
  tidy.reserve(content.size());
  std::size_t from = 0;
  for (const Edit& e : edits) {
    if (e.begin < from) continue;
    tidy.append(content.substr(from, e.begin - from)).append(e.with);
    from = e.end;
  }
  tidy.append(content.substr(from));
  return tidy;
}

}  // namespace quorvel
