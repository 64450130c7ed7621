/*
 * Tests the capture procedure MAIN end to end against a scripted serial port and a recording
 * window. Harness builds Services with a fixed computer-name query, a temporary configuration home
 * and hand-off folder, and the hand-off listener. run hands MAIN a script of events. Each test
 * then checks the window's log of actions, the serial calls and queries, the listeners' facts or
 * the files written.
 */
#include "capture/procedure.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

#include "capture/main_window.hpp"
#include "handoff/handoff.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::RecordingWindow;
using test::ScriptedEvent;
using test::ScriptedSerial;
using Strings = std::vector<std::string>;

// Hands the procedure a window whose log outlives it.
class ForwardingWindow : public WindowRuntime {
 public:
  // Each override forwards to the RecordingWindow held by the Factory.
  explicit ForwardingWindow(RecordingWindow& r) : r_(r) {}
  void open() override { r_.open(); }
  void close() override { r_.close(); }
  bool accept() override { return r_.accept(); }
  int event() const override { return r_.event(); }
  int field() const override { return r_.field(); }
  int keyCode() const override { return r_.keyCode(); }
  void enable(int c) override { r_.enable(c); }
  void select(int c) override { r_.select(c); }
  void display() override { r_.display(); }
  void display(int c) override { r_.display(c); }
  void beep() override { r_.beep(); }
  void post(int e) override { r_.post(e); }
  std::int32_t nativeHandle() const override { return r_.nativeHandle(); }
  void message(std::string_view t, std::string_view c, MessageIcon i) override {
    r_.message(t, c, i);
  }
  void atSessionEnd(std::function<void()> finish) override { r_.atSessionEnd(std::move(finish)); }

 private:
  // A reference, not ownership: the procedure destroys its window at the end, and the log must
  // still be there for the test to read.
  RecordingWindow& r_;
};

// Records the definition and the bound fields of the one window built, and returns a forwarding
// window over its single RecordingWindow.
class Factory : public WindowFactory {
 public:
  RecordingWindow window;
  std::vector<FieldRef> fields;
  const WindowDefinition* definition = nullptr;

  std::unique_ptr<WindowRuntime> build(const WindowDefinition& d,
                                       std::span<const FieldRef> f) override {
    definition = &d;
    fields.assign(f.begin(), f.end());
    return std::make_unique<ForwardingWindow>(window);
  }
  // The bound fields, valid while the procedure runs.
  Text& text(std::size_t i) const { return *std::get<Text*>(fields.at(i)); }
  // Field 3 is where the computer-name query writes its size back: it shows 10 once the fake query
  // has run.
  std::uint32_t& tam() const { return *std::get<std::uint32_t*>(fields.at(3)); }
  Decimal& peso() const { return *std::get<Decimal*>(fields.at(2)); }
};

// The section name in raw single bytes, not UTF-8, as the configuration file is written and read.
const std::string kSection = "Configura\xE7\xE3o";

struct Harness {
  test::TempDir config;
  test::TempDir handOff;
  // Declared after config, so it is constructed once the temporary directory exists. It keeps
  // configuration lookups inside that directory for the harness's lifetime.
  test::ScopedConfigHome configHome{config.path()};
  ScriptedSerial serial;
  Factory windows;
  Services services{serial,
                    windows,
                    [](Text& name, std::uint32_t& size) {
                      // The fake name query always succeeds, with this name and size 10.
                      name = "BALANCA-07";
                      size = 10;
                      return true;
                    },
                    {}};

  // The program's channels begin with the hand-off file.
  Harness() { services.listeners.add(handOffListener()); }

