#pragma once
// What readers of a hand-off file under load may see.
#include <algorithm>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "profile/ini_format.hpp"

namespace quorvel::test {

// The lines of `bytes`, trimmed, without their line ends.
inline std::vector<std::string_view> trimmedLines(std::string_view bytes) {
  std::vector<std::string_view> lines;
  while (!bytes.empty()) {
    const auto end = bytes.find_first_of("\r\n");
    lines.push_back(trimProfileBlanks(bytes.substr(0, end)));
    bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
  }
  return lines;
}

inline bool hexDigits(std::string_view text) {
  return text.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether the trimmed line is one that writes in place add for themselves: a
// fence of room ("[]", 'r' or 'y', 12 hex digits, "]") or the mark line of a
// copy (";~" and 12 hex digits, perhaps a blank and more after them).
inline bool protocolLine(std::string_view line) {
  if (line.size() == 16 && line.starts_with("[]") && (line[2] == 'r' || line[2] == 'y') &&
      line.back() == ']')
    return hexDigits(line.substr(3, 12));
  return line.size() >= 14 && line.starts_with(";~") && hexDigits(line.substr(2, 12)) &&
         (line.size() == 14 || line[14] == ' ');
}

inline std::string_view headerName(std::string_view line) {
  const std::string_view inner = line.substr(1);
  return trimProfileBlanks(inner.substr(0, inner.find(']')));
}

// Writers write sections of numbered entries, so every line that a reader
// takes from a file that some writer wrote is blank, a comment, a section
// header or an entry whose value is a number. Lines under a header named ""
// are old copies of moved sections, which no reader asks for. A line of any
// other kind is part of no such file: the reader saw a torn file.
inline bool wholeLines(std::string_view bytes) {
  bool retired = false;
  for (const std::string_view line : trimmedLines(bytes)) {
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      retired = headerName(line).empty();
      if (!retired && line.back() != ']') return false;
      continue;
    }
    if (retired) continue;
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(eq + 1).empty() ||
        line.substr(eq + 1).find_first_not_of("0123456789") != std::string_view::npos)
      return false;
  }
  return true;
}

// The n-th value of a writer under load: of changing length, so that its
// section grows and shrinks, and rising, so that a value gone back shows.
inline std::string loadValue(int n) {
  return n % 2 == 0 ? std::to_string(n) : "000" + std::to_string(n);
}

// A file as a last-wins reader reads it (as PHP's parse_ini_file does with
// its sections): "[name]" opens a section, text after the ']' ignored; a
// later section of the same name adds to the earlier one, and a later entry
// of a key replaces the earlier one. Section names as written, keys folded.
// With `fold`, names are folded as the Windows rules fold them.
inline std::map<std::string, std::map<std::string, std::string>> lastWins(std::string_view bytes,
                                                                          bool fold = false) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string section;
  for (const std::string_view line : trimmedLines(bytes)) {
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      section = std::string(headerName(line));
      if (fold) section = foldedProfileName(section);
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    sections[section][foldedProfileName(trimProfileBlanks(line.substr(0, eq)))] =
        std::string(trimProfileBlanks(line.substr(eq + 1)));
  }
  return sections;
}

using Sections = std::map<std::string, std::map<std::string, std::string>>;

// A file as a reader reads it whose headers `header` tells (the folded name
// of a header line, or nothing for any other line): the first section of a
// name wins, and the first entry of a key; a line without '=' is skipped.
// Sections named "" or with a name that starts with ']' (the protocol's own)
// left out.
template <class Header>
Sections firstWinsBy(std::string_view bytes, Header header) {
  Sections sections;
  std::string section;
  bool reading = false;
  std::vector<std::string> seen;
  for (const std::string_view line : trimmedLines(bytes)) {
    if (line.empty() || line.front() == ';') continue;
    if (const std::optional<std::string> name = header(line)) {
      section = *name;
      reading = !section.empty() && section.front() != ']' &&
                std::find(seen.begin(), seen.end(), section) == seen.end();
      seen.push_back(section);
      continue;
    }
    const auto eq = line.find('=');
    if (!reading || eq == std::string_view::npos) continue;
    sections[section].emplace(foldedProfileName(trimProfileBlanks(line.substr(0, eq))),
                              std::string(trimProfileBlanks(line.substr(eq + 1))));
  }
  return sections;
}

