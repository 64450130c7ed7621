#include "profile/in_place.hpp"

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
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

// Blank lines of spaces that no entry follows before the next header or the
// end: a section written there takes no entry from the section before it.
struct Run {
  std::size_t begin;
  std::size_t end;
};

struct Layout {
  std::vector<Section> sections;
  std::vector<Run> runs;
};

bool spacesOnly(std::string_view text) {
  return !text.empty() && text.find_first_not_of(' ') == std::string_view::npos;
}

Layout scan(std::string_view bytes) {
  Layout layout;
  std::vector<Run> waiting;  // runs since the last header that no entry followed yet
  std::optional<Run> open;
  LineReader lines(bytes);
  Line line{};
  while (lines.next(line)) {
    const std::string_view text = lines.text(line);
    if (spacesOnly(text) && line.next > line.end) {
      if (open) {
        open->end = line.next;
      } else {
        open = Run{line.begin, line.next};
      }
      continue;
    }
    if (open) waiting.push_back(*open);
    open.reset();
    const ini::Parsed p = parse(text);
    if (p.kind == Kind::Header) {
      layout.runs.insert(layout.runs.end(), waiting.begin(), waiting.end());
      waiting.clear();
      const std::size_t bracket = line.begin + text.find('[');
      const std::string_view rest = bytes.substr(bracket, line.end - bracket);
      const bool retired = rest.starts_with("[]") && rest.find(']', 2) != std::string_view::npos;
      layout.sections.push_back({line.begin, bracket, line.next, p.name, retired});
    } else if (p.kind == Kind::Entry || p.kind == Kind::Other) {
      if (p.kind == Kind::Entry) waiting.clear();
      if (!layout.sections.empty()) layout.sections.back().end = line.next;
    }
  }
  if (open) waiting.push_back(*open);
  layout.runs.insert(layout.runs.end(), waiting.begin(), waiting.end());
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
  bool cut(std::size_t size) {
    if (!file_.cutTo(size)) return false;
    image_.resize(std::min(size, image_.size()));
    return true;
  }
  // `original` back over [at, at + original.size()), for a region whose byte
  // at `flip` is the second of "[]" opening a retired copy: the bytes past
  // it first, so that what a reader still finds of the copy stays under the
  // retired header, then the header itself.
  bool restore(std::size_t at, std::string_view original, std::size_t flip) {
    const std::size_t split = flip + 1 - at;
    if (split >= original.size()) return put(at, original);  // no "[]" there to keep
    return put(flip + 1, original.substr(split)) && put(at, original.substr(0, split));
  }
  // A retired copy blanked, the header's "[]" last.
  bool blank(const Section& copy) {
    return restore(copy.bracket, profileBlanks(copy.end - copy.bracket), copy.bracket + 1);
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
  // After a failed flush: the old value back and a failure, or, where even
  // that fails, a write that counts as done, since readers see the new value.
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
  std::string bytes;
  bool hidden;  // a whole section that a copy before it hides, not yet retired
  Clock::time_point since;
};

class OldCopies {
 public:
  template <class Use>
  auto with(std::string_view fileKey, Use use) {
    const std::lock_guard<std::mutex> guard(mutex_);
    if (byFile_.size() > 64 && !byFile_.contains(std::string(fileKey))) byFile_.clear();
    std::vector<OldCopy>& copies = byFile_[std::string(fileKey)];
    if (copies.size() > 256) copies.erase(copies.begin(), copies.begin() + 128);
    return use(copies);
  }

 private:
  std::mutex mutex_;
  std::map<std::string, std::vector<OldCopy>, std::less<>> byFile_;
};

OldCopies& oldCopies() {
  static OldCopies copies;
  return copies;
}

const Section* firstNamed(const Layout& layout, std::string_view name) {
  for (const Section& s : layout.sections)
    if (!s.retired && sameProfileName(s.name, name)) return &s;
  return nullptr;
}

// Blanks the old copies whose time is up; notes the retired copies found for
// the first time. False when a call failed. Blanking changes no offset, so
// one look at the file serves all of them.
bool tidy(Writer& w, std::vector<OldCopy>& known, Clock::time_point now) {
  const Layout layout = scan(w.image());
  const auto at = [&](std::size_t begin) {
    const auto it = std::lower_bound(
        layout.sections.begin(), layout.sections.end(), begin,
        [](const Section& s, std::size_t b) { return s.begin < b; });
    return it != layout.sections.end() && it->begin == begin ? &*it : nullptr;
  };
  for (auto it = known.begin(); it != known.end();) {
    const std::string_view image = w.image();
    const bool there = image.substr(std::min(it->at, image.size()), it->bytes.size()) == it->bytes;
    if (there && now - it->since < kRetiredCopyGrace) {
      ++it;
      continue;
    }
    const Section* copy = there ? at(it->at) : nullptr;
    if (copy != nullptr) {
      // A hidden copy is retired first, and only while another copy before
      // it is the section.
      bool ok = true;
      if (it->hidden && firstNamed(layout, copy->name) != copy)
        ok = w.put(copy->bracket + 1, "]") && w.blank(*copy);
      else if (!it->hidden && copy->retired)
        ok = w.blank(*copy);
      if (!ok) return false;
    }
    it = known.erase(it);
  }
  for (const Section& s : layout.sections) {
    if (!s.retired || w.image()[s.bracket] != '[') continue;  // blanked just now
    const bool seen = std::any_of(known.begin(), known.end(),
                                  [&](const OldCopy& c) { return c.at == s.begin; });
    if (!seen)
      known.push_back({s.begin, std::string(w.image().substr(s.begin, s.end - s.begin)), false, now});
  }
  return true;
}

// Where the edited section goes, written retired: its byte at `flip` then
// turns to `live`.
struct Shadow {
  std::size_t at;
  std::string text;
  std::size_t flip;
  char live;
  const Section* old;  // the section's first copy, if any
  bool before;         // the copy goes before it: its own byte makes the change
};

std::optional<Shadow> placeShadow(std::string_view bytes, const Layout& layout,
                                  std::string_view section, std::string_view key,
                                  std::string_view value) {
  if (section.empty()) return std::nullopt;  // "[]" cannot be told from its retired form
  const Section* first = firstNamed(layout, section);
  Shadow s{};
  s.old = first;
  std::size_t bracket = 0;
  if (first != nullptr) {
    std::string copy(bytes.substr(first->begin, first->end - first->begin));
    if (copy.back() != '\r' && copy.back() != '\n') copy += "\r\n";
    auto edited = editProfile(copy, section, key, value);
    if (!edited) return std::nullopt;
    s.text = std::move(*edited);
    bracket = first->bracket - first->begin;
  } else {
    s.text.append("[").append(section).append("]\r\n").append(key).append("=").append(value).append(
        "\r\n");
  }
  // A section after the first of the name, before the room, would be the
  // section once the first one retires.
  const auto blocked = [&](std::size_t at) {
    return std::any_of(layout.sections.begin(), layout.sections.end(), [&](const Section& x) {
      return &x != first && !x.retired && x.begin > first->begin && x.begin < at &&
             sameProfileName(x.name, section);
    });
  };
  bool found = false;
  for (const Run& run : layout.runs) {
    if (run.end - run.begin < s.text.size() && run.end != bytes.size()) continue;
    if (first != nullptr && run.begin > first->begin && blocked(run.begin)) break;
    s.at = run.begin;
    found = true;
    break;
  }
  if (!found) {
    if (first != nullptr && blocked(bytes.size())) return std::nullopt;
    s.at = bytes.size();
    if (!bytes.empty() && bytes.back() != '\r' && bytes.back() != '\n') {
      s.text.insert(0, "\r\n");
      bracket += 2;
    }
  }
  if (s.at + s.text.size() > kMaxProfileBytes) return std::nullopt;
  s.before = first != nullptr && s.at < first->begin;
  s.flip = s.at + bracket + 1;
  s.live = s.text[bracket + 1];
  s.text[bracket + 1] = ']';
  return s;
}

WriteResult moveSection(Writer& w, const Shadow& s, std::vector<OldCopy>& known,
                        Clock::time_point now) {
  const std::size_t size = w.image().size();
  const std::size_t inside = std::min(s.at + s.text.size(), size);
  const std::string original = w.image().substr(s.at, inside - s.at);
  const bool retiresOld = s.old != nullptr && !s.before;
  const std::size_t oldFlip = s.old != nullptr ? s.old->bracket + 1 : 0;
  const char oldByte = s.old != nullptr ? w.image()[oldFlip] : 0;
  // Everything as it was, in an order that readers may watch: the old copy
  // is the section again before the new one retires; what lies past the old
  // end goes before the rest, so that no byte is ever written past the end.
  bool retireTried = false;
  const auto undo = [&] {
    if (retireTried && !w.put(oldFlip, std::string_view(&oldByte, 1))) return false;
    if (s.flip < size && !w.put(s.flip, "]")) return false;
    if (s.at + s.text.size() > size && !w.cut(size)) return false;
    return original.empty() || w.restore(s.at, original, s.flip);
  };
  if (!w.put(s.at, s.text) || !w.put(s.flip, std::string_view(&s.live, 1)))
    return w.failed(undo);
  retireTried = retiresOld;
  if (retiresOld && !w.put(oldFlip, "]")) return w.failed(undo);
  if (!w.flush()) return w.revert(undo);
  if (s.old != nullptr) {
    const std::size_t at = s.old->begin;
    known.push_back({at, w.image().substr(at, s.old->end - at), s.before, now});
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
  // Only a shorter one is cut: Wine sets an end where it already is by writing
  // a zero byte past it first, for a moment that a reader can see.
  if (content.size() < size) (void)w.cut(content.size());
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
  return oldCopies().with(fileKey, [&](std::vector<OldCopy>& known) {
    if (!tidy(w, known, now)) return w.failed([] {});
    const std::string start = w.image();
    const auto content = editProfile(start, section, key, value);
    if (!content) return WriteResult::Written;  // a blanked copy held the entry's value
    WriteResult result;
    if (const auto at = onlyChangedByte(start, *content)) {
      if (!w.put(*at, std::string_view(*content).substr(*at, 1))) return w.failed([] {});
      if (w.flush()) return WriteResult::Written;
      return w.revert([&] { return w.put(*at, std::string_view(start).substr(*at, 1)); });
    }
    const Layout layout = scan(start);
    if (const auto shadow = placeShadow(start, layout, section, key, value)) {
      result = moveSection(w, *shadow, known, now);
    } else {
      result = writeWhole(w, *content);
    }
    if (result != WriteResult::Written) return result;
    // Blank lines at the end serve no copy better than the end itself.
    const Layout after = scan(w.image());
    if (!after.runs.empty() && after.runs.back().end == w.image().size())
      (void)w.cut(after.runs.back().begin);
    return result;
  });
}

}  // namespace quorvel
