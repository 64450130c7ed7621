// Draining a burst from a pseudo-terminal: through the serial layer's byte
// calls with the capture's line assembly, against plain reads of the same bytes.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>

#include "bench/pty.hpp"
#include "platform/serial_port.hpp"
#include "tests/support/scoped_calls.hpp"

namespace {

using quorvel::resultCode;
using quorvel::serialSystem;
using quorvel::SerialSystem;
using quorvel::TermiosSerial;

// 256 KiB; burst() fills it with whole 7-byte lines only, so it yields 37449 lines, 262143 bytes.
constexpr std::size_t kBurst = 256 * 1024;

std::string burst() {
  std::string b;
  while (b.size() + 7 <= kBurst) b += "012.50\r";
  return b;
}

using quorvel::bench::Pty;

// What the capture step does with each byte: printable bytes build the line, a
// carriage return commits a line that holds something.
struct Lines {
  std::string current, last;
  std::size_t committed = 0;
  // A carriage return on a line of only spaces commits nothing and leaves those spaces in place;
  // printable bytes past 254 are dropped.
  void take(int b) {
    if (b == '\r') {
      if (current.find_first_not_of(' ') != std::string::npos) {
        last = current;
        current.clear();
        ++committed;
      }
    } else if (b >= 32 && b <= 126 && current.size() < 254) {
      current += static_cast<char>(b);
    }
  }
};

void BM_SerialLayerWithLines(benchmark::State& state) {
  const Pty pty;
  // The device path is resolved through this callback, so the layer opens the pseudo-terminal's
  // far end.
  TermiosSerial serial([&](int) { return pty.path(); });
  if (serial.Func012(0, 0) != 0 || serial.Func001(0, 115200, 0, 8, 1) != 0) {
    state.SkipWithError("cannot claim the pseudo-terminal");
    return;
  }
  const std::string bytes = burst();
  for (auto _ : state) {
    // The writer runs alongside the reader, so the pseudo-terminal's buffer never has to hold the
    // whole burst.
    std::thread writer([&] { pty.write(bytes); });
    std::size_t got = 0;
    Lines lines;
    while (got < bytes.size()) {
      // Nothing waiting yet: spin rather than sleep, so the figure is the layer's and not a
      // timer's.
      if (resultCode(serial.Func062(0)) == 0) continue;
      // Func041 turns negative once the layer has nothing left, and the loop goes back to asking
      // how many bytes wait.
      for (std::int32_t b; (b = serial.Func041(0)) >= 0; ++got) lines.take(b);
    }
    writer.join();
    benchmark::DoNotOptimize(lines.committed);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_SerialLayerWithLines)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_PlainRead(benchmark::State& state) {
  const Pty pty;
  const int fd = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
  // Raw mode keeps the carriage returns as they are and hands bytes over without waiting for a
  // line, as the serial layer's reads get them.
  termios t{};
  ::tcgetattr(fd, &t);
  ::cfmakeraw(&t);
  ::tcsetattr(fd, TCSANOW, &t);
  const std::string bytes = burst();
  char buffer[4096];
  for (auto _ : state) {
    std::thread writer([&] { pty.write(bytes); });
    std::size_t got = 0;
    while (got < bytes.size()) {
      // Non-blocking, so an empty read returns -1 and the loop simply asks again.
      const ssize_t n = ::read(fd, buffer, sizeof buffer);
      if (n > 0) got += static_cast<std::size_t>(n);
    }
    writer.join();
    benchmark::DoNotOptimize(buffer);
  }
  ::close(fd);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}
BENCHMARK(BM_PlainRead)->Unit(benchmark::kMillisecond)->UseRealTime();

// The layer's own cost per byte, without the kernel: reads are served from
// memory, 4 KiB at a time, `left` bytes in all.
struct Memory {
  std::string source = burst().substr(0, 4096);
  std::size_t left = 0;
};
// A global, since readMemory is a plain function and cannot capture state.
Memory memory;

// Serves at most 4096 bytes per call from the same source; with left at 262144 that takes 64 full
// reads, then EAGAIN.
ssize_t readMemory(int, void* buffer, std::size_t size) {
  if (memory.left == 0) {
    errno = EAGAIN;
    return -1;
  }
  const std::size_t n = std::min({size, memory.left, memory.source.size()});
  std::memcpy(buffer, memory.source.data(), n);
  memory.left -= n;
  return static_cast<ssize_t>(n);
}

void BM_SerialLayerBufferOnly(benchmark::State& state) {
  const quorvel::test::ScopedCalls restore(serialSystem());
  SerialSystem& calls = serialSystem();
  // A fixed descriptor with stubs that succeed, so no device or kernel is touched; restore puts
  // the real calls back on return.
  calls.open = [](const char*, int) { return 1000; };
  calls.close = [](int) { return 0; };
  calls.flock = [](int, int) { return 0; };
  calls.ioctl = [](int, unsigned long, void*) { return 0; };
  calls.read = readMemory;
  TermiosSerial serial([](int) { return std::string("memory"); });
  serial.Func012(0, 0);
  for (auto _ : state) {
    memory.left = kBurst;
    Lines lines;
    while (resultCode(serial.Func062(0)) != 0)
      for (std::int32_t b; (b = serial.Func041(0)) >= 0;) lines.take(b);
    benchmark::DoNotOptimize(lines.committed);
  }
  // kBurst, not the burst's length: readMemory serves exactly kBurst bytes per iteration.
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(kBurst));
}
BENCHMARK(BM_SerialLayerBufferOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
