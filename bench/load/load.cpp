// quorvel-load: many workstations on one shared hand-off file.
//
//   quorvel-load [--writers N] [--readers N] [--seconds S] [--tick-ms T] [--sticky]
//                [--naive-writers] FOLDER
//
// Starts N writer processes, each a workstation with its own computer name that
// runs the capture step twice a second on a scale whose weight rises by 0.1 at
// every tick, and reader processes that read the whole file again and again.
// A reader counts a read as torn or partial when a line does not parse, when a
// section is missing that was written before the read began (its writer had
// finished its first run, or an earlier read saw it), when a section appears
// twice, or when a weight is older than one already seen (a lost update). At the
// end every workstation's section must hold the last weight it wrote, and the
// folder must hold nothing but the hand-off file and the writers' lock file.
//
// Readers read as three kinds of software do: by the Windows rules (the first
// section of a name wins, text after ']' and sections named "" ignored), as a
// last-wins parser (PHP's parse_ini_file), and as a parser that refuses
// duplicate sections and "[]" lines (the file is "plain" for it). A last-wins
// value is stale when it is older than the one before the latest seen.
//
// --tick-ms sets the tick (500, the capture's; 0 runs each workstation flat
// out). --sticky (root) makes FOLDER sticky and runs each workstation as a
// user of its own: the first owns the file and replaces it, the others may
// only write in place. Each writer's lateness is the longest time from the
// first run that tried a weight until the file held it or a later one.
//
// --naive-writers replaces the capture step by an unlocked in-place rewrite, to
// show that the checks catch what they look for.
//
// Prints the figures and exits 0 when nothing was lost or torn, 1 otherwise,
// 2 for bad arguments.
#include <fcntl.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/state/state.hpp"
#include "profile/ini.hpp"
#include "profile/ini_format.hpp"
#include "scale/capture_step.hpp"
#include "tests/profile/whole_lines.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

constexpr auto kTick = 500ms;

std::string workstation(int i) {
  char name[32];
  std::snprintf(name, sizeof name, "ESTACAO%02d", i + 1);
  return name;
}

// The weight at tick k, as a TOL scale sends it: k + 1 tenths, in 6 characters.
std::string tolLine(int k) {
  const int tenths = k + 1;
  char line[32];
  std::snprintf(line, sizeof line, "%04d.%d", tenths / 10, tenths % 10);
  return line;
}

struct WriterResult {
  long runs = 0;
  long lastTenths = 0;
  long maxMicros = 0;
  long totalMicros = 0;
  long maxLateMicros = 0;
};

struct Options {
  int writers = 32;
  int readers = 4;
  int seconds = 60;
  int tickMs = 500;
  bool sticky = false;
  bool naive = false;
};

// The user of workstation `index` in a sticky folder.
void becomeWorkstation(int index) {
  const auto id = static_cast<uid_t>(62000 + index);
  if (::setgroups(0, nullptr) != 0 || ::setresgid(id, id, id) != 0 ||
      ::setresuid(id, id, id) != 0) {
    std::perror("becoming a workstation's user");
    ::_exit(1);
  }
  ::umask(0);
}

// The check's own control: a writer that rewrites the file in place without a
// lock, as a careless program would. Runs with it must report losses.
void naiveWrite(const fs::path& file, const std::string& name, const std::string& weight) {
  std::string bytes;
  if (std::FILE* in = std::fopen(file.c_str(), "rb")) {
    char buffer[8192];
    std::size_t n = 0;
    while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) bytes.append(buffer, n);
    std::fclose(in);
  }
  const std::string header = "[Pesagem." + name + "]\r\n";
  const std::string entry = header + "Ativo=1\r\nPeso=" + weight + "\r\n";
  const auto at = bytes.find(header);
  if (at == std::string::npos) {
    bytes += entry;
  } else {
    const auto next = bytes.find("\r\n[", at + header.size());
    bytes.replace(at, next == std::string::npos ? bytes.npos : next + 2 - at, entry);
  }
  if (std::FILE* out = std::fopen(file.c_str(), "wb")) {
    const std::size_t half = bytes.size() / 2;
    std::fwrite(bytes.data(), 1, half, out);
    std::fflush(out);
    std::fwrite(bytes.data() + half, 1, bytes.size() - half, out);
    std::fclose(out);
  }
}

