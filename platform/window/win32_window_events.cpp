// The Win32 window's messages: the loop that accept() runs and what each
// message, command and key becomes in the event queue.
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

namespace {

// A key that a full edit dropped, for the control number in wParam: handled
// once the edit has finished with the key, which marks the edit changed.
constexpr UINT kDroppedKey = WM_APP + 1;

}  // namespace

bool Win32Window::drawItem(const DRAWITEMSTRUCT& item) {
  Control* c = byItem(static_cast<int>(item.CtlID));
  if (c == nullptr) return false;
  HDC dc = item.hDC;
  RECT r = item.rcItem;
  SetBkMode(dc, TRANSPARENT);
  if (item.CtlType == ODT_TAB) {
    bool enabled = true;
    std::wstring title;
    for (const Control& t : controls_)
      if (t.def->kind == ControlKind::Tab && t.def->container == c->def->number &&
          t.tabIndex == static_cast<int>(item.itemID)) {
        enabled = t.enabled;
        title = wideFromUtf8(t.def->text);
      }
    SetTextColor(dc, GetSysColor(enabled ? COLOR_BTNTEXT : COLOR_GRAYTEXT));
    DrawTextW(dc, title.c_str(), static_cast<int>(title.size()), &r,
              DT_SINGLELINE | DT_CENTER | DT_VCENTER);
    return true;
  }
  if (item.CtlType != ODT_COMBOBOX) return false;
  std::wstring text;
  if (item.itemID == static_cast<UINT>(-1)) {
    text = c->placeholder;
  } else {
    const LRESULT n = SendMessageW(c->hwnd, CB_GETLBTEXTLEN, item.itemID, 0);
    text.assign(static_cast<std::size_t>(std::max<LRESULT>(n, 0)) + 1, L'\0');
    const LRESULT got =
        SendMessageW(c->hwnd, CB_GETLBTEXT, item.itemID, reinterpret_cast<LPARAM>(text.data()));
    text.resize(static_cast<std::size_t>(std::max<LRESULT>(got, 0)));
  }
  const bool selected = (item.itemState & ODS_SELECTED) != 0;
  const bool disabled = (item.itemState & ODS_DISABLED) != 0;
  FillRect(dc, &r, GetSysColorBrush(selected ? COLOR_HIGHLIGHT : COLOR_WINDOW));
  SetTextColor(dc, GetSysColor(disabled   ? COLOR_GRAYTEXT
                               : selected ? COLOR_HIGHLIGHTTEXT
                                          : COLOR_WINDOWTEXT));
  RECT inset = r;
  inset.left += 2;
  inset.right -= 2;
  DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &inset,
            DT_SINGLELINE | DT_VCENTER | DT_NOPREFIX | DT_END_ELLIPSIS);
  if ((item.itemState & ODS_FOCUS) != 0 && (item.itemState & ODS_NOFOCUSRECT) == 0)
    DrawFocusRect(dc, &r);
  return true;
}

bool Win32Window::accept() {
  return events_.accept([this] {
    MSG m;
    const BOOL got = GetMessageW(&m, nullptr, 0, 0);
    if (got == -1) return false;
    if (got == 0) {
      // Someone asked the thread to quit: a close request like the frame's.
      events_.push(event::CloseWindow);
      return true;
    }
    refusedBy_ = nullptr;
    if (intercept(m) || IsDialogMessageW(dialog_, &m)) return true;
    TranslateMessage(&m);
    DispatchMessageW(&m);
    return true;
  });
}

INT_PTR Win32Window::handle(UINT message, WPARAM wParam, LPARAM lParam) {
  switch (message) {
    case WM_COMMAND:
      command(LOWORD(wParam), HIWORD(wParam));
      return TRUE;
    case WM_NOTIFY:
      return notify(*reinterpret_cast<const NMHDR*>(lParam));
    case WM_DRAWITEM:
      return drawItem(*reinterpret_cast<const DRAWITEMSTRUCT*>(lParam)) ? TRUE : FALSE;
    case WM_CTLCOLOREDIT:
    case WM_CTLCOLORSTATIC: {
      Control* c = byWindow(reinterpret_cast<HWND>(lParam));
      if (c != nullptr && c->background == nullptr && c->def->kind == ControlKind::Prompt &&
          paintPageBehind(*c, reinterpret_cast<HDC>(wParam))) {
        SetBkMode(reinterpret_cast<HDC>(wParam), TRANSPARENT);
        return reinterpret_cast<INT_PTR>(GetStockObject(NULL_BRUSH));
      }
      if (c == nullptr || c->background == nullptr) return FALSE;
      SetBkColor(reinterpret_cast<HDC>(wParam), c->colour);
      return reinterpret_cast<INT_PTR>(c->background);
    }
    case WM_TIMER:
      if (wParam == kTimerId) events_.tick();
      return TRUE;
    case kDroppedKey:
      events_.overflow(static_cast<int>(wParam));
      return TRUE;
    case WM_ACTIVATE:
      if (LOWORD(wParam) != WA_INACTIVE) events_.report(event::GainFocus);
      return FALSE;  // the dialog manager restores the focus
    case WM_SIZE:
      if (wParam == SIZE_MINIMIZED) {
        minimised_ = true;
      } else if (wParam == SIZE_RESTORED && minimised_) {
        minimised_ = false;
        events_.report(event::Redisplay);
      }
      return FALSE;
    case WM_CLOSE:
      // The procedure decides: its loop ends on the event and then closes the window.
      events_.report(event::CloseWindow);
      return TRUE;
    case WM_ENDSESSION:
      // Windows may end the process as soon as this returns: the close runs to
      // its end, and the program with it, before that.
      if (wParam != FALSE) events_.endSession();
      return TRUE;
    default:
      return FALSE;
  }
}

