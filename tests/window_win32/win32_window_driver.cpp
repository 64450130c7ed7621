// The window contract's driver for the Win32 runtime: the real controls of
// Wine, real input through SendInput.
#include <gtest/gtest.h>
#include <windows.h>
// <commctrl.h> needs <windows.h> before it.
#include <commctrl.h>

#include <map>
#include <utility>

#include "platform/window/win32_window.hpp"
#include "tests/window_contract/window_driver.hpp"
#include "tests/window_win32/win32_input.hpp"

namespace quorvel {
namespace {

using namespace win32_input;

// The marks that thread timers post, by timer.
std::map<UINT_PTR, std::pair<Win32Window*, int>> gMarks;

// Thread timers repeat, so this one is killed first; an id not in gMarks posts nothing, and a
// found one posts its code once and is removed.
void CALLBACK postMark(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  const auto it = gMarks.find(id);
  if (it == gMarks.end()) return;
  it->second.first->post(it->second.second);
  gMarks.erase(it);
}

// Set by build(); the search below skips it so the frame is never taken for the box.
HWND gFrame = nullptr;  // the window whose message box is read
MessageSeen gBox;

// Reads and closes the message box of this thread.
void CALLBACK closeMessageBox(HWND, UINT, UINT_PTR id, DWORD) {
  KillTimer(nullptr, id);
  // Only this thread's top-level windows are searched; the first visible match ends the search by
  // returning FALSE.
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM) {
        if (className(hwnd) != L"#32770" || hwnd == gFrame || !IsWindowVisible(hwnd)) return TRUE;
        gBox.caption = narrow(text(hwnd));
        gBox.text = narrow(text(GetDlgItem(hwnd, 0xFFFF)));
        // The icon's static, by the identifier of Windows or that of Wine.
        for (int item : {0x14, 0x440}) {
          HWND icon = GetDlgItem(hwnd, item);
          if (icon == nullptr) continue;
          // LoadIconW with a null module gives the shared system icon, so comparing handles tells
          // which one the box shows; any other icon leaves icon empty.
          const auto shown = reinterpret_cast<HICON>(SendMessageW(icon, STM_GETICON, 0, 0));
          if (shown == LoadIconW(nullptr, IDI_HAND)) gBox.icon = MessageIcon::Stop;
          if (shown == LoadIconW(nullptr, IDI_EXCLAMATION)) gBox.icon = MessageIcon::Exclamation;
        }
        // Posted, not sent, so the box closes from its own loop after this callback returns.
        PostMessageW(hwnd, WM_COMMAND, IDOK, 0);
        return FALSE;
      },
      0);
}

class Win32WindowDriver final : public WindowDriver {
 public:
  // Kills the timers still pending so none fires into a later test's loop with a pointer to this
  // window.
  ~Win32WindowDriver() override {
    for (const auto& [id, mark] : gMarks) KillTimer(nullptr, id);
    gMarks.clear();
    gFrame = nullptr;
  }

  std::unique_ptr<WindowRuntime> build(const WindowDefinition& definition,
                                       std::span<const FieldRef> fields) override {
    auto runtime = factory_.build(definition, fields);
    // Null when the factory fails or the runtime is not a Win32Window; gFrame follows it.
    w_ = dynamic_cast<Win32Window*>(runtime.get());
    definition_ = &definition;
    gFrame = w_ != nullptr ? w_->frame() : nullptr;
    return runtime;
  }
  std::string failure() const override { return factory_.failure(); }

