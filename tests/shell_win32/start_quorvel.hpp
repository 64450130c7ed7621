#pragma once
// quorvel.exe started as a user starts it, for the tests that talk to its
// window from another process. Its settings are the prefix's machine-wide ones,
// which the tests that write them put back: none, so no port and no message.
#include <windows.h>

#include <filesystem>
#include <string>

namespace quorvel::test {

// The program's main window once it shows (within about 15 s), or nothing;
// `process` gets the program's handles either way it started.
inline HWND startQuorvel(PROCESS_INFORMATION& process) {
  std::wstring command = L"\"" + std::filesystem::path(QUORVEL_EXE).wstring() + L"\"";
  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  if (!CreateProcessW(nullptr, command.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                      &startup, &process))
    return nullptr;
  for (int i = 0; i < 150; ++i) {
    HWND window = FindWindowW(L"#32770", L"Quorvel 1.1");
    if (window != nullptr && IsWindowVisible(window)) return window;
    Sleep(100);
  }
  return nullptr;
}

// Ends the program if it still runs, and lets go of its handles.
inline void stopQuorvel(PROCESS_INFORMATION& process) {
  if (process.hProcess == nullptr) return;
  if (WaitForSingleObject(process.hProcess, 0) == WAIT_TIMEOUT)
    TerminateProcess(process.hProcess, 1);
  CloseHandle(process.hProcess);
  CloseHandle(process.hThread);
  process = {};
}

}  // namespace quorvel::test
