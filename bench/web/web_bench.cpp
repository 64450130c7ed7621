// The local web endpoint of the real program, measured from outside as a web
// ERP meets it: quorvel runs on the display of the caller (bench/web.sh gives it
// a virtual one) against a pseudo-terminal that this program writes the scale's
// lines to; with WEB_BENCH_WINE_RUN and WEB_BENCH_WINE_EXE set
// (bench/web-windows.sh), quorvel.exe under Wine in its place.
//   BM_EventLatency        line end on the pseudo-terminal -> the event at the
//                          client, over 200 changes, split into the wait for the
//                          tick (the event's own time stamp) and what follows
//   BM_WeightThroughput    GET /api/v1/weight over 8 keep-alive connections
//   BM_EventStreamsFootprint  32 event streams open for WEB_BENCH_SOAK_SECONDS
//                          (default 20), against the program without the endpoint
//   BM_IdleConnectionsMemory  the memory that 1 000 idle connections add
//   BM_HandOffUnderHostileLoad  the hand-off file's write times alone and under
//                          hostile local clients, memory, and fresh GETs meanwhile
//   BM_CloseWithSlowClients  the close request with no clients and with 50 slow
//                          ones: until the process ends and the port is free
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "bench/pty.hpp"
#include "bench/web/clients.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::system_clock;
using std::chrono::duration;
using std::chrono::milliseconds;

std::string selfPath;

using quorvel::bench::Pty;

// A TOL line: the weight alone in six characters, ended by CR.
std::string tolLine(int hundredths) {
  char line[16];
  std::snprintf(line, sizeof line, "%03d.%02d\r", hundredths / 100, hundredths % 100);
  return line;
}

int freePort() {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t size = sizeof a;
  if (::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &size) != 0) {
    ::close(s);
    throw std::runtime_error("no free port");
  }
  ::close(s);
  return ntohs(a.sin_port);
}

pid_t spawn(const std::vector<std::string>& args, const std::vector<std::string>& env) {
  std::vector<char*> argv, envp;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  for (char** e = environ; *e; ++e) {
    const std::string_view name(*e, std::strcspn(*e, "="));
    if (std::none_of(env.begin(), env.end(), [&](const std::string& mine) {
          return mine.compare(0, name.size() + 1, std::string(name) + "=") == 0;
        }))
      envp.push_back(*e);
  }
  envp.push_back(nullptr);
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    const int null = ::open("/dev/null", O_WRONLY);
    ::dup2(null, 1);
    ::dup2(null, 2);
    ::execve(argv[0], argv.data(), envp.data());
    ::_exit(127);
  }
  return pid;
}

