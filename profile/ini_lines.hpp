#pragma once
// The lines of a profile file and what each one is, for the code that edits
// files: the format (ini_format.cpp) and the in-place writer (in_place.cpp).
#include <cstddef>
#include <string_view>

#include "profile/ini_format.hpp"

namespace quorvel::ini {

struct Line {
  std::size_t begin;
  std::size_t end;   // end of the text, before its line end
  std::size_t next;  // start of the next line
};

// Lines end at CR, LF or CR LF, in any mix.
class LineReader {
 public:
  explicit LineReader(std::string_view bytes) : bytes_(bytes) {}
  bool next(Line& line) {
    if (pos_ >= bytes_.size()) return false;
    line.begin = pos_;
    std::size_t e = pos_;
    while (e < bytes_.size() && bytes_[e] != '\r' && bytes_[e] != '\n') ++e;
    if (e == bytes_.size()) {
      line.end = line.next = bytes_.size();
    } else {
      line.end = e;
      line.next = e + 1;
      if (bytes_[e] == '\r' && line.next < bytes_.size() && bytes_[line.next] == '\n') ++line.next;
    }
    pos_ = line.next;
    return true;
  }
  std::string_view text(const Line& line) const {
    return bytes_.substr(line.begin, line.end - line.begin);
  }

 private:
  std::string_view bytes_;
  std::size_t pos_ = 0;
};

enum class Kind { Blank, Header, Comment, Entry, Other };

struct Parsed {
  Kind kind;
  std::string_view name;   // section of a header, key of an entry
  std::string_view value;  // trimmed value of an entry
};

inline Parsed parse(std::string_view raw) {
  const std::string_view t = trimProfileBlanks(raw);
  if (t.empty()) return {Kind::Blank, {}, {}};
  if (t.front() == '[') {
    const std::string_view inner = t.substr(1);
    return {Kind::Header, trimProfileBlanks(inner.substr(0, inner.find(']'))), {}};
  }
  if (t.front() == ';') return {Kind::Comment, {}, {}};
  const auto eq = t.find('=');
  if (eq == std::string_view::npos) return {Kind::Other, {}, {}};
  return {Kind::Entry, trimProfileBlanks(t.substr(0, eq)), trimProfileBlanks(t.substr(eq + 1))};
}

}  // namespace quorvel::ini
