#pragma once
// The reading: what the capture knows after each of its runs (CaptureFacts),
// turned into an immutable value by a pure function of the previous reading,
// the run's facts, the moment and the stable time. The local web endpoint
// serves it; it belongs to no channel.
//
// Rules, in order of precedence:
//   state: "unknown-brand" when the brand has no weight rule (whatever the port);
//          "closed" when the port is not open; "waiting" before the first complete
//          line; "stale" when the last complete line is more than 2 s old; else "ok".
//   stable: false unless the state is "ok" and the last frame passed its checks;
//          then what the frame says where its format tells stability, else
//          whether the weight of the complete lines has stayed the same for at
//          least the stable time, all of it while the state was "ok" (measured
//          across runs).
//   negative/overload/net: what the last frame says, absent (null) where its
//          format cannot tell and before the first complete line.
//   fault: why the last frame gave the weight 0 although the scale sent one:
//          "length", "check-byte", "not-a-number"; absent (null) otherwise.
//   weight/text/line/ageMs: absent (null, "", "", null) before the first complete
//          line; then the weight as written as "Peso", its text, the last complete
//          line in UTF-8, and the age of that line.
//   handOff: what the hand-off channel last found (HandOffHealth), absent where
//          the facts carry none.
//   seq: grows by one whenever any field other than ageMs and time differs from the
//          previous reading; a reading whose seq did not grow is no change.
//   time, ageMs: as of the run that made the reading (the capture runs every tick;
//          while a message box holds the window's thread, no run happens).
// Never fails; any bytes of the line give valid UTF-8 (from Windows-1252).
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/state/state.hpp"
#include "scale/reading/facts.hpp"

namespace quorvel {

enum class ReadingState { waiting, ok, stale, closed, unknownBrand };

struct Moment {
  std::chrono::steady_clock::time_point steady;
  std::chrono::system_clock::time_point utc;
};

// The hand-off file's health as the reading serves it. Declared outside
// Reading so that clang can tell it is default-constructible where Reading
// holds it in an optional.
struct ReadingHandOff {
  bool ok = true;
  std::optional<std::int64_t> ageMs;  // since the file last held the weight
  std::string step, path;             // of the failed write; path in UTF-8
  int error = 0;
  std::string errorText;  // the system's words for `error`
  bool operator==(const ReadingHandOff&) const = default;
};

struct Reading {
  std::optional<Decimal> weight;
  std::string text;
  std::string line;  // UTF-8
  bool stable = false;
  std::optional<bool> negative, overload, net;
  std::optional<std::string_view> fault;
  std::optional<std::int64_t> ageMs;
  ReadingState state = ReadingState::closed;
  std::string brand;  // UTF-8
  int port = 0;
  std::string computer;  // UTF-8
  std::uint64_t seq = 0;
  std::chrono::system_clock::time_point time;
  // The hand-off file's health, where the facts carry it.
  using HandOff = ReadingHandOff;
  std::optional<HandOff> handOff;

  // Carried from run to run by the rules; not served.
  std::optional<std::chrono::steady_clock::time_point> lastLineAt;
  std::optional<std::chrono::steady_clock::time_point> sameWeightSince;
};

inline constexpr std::chrono::milliseconds kStaleAfter{2000};

Reading nextReading(const Reading& previous, const CaptureFacts& facts, Moment now,
                    std::chrono::milliseconds stableTime);

std::string_view stateName(ReadingState state);

// "length", "check-byte", "not-a-number"; nothing for FrameFault::None.
std::optional<std::string_view> faultName(FrameFault fault);

// "2026-12-12T16:05:52.123Z"
std::string isoUtc(std::chrono::system_clock::time_point t);

// One JSON object with the names weight, text, line, stable, negative, overload,
// net, fault, ageMs, state, brand, port, computer, seq, time, and where the
// reading has it handoff: {"ok":true,"ageMs":412,"error":null}, its error on a
// failure {"step":"open","errno":2,"text":"No such file or directory",
// "path":"/srv/pesagem/quorvel.txt"}; the weight with the same digits as its text.
std::string toJson(const Reading& reading);

}  // namespace quorvel