void stop(pid_t pid) {
  if (pid <= 0) return;
  ::kill(pid, SIGTERM);
  for (int i = 0; i < 50; ++i) {
    if (::waitpid(pid, nullptr, WNOHANG) == pid) return;
    std::this_thread::sleep_for(milliseconds(100));
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

// Whether something listens on the port. A connect that gets no answer within
// 50 ms counts as listening: a closed port refuses at once, while a listener
// whose backlog is full drops the connect, which the kernel would retry only
// after a second, and that second must not be counted against the program.
bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  if (!ok && errno == EINPROGRESS) {
    pollfd p{s, POLLOUT, 0};
    int error = 0;
    socklen_t size = sizeof error;
    ok = ::poll(&p, 1, 50) == 0 ||
         (::getsockopt(s, SOL_SOCKET, SO_ERROR, &error, &size) == 0 && error == 0);
  }
  ::close(s);
  return ok;
}

void waitListening(int port, pid_t pid) {
  for (int i = 0; i < 200; ++i) {
    if (listening(port)) return;
    if (::waitpid(pid, nullptr, WNOHANG) == pid) throw std::runtime_error("the program ended");
    std::this_thread::sleep_for(milliseconds(50));
  }
  throw std::runtime_error("nothing listens on port " + std::to_string(port));
}

// The real program in a folder of its own, its COM1 the given pseudo-terminal;
// the endpoint on `webPort` unless it is 0.
class Program {
 public:
  Program(const Pty& pty, int webPort) : webPort_(webPort) {
    char pattern[] = "/tmp/quorvel-web-bench.XXXXXX";
    if (!::mkdtemp(pattern)) throw std::runtime_error("no temporary folder");
    dir_ = pattern;
    fs::create_directories(dir_ / "config/quorvel");
    fs::create_directories(dir_ / "handoff");
    fs::create_directory(dir_ / "runtime");
    fs::permissions(dir_ / "runtime", fs::perms::owner_all);
    std::ofstream ini(dir_ / "config/quorvel/quorvel.ini", std::ios::binary);
    ini << "[Configura\xe7\xe3o]\r\nPasta=" << (dir_ / "handoff").string()
        << "\r\nBalan\xe7"
           "a=TOL\r\nPorta=1\r\nVelocidade=9600\r\nDivisor=10\r\n"
        << "[Portas]\r\nCOM1=" << pty.path() << "\r\n";
    if (webPort != 0) ini << "[Web]\r\nPorta=" << webPort << "\r\n";
    ini.close();
    if (underWine()) {
      if (webPort == 0) throw std::runtime_error("under Wine the endpoint is always on");
      pid_ =
          spawn({QUORVEL_WINDOWS_PROGRAM, pty.path(), std::to_string(webPort), dir_.string()}, {});
      for (int i = 0; i < 600 && !listening(webPort); ++i)
        std::this_thread::sleep_for(milliseconds(100));
    } else {
      pid_ = spawn({QUORVEL_PROGRAM}, {"XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                       "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()});
    }
    if (webPort != 0) waitListening(webPort, pid_);
  }
  // quorvel.exe under Wine (bench/web/windows-program.sh) in place of the Linux
  // program, when WEB_BENCH_WINE_RUN and WEB_BENCH_WINE_EXE name them.
  static bool underWine() { return std::getenv("WEB_BENCH_WINE_RUN") != nullptr; }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    if (pid_ > 0 && !close(std::chrono::seconds(10))) stop(pid_);
    if (underWine()) ::waitpid(spawn({QUORVEL_WINDOWS_PROGRAM, "--clean"}, {}), nullptr, 0);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  int webPort() const { return webPort_; }
  fs::path handoff() const { return dir_ / "handoff/quorvel.txt"; }
  // Asks the program to close (SIGTERM is the close request, as the window's
  // Close button) and waits for it to end, at most `within`; false if it lives on.
  bool close(std::chrono::steady_clock::duration within) {
    if (pid_ <= 0) return true;
    requestClose();
    return ended(within);
  }
  void requestClose() {
    if (!underWine()) {
      ::kill(pid_, SIGTERM);
    } else {
      // Wine ends a process on SIGTERM; the close request is the window's own
      // button (Alt+F, "&Fechar").
      std::ifstream display(dir_ / "display");
      std::string name;
      display >> name;
      ::waitpid(spawn({"/bin/sh", "-c",
                       "w=$(xdotool search --onlyvisible --name '^Quorvel 1\\.1$' | head -n1) && "
                       "xdotool windowfocus --sync $w && xdotool key --clearmodifiers alt+f"},
                      {"DISPLAY=" + name}),
                nullptr, 0);
    }
  }
  // Whether the program has ended, waiting at most `within`.
  bool ended(std::chrono::steady_clock::duration within) {
    if (pid_ <= 0) return true;
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (::waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        return true;
      }
      std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    return false;
  }

 private:
  fs::path dir_;
  pid_t pid_ = -1;
  int webPort_;
};

// CPU seconds (user and system) and resident bytes of a process.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::istringstream fields(stat.substr(stat.rfind(')') + 2));
  std::string f;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && fields >> f; ++i) {
    if (i == 14) utime = std::stoull(f);
    if (i == 15) stime = std::stoull(f);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

double residentBytes(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::stod(line.substr(6)) * 1024.0;
  return 0;
}

// The value of a top-level name of the reading's JSON as its raw text.
std::string field(const std::string& json, const std::string& name) {
  const auto at = json.find("\"" + name + "\":");
  if (at == std::string::npos) return {};
  auto from = at + name.size() + 3;
  if (json[from] == '"') return json.substr(from + 1, json.find('"', from + 1) - from - 1);
  return json.substr(from, json.find_first_of(",}", from) - from);
}

// "2026-12-12T16:20:01.123Z" on the system clock.
std::optional<Clock::time_point> isoTime(const std::string& text) {
  std::tm t{};
  int ms = 0;
  if (std::sscanf(text.c_str(), "%d-%d-%dT%d:%d:%d.%dZ", &t.tm_year, &t.tm_mon, &t.tm_mday,
                  &t.tm_hour, &t.tm_min, &t.tm_sec, &ms) != 7)
    return std::nullopt;
  t.tm_year -= 1900;
  t.tm_mon -= 1;
  return Clock::from_time_t(::timegm(&t)) + milliseconds(ms);
}

struct Event {
  std::string data;
  Clock::time_point arrived;
};

// One event stream read on a thread of its own; each event's data with the time
// its last byte arrived.
class EventStream {
 public:
  explicit EventStream(int port) : fd_(quorvel::bench::connectLoopback(port)) {
    const std::string request =
        "GET /api/v1/events HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
    if (fd_ < 0 || ::send(fd_, request.data(), request.size(), MSG_NOSIGNAL) < 0)
      throw std::runtime_error("no event stream");
    timeval wait{0, 200000};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
    thread_ = std::thread([this] {
      char data[4096];
      while (!stopping_) {
        const ssize_t n = ::recv(fd_, data, sizeof data, 0);
        if (n == 0) return;
        if (n < 0) continue;
        const auto now = Clock::now();
        buffer_.append(data, static_cast<std::size_t>(n));
        // Chunk sizes stand between events: an event is the text up to a blank line.
        for (std::size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          const std::string block = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          const auto d = block.find("data: ");
          if (d == std::string::npos) continue;
          std::lock_guard lock(mutex_);
          events_.push_back({block.substr(d + 6, block.find('\n', d) - d - 6), now});
          ++count_;
          changed_.notify_all();
        }
      }
    });
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    stopping_ = true;
    thread_.join();
    ::close(fd_);
  }
  // The first event whose data satisfies `match`, within the time given.
  template <typename Match>
  std::optional<Event> next(Match match, milliseconds within) {
    std::unique_lock lock(mutex_);
    const auto deadline = std::chrono::steady_clock::now() + within;
    for (;;) {
      while (!events_.empty()) {
        Event e = std::move(events_.front());
        events_.erase(events_.begin());
        if (match(e.data)) return e;
      }
      if (changed_.wait_until(lock, deadline) == std::cv_status::timeout && events_.empty())
        return std::nullopt;
    }
  }
  long count() {
    std::lock_guard lock(mutex_);
    events_.clear();
    return count_;
  }

 private:
  int fd_;
  std::thread thread_;
  std::string buffer_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Event> events_;
  long count_ = 0;
  std::atomic<bool> stopping_{false};
};

double ms(Clock::duration d) {
  return duration<double, std::milli>(d).count();
}

double quantile(std::vector<double> v, double q) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

void BM_EventLatency(benchmark::State& state) {
  const int changes = static_cast<int>(state.range(0));
  Pty pty;
  Program program(pty, freePort());
  EventStream events(program.webPort());
  std::mt19937 random(42);
  std::vector<double> total, tick, after;
  for (auto _ : state) {
    // Lines sent before the program opened the port are not read; the first
    // reading of state ok tells that it reads them now.
    bool reading = false;
    for (int i = 0; i < 50 && !reading; ++i) {
      pty.write(tolLine(100));
      reading = events
                    .next([](const std::string& d) { return field(d, "state") == "ok"; },
                          milliseconds(200))
                    .has_value();
    }
    if (!reading) {
      state.SkipWithError("no reading of state ok");
      return;
    }
    for (int i = 1; i <= changes; ++i) {
      // Line ends spread over the tick's period.
      std::this_thread::sleep_for(milliseconds(random() % 500));
      const int hundredths = 100 + i;
      const std::string weight = std::to_string(hundredths / 100.0);
      pty.write(tolLine(hundredths));
      const auto lineEnd = Clock::now();
      const auto e = events.next(
          [&](const std::string& d) {
            const std::string w = field(d, "weight");
            return !w.empty() && w != "null" && std::stod(w) * 100 > hundredths - 0.5 &&
                   std::stod(w) * 100 < hundredths + 0.5;
          },
          milliseconds(3000));
      if (!e) {
        state.SkipWithError("a change brought no event");
        return;
      }
      const auto stamped = isoTime(field(e->data, "time"));
      if (!stamped) {
        state.SkipWithError("an event without a time");
        return;
      }
      total.push_back(ms(e->arrived - lineEnd));
      tick.push_back(ms(*stamped - lineEnd));
      after.push_back(ms(e->arrived - *stamped));
    }
  }
  state.counters["line_to_event_median_ms"] = quantile(total, 0.5);
  state.counters["line_to_event_p99_ms"] = quantile(total, 0.99);
  state.counters["tick_wait_median_ms"] = quantile(tick, 0.5);
  state.counters["tick_wait_p99_ms"] = quantile(tick, 0.99);
  state.counters["beyond_tick_median_ms"] = quantile(after, 0.5);
  state.counters["beyond_tick_p99_ms"] = quantile(after, 0.99);
  state.counters["beyond_tick_limit_ms"] = 5;
  state.counters["beyond_tick_over_limit"] = static_cast<double>(
      std::count_if(after.begin(), after.end(), [](double v) { return v > 5; }));
}

// Requests answered with 200 by `port` over `connections` keep-alive clients.
double requestsPerSecond(int port, int connections, duration<double> period,
                         std::atomic<long>& failures) {
  std::atomic<long> answered{0};
  const auto end = std::chrono::steady_clock::now() + period;
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&] {
      quorvel::bench::KeepAliveClient client(port);
      long n = 0;
      while (std::chrono::steady_clock::now() < end) {
        if (client.get() == 200)
          ++n;
        else
          ++failures;
      }
      answered += n;
    });
  for (auto& t : clients) t.join();
  return static_cast<double>(answered) / period.count();
}

