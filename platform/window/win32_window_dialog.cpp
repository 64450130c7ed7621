// The Win32 window's dialog: the template made from the definition, the
// dialog it creates, and the sizes that follow from the text in its font.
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

// A dialog template (DLGTEMPLATE and its items): 16-bit words, items on
// 32-bit boundaries.
class TemplateWriter {
 public:
  // Words are appended in the order the template reads them. A DWORD goes low word first, so
  // 0x00010002 is written as 2 then 1.
  void word(unsigned v) { words_.push_back(static_cast<unsigned short>(v)); }
  void dword(DWORD v) {
    word(v & 0xFFFF);
    word(v >> 16);
  }
  // A string is its UTF-16 units and a terminating zero, so an empty string is a single zero word,
  // which the template reads as no text.
  void text(std::wstring_view s) {
    for (wchar_t c : s) word(static_cast<unsigned>(c));
    word(0);
  }
  // Pads to an even number of words, a 4-byte boundary, which each item template must start on.
  void align() {
    if (words_.size() % 2 != 0) word(0);
  }
  std::vector<unsigned short> take() { return std::move(words_); }

 private:
  std::vector<unsigned short> words_;
};

// Dialog units are 16-bit, so values are clamped to 0 to 32767: -5 becomes 0 and 40000 becomes
// 32767 instead of wrapping.
unsigned short du(int v) {
  return static_cast<unsigned short>(static_cast<short>(std::clamp(v, 0, 0x7FFF)));
}

}  // namespace

// Initialises the common control classes once per process, builds the template from the window's
// definition and creates a modeless dialog, passing the window as the creation parameter that
// dialogProc stores. On failure, the system's text for the error, with trailing line breaks and
// spaces trimmed, goes into the failure reason, and the unique_ptr destroys the window.
std::unique_ptr<WindowRuntime> Win32WindowFactory::make(const WindowDefinition& definition,
                                                        std::span<const FieldRef> fields) {
  static const bool commonControls = [] {
    INITCOMMONCONTROLSEX icc{sizeof(INITCOMMONCONTROLSEX),
                             ICC_TAB_CLASSES | ICC_BAR_CLASSES | ICC_STANDARD_CLASSES};
    return InitCommonControlsEx(&icc) != FALSE;
  }();
  (void)commonControls;
  std::unique_ptr<Win32Window> window(new Win32Window(definition, fields));
  const std::vector<unsigned short> bytes = window->dialogTemplate();
  // Cleared first, so the code read after a failure is this call's and not one left by an earlier
  // call.
  SetLastError(0);
  HWND dialog = CreateDialogIndirectParamW(
      GetModuleHandleW(nullptr), reinterpret_cast<const DLGTEMPLATE*>(bytes.data()), nullptr,
      &Win32Window::dialogProc, reinterpret_cast<LPARAM>(window.get()));
  if (dialog == nullptr) {
    const DWORD error = GetLastError();
    wchar_t* text = nullptr;
    FormatMessageW(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
        nullptr, error, 0, reinterpret_cast<wchar_t*>(&text), 0, nullptr);
    std::string why = text != nullptr ? utf8(text).value_or("") : "";
    if (text != nullptr) LocalFree(text);
    while (!why.empty() && (why.back() == '\n' || why.back() == '\r' || why.back() == ' '))
      why.pop_back();
    fail("Windows cannot create the window (error " + std::to_string(error) +
         (why.empty() ? ")" : ": " + why + ")"));
    return nullptr;
  }
  return window;
}

