// Real input and read-back for the Win32 window tests: keys and clicks through
// SendInput, window texts in UTF-16.
#pragma once

#include <windows.h>

#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace quorvel::win32_input {

// Reads at most 511 characters; a window with no text or a failed call gives an empty string.
inline std::wstring text(HWND hwnd) {
  wchar_t buffer[512] = {};
  GetWindowTextW(hwnd, buffer, 512);
  return buffer;
}

inline std::wstring className(HWND hwnd) {
  wchar_t buffer[64] = {};
  GetClassNameW(hwnd, buffer, 64);
  return buffer;
}

// The first call measures the UTF-16 length and the second fills it; empty input or a failed
// conversion gives an empty string.
inline std::wstring widen(std::string_view utf8) {
  const int n =
      MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<std::size_t>(n > 0 ? n : 0), L'\0');
  if (n > 0)
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
  return out;
}

// The same two passes, back to UTF-8: L"Balança:" has 8 units and becomes 9 bytes.
inline std::string narrow(std::wstring_view wide) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr,
                                    0, nullptr, nullptr);
  std::string out(static_cast<std::size_t>(n > 0 ? n : 0), '\0');
  if (n > 0)
    WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), out.data(), n,
                        nullptr, nullptr);
  return out;
}

inline LONG style(HWND hwnd) {
  return GetWindowLongW(hwnd, GWL_STYLE);
}

// Zeroed first, so scan code, time and extra info are 0.
inline INPUT keyInput(WORD vk, DWORD flags) {
  INPUT in{};
  in.type = INPUT_KEYBOARD;
  in.ki.wVk = vk;
  in.ki.dwFlags = flags;
  return in;
}

// A chord as a person presses it: modifiers first, released in reverse.
inline void press(std::initializer_list<WORD> chord) {
  std::vector<INPUT> in;
  for (WORD vk : chord) in.push_back(keyInput(vk, 0));
  // Walks the chord backwards: {VK_CONTROL, VK_TAB} gives Ctrl down, Tab down, Tab up, Ctrl up,
  // all in one SendInput call.
  for (auto it = chord.end(); it != chord.begin();) in.push_back(keyInput(*--it, KEYEVENTF_KEYUP));
  SendInput(static_cast<UINT>(in.size()), in.data(), sizeof(INPUT));
}

// Digits and letters by their keys, anything else as Unicode characters.
inline void typeKeys(std::wstring_view keys) {
  for (wchar_t c : keys) {
    // Virtual-key codes of digits and capitals equal their ASCII codes, so 'q' is pressed as 'Q';
    // capitals and every other character go as Unicode.
    if ((c >= L'0' && c <= L'9') || (c >= L'a' && c <= L'z')) {
      press({static_cast<WORD>(c >= L'a' ? c - L'a' + L'A' : c)});
      continue;
    }
    INPUT in[2] = {keyInput(0, KEYEVENTF_UNICODE),
                   keyInput(0, KEYEVENTF_UNICODE | KEYEVENTF_KEYUP)};
    in[0].ki.wScan = in[1].ki.wScan = c;
    SendInput(2, in, sizeof(INPUT));
  }
}

inline void clickAt(HWND hwnd, POINT at) {
  // The clicks carry no move flag, so they land where the cursor was just put.
  ClientToScreen(hwnd, &at);
  SetCursorPos(at.x, at.y);
  INPUT in[2]{};
  in[0].type = in[1].type = INPUT_MOUSE;
  in[0].mi.dwFlags = MOUSEEVENTF_LEFTDOWN;
  in[1].mi.dwFlags = MOUSEEVENTF_LEFTUP;
  SendInput(2, in, sizeof(INPUT));
}

}  // namespace quorvel::win32_input
