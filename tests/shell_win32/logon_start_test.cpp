// quorvel.exe and the two starts at logon, on the registry of Wine: the
// machine's Run key (64-bit view) and the user's. The program retires the
// user's "Quorvel" entry left by 1.1.0 only beside the machine's one, before
// its window appears, and touches nothing else.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <optional>
#include <string>

#include "tests/shell_win32/start_quorvel.hpp"

namespace quorvel::test {
namespace {

constexpr wchar_t runKey[] = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

struct RunValue {
  HKEY root;
  const wchar_t* name;
};
const RunValue machineQuorvel{HKEY_LOCAL_MACHINE, L"Quorvel"};
const RunValue userQuorvel{HKEY_CURRENT_USER, L"Quorvel"};
const RunValue machineOther{HKEY_LOCAL_MACHINE, L"QuorvelTestOther"};
const RunValue userOther{HKEY_CURRENT_USER, L"QuorvelTestOther"};

std::optional<std::wstring> read(RunValue v) {
  wchar_t value[1024] = {};
  DWORD size = sizeof value;
  HKEY key = nullptr;
  if (RegOpenKeyExW(v.root, runKey, 0, KEY_QUERY_VALUE | KEY_WOW64_64KEY, &key) != ERROR_SUCCESS)
    return std::nullopt;
  const LSTATUS status = RegGetValueW(key, nullptr, v.name, RRF_RT_REG_SZ, nullptr, value, &size);
  RegCloseKey(key);
  if (status != ERROR_SUCCESS) return std::nullopt;
  return value;
}

void write(RunValue v, const std::optional<std::wstring>& value, DWORD type = REG_SZ) {
  HKEY key = nullptr;
  ASSERT_EQ(RegCreateKeyExW(v.root, runKey, 0, nullptr, 0, KEY_SET_VALUE | KEY_WOW64_64KEY, nullptr,
                            &key, nullptr),
            ERROR_SUCCESS);
  if (value)
    RegSetValueExW(key, v.name, 0, type, reinterpret_cast<const BYTE*>(value->c_str()),
                   static_cast<DWORD>((value->size() + 1) * sizeof(wchar_t)));
  else
    RegDeleteValueW(key, v.name);
  RegCloseKey(key);
}

class LogonStart : public testing::Test {
 protected:
  void SetUp() override {
    for (int i = 0; i < 4; ++i) saved_[i] = read(values_[i]);
  }
  void TearDown() override {
    test::stopQuorvel(process_);
    for (int i = 0; i < 4; ++i) write(values_[i], saved_[i]);
  }

  // Runs the program until its window shows; then closes it.
  void runUntilTheWindowShows() {
    HWND window = test::startQuorvel(process_);
    ASSERT_NE(window, nullptr);
    PostMessageW(window, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(process_.hProcess, 5000), WAIT_OBJECT_0);
  }

  const RunValue values_[4] = {machineQuorvel, userQuorvel, machineOther, userOther};
  std::optional<std::wstring> saved_[4];
  PROCESS_INFORMATION process_{};
};

const std::wstring installed = LR"("C:\Program Files\Quorvel\quorvel.exe")";
const std::wstring other = LR"("C:\Tools\scale-reader.exe" /quiet)";

TEST_F(LogonStart, BesideTheMachinesEntryTheUsersOneIsRemovedAndNothingElse) {
  write(machineQuorvel, installed);
  write(userQuorvel, installed);
  write(machineOther, other);
  write(userOther, other);
  runUntilTheWindowShows();
  EXPECT_EQ(read(userQuorvel), std::nullopt);
  EXPECT_EQ(read(machineQuorvel), installed);
  EXPECT_EQ(read(machineOther), other);
  EXPECT_EQ(read(userOther), other);
}

TEST_F(LogonStart, AMachinesEntryWithVariablesCountsToo) {
  const std::wstring expandable = LR"("%ProgramFiles%\Quorvel\quorvel.exe")";
  write(machineQuorvel, expandable, REG_EXPAND_SZ);
  write(userQuorvel, installed);
  runUntilTheWindowShows();
  EXPECT_EQ(read(userQuorvel), std::nullopt);
  EXPECT_TRUE(read(machineQuorvel).has_value());
}

TEST_F(LogonStart, WithoutTheMachinesEntryTheUsersOneStays) {
  write(machineQuorvel, std::nullopt);
  write(userQuorvel, installed);
  runUntilTheWindowShows();
  EXPECT_EQ(read(userQuorvel), installed);
  EXPECT_EQ(read(machineQuorvel), std::nullopt);
}

TEST_F(LogonStart, AUsersEntryNamedQuorvelThatStartsAnotherProgramStays) {
  write(machineQuorvel, installed);
  write(userQuorvel, other);
  runUntilTheWindowShows();
  EXPECT_EQ(read(userQuorvel), other);
  EXPECT_EQ(read(machineQuorvel), installed);
}

}  // namespace
}  // namespace quorvel::test
