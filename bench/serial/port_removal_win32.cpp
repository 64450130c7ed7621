// The window's thread while the scale's port vanishes: ticks every half second
// as the window's timer gives them, each one query and a drain of what waits,
// on a real COM port of Wine (a pseudo-terminal of the scale simulator that
// port-removal-windows.sh removes when asked). The figure is the longest tick.
//   slow_open: the same, with every failed open taking two seconds first, as
//   opening a Bluetooth port that is out of reach does.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "platform/serial_port_win32.hpp"
#include "tests/support/scoped_calls.hpp"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using quorvel::resultCode;
using quorvel::Win32Serial;

constexpr auto kTick = 500ms;
constexpr int kTicksBefore = 6;
constexpr int kTicksAfter = 30;

// Opens counted, and failed ones slowed down by `failedOpen`: set by each
// benchmark, read by opens that may run on other threads.
std::atomic<int> opens{0};
std::atomic<Clock::rep> failedOpen{0};

HANDLE countedOpen(const std::wstring& name) {
  ++opens;
  const HANDLE h = quorvel::realWin32SerialSystem().open(name);
  if (h == INVALID_HANDLE_VALUE && failedOpen > 0) {
    const DWORD e = ::GetLastError();
    std::this_thread::sleep_for(Clock::duration(failedOpen.load()));
    ::SetLastError(e);
  }
  return h;
}

void portRemoved(benchmark::State& state, int com, Clock::duration slowOpen) {
  const char* dir = std::getenv("QUORVEL_BENCH_DIR");
  if (dir == nullptr) {
    state.SkipWithError("run through bench/serial/port-removal-windows.sh");
    return;
  }
  const quorvel::test::ScopedCalls restore(quorvel::win32SerialSystem());
  quorvel::win32SerialSystem().open = countedOpen;
  failedOpen = slowOpen.count();
  for (auto _ : state) {
    Win32Serial serial;
    if (serial.Func012(com - 1, 1) != 0 || serial.Func001(com - 1, 9600, 0, 8, 1) != 0) {
      state.SkipWithError("cannot claim the port");
      return;
    }
    Clock::duration longestBefore{}, longestAfter{};
    std::size_t bytesBefore = 0;
    auto next = Clock::now();
    for (int tick = 0; tick < kTicksBefore + kTicksAfter; ++tick) {
      std::this_thread::sleep_until(next);
      next += kTick;
      if (tick == kTicksBefore) {
        std::ofstream(std::string("Z:") + dir + "/unplug" + std::to_string(com)).put('1');
        std::this_thread::sleep_for(300ms);  // the simulator has gone
        opens = 0;
      }
      const auto start = Clock::now();
      std::size_t got = 0;
      const std::int32_t waiting = serial.Func062(com - 1);
      for (std::int32_t n = 0; n < resultCode(waiting) && serial.Func041(com - 1) >= 0; ++n) ++got;
      const auto took = Clock::now() - start;
      if (tick < kTicksBefore) {
        longestBefore = std::max(longestBefore, took);
        bytesBefore += got;
      } else {
        longestAfter = std::max(longestAfter, took);
      }
    }
    state.SetIterationTime(std::chrono::duration<double>(longestAfter).count());
    state.counters["longest_tick_before_ms"] =
        std::chrono::duration<double, std::milli>(longestBefore).count();
    state.counters["longest_tick_after_ms"] =
        std::chrono::duration<double, std::milli>(longestAfter).count();
    state.counters["opens_in_15s"] = opens.load();
    state.counters["bytes_before"] = static_cast<double>(bytesBefore);
    serial.Func084(com - 1, 1);
  }
}

void BM_PortRemovedWhileCapturing(benchmark::State& state) {
  portRemoved(state, 8, Clock::duration::zero());
}
BENCHMARK(BM_PortRemovedWhileCapturing)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

void BM_PortRemovedWhileCapturing_SlowOpen(benchmark::State& state) {
  portRemoved(state, 9, 2s);
}
BENCHMARK(BM_PortRemovedWhileCapturing_SlowOpen)
    ->Iterations(1)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
