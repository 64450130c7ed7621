#pragma once
// What readers of a hand-off file under load may see.
#include <algorithm>
#include <map>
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

// A trimmed header line without the mark that writes in place leave after
// its ']' (";~" and 12 hex digits), which readers ignore.
inline std::string_view withoutMark(std::string_view line) {
  constexpr std::size_t kMark = 14;
  if (line.size() > kMark && line.front() == '[' && line.substr(line.size() - kMark, 2) == ";~" &&
      line.find(']') < line.size() - kMark)
    line = trimProfileBlanks(line.substr(0, line.size() - kMark));
  return line;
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
      if (!retired && withoutMark(line).back() != ']') return false;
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
inline std::map<std::string, std::map<std::string, std::string>> lastWins(std::string_view bytes) {
  std::map<std::string, std::map<std::string, std::string>> sections;
  std::string section;
  for (const std::string_view line : trimmedLines(bytes)) {
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      section = std::string(headerName(line));
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos) continue;
    sections[section][foldedProfileName(trimProfileBlanks(line.substr(0, eq)))] =
        std::string(trimProfileBlanks(line.substr(eq + 1)));
  }
  return sections;
}

// Plain, for readers that refuse what the Windows rules allow: no section
// named "", no name given to two sections.
inline bool plain(std::string_view bytes) {
  std::vector<std::string> names;
  for (const std::string_view line : trimmedLines(bytes)) {
    if (line.empty() || line.front() != '[') continue;
    const std::string name = foldedProfileName(headerName(line));
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) return false;
    names.push_back(name);
  }
  return true;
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