// The sheet goes last: the last item is at the bottom of the Z order, so the
// tab control, clipped against its siblings, never paints over the pages.
std::vector<unsigned short> Win32Window::dialogTemplate() const {
  // Tabs get no item, as they are pages of the sheet's tab control. The item count written at the
  // head must equal the number of items that follow.
  std::vector<const Control*> items;
  for (const Control& c : controls_)
    if (c.def->kind != ControlKind::Tab && c.def->kind != ControlKind::Sheet) items.push_back(&c);
  for (const Control& c : controls_)
    if (c.def->kind == ControlKind::Sheet) items.push_back(&c);

  TemplateWriter t;
  // DS_SETFONT makes the point size and font name, written after the caption, part of the
  // template. x and y are written as 0 and DS_CENTER places the dialog.
  t.dword(WS_POPUP | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX | DS_SETFONT | DS_CENTER);
  t.dword(WS_EX_APPWINDOW | WS_EX_CONTROLPARENT);
  t.word(static_cast<unsigned>(items.size()));
  t.word(0);
  t.word(0);
  t.word(du(definition_.width));
  t.word(du(definition_.height));
  t.word(0);  // no menu
  t.word(0);  // the dialog class
  t.text(wideFromUtf8(definition_.caption));
  t.word(static_cast<unsigned>(definition_.fontPoints > 0 ? definition_.fontPoints : 8));
  t.text(wideFromUtf8(definition_.font));

  for (const Control* c : items) {
    const ControlDef& d = *c->def;
    DWORD style = WS_CHILD;
    DWORD exStyle = 0;
    const wchar_t* cls = L"";
    // Auto sizes are measured in the dialog's font once it exists.
    int w = d.w == kAuto ? 8 : d.w;
    int h = d.h == kAuto ? 8 : d.h;
    switch (d.kind) {
      case ControlKind::Sheet:
        cls = WC_TABCONTROLW;
        // The tabs are owner-drawn so that drawItem can grey a disabled tab's title.
        style |= WS_TABSTOP | WS_CLIPSIBLINGS | TCS_OWNERDRAWFIXED;
        break;
      case ControlKind::Prompt:
        cls = L"STATIC";
        style |= SS_LEFTNOWORDWRAP;
        break;
      case ControlKind::Entry:
        cls = L"EDIT";
        style |= WS_TABSTOP | ES_AUTOHSCROLL;
        style |= d.justify == Justify::Right    ? ES_RIGHT
                 : d.justify == Justify::Center ? ES_CENTER
                                                : ES_LEFT;
        if (d.readOnly) style |= ES_READONLY;
        exStyle |= WS_EX_CLIENTEDGE;
        break;
      case ControlKind::List:
        cls = L"COMBOBOX";
        // Owner-drawn so that drawItem can show a value that is none of the entries.
        // CBS_HASSTRINGS keeps the strings so that CB_GETLBTEXT can read them back.
        style |= WS_TABSTOP | WS_VSCROLL | CBS_DROPDOWNLIST | CBS_OWNERDRAWFIXED | CBS_HASSTRINGS;
        break;
      case ControlKind::Button:
        cls = L"BUTTON";
        // BS_NOTIFY makes the button send BN_SETFOCUS, which command() reports as the control
        // being selected.
        style |= WS_TABSTOP | BS_PUSHBUTTON | BS_NOTIFY;
        break;
      case ControlKind::Tab:
        break;
    }
    if (d.disabled) style |= WS_DISABLED;
    if (c->tab == 0) style |= WS_VISIBLE;  // the tabs' controls show with their tab
    t.align();
    t.dword(style);
    t.dword(exStyle);
    t.word(du(d.x));
    t.word(du(d.y));
    t.word(du(w));
    t.word(du(h));
    // The item id is kFirstId plus the control's number, which byItem turns back: control 5 is
    // item 1005.
    t.word(static_cast<unsigned>(itemId(d.number)));
    t.text(cls);
    // An entry starts empty; display() writes its field's formatted value.
    t.text(d.kind == ControlKind::Entry ? std::wstring() : wideFromUtf8(d.text));
    t.word(0);  // no creation data
  }
  return t.take();
}

// WM_INITDIALOG carries the window from make(), which is stored for every later message. Messages
// that come before it, such as WM_SETFONT for a DS_SETFONT template, and those after the
// destructor clears the pointer, find null and get the dialog manager's default handling.
INT_PTR CALLBACK Win32Window::dialogProc(HWND dialog, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_INITDIALOG) {
    SetWindowLongPtrW(dialog, DWLP_USER, lParam);
    auto* self = reinterpret_cast<Win32Window*>(lParam);
    self->dialog_ = dialog;
    self->initialise();
    // No focus yet: setting it would activate the hidden dialog, and open()
    // would then bring no activation.
    return FALSE;
  }
  auto* self = reinterpret_cast<Win32Window*>(GetWindowLongPtrW(dialog, DWLP_USER));
  if (self == nullptr) return FALSE;
  return self->handle(message, wParam, lParam);
}