WriterResult runWriter(int index, const Options& o, const fs::path& folder, const fs::path& ready,
                       Clock::time_point start, Clock::time_point end) {
  if (o.sticky) becomeWorkstation(index);
  const std::chrono::milliseconds tick(o.tickMs);
  const bool naive = o.naive;
  quorvel::CaptureState s;
  s.FLAG_ABERTA = 1;
  s.V_BALANCA = "TOL";
  s.V_NOME_CPD = workstation(index);
  s.V_PASTA = folder.string();
  quorvel::test::ScriptedSerial serial;
  quorvel::test::RecordingWindow window;

  WriterResult r;
  const fs::path file = folder / "quorvel.txt";
  const std::string section = "Pesagem." + workstation(index);
  // The first run that tried a weight not yet held, when one is pending.
  Clock::time_point pendingSince{};
  bool pending = false;
  bool announced = false;
  // Spread the workstations over the tick, as real timers would be.
  Clock::time_point next =
      start + (o.sticky && index > 0 ? 200ms : 0ms) + kTick * index / o.writers;
  for (int k = 0; next < end; ++k, next += tick) {
    std::this_thread::sleep_until(next);
    if (tick.count() == 0) next = Clock::now();
    serial.feed(tolLine(k) + "\r");
    const auto t0 = Clock::now();
    if (naive) {
      naiveWrite(folder / "quorvel.txt", workstation(index),
                 quorvel::Decimal::parse(tolLine(k)).toShortestText());
    } else {
      quorvel::CAPTURA_PESO(s, serial, window, quorvel::test::withHandOff(window));
    }
    const long us = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0).count());
    r.maxMicros = std::max(r.maxMicros, us);
    r.totalMicros += us;
    const std::string weight = quorvel::Decimal::parse(tolLine(k)).toShortestText();
    const auto now = Clock::now();
    if (quorvel::readProfileString(section, "Peso", "", file) == weight) {
      pending = false;
    } else if (!pending) {
      pending = true;
      pendingSince = t0;
    }
    if (pending) {
      r.maxLateMicros = std::max(
          r.maxLateMicros,
          static_cast<long>(
              std::chrono::duration_cast<std::chrono::microseconds>(now - pendingSince).count()));
    }
    ++r.runs;
    r.lastTenths = k + 1;
    // Readers expect the section once it has landed.
    if (!pending && !announced) {
      announced = true;
      const int fd = ::open((ready / workstation(index)).c_str(), O_CREAT | O_WRONLY, 0644);
      if (fd >= 0) ::close(fd);
    }
  }
  // The last weight is written again at every tick, as the capture does,
  // until it lands (a write in place may wait), five seconds at most.
  const std::string last =
      quorvel::Decimal::parse(tolLine(static_cast<int>(r.lastTenths) - 1)).toShortestText();
  while (!naive && pending && Clock::now() < end + 5s) {
    std::this_thread::sleep_for(kTick);
    quorvel::CAPTURA_PESO(s, serial, window, quorvel::test::withHandOff(window));
    pending = quorvel::readProfileString(section, "Peso", "", file) != last;
    r.maxLateMicros = std::max(
        r.maxLateMicros, static_cast<long>(std::chrono::duration_cast<std::chrono::microseconds>(
                                               Clock::now() - pendingSince)
                                               .count()));
  }
  return r;
}

struct ReaderResult {
  long reads = 0;
  long badReads = 0;
  long missingSections = 0;  // by the Windows rules: a section seen before is not found
  long badLines = 0;         // a line that no writer wrote (a torn read)
  long staleValues = 0;      // by the Windows rules: a weight older than one already seen
  long lastWinsStale = 0;    // last wins: older than the one before the latest seen
  long lastWinsMissing = 0;
  long notPlain = 0;  // duplicate sections or "[]" lines
  long apiReads = 0;
  long apiBad = 0;
};

