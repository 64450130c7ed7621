#include "profile/in_place.hpp"

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <optional>
#include <random>
#include <unordered_map>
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

// A copy's mark: ";~" and 12 hex digits, different for every copy ever
// written, so that no copy or room can be taken for an earlier one, and what
// the protocol wrote is told from what people wrote. It stands in a comment
// line right after the copy's header, which every reader skips; the header
// itself ends with its ']'. Room's fence carries the same 12 digits in its
// name. Earlier versions wrote the mark after the ']' of the header line
// (kOldMark...), and room as "[]", a blank and such a mark: those are read
// too, and turned into these forms as a write meets them.
constexpr std::string_view kMarkLead = ";~";
constexpr std::size_t kMarkDigits = 12;
constexpr std::size_t kMarkSize = kMarkLead.size() + kMarkDigits;

std::string newDigits() {
  // Drawn afresh from the system for each mark, so that processes that share
  // a past (a fork) still draw apart; the counter keeps one process's marks
  // apart. The device is opened once per thread: opening it is what costs.
  static std::atomic<std::uint64_t> counter{0};
  thread_local std::random_device device;
  std::uint64_t z = (std::uint64_t{device()} << 32) ^ device();
  z += 0x9E3779B97F4A7C15u * ++counter;
  z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9u;
  z = (z ^ (z >> 27)) * 0x94D049BB133111EBu;
  z ^= z >> 31;
  std::string digits;
  for (int shift = 44; shift >= 0; shift -= 4) digits += "0123456789abcdef"[(z >> shift) & 0xFu];
  return digits;
}

std::string newMark() {
  return std::string(kMarkLead) + newDigits();
}

bool hexDigits(std::string_view text) {
  for (const char c : text)
    if ((c < '0' || c > '9') && (c < 'a' || c > 'f')) return false;
  return true;
}

// The mark that an earlier version wrote at the end of the trimmed header
// line `line`, after its first ']'.
std::string_view oldMarkOf(std::string_view line) {
  line = trimProfileBlanks(line);
  const std::size_t close = line.find(']');
  if (close == std::string_view::npos || line.size() - close - 1 < kMarkSize) return {};
  const std::string_view mark = line.substr(line.size() - kMarkSize);
  if (!mark.starts_with(kMarkLead) || !hexDigits(mark.substr(kMarkLead.size()))) return {};
  return mark;
}

// A copy's stamp, after its mark on its mark line: a blank, 8 hex digits that
// name the steady clock of the host that wrote it (InPlaceCalls::clockTag),
// '.', and 12 hex digits of that clock's milliseconds. The grace of a copy
// that is no longer the section runs from no later than its stamp: a writer
// stamps a copy as it lays it, and stamps the old copy again before the call
// that ends its time as the section, kStampAhead ahead of its clock. A writer
// on the same host compares the stamp with its own clock, so that a one-shot
// writer tidies what others left; a writer whose clock is another's never
// trusts it (no two hosts' clocks agree) and counts the grace from when it
// first found the copy.
constexpr std::size_t kStampSize = 1 + 8 + 1 + 12;
constexpr Clock::duration kStampAhead = std::chrono::seconds(1);

std::string hex(std::uint64_t n, int digits) {
  std::string text;
  for (int shift = 4 * (digits - 1); shift >= 0; shift -= 4)
    text += "0123456789abcdef"[(n >> shift) & 0xFu];
  return text;
}

std::string stampText(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  return " " + hex(inPlaceCalls().clockTag(), 8) + "." +
         hex(static_cast<std::uint64_t>(std::max<std::int64_t>(ms.count(), 0)), 12);
}

// The time of the stamp `text` (kStampSize bytes), where this host's steady
// clock wrote it.
std::optional<Clock::time_point> ownStampTime(std::string_view text) {
  if (text.size() != kStampSize || text[0] != ' ' || text[9] != '.' ||
      !hexDigits(text.substr(1, 8)) || !hexDigits(text.substr(10)))
    return std::nullopt;
  if (text.substr(1, 8) != hex(inPlaceCalls().clockTag(), 8)) return std::nullopt;
  const std::uint64_t ms = std::stoull(std::string(text.substr(10)), nullptr, 16);
  return Clock::time_point(std::chrono::duration_cast<Clock::duration>(
      std::chrono::milliseconds(static_cast<std::int64_t>(ms))));
}