// Every control's window is fetched before the second pass, because a tab needs its sheet's window
// to be inserted. In the second pass, tab titles are inserted at their index, the sheet is
// subclassed with this window as reference data and moved to the bottom of the Z order, and list
// entries are added with the number of rows the opened list shows.
void Win32Window::initialise() {
  for (Control& c : controls_)
    if (c.def->kind != ControlKind::Tab) c.hwnd = GetDlgItem(dialog_, itemId(c.def->number));
  for (Control& c : controls_) {
    const ControlDef& d = *c.def;
    if (d.kind == ControlKind::Tab) {
      Control* sheet = sheetOf(c);
      std::wstring title = wideFromUtf8(d.text);
      TCITEMW item{};
      item.mask = TCIF_TEXT;
      item.pszText = title.data();
      SendMessageW(sheet->hwnd, TCM_INSERTITEMW, static_cast<WPARAM>(c.tabIndex),
                   reinterpret_cast<LPARAM>(&item));
    } else if (d.kind == ControlKind::Sheet) {
      SetWindowSubclass(c.hwnd, &Win32Window::sheetProc, 1, reinterpret_cast<DWORD_PTR>(this));
      SetWindowPos(c.hwnd, HWND_BOTTOM, 0, 0, 0, 0, SWP_NOMOVE | SWP_NOSIZE | SWP_NOACTIVATE);
    } else if (d.kind == ControlKind::List) {
      // Without CBS_SORT, each entry is appended, so its index is its place in listEntries' order.
      for (std::string_view entry : listEntries(d.entries))
        SendMessageW(c.hwnd, CB_ADDSTRING, 0,
                     reinterpret_cast<LPARAM>(wideFromUtf8(entry).c_str()));
      if (d.dropRows > 0)
        SendMessageW(c.hwnd, CB_SETMINVISIBLE, static_cast<WPARAM>(d.dropRows), 0);
    }
  }
  // Auto sizes need the dialog's font and the control windows, so they come after both passes.
  // display() then writes every bound field.
  sizeAutoControls();
  addTooltips();
  setIcon();
  // The first tab of each sheet is chosen: only its controls show.
  for (Control& c : controls_)
    if (c.def->kind == ControlKind::Tab && c.tabIndex == 0) showTab(c, false);
  display();
}

