// The event queue and the input commit that both window runtimes use, on the
// main window's definition, with entries that are plain values.
#include "platform/window/window_events.hpp"

#include <gtest/gtest.h>

#include <array>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "capture/main_window.hpp"
#include "capture/state/state.hpp"
#include "platform/window/definition_check.hpp"
#include "tests/support/window_event.hpp"

namespace quorvel {
namespace {

// What the fake toolkit edit holds for one control.
struct Entry {
  bool modified = false;
  const char* text = "";  // null: a character that Windows-1252 cannot hold
};

// Stands in for the toolkit's edits. An unknown control is unmodified with empty text, and a null
// text reads as nullopt. redisplay records each call in order so tests can compare them.
class PlainEntries : public EntryEdits {
 public:
  std::map<int, Entry> entries;
  std::vector<int> redisplayed;

  bool modified(int control) const override {
    const auto it = entries.find(control);
    return it != entries.end() && it->second.modified;
  }
  // operator[] creates an entry for a control that has none.
  void clearModified(int control) override { entries[control].modified = false; }
  std::optional<std::string> text(int control) const override {
    const auto it = entries.find(control);
    if (it == entries.end()) return std::string();
    if (it->second.text == nullptr) return std::nullopt;
    return std::string(it->second.text);
  }
  void redisplay(int control) override { redisplayed.push_back(control); }
};

class WindowEventsTest : public testing::Test {
 protected:
  CaptureState s;
  std::array<FieldRef, 9> fields{&s.V_NOME_CPD, &s.V_BUFFER,     &s.V_PESO,
                                 &s.V_TAM,      &s.V_PASTA,      &s.V_BALANCA,
                                 &s.V_PORTA,    &s.V_VELOCIDADE, &s.V_DIVISOR};
  PlainEntries entries;
  int wakes = 0;
  // The wake callback counts how often the queue wakes the toolkit. The table test's fresh objects
  // are built without one.
  WindowEvents events{*findWindowDefinition(kProgramKey, kMainWindowName), fields, entries,
                      [this] { ++wakes; }};

