#pragma once
// The start at logon on Windows. The installer starts Quorvel for every user
// from the machine's Run key ("Quorvel", 64-bit view); version 1.1.0 started it
// from each user's own Run key, and an upgrade can only clean the installing
// user's. A user who keeps both entries would start two copies at logon, the
// second finding its port taken: the program retires its user's entry itself.
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

// The two "Quorvel" values of the Run keys. Reads give the command line, or
// nothing when the value, its key or the access is missing or it is not a
// string. removeUserEntry deletes the user's value and nothing else; false when
// it could not.
class RunEntries {
 public:
  virtual ~RunEntries() = default;
  virtual std::optional<std::wstring> machineEntry() = 0;
  virtual std::optional<std::wstring> userEntry() = 0;
  virtual bool removeUserEntry() = 0;
};

// True when the program that `command` starts is a file named quorvel.exe (any
// case, any folder): the first quoted part or, unquoted, the line up to the
// first ".exe" that ends a word.
bool startsQuorvel(std::wstring_view command);

enum class UserEntryOutcome { none, kept, removed, failed };

// Removes the user's entry when both entries start a quorvel.exe; keeps it
// when the machine has none (a 1.1.0 install) or when either names another
// program. Never writes the machine's key. Failures change nothing.
UserEntryOutcome retireUserEntry(RunEntries& entries);

// Windows: retireUserEntry on the registry of the user running the program.
// Linux has no Run keys: it does nothing.
void retireUserLogonStart();

}  // namespace quorvel
