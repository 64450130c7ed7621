// The reading's rules, tick by tick, and its JSON.
#include "scale/reading/reading.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "scale/reading/hub.hpp"

namespace quorvel {
namespace {

using namespace std::chrono_literals;
using std::chrono::milliseconds;

// Weights here are integer thousandths, so 12500 stands for 12.5 and 123400 for 123.4, as the JSON
// checks below show.
Decimal kg(std::int64_t thousandths) {
  return Decimal::fromThousandths(thousandths);
}

// One run of the capture as the rules see it, `at` ms after the start.
struct Tick {
  // Milliseconds after t0; `lines` is how many lines this run completed, and zero means no new
  // line arrived.
  int at;
  unsigned lines = 0;
  std::int64_t weight = 0;  // thousandths
  bool open = true;
  bool brandKnown = true;
  // expected
  ReadingState state;
  bool stable = false;
  // With these defaults, a row of six values expects an unstable reading whose seq grew. The
  // seventh and eighth values override `stable` and `changed`.
  bool changed = true;  // seq grew
};

// Each tick builds fresh facts from its row and feeds them, with the previous reading, to
// nextReading. Brand, port and computer stay fixed, so only the row's fields vary between ticks.
void play(const std::vector<Tick>& ticks, milliseconds stableTime = 1000ms) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  Reading r;
  for (const Tick& t : ticks) {
    SCOPED_TRACE("at " + std::to_string(t.at) + " ms");
    CaptureFacts f;
    f.portOpen = t.open;
    f.brandKnown = t.brandKnown;
    f.linesCompleted = t.lines;
    f.line = "line";
    f.weight = kg(t.weight);
    f.brand = "TOL";
    f.port = 3;
    f.computer = "BALANCA1";
    // The wall-clock half of the time pair is left default because play checks no time text. Only
    // the steady time drives staleness and stability here.
    const Reading next = nextReading(r, f, {t0 + milliseconds(t.at), {}}, stableTime);
    // Compared through stateName so that a failure prints names, not enum values.
    EXPECT_EQ(stateName(next.state), stateName(t.state));
    EXPECT_EQ(next.stable, t.stable);
    // seq grows by exactly one when the reading changed. For example, the repeat at 500 ms in the
    // first test expects seq to stay put.
    EXPECT_EQ(next.seq, r.seq + (t.changed ? 1 : 0));
    // The next tick starts from this reading, so the stable timer carries across rows.
    r = next;
  }
}

// The first line comes at 1000 ms with 12500, which has stood still for 1000 ms by 2000, so it is
// stable there. The move to 13000 at 3000 resets the timer. At 4000 no line came, but the last
// came at 3500, so the weight is fresh, and 13000 has stood since 3000.
TEST(Reading, StableAfterTheWeightStoodStillForTheStableTime) {
  play({
      {0, 0, 0, true, true, ReadingState::waiting},
      {500, 0, 0, true, true, ReadingState::waiting, false, false},
      {1000, 1, 12500, true, true, ReadingState::ok},
      {1500, 1, 12500, true, true, ReadingState::ok, false, false},
      {2000, 1, 12500, true, true, ReadingState::ok, true},  // 1000 ms since the first line
      {2500, 1, 12500, true, true, ReadingState::ok, true, false},
      {3000, 1, 13000, true, true, ReadingState::ok, false},  // moved
      {3500, 2, 13000, true, true, ReadingState::ok, false, false},
      {4000, 0, 13000, true, true, ReadingState::ok, true},  // no line, still fresh
  });
}

// The last line came at 0, so 2000 is still ok and 2001 is stale. The line at 2500 restarts the
// stable timer, so stability returns only at 3500.
TEST(Reading, StaleAfterTwoSecondsWithoutALineAndNeverStableThen) {
  play({
      {0, 1, 500, true, true, ReadingState::ok},
      {1000, 0, 500, true, true, ReadingState::ok, true},
      {2000, 0, 500, true, true, ReadingState::ok, true, false},  // exactly 2 s: not yet
      {2001, 0, 500, true, true, ReadingState::stale, false},
      {2500, 1, 500, true, true, ReadingState::ok, false},  // the stable time starts again
      {3000, 1, 500, true, true, ReadingState::ok, false, false},
      {3500, 1, 500, true, true, ReadingState::ok, true},
  });
}

// A closed port outranks the weight, and an unknown brand outranks both a closed port and an open
// one with a line.
TEST(Reading, ClosedPortAndUnknownBrand) {
  play({
      {0, 0, 0, false, true, ReadingState::closed},  // the brand, port and computer appear
      {500, 1, 2000, true, true, ReadingState::ok},
      {1500, 1, 2000, true, true, ReadingState::ok, true},
      {2000, 0, 2000, false, true, ReadingState::closed, false},  // Save released the port
      {2500, 0, 2000, false, true, ReadingState::closed, false, false},
      {3000, 0, 2000, false, false, ReadingState::unknownBrand, false},
      {3500, 1, 2000, true, false, ReadingState::unknownBrand, false, false},
  });
  // From the initial reading, an unknown brand is reported even with the port closed.
  play({{0, 0, 0, false, false, ReadingState::unknownBrand}});
  // A stable time of zero makes the first line stable at once; the identical tick at 10 ms then
  // leaves seq unchanged.
  play({{0, 1, 1, true, true, ReadingState::ok, true},
        {10, 1, 1, true, true, ReadingState::ok, true, false}},
       0ms);
}

// What the scale says of itself, frame by frame: its stability wins over the
// weight's standing still, and a frame that failed its checks is never stable.
TEST(Reading, TakesTheScalesOwnStatusWhereItsFormatTellsIt) {
  // The status flags read, in order, stable, negative, overload and net, followed by the fault,
  // matching the order of the JSON fields.
  struct Frame {
    int at;
    std::int64_t weight;
    ScaleStatus status;
    // expected
    bool stable;
    // Matched as a substring of the whole JSON, so the status fields must appear together and in
    // this order.
    const char* json;  // the status part of the JSON
  };
  // An empty flag means the frame said nothing on that point; it shows as null in the JSON.
  const auto none = std::optional<bool>{};
  // At 0 the scale's own mark makes the reading stable before any stable time has passed, and at
  // 500 its mark says unstable. From 2000 to 3000 no mark comes, and 7000 stands for 1000 ms, so
  // the reading becomes stable.
  const Frame frames[] = {
      {0,
       12'500,
       {true, false, false, true, FrameFault::None},
       true,
       R"("stable":true,"negative":false,"overload":false,"net":true,"fault":null)"},
      {500,
       12'600,
       {false, false, false, false, FrameFault::None},
       false,
       R"("stable":false,"negative":false,"overload":false,"net":false,"fault":null)"},
      {1000,
       0,
       {none, none, none, none, FrameFault::CheckByte},
       false,
       R"("stable":false,"negative":null,"overload":null,"net":null,"fault":"check-byte")"},
      {1500,
       0,
       {false, true, none, none, FrameFault::None},
       false,
       R"("stable":false,"negative":true,"overload":null,"net":null,"fault":null)"},
      // A format without a stability mark: measured across runs, as always.
      {2000,
       7'000,
       {none, none, none, none, FrameFault::None},
       false,
       R"("stable":false,"negative":null,"overload":null,"net":null,"fault":null)"},
      {3000,
       7'000,
       {none, none, none, none, FrameFault::None},
       true,
       R"("stable":true,"negative":null,"overload":null,"net":null,"fault":null)"},
      {3500,
       0,
       {none, none, none, none, FrameFault::Length},
       false,
       R"("stable":false,"negative":null,"overload":null,"net":null,"fault":"length")"},
      {4000,
       0,
       {none, none, none, none, FrameFault::NotANumber},
       false,
       R"("stable":false,"negative":null,"overload":null,"net":null,"fault":"not-a-number")"},
  };
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  Reading r;
  for (const Frame& fr : frames) {
    SCOPED_TRACE("at " + std::to_string(fr.at) + " ms");
    CaptureFacts f;
    f.portOpen = true;
    f.linesCompleted = 1;
    f.line = "frame";
    f.weight = kg(fr.weight);
    f.brand = "CONT-3S";
    f.status = fr.status;
    // Each frame counts as one completed line, so every frame is a change and seq grows each time.
    const Reading next = nextReading(r, f, {t0 + milliseconds(fr.at), {}}, 1000ms);
    EXPECT_EQ(next.stable, fr.stable);
    EXPECT_NE(toJson(next).find(fr.json), std::string::npos) << toJson(next);
    EXPECT_EQ(next.seq, r.seq + 1);
    r = next;
  }
}

// Before any line completes, the reading is waiting and carries no weight, text or line, even
// though the facts hold them. Meanwhile the brand is trimmed and the computer name is recoded to
// UTF-8.
TEST(Reading, CarriesTheLastLineItsAgeAndWeightFromTheFirstLineOn) {
  const auto t0 = std::chrono::steady_clock::time_point{} + 1h;
  // Wall-clock time, printed in the JSON as UTC with milliseconds.
  const auto utc =
      std::chrono::sys_days{std::chrono::December / 12 / 2026} + 16h + 5min + 52s + 123ms;
  CaptureFacts f;
  f.portOpen = true;
  f.line = "+001234";
  f.weight = kg(123400);
  f.brand = "Precision  ";
  f.port = 1;
  // The byte 0xC7 becomes C3 87 in the reading, which the JSON shows as Ç.
  f.computer = "CAIXA\xC7";  // Windows-1252
  Reading r = nextReading(Reading{}, f, {t0, utc}, 1000ms);
  EXPECT_EQ(toJson(r),
            R"({"weight":null,"text":"","line":"","stable":false,"negative":null,"overload":null,)"
            R"("net":null,"fault":null,"ageMs":null,"state":"waiting",)"
            R"("brand":"Precision","port":1,"computer":"CAIXAÇ","seq":1,)"
            R"("time":"2026-12-12T16:05:52.123Z"})");
  EXPECT_FALSE(r.weight);
  EXPECT_EQ(r.computer, "CAIXA\xC3\x87");

  // The line completes at 500 ms. At 750 ms none comes, so ageMs is 750 - 500 = 250, and the time
  // prints as 52.123 + 0.750 = 52.873.
  f.linesCompleted = 1;
  r = nextReading(r, f, {t0 + 500ms, utc + 500ms}, 1000ms);
  f.linesCompleted = 0;
  r = nextReading(r, f, {t0 + 750ms, utc + 750ms}, 1000ms);
  EXPECT_EQ(toJson(r),
            R"({"weight":123.4,"text":"123.4","line":"+001234","stable":false,"negative":null,)"
            R"("overload":null,"net":null,"fault":null,"ageMs":250,)"
            R"("state":"ok","brand":"Precision","port":1,"computer":"CAIXAÇ","seq":2,)"
            R"("time":"2026-12-12T16:05:52.873Z"})");
}

TEST(Reading, JsonEscapesEveryByteOfTheLine) {
  Reading r;
  // 1500000 thousandths prints as 1500, without a fraction.
  r.weight = kg(1500000);
  r.text = "1500";
  r.line = std::string("a\"b\\c\x01\x1f\x7f", 8) + "\xC2\x81" + "\xE2\x82\xAC";  // ... U+0081, €
  r.time = std::chrono::sys_days{std::chrono::January / 1 / 1970};
  const std::string json = toJson(r);
  EXPECT_NE(json.find(R"("weight":1500,)"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("line":"a\"b\\c\u0001\u001f\u007f\u0081€")"), std::string::npos) << json;
  EXPECT_NE(json.find(R"("time":"1970-01-01T00:00:00.000Z")"), std::string::npos) << json;
}

TEST(Reading, PublishingTellsTheWatcherOnlyOfANewSeq) {
  // The hub starts from a default reading with seq 0.
  ReadingHub hub(makeSnapshot(Reading{}));
  ReadingPublisher publisher(hub, 1000ms);
  int told = 0;
  // The watcher is called on each publish that grows seq, for as long as the returned Watch lives.
  auto watch = hub.watch([&] { ++told; });
  const auto t0 = std::chrono::steady_clock::now();
  CaptureFacts f;
  f.portOpen = true;
  publisher.publish(f, {t0, {}});  // closed -> waiting
  EXPECT_EQ(hub.current()->reading.seq, 1u);
  EXPECT_EQ(told, 1);
  publisher.publish(f, {t0 + 500ms, {}});  // the same reading, later
  EXPECT_EQ(hub.current()->reading.seq, 1u);
  EXPECT_EQ(told, 1);
  // Resetting the Watch ends the subscription, so the change to seq 2 below tells no one.
  watch.reset();
  f.portOpen = false;
  publisher.publish(f, {t0 + 1000ms, {}});
  EXPECT_EQ(hub.current()->reading.seq, 2u);
  EXPECT_EQ(told, 1);
}

// Every channel watches the one hub: each watcher hears each change, and one
// that ends (by reset, by its end, or when its place is taken by another
// Watch) leaves the others as they were.
TEST(Reading, EveryWatcherHearsEachChangeUntilItsWatchEnds) {
  ReadingHub hub(makeSnapshot(Reading{}));
  ReadingPublisher publisher(hub, 1000ms);
  std::string told;
  auto a = hub.watch([&] { told += 'a'; });
  auto b = hub.watch([&] { told += 'b'; });
  // Held in an optional so that reset destroys this Watch alone.
  std::optional<ReadingHub::Watch> c = hub.watch([&] { told += 'c'; });
  const auto t0 = std::chrono::steady_clock::now();
  CaptureFacts f;
  // Toggling the port makes every publish a change that grows seq. The '|' marks the end of each
  // round of calls, so the expected string shows who heard each change.
  const auto change = [&](std::chrono::milliseconds at) {
    f.portOpen = !f.portOpen;
    publisher.publish(f, {t0 + at, {}});
    told += '|';
  };
  change(0ms);
  b.reset();
  change(1ms);
  c.reset();
  change(2ms);
  a = hub.watch([&] { told += 'd'; });  // a's watcher ends as d's begins
  // Moving the Watch keeps d subscribed, and d alone hears the last change.
  auto moved = std::move(a);
  change(3ms);
  // The rounds in order: all three hear the first change, then a and c, then only a, and finally
  // only d.
  EXPECT_EQ(told, "abc|ac|a|d|");
}

}  // namespace
}  // namespace quorvel
