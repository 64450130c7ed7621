/*
 * Gives the Windows build the test helpers. Temporary folders get random six-character names, and
 * the name is tried again only when it clashes with an existing one. Environment changes reach
 * both the C runtime's copy and the system's. Both run functions build a single command line,
 * quoted so that the child's C runtime splits it back into the same arguments, and hand it to
 * runCommandLine. That function starts the process with inheritable pipes, reads both pipes, turns
 * CR LF back into LF and collects the exit code. thisUser reads the process token's SID as text.
 */
#include <windows.h>
// After windows.h, which it needs.
#include <sddl.h>

#include <cstdlib>
#include <random>
#include <stdexcept>

#include "tests/support/system.hpp"

namespace quorvel::test {

std::filesystem::path makeTempFolder(const std::string& prefix) {
  static const char kLetters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::random_device seed;
  std::mt19937 random(seed());
  // The range stops at sizeof minus 2 to leave out the terminating NUL: the array has 37 bytes, so
  // indices 0 to 35 cover its 36 letters and digits.
  std::uniform_int_distribution<std::size_t> pick(0, sizeof kLetters - 2);
  const std::filesystem::path base = std::filesystem::temp_directory_path();
  // Up to 100 names are tried. Only ERROR_ALREADY_EXISTS leads to another try; any other error
  // stops the loop, and the function throws.
  for (int attempt = 0; attempt < 100; ++attempt) {
    std::string name = prefix;
    for (int i = 0; i < 6; ++i) name += kLetters[pick(random)];
    const std::filesystem::path folder = base / name;
    if (::CreateDirectoryW(folder.c_str(), nullptr)) return folder;
    if (::GetLastError() != ERROR_ALREADY_EXISTS) break;
  }
  throw std::runtime_error("no temporary folder could be made");
}

// A value of "" given to _putenv_s removes the variable from the C runtime's copy, and a null
// value given to SetEnvironmentVariableA deletes it from the process environment.
void setEnvironment(const std::string& name, const std::optional<std::string>& value) {
  // getenv reads the C runtime's copy, the Windows calls the system's: both change.
  ::_putenv_s(name.c_str(), value ? value->c_str() : "");
  ::SetEnvironmentVariableA(name.c_str(), value ? value->c_str() : nullptr);
}

namespace {

// One argument as the C runtime of the child splits its command line again.
template <typename Text>
Text argument(const Text& arg) {
  using Char = typename Text::value_type;
  // An argument is left unquoted only when it is not empty and holds no blank, newline, vertical
  // tab or quote. An empty argument becomes "" so that it still counts as an argument.
  if (!arg.empty() && arg.find_first_of(Text{' ', '\t', '\n', '\v', '"'}) == Text::npos) return arg;
  Text q(1, Char('"'));
  std::size_t backslashes = 0;
  for (const Char c : arg) {
    if (c == Char('\\')) {
      ++backslashes;
      continue;
    }
    q.append(c == Char('"') ? 2 * backslashes + 1 : backslashes, Char('\\'));
    backslashes = 0;
    q += c;
  }
  q.append(2 * backslashes, Char('\\'));
  q += Char('"');
  return q;
}

// All of a pipe, read as text: a program's C runtime writes its "\n" as CR LF.
std::string drain(HANDLE h) {
  std::string s;
  char buffer[4096];
  DWORD n = 0;
  while (::ReadFile(h, buffer, sizeof buffer, &n, nullptr) && n > 0) s.append(buffer, n);
  ::CloseHandle(h);
  std::string text;
  for (std::size_t i = 0; i < s.size(); ++i)
    if (!(s[i] == '\r' && i + 1 < s.size() && s[i + 1] == '\n')) text += s[i];
  return text;
}

// The command line is taken by value because CreateProcessW may write into the buffer it is given.
ProgramRun runCommandLine(std::wstring commandLine) {
  ProgramRun run;

  // The pipes are created inheritable so that the child can receive the write ends. The read ends
  // are then made non-inheritable, so that bInheritHandles TRUE passes the child only its writers.
  SECURITY_ATTRIBUTES inherit{sizeof inherit, nullptr, TRUE};
  HANDLE outRead = nullptr, outWrite = nullptr, errRead = nullptr, errWrite = nullptr;
  if (!::CreatePipe(&outRead, &outWrite, &inherit, 0)) return run;
  if (!::CreatePipe(&errRead, &errWrite, &inherit, 0)) {
    ::CloseHandle(outRead);
    ::CloseHandle(outWrite);
    return run;
  }
  ::SetHandleInformation(outRead, HANDLE_FLAG_INHERIT, 0);
  ::SetHandleInformation(errRead, HANDLE_FLAG_INHERIT, 0);

  STARTUPINFOW startup{};
  startup.cb = sizeof startup;
  startup.dwFlags = STARTF_USESTDHANDLES;
  // STARTF_USESTDHANDLES uses all three handles, so this process's own standard input is passed on
  // to the child.
  startup.hStdInput = ::GetStdHandle(STD_INPUT_HANDLE);
  startup.hStdOutput = outWrite;
  startup.hStdError = errWrite;
  PROCESS_INFORMATION process{};
  // The parent's copies of the write ends are closed right after this call, so ReadFile reports
  // the end once the child has exited.
  const bool started = ::CreateProcessW(nullptr, commandLine.data(), nullptr, nullptr, TRUE, 0,
                                        nullptr, nullptr, &startup, &process) != 0;
  ::CloseHandle(outWrite);
  ::CloseHandle(errWrite);
  run.out = drain(outRead);  // outputs are small: one pipe at a time does not block
  run.err = drain(errRead);
  // When the process could not start, the drains return nothing and the status stays -1.
  if (!started) return run;
  DWORD code = 0;
  if (::WaitForSingleObject(process.hProcess, INFINITE) == WAIT_OBJECT_0 &&
      ::GetExitCodeProcess(process.hProcess, &code))
    run.status = static_cast<int>(code);
  ::CloseHandle(process.hThread);
  ::CloseHandle(process.hProcess);
  return run;
}

}  // namespace

ProgramRun runProgram(const std::filesystem::path& program, const std::vector<std::string>& args) {
  // As CreateProcessA would take it: the bytes in the system's ANSI code page.
  std::string bytes = argument(program.string());
  for (const std::string& a : args) bytes += " " + argument(a);
  std::wstring commandLine;
  if (!bytes.empty()) {
    const int size = static_cast<int>(bytes.size());
    // The first call only measures the length of the wide string and the second call converts into
    // the buffer of that size. Because the length is given explicitly, no terminator is added.
    const int n = ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, nullptr, 0);
    commandLine.resize(static_cast<std::size_t>(n));
    ::MultiByteToWideChar(CP_ACP, 0, bytes.data(), size, commandLine.data(), n);
  }
  return runCommandLine(std::move(commandLine));
}

ProgramRun runProgramWide(const std::filesystem::path& program,
                          const std::vector<std::wstring>& args) {
  // The path and the arguments stay wide from start to end, so characters outside the ANSI code
  // page reach the child unchanged.
  std::wstring commandLine = argument(program.wstring());
  for (const std::wstring& a : args) commandLine += L" " + argument(a);
  return runCommandLine(std::move(commandLine));
}

std::wstring thisUser() {
  HANDLE token = nullptr;
  OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token);
  // The buffer is aligned for TOKEN_USER so that the cast below reads a properly aligned
  // structure.
  alignas(TOKEN_USER) char user[512];
  DWORD size = 0;
  GetTokenInformation(token, TokenUser, user, sizeof user, &size);
  CloseHandle(token);
  LPWSTR sid = nullptr;
  ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(user)->User.Sid, &sid);
  // "WD" is returned only when the conversion produced no string.
  std::wstring text = sid != nullptr ? sid : L"WD";
  // ConvertSidToStringSidW allocates the string with LocalAlloc, so it is freed here once it has
  // been copied into the std::wstring; LocalFree does nothing with a null pointer.
  LocalFree(sid);
  return text;
}

}  // namespace quorvel::test
