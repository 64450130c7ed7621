/*
 * Builds a read-only table of the system's Win32 calls, and a writable table that starts as a copy
 * of it and serves as the one in use.
 */
#include "profile/file_win32_calls.hpp"

namespace quorvel {

const Win32FileCalls& realWin32FileCalls() {
  static const Win32FileCalls real{
      CreateFileW,
      CloseHandle,
      ReadFile,
      WriteFile,
      SetFilePointerEx,
      SetFileInformationByHandle,
      FlushFileBuffers,
      LockFileEx,
      MoveFileExW,
      DeleteFileW,
      GetKernelObjectSecurity,
      SetSecurityInfo,
      GetFileType,
      GetFileInformationByHandleEx,
      GetFileInformationByHandle,
      GetFinalPathNameByHandleW,
      GetFullPathNameW,
      GetFileAttributesW,
      FindFirstFileExW,
      FindNextFileW,
      FindClose,
      GetWindowsDirectoryW,
      SHGetKnownFolderPath,
  };
  return real;
}

Win32FileCalls& win32FileCalls() {
  // Copied once, on the first call; entries changed later stay changed, while realWin32FileCalls()
  // keeps returning the system's own.
  static Win32FileCalls table = realWin32FileCalls();
  return table;
}

}  // namespace quorvel