  bool show() override {
    SetForegroundWindow(w_->frame());
    return IsWindowVisible(w_->frame()) != FALSE;
  }
  void postLater(int code, int ms) override {
    // The id the system returns keys gMarks; the mark reaches the window when postMark runs in a
    // loop of this thread.
    const UINT_PTR id = SetTimer(nullptr, 0, static_cast<UINT>(ms), postMark);
    gMarks[id] = {w_, code};
  }
  void idle(int ms) override {
    const ULONGLONG end = GetTickCount64() + static_cast<ULONGLONG>(ms);
    // Sleeps until input arrives or the end comes, then dispatches everything queued, timer
    // callbacks included.
    for (ULONGLONG now = GetTickCount64(); now < end; now = GetTickCount64()) {
      MsgWaitForMultipleObjects(0, nullptr, FALSE, static_cast<DWORD>(end - now), QS_ALLINPUT);
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
    }
  }
  int settleMs() const override { return 150; }

  std::string text(int control) override { return narrow(win32_input::text(window(control))); }
  bool visible(int control) override { return IsWindowVisible(window(control)) != FALSE; }
  bool frameVisible() override { return IsWindowVisible(w_->frame()) != FALSE; }
  int focused() override {
    // Climbs to the frame, so focus on a child inside a control counts for that control; a dialog
    // id minus itemId(0) counts only if it is in range and window(n) is this very handle.
    for (HWND h = GetFocus(); h != nullptr && h != w_->frame(); h = GetParent(h)) {
      const int n = GetDlgCtrlID(h) - Win32Window::itemId(0);
      if (n >= 1 && n <= static_cast<int>(definition_->controls.size()) && window(n) == h) return n;
    }
    return 0;
  }

  int tabCount() override {
    return static_cast<int>(SendMessageW(sheet(), TCM_GETITEMCOUNT, 0, 0));
  }
  int chosenTab() override { return static_cast<int>(SendMessageW(sheet(), TCM_GETCURSEL, 0, 0)); }
  bool tabEnabled(int index) override {
    // Counts only Tab controls, in the definition's order: index 1 names the second Tab; an index
    // past them gives false.
    for (const ControlDef& c : definition_->controls)
      if (c.kind == ControlKind::Tab && index-- == 0) return w_->tabEnabled(c.number);
    return false;
  }
  void clickTab(int index) override {
    RECT r;
    // The tab's rectangle is in the sheet's client coordinates; its centre is clicked, so {10, 2,
    // 70, 22} is clicked at (40, 12).
    SendMessageW(sheet(), TCM_GETITEMRECT, static_cast<WPARAM>(index),
                 reinterpret_cast<LPARAM>(&r));
    clickAt(sheet(), {(r.left + r.right) / 2, (r.top + r.bottom) / 2});
  }

  std::vector<std::string> entries(int list) override {
    std::vector<std::string> out;
    const auto count = static_cast<int>(SendMessageW(window(list), CB_GETCOUNT, 0, 0));
    for (int i = 0; i < count; ++i) {
      wchar_t buffer[32] = {};
      SendMessageW(window(list), CB_GETLBTEXT, static_cast<WPARAM>(i),
                   reinterpret_cast<LPARAM>(buffer));
      out.push_back(narrow(buffer));
    }
    return out;
  }
  int chosenEntry(int list) override {
    return static_cast<int>(SendMessageW(window(list), CB_GETCURSEL, 0, 0));
  }
  int dropRows(int list) override {
    return static_cast<int>(SendMessageW(window(list), CB_GETMINVISIBLE, 0, 0));
  }