// The server before Boost.Beast (a thread per connection) answered 31 200 a
// second here with 8 connections, measured with these clients.
void BM_WeightThroughput(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Pty pty;
  Program program(pty, freePort());
  std::atomic<bool> feeding{true};
  std::thread scale([&] {
    while (feeding) {
      pty.write(tolLine(1250));
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  std::atomic<long> failures{0};
  double endpoint = 0;
  const duration<double> period(2.0);
  for (auto _ : state)
    for (int round = 0; round < 3; ++round)
      endpoint += requestsPerSecond(program.webPort(), connections, period, failures);
  feeding = false;
  scale.join();
  if (failures > 0) state.SkipWithError("requests failed");
  state.counters["endpoint_per_s"] = endpoint / 3;
}

void BM_EventStreamsFootprint(benchmark::State& state) {
  const int streams = static_cast<int>(state.range(0));
  const char* env = std::getenv("WEB_BENCH_SOAK_SECONDS");
  const double seconds = env ? std::atof(env) : 20.0;
  Pty withoutPty, withPty;
  Program without(withoutPty, 0);
  Program with(withPty, freePort());
  // A weight that changes at every line, so that every tick sends each stream an event.
  std::atomic<bool> feeding{true};
  std::thread scale([&] {
    for (int i = 0; feeding; ++i) {
      const std::string line = tolLine(100 + i % 5000);
      withoutPty.write(line);
      withPty.write(line);
      std::this_thread::sleep_for(milliseconds(250));
    }
  });
  std::vector<std::unique_ptr<EventStream>> clients;
  for (int i = 0; i < streams; ++i)
    clients.push_back(std::make_unique<EventStream>(with.webPort()));
  std::this_thread::sleep_for(std::chrono::seconds(3));
  double cpuWithout = 0, cpuWith = 0, rssWithout = 0, rssWith = 0, rssWithStart = 0;
  long events = 0;
  for (auto _ : state) {
    for (auto& c : clients) events -= c->count();
    rssWithStart = residentBytes(with.pid());
    const double c0 = cpuSeconds(without.pid()), c1 = cpuSeconds(with.pid());
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(duration<double>(seconds));
    const double wall = duration<double>(std::chrono::steady_clock::now() - t0).count();
    cpuWithout = 100 * (cpuSeconds(without.pid()) - c0) / wall;
    cpuWith = 100 * (cpuSeconds(with.pid()) - c1) / wall;
    rssWithout = residentBytes(without.pid());
    rssWith = residentBytes(with.pid());
    for (auto& c : clients) events += c->count();
  }
  feeding = false;
  scale.join();
  const double mib = 1024.0 * 1024.0;
  state.counters["seconds"] = seconds;
  state.counters["cpu_without_pct"] = cpuWithout;
  state.counters["cpu_with_pct"] = cpuWith;
  state.counters["cpu_added_pct"] = cpuWith - cpuWithout;
  state.counters["cpu_added_limit_pct"] = 0.2;
  state.counters["rss_without_MiB"] = rssWithout / mib;
  state.counters["rss_with_MiB"] = rssWith / mib;
  state.counters["rss_added_MiB"] = (rssWith - rssWithout) / mib;
  state.counters["rss_growth_with_MiB"] = (rssWith - rssWithStart) / mib;
  state.counters["rss_added_limit_MiB"] = 5;
  state.counters["events_per_stream_s"] = static_cast<double>(events) / streams / seconds;
}

// Keeps writing TOL lines of a new weight every 100 ms, so that every tick of
// the program has a new weight to write to the hand-off file.
class ChangingScale {
 public:
  explicit ChangingScale(const Pty& pty) {
    thread_ = std::thread([this, &pty] {
      for (int i = 0; !stopping_; ++i) {
        pty.write(tolLine(100 + i % 5000));
        std::this_thread::sleep_for(milliseconds(100));
      }
    });
  }
  ~ChangingScale() {
    stopping_ = true;
    thread_.join();
  }
  ChangingScale(const ChangingScale&) = delete;
  ChangingScale& operator=(const ChangingScale&) = delete;

 private:
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// The times at which the hand-off file took a new content, looked at every 5 ms.
class HandoffWatch {
 public:
  explicit HandoffWatch(fs::path file) : file_(std::move(file)) {
    thread_ = std::thread([this] {
      std::string last;
      while (!stopping_) {
        std::ifstream in(file_, std::ios::binary);
        std::string now((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (!now.empty() && now != last) {
          last = now;
          std::lock_guard lock(mutex_);
          changes_.push_back(std::chrono::steady_clock::now());
        }
        std::this_thread::sleep_for(milliseconds(5));
      }
    });
  }
  ~HandoffWatch() {
    stopping_ = true;
    thread_.join();
  }
  HandoffWatch(const HandoffWatch&) = delete;
  HandoffWatch& operator=(const HandoffWatch&) = delete;
  bool waitFirst(milliseconds within) {
    const auto deadline = std::chrono::steady_clock::now() + within;
    while (std::chrono::steady_clock::now() < deadline) {
      if (std::lock_guard lock(mutex_); !changes_.empty()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return false;
  }
  // The gaps between changes from `from` to `to`, the edges included, in ms.
  std::vector<double> gaps(std::chrono::steady_clock::time_point from,
                           std::chrono::steady_clock::time_point to) {
    std::lock_guard lock(mutex_);
    std::vector<double> out;
    auto previous = from;
    for (const auto t : changes_) {
      if (t < from || t > to) continue;
      out.push_back(ms(t - previous));
      previous = t;
    }
    out.push_back(ms(to - previous));
    return out;
  }

 private:
  fs::path file_;
  std::mutex mutex_;
  std::vector<std::chrono::steady_clock::time_point> changes_;
  std::atomic<bool> stopping_{false};
  std::thread thread_;
};

// A GET /api/v1/weight on a new connection: its status (0: none within 2 s)
// and the time from the connect to the end of the answer.
std::pair<int, double> freshGet(int port) {
  const auto t0 = std::chrono::steady_clock::now();
  const int fd = quorvel::bench::connectLoopback(port);
  if (fd < 0) return {0, ms(std::chrono::steady_clock::now() - t0)};
  const std::string request =
      "GET /api/v1/weight HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
      "\r\nConnection: close\r\n\r\n";
  ::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  timeval wait{2, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  std::string answer;
  char data[4096];
  for (ssize_t n; (n = ::recv(fd, data, sizeof data, 0)) > 0;)
    answer.append(data, static_cast<std::size_t>(n));
  ::close(fd);
  const int status =
      answer.size() > 12 && answer.rfind("HTTP/1.1 ", 0) == 0 ? std::atoi(answer.c_str() + 9) : 0;
  return {status, ms(std::chrono::steady_clock::now() - t0)};
}

void BM_IdleConnectionsMemory(benchmark::State& state) {
  const int count = static_cast<int>(state.range(0));
  Pty pty;
  Program program(pty, freePort());
  ChangingScale scale(pty);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  double before = 0, with = 0;
  int held = 0;
  for (auto _ : state) {
    before = residentBytes(program.pid());
    std::vector<int> fds;
    for (int i = 0; i < count; ++i)
      fds.push_back(quorvel::bench::connectLoopback(program.webPort()));
    // Within the 2 s that the server gives a request head.
    std::this_thread::sleep_for(milliseconds(500));
    with = residentBytes(program.pid());
    for (const int fd : fds) {
      pollfd p{fd, POLLIN, 0};
      if (fd >= 0 && ::poll(&p, 1, 0) == 0) ++held;
      if (fd >= 0) ::close(fd);
    }
  }
  const double mib = 1024.0 * 1024.0;
  state.counters["connections_held"] = held;
  state.counters["rss_added_MiB"] = (with - before) / mib;
  state.counters["rss_added_limit_MiB"] = 5;
}

// The hand-off file's writes while the scale's weight changes at every tick,
// first alone, then with 1 100 idle connections, 50 heads trickled byte by byte
// and 2 header floods (all reconnecting as the server closes them); fresh GETs
// every 100 ms meanwhile. WEB_BENCH_FLOOD_SECONDS (default 10) for each phase.
void BM_HandOffUnderHostileLoad(benchmark::State& state) {
  using quorvel::bench::Crowd;
  const char* env = std::getenv("WEB_BENCH_FLOOD_SECONDS");
  const auto period = duration<double>(env ? std::atof(env) : 10.0);
  Pty pty;
  Program program(pty, freePort());
  ChangingScale scale(pty);
  HandoffWatch watch(program.handoff());
  if (!watch.waitFirst(milliseconds(10000))) {
    state.SkipWithError("the hand-off file was not written");
    return;
  }
  std::vector<double> quiet, loaded, gets;
  double rssBefore = 0, rssPeak = 0;
  long failedGets = 0, connects = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(period);
    const auto t1 = std::chrono::steady_clock::now();
    quiet = watch.gaps(t0, t1);
    rssBefore = residentBytes(program.pid());
    {
      Crowd idle(program.webPort(), Crowd::Kind::idle, 1100);
      Crowd slow(program.webPort(), Crowd::Kind::slow, 50);
      Crowd flood(program.webPort(), Crowd::Kind::flood, 2);
      const auto end = t1 + period;
      while (std::chrono::steady_clock::now() < end) {
        const auto [status, took] = freshGet(program.webPort());
        gets.push_back(took);
        if (status != 200) ++failedGets;
        rssPeak = std::max(rssPeak, residentBytes(program.pid()));
        std::this_thread::sleep_for(milliseconds(100));
      }
      loaded = watch.gaps(t1, std::chrono::steady_clock::now());
      connects = idle.connects() + slow.connects() + flood.connects();
    }
  }
  const auto over = [](const std::vector<double>& v) {
    return static_cast<double>(
        std::count_if(v.begin(), v.end(), [](double g) { return g > 1000; }));
  };
  state.counters["gap_max_quiet_ms"] = *std::max_element(quiet.begin(), quiet.end());
  state.counters["gap_max_loaded_ms"] = *std::max_element(loaded.begin(), loaded.end());
  state.counters["gap_median_quiet_ms"] = quantile(quiet, 0.5);
  state.counters["gap_median_loaded_ms"] = quantile(loaded, 0.5);
  state.counters["gaps_over_1s_loaded"] = over(loaded);
  state.counters["rss_added_peak_MiB"] = (rssPeak - rssBefore) / (1024.0 * 1024.0);
  state.counters["rss_added_limit_MiB"] = 20;
  state.counters["fresh_get_median_ms"] = quantile(gets, 0.5);
  state.counters["fresh_get_p99_ms"] = quantile(gets, 0.99);
  state.counters["fresh_get_max_ms"] = *std::max_element(gets.begin(), gets.end());
  state.counters["fresh_get_failed"] = static_cast<double>(failedGets);
  state.counters["hostile_connects_per_s"] = static_cast<double>(connects) / period.count();
}

// The close request with 50 heads being trickled: until the process has ended,
// and until nothing listens on the port.
void BM_CloseWithSlowClients(benchmark::State& state) {
  using quorvel::bench::Crowd;
  Pty pty;
  Program program(pty, freePort());
  ChangingScale scale(pty);
  double exited = 0, freed = 0;
  double request = 0;
  for (auto _ : state) {
    Crowd slow(program.webPort(), Crowd::Kind::slow, static_cast<int>(state.range(0)));
    std::this_thread::sleep_for(milliseconds(1000));
    const auto t0 = std::chrono::steady_clock::now();
    program.requestClose();
    // From the moment the request is made (under Wine, the key press sent).
    const auto t1 = std::chrono::steady_clock::now();
    request = ms(t1 - t0);
    while (freed == 0 || exited == 0) {
      if (freed == 0 && !listening(program.webPort()))
        freed = ms(std::chrono::steady_clock::now() - t1);
      if (exited == 0 && program.ended(milliseconds(1)))
        exited = ms(std::chrono::steady_clock::now() - t1);
      if (std::chrono::steady_clock::now() - t1 > std::chrono::seconds(10)) {
        state.SkipWithError("the program did not end within 10 s");
        return;
      }
    }
  }
  state.counters["request_ms"] = request;
  state.counters["exit_ms"] = exited;
  state.counters["port_free_ms"] = freed;
  state.counters["limit_ms"] = 1000;
}

BENCHMARK(BM_EventLatency)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WeightThroughput)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EventStreamsFootprint)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_IdleConnectionsMemory)->Arg(1000)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_HandOffUnderHostileLoad)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_CloseWithSlowClients)->Arg(0)->Arg(50)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  selfPath = fs::canonical("/proc/self/exe").string();
  ::signal(SIGPIPE, SIG_IGN);
  rlimit files{};  // the hostile clients take over a thousand descriptors
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &files);
  }
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