// The mark of the comment line `line`, if it is a mark line: the mark, then
// nothing or a blank and more (the copy's stamp).
std::string_view markLineOf(std::string_view line) {
  line = trimProfileBlanks(line);
  if (line.size() < kMarkSize || !line.starts_with(kMarkLead) ||
      !hexDigits(line.substr(kMarkLead.size(), kMarkDigits)))
    return {};
  if (line.size() > kMarkSize && line[kMarkSize] != ' ') return {};
  return line.substr(0, kMarkSize);
}

struct Section {
  std::size_t begin;    // start of the header line
  std::size_t bracket;  // the header's '['
  std::size_t end;      // past the line end of its last entry (or other text), else of the header
  std::string_view name;
  bool retired;  // "[]" and the rest of a name up to a ']': a copy that a write moved away from
  bool fence;    // a line that begins room
  std::string_view mark;
  std::size_t markLine = 0;  // the start of its mark line, if it has one
  std::size_t markEnd = 0;   // past that line's line end
  std::size_t stampAt = 0;   // where its stamp begins, if it has one
  std::size_t oldMark = 0;   // where an earlier version's mark after the ']' begins, if any
  std::size_t oldMarkEnd = 0;
};

// Free room: the blanks after a fence and the blank lines after it, up to the
// first line that is not blank. A fence is a section of the protocol's own,
// "[]", its age, the 12 digits of its mark and "]": a name that no caller
// reads (the Windows rules read "", readers that take the name up to the last
// ']' read "]r" and the digits, unique), and that no reader refuses. Any
// reader that reads there has read the fence first, and so files whatever it
// reads there under that section, whatever moment of a write it sees; a
// section written there takes no entry from another.
struct Room {
  std::size_t fence;  // the '[' of the "[]"
  std::size_t text;   // past the fence's text
  std::size_t begin;  // the line after the fence's: a copy there never joins the fence's line
  std::size_t end;
  bool young;             // added at the end a moment ago
  std::string_view mark;  // its 12 digits
};

// Room added at the end serves only once every reader has taken a length
// past it: a reader that takes the file's length first reads no further, and
// would not see a copy there. Until then its fence is young ('y' after the
// "[]"); an 'r' takes its place a grace later. All other room lies within the
// length that every reader took: it was added so, or was a copy's.
constexpr char kYoung = 'y';
constexpr char kRipe = 'r';
// What the fences of earlier versions had after their "[]", before the mark.
constexpr char kOldYoung = '\t';
constexpr char kOldRipe = ' ';
constexpr std::size_t kFenceSize = 3 + kMarkDigits + 1;

// "[]", the age, the 12 digits and "]".
std::string fenceLine(char age, std::string_view digits) {
  return std::string("[]") + age + std::string(digits) + ']';
}

struct Layout {
  std::vector<Section> sections;
  std::vector<Room> rooms;
};

