// The window's toolkit-free rules, on the main window's definition and on
// small definitions of their own.
#include "platform/window/window_rules.hpp"

#include <gtest/gtest.h>

#include <array>
#include <vector>

#include "capture/main_window.hpp"

namespace quorvel {
namespace {

// The lookup's result is dereferenced as it comes, so every test here relies on the main window's
// definition being registered under these keys.
const WindowDefinition& mainWindow() {
  return *findWindowDefinition(kProgramKey, kMainWindowName);
}

TEST(WindowRules, SelectionLandsWhereTheUserWouldFindIt) {
  struct Case {
    int control;
    bool configurationEnabled;
    Selection::Kind kind;
    int target, tab;
  };
  using K = Selection::Kind;
  // A prompt hands the selection to the next control, reported with the tab that holds it. A sheet
  // or tab reports tab 0. A control on the disabled configuration tab, or the tab itself, gives
  // Nothing. So do numbers outside the definition: 0, 23 and -1.
  const Case cases[] = {
      {control::V_NOME_CPD_PROMPT, false, K::FocusControl, control::V_NOME_CPD, control::TAB1},
      {control::CLOSE, false, K::FocusControl, control::CLOSE, control::TAB1},
      {control::SHEET1, false, K::FocusSheet, control::SHEET1, 0},
      {control::TAB1, false, K::ChooseTab, control::TAB1, 0},
      {control::CONFIGURACAO, false, K::Nothing, 0, 0},
      {control::CONFIGURACAO, true, K::ChooseTab, control::CONFIGURACAO, 0},
      {control::V_PASTA, false, K::Nothing, 0, 0},
      {control::V_PASTA_PROMPT, true, K::FocusControl, control::V_PASTA, control::CONFIGURACAO},
      {control::GRAVAR, true, K::FocusControl, control::GRAVAR, control::CONFIGURACAO},
      {0, true, K::Nothing, 0, 0},
      {23, true, K::Nothing, 0, 0},
      {-1, true, K::Nothing, 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.control << (c.configurationEnabled ? " on" : " off"));
    // The lambda says which tabs are enabled: TAB1 always, and CONFIGURACAO only in the cases
    // marked true.
    const Selection s = selection(mainWindow(), c.control, [&](int tab) {
      return tab == control::TAB1 || (tab == control::CONFIGURACAO && c.configurationEnabled);
    });
    EXPECT_EQ(s.kind, c.kind);
    EXPECT_EQ(s.control, c.target);
    EXPECT_EQ(s.tab, c.tab);
  }
}

// A prompt as the last control has nothing to pass the selection to.
TEST(WindowRules, APromptAtTheEndSelectsNothing) {
  // Two controls with the prompt last, so the prompt has no following control to pass the
  // selection to.
  const std::array<ControlDef, 2> controls{{
      {1, "?B", ControlKind::Button, 0, "&B", "", 1, 1, 10, 10},
      {2, "?P", ControlKind::Prompt, 0, "P:", "", 1, 20, kAuto, kAuto},
  }};
  WindowDefinition d = mainWindow();
  d.controls = controls;
  EXPECT_EQ(selection(d, 2, [](int) { return true; }).kind, Selection::Kind::Nothing);
  // Control 1 sits in container 0, directly on the frame, so no tab holds it and the answer is 0.
  EXPECT_EQ(holdingTab(d, 1), 0);
}

// Names compare exactly, trailing spaces aside.
TEST(WindowRules, ListEntryForAValue) {
  // The literal is split after the hex escape because the next character, a, is itself a hex digit
  // and would otherwise join the escape.
  const std::string_view entries =
      "Precision|DIG|FIL|TOL|Balan\xC3\xA7"
      "a";
  EXPECT_EQ(listEntries(entries),
            (std::vector<std::string_view>{"Precision", "DIG", "FIL", "TOL", "Balança"}));
  EXPECT_TRUE(listEntries("").empty());
  // Empty pieces between separators are kept, so indices still line up with positions in the
  // string.
  EXPECT_EQ(listEntries("A||B"), (std::vector<std::string_view>{"A", "", "B"}));
  EXPECT_EQ(listEntryFor(entries, "DIG"), 1);
  EXPECT_EQ(listEntryFor(entries, "TOL  "), 3);
  EXPECT_EQ(listEntryFor(entries, "tol"), -1);
  // Split for the same reason as above: the a would extend the escape.
  const std::string_view cp1252 =
      "Balan\xE7"
      "a";  // as fields hold text
  // Field text is Windows-1252 while the entries are UTF-8, yet the lookup still finds index 4.
  EXPECT_EQ(listEntryFor(entries, cp1252), 4);
  // Matching is whole-name, so the entry TOL does not match Toledo.
  EXPECT_EQ(listEntryFor(entries, "Toledo"), -1);
  EXPECT_EQ(listEntryFor(entries, ""), -1);
  EXPECT_EQ(listEntryFor("", "DIG"), -1);
}

TEST(WindowRules, EntryWidthHoldsThePicturesWidestCharacters) {
  struct Case {
    const char* picture;
    int average, digit, comma, width;
  };
  // The width is the picture's characters times the larger of average and digit width, plus the
  // comma width. For example, 15 times 7 plus 3 gives 108.
  const Case cases[] = {
      {"s50", 6, 7, 3, 300},    // text: average characters only
      {"n4", 6, 5, 3, 24},      // digits narrower than the average
      {"n4", 6, 8, 3, 32},      // digits wider: the widest digit counts
      {"n15`3", 6, 7, 3, 108},  // the comma's own width besides
      {"n15`3", 6, 6, 3, 93},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.picture);
    EXPECT_EQ(entryTextWidth(*Picture::parse(c.picture), c.average, c.digit, c.comma), c.width);
  }
}

// Positions count from 1, so 0, -2 and anything past the size return null.
TEST(WindowRules, ControlLookupIsBoundsChecked) {
  std::vector<int> controls{10, 20, 30};
  EXPECT_EQ(controlAt(controls, 0), nullptr);
  EXPECT_EQ(controlAt(controls, 4), nullptr);
  EXPECT_EQ(controlAt(controls, -2), nullptr);
  ASSERT_NE(controlAt(controls, 3), nullptr);
  EXPECT_EQ(*controlAt(controls, 1), 10);
  EXPECT_EQ(*controlAt(controls, 3), 30);
}

TEST(WindowRules, HandleKeepsTheLowThirtyTwoBits) {
  EXPECT_EQ(handleBits(0x1234'5678u), 0x1234'5678);
  EXPECT_EQ(handleBits(0xABCD'0000'0000'0042u), 0x42);
  // The low 32 bits are read as a signed int, so all ones gives -1.
  EXPECT_EQ(handleBits(0xFFFF'FFFFu), -1);
}

}  // namespace
}  // namespace quorvel
