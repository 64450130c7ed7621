#pragma once
// The window's rules that do not depend on a toolkit, computed once for every
// runtime, which maps the answers to its own widgets: where a selection lands,
// which list entry shows a value, how wide an entry sized by its picture is,
// and the control of a number. The definition must be buildable
// (definition_check.hpp).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window/picture.hpp"
#include "platform/window_definition.hpp"

namespace quorvel {

// The control of a number (from 1) in a table built in control order; null
// for a number that is no control.
template <typename Control>
Control* controlAt(std::vector<Control>& controls, int number) {
  if (number < 1 || number > static_cast<int>(controls.size())) return nullptr;
  return &controls[static_cast<std::size_t>(number) - 1];
}
template <typename Control>
const Control* controlAt(const std::vector<Control>& controls, int number) {
  if (number < 1 || number > static_cast<int>(controls.size())) return nullptr;
  return &controls[static_cast<std::size_t>(number) - 1];
}

// The tab that holds a control, however deep; 0 for none.
int holdingTab(const WindowDefinition& definition, int control);

// Where select() lands. A prompt passes the selection on to the control after
// it. A tab is chosen when it is enabled; the sheet takes the focus itself;
// another control takes the focus and brings its tab forward, unless that tab
// is disabled, when nothing happens.
struct Selection {
  enum class Kind { Nothing, ChooseTab, FocusSheet, FocusControl };
  Kind kind = Kind::Nothing;
  int control = 0;  // the tab, the sheet or the control
  int tab = 0;      // with FocusControl: the tab to bring forward, 0 for none
};
// `enabled(tab)` tells whether a tab can be chosen.
template <typename TabEnabled>
Selection selection(const WindowDefinition& definition, int control, TabEnabled&& enabled) {
  const auto count = static_cast<int>(definition.controls.size());
  const auto def = [&](int n) -> const ControlDef& {
    return definition.controls[static_cast<std::size_t>(n) - 1];
  };
  while (control >= 1 && control <= count && def(control).kind == ControlKind::Prompt) ++control;
  if (control < 1 || control > count) return {};
  switch (def(control).kind) {
    case ControlKind::Tab:
      if (!enabled(control)) return {};
      return {Selection::Kind::ChooseTab, control, 0};
    case ControlKind::Sheet:
      return {Selection::Kind::FocusSheet, control, 0};
    case ControlKind::Prompt:
    case ControlKind::Entry:
    case ControlKind::List:
    case ControlKind::Button:
      break;
  }
  const int tab = holdingTab(definition, control);
  if (tab != 0 && !enabled(tab)) return {};
  return {Selection::Kind::FocusControl, control, tab};
}

// A list's fixed entries ("A|B|C"), UTF-8; none for an empty text.
std::vector<std::string_view> listEntries(std::string_view entries);

// The index of the entry that shows `value` (Windows-1252, compared as names:
// exactly, trailing spaces aside);
// -1 when it is none of them, which the list shows as it stands.
int listEntryFor(std::string_view entries, std::string_view value);

// The text room, in pixels, of an entry sized by its picture: the picture's
// width in average characters, or in the widest digit (and the comma) for a
// number, whose digits may be wider than the average.
int entryTextWidth(const Picture& picture, int averageChar, int widestDigit, int comma);

// A native window identifier as the procedure keeps it: its low 32 bits.
std::int32_t handleBits(std::uint64_t id);

}  // namespace quorvel
