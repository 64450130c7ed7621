// The window's behaviour that every runtime owes the procedure, built from the
// main window's definition and driven as the user does (window_driver.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "capture/main_window.hpp"
#include "profile/config.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/window_contract/window_fixture.hpp"

namespace quorvel {
namespace {

using WindowContract = WindowFixture;

TEST_F(WindowContract, ShowsFieldsThroughTheirPictures) {
  s.V_PESO = Decimal::fromThousandths(12'500);
  s.V_VELOCIDADE = 9600;
  s.V_TAM = 254;
  s.V_PORTA = 3;
  s.V_DIVISOR = 10;
  s.V_BUFFER = "  +0012.50 kg";
  s.V_PASTA =
      "C:\\Pesagem\\Balan\xE7"
      "a \x80";
  w->display();
  EXPECT_EQ(d->text(control::V_PESO), "12,500");
  EXPECT_EQ(d->text(control::V_VELOCIDADE), "9600");
  EXPECT_EQ(d->text(control::V_TAM), "254");  // wider than its picture: whole
  EXPECT_EQ(d->text(control::V_PORTA), "3");
  EXPECT_EQ(d->text(control::V_DIVISOR), "10");
  EXPECT_EQ(d->text(control::V_BUFFER), "  +0012.50 kg");
  EXPECT_EQ(d->text(control::V_PASTA), "C:\\Pesagem\\Balança €");

  s.V_VELOCIDADE = 19200;  // only the configuration file gives more than four digits
  w->display(control::V_VELOCIDADE);
  EXPECT_EQ(d->text(control::V_VELOCIDADE), "19200");
}

TEST_F(WindowContract, ReadOnlyFieldsAreGreyAndTakeNoTyping) {
  open();
  s.V_NOME_CPD = "BALANCA01";
  w->display();
  for (int n : {control::V_NOME_CPD, control::V_BUFFER, control::V_PESO, control::V_TAM})
    EXPECT_EQ(d->background(n), 0xC0C0C0u) << n;
  for (int n : {control::V_PASTA, control::V_PORTA, control::V_VELOCIDADE, control::V_DIVISOR})
    EXPECT_NE(d->background(n), 0xC0C0C0u) << n;

  type(control::V_NOME_CPD, "xyz");
  type(control::V_PESO, "9");
  w->select(control::V_BUFFER);
  EXPECT_EQ(d->text(control::V_NOME_CPD), "BALANCA01");
  EXPECT_EQ(d->text(control::V_PESO), "0,000");
  EXPECT_EQ(s.V_NOME_CPD, "BALANCA01");
  EXPECT_FALSE(has(drain(), {event::Rejected, control::V_NOME_CPD}));
}

TEST_F(WindowContract, ConfigurationTabOpensOnlyAfterTheUnlockChord) {
  open();
  EXPECT_EQ(d->tabCount(), 2);
  EXPECT_EQ(d->chosenTab(), 0);
  EXPECT_TRUE(d->tabEnabled(0));
  EXPECT_FALSE(d->tabEnabled(1));
  for (int n = 3; n <= 10; ++n) EXPECT_TRUE(d->visible(n)) << n;
  for (int n = 12; n <= 22; ++n) EXPECT_FALSE(d->visible(n)) << n;

  d->clickTab(1);
  std::vector<Event> events = drain(200);
  EXPECT_EQ(d->chosenTab(), 0);
  EXPECT_FALSE(d->visible(control::GRAVAR));
  d->press(kKeyTab, kCtrl);
  w->select(control::CONFIGURACAO);
  w->select(control::V_PASTA);
  events = drain(200);
  EXPECT_EQ(d->chosenTab(), 0);
  EXPECT_FALSE(has(events, {event::NewSelection, control::SHEET1}));

  // Ctrl+K, whatever control has the focus: an edit (which has a use of its own
  // for it), a button, the tab bar.
  for (int n : {control::V_NOME_CPD_PROMPT, control::CLOSE, control::SHEET1}) {
    SCOPED_TRACE(n);
    w->select(n);
    drain();
    d->press('K', kCtrl);
    EXPECT_TRUE(has(drain(300), {event::AlertKey, 0}));  // the whole chord, up to the releases
    EXPECT_EQ(w->keyCode(), key::CtrlK);
  }
  EXPECT_FALSE(d->tabEnabled(1));  // the procedure enables it

  w->enable(control::CONFIGURACAO);
  d->clickTab(1);
  events = drain(200);
  EXPECT_EQ(d->chosenTab(), 1);
  const auto changing = std::find(events.begin(), events.end(), Event{event::TabChanging, 1});
  const auto chosen = std::find(events.begin(), events.end(), Event{event::NewSelection, 1});
  ASSERT_NE(changing, events.end());
  ASSERT_NE(chosen, events.end());
  EXPECT_LT(changing, chosen);
  for (int n = 3; n <= 10; ++n) EXPECT_FALSE(d->visible(n)) << n;
  for (int n = 12; n <= 22; ++n) EXPECT_TRUE(d->visible(n)) << n;

  // On the list too.
  w->select(control::V_BALANCA);
  drain();
  d->press('K', kCtrl);
  EXPECT_TRUE(has(drain(300), {event::AlertKey, 0}));
}

// Ctrl+K is the window's alert key whichever control has the focus, also one
// that would take the key for itself (a line edit deletes to the end of the line).
TEST_F(WindowContract, UnlockChordIsAnAlertWhereverTheFocusIs) {
  open();
  w->enable(control::CONFIGURACAO);
  drain();
  s.V_PASTA = "C:\\Pesagem";
  w->display();
  for (int n : {control::SHEET1, control::CLOSE, control::V_BALANCA, control::V_PASTA}) {
    SCOPED_TRACE(n);
    w->select(n);
    drain();
    ASSERT_EQ(d->focused(), n);
    d->press('K', kCtrl);
    const std::vector<Event> events = drain(150);
    EXPECT_EQ(std::count(events.begin(), events.end(), Event{event::AlertKey, 0}), 1);
    EXPECT_EQ(w->keyCode(), key::CtrlK);
    EXPECT_EQ(d->focused(), n);
  }
  EXPECT_EQ(d->text(control::V_PASTA), "C:\\Pesagem");
}

TEST_F(WindowContract, OtherKeysAreNoAlert) {
  open();
  w->select(control::V_NOME_CPD_PROMPT);
  drain();
  d->press('J', kCtrl);
  d->press('K', kNoModifier);
  d->press('K', kShift | kCtrl);
  EXPECT_EQ(waitFor(event::AlertKey, 300), (Event{0, 0}));
}

TEST_F(WindowContract, InputIsStoredWhenTheUserLeavesTheControl) {
  open();
  unlockAndShowConfiguration();
  type(control::V_PORTA, "3");
  type(control::V_VELOCIDADE, "2400");
  type(control::V_PASTA, "C:\\Pesagem Ç €");
  EXPECT_EQ(s.V_PORTA, 3);
  EXPECT_EQ(s.V_VELOCIDADE, 2400);
  w->select(control::V_DIVISOR);
  const std::vector<Event> events = drain();
  EXPECT_EQ(s.V_PASTA, "C:\\Pesagem \xC7 \x80");
  EXPECT_FALSE(has(events, {event::Rejected, control::V_PORTA}));
}

TEST_F(WindowContract, RefusedInputIsReportedAndNotStored) {
  struct Case {
    int control;
    const char* keys;
  };
  const Case cases[] = {
      {control::V_PORTA, "x"},
      {control::V_VELOCIDADE, "96a"},
      {control::V_DIVISOR, "-1"},
      {control::V_PASTA, "\xC4\x81"},  // a character that Windows-1252 cannot hold
  };
  open();
  unlockAndShowConfiguration();
  s.V_PORTA = 2;
  s.V_VELOCIDADE = 9600;
  s.V_DIVISOR = 10;
  s.V_PASTA = "C:\\Pesagem";
  w->display();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.control);
    type(c.control, c.keys);
    w->select(control::V_BALANCA);
    EXPECT_EQ(waitFor(event::Rejected), (Event{event::Rejected, c.control}));
  }
  EXPECT_EQ(s.V_PORTA, 2);
  EXPECT_EQ(s.V_VELOCIDADE, 9600);
  EXPECT_EQ(s.V_DIVISOR, 10);
  EXPECT_EQ(s.V_PASTA, "C:\\Pesagem");
  // What the procedure does next: the field shows its value again.
  w->display(control::V_PORTA);
  EXPECT_EQ(d->text(control::V_PORTA), "2");
  // Typing is limited to the picture's width.
  type(control::V_PORTA, "45");
  EXPECT_EQ(d->text(control::V_PORTA), "4");
}

// An edit scrolls to keep the cursor in sight while the user types; once the
// focus has left, it shows its text from the first character, and a number
// field holds its picture's digits whole.
TEST_F(WindowContract, EntriesShowTheirTextFromTheStartWithoutTheFocus) {
  open();
  unlockAndShowConfiguration();
  struct Case {
    int number;
    std::string keys;
  };
  for (const Case& c : {Case{control::V_PASTA, std::string(90, 'w')},
                        {control::V_VELOCIDADE, "9600"},
                        {control::V_DIVISOR, "9999"}}) {
    SCOPED_TRACE(c.number);
    type(c.number, c.keys);
    EXPECT_EQ(d->text(c.number), c.keys);
    if (c.number == control::V_PASTA) {
      EXPECT_GT(d->firstShown(c.number), 0);  // scrolled while typing
    }
    w->select(control::V_PORTA);
    drain(100);
    EXPECT_EQ(d->firstShown(c.number), 0);
  }
  for (int n : {control::V_PORTA, control::V_VELOCIDADE, control::V_DIVISOR}) {
    SCOPED_TRACE(n);
    EXPECT_GE(d->textRoom(n), d->widestDigit(n) * (n == control::V_PORTA ? 1 : 4));
  }
}

// quorvel.ini may hold what the pictures cannot (COM12, 19200 bit/s): the
// window shows it whole, and walking through the tab, typing such a value again
// as it is shown, and saving leave the file as it was.
TEST_F(WindowContract, ValuesWiderThanTheirPicturesSurviveASave) {
  test::TempDir dir;
  test::ScopedConfigHome home{dir.path()};
  std::filesystem::create_directories(dir / "quorvel");
  const std::string ini =
      "[Configura\xE7\xE3o]\r\nPasta=C:\\Pesagem\r\nBalan\xE7"
      "a=DIG\r\nPorta=12\r\nVelocidade=19200\r\nDivisor=10\r\n";
  test::writeFile(dir / "quorvel" / "quorvel.ini", ini);
  LER_CONFIGURACAO(s);
  open();
  w->display();
  unlockAndShowConfiguration();
  EXPECT_EQ(d->text(control::V_PORTA), "12");
  EXPECT_EQ(d->text(control::V_VELOCIDADE), "19200");
  for (int n : {control::V_PASTA, control::V_PORTA, control::V_VELOCIDADE, control::V_DIVISOR}) {
    w->select(n);
    keep(drain(d->settleMs()));
  }
  type(control::V_VELOCIDADE, "19200");
  type(control::V_PORTA, "12");
  d->press(kKeyTab, kNoModifier);
  keep(drain(d->settleMs()));
  d->press('G', kAlt);
  const std::vector<Event> events = drain(300);
  EXPECT_TRUE(has(events, {event::Accepted, control::GRAVAR}));
  EXPECT_FALSE(has(events, {event::Rejected, control::V_PORTA}));
  EXPECT_FALSE(has(events, {event::Rejected, control::V_VELOCIDADE}));
  EXPECT_EQ(d->text(control::V_PORTA), "12");
  EXPECT_EQ(d->text(control::V_VELOCIDADE), "19200");
  GRAVAR(s);
  EXPECT_EQ(test::readFile(dir / "quorvel" / "quorvel.ini"), ini);
}

// A number that does not fit its field while it is typed is refused, as
// input that the picture does not admit, never stored cut short: 19200 typed
// over 9600 is no speed of 1920.
TEST_F(WindowContract, ANumberCutShortWhileTypedIsRefused) {
  open();
  unlockAndShowConfiguration();
  s.V_PORTA = 2;
  s.V_VELOCIDADE = 9600;
  s.V_DIVISOR = 10;
  w->display();
  struct Case {
    int control;
    const char* keys;
    const char* shown;
  };
  for (const Case& c :
       {Case{control::V_VELOCIDADE, "19200", "9600"}, Case{control::V_PORTA, "12", "2"},
        Case{control::V_DIVISOR, "10000", "10"}}) {
    SCOPED_TRACE(c.control);
    type(c.control, c.keys);
    EXPECT_EQ(waitFor(event::Rejected), (Event{event::Rejected, c.control}));
    w->display(c.control);  // what the procedure does next
    EXPECT_EQ(d->text(c.control), c.shown);
    w->select(control::V_BALANCA);
    EXPECT_FALSE(has(drain(d->settleMs()), {event::Rejected, c.control}));
  }
  EXPECT_EQ(s.V_PORTA, 2);
  EXPECT_EQ(s.V_VELOCIDADE, 9600);
  EXPECT_EQ(s.V_DIVISOR, 10);
}

TEST_F(WindowContract, RedisplayKeepsAnEditInProgress) {
  open();
  unlockAndShowConfiguration();
  s.V_PASTA = "C:\\Antes";
  w->display();
  type(control::V_PASTA, "D:\\Novo");
  s.V_DIVISOR = 100;
  w->display();  // as every timer tick does while the port is open
  EXPECT_EQ(d->text(control::V_PASTA), "D:\\Novo");
  EXPECT_EQ(d->text(control::V_DIVISOR), "100");
  EXPECT_EQ(s.V_PASTA, "C:\\Antes");
  w->select(control::V_DIVISOR);
  drain();
  EXPECT_EQ(s.V_PASTA, "D:\\Novo");
  w->display();
  EXPECT_EQ(d->text(control::V_PASTA), "D:\\Novo");
}

TEST_F(WindowContract, BrandListOffersExactlyTheFourBrands) {
  open();
  unlockAndShowConfiguration();
  EXPECT_EQ(d->entries(control::V_BALANCA),
            (std::vector<std::string>{"Precision", "DIG", "FIL", "TOL"}));
  EXPECT_EQ(d->dropRows(control::V_BALANCA), 6);

  s.V_BALANCA = "DIG";
  w->display();
  EXPECT_EQ(d->chosenEntry(control::V_BALANCA), 1);
  // Choosing an entry stores it at once; a brand cannot be typed.
  w->select(control::V_BALANCA);
  drain();
  d->press(kKeyDown, kNoModifier);
  drain(100);
  EXPECT_EQ(s.V_BALANCA, "FIL");
  d->keys("xyz");
  drain(100);
  EXPECT_EQ(s.V_BALANCA, "FIL");

  // A brand that is none of the entries: nothing chosen, the field kept.
  s.V_BALANCA = "Toledo";
  w->display();
  EXPECT_EQ(d->chosenEntry(control::V_BALANCA), -1);
  EXPECT_EQ(s.V_BALANCA, "Toledo");
  s.V_BALANCA = "TOL";
  w->display();
  EXPECT_EQ(d->chosenEntry(control::V_BALANCA), 3);
}

TEST_F(WindowContract, AccessKeysPressTheButtonsOfTheChosenTabOnly) {
  open();
  d->press('G', kAlt);
  d->press('F', kAlt);
  std::vector<Event> events = drain(400);
  EXPECT_TRUE(has(events, {event::Accepted, control::CLOSE}));
  EXPECT_FALSE(has(events, {event::Accepted, control::GRAVAR}));

  unlockAndShowConfiguration();
  d->press('F', kAlt);
  d->press('G', kAlt);
  events = drain(400);
  EXPECT_TRUE(has(events, {event::Accepted, control::GRAVAR}));
  EXPECT_FALSE(has(events, {event::Accepted, control::CLOSE}));
}

TEST_F(WindowContract, ButtonPressFindsPendingEditsStored) {
  open();
  unlockAndShowConfiguration();
  type(control::V_VELOCIDADE, "4800");
  ASSERT_EQ(d->focused(), control::V_VELOCIDADE);
  d->press('G', kAlt);  // the focus stays
  std::vector<Event> events = drain(400);
  EXPECT_TRUE(has(events, {event::Accepted, control::GRAVAR}));
  EXPECT_EQ(s.V_VELOCIDADE, 4800);

  // A refused edit stops the press: only its rejection is delivered.
  type(control::V_VELOCIDADE, "x");
  d->press('G', kAlt);
  events = drain(400);
  EXPECT_TRUE(has(events, {event::Rejected, control::V_VELOCIDADE}));
  EXPECT_FALSE(has(events, {event::Accepted, control::GRAVAR}));
  EXPECT_EQ(s.V_VELOCIDADE, 4800);
}

TEST_F(WindowContract, ActivationAndRestoringAskForADisplay) {
  open();
  EXPECT_TRUE(has(opening, {event::GainFocus, 0}));
  d->minimise();
  EXPECT_FALSE(has(drain(100), {event::Redisplay, 0}));
  d->restore();
  EXPECT_EQ(waitFor(event::Redisplay), (Event{event::Redisplay, 0}));
}

TEST_F(WindowContract, SelectingAPromptFocusesItsControlAndReportsIt) {
  open();
  w->select(control::CLOSE);
  drain();
  w->select(control::V_NOME_CPD_PROMPT);
  EXPECT_EQ(d->focused(), control::V_NOME_CPD);
  EXPECT_EQ(waitFor(event::Selected), (Event{event::Selected, control::V_NOME_CPD}));
}

TEST_F(WindowContract, TimerTicksAtItsIntervalOneAtATime) {
  open();
  using Clock = std::chrono::steady_clock;
  std::vector<Clock::time_point> at;
  for (int i = 0; i < 3; ++i) {
    ASSERT_EQ(waitFor(event::Timer).code, event::Timer);
    at.push_back(Clock::now());
  }
  EXPECT_GE(at[1] - at[0], std::chrono::milliseconds(400));
  EXPECT_GE(at[2] - at[1], std::chrono::milliseconds(400));

  // Ticks that nobody takes do not pile up.
  d->idle(1600);
  const std::vector<Event> waiting = drain();
  EXPECT_EQ(std::count(waiting.begin(), waiting.end(), Event{event::Timer, 0}), 1);
}

TEST_F(WindowContract, TicksAreDroppedWhileAMessageIsOpen) {
  open();
  drain();
  d->answerMessage(1300);
  w->message("Porta COM1 n\xE3o dispon\xEDvel", "Erro", MessageIcon::Stop);
  MessageSeen box = d->seen();
  EXPECT_EQ(box.caption, "Erro");
  EXPECT_EQ(box.text, "Porta COM1 não disponível");
  EXPECT_EQ(box.icon, MessageIcon::Stop);
  const std::vector<Event> afterwards = drain();
  EXPECT_EQ(std::count(afterwards.begin(), afterwards.end(), Event{event::Timer, 0}), 0);
  // And the timer goes on afterwards.
  EXPECT_EQ(waitFor(event::Timer).code, event::Timer);

  d->answerMessage(100);
  w->message(
      "Balan\xE7"
      "a desconhecida",
      "Aviso", MessageIcon::Exclamation);
  box = d->seen();
  EXPECT_EQ(box.caption, "Aviso");
  EXPECT_EQ(box.icon, MessageIcon::Exclamation);
}

TEST_F(WindowContract, FrameCloseBoxEndsTheLoop) {
  open();
  d->closeBox();
  EXPECT_TRUE(d->frameVisible());  // the procedure closes it
  std::vector<Event> events;
  while (w->accept()) events.push_back({w->event(), w->field()});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{event::CloseWindow, 0}));
  EXPECT_TRUE(d->frameVisible());
  EXPECT_FALSE(w->accept());
  w->close();
  EXPECT_FALSE(d->frameVisible());
}

