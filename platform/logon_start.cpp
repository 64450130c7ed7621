/*
 * Decides whether a logon command starts quorvel.exe, and removes the user's run entry only when
 * it and the machine's entry both do; elsewhere than Windows, retiring does nothing.
 */
#include "platform/logon_start.hpp"

#include "capture/state/ascii.hpp"

namespace quorvel {

namespace {

std::wstring_view trimmed(std::wstring_view text) {
  const auto space = [](wchar_t c) { return c == L' ' || c == L'\t'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  return text;
}

}  // namespace

bool startsQuorvel(std::wstring_view command) {
  std::wstring_view program = trimmed(command);
  // A quoted path ends at the next quote; with no closing quote, the command does not count as
  // starting the program.
  if (!program.empty() && program.front() == L'"') {
    program.remove_prefix(1);
    const auto close = program.find(L'"');
    if (close == std::wstring_view::npos) return false;
    program = program.substr(0, close);
  } else {
    // Unquoted, Windows takes the path up to the first ".exe" that ends a word.
    for (std::size_t end = 4; end <= program.size(); ++end) {
      if (ascii::sameIgnoringCase(program.substr(end - 4, 4), L".exe") &&
          (end == program.size() || program[end] == L' ' || program[end] == L'\t')) {
        program = program.substr(0, end);
        break;
      }
    }
  }
  // Only the name after the last backslash or slash is compared, ignoring ASCII case, so
  // "C:\Apps\QUORVEL.EXE -x" matches.
  const auto slash = program.find_last_of(L"\\/");
  if (slash != std::wstring_view::npos) program.remove_prefix(slash + 1);
  return ascii::sameIgnoringCase(program, L"quorvel.exe");
}

UserEntryOutcome retireUserEntry(RunEntries& entries) {
  const auto user = entries.userEntry();
  if (!user) return UserEntryOutcome::none;
  const auto machine = entries.machineEntry();
  // The user entry is kept unless the machine entry exists and both entries start quorvel.exe.
  if (!machine || !startsQuorvel(*machine) || !startsQuorvel(*user)) return UserEntryOutcome::kept;
  return entries.removeUserEntry() ? UserEntryOutcome::removed : UserEntryOutcome::failed;
}

#ifndef _WIN32
void retireUserLogonStart() {}
#endif

}  // namespace quorvel
