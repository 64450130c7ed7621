#pragma once
// What readers of a hand-off file under load may see: writers write sections
// of numbered entries, so every line of a file that some writer wrote is blank,
// a comment, a section header or an entry whose value is a number. A line of
// any other kind is part of no such file: the reader saw a torn file.
#include <string_view>

#include "profile/ini_format.hpp"

namespace quorvel::test {

inline bool wholeLines(std::string_view bytes) {
  while (!bytes.empty()) {
    const auto end = bytes.find_first_of("\r\n");
    const std::string_view line = trimProfileBlanks(bytes.substr(0, end));
    bytes = end == std::string_view::npos ? std::string_view{} : bytes.substr(end + 1);
    if (line.empty() || line.front() == ';') continue;
    if (line.front() == '[') {
      if (line.back() != ']') return false;
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string_view::npos || line.substr(eq + 1).empty() ||
        line.substr(eq + 1).find_first_not_of("0123456789") != std::string_view::npos)
      return false;
  }
  return true;
}

}  // namespace quorvel::test
