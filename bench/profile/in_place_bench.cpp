// Profile writes in place, against the same floor as BM_Write (profile_bench.cpp):
// BM_WriteInPlace is writeProfileString on a file that it cannot replace,
// changing one byte (a weight's last digit), the common write of a hand-off
// file. BM_MoveSectionInPlace gives the value another length at every write,
// so that every write moves the section: writeInPlace on the file open, read
// whole before each write as the layer reads it, one write per tick of a
// simulated clock, so that old copies age, are blanked and lend their room to
// later copies as on a workstation, once the first write has added room. Its counters are the
// file's size at the start, the largest it grew to and at the end.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>

#include "bench/profile/fixture.hpp"
#include "bench/profile/in_place_file.hpp"
#include "profile/in_place.hpp"
#include "profile/ini.hpp"

namespace quorvel::bench {
namespace {

constexpr auto kTick = std::chrono::milliseconds(250);

// Lengths 5 and 6 in turn: never a one-byte change.
const char* movingValue(std::int64_t i) {
  return (i & 1) != 0 ? "123.45" : "123.4";
}

std::string lastSection(std::int64_t sections) {
  char name[32];
  std::snprintf(name, sizeof name, "Pesagem.WS%04d", static_cast<int>(sections));
  return name;
}

void BM_WriteInPlace(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const ReplacementRefused refused(f.file);
  if (!refused.active()) {
    state.SkipWithError("could not keep the file from being replaced");
    return;
  }
  std::int64_t i = 0;
  for (auto _ : state) {
    if (quorvel::writeProfileString("Pesagem.WS0001", "Peso", value(++i), f.file) !=
        quorvel::WriteResult::Written)
      state.SkipWithError("write failed");
  }
  if (!refused.sameFile()) state.SkipWithError("the file was replaced, not written in place");
}

void BM_MoveSectionInPlace(benchmark::State& state) {
  Fixture f(static_cast<int>(state.range(0)));
  const auto file = OpenProfile::open(f.file);
  if (!file) {
    state.SkipWithError("could not open the file");
    return;
  }
  const std::string fileKey = f.file.string();
  auto now = std::chrono::steady_clock::time_point{} + std::chrono::hours(1);
  std::string bytes;
  const auto start = static_cast<double>(std::filesystem::file_size(f.file));
  std::size_t largest = 0;
  std::int64_t i = 0;
  // The first move finds no room: room is added at the end, and serves a
  // grace later.
  if (!file->readAll(bytes) ||
      quorvel::writeInPlace(file->inPlace(), bytes, "Pesagem.WS0001", "Peso", "1", fileKey, now) !=
          quorvel::WriteResult::Failed) {
    state.SkipWithError("the first move did not wait for room");
    return;
  }
  now += quorvel::kRetiredCopyGrace;
  for (auto _ : state) {
    now += kTick;
    if (!file->readAll(bytes) ||
        quorvel::writeInPlace(file->inPlace(), bytes, "Pesagem.WS0001", "Peso", movingValue(++i),
                              fileKey, now) != quorvel::WriteResult::Written)
      state.SkipWithError("write failed");
    largest = std::max(largest, bytes.size());
  }
  state.counters["bytes_start"] = start;
  state.counters["bytes_max"] = static_cast<double>(largest);
  state.counters["bytes_end"] = static_cast<double>(std::filesystem::file_size(f.file));
  if (i > 0 && quorvel::readProfileString("Pesagem.WS0001", "Peso", "", f.file) != movingValue(i))
    state.SkipWithError("the file does not hold the last value");
  if (state.range(0) > 1 &&
      quorvel::readProfileString(lastSection(state.range(0)), "Peso", "", f.file) != "123.4")
    state.SkipWithError("another workstation's value changed");
}

}  // namespace

BENCHMARK(BM_WriteInPlace)->Arg(1)->Arg(100)->Arg(1000);
BENCHMARK(BM_MoveSectionInPlace)->Arg(1)->Arg(100)->Arg(1000);

}  // namespace quorvel::bench
