#pragma once
// What the files of the Win32 window share inside the runtime: text between
// UTF-16, UTF-8 and Windows-1252, window texts, colours and places.
#include <windows.h>

#include <optional>
#include <string>
#include <string_view>

#include "capture/state/cp1252.hpp"
#include "platform/window/win32_window.hpp"

namespace quorvel::win32_window {

inline constexpr UINT_PTR kTimerId = 1;

// Nothing for text that is not valid UTF-16 (a lone surrogate).
inline std::optional<std::string> utf8(std::wstring_view text) {
  if (text.empty()) return std::string{};
  const int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(),
                                    static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
  if (n <= 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()),
                      out.data(), n, nullptr, nullptr);
  return out;
}

inline std::wstring fromBytes(std::string_view cp1252Bytes) {
  return wideFromUtf8(cp1252::toUtf8(cp1252Bytes));
}

inline std::optional<std::string> toBytes(std::wstring_view text) {
  const std::optional<std::string> u = utf8(text);
  if (!u) return std::nullopt;
  return cp1252::fromUtf8(*u);
}

inline std::wstring windowText(HWND hwnd) {
  std::wstring text(static_cast<std::size_t>(GetWindowTextLengthW(hwnd)) + 1, L'\0');
  text.resize(
      static_cast<std::size_t>(GetWindowTextW(hwnd, text.data(), static_cast<int>(text.size()))));
  return text;
}

inline COLORREF colourRef(std::uint32_t rgb) {
  return RGB((rgb >> 16) & 0xFF, (rgb >> 8) & 0xFF, rgb & 0xFF);
}

inline RECT windowRectIn(HWND hwnd, HWND parent) {
  RECT r;
  GetWindowRect(hwnd, &r);
  MapWindowPoints(HWND_DESKTOP, parent, reinterpret_cast<POINT*>(&r), 2);
  return r;
}

}  // namespace quorvel::win32_window
