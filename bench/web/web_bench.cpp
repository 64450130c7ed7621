// The local web endpoint of the real program, measured from outside as a web
// ERP meets it: quorvel runs on the display of the caller (bench/web.sh gives it
// a virtual one) against a pseudo-terminal that this program writes the scale's
// lines to.
//   BM_EventLatency        line end on the pseudo-terminal -> the event at the
//                          client, over 200 changes, split into the wait for the
//                          tick (the event's own time stamp) and what follows
//   BM_WeightThroughput    GET /api/v1/weight over 8 keep-alive connections,
//                          against the same library serving a fixed JSON
//   BM_EventStreamsFootprint  32 event streams open for WEB_BENCH_SOAK_SECONDS
//                          (default 20), against the program without the endpoint
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <httplib.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <stdlib.h>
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

bool listening(int port) {
  const int s = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = htons(static_cast<std::uint16_t>(port));
  const bool ok = ::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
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
    pid_ = spawn({QUORVEL_PROGRAM}, {"XDG_CONFIG_HOME=" + (dir_ / "config").string(),
                                     "XDG_RUNTIME_DIR=" + (dir_ / "runtime").string()});
    if (webPort != 0) waitListening(webPort, pid_);
  }
  Program(const Program&) = delete;
  Program& operator=(const Program&) = delete;
  ~Program() {
    stop(pid_);
    std::error_code ec;
    fs::remove_all(dir_, ec);
  }
  pid_t pid() const { return pid_; }
  int webPort() const { return webPort_; }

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
  explicit EventStream(int port) : client_("127.0.0.1", port) {
    client_.set_read_timeout(60, 0);
    thread_ = std::thread([this] {
      client_.Get("/api/v1/events", [this](const char* data, std::size_t size) {
        const auto now = Clock::now();
        buffer_.append(data, size);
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
        return !stopping_;
      });
    });
  }
  EventStream(const EventStream&) = delete;
  EventStream& operator=(const EventStream&) = delete;
  ~EventStream() {
    stopping_ = true;
    client_.stop();
    thread_.join();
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
  httplib::Client client_;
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

// One keep-alive client on a plain socket: sends GET /api/v1/weight and reads
// each answer whole, connecting again whenever the server ends the connection.
class KeepAliveClient {
 public:
  explicit KeepAliveClient(int port) : port_(port) {
    request_ =
        "GET /api/v1/weight HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
  }
  ~KeepAliveClient() { disconnect(); }
  KeepAliveClient(const KeepAliveClient&) = delete;
  KeepAliveClient& operator=(const KeepAliveClient&) = delete;

  // The answer's status; 0 when there was none.
  int get() {
    if (fd_ < 0 && !connect()) return 0;
    if (::send(fd_, request_.data(), request_.size(), MSG_NOSIGNAL) !=
        static_cast<ssize_t>(request_.size())) {
      disconnect();
      return 0;
    }
    std::size_t headEnd;
    while ((headEnd = buffer_.find("\r\n\r\n")) == std::string::npos)
      if (!fill()) return 0;
    std::string head = buffer_.substr(0, headEnd);
    for (char& c : head) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const int status = head.size() > 12 ? std::atoi(head.c_str() + 9) : 0;
    std::size_t length = 0;
    if (const auto at = head.find("content-length:"); at != std::string::npos)
      length = std::strtoul(head.c_str() + at + 15, nullptr, 10);
    while (buffer_.size() < headEnd + 4 + length)
      if (!fill()) return 0;
    buffer_.erase(0, headEnd + 4 + length);
    if (head.find("connection: close") != std::string::npos) disconnect();
    return status;
  }

 private:
  bool connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port_));
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      disconnect();
      return false;
    }
    const int yes = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &yes, sizeof yes);
    return true;
  }
  bool fill() {
    char chunk[4096];
    const ssize_t n = ::recv(fd_, chunk, sizeof chunk, 0);
    if (n <= 0) {
      disconnect();
      return false;
    }
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
  }
  void disconnect() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    buffer_.clear();
  }

  int port_;
  int fd_ = -1;
  std::string request_;
  std::string buffer_;
};

// Requests answered with 200 by `port` over `connections` keep-alive clients.
double requestsPerSecond(int port, int connections, duration<double> period,
                         std::atomic<long>& failures) {
  std::atomic<long> answered{0};
  const auto end = std::chrono::steady_clock::now() + period;
  std::vector<std::thread> clients;
  for (int c = 0; c < connections; ++c)
    clients.emplace_back([&] {
      KeepAliveClient client(port);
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

constexpr char kFixedJson[] =
    R"({"weight":12.5,"text":"12.5","line":"012.50","stable":true,"ageMs":140,)"
    R"("state":"ok","brand":"TOL","port":1,"computer":"BALANCA01","seq":42,)"
    R"("time":"2026-12-12T16:20:01.123Z"})";

// The same library with the connection settings of the program's server, in a
// process of its own as that server is, so that the ratio is the endpoint's own work.
int serveFixedJson(int port) {
  httplib::Server server;
  server.set_tcp_nodelay(true);
  server.set_keep_alive_max_count(100);
  server.set_keep_alive_timeout(2);
  server.Get("/api/v1/weight", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(kFixedJson, "application/json");
  });
  return server.listen("127.0.0.1", port) ? 0 : 1;
}

void BM_WeightThroughput(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  Pty pty;
  Program program(pty, freePort());
  const int fixedPort = freePort();
  const pid_t fixed = spawn({selfPath, "--serve-fixed-json", std::to_string(fixedPort)}, {});
  waitListening(fixedPort, fixed);
  std::atomic<bool> feeding{true};
  std::thread scale([&] {
    while (feeding) {
      pty.write(tolLine(1250));
      std::this_thread::sleep_for(milliseconds(200));
    }
  });
  std::atomic<long> failures{0};
  double endpoint = 0, library = 0;
  const duration<double> period(2.0);
  for (auto _ : state) {
    // Alternating rounds, so that a slow spell of the machine hits both.
    for (int round = 0; round < 3; ++round) {
      endpoint += requestsPerSecond(program.webPort(), connections, period, failures);
      library += requestsPerSecond(fixedPort, connections, period, failures);
    }
  }
  feeding = false;
  scale.join();
  stop(fixed);
  if (failures > 0) state.SkipWithError("requests failed");
  state.counters["endpoint_per_s"] = endpoint / 3;
  state.counters["fixed_json_per_s"] = library / 3;
  state.counters["ratio"] = endpoint / library;
  state.counters["ratio_limit"] = 0.8;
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

BENCHMARK(BM_EventLatency)->Arg(200)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_WeightThroughput)->Arg(8)->Iterations(1)->Unit(benchmark::kSecond);
BENCHMARK(BM_EventStreamsFootprint)->Arg(32)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv) {
  selfPath = fs::canonical("/proc/self/exe").string();
  if (argc == 3 && std::strcmp(argv[1], "--serve-fixed-json") == 0)
    return serveFixedJson(std::atoi(argv[2]));
  ::signal(SIGPIPE, SIG_IGN);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