// Every control is moved to its definition's place, converted from dialog units to pixels, with
// each auto width or height measured in the dialog's font. baseX is the pixel width of 4
// horizontal dialog units, one average character of that font.
void Win32Window::sizeAutoControls() {
  RECT units{0, 0, 4, 8};
  MapDialogRect(dialog_, &units);
  const int baseX = units.right;
  HDC dc = GetDC(dialog_);
  auto* font = reinterpret_cast<HFONT>(SendMessageW(dialog_, WM_GETFONT, 0, 0));
  HGDIOBJ old = SelectObject(dc, font);
  TEXTMETRICW tm{};
  GetTextMetricsW(dc, &tm);
  // Measures one line. The height is at least the font's, so an empty text measures 0 wide and one
  // line high.
  const auto textSize = [&](const std::wstring& text, UINT flags = 0) {
    RECT r{0, 0, 0, 0};
    DrawTextW(dc, text.c_str(), static_cast<int>(text.size()), &r,
              DT_CALCRECT | DT_SINGLELINE | flags);
    return SIZE{r.right, std::max<LONG>(r.bottom, tm.tmHeight)};
  };
  const auto dialogUnits = [&](const ControlDef& d) {
    // A negative width or height counts as 0 before the rectangle is converted to pixels.
    RECT r{d.x, d.y, d.x + std::max(d.w, 0), d.y + std::max(d.h, 0)};
    MapDialogRect(dialog_, &r);
    return r;
  };

  for (Control& c : controls_) {
    const ControlDef& d = *c.def;
    if (c.hwnd == nullptr) continue;
    const RECT at = dialogUnits(d);
    int w = at.right - at.left;
    int h = at.bottom - at.top;
    RECT outer = windowRectIn(c.hwnd, dialog_);
    RECT inner;
    GetClientRect(c.hwnd, &inner);
    // What the border takes around the client area: an edit with a 2-pixel client edge on each
    // side gives 4.
    const int frameX = (outer.right - outer.left) - inner.right;
    const int frameY = (outer.bottom - outer.top) - inner.bottom;
    switch (d.kind) {
      case ControlKind::Prompt: {
        const std::wstring text = wideFromUtf8(d.text);
        const SIZE s = textSize(text);
        // A glyph may reach past its advance (the last one's negative C width,
        // a synthesised overhang): the prompt ends after the ink, not before.
        int overhang = static_cast<int>(tm.tmOverhang);
        ABC abc{};
        if (!text.empty() && GetCharABCWidthsW(dc, text.back(), text.back(), &abc) != FALSE)
          overhang = std::max(overhang, -abc.abcC);
        if (d.w == kAuto) w = s.cx + overhang + 1;
        if (d.h == kAuto) h = s.cy;
        break;
      }
      case ControlKind::Entry: {
        // The picture's characters, the margins, the caret and the frame.
        const LRESULT margins = SendMessageW(c.hwnd, EM_GETMARGINS, 0, 0);
        int digit = 0;
        for (wchar_t n = L'0'; n <= L'9'; ++n) digit = std::max<int>(digit, textSize({n}).cx);
        const int chars = entryTextWidth(*c.picture, baseX, digit, textSize(L",").cx);
        // The width is the characters, the left and right margins (the low and high words of
        // EM_GETMARGINS), one pixel for the caret, and the frame.
        if (d.w == kAuto) w = chars + LOWORD(margins) + HIWORD(margins) + 1 + frameX;
        if (d.h == kAuto) h = tm.tmHeight + 2 + frameY;
        break;
      }
      case ControlKind::Button:
        // For example, a text 40 pixels wide with baseX 6 gives a width of 64.
        if (d.w == kAuto) w = textSize(wideFromUtf8(d.text)).cx + 4 * baseX;
        if (d.h == kAuto) h = tm.tmHeight + 2 * baseX;
        break;
      case ControlKind::List: {
        if (d.w == kAuto) {
          int widest = 0;
          for (std::string_view entry : listEntries(d.entries))
            widest = std::max<int>(widest, textSize(wideFromUtf8(entry), DT_NOPREFIX).cx);
          // What the box takes around its selection field, measured at a width
          // where the field is not squeezed to nothing.
          const int probe = widest + 20 * baseX;
          SetWindowPos(c.hwnd, nullptr, 0, 0, probe, outer.bottom - outer.top,
                       SWP_NOMOVE | SWP_NOZORDER | SWP_NOACTIVATE);
          COMBOBOXINFO info{};
          info.cbSize = sizeof info;
          GetComboBoxInfo(c.hwnd, &info);
          // For example, with widest 100 and baseX 7 the probe is 240. A selection field 210 wide
          // leaves 30 for the button and borders, and the width is 100 + 30 + 14 = 144.
          const int around = probe - (info.rcItem.right - info.rcItem.left);
          w = widest + around + 2 * baseX;  // the drawn text is inset, the focus frame too
        }
        const int itemHeight = tm.tmHeight + 2;
        SendMessageW(c.hwnd, CB_SETITEMHEIGHT, 0, itemHeight);
        // The height given to a drop-down list is that of the opened list; the
        // closed box takes the definition's height through its selection field.
        const int rows = std::max(d.dropRows, 1);
        // 0 means there is no height to match, so the closed box keeps what Windows gives it.
        const int want = d.h == kAuto ? 0 : h;
        // Not every version reads the field's height back as it was set:
        // the request follows what the closed box measures.
        LRESULT request = SendMessageW(c.hwnd, CB_GETITEMHEIGHT, static_cast<WPARAM>(-1), 0);
        // Up to four tries. Each sizes the box to its closed height plus the opened rows, then
        // moves the field's height request by the gap between the wanted and measured heights. For
        // example, wanting 20 and measuring 24 with a request of 18 asks for 14 next. The request
        // never drops below 1.
        for (int attempt = 0; attempt < 4; ++attempt) {
          const RECT now = windowRectIn(c.hwnd, dialog_);
          const int closed = now.bottom - now.top;
          SetWindowPos(c.hwnd, nullptr, at.left, at.top, w, closed + rows * itemHeight + 2,
                       SWP_NOZORDER | SWP_NOACTIVATE);
          if (want == 0 || closed == want) break;
          request = std::max<LRESULT>(1, request + want - closed);
          SendMessageW(c.hwnd, CB_SETITEMHEIGHT, static_cast<WPARAM>(-1), request);
        }
        // The list is already placed. The SetWindowPos below would give it only the closed height,
        // leaving the opened list no rows.
        continue;
      }
      case ControlKind::Sheet:
      case ControlKind::Tab:
        break;
    }
    // A sheet keeps its definition's size, converted to pixels.
    SetWindowPos(c.hwnd, nullptr, at.left, at.top, w, h, SWP_NOZORDER | SWP_NOACTIVATE);
  }
  SelectObject(dc, old);
  ReleaseDC(dialog_, dc);
}

