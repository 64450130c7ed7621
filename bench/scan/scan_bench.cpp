// quorvel-scan's time with its own settings (1.5 s per line setting at most,
// three line settings per speed): one speed of a silent port, and the whole
// scan of a TOL scale at 10 frames a second found at the first speed of the
// list (9600) and at the last (38400); plus the work of reading a full listen
// (16 KiB) by every format, which each tick repeats.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <thread>

#include "bench/pty.hpp"
#include "platform/port_router.hpp"
#include "platform/tcp_source.hpp"
#include "tests/support/simulator.hpp"
#include "tools/quorvel-scan/ports.hpp"
#include "tools/quorvel-scan/scan.hpp"

namespace {

using namespace quorvel;

std::unique_ptr<SerialLibrary> libraryOn(const std::string& value) {
  const auto values = [value](std::int32_t port) { return port == 0 ? value : std::string(); };
  return std::make_unique<PortRouter>(values, scan::serialLayer(values),
                                      std::make_unique<TcpSource>(values));
}

scan::Result scanOf(const std::string& device, const scan::Options& options) {
  const auto serial = libraryOn(device);
  return scan::run(
      *serial, 0, builtInFormats(), options, [](const scan::Step&) {},
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

void BM_SilentPortOneSpeed(benchmark::State& state) {
  bench::Pty pty;
  scan::Options options;
  options.speeds = {9600};
  for (auto _ : state) benchmark::DoNotOptimize(scanOf(pty.path(), options));
}
BENCHMARK(BM_SilentPortOneSpeed)->Unit(benchmark::kSecond)->UseRealTime()->Iterations(2);

void BM_FoundAt(benchmark::State& state) {
  const auto speed = static_cast<std::int32_t>(state.range(0));
  quorvel::test::Simulator sim(
      {"--brand", "TOL", "--weight", "12.5", "--interval", "100", "--baud", std::to_string(speed)});
  bool right = true;
  for (auto _ : state) {
    const scan::Result r = scanOf(sim.path(), scan::Options{});
    right = right && !r.best.empty() && r.best.front().format.name == "TOL" &&
            r.best.front().line.speed == speed;
  }
  if (!right) state.SkipWithError("the scan did not name TOL at its speed");
}
// 9600 is the first speed tried, 38400 the last.
BENCHMARK(BM_FoundAt)
    ->Arg(9600)
    ->Arg(38400)
    ->Unit(benchmark::kSecond)
    ->UseRealTime()
    ->Iterations(1);

void BM_ReadAFullListenByEveryFormat(benchmark::State& state) {
  std::string heard;
  while (heard.size() < 16 * 1024) heard += "\x02$ 000125000000\r0012.50\rE00012.50\r";
  heard.resize(16 * 1024);
  for (auto _ : state)
    for (const LineFormat& f : builtInFormats())
      benchmark::DoNotOptimize(scan::fitOf(f, heard, 10));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) *
                          static_cast<std::int64_t>(heard.size() * builtInFormats().size()));
}
BENCHMARK(BM_ReadAFullListenByEveryFormat)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
