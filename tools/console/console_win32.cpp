// clang-format off
#include <windows.h>
#include <shellapi.h>
// clang-format on
#include <fcntl.h>
#include <io.h>

#include <atomic>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "tools/console/console.hpp"

namespace quorvel {
namespace {

// Set by onControl, which Windows runs on its own thread, and read by interrupted() on the tool's
// thread, hence atomic.
std::atomic<bool> stopAsked{false};

// Claims Ctrl+C, Ctrl+Break and the closing of the console; returning FALSE for other events
// leaves them to the next handler in the chain.
BOOL WINAPI onControl(DWORD kind) {
  if (kind != CTRL_C_EVENT && kind != CTRL_BREAK_EVENT && kind != CTRL_CLOSE_EVENT) return FALSE;
  stopAsked = true;
  return TRUE;
}

// Gives the bytes only when the conversion is exact: nullopt if sizing fails, a character had to
// be replaced, or the bytes do not convert back to the same text. Empty text returns early, since
// a zero length would make the sizing call fail.
std::optional<std::string> windows1252(std::wstring_view text) {
  if (text.empty()) return std::string();
  const int length = static_cast<int>(text.size());
  // Without WC_NO_BEST_FIT_CHARS a fullwidth backslash would become '\\' and
  // name another file, section or key than the one typed.
  BOOL lossy = FALSE;
  const int n = WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, text.data(), length, nullptr, 0,
                                    nullptr, &lossy);
  if (n <= 0 || lossy) return std::nullopt;
  std::string bytes(static_cast<std::size_t>(n), '\0');
  WideCharToMultiByte(1252, WC_NO_BEST_FIT_CHARS, text.data(), length, bytes.data(), n, nullptr,
                      &lossy);
  if (lossy) return std::nullopt;
  // The used-default flag misses nothing that best fit would map, but a round
  // trip also catches a conversion that changed a character some other way.
  const int back = MultiByteToWideChar(1252, 0, bytes.data(), n, nullptr, 0);
  std::wstring again(static_cast<std::size_t>(back), L'\0');
  MultiByteToWideChar(1252, 0, bytes.data(), n, again.data(), back);
  if (again != text) return std::nullopt;
  return bytes;
}

}  // namespace

std::optional<std::vector<std::string>> consoleArguments(int, char**, std::string& problem) {
  // Binary mode is set before anything is written, so every later "\n" on stdout and stderr stays
  // one byte.
  _setmode(_fileno(stdout), _O_BINARY);
  _setmode(_fileno(stderr), _O_BINARY);
  std::vector<std::string> args;
  int count = 0;
  // Reads the wide command line rather than argv, whose bytes depend on the system code page;
  // entry 0 is the program name, which is why the loop starts at 1.
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &count);
  if (wide == nullptr) {
    problem = "the command line cannot be read";
    return std::nullopt;
  }
  for (int i = 1; i < count; ++i) {
    std::optional<std::string> bytes = windows1252(wide[i]);
    if (!bytes) {
      problem = "argument " + std::to_string(i) +
                " has a character that Windows-1252 cannot hold (no look-alike is put in its "
                "place); nothing was read or written";
      // The array from CommandLineToArgvW is released with LocalFree on the refusing path as well
      // as the normal one.
      LocalFree(wide);
      return std::nullopt;
    }
    args.push_back(std::move(*bytes));
  }
  LocalFree(wide);
  return args;
}

void writeText(std::FILE* to, std::string_view utf8) {
  // Empties what the stream has buffered, so those bytes come out before the console write.
  std::fflush(to);
  const HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(_fileno(to)));
  DWORD mode = 0;
  // WriteConsoleW is used only for a console handle; a file or pipe, where GetConsoleMode fails,
  // and empty text take the plain byte path.
  if (h != INVALID_HANDLE_VALUE && GetConsoleMode(h, &mode) && !utf8.empty()) {
    const int n =
        MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring text(static_cast<std::size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), text.data(), n);
    DWORD written = 0;
    WriteConsoleW(h, text.data(), static_cast<DWORD>(text.size()), &written, nullptr);
    return;
  }
  std::fwrite(utf8.data(), 1, utf8.size(), to);
  std::fflush(to);
}

void watchInterrupt() {
  SetConsoleCtrlHandler(onControl, TRUE);
}

bool interrupted() {
  return stopAsked;
}

}  // namespace quorvel
