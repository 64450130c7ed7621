// quorvel.exe at the end of the session, under Wine: this process plays the
// system and sends the running program's window WM_QUERYENDSESSION and
// WM_ENDSESSION, as Windows does at logoff, then looks at the drag setting as
// another program sees it, and at the process.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>

#include "tests/platform_win32/desktop_probe.hpp"
#include "tests/shell_win32/start_quorvel.hpp"

namespace quorvel::test {
namespace {

// The setting as the user's profile holds it now, read at once; another
// process loads it from there.
std::wstring dragSettingInProfile() {
  wchar_t value[16] = {};
  DWORD size = sizeof value;
  if (RegGetValueW(HKEY_CURRENT_USER, L"Control Panel\\Desktop", L"DragFullWindows", RRF_RT_REG_SZ,
                   nullptr, value, &size) != ERROR_SUCCESS)
    return L"?";
  return value;
}

class SessionEnd : public testing::Test {
 protected:
  void SetUp() override {
    original_ = dragSettingSeenByAnotherProcess();
    ASSERT_TRUE(original_ == 0 || original_ == 1) << original_;
    ASSERT_TRUE(setDragSetting(1));
  }
  void TearDown() override {
    test::stopQuorvel(process_);
    setDragSetting(original_);
  }

  HWND start() { return test::startQuorvel(process_); }
  bool ended(DWORD ms, DWORD& code) {
    if (WaitForSingleObject(process_.hProcess, ms) != WAIT_OBJECT_0) return false;
    return GetExitCodeProcess(process_.hProcess, &code) != FALSE;
  }

  PROCESS_INFORMATION process_{};
  int original_ = -1;
};

TEST_F(SessionEnd, RestoresTheDragSettingBeforeTheNoticeReturnsAndEndsTheProgram) {
  HWND window = start();
  ASSERT_NE(window, nullptr);
  EXPECT_EQ(dragSettingSeenByAnotherProcess(), 0);

  DWORD_PTR answer = 0;
  ASSERT_NE(SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000,
                                &answer),
            0);
  EXPECT_EQ(answer, static_cast<DWORD_PTR>(TRUE));  // the program never refuses
  SendMessageTimeoutW(window, WM_ENDSESSION, TRUE, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
  // Read before anything else can happen: Windows may end the process now.
  const std::wstring inProfile = dragSettingInProfile();
  EXPECT_EQ(inProfile, L"1");
  EXPECT_EQ(dragSettingSeenByAnotherProcess(), 1);
  DWORD code = 99;
  ASSERT_TRUE(ended(5000, code));
  EXPECT_EQ(code, 0u);
}

TEST_F(SessionEnd, ACancelledEndLeavesTheProgramRunningAndTheCloseRestores) {
  HWND window = start();
  ASSERT_NE(window, nullptr);
  DWORD_PTR answer = 0;
  SendMessageTimeoutW(window, WM_QUERYENDSESSION, 0, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
  SendMessageTimeoutW(window, WM_ENDSESSION, FALSE, ENDSESSION_LOGOFF, SMTO_NORMAL, 5000, &answer);
  DWORD code = 99;
  EXPECT_FALSE(ended(700, code));
  EXPECT_EQ(dragSettingSeenByAnotherProcess(), 0);
  EXPECT_TRUE(IsWindowVisible(window));

  PostMessageW(window, WM_CLOSE, 0, 0);
  ASSERT_TRUE(ended(5000, code));
  EXPECT_EQ(code, 0u);
  EXPECT_EQ(dragSettingSeenByAnotherProcess(), 1);
}

}  // namespace
}  // namespace quorvel::test