Layout scan(std::string_view bytes) {
  Layout layout;
  std::optional<Room> room;  // of the last section, while it may still be room
  bool growing = false;      // blank lines still extend it
  bool afterHeader = false;  // the line before was a header: a mark line may follow
  const auto close = [&] {
    if (room) layout.rooms.push_back(*room);
    room.reset();
  };
  LineReader lines(bytes);
  Line line{};
  while (lines.next(line)) {
    const std::string_view text = lines.text(line);
    const bool markMayFollow = afterHeader;
    afterHeader = false;
    if (trimProfileBlanks(text).empty()) {
      if (room && growing) room->end = line.next;
      continue;
    }
    growing = false;
    const ini::Parsed p = parse(text);
    if (p.kind == Kind::Header) {
      close();
      const std::size_t bracket = line.begin + text.find('[');
      const std::string_view rest = trimProfileBlanks(bytes.substr(bracket, line.end - bracket));
      const std::string_view old = oldMarkOf(rest);
      const bool twoBrackets = rest.starts_with("[]") && rest.size() > 2;
      const bool fence = twoBrackets && rest.size() == kFenceSize &&
                         (rest[2] == kYoung || rest[2] == kRipe) && rest.back() == ']' &&
                         hexDigits(rest.substr(3, kMarkDigits));
      const bool oldFence = twoBrackets && !old.empty() &&
                            (rest[2] == kOldYoung || rest[2] == kOldRipe) &&
                            rest.size() == 3 + kMarkSize;
      const bool blankAfter = twoBrackets && (rest[2] == kOldYoung || rest[2] == kOldRipe);
      const bool retired =
          twoBrackets && !fence && !blankAfter && rest.find(']', 2) != std::string_view::npos;
      Section s{line.begin, bracket, line.next, p.name, retired, fence || oldFence, {}};
      if (!old.empty()) {
        s.mark = old;
        s.oldMark = bracket + static_cast<std::size_t>(old.data() - rest.data());
        s.oldMarkEnd = s.oldMark + kMarkSize;
        while (s.oldMark > bracket && (bytes[s.oldMark - 1] == ' ' || bytes[s.oldMark - 1] == '\t'))
          --s.oldMark;
      }
      layout.sections.push_back(s);
      if (fence) {
        layout.sections.back().mark = rest.substr(3, kMarkDigits);
        room = Room{bracket,   bracket + kFenceSize, line.next,
                    line.next, rest[2] == kYoung,    layout.sections.back().mark};
        growing = true;
      } else if (oldFence) {
        layout.sections.back().mark = old.substr(kMarkLead.size());
        room = Room{bracket,   bracket + 3 + kMarkSize, line.next,
                    line.next, rest[2] == kOldYoung,    layout.sections.back().mark};
        growing = true;
      } else {
        afterHeader = true;
      }
    } else if (p.kind == Kind::Comment) {
      Section* s = layout.sections.empty() ? nullptr : &layout.sections.back();
      const std::string_view mark = markLineOf(text);
      if (markMayFollow && s != nullptr && s->mark.empty() && !mark.empty()) {
        s->mark = mark;
        s->markLine = line.begin;
        s->markEnd = line.next;
        const std::size_t at = line.begin + text.find(';') + kMarkSize;
        if (line.end - at >= kStampSize) s->stampAt = at;
      }
    } else if (p.kind == Kind::Entry || p.kind == Kind::Other) {
      room.reset();
      if (!layout.sections.empty()) layout.sections.back().end = line.next;
    }
  }
  close();
  // A mark that two sections carry (a file that people or another program
  // put together from copies of lines) tells neither of them: both are known
  // by their places, as people's sections are, so that each is noted, retired
  // and blanked in its own time and none waits behind the other.
  std::unordered_map<std::string_view, std::size_t> marks;
  for (const Section& s : layout.sections)
    if (!s.fence && !s.mark.empty()) ++marks[s.mark];
  for (Section& s : layout.sections)
    if (!s.fence && !s.mark.empty() && marks[s.mark] > 1) s.mark = {};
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
  // A retired copy turned into room. Its entries go first, while its header
  // still files whatever a reader reads there under a name that no caller
  // reads; then its header becomes a fence of its own, the "[]" kept, and
  // the rest blank lines: a reader meets no entry of it anywhere else. A copy too
  // short for a fence is blanked whole, its "[]" last and its '[' after its
  // ']': a reader then reads "[]" and blanks, "[ " or nothing there, never a
  // name of another section, and the blank lines join the room before it.
  bool blank(const Section& copy) {
    std::size_t body = image_.find_first_of("\r\n", copy.bracket);
    if (body == std::string::npos || body >= copy.end) body = copy.end;
    if (body < copy.end && image_[body] == '\r') ++body;
    if (body < copy.end && image_[body] == '\n') ++body;
    if (body < copy.end && !put(body, profileBlanks(copy.end - body))) return false;
    const std::size_t n = copy.end - copy.bracket - 2;
    std::string room = profileBlanks(n);
    if (n < kFenceSize - 2 + 4)
      return put(copy.bracket + 2, room) && put(copy.bracket + 1, " ") && put(copy.bracket, " ");
    // The fence's line ends at once: the room is the lines after it.
    room.replace(0, kFenceSize, fenceLine(kRipe, newDigits()).substr(2) + "\r\n");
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
  std::string stamp;       // its stamp as this process last saw or wrote it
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
  OldCopy c{std::string(s.mark),
            s.begin,
            s.end - s.begin,
            hashOf(image.substr(s.begin, s.end - s.begin)),
            hidden,
            since,
            false,
            {}};
  if (s.stampAt != 0) c.stamp = image.substr(s.stampAt, kStampSize);
  return c;
}

OldCopy youngRoom(std::string_view mark, Clock::time_point since) {
  OldCopy room{std::string(mark), 0, 0, 0, false, since, true, {}};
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

// Since when a copy has been no section, by its stamp, where this host's
// clock wrote it.
std::optional<Clock::time_point> stampTime(std::string_view image, const Section& s) {
  if (s.stampAt == 0) return std::nullopt;
  return ownStampTime(image.substr(s.stampAt, kStampSize));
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

// The room of the digits `mark`; with `young`, the first young one: a file
// put together from copied lines may hold a ripe fence of the same digits
// before it.
const Room* locateRoom(const Layout& layout, std::string_view mark, bool young = false) {
  for (const Room& r : layout.rooms)
    if (r.mark == mark && (r.young || !young)) return &r;
  return nullptr;
}

// Whether the record `c` is of the section `s`.
bool isOf(const OldCopy& c, const Section& s) {
  return !c.youngRoom && (!c.mark.empty() ? c.mark == s.mark : c.at == s.begin);
}

bool isKnown(const std::vector<OldCopy>& known, const Section& s) {
  return std::any_of(known.begin(), known.end(), [&](const OldCopy& c) { return isOf(c, s); });
}

// Retires the hidden copies and blanks the retired ones whose time is up;
// ages young room; notes the copies found for the first time; makes rooms one
// after the other one. False when a call failed. `layout` is the file's as it
// is left.
// The forms of earlier versions turned into these: a fence "[]", a blank and
// a mark becomes "[]", its age, the same digits and "]" (as long, and a
// reader reads a header that files the blanks after it under a name no caller
// reads at every moment); the mark after the ']' of a section's or a retired
// copy's header goes, so that readers that take a header only when it ends
// with ']' see it (and file a retired copy's entries under it, not under the
// section before it). A hidden copy keeps its mark until it retires: the mark
// tells it from a second section that people wrote. A copy that this
// process knows and whose mark goes is known by its place from then on: its
// time runs on. False when a call failed.
bool convertOldForms(Writer& w, Layout& layout, std::vector<OldCopy>& known) {
  bool changed = false;
  for (const Section& s : layout.sections) {
    if (s.oldMark == 0) continue;
    if (s.fence) {
      const char age = w.image()[s.bracket + 2] == kOldYoung ? kYoung : kRipe;
      if (!w.put(s.bracket + 2, fenceLine(age, s.mark).substr(2) + " ")) return false;
    } else if (s.retired || firstNamed(layout, s.name) == &s) {
      const auto it =
          std::find_if(known.begin(), known.end(), [&](const OldCopy& c) { return isOf(c, s); });
      if (!w.put(s.oldMark, std::string(s.oldMarkEnd - s.oldMark, ' '))) return false;
      if (it != known.end()) {
        it->mark.clear();
        it->at = s.begin;
        it->size = s.end - s.begin;
        it->hash = hashOf(std::string_view(w.image()).substr(s.begin, it->size));
      }
    } else {
      continue;
    }
    changed = true;
  }
  if (changed) layout = scan(w.image());
  return true;
}

// Notes the old copies of `layout` that `known` lacks: retired ones, and
// second sections of a name, which no reader reads but which may be hidden
// copies that a reader still reads as the section; their time from their
// stamps where this host's clock wrote them, else from `now`. With
// `onlyStamped`, only those with such stamps.
void noteFound(std::string_view image, const Layout& layout, std::vector<OldCopy>& known,
               Clock::time_point now, bool onlyStamped) {
  std::unordered_set<std::string> names;
  for (const Section& s : layout.sections) {
    if (s.fence || (onlyStamped && s.stampAt == 0)) continue;
    // Only the few stamped sections are looked up by name where only they
    // count: no set of every name of a large file at every write.
    const bool second = !s.retired && !s.name.empty() &&
                        (onlyStamped ? firstNamed(layout, s.name) != &s
                                     : !names.insert(foldedProfileName(s.name)).second);
    if (!s.retired && !second) continue;
    const auto stamped = stampTime(image, s);
    if ((stamped || !onlyStamped) && !isKnown(known, s) && known.size() < kMostOldCopies)
      known.push_back(oldCopy(image, s, second, stamped.value_or(now)));
  }
}

bool tidy(Writer& w, std::vector<OldCopy>& known, Clock::time_point now, Layout& layout) {
  layout = scan(w.image());
  if (!convertOldForms(w, layout, known)) return false;
  // Copies whose stamps tell their time are known at once, so that a writer
  // that never saw them (a one-shot one) tidies those whose time is up now.
  noteFound(w.image(), layout, known, now, true);
  bool changed = false;
  std::vector<OldCopy> kept;
  for (OldCopy& c : known) {
    if (c.youngRoom) {
      const Room* room = locateRoom(layout, c.mark, true);
      if (room == nullptr) continue;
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
    // A stamp other than the one this process last saw: another writer
    // changed the copy's state since (retired it), and its time runs anew.
    if (copy->stampAt != 0) {
      const std::string_view stamp = std::string_view(w.image()).substr(copy->stampAt, kStampSize);
      if (stamp != c.stamp) {
        c.stamp = std::string(stamp);
        const auto stamped = ownStampTime(stamp);
        c.since = stamped ? std::max(c.since, *stamped) : now;
      }
    }
    if (now - c.since < kRetiredCopyGrace) {
      kept.push_back(c);
      continue;
    }
    if (c.hidden && !copy->retired && firstNamed(layout, copy->name) != copy) {
      // A reader that read the header before this byte turns may still read
      // on: the rest waits for its own time, which its stamp tells others.
      const std::string stamp = stampText(now + kStampAhead);
      if (copy->stampAt != 0 && !w.put(copy->stampAt, stamp)) return false;
      if (!w.put(copy->bracket + 1, "]")) return false;
      OldCopy retired = c;
      if (copy->stampAt != 0) retired.stamp = stamp;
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
  noteFound(w.image(), layout, known, now, false);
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
    // The rest first, then the "[]": a reader that reads an old '[' reads a
    // ']' after it, and only blanks after that, under a name that no caller
    // reads.
    if (!w.put(room.fence + 2, std::string(room.text - room.fence - 2, ' ')) ||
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
  std::string stamp;  // and its stamp
  std::size_t trail;  // the '[' of the fence after the copy, or npos
};

enum class Placing { Move, Wait, Whole, TooLarge };

// The longest line of room added at the end, for readers that read lines
// into a buffer of 80 bytes.
constexpr std::size_t kBlankLine = 78;

// The most room added at the end at once.
constexpr std::size_t kMostYoungRoom = 64 * 1024;

// The header line `line` (its line end aside) as a copy writes it: up to its
// first ']', whatever followed (an earlier version's mark) left out. A header
// without its ']' ("[A": the name runs to the end of the line) gains one.
std::string copiedHeader(std::string_view line) {
  const std::size_t close = line.find(']');
  if (close != std::string_view::npos) return std::string(line.substr(0, close + 1));
  while (!line.empty() && (line.back() == ' ' || line.back() == '\t')) line.remove_suffix(1);
  return std::string(line) + ']';
}

// The mark line of a copy marked `mark`, stamped `stamp`.
std::string markLine(std::string_view mark, std::string_view stamp) {
  return std::string(mark) + std::string(stamp) + "\r\n";
}

// The edited copy of the section (a new one where the file has none), its
// mark line (s.mark) after its header, into s.text; the offset of its '['
// within it. Nothing where the edit leaves no content: the section then goes
// whole.
std::optional<std::size_t> editedCopy(std::string_view bytes, const Section* first,
                                      std::string_view section, std::string_view key,
                                      std::string_view value, Shadow& s) {
  if (first == nullptr) {
    s.text.append("[").append(section).append("]\r\n").append(markLine(s.mark, s.stamp));
    s.text.append(key).append("=").append(value).append("\r\n");
    return 0;
  }
  std::string copy(bytes.substr(first->begin, first->end - first->begin));
  if (first->markLine != 0 && first->markEnd <= first->end)
    copy.erase(first->markLine - first->begin, first->markEnd - first->markLine);
  if (copy.back() != '\r' && copy.back() != '\n') copy += "\r\n";
  auto edited = editProfile(copy, section, key, value);
  if (!edited) return std::nullopt;
  std::size_t lineEnd = edited->find_first_of("\r\n");
  std::size_t next = lineEnd + 1;
  if ((*edited)[lineEnd] == '\r' && next < edited->size() && (*edited)[next] == '\n') ++next;
  s.text = copiedHeader(std::string_view(*edited).substr(0, lineEnd)) +
           edited->substr(lineEnd, next - lineEnd) + markLine(s.mark, s.stamp) +
           edited->substr(next);
  return first->bracket - first->begin;
}

// A copy in room takes a line end before it, and leaves a fence after it for
// the rest: the bytes one copy of s.text takes.
constexpr std::size_t kTrailSize = kFenceSize;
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
  s.youngMark = newDigits();
  const std::string fence = fenceLine(kYoung, s.youngMark);
  const std::size_t fixed = bytes.size() + lead.size() + fence.size() + 2;
  const std::size_t most = kMaxProfileBytes > fixed ? kMaxProfileBytes - fixed : 0;
  if (need > most) need = most - most % kBlankLine;
  if (need >= footprint + kBlankLine) {
    s.young = lead + fence + "\r\n";
    // Lines no longer than a reader with a line buffer of 80 bytes takes.
    for (std::size_t n = 0; n < need; n += kBlankLine) s.young += profileBlanks(kBlankLine);
  }
  return false;
}

// The copy laid out in `room`, from the start of its first line: the copy
// with its '[' and its name's first byte held back (';' and ']': a comment),
// and the fence for the rest of the room held back the same way, its '['
// added by a later call: a reader that read that byte new reads the rest new
// too, and never takes what it reads of it for a header of another name.
void layCopy(std::string_view bytes, const Room& room, std::size_t bracket, Shadow& s) {
  s.at = room.begin;
  const std::size_t size = room.end - room.begin;
  const std::size_t left = size - std::min(size, s.text.size());
  const char last = bytes[room.end - 1];
  const std::string lead;
  std::string trail = left >= kTrailSize + 2 && (last == '\n' || last == '\r')
                          ? fenceLine(kRipe, newDigits()) + "\r\n"
                          : "";
  if (!trail.empty()) trail[0] = ';';
  s.copyAt = s.at + lead.size();
  s.copyEnd = s.copyAt + s.text.size();
  s.header = s.copyAt + bracket;
  s.live = s.text[bracket + 1];
  s.text[bracket + 1] = ']';
  s.text[bracket] = ';';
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
                    Clock::time_point now, Shadow& s) {
  if (section.empty()) return Placing::Whole;  // "[]" cannot be told from its retired form
  s.old = firstNamed(layout, section);
  s.mark = newMark();
  s.stamp = stampText(now + kStampAhead);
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
    OldCopy c{s.mark, s.copyAt, s.copyEnd - s.copyAt, 0, hidden, now, false, {}};
    c.hash = hashOf(w.image().substr(s.copyAt, c.size));
    c.stamp = s.stamp;
    known.push_back(c);
  };
  // The old copy's grace will run from its stamp: stamped before its time
  // as the section ends, a comment that readers skip.
  if (s.old != nullptr && s.old->stampAt != 0 && !w.put(s.old->stampAt, s.stamp))
    return w.failed([] {});
  // While no byte of the copy was ever part of a header, the room goes back
  // in one call.
  // A fence after the copy that may have its '[' goes as fences go, its "[]"
  // last, so that no reader takes what is left of it for a name.
  const auto giveBack = [&] {
    if (s.trail != std::string::npos) {
      const std::size_t from = s.trail - s.at;
      if (!w.put(s.trail + 2, std::string_view(original).substr(from + 2, kFenceSize - 2)) ||
          !w.put(s.trail, std::string_view(original).substr(from, 2)))
        return;
    }
    (void)w.put(s.at, original);
  };
  if (!w.put(s.at, s.text)) return w.failed([&] { (void)w.put(s.at, original); });
  if (s.trail != std::string::npos && !w.put(s.trail, "[")) return w.failed(giveBack);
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
  static const InPlaceCalls real{&Clock::now, &steadyClockTag};
  return real;
}

std::uint32_t clockTagOf(std::string_view hostAndBoot) {
  const std::uint64_t h = hashOf(hostAndBoot);
  return static_cast<std::uint32_t>(h ^ (h >> 32));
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
    // The file is looked through for old copies when one is due, when the
    // section moves, and when this process has not looked at it for a while
    // (a one-shot writer never has): copies that others left are then found,
    // and those whose stamps say their time is up tidied at once.
    const bool due = anyDue(known, now) || now - record.lastLook > kForgetAfter;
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
    const Placing placing = placeShadow(start, layout, waiting, section, key, value, now, shadow);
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

bool inPlaceTidyPendingAnywhere(Clock::time_point now) {
  return memory().any([&](const FileRecord& r) {
    return now - r.lastLook <= kForgetAfter &&
           std::any_of(r.known.begin(), r.known.end(),
                       [](const OldCopy& c) { return !c.youngRoom; });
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
  // Nothing that a write in place leaves can be there without "[]" (fences,
  // retired copies) or ";~" (marks): most files, read no further.
  if (content.find("[]") == std::string_view::npos && content.find(";~") == std::string_view::npos)
    return std::string(content);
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
    std::size_t from = std::string::npos;  // else: kFenceSize bytes of `ripe` from here
  };
  std::vector<Edit> edits;
  std::unordered_set<std::string> names;
  std::string ripe;  // the fences of the room kept, each kFenceSize bytes
  ripe.reserve(kept.size() * kFenceSize);
  for (std::size_t i = 0; i < layout.sections.size(); ++i) {
    const Section& s = layout.sections[i];
    if (s.fence) {
      // A fence that people wrote entries under is theirs. Its room is found
      // by its place: a file put together from copied lines may hold two
      // fences of the same digits, and another's room is not this one's.
      const auto room = std::find_if(layout.rooms.begin(), layout.rooms.end(),
                                     [&](const Room& r) { return r.fence == s.bracket; });
      if (room == layout.rooms.end()) continue;
      if (std::find(kept.begin(), kept.end(), s.mark) == kept.end()) {
        edits.push_back({s.begin, room->end, {}});
      } else {
        const std::size_t at = ripe.size();
        ripe += fenceLine(kRipe, room->mark);
        edits.push_back({room->fence, room->text, {}});
        edits.back().from = at;
      }
      continue;
    }
    const bool second = !s.retired && !names.insert(foldedProfileName(s.name)).second;
    // What the protocol wrote: retired copies, and marked second sections of
    // a name, which are hidden copies. A second section without a mark is
    // people's.
    if (s.retired || (second && !s.mark.empty())) {
      edits.push_back({s.begin, s.end, {}});
      continue;
    }
    // The section: without its mark, which only a write in place needs.
    if (s.oldMark != 0) edits.push_back({s.oldMark, s.oldMarkEnd, {}});
    if (s.markLine != 0) edits.push_back({s.markLine, s.markEnd, {}});
    if (!s.mark.empty()) {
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
    if (e.from != std::string::npos) tidy.append(ripe, e.from, kFenceSize);
    from = e.end;
  }
  tidy.append(content.substr(from));
  return tidy;
}

}  // namespace quorvel