  std::filesystem::path configFile() const { return config / "quorvel" / "quorvel.ini"; }
  // Writes the INI file with CRLF line ends: the hand-off folder, the brand under its raw-byte
  // key, the port and the speed (9600 unless given).
  void configure(std::string_view brand, int port, int speed = 9600) {
    std::filesystem::create_directories(configFile().parent_path());
    test::writeFile(configFile(), "[" + kSection + "]\r\nPasta=" + handOff.path().string() +
                                      "\r\nBalan\xE7"
                                      "a=" +
                                      std::string(brand) + "\r\nPorta=" + std::to_string(port) +
                                      "\r\nVelocidade=" + std::to_string(speed) + "\r\n");
  }
  void run(std::initializer_list<ScriptedEvent> events) {
    windows.window.script.assign(events.begin(), events.end());
    // An ASSERT inside this void helper only leaves the helper; the calling test still goes on to
    // its own checks.
    ASSERT_TRUE(MAIN(services));
  }
  const Strings& log() const { return windows.window.log; }
};

// Field 2 is the weight (Decimal) and field 6 a byte. An empty script gives only the open and
// close around the loop.
TEST(Procedure, BuildsTheMainWindowWithNineFieldsInControlOrder) {
  Harness h;
  h.run({});
  ASSERT_NE(h.windows.definition, nullptr);
  EXPECT_EQ(h.windows.definition, findWindowDefinition(kProgramKey, kMainWindowName));
  ASSERT_EQ(h.windows.fields.size(), 9u);
  EXPECT_TRUE(std::holds_alternative<Decimal*>(h.windows.fields[2]));
  EXPECT_TRUE(std::holds_alternative<std::uint8_t*>(h.windows.fields[6]));
  EXPECT_EQ(h.log(), (Strings{"open", "close"}));
}

struct EventCase {
  const char* name;
  ScriptedEvent event;
  Strings actions;
};

// Lets gtest print a case by its name in failure output.
void PrintTo(const EventCase& c, std::ostream* os) {
  *os << c.name;
}

class EventTable : public testing::TestWithParam<EventCase> {};

TEST_P(EventTable, LeadsToItsAction) {
  Harness h;  // no configuration: no port, so a timer tick does nothing
  h.run({GetParam().event});
  Strings expected{"open"};
  // The case's actions are expected between the window's open and close.
  expected.insert(expected.end(), GetParam().actions.begin(), GetParam().actions.end());
  expected.emplace_back("close");
  EXPECT_EQ(h.log(), expected);
  // With no port configured, no event in the table touches the serial port at all.
  EXPECT_TRUE(h.serial.calls.empty());
  EXPECT_EQ(h.serial.queries, 0);
}

// Each event is (event, field, key) with unnamed parts left 0. The generator turns each case's
// name into the test name, so names must be unique and made only of letters, digits or
// underscores.
INSTANTIATE_TEST_SUITE_P(
    Table, EventTable,
    testing::Values(
        EventCase{"CtrlKEnablesConfiguration", {event::AlertKey, 0, key::CtrlK}, {"enable(11)"}},
        EventCase{"OtherAlertKey", {event::AlertKey, 0, key::Ctrl | 'L'}, {}},
        EventCase{"RedisplayRequest", {event::Redisplay, 5}, {"display"}},
        EventCase{"FirstGainFocusInitialises", {event::GainFocus}, {"display"}},
        EventCase{"TimerWithPortClosed", {event::Timer}, {}},
        EventCase{"RejectedInput",
                  {event::Rejected, control::V_PORTA},
                  {"beep", "display(17)", "select(17)"}},
        EventCase{"SheetAccepted", {event::Accepted, control::SHEET1}, {"display"}},
        EventCase{"SheetNewSelection", {event::NewSelection, control::SHEET1}, {"display"}},
        EventCase{"SheetTabChanging", {event::TabChanging, control::SHEET1}, {"display"}},
        EventCase{"SheetSelected", {event::Selected, control::SHEET1}, {"display"}},
        EventCase{"OtherControlSelected", {event::Selected, control::V_NOME_CPD}, {}},
        EventCase{"CloseButton", {event::Accepted, control::CLOSE}, {"post(513)"}},
        EventCase{"CloseButtonOtherEvent", {event::Selected, control::CLOSE}, {}},
        EventCase{"SaveButtonOtherEvent", {event::Selected, control::GRAVAR}, {}},
        EventCase{"UnknownEvent", {999, control::GRAVAR}, {}}),
    [](const auto& p) { return std::string(p.param.name); });