std::optional<std::string> readWhole(const fs::path& file) {
  const int fd = ::open(file.c_str(), O_RDONLY);
  if (fd < 0) return std::nullopt;
  std::string bytes;
  char buffer[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0)
      bytes.append(buffer, static_cast<std::size_t>(n));
    else if (n == 0 || errno != EINTR)
      break;
  }
  ::close(fd);
  return bytes;
}

std::optional<long> tenthsOf(std::string_view text) {
  // Weights here are written as 12.3 or 12; both read as whole tenths.
  const auto dot = text.find('.');
  long whole = 0;
  long tenth = 0;
  const std::string_view w = text.substr(0, dot);
  if (w.empty() || std::from_chars(w.data(), w.data() + w.size(), whole).ptr != w.data() + w.size())
    return std::nullopt;
  if (dot != std::string_view::npos) {
    const std::string_view f = text.substr(dot + 1);
    if (f.size() != 1 || f[0] < '0' || f[0] > '9') return std::nullopt;
    tenth = f[0] - '0';
  }
  return whole * 10 + tenth;
}

// A line that some writer wrote: blank, a comment, a header (text after its
// ']' aside), or under a section not named "" the workstation's two entries.
bool wholeLine(std::string_view line, bool inRoom) {
  line = quorvel::trimProfileBlanks(line);
  if (line.empty() || line.front() == ';' || inRoom) return true;
  if (line.front() == '[') return line.find(']') != std::string_view::npos;
  if (line == "Ativo=1") return true;
  return line.starts_with("Peso=") && tenthsOf(line.substr(5)).has_value();
}

ReaderResult runReader(int writers, const fs::path& file, const fs::path& ready,
                       Clock::time_point start, Clock::time_point end) {
  ReaderResult r;
  std::set<std::string> expected;          // sections written before the read began
  std::map<std::string, long> lastSeen;    // highest weight seen per section
  std::map<std::string, long> beforeLast;  // the highest one before it
  std::this_thread::sleep_until(start);
  unsigned pick = 0;
  while (Clock::now() < end) {
    if (static_cast<int>(expected.size()) < writers) {
      for (const auto& e : fs::directory_iterator(ready)) expected.insert(e.path().filename());
    }
    const std::map<std::string, long> seenBefore = lastSeen;
    const std::map<std::string, long> secondBefore = beforeLast;
    const std::optional<std::string> bytes = readWhole(file);
    ++r.reads;
    bool bad = false;
    if (!bytes) continue;
    bool inRoom = false;
    for (const std::string_view line : quorvel::test::trimmedLines(*bytes)) {
      if (!line.empty() && line.front() == '[') inRoom = quorvel::test::headerName(line).empty();
      if (!wholeLine(line, inRoom)) {
        ++r.badLines;
        bad = true;
      }
    }
    if (!quorvel::test::plain(*bytes)) ++r.notPlain;
    const auto lastWins = quorvel::test::lastWins(*bytes);
    for (const std::string& name : expected) {
      const std::string section = "Pesagem." + name;
      const auto peso = quorvel::findProfileValue(*bytes, section, "Peso");
      const std::optional<long> t = peso ? tenthsOf(*peso) : std::nullopt;
      if (!t) {
        ++r.missingSections;
        bad = true;
        continue;
      }
      const auto seen = seenBefore.find(name);
      if (seen != seenBefore.end() && *t < seen->second) {
        ++r.staleValues;
        bad = true;
      }
      if (*t > lastSeen[name]) {
        beforeLast[name] = lastSeen[name];
        lastSeen[name] = *t;
      }
      const auto it = lastWins.find(section);
      const auto lw = it == lastWins.end() || !it->second.contains("peso")
                          ? std::nullopt
                          : tenthsOf(it->second.at("peso"));
      if (!lw) {
        ++r.lastWinsMissing;
      } else if (const auto floor = secondBefore.find(name);
                 floor != secondBefore.end() && *lw < floor->second) {
        ++r.lastWinsStale;
      }
    }
    // A section is expected from the first read that finds its weight (its
    // Ativo is written first).
    for (const auto& [section, entries] : lastWins) {
      if (section.starts_with("Pesagem.") && entries.contains("peso"))
        expected.insert(section.substr(8));
    }
    if (bad) ++r.badReads;

    // Now and then through the profile reader too, as other software would.
    if (!lastSeen.empty() && ++pick % 8 == 0) {
      auto it = lastSeen.begin();
      std::advance(it, static_cast<long>(pick / 8 % lastSeen.size()));
      const std::string value =
          quorvel::readProfileString("Pesagem." + it->first, "Peso", "", file);
      const std::optional<long> t = tenthsOf(value);
      ++r.apiReads;
      const auto floor = seenBefore.find(it->first);
      if (!t || (floor != seenBefore.end() && *t < floor->second)) ++r.apiBad;
    }
    std::this_thread::sleep_for(2ms);
  }
  return r;
}

