// The Win32 window: its controls by number and what the procedure asks of it.
#include "platform/window/win32_window.hpp"

#include <commctrl.h>
#include <uxtheme.h>
#include <vssym32.h>

#include <algorithm>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "platform/window/definition_check.hpp"
#include "platform/window/win32_window_shared.hpp"
#include "platform/window/window_rules.hpp"

namespace quorvel {

using namespace win32_window;

// Two passes of MultiByteToWideChar: the first, with no buffer, returns how many UTF-16 units the
// text needs, and the second fills a string of that length. A conversion that fails gives 0, so
// the result is empty. For example, "é" is two UTF-8 bytes and needs one unit.
std::wstring wideFromUtf8(std::string_view utf8) {
  if (utf8.empty()) return {};
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(std::max(n, 0)), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// Builds one Control per ControlDef, in the definition's order, and links it to its picture and
// bound field from the event queue. The windows themselves are found later, in initialise().
Win32Window::Win32Window(const WindowDefinition& definition, std::span<const FieldRef> fields)
    : QueuedWindow(definition, fields) {
  controls_.resize(definition.controls.size());
  // By the sheet's number: a sheet comes before its tabs (definition_check.hpp).
  std::vector<int> tabsOnSheet(controls_.size());
  for (std::size_t i = 0; i < controls_.size(); ++i) {
    Control& c = controls_[i];
    c.def = &definition.controls[i];
    const ControlDef& d = *c.def;
    c.picture = events_.picture(d.number);
    c.field = events_.bound(d.number);
    if (d.kind == ControlKind::Tab) {
      // Counts the tabs of each sheet as they come, indexed by the sheet's number less one, so
      // control numbers run from 1 to the number of controls. Two tabs on sheet 2 get indices 0
      // and 1 from tabsOnSheet[1].
      c.tabIndex = tabsOnSheet[static_cast<std::size_t>(d.container) - 1]++;
      c.enabled = !d.disabled;
    }
    c.tab = holdingTab(definition, d.number);
    c.tooltip = wideFromUtf8(d.tooltip);
    // The brush is made once and deleted by the destructor. The colour is kept for SetBkColor when
    // the control asks for its colours.
    if (d.background) {
      c.colour = colourRef(*d.background);
      c.background = CreateSolidBrush(c.colour);
    }
  }
}

// The pointer in DWLP_USER is cleared before DestroyWindow, so messages sent while the dialog is
// destroyed reach dialogProc with no window to call into. Brushes and icons are freed only after
// the windows that use them are gone.
Win32Window::~Win32Window() {
  events_.close();
  if (dialog_ != nullptr) {
    SetWindowLongPtrW(dialog_, DWLP_USER, 0);
    DestroyWindow(dialog_);
  }
  for (Control& c : controls_)
    if (c.background != nullptr) DeleteObject(c.background);
  if (bigIcon_ != nullptr) DestroyIcon(bigIcon_);
  if (smallIcon_ != nullptr) DestroyIcon(smallIcon_);
}

HWND Win32Window::window(int control) const {
  const Control* c = controlAt(controls_, control);
  return c != nullptr ? c->hwnd : nullptr;
}

bool Win32Window::tabEnabled(int control) const {
  const Control* c = controlAt(controls_, control);
  return c != nullptr && c->def->kind == ControlKind::Tab && c->enabled;
}

Win32Window::Control* Win32Window::find(int control) {
  return controlAt(controls_, control);
}

Win32Window::Control* Win32Window::byItem(int id) {
  return find(id - kFirstId);
}

// A tab's hwnd is null, so without the early return a null handle would match the first tab.
Win32Window::Control* Win32Window::byWindow(HWND hwnd) {
  if (hwnd == nullptr) return nullptr;
  for (Control& c : controls_)
    if (c.hwnd == hwnd) return &c;
  return nullptr;
}

// Opening twice does nothing. The timer's interval is in hundredths of a second and is set in
// milliseconds: 50 gives 500 ms.
void Win32Window::open() {
  if (events_.isOpen()) return;
  events_.open();
  ShowWindow(dialog_, SW_SHOW);
  SetForegroundWindow(dialog_);
  UpdateWindow(dialog_);
  if (definition_.timerHundredths > 0)
    SetTimer(dialog_, kTimerId, static_cast<UINT>(definition_.timerHundredths) * 10, nullptr);
}

// The dialog is hidden, not destroyed, so a later open() shows it again.
void Win32Window::close() {
  events_.close();
  KillTimer(dialog_, kTimerId);
  ShowWindow(dialog_, SW_HIDE);
}

void Win32Window::enable(int control) {
  Control* c = find(control);
  if (c == nullptr) return;
  // A tab has no window to enable. Its flag is set and its sheet repainted, so drawItem draws its
  // title in the normal text colour.
  if (c->def->kind == ControlKind::Tab) {
    c->enabled = true;
    InvalidateRect(sheetOf(*c)->hwnd, nullptr, TRUE);
  } else {
    EnableWindow(c->hwnd, TRUE);
  }
}

// selection() decides what the number stands for, given which tabs can be chosen. For a control on
// a tab, that tab is shown before the focus moves, and an entry's whole text is then selected.
void Win32Window::select(int control) {
  const Selection target =
      selection(definition_, control, [this](int tab) { return tabEnabled(tab); });
  switch (target.kind) {
    case Selection::Kind::Nothing:
      return;
    case Selection::Kind::ChooseTab:
      showTab(*find(target.control), true);
      return;
    case Selection::Kind::FocusSheet:
      focus(find(target.control)->hwnd);
      return;
    case Selection::Kind::FocusControl:
      break;
  }
  Control* c = find(target.control);
  if (target.tab != 0) showTab(*find(target.tab), true);
  focus(c->hwnd);
  if (c->def->kind == ControlKind::Entry) SendMessageW(c->hwnd, EM_SETSEL, 0, -1);
}

void Win32Window::display(int control) {
  Control* c = find(control);
  if (c == nullptr || !c->field || c->hwnd == nullptr) return;
  if (c->def->kind == ControlKind::Entry) {
    // An edit in progress stays; it is stored when the user leaves the control.
    if (GetFocus() == c->hwnd && SendMessageW(c->hwnd, EM_GETMODIFY, 0, 0) != FALSE) return;
    const std::wstring shown = fromBytes(c->picture->format(*c->field));
    // A number wider than its picture is shown whole; typing stays limited.
    const int limit = std::max(c->picture->width, static_cast<int>(shown.size()));
    if (c->limit != limit) {
      SendMessageW(c->hwnd, EM_SETLIMITTEXT, static_cast<WPARAM>(limit), 0);
      c->limit = limit;
    }
    // Only a changed text is set again, so that a selection survives a redisplay.
    if (windowText(c->hwnd) != shown) SetWindowTextW(c->hwnd, shown.c_str());
    // Clearing the modify flag after the text is set makes modified() report only what the user
    // typed.
    SendMessageW(c->hwnd, EM_SETMODIFY, FALSE, 0);
  } else if (c->def->kind == ControlKind::List) {
    const std::string_view value = (*std::get_if<Text*>(&*c->field))->view();
    const int index = listEntryFor(c->def->entries, value);
    // A text that is none of the entries shows as it stands, with no entry chosen.
    c->placeholder = index < 0 ? fromBytes(value) : std::wstring();
    // An index of -1 clears the selection, and drawItem then draws the placeholder. The repaint is
    // needed because the placeholder can change while the selection does not.
    SendMessageW(c->hwnd, CB_SETCURSEL, static_cast<WPARAM>(index), 0);
    InvalidateRect(c->hwnd, nullptr, FALSE);
  }
}

bool Win32Window::modified(int control) const {
  return SendMessageW(window(control), EM_GETMODIFY, 0, 0) != FALSE;
}

void Win32Window::clearModified(int control) {
  SendMessageW(window(control), EM_SETMODIFY, FALSE, 0);
}

std::optional<std::string> Win32Window::text(int control) const {
  return toBytes(windowText(window(control)));
}

void Win32Window::beep() {
  MessageBeep(MB_OK);
}

std::int32_t Win32Window::nativeHandle() const {
  return handleBits(static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(dialog_)));
}

void Win32Window::message(std::string_view text, std::string_view caption, MessageIcon icon) {
  const std::wstring t = fromBytes(text);
  const std::wstring c = fromBytes(caption);
  // The box runs through the queue's modal(). It is owned by the dialog only while the window is
  // open, and shows a stop icon or else an exclamation mark.
  events_.modal([&] {
    MessageBoxW(
        events_.isOpen() ? dialog_ : nullptr, t.c_str(), c.c_str(),
        static_cast<UINT>(MB_OK | (icon == MessageIcon::Stop ? MB_ICONSTOP : MB_ICONEXCLAMATION)));
  });
}

}  // namespace quorvel