// Both orders must give the same log, so the initialising display is not repeated by whichever of
// the two events comes second.
TEST(Procedure, FirstDisplayHappensOnceWhicheverEventComesFirst) {
  Harness focusFirst;
  focusFirst.run({{event::GainFocus}, {event::OpenWindow}, {event::GainFocus}});
  EXPECT_EQ(focusFirst.log(),
            (Strings{"open", "display", "select(3)", "display", "display", "close"}));

  Harness openFirst;
  openFirst.run({{event::OpenWindow}, {event::GainFocus}});
  EXPECT_EQ(openFirst.log(),
            (Strings{"open", "display", "select(3)", "display", "display", "close"}));
}

TEST(Procedure, OpenSequenceReadsNameAndConfigurationThenOpensThePort) {
  Harness h;
  h.configure("TOL", 2, 4800);
  Strings seenAtDisplay;
  // Records name/size/brand at each display. The first display comes before the name query and the
  // configuration read ("/0/"); the second comes after.
  h.windows.window.onDisplay = [&] {
    seenAtDisplay.push_back(std::string(h.windows.text(0).view()) + "/" +
                            std::to_string(h.windows.tam()) + "/" +
                            std::string(h.windows.text(5).view()));
  };
  h.run({{event::OpenWindow}});
  EXPECT_EQ(seenAtDisplay, (Strings{"/0/", "BALANCA-07/10/TOL"}));
  // The calls take the port number less one: port 2 appears as 1, just as port 3 gives 2 and port
  // 1 gives 0 in later tests.
  EXPECT_EQ(h.serial.calls,
            (Strings{"Func012(1,4660)", "Func001(1,2400,0,8,1)", "Func001(1,4800,0,8,1)"}));
  EXPECT_EQ(h.log(), (Strings{"open", "display", "select(3)", "display", "close"}));
}

// A file whose [Configuração] cannot be found leaves every setting at its
// default: one warning names the file, and the port stays closed.
TEST(Procedure, AConfigurationWithoutItsSectionIsNamedOnce) {
  Harness h;
  std::filesystem::create_directories(h.configFile().parent_path());
  test::writeFile(h.configFile(), "[Portas]\r\nCOM1=/dev/ttyUSB0\r\n");
  h.run({{event::OpenWindow}, {event::Timer}, {event::Timer}});
  // Counts only messages that start with the warning and name the missing section, so the two
  // timer ticks must not repeat it.
  const auto warnings = std::count_if(h.log().begin(), h.log().end(), [](const std::string& e) {
    return e.starts_with("message(Aviso|O arquivo de configura\xE7\xE3o ") &&
           e.find("quorvel.ini n\xE3o tem a se\xE7\xE3o [" + kSection + "].|exclamation)") !=
               std::string::npos;
  });
  EXPECT_EQ(warnings, 1) << testing::PrintToString(h.log());
  EXPECT_TRUE(h.serial.calls.empty());
}

TEST(Procedure, NameQueryGetsTwentyAsItsSize) {
  Harness h;
  std::uint32_t sizeIn = 0;
  // Captures the size handed in before the fake fails, so the check sees the procedure's value,
  // not the one written back.
  h.services.GetComputerNameA = [&](Text&, std::uint32_t& size) {
    sizeIn = size;
    return false;
  };
  h.run({{event::OpenWindow}});
  EXPECT_EQ(sizeIn, 20u);
}

TEST(Procedure, TimerCapturesIntoTheHandOffFileAfterAnOpen) {
  Harness h;
  h.configure("TOL", 1);
  h.serial.feed("001500\r");
  h.run({{event::OpenWindow}, {event::Timer}});
  // The line "001500" becomes Peso=1500 under the computer's name, with the leading zeros dropped.
  EXPECT_EQ(test::readFile(h.handOff / "quorvel.txt"),
            "[Pesagem.BALANCA-07]\r\nAtivo=1\r\nPeso=1500\r\n");
}

