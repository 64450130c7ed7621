// What the Win32 runtime owes beyond the window contract (tests/window_contract/),
// on the real controls of Wine driven with real input (SendInput).
#include <gtest/gtest.h>
#include <windows.h>
// <commctrl.h> needs <windows.h> before it.
#include <commctrl.h>

#include <algorithm>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/main_window.hpp"
#include "platform/window/picture.hpp"
#include "platform/window/win32_window.hpp"
#include "tests/window_contract/window_fixture.hpp"
#include "tests/window_win32/win32_input.hpp"

namespace quorvel {
namespace {

using namespace win32_input;

// The contract's window, reached as the Win32 controls it is made of.
class Win32WindowTest : public WindowFixture {
 protected:
  void SetUp() override {
    WindowFixture::SetUp();
    w = dynamic_cast<Win32Window*>(runtime.get());
    ASSERT_NE(w, nullptr);
  }

  HWND control(int n) { return w->window(n); }
  RECT placeOf(int n) {
    RECT r;
    GetWindowRect(control(n), &r);
    MapWindowPoints(HWND_DESKTOP, w->frame(), reinterpret_cast<POINT*>(&r), 2);
    return r;
  }
  RECT dialogRect(int x, int y, int cx, int cy) {
    RECT r{x, y, x + cx, y + cy};
    MapDialogRect(w->frame(), &r);
    return r;
  }
  int chosenTab() {
    return static_cast<int>(SendMessageW(control(control::SHEET1), TCM_GETCURSEL, 0, 0));
  }