  // Every event handed out until the loop ends; the toolkit has nothing more.
  std::vector<Event> drain() {
    std::vector<Event> out;
    while (events.accept([] { return false; })) out.push_back({events.event(), events.control()});
    return out;
  }
};

using Step = std::function<void(WindowEvents&)>;

// The open-window event comes first, and input reported before opening is dropped. Only one tick
// waits at a time. A tick during a message box is dropped. While closed, ticks and reports are
// dropped but pushes are kept. The close-window event ends the loop, so anything pushed after it
// is not delivered. Reopening delivers the open-window event again.
TEST_F(WindowEventsTest, HandsOutEventsByTheQueueRules) {
  const auto open = [](WindowEvents& e) { e.open(); };
  const auto tick = [](WindowEvents& e) { e.tick(); };
  const auto take = [](WindowEvents& e) { e.accept([] { return false; }); };
  const auto report = [](int code, int control) {
    return [=](WindowEvents& e) { e.report(code, control); };
  };
  const auto push = [](int code) { return [=](WindowEvents& e) { e.push(code); }; };
  const auto tickDuringBox = [](WindowEvents& e) { e.modal([&] { e.tick(); }); };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<Event> delivered;
  };
  const std::vector<Case> cases{
      {"the open-window event comes first",
       {report(event::Selected, 4), open, report(event::Selected, 4)},
       {{event::OpenWindow, 0}, {event::Selected, 4}}},
      {"a tick while one waits is dropped",
       {open, tick, tick},
       {{event::OpenWindow, 0}, {event::Timer, 0}}},
      {"a tick taken lets the next one in", {open, take, tick, take, tick}, {{event::Timer, 0}}},
      {"a tick while a message box is open is dropped, never queued",
       {open, tickDuringBox},
       {{event::OpenWindow, 0}}},
      {"no ticks and no input while closed, but what is posted",
       {tick, report(event::GainFocus, 0), push(event::Redisplay)},
       {{event::Redisplay, 0}}},
      {"closing stops the ticks",
       {open, [](WindowEvents& e) { e.close(); }, tick, report(event::Selected, 4)},
       {{event::OpenWindow, 0}}},
      {"the close-window event ends the loop",
       {open, push(event::CloseWindow), push(event::Redisplay)},
       {{event::OpenWindow, 0}, {event::CloseWindow, 0}}},
      {"reopening after a close delivers again",
       {open, push(event::CloseWindow), take, take, [](WindowEvents& e) { e.close(); }, open},
       {{event::OpenWindow, 0}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new queue for each case keeps one case's queue from reaching the next; fields and entries
    // are shared.
    WindowEvents fresh(*findWindowDefinition(kProgramKey, kMainWindowName), fields, entries);
    for (const Step& step : c.steps) step(fresh);
    std::vector<Event> out;
    while (fresh.accept([] { return false; })) out.push_back({fresh.event(), fresh.control()});
    EXPECT_EQ(out, c.delivered);
  }
}

TEST_F(WindowEventsTest, WaitsThroughTheToolkitAndWakesIt) {
  events.open();
  drain();
  int waits = 0;
  // The toolkit's loop runs until something is queued.
  ASSERT_TRUE(events.accept([&] {
    if (++waits == 3) events.report(event::AlertKey, 0, key::CtrlK);
    return true;
  }));
  EXPECT_EQ(waits, 3);
  EXPECT_EQ(events.event(), event::AlertKey);
  EXPECT_EQ(events.keyCode(), key::CtrlK);
  EXPECT_EQ(wakes, 2);  // the open-window event and the key
  // A loop that cannot go on ends the procedure's.
  EXPECT_FALSE(events.accept([] { return false; }));
  // CtrlK counts as an alert key; Ctrl+L and 0 do not.
  EXPECT_TRUE(events.isAlertKey(key::CtrlK));
  EXPECT_FALSE(events.isAlertKey(key::Ctrl | 'L'));
  EXPECT_FALSE(events.isAlertKey(0));
}

// endSession queues the close after what is pending and runs the callback once, even when called
// twice. Afterwards modal no longer runs its body.
TEST_F(WindowEventsTest, SessionEndQueuesTheCloseAndFinishesOnce) {
  events.open();
  events.push(event::Redisplay);
  std::vector<Event> seen;
  int finishes = 0;
  events.atSessionEnd([&] {
    ++finishes;
    seen = drain();
  });
  events.endSession();
  events.endSession();
  EXPECT_EQ(finishes, 1);
  EXPECT_EQ(seen, (std::vector<Event>{
                      {event::OpenWindow, 0}, {event::Redisplay, 0}, {event::CloseWindow, 0}}));
  bool shown = false;
  events.modal([&] { shown = true; });
  EXPECT_FALSE(shown);
}

// A modified entry goes through the field's picture into the field and is redisplayed. An
// unmodified one is left alone. Unfit text, and text that Windows-1252 cannot hold, leave the
// field unchanged, deliver one event and redisplay nothing.
TEST_F(WindowEventsTest, CommitsAnEntryThroughItsPicture) {
  struct Case {
    int control;
    Entry entry;
    bool committed;
    std::uint32_t speed;  // V_VELOCIDADE afterwards, from 9600
    std::vector<Event> delivered;
    std::vector<int> redisplayed;
  };
  const std::vector<Case> cases{
      {control::V_VELOCIDADE, {true, "4800"}, true, 4800, {}, {control::V_VELOCIDADE}},
      {control::V_VELOCIDADE, {false, "4800"}, true, 9600, {}, {}},
      {control::V_VELOCIDADE, {true, "48x"}, false, 9600, {{26, 19}}, {}},
      {control::V_VELOCIDADE, {true, "96000"}, false, 9600, {{26, 19}}, {}},
      {control::V_VELOCIDADE, {true, nullptr}, false, 9600, {{26, 19}}, {}},
      // Read-only fields and controls without a picture take nothing.
      {control::V_NOME_CPD, {true, "X"}, true, 9600, {}, {}},
      {control::CLOSE, {true, "X"}, true, 9600, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    // The fixture's state is shared by every case, so both fields are reset first.
    s.V_VELOCIDADE = 9600;
    s.V_NOME_CPD = "PC";
    entries.entries = {{c.control, c.entry}};
    entries.redisplayed.clear();
    EXPECT_EQ(events.commit(c.control), c.committed);
    EXPECT_EQ(s.V_VELOCIDADE, c.speed);
    EXPECT_EQ(s.V_NOME_CPD.view(), "PC");
    EXPECT_EQ(drain(), c.delivered);
    EXPECT_EQ(entries.redisplayed, c.redisplayed);
    // Controls that take nothing are skipped, as commit may leave their flag as it was.
    if (c.entry.modified && c.control != control::CLOSE && c.control != control::V_NOME_CPD) {
      EXPECT_FALSE(entries.modified(c.control));  // a refusal is reported once
    }
  }
}

// A press commits every modified edit. When all fit, Accepted comes for the button. When one is
// refused, only Rejected comes for that control, and the other edits are still stored. After
// close, a press delivers nothing.
TEST_F(WindowEventsTest, AButtonPressFindsEveryEditStoredOrIsDropped) {
  events.open();
  drain();
  entries.entries = {{control::V_PORTA, {true, "3"}}, {control::V_DIVISOR, {true, "100"}}};
  events.press(control::GRAVAR);
  EXPECT_EQ(drain(), (std::vector<Event>{{event::Accepted, control::GRAVAR}}));
  EXPECT_EQ(s.V_PORTA, 3);
  EXPECT_EQ(s.V_DIVISOR, 100);

  entries.entries = {{control::V_PORTA, {true, "x"}}, {control::V_DIVISOR, {true, "10"}}};
  events.press(control::GRAVAR);
  EXPECT_EQ(drain(), (std::vector<Event>{{event::Rejected, control::V_PORTA}}));
  EXPECT_EQ(s.V_PORTA, 3);
  EXPECT_EQ(s.V_DIVISOR, 10);  // the edits that fit are stored all the same

  events.close();
  events.press(control::CLOSE);
  EXPECT_TRUE(drain().empty());
}

TEST_F(WindowEventsTest, AChosenListEntryGoesToItsField) {
  struct Case {
    int index;
    bool chosen;
    const char* brand;
  };
  // Indexes 0 and 3 store the list's entry text. 4 and -1 are refused and leave the field as it
  // was.
  for (const Case& c : {Case{0, true, "Precision"}, Case{3, true, "TOL"}, Case{4, false, "x"},
                        Case{-1, false, "x"}}) {
    SCOPED_TRACE(c.index);
    s.V_BALANCA = "x";
    EXPECT_EQ(events.choose(control::V_BALANCA, c.index), c.chosen);
    EXPECT_EQ(s.V_BALANCA.view(), c.brand);
  }
  // Choosing on V_PASTA is refused, and its field stays empty.
  EXPECT_FALSE(events.choose(control::V_PASTA, 0));
  EXPECT_EQ(s.V_PASTA.view(), "");
}

// Both runtimes show one tab sheet: a definition with another one, beside it
// or on one of its tabs, is refused rather than built without it.
TEST_F(WindowEventsTest, TheDefinitionCheckRefusesASecondSheet) {
  const WindowDefinition& main = *findWindowDefinition(kProgramKey, kMainWindowName);
  ASSERT_TRUE(buildable(main, fields));
  ASSERT_EQ(main.controls[0].kind, ControlKind::Sheet);
  ASSERT_EQ(main.controls[1].kind, ControlKind::Tab);
  // A number past the count of controls, used for the added sheet and its tab.
  const auto number = static_cast<int>(main.controls.size()) + 1;
  // Container 0 places the second sheet beside the first; container 2 places it on control 2.
  for (const auto& [name, on] : {std::pair{"BesideTheFirst", 0}, std::pair{"OnATab", 2}}) {
    SCOPED_TRACE(name);
    std::vector<ControlDef> controls(main.controls.begin(), main.controls.end());
    ControlDef sheet = controls[0];
    sheet.number = number;
    sheet.container = on;
    ControlDef tab = controls[1];
    tab.number = number + 1;
    // The added tab belongs to the added sheet, so the copy carries a full second sheet.
    tab.container = number;
    controls.push_back(sheet);
    controls.push_back(tab);
    WindowDefinition twoSheets = main;
    twoSheets.controls = controls;
    EXPECT_FALSE(buildable(twoSheets, fields));
  }
}

}  // namespace
}  // namespace quorvel
