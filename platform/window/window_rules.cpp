/*
 * Computes, from the definition alone, which tab holds a control, how a list text splits into
 * entries, which entry matches a value, how wide an entry must be, and the 32 bits kept of a
 * handle.
 */
#include "platform/window/window_rules.hpp"

#include <algorithm>
#include <optional>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"

namespace quorvel {

int holdingTab(const WindowDefinition& definition, int control) {
  const auto count = static_cast<int>(definition.controls.size());
  if (control < 1 || control > count) return 0;
  // Follows containers upward until it reaches a tab; a container number outside 1..count ends the
  // walk with 0.
  for (int on = definition.controls[static_cast<std::size_t>(control) - 1].container;
       on >= 1 && on <= count; on = definition.controls[static_cast<std::size_t>(on) - 1].container)
    if (definition.controls[static_cast<std::size_t>(on) - 1].kind == ControlKind::Tab) return on;
  return 0;
}

std::vector<std::string_view> listEntries(std::string_view entries) {
  std::vector<std::string_view> out;
  if (entries.empty()) return out;
  // Every bar starts a new entry, so "A||B" gives "A", "", "B", and a trailing bar gives an empty
  // last entry.
  for (std::size_t start = 0;;) {
    const std::size_t bar = entries.find('|', start);
    out.push_back(entries.substr(start, bar - start));
    if (bar == std::string_view::npos) return out;
    start = bar + 1;
  }
}

int listEntryFor(std::string_view entries, std::string_view value) {
  int index = -1;
  const std::vector<std::string_view> all = listEntries(entries);
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::optional<std::string> entry = cp1252::fromUtf8(all[i]);
    // There is no break, so the last matching entry wins.
    if (entry && sameName(*entry, value)) index = static_cast<int>(i);
  }
  return index;
}

int entryTextWidth(const Picture& picture, int averageChar, int widestDigit, int comma) {
  // A number picture of width 5 with 2 decimals, average 7, widest digit 8 and comma 3 gives
  // max(35, 40 + 3) = 43.
  int width = picture.width * averageChar;
  if (picture.kind == Picture::Kind::Number)
    width = std::max(width, picture.width * widestDigit + (picture.decimals > 0 ? comma : 0));
  return width;
}

std::int32_t handleBits(std::uint64_t id) {
  // The low 32 bits are reinterpreted as signed, so 0x1'8000'0001 gives the negative value of
  // 0x8000'0001.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(id & 0xFFFF'FFFFu));
}

}  // namespace quorvel