  Win32Window* w = nullptr;
};

TEST_F(Win32WindowTest, PlacesEveryControlAtItsDialogUnits) {
  open();
  EXPECT_EQ(text(w->frame()), L"Quorvel 1.1");
  RECT client;
  GetClientRect(w->frame(), &client);
  const RECT whole = dialogRect(0, 0, 276, 135);
  EXPECT_EQ(client.right, whole.right);
  EXPECT_EQ(client.bottom, whole.bottom);

  // The dialog's font is the one of the definition.
  auto* font = reinterpret_cast<HFONT>(SendMessageW(w->frame(), WM_GETFONT, 0, 0));
  LOGFONTW lf{};
  ASSERT_NE(GetObjectW(font, sizeof lf, &lf), 0);
  EXPECT_STREQ(lf.lfFaceName, L"MS Sans Serif");

  // A tab is a page of the sheet, not a window of its own with a place.
  for (const ControlDef& p : mainWindow().controls) {
    if (p.kind == ControlKind::Tab) continue;
    SCOPED_TRACE(p.number);
    ASSERT_NE(control(p.number), nullptr);
    const RECT at = placeOf(p.number);
    const RECT want = dialogRect(p.x, p.y, std::max(p.w, 0), std::max(p.h, 0));
    EXPECT_EQ(at.left, want.left);
    EXPECT_EQ(at.top, want.top);
    if (p.w != kAuto) {
      EXPECT_EQ(at.right, want.right);
    }
    if (p.h != kAuto) {
      EXPECT_EQ(at.bottom, want.bottom);
    }
    EXPECT_GT(at.right - at.left, 0);
    EXPECT_GT(at.bottom - at.top, 0);
  }

  // Sizes that follow from the content: a prompt fits its text, an entry the
  // characters of its picture, and field 9 ends inside the sheet.
  RECT units = dialogRect(0, 0, 4, 8);
  const int baseX = units.right;
  HDC dc = GetDC(w->frame());
  HGDIOBJ old = SelectObject(dc, font);
  for (const ControlDef& c : mainWindow().controls) {
    if (c.kind != ControlKind::Prompt) continue;
    const int n = c.number;
    SCOPED_TRACE(n);
    const std::wstring caption = text(control(n));
    SIZE size;
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    const RECT at = placeOf(n);
    EXPECT_GE(at.right - at.left, size.cx);
    EXPECT_GE(at.bottom - at.top, size.cy);
  }
  SIZE brand;
  GetTextExtentPoint32W(dc, L"Precision", 9, &brand);
  SelectObject(dc, old);
  ReleaseDC(w->frame(), dc);
  for (const ControlDef& c : mainWindow().controls) {
    if (c.kind != ControlKind::Entry || c.w != kAuto) continue;
    const int n = c.number;
    const int chars = Picture::parse(c.picture)->width;
    SCOPED_TRACE(n);
    const RECT at = placeOf(n);
    EXPECT_GE(at.right - at.left, chars * baseX);
    EXPECT_LT(at.right - at.left, (chars + 4) * baseX);
  }
  EXPECT_LE(placeOf(control::V_TAM).right, dialogRect(0, 0, 272, 0).right);
  // The list's selection field holds its longest entry.
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetComboBoxInfo(control(control::V_BALANCA), &info));
  EXPECT_GE(info.rcItem.right - info.rcItem.left, brand.cx + baseX);
}

TEST_F(Win32WindowTest, PromptsShowTheirWholeText) {
  open();
  for (const ControlDef& p : mainWindow().controls) {
    if (p.kind != ControlKind::Prompt) continue;
    SCOPED_TRACE(p.number);
    HWND prompt = control(p.number);
    RECT client;
    GetClientRect(prompt, &client);
    const std::wstring caption = text(prompt);
    HDC dc = GetDC(prompt);
    HGDIOBJ old = SelectObject(dc, reinterpret_cast<HFONT>(SendMessageW(prompt, WM_GETFONT, 0, 0)));
    SIZE size{};
    GetTextExtentPoint32W(dc, caption.c_str(), static_cast<int>(caption.size()), &size);
    TEXTMETRICW tm{};
    GetTextMetricsW(dc, &tm);
    ABC last{};
    GetCharABCWidthsW(dc, caption.back(), caption.back(), &last);
    // As the static draws it: one line, words wrapped where it is too narrow.
    RECT drawn{0, 0, client.right, 0};
    DrawTextW(dc, caption.c_str(), static_cast<int>(caption.size()), &drawn,
              DT_CALCRECT | DT_WORDBREAK | DT_EXPANDTABS);
    SelectObject(dc, old);
    ReleaseDC(prompt, dc);
    EXPECT_GE(client.right, size.cx + std::max(0, -last.abcC));
    EXPECT_EQ(drawn.bottom, tm.tmHeight);
    EXPECT_GE(client.bottom, tm.tmHeight);
  }
}

TEST_F(Win32WindowTest, ControlsAreOfTheirKinds) {
  struct Kind {
    int number;
    const wchar_t* cls;
  };
  for (const Kind& k : {Kind{1, WC_TABCONTROLW},
                        {3, L"Static"},
                        {4, L"Edit"},
                        {10, L"Button"},
                        {15, L"ComboBox"},
                        {22, L"Button"}})
    EXPECT_EQ(_wcsicmp(className(control(k.number)).c_str(), k.cls), 0) << k.number;
  EXPECT_EQ(text(control(control::CLOSE)), L"&Fechar");
  EXPECT_EQ(text(control(control::GRAVAR)), L"&Gravar");
  EXPECT_EQ(text(control(control::V_BALANCA_PROMPT)), L"Balan\u00e7a:");

  struct Entry {
    int number;
    bool readOnly;
    LONG justify;
  };
  for (const Entry& e : {Entry{4, true, ES_LEFT},
                         {6, true, ES_LEFT},
                         {8, true, ES_RIGHT},
                         {9, true, ES_CENTER},
                         {13, false, ES_LEFT},
                         {17, false, ES_CENTER},
                         {19, false, ES_CENTER},
                         {21, false, ES_RIGHT}}) {
    SCOPED_TRACE(e.number);
    EXPECT_EQ((style(control(e.number)) & ES_READONLY) != 0, e.readOnly);
    EXPECT_EQ(style(control(e.number)) & (ES_RIGHT | ES_CENTER), e.justify);
  }

  // The icon group of the resources is the window's icon.
  EXPECT_NE(SendMessageW(w->frame(), WM_GETICON, ICON_BIG, 0), 0);
  EXPECT_NE(SendMessageW(w->frame(), WM_GETICON, ICON_SMALL, 0), 0);
  EXPECT_EQ(static_cast<std::uint32_t>(w->nativeHandle()),
            static_cast<std::uint32_t>(reinterpret_cast<std::uintptr_t>(w->frame())));
}

TEST_F(Win32WindowTest, TooltipsOnTheSixControlsThatHaveOne) {
  // In: the window; out: its tooltip control.
  std::pair<HWND, HWND> tips{w->frame(), nullptr};
  EnumThreadWindows(
      GetCurrentThreadId(),
      [](HWND hwnd, LPARAM found) {
        auto* search = reinterpret_cast<std::pair<HWND, HWND>*>(found);
        if (_wcsicmp(className(hwnd).c_str(), TOOLTIPS_CLASSW) == 0 &&
            GetWindow(hwnd, GW_OWNER) == search->first)
          search->second = hwnd;
        return TRUE;
      },
      reinterpret_cast<LPARAM>(&tips));
  ASSERT_NE(tips.second, nullptr);
  std::map<int, std::wstring> shown;
  const auto count = static_cast<int>(SendMessageW(tips.second, TTM_GETTOOLCOUNT, 0, 0));
  for (int i = 0; i < count; ++i) {
    wchar_t buffer[80] = {};
    TTTOOLINFOW tool{};
    tool.cbSize = sizeof tool;
    tool.lpszText = buffer;
    ASSERT_TRUE(SendMessageW(tips.second, TTM_ENUMTOOLSW, static_cast<WPARAM>(i),
                             reinterpret_cast<LPARAM>(&tool)));
    const int id = GetDlgCtrlID(reinterpret_cast<HWND>(tool.uId));
    shown[id - Win32Window::itemId(0)] = buffer;
  }
  std::map<int, std::wstring> expected;
  for (const ControlDef& c : mainWindow().controls)
    if (!c.tooltip.empty()) expected[c.number] = widen(c.tooltip);
  EXPECT_EQ(expected.size(), 6u);
  EXPECT_EQ(shown, expected);
}

// A prompt stands over the tab's page: beside and behind its text it has the
// page's colour, which a theme may make other than the dialog's face.
TEST_F(Win32WindowTest, PromptsShowThePageBehindThem) {
  open();
  UpdateWindow(w->frame());
  drain(100);
  HWND sheet = control(control::SHEET1);
  for (int n : {control::V_NOME_CPD_PROMPT, control::V_BUFFER_PROMPT, control::V_PESO_PROMPT}) {
    SCOPED_TRACE(n);
    POINT corner{0, 0};  // above the ink of the first letter
    MapWindowPoints(control(n), sheet, &corner, 1);
    HDC promptDc = GetDC(control(n));
    HDC sheetDc = GetDC(sheet);
    EXPECT_EQ(GetPixel(promptDc, 0, 0), GetPixel(sheetDc, corner.x - 4, corner.y));
    ReleaseDC(sheet, sheetDc);
    ReleaseDC(control(n), promptDc);
  }
}

// The grey of read-only fields, as the edit draws it: a pixel past its text.
TEST_F(Win32WindowTest, ReadOnlyGreyIsDrawn) {
  open();
  s.V_NOME_CPD = "BALANCA01";
  w->display();
  for (int n : {control::V_NOME_CPD, control::V_BUFFER, control::V_PESO, control::V_TAM}) {
    SCOPED_TRACE(n);
    HDC dc = GetDC(control(n));
    SendMessageW(w->frame(), WM_CTLCOLORSTATIC, reinterpret_cast<WPARAM>(dc),
                 reinterpret_cast<LPARAM>(control(n)));
    EXPECT_EQ(GetBkColor(dc), RGB(0xC0, 0xC0, 0xC0));
    ReleaseDC(control(n), dc);
  }
  UpdateWindow(w->frame());
  drain(100);
  RECT r;
  GetClientRect(control(control::V_NOME_CPD), &r);
  HDC dc = GetDC(control(control::V_NOME_CPD));
  EXPECT_EQ(GetPixel(dc, r.right - 3, r.bottom / 2), RGB(0xC0, 0xC0, 0xC0));
  ReleaseDC(control(control::V_NOME_CPD), dc);
}

// A drop-down list without an edit; opened, all four brands show at once.
TEST_F(Win32WindowTest, BrandListDropsDownWholeAndTakesNoText) {
  open();
  unlockAndShowConfiguration();
  HWND list = control(control::V_BALANCA);
  EXPECT_EQ(style(list) & 3, CBS_DROPDOWNLIST);
  w->select(control::V_BALANCA);
  SendMessageW(list, CB_SHOWDROPDOWN, TRUE, 0);
  drain(100);
  COMBOBOXINFO info{};
  info.cbSize = sizeof info;
  ASSERT_TRUE(GetComboBoxInfo(list, &info));
  RECT dropped;
  GetClientRect(info.hwndList, &dropped);
  const auto itemHeight = static_cast<int>(SendMessageW(list, CB_GETITEMHEIGHT, 0, 0));
  EXPECT_TRUE(IsWindowVisible(info.hwndList));
  EXPECT_GE(dropped.bottom, 4 * itemHeight);
  SendMessageW(list, CB_SHOWDROPDOWN, FALSE, 0);
  drain(50);
}

// Ctrl+Tab steps to the tabs that can be chosen: once the configuration tab
// is enabled and chosen, it leads back to the first.
TEST_F(Win32WindowTest, ControlTabStepsBetweenTheTabsThatCanBeChosen) {
  open();
  unlockAndShowConfiguration();
  ASSERT_EQ(chosenTab(), 1);
  w->select(control::V_BALANCA);
  drain();
  press({VK_CONTROL, VK_TAB});
  drain(150);
  EXPECT_EQ(chosenTab(), 0);
  EXPECT_TRUE(IsWindowVisible(control(control::CLOSE)));
}

}  // namespace
}  // namespace quorvel

// Under Wine, the tests' windows live on a desktop of their own, which Wine
// draws as one window of the X server: with no window manager there, every
// window that hides would otherwise wait two seconds for one.
int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "wine_get_version") != nullptr) {
    const wchar_t* name = L"quorvel-window-test";
    HKEY key;
    if (RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Wine\\Explorer\\Desktops", 0, nullptr, 0,
                        KEY_SET_VALUE, nullptr, &key, nullptr) == ERROR_SUCCESS) {
      const wchar_t size[] = L"1024x768";
      RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(size), sizeof size);
      RegCloseKey(key);
    }
    if (HDESK desktop = CreateDesktopW(name, nullptr, nullptr, 0, GENERIC_ALL, nullptr))
      SetThreadDesktop(desktop);
  }
  return RUN_ALL_TESTS();
}
