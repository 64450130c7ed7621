// A tick never waits on a TCP connection: the longest Func062 and drain of a
// network port while its host does not answer (a loopback listener that
// accepts nobody and whose queue is full, so that the kernel drops further
// connection requests, as a host that is switched off or behind a firewall
// does), while the host refuses, and while connected but idle.
#include <benchmark/benchmark.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "platform/tcp_source.hpp"

namespace {

using quorvel::TcpSource;
using Clock = std::chrono::steady_clock;

// A loopback listener; `full` fills its queue with connections of its own that
// it never accepts.
class Listener {
 public:
  explicit Listener(bool full) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof a;
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), size);
    ::listen(fd_, 0);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &size);
    port_ = ntohs(a.sin_port);
    // Until a connection is no longer completed: the kernel now drops requests.
    for (int n = 0; full && n < 64; ++n) {
      const int c = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      ::connect(c, reinterpret_cast<sockaddr*>(&a), sizeof a);
      fillers_.push_back(c);
      pollfd p{c, POLLOUT, 0};
      if (::poll(&p, 1, 200) == 0) break;
    }
  }
  ~Listener() {
    for (const int c : fillers_) ::close(c);
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;
  std::string address() const { return "tcp://127.0.0.1:" + std::to_string(port_); }
  void close() {
    ::close(fd_);
    fd_ = -1;
  }
  int accept() { return ::accept(fd_, nullptr, nullptr); }

 private:
  int fd_ = -1;
  std::uint16_t port_ = 0;
  std::vector<int> fillers_;
};

// Ticks as the capture makes them, the count and then the bytes waiting, a
// millisecond apart (the window ticks every half second; the pause keeps the
// attempts' own pace). The time of each tick is the iteration's; the longest,
// the 99.9th percentile and the ticks over a millisecond are counters, since
// on a loaded machine the longest tick of any code is the scheduler's.
void ticks(benchmark::State& state, TcpSource& source) {
  std::vector<double> times;
  times.reserve(static_cast<std::size_t>(state.max_iterations));
  for (auto _ : state) {
    const auto start = Clock::now();
    const std::int32_t waiting = source.Func062(0);
    for (std::int32_t n = 0; n < waiting && source.Func041(0) >= 0; ++n) {
    }
    const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count();
    state.SetIterationTime(us / 1e6);
    times.push_back(us);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::sort(times.begin(), times.end());
  state.counters["longest_tick_us"] = times.back();
  state.counters["p999_tick_us"] = times[times.size() * 999 / 1000];
  state.counters["ticks_over_1ms"] =
      static_cast<double>(times.end() - std::upper_bound(times.begin(), times.end(), 1000.0));
}

void BM_TickWhileTheHostDoesNotAnswer(benchmark::State& state) {
  Listener host(true);
  TcpSource source([&](std::int32_t) { return host.address(); });
  const auto start = Clock::now();
  if (source.Func012(0, 1) != 0) {
    state.SkipWithError("the claim was answered");
    return;
  }
  state.counters["claim_ms"] =
      std::chrono::duration<double, std::milli>(Clock::now() - start).count();
  ticks(state, source);
}
// Long enough (over 6 s) for an attempt to time out and the next one to start.
BENCHMARK(BM_TickWhileTheHostDoesNotAnswer)
    ->Iterations(6000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TickWhileTheHostRefuses(benchmark::State& state) {
  Listener host(false);
  TcpSource source([&](std::int32_t) { return host.address(); });
  if (source.Func012(0, 1) != 0 || host.accept() < 0) {
    state.SkipWithError("no connection");
    return;
  }
  host.close();  // the connection is dropped and every new one refused
  ticks(state, source);
}
BENCHMARK(BM_TickWhileTheHostRefuses)
    ->Iterations(3000)
    ->UseManualTime()
    ->Unit(benchmark::kMicrosecond);

void BM_TickConnectedIdle(benchmark::State& state) {
  Listener host(false);
  TcpSource source([&](std::int32_t) { return host.address(); });
  const int peer = source.Func012(0, 1) == 0 ? host.accept() : -1;
  if (peer < 0) {
    state.SkipWithError("no connection");
    return;
  }
  ticks(state, source);
  ::close(peer);
}
BENCHMARK(BM_TickConnectedIdle)->Iterations(3000)->UseManualTime()->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
