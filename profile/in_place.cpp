#include "profile/in_place.hpp"

#include <algorithm>
#include <cstdint>
#include <optional>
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

struct Section {
  std::size_t begin;    // start of the header line
  std::size_t bracket;  // the header's '['
  std::size_t end;      // past the line end of its last entry (or other text), else of the header
  std::string_view name;
  bool retired;  // "[]" and the rest of a name up to a ']': a copy that a write moved away from
};

// Free room: the blanks after a line "[]" (a blanked copy), up to the first
// line that is not blank, in a section without entries or other text. Any
// reader that reads there has read that line, and so files whatever it reads
// there under the section named "", whatever moment of a write it sees; a
// section written there takes no entry from another.
struct Room {
  std::size_t fence;  // the '[' of the "[]"
  std::size_t begin;  // just past it
  std::size_t end;
  bool young;  // "[]" and a tab: added at the end a moment ago
};

// Room added at the end serves only once every reader has taken a length
// past it: a reader that takes the file's length first reads no further, and
// would not see a copy there. Until then its fence is this, "[]" and a tab;
// a space takes the tab's place a grace later. All other room lies within the
// length that every reader took: it was added so, or was a copy's.
constexpr std::string_view kYoungFence = "[]\t";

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
      const bool retired = rest.starts_with("[]") && rest.find(']', 2) != std::string_view::npos;
      layout.sections.push_back({line.begin, bracket, line.next, p.name, retired});
      if (trimProfileBlanks(rest) == "[]") {
        room = Room{bracket, bracket + 2, line.next, rest.starts_with(kYoungFence)};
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
  // reads after it, during this write or any later one, filed under "".
  bool blank(const Section& copy) {
    return put(copy.bracket + 2, profileBlanks(copy.end - copy.bracket - 2));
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

// The old copies a write left behind, and those this process found in the
// file, by file: when each was first known, so that it is blanked only once no
// reader can still be reading it as the section. Safe from any thread.
struct OldCopy {
  std::size_t at;
  std::size_t size;
  std::uint64_t hash;  // of its bytes, to tell whether they are still there
  bool hidden;         // a whole section that a copy before it hides, not yet retired
  Clock::time_point since;
  bool youngRoom = false;  // no copy: the fence of room added at the end
};

std::uint64_t hashOf(std::string_view bytes) {
  std::uint64_t h = 14695981039346656037u;
  for (const char c : bytes) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211u;
  return h;
}

OldCopy oldCopy(std::string_view image, std::size_t at, std::size_t end, bool hidden,
                Clock::time_point since) {
  return {at, end - at, hashOf(image.substr(at, end - at)), hidden, since};
}

// Young room, known from `since`: the bytes of its fence tell whether it is
// still there.
OldCopy youngRoom(std::string_view image, std::size_t fence, Clock::time_point since) {
  OldCopy room = oldCopy(image, fence, fence + kYoungFence.size(), false, since);
  room.youngRoom = true;
  return room;
}

bool stillThere(std::string_view image, const OldCopy& c) {
  return c.at + c.size <= image.size() && hashOf(image.substr(c.at, c.size)) == c.hash;
}

// Copies are never forgotten while there is room to note them: one noted
// anew starts its time again. A file holds fewer copies than this, unless
// it is no hand-off file.
constexpr std::size_t kMostOldCopies = 65536;

FileMemory<std::string, std::vector<OldCopy>>& oldCopies() {
  static FileMemory<std::string, std::vector<OldCopy>> copies;
  return copies;
}

const Section* firstNamed(const Layout& layout, std::string_view name) {
  for (const Section& s : layout.sections)
    if (!s.retired && sameProfileName(s.name, name)) return &s;
  return nullptr;
}

// Retires the hidden copies and blanks the retired ones whose time is up;
// notes the copies found for the first time; makes rooms one after the other
// one. False when a call failed. `layout` is the file's as it is left.
bool tidy(Writer& w, std::vector<OldCopy>& known, Clock::time_point now, Layout& layout) {
  layout = scan(w.image());
  const auto at = [&](std::size_t begin) {
    const auto it = std::lower_bound(layout.sections.begin(), layout.sections.end(), begin,
                                     [](const Section& s, std::size_t b) { return s.begin < b; });
    return it != layout.sections.end() && it->begin == begin ? &*it : nullptr;
  };
  bool changed = false;
  std::vector<OldCopy> kept;
  for (OldCopy& c : known) {
    const bool there = stillThere(w.image(), c);
    if (there && now - c.since < kRetiredCopyGrace) {
      kept.push_back(c);
      continue;
    }
    if (c.youngRoom) {
      if (there && !w.put(c.at + kYoungFence.size() - 1, " ")) return false;
      changed = changed || there;
      continue;
    }
    const Section* copy = there ? at(c.at) : nullptr;
    if (copy != nullptr && c.hidden && firstNamed(layout, copy->name) != copy) {
      // A reader that read the header before this byte turns may still read
      // on: the rest waits for its own time.
      if (!w.put(copy->bracket + 1, "]")) return false;
      kept.push_back(oldCopy(w.image(), c.at, copy->end, false, now));
      changed = true;
      continue;
    }
    if (copy != nullptr && !c.hidden && copy->retired) {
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
  std::unordered_set<std::size_t> seen;
  for (const OldCopy& c : known) seen.insert(c.at);
  for (const Section& s : layout.sections) {
    const bool second =
        !s.retired && !s.name.empty() && !names.insert(foldedProfileName(s.name)).second;
    if ((s.retired || second) && !seen.contains(s.begin) && known.size() < kMostOldCopies)
      known.push_back(oldCopy(w.image(), s.begin, s.end, second, now));
  }
  for (const Room& room : layout.rooms) {
    if (room.young && !seen.contains(room.fence) && known.size() < kMostOldCopies)
      known.push_back(youngRoom(w.image(), room.fence, now));
  }

  // Rooms one after the other become one: the "[]" of the first covers the
  // blanks that take the place of the others'.
  changed = false;
  for (std::size_t r = 1; r < layout.rooms.size(); ++r) {
    const Room& room = layout.rooms[r];
    const std::size_t lineBegin = w.image().find_last_of("\r\n", room.fence) + 1;
    if (layout.rooms[r - 1].end != lineBegin || room.young || layout.rooms[r - 1].young) continue;
    if (!w.put(room.fence, "  ")) return false;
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
};

enum class Placing { Move, Wait, Whole };

// The longest line of room added at the end, for readers that read lines
// into a buffer of 80 bytes.
constexpr std::size_t kBlankLine = 78;

// The most room added at the end at once.
constexpr std::size_t kMostYoungRoom = 64 * 1024;

Placing placeShadow(std::string_view bytes, const Layout& layout, std::size_t waiting,
                    std::string_view section, std::string_view key, std::string_view value,
                    Shadow& s) {
  if (section.empty()) return Placing::Whole;  // "[]" cannot be told from its retired form
  const Section* first = firstNamed(layout, section);
  s.old = first;
  std::size_t bracket = 0;
  if (first != nullptr) {
    std::string copy(bytes.substr(first->begin, first->end - first->begin));
    if (copy.back() != '\r' && copy.back() != '\n') copy += "\r\n";
    auto edited = editProfile(copy, section, key, value);
    if (!edited) return Placing::Whole;
    s.text = std::move(*edited);
    bracket = first->bracket - first->begin;
  } else {
    s.text.append("[").append(section).append("]\r\n").append(key).append("=").append(value).append(
        "\r\n");
  }
  // A section of the name after the first one, before `at`, would be the
  // section once the first one retires.
  const auto blocker = [&](std::size_t at) -> const Section* {
    if (first == nullptr) return nullptr;
    for (const Section& x : layout.sections)
      if (&x != first && !x.retired && x.begin > first->begin && x.begin < at &&
          sameProfileName(x.name, section))
        return &x;
    return nullptr;
  };
  // Young room serves no copy yet: see kYoungFence.
  const auto fits = [&](const Room& room, std::size_t copies) {
    return !room.young && room.end - room.begin >= copies * (s.text.size() + 2);
  };
  // Room before the section's first copy that holds many copies of it, so
  // that the section keeps to the start of the file and the room at the end
  // stays free: its old copy stays hidden for a while, and its next copies
  // move on within that room. Else room after the first copy, which then
  // retires at once. Room for one copy before it serves a section that must
  // wait anyway for a second section of its name further on. A new section
  // goes into room for many copies, else into any.
  const auto before = [&](const Room& room) {
    return first == nullptr || room.begin < first->begin;
  };
  const Room* chosen = nullptr;
  const auto choose = [&](auto usable) {
    for (const Room& room : layout.rooms) {
      if (chosen == nullptr && usable(room)) chosen = &room;
    }
  };
  choose([&](const Room& room) { return before(room) && fits(room, kCopiesToMoveBack); });
  if (first != nullptr) {
    choose([&](const Room& room) {
      return room.begin > first->begin && !blocker(room.begin) && fits(room, 1);
    });
  }
  if (first == nullptr || blocker(bytes.size()) != nullptr)
    choose([&](const Room& room) { return before(room) && fits(room, 1); });
  // Room for the copies to come is added at the end where the room there
  // would not hold half as many: it serves a grace later. A copy that finds
  // no room waits for it, or for a second section of the name in the way,
  // which was noted as a hidden copy when it was found and retires meanwhile.
  const Room* end = !layout.rooms.empty() && layout.rooms.back().end == bytes.size()
                        ? &layout.rooms.back()
                        : nullptr;
  // As much as the old copies still waiting to be blanked take, where that
  // is more: the room that writes as frequent as these need.
  const std::size_t need =
      std::max(kCopiesToMoveBack * (s.text.size() + 4), std::min(waiting, kMostYoungRoom));
  const std::size_t half = kCopiesToMoveBack / 2 + (end != nullptr && end == chosen ? 1 : 0);
  // Young room there will serve where it holds the copy.
  const bool enough =
      end != nullptr && end->end - end->begin >= (end->young ? 1 : half) * (s.text.size() + 2);
  if (!enough) {
    if (!bytes.empty() && bytes.back() != '\r' && bytes.back() != '\n') s.young = "\r\n";
    s.young.append(kYoungFence).append("\r\n");
    // Lines no longer than a reader with a line buffer of 80 bytes takes.
    for (std::size_t n = 0; n < need; n += kBlankLine) s.young += profileBlanks(kBlankLine);
    if (bytes.size() + s.young.size() > kMaxProfileBytes) return Placing::Whole;
  }
  if (chosen == nullptr) return Placing::Wait;
  s.at = chosen->begin;
  const std::size_t size = chosen->end - chosen->begin;
  const std::size_t left = size - std::min(size, s.text.size() + 2);
  const char last = bytes[chosen->end - 1];
  const std::string lead = "\r\n";
  const std::string trail = left >= 3 && (last == '\n' || last == '\r') ? "[]" : "";
  s.copyAt = s.at + lead.size();
  s.copyEnd = s.copyAt + s.text.size();
  s.header = s.copyAt + bracket;
  s.live = s.text[bracket + 1];
  s.text[bracket + 1] = ']';
  s.text[bracket] = ' ';
  s.text = lead + s.text + trail;
  s.before = first != nullptr && s.at < first->begin;
  return Placing::Move;
}

WriteResult moveSection(Writer& w, const Shadow& s, std::vector<OldCopy>& known,
                        Clock::time_point now) {
  const std::string original = w.image().substr(s.at, s.text.size());
  const bool retiresOld = s.old != nullptr && !s.before;
  const std::size_t oldFlip = s.old != nullptr ? s.old->bracket + 1 : 0;
  const char oldByte = s.old != nullptr ? w.image()[oldFlip] : 0;
  // While no byte of the copy was ever part of a header, the room goes back
  // in one call (behind its "[]").
  if (!w.put(s.at, s.text)) return w.failed([&] { (void)w.put(s.at, original); });
  // From here a reader may have taken the copy for the section: it goes the
  // way of old copies. A retired old copy is the section again, and the
  // copy after it stays hidden for a while; else the copy retires. True when
  // readers find the old value again.
  bool retireTried = false;
  const auto backOut = [&] {
    if (retireTried) {
      if (!w.put(oldFlip, std::string_view(&oldByte, 1))) return false;
      known.push_back(oldCopy(w.image(), s.copyAt, s.copyEnd, true, now));
      return true;
    }
    const bool retired = w.put(s.header + 1, "]") && w.put(s.header, "[");
    if (retired) known.push_back(oldCopy(w.image(), s.copyAt, s.copyEnd, false, now));
    return retired || (s.old != nullptr && !s.before);
  };
  if (!w.put(s.header, "[") || !w.put(s.header + 1, std::string_view(&s.live, 1)))
    return w.revert(backOut);
  retireTried = retiresOld;
  if ((retiresOld && !w.put(oldFlip, "]")) || !w.flush()) return w.revert(backOut);
  if (s.old != nullptr) {
    known.push_back(oldCopy(w.image(), s.old->begin, s.old->end, s.before, now));
  }
  return WriteResult::Written;
}

// The whole new content in one call over the old one, for the files where no
// copy of the section can go: room for a longer content is claimed first
// with blanks past the old end, blanks go over the rest of a longer old one,
// and only then is the file cut to length. Only the bytes that change are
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

}  // namespace

InPlaceClock& inPlaceClock() {
  static InPlaceClock clock = &Clock::now;
  return clock;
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
  return oldCopies().with(std::string(fileKey), [&](std::vector<OldCopy>& known) {
    // The file is looked through for old copies only when one is due, or
    // when the section moves.
    const bool due = std::any_of(known.begin(), known.end(), [&](const OldCopy& c) {
      return now - c.since >= kRetiredCopyGrace;
    });
    if (!due) {
      if (const auto written = oneByte(old)) return *written;
    }
    Layout layout;
    if (!tidy(w, known, now, layout)) return w.failed([] {});
    if (due) {
      if (const auto written = oneByte(w.image())) return *written;
    }
    const std::string start = w.image();
    Shadow shadow{};
    std::size_t waiting = 0;
    for (const OldCopy& c : known) waiting += c.youngRoom ? 0 : c.size;
    const Placing placing = placeShadow(start, layout, waiting, section, key, value, shadow);
    if (placing == Placing::Whole) {
      const auto content = editProfile(start, section, key, value);
      if (!content) return WriteResult::Written;  // nothing to change after all
      return writeWhole(w, *content);
    }
    if (!shadow.young.empty()) {
      // A failed call may have written some of the bytes: the end goes back
      // where it was, whatever the image says.
      if (!w.put(start.size(), shadow.young))
        return w.failed([&] { (void)file.cutTo(start.size()); });
      known.push_back(youngRoom(w.image(), start.size() + shadow.young.find('['), now));
    }
    if (placing == Placing::Move) return moveSection(w, shadow, known, now);
    file.setLastError(file.busyError());
    return WriteResult::Failed;
  });
}

}  // namespace quorvel