void Win32Window::command(int id, int code) {
  if (id == IDOK) {
    // Enter in an edit accepts its text there and then.
    if (Control* c = byWindow(GetFocus()); c != nullptr && c->def->kind == ControlKind::Entry)
      events_.commit(c->def->number);
    return;
  }
  Control* c = byItem(id);
  if (c == nullptr) return;
  switch (c->def->kind) {
    case ControlKind::Entry:
      if (code == EN_SETFOCUS) events_.report(event::Selected, c->def->number);
      if (code == EN_MAXTEXT)
        PostMessageW(dialog_, kDroppedKey, static_cast<WPARAM>(c->def->number), 0);
      // Leaving the edit for another control of this window accepts its text;
      // the window losing the activation does not.
      if (code == EN_KILLFOCUS) {
        // An edit scrolled to keep the caret in sight stays scrolled: without
        // the focus it shows its text from the start again.
        SendMessageW(c->hwnd, EM_SETSEL, 0, 0);
        SendMessageW(c->hwnd, EM_SCROLLCARET, 0, 0);
        HWND to = GetFocus();
        if (to != nullptr && (to == dialog_ || IsChild(dialog_, to)) &&
            !events_.commit(c->def->number))
          refusedBy_ = to;
      }
      break;
    case ControlKind::List:
      if (code == CBN_SETFOCUS) events_.report(event::Selected, c->def->number);
      if (code == CBN_SELENDOK ||
          (code == CBN_SELCHANGE && SendMessageW(c->hwnd, CB_GETDROPPEDSTATE, 0, 0) == FALSE))
        chosen(*c);
      break;
    case ControlKind::Button:
      if (code == BN_SETFOCUS) events_.report(event::Selected, c->def->number);
      // An access key moves the focus to its button before pressing it: a
      // refusal on the way there drops the press, as a pending edit's does.
      if (code == BN_CLICKED && refusedBy_ != c->hwnd) events_.press(c->def->number);
      break;
    case ControlKind::Sheet:  // its choices come as notifications
    case ControlKind::Tab:
    case ControlKind::Prompt:
      break;
  }
}

void Win32Window::chosen(Control& list) {
  const LRESULT index = SendMessageW(list.hwnd, CB_GETCURSEL, 0, 0);
  if (events_.choose(list.def->number, static_cast<int>(index))) list.placeholder.clear();
}

// Keys that the window takes before any control sees them: the alert keys (an
// edit would take Ctrl+K for itself, a list would search for the letter) and
// the keys that step through the tabs.
bool Win32Window::intercept(const MSG& m) {
  if (m.message != WM_KEYDOWN && m.message != WM_SYSKEYDOWN) return false;
  if (m.hwnd != dialog_ && !IsChild(dialog_, m.hwnd)) return false;
  const bool ctrl = GetKeyState(VK_CONTROL) < 0;
  const bool alt = GetKeyState(VK_MENU) < 0;
  const bool shift = GetKeyState(VK_SHIFT) < 0;
  const auto vk = static_cast<int>(m.wParam);
  if (ctrl && !alt && (vk == VK_TAB || vk == VK_NEXT || vk == VK_PRIOR)) {
    stepTab(vk == VK_TAB ? !shift : vk == VK_NEXT);
    return true;
  }
  if (shift || !((vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9'))) return false;
  const int code = vk | (ctrl ? key::Ctrl : 0) | (alt ? key::Alt : 0);
  if (!events_.isAlertKey(code)) return false;
  events_.report(event::AlertKey, 0, code);
  return true;
}

void Win32Window::focus(HWND hwnd) {
  if (hwnd != nullptr) SendMessageW(dialog_, WM_NEXTDLGCTL, reinterpret_cast<WPARAM>(hwnd), TRUE);
}

}  // namespace quorvel