  // The colour the dialog gives the field, as the edit asks for it.
  std::uint32_t background(int entry) override {
    HWND edit = window(entry);
    HDC dc = GetDC(edit);
    // Read-only edits ask with WM_CTLCOLORSTATIC and others with WM_CTLCOLOREDIT, so the frame
    // answers as it would the edit itself.
    const UINT ask = (style(edit) & ES_READONLY) != 0 ? WM_CTLCOLORSTATIC : WM_CTLCOLOREDIT;
    auto brush = reinterpret_cast<HBRUSH>(SendMessageW(
        w_->frame(), ask, reinterpret_cast<WPARAM>(dc), reinterpret_cast<LPARAM>(edit)));
    ReleaseDC(edit, dc);
    COLORREF colour = GetSysColor(COLOR_WINDOW);  // the default colours
    LOGBRUSH lb{};
    // A null brush, or one that cannot be read, leaves the system window colour.
    if (brush != nullptr && GetObjectW(brush, sizeof lb, &lb) != 0) colour = lb.lbColor;
    // COLORREF holds blue highest: RGB(0x12, 0x34, 0x56) is 0x563412 and comes out as 0x123456.
    return static_cast<std::uint32_t>(GetRValue(colour)) << 16 |
           static_cast<std::uint32_t>(GetGValue(colour)) << 8 | GetBValue(colour);
  }
  int firstShown(int entry) override {
    // For a single-line edit this message gives the index of the first visible character, not a
    // line.
    return static_cast<int>(SendMessageW(window(entry), EM_GETFIRSTVISIBLELINE, 0, 0));
  }
  int textRoom(int entry) override {
    RECT client;
    GetClientRect(window(entry), &client);
    const LRESULT margins = SendMessageW(window(entry), EM_GETMARGINS, 0, 0);
    // The left margin is in the low word and the right in the high: a client 100 wide with margins
    // 1 and 1 leaves 98.
    return client.right - LOWORD(margins) - HIWORD(margins);
  }
  int widestDigit(int entry) override {
    HWND edit = window(entry);
    HDC dc = GetDC(edit);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(edit, WM_GETFONT, 0, 0)));
    int widest = 0;
    for (wchar_t digit = L'0'; digit <= L'9'; ++digit) {
      SIZE one{};
      GetTextExtentPoint32W(dc, &digit, 1, &one);
      widest = std::max<int>(widest, one.cx);
    }
    SelectObject(dc, old);
    ReleaseDC(edit, dc);
    return widest;
  }

  void keys(std::string_view utf8) override { typeKeys(widen(utf8)); }
  void press(char key, unsigned modifiers) override {
    std::vector<WORD> chord;
    if (modifiers & kShift) chord.push_back(VK_SHIFT);
    if (modifiers & kCtrl) chord.push_back(VK_CONTROL);
    if (modifiers & kAlt) chord.push_back(VK_MENU);
    // Modifiers go down in the order Shift, Ctrl, Alt, then the key; a letter 'A'-'Z' is already
    // its virtual-key code.
    chord.push_back(key == kKeyDown ? VK_DOWN : key == kKeyTab ? VK_TAB : static_cast<WORD>(key));
    std::vector<INPUT> in;
    for (WORD vk : chord) in.push_back(keyInput(vk, 0));
    // Released in reverse: press('S', kCtrl | kShift) sends Shift, Ctrl, S down, then S, Ctrl,
    // Shift up.
    for (auto it = chord.rbegin(); it != chord.rend(); ++it)
      in.push_back(keyInput(*it, KEYEVENTF_KEYUP));
    SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
  }
  void minimise() override { ShowWindow(w_->frame(), SW_MINIMIZE); }
  void restore() override { ShowWindow(w_->frame(), SW_RESTORE); }
  // Posted like a click on the close box, so the frame handles it when its loop next runs.
  void closeBox() override { PostMessageW(w_->frame(), WM_SYSCOMMAND, SC_CLOSE, 0); }

  void answerMessage(int ms) override {
    // Cleared first, so seen() is empty when the timer finds no box.
    gBox = {};
    SetTimer(nullptr, 0, static_cast<UINT>(ms), closeMessageBox);
  }
  MessageSeen seen() override { return gBox; }

 private:
  HWND window(int control) const { return w_->window(control); }
  HWND sheet() const {
    for (const ControlDef& c : definition_->controls)
      if (c.kind == ControlKind::Sheet) return window(c.number);
    return nullptr;
  }

  Win32WindowFactory factory_;
  Win32Window* w_ = nullptr;
  const WindowDefinition* definition_ = nullptr;
};

}  // namespace

std::unique_ptr<WindowDriver> makeWindowDriver() {
  return std::make_unique<Win32WindowDriver>();
}

}  // namespace quorvel