// Runs `body` in a child process that sends its result back through a pipe.
template <typename Result, typename Body>
std::pair<pid_t, int> spawn(Body body) {
  int fds[2];
  if (::pipe(fds) != 0) {
    std::perror("pipe");
    std::exit(1);
  }
  const pid_t pid = ::fork();
  if (pid < 0) {
    std::perror("fork");
    std::exit(1);
  }
  if (pid == 0) {
    ::close(fds[0]);
    const Result r = body();
    const bool sent = ::write(fds[1], &r, sizeof r) == static_cast<ssize_t>(sizeof r);
    ::_exit(sent ? 0 : 1);
  }
  ::close(fds[1]);
  return {pid, fds[0]};
}

template <typename Result>
std::optional<Result> collect(std::pair<pid_t, int> child) {
  Result r{};
  const bool got = ::read(child.second, &r, sizeof r) == static_cast<ssize_t>(sizeof r);
  ::close(child.second);
  int status = 0;
  ::waitpid(child.first, &status, 0);
  if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
  return r;
}

int usage() {
  std::fprintf(
      stderr,
      "usage: quorvel-load [--writers N] [--readers N] [--seconds S] [--naive-writers] FOLDER\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::optional<fs::path> folderArg;
  for (int i = 1; i < argc; ++i) {
    const std::string_view a = argv[i];
    int* target = a == "--writers"   ? &o.writers
                  : a == "--readers" ? &o.readers
                  : a == "--seconds" ? &o.seconds
                  : a == "--tick-ms" ? &o.tickMs
                                     : nullptr;
    if (a == "--naive-writers") {
      o.naive = true;
    } else if (a == "--sticky") {
      o.sticky = true;
    } else if (target) {
      if (i + 1 >= argc) return usage();
      const std::string_view v = argv[++i];
      if (std::from_chars(v.data(), v.data() + v.size(), *target).ptr != v.data() + v.size() ||
          *target < 0 || *target > 1000000)
        return usage();
    } else if (!a.starts_with("--") && !folderArg) {
      folderArg = fs::path(a);
    } else {
      return usage();
    }
  }
  if (!folderArg || o.writers < 1 || o.writers > 1000 || o.seconds < 1) return usage();
  if (o.sticky && ::geteuid() != 0) {
    std::fprintf(stderr, "quorvel-load: --sticky acts as other users and needs root\n");
    return 2;
  }
  const int writers = o.writers;
  const int readers = o.readers;
  const int seconds = o.seconds;

  const fs::path folder = *folderArg;
  const fs::path file = folder / "quorvel.txt";
  const fs::path ready = folder.string() + ".prontas";
  std::error_code ec;
  fs::create_directories(folder, ec);
  fs::remove(file, ec);
  fs::remove_all(ready, ec);
  fs::create_directories(ready, ec);
  if (o.sticky) {
    fs::permissions(folder, fs::perms::all | fs::perms::sticky_bit, ec);
    fs::permissions(ready, fs::perms::all, ec);
  }

  std::printf("load: %d workstations running every %d ms%s, %d readers, %d s, in %s\n", writers,
              o.tickMs, o.sticky ? " (sticky folder: the first replaces, the others in place)" : "",
              readers, seconds, folder.c_str());
  std::fflush(stdout);
  const Clock::time_point start = Clock::now() + 500ms;
  const Clock::time_point end = start + std::chrono::seconds(seconds);

  std::vector<std::pair<pid_t, int>> writerProcs, readerProcs;
  for (int i = 0; i < writers; ++i) {
    writerProcs.push_back(
        spawn<WriterResult>([&, i] { return runWriter(i, o, folder, ready, start, end); }));
  }
  for (int i = 0; i < readers; ++i) {
    readerProcs.push_back(
        spawn<ReaderResult>([&] { return runReader(writers, file, ready, start, end); }));
  }

  long runs = 0, maxMicros = 0, totalMicros = 0, lost = 0, failedProcs = 0, maxLate = 0;
  for (int i = 0; i < writers; ++i) {
    const auto r = collect<WriterResult>(writerProcs[static_cast<std::size_t>(i)]);
    if (!r) {
      ++failedProcs;
      continue;
    }
    runs += r->runs;
    maxMicros = std::max(maxMicros, r->maxMicros);
    totalMicros += r->totalMicros;
    maxLate = std::max(maxLate, r->maxLateMicros);
    const std::string held =
        quorvel::readProfileString("Pesagem." + workstation(i), "Peso", "", file);
    if (tenthsOf(held) != r->lastTenths) {
      ++lost;
      std::printf("  %s: holds \"%s\", last written %ld tenths\n", workstation(i).c_str(),
                  held.c_str(), r->lastTenths);
    }
  }
  ReaderResult total;
  for (auto& p : readerProcs) {
    const auto r = collect<ReaderResult>(p);
    if (!r) {
      ++failedProcs;
      continue;
    }
    total.reads += r->reads;
    total.badReads += r->badReads;
    total.missingSections += r->missingSections;
    total.badLines += r->badLines;
    total.staleValues += r->staleValues;
    total.lastWinsStale += r->lastWinsStale;
    total.lastWinsMissing += r->lastWinsMissing;
    total.notPlain += r->notPlain;
    total.apiReads += r->apiReads;
    total.apiBad += r->apiBad;
  }
  long leftovers = 0;
  const fs::path lockFile = folder / ("." + file.filename().string() + ".lock");
  for (const auto& e : fs::directory_iterator(folder, ec)) {
    if (e.path() != file && e.path() != lockFile) {
      ++leftovers;
      std::printf("  left in the folder: %s\n", e.path().filename().c_str());
    }
  }
  fs::remove_all(ready, ec);

  std::printf(
      "capture runs: %ld (%ld hand-off writes requested), run time mean %.2f ms, max %.2f ms\n",
      runs, 2 * runs,
      runs ? static_cast<double>(totalMicros) / static_cast<double>(runs) / 1000.0 : 0.0,
      static_cast<double>(maxMicros) / 1000.0);
  std::printf("slowest writer: a weight landed %.2f s after its first try at most\n",
              static_cast<double>(maxLate) / 1e6);
  std::printf(
      "whole-file reads: %ld; by the Windows rules %ld bad (sections vanished %ld, torn lines "
      "%ld, weights older than already seen %ld)\n",
      total.reads, total.badReads, total.missingSections, total.badLines, total.staleValues);
  std::printf("last wins: %ld stale (older than the one before the latest), %ld missing\n",
              total.lastWinsStale, total.lastWinsMissing);
  std::printf("plain (no duplicate sections, no \"[]\"): %ld of %ld reads not plain\n",
              total.notPlain, total.reads);
  std::printf("file size at the end: %llu bytes\n",
              static_cast<unsigned long long>(fs::file_size(file, ec)));
  std::printf("profile reads: %ld, wrong: %ld\n", total.apiReads, total.apiBad);
  std::printf(
      "sections lost at the end: %ld of %d; files left in the folder: %ld; failed processes: %ld\n",
      lost, writers, leftovers, failedProcs);
  const bool ok = lost == 0 && total.badReads == 0 && total.apiBad == 0 && leftovers == 0 &&
                  failedProcs == 0 && runs > 0;
  std::printf("load: %s\n", ok ? "passed" : "FAILED");
  return ok ? 0 : 1;
}
