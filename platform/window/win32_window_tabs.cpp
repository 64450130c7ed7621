// The Win32 window's tab sheet: choosing a tab shows its controls; a
// disabled tab cannot be chosen; prompts on a page show the page behind them.
#include <windows.h>
// <commctrl.h> needs <windows.h> before it.
#include <commctrl.h>
#include <uxtheme.h>
#include <vssym32.h>

#include <algorithm>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "platform/window/definition_check.hpp"
#include "platform/window/win32_window.hpp"
#include "platform/window/win32_window_shared.hpp"
#include "platform/window/window_rules.hpp"

namespace quorvel {

using namespace win32_window;

Win32Window::Control* Win32Window::sheetOf(const Control& tab) {
  return find(tab.def->container);
}

// Chooses a tab: its controls show, those of the sheet's other tabs hide. When
// the focus was on a control that hides, it moves to the chosen tab.
void Win32Window::showTab(Control& tab, bool notify) {
  Control* sheet = sheetOf(tab);
  const int before = sheet->shownTab;
  sheet->shownTab = tab.def->number;
  SendMessageW(sheet->hwnd, TCM_SETCURSEL, static_cast<WPARAM>(tab.tabIndex), 0);
  HWND focused = GetFocus();
  bool focusHidden = false;
  for (Control& c : controls_) {
    if (c.tab == 0 || c.hwnd == nullptr || find(c.tab)->def->container != sheet->def->number)
      continue;
    const bool show = c.tab == tab.def->number;
    if (!show && (c.hwnd == focused || IsChild(c.hwnd, focused))) focusHidden = true;
    ShowWindow(c.hwnd, show ? SW_SHOWNA : SW_HIDE);
  }
  if (focusHidden) {
    HWND next = nullptr;
    for (Control& c : controls_)
      if (c.tab == tab.def->number && c.hwnd != nullptr && next == nullptr &&
          (GetWindowLongW(c.hwnd, GWL_STYLE) & (WS_TABSTOP | WS_DISABLED)) == WS_TABSTOP)
        next = c.hwnd;
    focus(next != nullptr ? next : sheet->hwnd);
  }
  if (notify && before != tab.def->number) {
    events_.report(event::TabChanging, sheet->def->number);
    events_.report(event::NewSelection, sheet->def->number);
  }
}

// Ctrl+Tab and Ctrl+Page Down choose the next tab that can be chosen,
// Ctrl+Shift+Tab and Ctrl+Page Up the one before.
void Win32Window::stepTab(bool forward) {
  for (Control& sheet : controls_) {
    if (sheet.def->kind != ControlKind::Sheet) continue;
    std::vector<Control*> tabs;
    for (Control& c : controls_)
      if (c.def->kind == ControlKind::Tab && c.def->container == sheet.def->number)
        tabs.push_back(&c);
    if (tabs.empty()) return;
    const auto count = static_cast<int>(tabs.size());
    const auto current = static_cast<int>(SendMessageW(sheet.hwnd, TCM_GETCURSEL, 0, 0));
    for (int step = 1; step < count; ++step) {
      const int i = ((current + (forward ? step : -step)) % count + count) % count;
      if (tabs[static_cast<std::size_t>(i)]->enabled) {
        showTab(*tabs[static_cast<std::size_t>(i)], true);
        return;
      }
    }
    return;
  }
}

INT_PTR Win32Window::notify(const NMHDR& header) {
  Control* sheet = byItem(static_cast<int>(header.idFrom));
  if (sheet == nullptr || sheet->def->kind != ControlKind::Sheet) return FALSE;
  if (header.code == TCN_SELCHANGING) {
    // A tab control has no disabled tabs of its own: the change to one is refused here.
    DWORD pos = GetMessagePos();
    TCHITTESTINFO hit{{static_cast<short>(LOWORD(pos)), static_cast<short>(HIWORD(pos))}, 0};
    ScreenToClient(sheet->hwnd, &hit.pt);
    const auto target =
        static_cast<int>(SendMessageW(sheet->hwnd, TCM_HITTEST, 0, reinterpret_cast<LPARAM>(&hit)));
    bool refuse = false;
    for (const Control& c : controls_)
      if (c.def->kind == ControlKind::Tab && c.def->container == sheet->def->number &&
          c.tabIndex == target && !c.enabled)
        refuse = true;
    SetWindowLongPtrW(dialog_, DWLP_MSGRESULT, refuse ? TRUE : FALSE);
    return TRUE;
  }
  if (header.code == TCN_SELCHANGE) {
    const auto index = static_cast<int>(SendMessageW(sheet->hwnd, TCM_GETCURSEL, 0, 0));
    for (Control& c : controls_) {
      if (c.def->kind != ControlKind::Tab || c.def->container != sheet->def->number ||
          c.tabIndex != index)
        continue;
      if (c.enabled) {
        showTab(c, true);
      } else if (Control* shown = find(sheet->shownTab)) {
        // Keys that the hit test does not see (the arrows on the tab bar) land here.
        SendMessageW(sheet->hwnd, TCM_SETCURSEL, static_cast<WPARAM>(shown->tabIndex), 0);
      }
    }
    return TRUE;
  }
  return FALSE;
}

LRESULT CALLBACK Win32Window::sheetProc(HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam,
                                        UINT_PTR, DWORD_PTR self) {
  if (message == WM_SETFOCUS) {
    auto* w = reinterpret_cast<Win32Window*>(self);
    if (Control* c = w->byWindow(hwnd)) w->events_.report(event::Selected, c->def->number);
  }
  return DefSubclassProc(hwnd, message, wParam, lParam);
}

// A prompt on a tab stands over the sheet's page, not the dialog: under a
// theme, whose page differs from the dialog's face, it paints the part of the
// page it covers before its text, as the sheet paints it. Unthemed, the page
// is the dialog's face and the prompt keeps its own background.
bool Win32Window::paintPageBehind(const Control& prompt, HDC dc) {
  if (prompt.tab == 0) return false;
  const Control* tab = find(prompt.tab);
  const Control* sheet = tab != nullptr ? sheetOf(*tab) : nullptr;
  if (sheet == nullptr || sheet->hwnd == nullptr) return false;
  HTHEME theme = GetWindowTheme(sheet->hwnd);
  if (theme == nullptr) return false;
  RECT page{};
  GetClientRect(sheet->hwnd, &page);
  RECT item{};
  if (SendMessageW(sheet->hwnd, TCM_GETITEMRECT, 0, reinterpret_cast<LPARAM>(&item)) != 0)
    page.top = item.bottom;
  MapWindowPoints(sheet->hwnd, prompt.hwnd, reinterpret_cast<POINT*>(&page), 2);
  return SUCCEEDED(DrawThemeBackground(theme, dc, TABP_PANE, 0, &page, nullptr));
}

}  // namespace quorvel
