// The decision to retire the user's start at logon, on recorded Run values.
#include "platform/logon_start.hpp"

#include <gtest/gtest.h>

namespace quorvel {
namespace {

// The program is matched by file name, ignoring case, leading spaces, quotes and arguments after
// it; a file name that merely contains quorvel.exe, a directory of that name, the name as another
// program's argument, or an unclosed quote all fail.
TEST(StartsQuorvel, NamesTheProgramByItsFileName) {
  const struct {
    const wchar_t* command;
    bool quorvel;
  } cases[] = {
      {LR"("C:\Program Files\Quorvel\quorvel.exe")", true},
      {LR"(C:\Program Files\Quorvel\quorvel.exe)", true},
      {LR"(  "D:\Apps\QUORVEL.EXE" /min )", true},
      {LR"(quorvel.exe)", true},
      {LR"(C:\Program Files\Quorvel\quorvel.exe --tray)", true},
      {LR"("C:\Program Files\Quorvel\quorvel.exe.bak")", false},
      {LR"("C:\Tools\notquorvel.exe")", false},
      {LR"("C:\quorvel.exe\other.exe")", false},
      {LR"(C:\Windows\notepad.exe C:\quorvel.exe)", false},
      {LR"("C:\Program Files\Quorvel\quorvel.exe)", false},  // no closing quote
      {L"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(startsQuorvel(c.command), c.quorvel) << c.command;
}

// Run values kept in memory; removeUserEntry counts each attempt and clears the user value only
// when removable is true.
class RecordedRunEntries final : public RunEntries {
 public:
  std::optional<std::wstring> machine, user;
  bool removable = true;
  int removals = 0;
  std::optional<std::wstring> machineEntry() override { return machine; }
  std::optional<std::wstring> userEntry() override { return user; }
  bool removeUserEntry() override {
    ++removals;
    if (removable) user.reset();
    return removable;
  }
};

// The user's entry is removed only when both entries start the program, even from different paths;
// a missing machine entry or another program on either side keeps it, and no user entry gives
// none.
TEST(RetireUserEntry, RemovesTheUsersEntryOnlyBesideTheMachinesOne) {
  const std::wstring ours = LR"("C:\Program Files\Quorvel\quorvel.exe")";
  const std::wstring other = LR"("C:\Tools\scale-reader.exe")";
  const struct {
    std::optional<std::wstring> machine, user;
    UserEntryOutcome outcome;
  } cases[] = {
      {ours, ours, UserEntryOutcome::removed},
      {LR"(C:\Program Files\Quorvel\quorvel.exe)", LR"("C:\Old\Quorvel\QUORVEL.exe")",
       UserEntryOutcome::removed},
      {std::nullopt, ours, UserEntryOutcome::kept},  // a 1.1.0 install
      {other, ours, UserEntryOutcome::kept},
      {ours, other, UserEntryOutcome::kept},
      {ours, std::nullopt, UserEntryOutcome::none},
  };
  for (const auto& c : cases) {
    RecordedRunEntries entries;
    entries.machine = c.machine;
    entries.user = c.user;
    EXPECT_EQ(retireUserEntry(entries), c.outcome)
        << c.machine.value_or(L"-") << " / " << c.user.value_or(L"-");
    // Removal is attempted exactly once for removed and never otherwise, and the machine entry is
    // never altered.
    EXPECT_EQ(entries.removals, c.outcome == UserEntryOutcome::removed ? 1 : 0);
    EXPECT_EQ(entries.machine, c.machine);
  }
}

TEST(RetireUserEntry, AFailedRemovalIsReportedAndNotRetried) {
  RecordedRunEntries entries;
  entries.machine = entries.user = LR"("C:\Program Files\Quorvel\quorvel.exe")";
  entries.removable = false;
  // A removal that fails is tried once, reported as failed, and leaves the user entry in place.
  EXPECT_EQ(retireUserEntry(entries), UserEntryOutcome::failed);
  EXPECT_EQ(entries.removals, 1);
  EXPECT_TRUE(entries.user.has_value());
}

}  // namespace
}  // namespace quorvel