TEST(Procedure, SaveAfterOpenWritesReleasesAndStopsTheCapture) {
  Harness h;
  h.configure("TOL", 3);
  int queriesAtSave = -1;
  // Snapshots the query count just before Save: one query, from the first tick.
  h.windows.window.beforeEvent = [&](const ScriptedEvent& e) {
    if (e.field == control::GRAVAR) queriesAtSave = h.serial.queries;
  };
  h.run({{event::OpenWindow},
         {event::Timer},
         {event::AlertKey, 0, key::CtrlK},
         {event::Accepted, control::GRAVAR},
         {event::Timer},
         {event::Timer}});
  EXPECT_EQ(h.serial.calls.back(), "Func084(2,4660)");
  EXPECT_EQ(queriesAtSave, 1);
  EXPECT_EQ(h.serial.queries, 1);  // later ticks read nothing
  const std::string saved = test::readFile(h.configFile());
  EXPECT_NE(saved.find("Porta=3\r\n"), std::string::npos);
  EXPECT_NE(saved.find("Divisor=10\r\n"), std::string::npos);
  // Port 3 is claimed once, at the open; Save does not claim it again.
  EXPECT_EQ(std::count(h.serial.calls.begin(), h.serial.calls.end(), "Func012(2,4660)"), 1);
}

// The weight that the hand-off file holds now, or "-".
std::string handOffPeso(const Harness& h) {
  const std::filesystem::path file = h.handOff / "quorvel.txt";
  if (!std::filesystem::exists(file)) return "-";
  const std::string bytes = test::readFile(file);
  const std::size_t at = bytes.find("Peso=");
  // With no '\r' after the value, find gives npos and substr takes the rest of the file.
  return at == std::string::npos ? "-" : bytes.substr(at + 5, bytes.find('\r', at) - at - 5);
}

// Every listener hears the facts after the open, after each run (two lines in
// the first), after Save, and of the closed port's run, which returns before
// it reads; each in the order added, the second never unhooking the first.
// The step's own channel comes first, then the hand-off channel: the window has
// shown a run and the hand-off file holds its weight by the time the program's
// other listeners hear of it.
TEST(Procedure, HandsEachRunToEveryListenerInOrderAfterTheStepsOwnChannels) {
  // Each entry is linesCompleted, line and portOpen, plus, when the step ran, whether the window
  // last displayed and the hand-off weight. The first tick reads both fed lines (2, last
  // "002000"). The second finds none but keeps the line. Save closes the port, and the last tick
  // runs with it closed. Ctrl+K gives no entry.
  const Strings script{"0  1", "2 002000 1 shown 2000", "0 002000 1 shown 2000", "0 002000 0",
                       "0 002000 0"};
  struct Case {
    const char* name;
    std::vector<std::string> listeners;
  };
  for (const Case& c :
       {Case{"one", {"a"}}, Case{"two", {"a", "b"}}, Case{"three", {"a", "b", "c"}}}) {
    SCOPED_TRACE(c.name);
    Harness h;
    h.configure("TOL", 1);
    h.serial.feed("001500\r002000\r");
    Strings heard;
    for (const std::string& name : c.listeners)
      h.services.listeners.add([&, name](const CaptureFacts& f) {
        std::string seen = name + " " + std::to_string(f.linesCompleted) + " " +
                           std::string(f.line) + " " + std::to_string(int{f.portOpen});
        if (f.stepRan)
          seen +=
              std::string(h.log().back() == "display" ? " shown " : " unshown ") + handOffPeso(h);
        heard.push_back(seen);
      });
    // A start-up message like a failed channel's: it must appear exactly once, whatever the number
    // of listeners.
    h.services.opened = [&](WindowRuntime& window) {
      window.message("web", "Erro", MessageIcon::Stop);
    };
    h.run({{event::OpenWindow},
           {event::Timer},
           {event::Timer},
           {event::AlertKey, 0, key::CtrlK},
           {event::Accepted, control::GRAVAR},
           {event::Timer}});
    Strings expected;
    for (const std::string& facts : script)
      for (const std::string& name : c.listeners) expected.push_back(name + " " + facts);
    EXPECT_EQ(heard, expected);
    EXPECT_EQ(handOffPeso(h), "2000");
    const auto box = std::find(h.log().begin(), h.log().end(), "message(Erro|web|stop)");
    ASSERT_NE(box, h.log().end());
    EXPECT_EQ(std::count(h.log().begin(), h.log().end(), "message(Erro|web|stop)"), 1);
  }
}

