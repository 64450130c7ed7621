#pragma once
// The Win32 calls that profile file access makes, behind one table so that
// tests can make any of them fail the way Windows does where Wine does not (an
// NTFS folder without the right to delete, a reader on a share that keeps the
// file, an access list that cannot be set, a link that another user made, a
// known folder that Windows cannot name). win32FileCalls() is the table in
// use; a test replaces entries (holding a ScopedCalls) and realWin32FileCalls()
// is the system's. Every entry behaves as the Win32 call of its name: failure
// through its result and GetLastError, or, for setSecurityInfo and
// shGetKnownFolderPath, the error as the result.
#include <aclapi.h>
#include <shlobj.h>
#include <windows.h>

namespace quorvel {

struct Win32FileCalls {
  HANDLE(WINAPI* createFile)(LPCWSTR, DWORD, DWORD, LPSECURITY_ATTRIBUTES, DWORD, DWORD, HANDLE);
  BOOL(WINAPI* closeHandle)(HANDLE);
  BOOL(WINAPI* readFile)(HANDLE, LPVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* writeFile)(HANDLE, LPCVOID, DWORD, LPDWORD, LPOVERLAPPED);
  BOOL(WINAPI* setFilePointerEx)(HANDLE, LARGE_INTEGER, PLARGE_INTEGER, DWORD);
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
  DWORD(WINAPI* getFileType)(HANDLE);
  // A file's attributes, size and links (FileBasicInfo, FileStandardInfo), and
  // whether a name is a link (FileAttributeTagInfo of a file opened with
  // FILE_FLAG_OPEN_REPARSE_POINT).
  BOOL(WINAPI* getFileInformationByHandleEx)(HANDLE, FILE_INFO_BY_HANDLE_CLASS, LPVOID, DWORD);
  // Which file a handle is open on (volume serial number and file index).
  BOOL(WINAPI* getFileInformationByHandle)(HANDLE, LPBY_HANDLE_FILE_INFORMATION);
  DWORD(WINAPI* getFinalPathNameByHandle)(HANDLE, LPWSTR, DWORD, DWORD);
  DWORD(WINAPI* getFullPathName)(LPCWSTR, DWORD, LPWSTR, LPWSTR*);
  DWORD(WINAPI* getFileAttributes)(LPCWSTR);
  HANDLE(WINAPI* findFirstFileEx)
  (LPCWSTR, FINDEX_INFO_LEVELS, LPVOID, FINDEX_SEARCH_OPS, LPVOID, DWORD);
  BOOL(WINAPI* findNextFile)(HANDLE, LPWIN32_FIND_DATAW);
  BOOL(WINAPI* findClose)(HANDLE);
  UINT(WINAPI* getWindowsDirectory)(LPWSTR, UINT);
  // The folder comes back in memory from CoTaskMemAlloc, which the caller frees.
  HRESULT(WINAPI* shGetKnownFolderPath)(REFKNOWNFOLDERID, DWORD, HANDLE, PWSTR*);
};

const Win32FileCalls& realWin32FileCalls();
Win32FileCalls& win32FileCalls();

}  // namespace quorvel