// The tooltip control is made only when a control with a window has a tooltip. Each tool is the
// control's own window (TTF_IDISHWND), and the tooltip control subclasses it to see the mouse
// itself (TTF_SUBCLASS), so the dialog relays nothing. A tab has no window and so gets no tooltip.
void Win32Window::addTooltips() {
  bool any = false;
  for (const Control& c : controls_) any = any || (!c.tooltip.empty() && c.hwnd != nullptr);
  if (!any) return;
  tooltips_ = CreateWindowExW(WS_EX_TOPMOST, TOOLTIPS_CLASSW, nullptr,
                              WS_POPUP | TTS_ALWAYSTIP | TTS_NOPREFIX, CW_USEDEFAULT, CW_USEDEFAULT,
                              CW_USEDEFAULT, CW_USEDEFAULT, dialog_, nullptr,
                              GetModuleHandleW(nullptr), nullptr);
  if (tooltips_ == nullptr) return;
  for (Control& c : controls_) {
    if (c.tooltip.empty() || c.hwnd == nullptr) continue;
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.uFlags = TTF_IDISHWND | TTF_SUBCLASS;
    tool.hwnd = dialog_;
    tool.uId = reinterpret_cast<UINT_PTR>(c.hwnd);
    tool.lpszText = c.tooltip.data();
    SendMessageW(tooltips_, TTM_ADDTOOLW, 0, reinterpret_cast<LPARAM>(&tool));
  }
}

// Loads the definition's icon resource from the program's module at the system's large and small
// icon sizes, and sets each only if it loaded. The handles are kept for the destructor, since
// LoadImageW without LR_SHARED leaves them to the caller.
void Win32Window::setIcon() {
  const std::wstring name = wideFromUtf8(definition_.icon);
  if (name.empty()) return;
  HINSTANCE module = GetModuleHandleW(nullptr);
  bigIcon_ =
      static_cast<HICON>(LoadImageW(module, name.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXICON),
                                    GetSystemMetrics(SM_CYICON), 0));
  smallIcon_ =
      static_cast<HICON>(LoadImageW(module, name.c_str(), IMAGE_ICON, GetSystemMetrics(SM_CXSMICON),
                                    GetSystemMetrics(SM_CYSMICON), 0));
  if (bigIcon_ != nullptr)
    SendMessageW(dialog_, WM_SETICON, ICON_BIG, reinterpret_cast<LPARAM>(bigIcon_));
  if (smallIcon_ != nullptr)
    SendMessageW(dialog_, WM_SETICON, ICON_SMALL, reinterpret_cast<LPARAM>(smallIcon_));
}

}  // namespace quorvel
