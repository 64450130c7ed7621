#pragma once
// The Win32 calls that profile file access makes, behind one table so that
// tests can make any of them fail the way Windows does where Wine does not (an
// NTFS folder without the right to delete, a reader on a share that keeps the
// file, an access list that cannot be set, a link that another user made). win32FileCalls() is the
// table in use; a test replaces entries and puts realWin32FileCalls() back. Every entry behaves as
// the Win32 call of its name: failure through its result and GetLastError, or, for setSecurityInfo,
// the error as the result.
#include <aclapi.h>
#include <windows.h>

namespace quorvel {

struct Win32FileCalls {
  HANDLE(WINAPI* createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  // The length of a file (FileEndOfFileInfo).
  BOOL(WINAPI* setFileInformationByHandle)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  BOOL(WINAPI* flushFileBuffers)(HANDLE);
  BOOL(WINAPI* lockFileEx)(HANDLE, DWORD, DWORD, DWORD, DWORD, LPOVERLAPPED);
  BOOL(WINAPI* moveFileEx)(LPCWSTR, LPCWSTR, DWORD);
  BOOL(WINAPI* deleteFile)(LPCWSTR);
  BOOL(WINAPI* getKernelObjectSecurity)
  (HANDLE, SECURITY_INFORMATION, PSECURITY_DESCRIPTOR, DWORD, LPDWORD);
  DWORD(WINAPI* setSecurityInfo)
  (HANDLE, SE_OBJECT_TYPE, SECURITY_INFORMATION, PSID, PSID, PACL, PACL);
  // Whether a name is a link (FileAttributeTagInfo of a file opened with
  // FILE_FLAG_OPEN_REPARSE_POINT).
  BOOL(WINAPI* getFileInformationByHandleEx)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
};

const Win32FileCalls& realWin32FileCalls();
Win32FileCalls& win32FileCalls();

}  // namespace quorvel