// A file by the reading rules (the Windows profile functions).
inline Sections firstWins(std::string_view bytes) {
  return firstWinsBy(bytes, [](std::string_view line) -> std::optional<std::string> {
    if (line.front() != '[') return std::nullopt;
    return foldedProfileName(headerName(line));
  });
}

// A file as a reader reads it that takes a header only when the trimmed line
// starts with '[' and ends with ']' (Free Pascal's and Delphi's TIniFile and
// TMemIniFile, most readers written by hand): the name is what lies between,
// trimmed.
inline Sections endingWithBracket(std::string_view bytes) {
  return firstWinsBy(bytes, [](std::string_view line) -> std::optional<std::string> {
    if (line.size() < 2 || line.front() != '[' || line.back() != ']') return std::nullopt;
    return foldedProfileName(trimProfileBlanks(line.substr(1, line.size() - 2)));
  });
}

// A file as a strict reader reads it (Python's configparser with its
// defaults): a header is a trimmed line that starts with '[' and has a ']'
// after a name of at least one character, the name running to the last ']';
// every other line is blank, a comment (';' or '#' first) or "key=value" with
// a key, within a section; no two sections share a name, and no section two
// keys. Nothing where the reader refuses the file.
inline std::optional<Sections> strictRead(std::string_view bytes) {
  Sections sections;
  std::map<std::string, std::string>* section = nullptr;
  for (const std::string_view line : trimmedLines(bytes)) {
    if (line.empty() || line.front() == ';' || line.front() == '#') continue;
    if (line.front() == '[') {
      const auto close = line.rfind(']');
      if (close == std::string_view::npos || close < 2) return std::nullopt;
      const std::string name(line.substr(1, close - 1));
      if (sections.count(name) != 0) return std::nullopt;
      section = &sections[name];
      continue;
    }
    const auto eq = line.find('=');
    if (section == nullptr || eq == std::string_view::npos) return std::nullopt;
    const std::string key = foldedProfileName(trimProfileBlanks(line.substr(0, eq)));
    if (key.empty() || section->count(key) != 0) return std::nullopt;
    section->emplace(key, std::string(trimProfileBlanks(line.substr(eq + 1))));
  }
  return sections;
}

// Plain, for readers that refuse what the Windows rules allow: a strict
// reader reads it.
inline bool plain(std::string_view bytes) {
  return strictRead(bytes).has_value();
}

// Everything a reader can find in a file by the reading rules: each section
// (the first of its name, those named "" aside) with the value of each of its
// keys (the first entry of a key), one per line, sorted: where a section
// stands makes no difference to a reader. Two files that give the same view
// give every reader the same answers.
inline std::string readerView(std::string_view bytes) {
  std::vector<std::pair<std::string, std::vector<std::string>>> sections;
  bool reading = false;  // lines before the first header belong to no section that is read here
  for (const std::string_view line : trimmedLines(bytes)) {
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      const std::string_view name = headerName(line);
      reading = !name.empty();
      for (const auto& s : sections) reading = reading && !sameProfileName(s.first, name);
      if (reading) sections.push_back({std::string(name), {}});
      continue;
    }
    const auto eq = line.find('=');
    if (!reading || eq == std::string_view::npos) continue;
    const std::string_view key = trimProfileBlanks(line.substr(0, eq));
    auto& entries = sections.back().second;
    bool known = false;
    for (const auto& e : entries) known = known || sameProfileName(e.substr(0, e.find('=')), key);
    if (!known)
      entries.push_back(std::string(key) + "=" +
                        std::string(trimProfileBlanks(line.substr(eq + 1))));
  }
  std::sort(sections.begin(), sections.end());
  std::string view;
  for (auto& [name, entries] : sections) {
    std::sort(entries.begin(), entries.end());
    view += "[" + name + "]\n";
    for (const auto& e : entries) view += e + "\n";
  }
  return view;
}

}  // namespace quorvel::test