TEST(Procedure, SaveAfterAFailedOpenWritesAndMakesNoSerialCall) {
  Harness h;
  h.configure("TOL", 1);
  // The claim fails with 16, so only the claim call is made and Save makes no serial call. The
  // message at log index 4 carries that number.
  h.serial.claimResults = {16};
  h.run({{event::OpenWindow}, {event::Accepted, control::GRAVAR}});
  EXPECT_EQ(h.serial.calls, Strings{"Func012(0,4660)"});
  EXPECT_EQ(h.log()[4], "message(Erro|Erro (16) ao iniciar  porta COM1: (SETPORT).|stop)");
  EXPECT_NE(test::readFile(h.configFile()).find("Divisor=10\r\n"), std::string::npos);
}

TEST(Procedure, CloseWritesNothingAndReleasesNothing) {
  Harness h;
  h.configure("Precision", 1);
  const std::string before = test::readFile(h.configFile());
  h.run({{event::OpenWindow}, {event::Accepted, control::CLOSE}, {event::Timer}});
  // This brand opens port 1 (0 in the call) at its default 9600 with different framing from the
  // TOL runs.
  EXPECT_EQ(h.serial.calls, (Strings{"Func012(0,4660)", "Func001(0,9600,0,7,1)"}));
  EXPECT_EQ(test::readFile(h.configFile()), before);
  // Close ends the loop, so the timer queued after it is never processed.
  EXPECT_EQ(h.serial.queries, 0);  // the loop ended before the queued timer tick
  EXPECT_EQ(h.log().back(), "close");
}

// The notice of the session's end comes while the loop waits for an event:
// the loop runs to its end inside it, the window closes, and then what the
// program does after MAIN, before the notice returns.
TEST(Procedure, SessionEndRunsTheCloseAndThenTheProgramsEndInsideTheNotice) {
  Harness h;
  bool noticed = false;
  h.services.sessionEnd = [&] { h.windows.window.log.push_back("sessionEnd"); };
  h.windows.window.beforeEvent = [&](const ScriptedEvent& e) {
    // Only the first GainFocus raises the notice, even if the loop run inside it calls this hook
    // again.
    if (e.event != event::GainFocus || noticed) return;
    noticed = true;
    h.windows.window.log.push_back("notice");
    // The close request is queued before the notice, so the loop run inside the notice reaches its
    // end.
    h.windows.window.script.push_back({event::CloseWindow});
    h.windows.window.sessionEnd();
    h.windows.window.log.push_back("notice returns");
  };
  h.run({{event::GainFocus}, {event::Redisplay}});
  EXPECT_EQ(h.log(),
            (Strings{"open", "notice", "display", "close", "sessionEnd", "notice returns"}));
}

// With no configuration the port is never opened, and the configuration file is not created
// either.
TEST(Procedure, NoPortConfiguredOpensAndShowsNothing) {
  Harness h;
  h.run({{event::OpenWindow}, {event::Timer}});
  EXPECT_TRUE(h.serial.calls.empty());
  EXPECT_EQ(h.log(), (Strings{"open", "display", "select(3)", "display", "close"}));
  EXPECT_FALSE(std::filesystem::exists(h.configFile()));
}

}  // namespace
}  // namespace quorvel
