/*
 * Implements the profile format on bytes. Lines are split by ini::LineReader and classified by
 * ini::parse, and names are compared through one 256-entry fold table built at compile time.
 * Lookups and edits both stop at the first section of the wanted name. findProfileValue returns a
 * view into the given bytes. editProfile builds new content that keeps every byte except the
 * entry's line, or that inserts a line after the section's last entry, or appends a new section at
 * the end; the several-entry form chains single edits, each applied to the previous result.
 */
#include "profile/ini_format.hpp"

#include <array>

#include "capture/state/ascii.hpp"
#include "profile/ini_lines.hpp"

namespace quorvel {
namespace {

using ini::Kind;
using ini::Line;
using ini::LineReader;
using ini::parse;
using ini::Parsed;

constexpr std::array<unsigned char, 256> makeFoldTable() {
  std::array<unsigned char, 256> t{};
  // Starts from ascii::lower of each byte; the Windows-1252 capitals are layered on top.
  for (unsigned i = 0; i < 256; ++i) t[i] = static_cast<unsigned char>(ascii::lower(i));
  // Windows-1252 capitals with accents: C0-DE (D7 is the multiplication sign),
  // and the four capitals that live among the C1 positions.
  for (unsigned c = 0xC0; c <= 0xDE; ++c)
    if (c != 0xD7) t[c] = static_cast<unsigned char>(c + 32);
  // These capitals sit 16 below their small letters, except the last, whose small letter is at
  // 0xFF, so they cannot share the add-32 rule above.
  t[0x8A] = 0x9A;
  t[0x8C] = 0x9C;
  t[0x8E] = 0x9E;
  t[0x9F] = 0xFF;
  return t;
}
// Shared by sameProfileName and foldedProfileName, so folded names are equal exactly when the
// names match.
constexpr std::array<unsigned char, 256> kFold = makeFoldTable();

// Ctrl-Z is what DOS-era programs leave at the end of their lines and files;
// the Windows profile functions skip it like a space.
bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\v' || c == '\x1A';
}

std::string_view unquote(std::string_view v) {
  // Only one matching pair is stripped: "'a'" gives "a", while "\"a'" and a lone "\"" stay as they
  // are.
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front())
    return v.substr(1, v.size() - 2);
  return v;
}

void appendEntry(std::string& out, std::string_view key, std::string_view value) {
  // Always CR LF, whatever line ends the rest of the file uses.
  out.append(key).append("=").append(value).append("\r\n");
}

}  // namespace

std::optional<std::string> editProfile(std::string_view bytes, std::string_view section,
                                       std::span<const ProfileEntry> entries) {
  // Stays empty while every entry so far changes nothing, so the input bytes are reused without a
  // copy. A later entry of the same key edits the earlier one's result, so it wins.
  std::optional<std::string> edited;
  for (const ProfileEntry& e : entries) {
    if (auto next =
            editProfile(edited ? std::string_view(*edited) : bytes, section, e.key, e.value))
      edited = std::move(next);
  }
  return edited;
}

std::string_view trimProfileBlanks(std::string_view s) {
  std::size_t b = 0;
  std::size_t e = s.size();
  while (b < e && isBlank(s[b])) ++b;
  while (e > b && isBlank(s[e - 1])) --e;
  // An all-blank input gives an empty view, because b has reached e.
  return s.substr(b, e - b);
}

std::string foldedProfileName(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) c = static_cast<char>(kFold[static_cast<unsigned char>(c)]);
  return folded;
}

bool sameProfileName(std::string_view a, std::string_view b) {
  // Folding maps each byte to one byte, so names of different lengths can never match.
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (kFold[static_cast<unsigned char>(a[i])] != kFold[static_cast<unsigned char>(b[i])])
      return false;
  }
  return true;
}

std::optional<std::string_view> findProfileValue(std::string_view bytes, std::string_view section,
                                                 std::string_view key) {
  section = trimProfileBlanks(section);
  key = trimProfileBlanks(key);
  LineReader lines(bytes);
  Line line{};
  bool inSection = false;
  while (lines.next(line)) {
    const std::string_view raw = lines.text(line);
    // Outside the section only headers matter.
    if (!inSection && trimProfileBlanks(raw).substr(0, 1) != "[") continue;
    const Parsed p = parse(raw);
    if (p.kind == Kind::Header) {
      if (inSection) return std::nullopt;  // the first section of a name wins
      inSection = sameProfileName(p.name, section);
    } else if (inSection && p.kind == Kind::Entry && sameProfileName(p.name, key)) {
      // For the line `k = "a b" `, parse trims the value to `"a b"` and unquote returns `a b`.
      return unquote(p.value);
    }
  }
  return std::nullopt;
}

std::optional<std::string> editProfile(std::string_view bytes, std::string_view section,
                                       std::string_view key, std::string_view value) {
  section = trimProfileBlanks(section);
  key = trimProfileBlanks(key);
  LineReader lines(bytes);
  Line line{};
  bool inSection = false;
  bool sectionFound = false;
  // The new entry goes right after the last entry, so comments or blank lines ending the section
  // stay after it.
  Line anchor{};  // last entry of the section, or its header
  std::string out;
  while (lines.next(line)) {
    const Parsed p = parse(lines.text(line));
    if (p.kind == Kind::Header) {
      // Only the first section of the name is edited, matching findProfileValue.
      if (inSection) break;
      if (sameProfileName(p.name, section)) {
        inSection = sectionFound = true;
        anchor = line;
      }
    } else if (inSection && p.kind == Kind::Entry) {
      if (sameProfileName(p.name, key)) {
        // Compared with the trimmed, still-quoted value, so writing x over `"x"` does rewrite the
        // line.
        if (p.value == value) return std::nullopt;
        out.reserve(bytes.size() + value.size() + 2);
        out.append(bytes.substr(0, line.begin));
        // The line is rebuilt from the trimmed key and value, so blanks around '=' go and its line
        // end becomes CR LF.
        appendEntry(out, p.name, value);  // the key as the file spells it
        out.append(bytes.substr(line.next));
        return out;
      }
      anchor = line;
    }
  }

  out.reserve(bytes.size() + section.size() + key.size() + value.size() + 10);
  if (sectionFound) {
    out.append(bytes.substr(0, anchor.next));
    // Only the file's last line can end without a line end, and only there are next and end equal.
    if (anchor.next == anchor.end)
      out.append("\r\n");  // the anchor ends the file without a line end
    appendEntry(out, key, value);
    out.append(bytes.substr(anchor.next));
    return out;
  }
  out.append(bytes);
  // Example: "[a]\r\nx=1" with section b, key k and value v gives "[a]\r\nx=1\r\n[b]\r\nk=v\r\n".
  // An empty file gets no leading line end.
  if (!bytes.empty() && bytes.back() != '\r' && bytes.back() != '\n') out.append("\r\n");
  out.append("[").append(section).append("]\r\n");
  appendEntry(out, key, value);
  return out;
}

}  // namespace quorvel