TEST_F(WindowContract, PostedCloseEndsTheLoop) {
  open();
  w->post(event::CloseWindow);
  std::vector<Event> events;
  while (w->accept()) events.push_back({w->event(), w->field()});
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back(), (Event{event::CloseWindow, 0}));
}

TEST_F(WindowContract, FactoryRefusesWhatItCannotBuild) {
  runtime.reset();
  const auto fields = this->fields();
  EXPECT_NE(d->build(mainWindow(), fields), nullptr);
  EXPECT_TRUE(d->failure().empty());
  EXPECT_EQ(d->build(mainWindow(), std::span(fields).first(8)), nullptr);
  EXPECT_EQ(d->failure(), "the window definition is not valid");
  EXPECT_NE(d->build(mainWindow(), fields), nullptr);
  EXPECT_TRUE(d->failure().empty());
  std::array<FieldRef, 9> listOnNumber = fields;
  listOnNumber[5] = &s.V_PORTA;
  EXPECT_EQ(d->build(mainWindow(), listOnNumber), nullptr);

  std::vector<ControlDef> controls(mainWindow().controls.begin(), mainWindow().controls.end());
  controls[3].picture = "s";
  WindowDefinition bad = mainWindow();
  bad.controls = controls;
  EXPECT_EQ(d->build(bad, fields), nullptr);
  controls[3].picture = "s50";
  controls[4].container = 9;  // an entry is no container
  EXPECT_EQ(d->build(bad, fields), nullptr);
}

}  // namespace
}  // namespace quorvel
