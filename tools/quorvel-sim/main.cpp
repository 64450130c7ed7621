// quorvel-sim: a scale on a pseudo-terminal (or a given device) that sends
// weight frames in a line format of the table (a built-in one, or one that a
// section [Marca.NAME] of a configuration file defines) until it is stopped;
// a scale that answers only when asked answers each request.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "profile/ini.hpp"
#include "scale/line_format.hpp"
#include "tools/console/console.hpp"
#include "tools/quorvel-sim/line_format.hpp"
#include "tools/quorvel-sim/tcp_server.hpp"

namespace {

using quorvel::Decimal;
using namespace quorvel::sim;

// The text that --help prints; parse enforces the ranges and combinations it names.
constexpr std::string_view kHelp = R"(Usage: quorvel-sim --brand BRAND [options]

Plays a scale on a serial line. Without --device it opens a pseudo-terminal,
prints the path of its terminal side on the first line of standard output (the
device to configure, for example COM1=/dev/pts/3 in the section [Portas] of
quorvel.ini) and sends a line every interval until it is stopped (Ctrl+C).

Line formats (the four brands' lines end with CR):
  Precision  7 characters: status '+' and the raw reading, weight x divisor, in
             6 digits ("+001234" for 123.4 with divisor 10)
  DIG, FIL   8 characters: status '+' and the weight in 7 ("+0012.50")
  TOL        6 characters: the weight alone ("012.50", "001500")
  CONT-3S, CONT-3S-CS, CONT-3S-ST, CONT-3S-ST-CS, ENQ-STX, CONT-EI,
  CONT-EI-CR, TEXTO: the common protocols (see docs/scales.md); ENQ-STX
             answers each ENQ it reads with one frame instead of sending
  A weight that does not fit its field is sent as the field's largest value.

Options:
  --brand BRAND         a format's name (required)
  --ini FILE            take the format from the section [Marca.BRAND] of FILE
                        (a quorvel.ini) when it has one
  --status LIST         what the frames say, separated by commas: motion,
                        overload, net (a negative weight says negative)
  --bad KIND            spoil every frame: check (a wrong check byte), length
                        (one character too many) or number (no digits)
  --weight W            fixed weight (default 0); '.' or ',' as decimal mark
  --ramp FROM:TO:STEP   weights from FROM to TO by STEP, then over again
  --noise A             add a random amount between -A and A to every weight
  --divisor N           divisor of the Precision reading (default 10)
  --replay FILE         send the bytes of FILE as they are, one line (up to
                        each CR) per interval; --loop starts it over at its end
  --interval MS         milliseconds between lines (default 200)
  --count N             send N lines, then exit (default: until stopped); on a
                        pseudo-terminal it waits up to 5 s for them to be read
  --crlf                end lines with CR LF
  --stx                 begin lines with STX (0x02), as many scales do
  --garbage             put random bytes that belong to no line between lines
  --overlong            send a 300-character line before every tenth line
  --split               write every line in pieces with short pauses
  --seed N              seed of the random noise and garbage
  --device PATH         write to this device or file instead of a pseudo-terminal
  --link PATH           make PATH a symbolic link to the line (replacing an
                        earlier link); it is removed on exit
  --baud BPS            play a line of BPS bit/s (a standard speed): while the
                        reader has set its end of the pseudo-terminal to
                        another speed, every frame arrives as bytes that belong
                        to no frame and requests go unheard, as over a UART at
                        the wrong speed (a pseudo-terminal itself passes bytes
                        at any speed)
  --tcp PORT            serve the lines over TCP on loopback instead, to every
                        client (0: a free port); the first line of standard
                        output is then the value for [Portas], tcp://127.0.0.1:PORT
  --help                show this text

Example:
  quorvel-sim --brand TOL --weight 12.5
)";

// Polled by every loop and wait below, so an interrupt ends each of them within one of its
// timeouts.
bool stopRequested() {
  return quorvel::interrupted();
}

// Filled by parse. `format` comes from the ini section or the built-in table and stays empty only
// for a replay without --brand. `play` holds the status, spoiling and divisor that every frame
// copies. A `count` of 0 means until stopped.
struct Options {
  std::string brand;
  std::string ini;
  std::optional<quorvel::LineFormat> format;
  Play play;
  bool crlf = false;
  bool stx = false;
  Decimal weight;
  std::optional<Decimal> rampFrom, rampTo, rampStep;
  Decimal noise;
  std::string replay;
  bool loop = false;
  long intervalMs = 200;
  long long count = 0;
  bool garbage = false;
  bool overlong = false;
  bool split = false;
  std::optional<unsigned> seed;
  std::string device;
  std::string link;
  std::optional<std::uint16_t> tcp;
  std::optional<speed_t> baud;
};

// Exit code 2 marks a usage error.
int usage(const std::string& problem) {
  std::cerr << "quorvel-sim: " << problem << "\nTry 'quorvel-sim --help'.\n";
  return 2;
}

// Accepts only a string that is wholly a number of type T. "", "12x", a sign on an unsigned type
// and a value out of T's range all give nothing.
template <typename T>
std::optional<T> wholeNumber(std::string_view s) {
  T v{};
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Only these ten speeds can be played; any other number is refused.
std::optional<speed_t> baudCode(long bps) {
  static constexpr std::pair<long, speed_t> kSpeeds[] = {
      {300, B300},   {600, B600},     {1200, B1200},   {2400, B2400},   {4800, B4800},
      {9600, B9600}, {19200, B19200}, {38400, B38400}, {57600, B57600}, {115200, B115200},
  };
  for (const auto& [n, code] : kSpeeds)
    if (n == bps) return code;
  return std::nullopt;
}

// Returns an exit code when the program is to end at once.
std::optional<int> parse(int argc, char** argv, Options& o) {
  // Options are read in order; a later one of the same name overwrites an earlier one.
  const std::vector<std::string_view> args(argv + 1, argv + argc);
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string_view a = args[i];
    // Takes the next argument as this option's value, whatever it is, so "--brand --crlf" makes
    // "--crlf" the brand.
    auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args.size()) return std::nullopt;
      return args[++i];
    };
    // Help is printed and the program ends with 0 as soon as it is seen, ignoring what follows.
    if (a == "--help" || a == "-h") {
      std::cout << kHelp;
      return 0;
    }
    if (a == "--crlf") {
      o.crlf = true;
    } else if (a == "--stx") {
      o.stx = true;
    } else if (a == "--garbage") {
      o.garbage = true;
    } else if (a == "--overlong") {
      o.overlong = true;
    } else if (a == "--split") {
      o.split = true;
    } else if (a == "--loop") {
      o.loop = true;
    } else if (a == "--brand" || a == "--weight" || a == "--ramp" || a == "--noise" ||
               a == "--divisor" || a == "--replay" || a == "--interval" || a == "--count" ||
               a == "--seed" || a == "--device" || a == "--link" || a == "--tcp" || a == "--ini" ||
               a == "--status" || a == "--bad" || a == "--baud") {
      const auto v = value();
      if (!v) return usage(std::string(a) + " needs a value");
      const std::string_view s = *v;
      const std::string bad = "bad value for " + std::string(a) + ": '" + std::string(s) + "'";
      if (a == "--brand") {
        o.brand = s;
      } else if (a == "--ini") {
        o.ini = s;
      } else if (a == "--status") {
        // Items are split at commas. A trailing comma is accepted, but an empty item, as in
        // "motion,,net", is refused.
        for (std::string_view rest = s; !rest.empty();) {
          const auto comma = rest.find(',');
          const std::string_view fact = rest.substr(0, comma);
          rest = comma == rest.npos ? std::string_view{} : rest.substr(comma + 1);
          if (fact == "motion")
            o.play.motion = true;
          else if (fact == "overload")
            o.play.overload = true;
          else if (fact == "net")
            o.play.net = true;
          else
            return usage(bad);
        }
      } else if (a == "--bad") {
        if (s == "check")
          o.play.bad = Play::Bad::CheckByte;
        else if (s == "length")
          o.play.bad = Play::Bad::Length;
        else if (s == "number")
          o.play.bad = Play::Bad::Number;
        else
          return usage(bad);
      } else if (a == "--weight") {
        const auto w = parseWeight(s);
        if (!w) return usage(bad);
        o.weight = *w;
      } else if (a == "--ramp") {
        // Needs two colons: "0:10:0.5" gives from 0, to 10, step 0.5. A third colon lands in STEP,
        // which then fails to parse.
        const auto c1 = s.find(':');
        const auto c2 = c1 == s.npos ? s.npos : s.find(':', c1 + 1);
        if (c2 == s.npos) return usage(bad);
        o.rampFrom = parseWeight(s.substr(0, c1));
        o.rampTo = parseWeight(s.substr(c1 + 1, c2 - c1 - 1));
        o.rampStep = parseWeight(s.substr(c2 + 1));
        // A zero step would never move. The step's sign is dropped later, because the direction
        // comes from FROM and TO.
        if (!o.rampFrom || !o.rampTo || !o.rampStep || o.rampStep->thousandths() == 0)
          return usage(bad);
      } else if (a == "--noise") {
        const auto w = parseWeight(s);
        if (!w || w->thousandths() < 0) return usage(bad);
        o.noise = *w;
      } else if (a == "--divisor") {
        const auto d = wholeNumber<std::int32_t>(s);
        if (!d || *d < 1) return usage(bad);
        o.play.divisor = *d;
      } else if (a == "--replay") {
        o.replay = s;
      } else if (a == "--interval") {
        const auto ms = wholeNumber<long>(s);
        // Between one millisecond and one hour.
        if (!ms || *ms < 1 || *ms > 3'600'000) return usage(bad);
        o.intervalMs = *ms;
      } else if (a == "--count") {
        const auto n = wholeNumber<long long>(s);
        if (!n || *n < 1) return usage(bad);
        o.count = *n;
      } else if (a == "--seed") {
        const auto n = wholeNumber<unsigned>(s);
        if (!n) return usage(bad);
        o.seed = *n;
      } else if (a == "--device") {
        o.device = s;
      } else if (a == "--baud") {
        const auto bps = wholeNumber<long>(s);
        // A non-number and a speed not in the table are both refused.
        o.baud = bps ? baudCode(*bps) : std::nullopt;
        if (!o.baud) return usage(bad);
      } else if (a == "--tcp") {
        const auto port = wholeNumber<std::uint16_t>(s);
        if (!port) return usage(bad);
        o.tcp = *port;
      } else {
        // The only option left in the list is --link.
        o.link = s;
      }
    } else {
      return usage("unknown option '" + std::string(a) + "'");
    }
  }
  // A replay sends the file's own bytes, so it needs no format.
  if (o.brand.empty() && o.replay.empty()) return usage("--brand is required");
  if (o.tcp && (!o.device.empty() || !o.link.empty()))
    return usage("--tcp serves no device: leave out --device and --link");
  if (o.baud && (o.tcp || !o.device.empty()))
    return usage("--baud plays the line of a pseudo-terminal: leave out --tcp and --device");
  // With a replay and no brand, no format is looked up; the overlong line then ends with a bare
  // CR.
  if (o.brand.empty()) return std::nullopt;
  // Each key of the section is read with a default of "\x01", which tells a missing key from an
  // empty one. A section that exists but cannot work ends the program with its problem.
  if (!o.ini.empty()) {
    const std::string section = quorvel::formatSection(o.brand);
    const std::string file = o.ini;
    quorvel::FormatDefinition d = quorvel::formatFromEntries(
        o.brand, [&](std::string_view key) -> std::optional<std::string> {
          const quorvel::ProfileRead r =
              quorvel::readProfileStringChecked(section, key, "\x01", file);
          if (r.value == "\x01") return std::nullopt;
          return r.value;
        });
    if (d.present && !d.format) return usage(d.problem);
    o.format = std::move(d.format);
  }
  // When the file gives no format, the built-in row of that name is used.
  if (!o.format)
    if (const quorvel::LineFormat* f = quorvel::builtInFormat(o.brand)) o.format = *f;
  if (!o.format) return usage("unknown brand '" + o.brand + "'");
  // textFor writes pattern formats only through their model, so such a format needs one.
  if (!o.format->pattern.empty() && o.format->model.empty())
    return usage("the format " + o.brand + " has a pattern and no Modelo to write its frames by");
  return std::nullopt;
}

// Raw mode makes the terminal pass every byte unchanged, with no echo or CR translation. CLOCAL
// ignores modem lines and CREAD enables reading. A descriptor that is not a terminal is left as it
// is.
void makeRaw(int fd) {
  termios t{};
  if (::tcgetattr(fd, &t) != 0) return;
  ::cfmakeraw(&t);
  t.c_cflag |= CLOCAL | CREAD;
  ::tcsetattr(fd, TCSANOW, &t);
}

// Writes everything unless the line stays full for a while: a line nobody
// reads loses bytes, as a real one would.
void send(int fd, std::string_view bytes) {
  while (!bytes.empty() && !stopRequested()) {
    pollfd p{fd, POLLOUT, 0};
    // Waits at most 100 ms for room; after that, the rest of the bytes is dropped.
    if (::poll(&p, 1, 100) <= 0) {
      if (errno == EINTR) continue;
      return;
    }
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return;
    }
    // A short write leaves the rest for the next round.
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Splits the duration into seconds and nanoseconds for nanosleep: 1.5 s becomes 1 s and 500000000
// ns. A signal cuts the sleep short.
void pause(std::chrono::nanoseconds d) {
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(d.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(d.count() % 1'000'000'000);
  ::nanosleep(&ts, nullptr);
}

// Sleeps to an absolute time, so one late line does not push every later line back. A time already
// past returns at once.
void sleepUntil(std::chrono::steady_clock::time_point t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch());
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(ns.count() / 1'000'000'000);
  ts.tv_nsec = static_cast<long>(ns.count() % 1'000'000'000);
  // steady_clock is CLOCK_MONOTONIC with libstdc++; a signal ends the wait.
  ::clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
}

// Cuts the replay after each CR, keeping an LF that follows it directly. "A\rB\r\nC" gives "A\r",
// "B\r\n" and "C", the last piece without any CR.
std::vector<std::string> replayChunks(const std::string& bytes) {
  std::vector<std::string> chunks;
  std::string current;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    current += bytes[i];
    if (bytes[i] == '\r') {
      if (i + 1 < bytes.size() && bytes[i + 1] == '\n') current += bytes[++i];
      chunks.push_back(std::move(current));
      current.clear();
    }
  }
  if (!current.empty()) chunks.push_back(std::move(current));
  return chunks;
}

// The weight of each frame: the fixed weight or the ramp's next value, plus noise, clamped to what
// Decimal holds. A ramp from 0 to 1 by 0.4 sends 0, 0.4 and 0.8; the next value, 1.2, passes TO,
// so the ramp starts again at 0. TO itself is sent only when a step lands on it.
class Weights {
 public:
  Weights(const Options& o, std::mt19937& random) : o_(o), random_(random) {
    if (o.rampFrom) ramp_ = o.rampFrom->thousandths();
  }
  Decimal next() {
    std::int64_t w = o_.weight.thousandths();
    if (o_.rampFrom) {
      w = ramp_;
      const std::int64_t from = o_.rampFrom->thousandths();
      const std::int64_t to = o_.rampTo->thousandths();
      const std::int64_t step = std::llabs(o_.rampStep->thousandths());
      // The direction comes from FROM and TO alone: a ramp from 10 to 0 by 0.5 counts down.
      ramp_ += to >= from ? step : -step;
      if (to >= from ? ramp_ > to : ramp_ < to) ramp_ = from;
    }
    if (o_.noise.thousandths() > 0) {
      // Noise is uniform over the closed range and drawn from the shared generator, so a fixed
      // --seed repeats it.
      std::uniform_int_distribution<std::int64_t> d(-o_.noise.thousandths(),
                                                    o_.noise.thousandths());
      w += d(random_);
    }
    if (w > Decimal::kMaxThousandths) w = Decimal::kMaxThousandths;
    if (w < -Decimal::kMaxThousandths) w = -Decimal::kMaxThousandths;
    return Decimal::fromThousandths(w);
  }

 private:
  // Held by reference: the Options and the generator must outlive this object.
  const Options& o_;
  std::mt19937& random_;
  std::int64_t ramp_ = 0;
};

// Draws 1 to 8 bytes, skipping CR and printable ASCII, so the run can neither end a line nor pass
// as its text. A skipped draw is drawn again and does not count.
std::string garbage(std::mt19937& random) {
  std::uniform_int_distribution<int> count(1, 8);
  std::uniform_int_distribution<int> byte(0, 255);
  std::string out;
  for (int n = count(random); n > 0;) {
    const int b = byte(random);
    if (b == '\r' || (b >= 32 && b <= 126)) continue;
    out += static_cast<char>(b);
    --n;
  }
  return out;
}

// 300 digits cycling 0 to 9, between the format's start and end bytes; no STX is put ahead even
// with --stx.
std::string overlongLine(const Options& o) {
  std::string line;
  if (o.format && o.format->start) line += *o.format->start;
  for (int i = 0; i < 300; ++i) line += static_cast<char>('0' + i % 10);
  line += o.format ? o.format->end : '\r';
  return line + (o.crlf ? "\n" : "");
}

// One frame of the format, as the options say.
std::string frame(const Options& o, Decimal weight) {
  Play play = o.play;
  play.weight = weight;
  // STX goes ahead of the format's own start byte and LF after the check byte, so both sit outside
  // the frame the format describes.
  std::string bytes = (o.stx ? "\x02" : "") + frameFor(*o.format, play);
  if (o.crlf) bytes += '\n';
  return bytes;
}

// Waits up to a tenth of a second for bytes from the reader; the number of
// whole requests among them (a request split across reads counts once whole).
// How many requests `pending` holds; keeps the tail that may begin the next.
long long takeRequests(std::string_view request, std::string& pending) {
  // With request "RW", pending "xxRWRWR" yields 2 and keeps "R", so a following "W" completes a
  // third request.
  long long found = 0;
  for (std::size_t at; (at = pending.find(request)) != std::string::npos;) {
    pending.erase(0, at + request.size());
    ++found;
  }
  // The kept tail is as long as the request, which is enough for any partial request at the end.
  if (pending.size() > request.size()) pending.erase(0, pending.size() - request.size());
  return found;
}

long long requestsRead(int fd, std::string_view request, std::string& pending) {
  pollfd p{fd, POLLIN, 0};
  // A timeout or no readable data gives 0. On a hang-up or an error it pauses 20 ms so that the
  // caller's loop does not spin.
  if (::poll(&p, 1, 100) != 1 || (p.revents & POLLIN) == 0) {
    if (p.revents & (POLLHUP | POLLERR)) pause(std::chrono::milliseconds(20));
    return 0;
  }
  char buffer[256];
  const ssize_t n = ::read(fd, buffer, sizeof buffer);
  // End of file and read errors count as no request.
  if (n <= 0) return 0;
  pending.append(buffer, static_cast<std::size_t>(n));
  return takeRequests(request, pending);
}

// Whether the reader's end of the line is at the scale's speed. Linux keeps one
// set of settings for both ends of a pseudo-terminal, so the master reads what
// the reader set (Wine sets it when a program sets up its COM port).
bool atScaleSpeed(const Options& o, int fd) {
  // Without --baud, every speed is the scale's. Only the input speed is compared.
  if (!o.baud) return true;
  termios t{};
  return ::tcgetattr(fd, &t) == 0 && ::cfgetispeed(&t) == *o.baud;
}

// What a UART at another speed makes of `bytes`: as many bytes, none of which
// is a printable character or a frame's start or end byte.
std::string misread(std::string_view bytes, std::mt19937& random) {
  static constexpr unsigned char kNoFrame[] = {0x00, 0x80, 0xE0, 0xF0, 0xF8, 0xFC, 0xFE, 0xFF,
                                               0x86, 0x98, 0x9E, 0xE6, 0x18, 0x1E, 0x06, 0xC0};
  std::uniform_int_distribution<std::size_t> pick(0, std::size(kNoFrame) - 1);
  std::string out;
  // One drawn byte per input byte, so a misread line is as long as the line.
  for (std::size_t i = 0; i < bytes.size(); ++i) out += static_cast<char>(kNoFrame[pick(random)]);
  return out;
}

int run(const Options& o) {
  std::string replay;
  if (!o.replay.empty()) {
    // The replay file is read whole and in binary, so CR and LF stay as they are.
    std::ifstream in(o.replay, std::ios::binary);
    if (!in) {
      std::cerr << "quorvel-sim: cannot read " << o.replay << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    replay.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  const std::vector<std::string> chunks = replayChunks(replay);
  // A replay with no bytes would send nothing, so it is refused.
  if (!o.replay.empty() && chunks.empty()) {
    std::cerr << "quorvel-sim: " << o.replay << " is empty\n";
    return 1;
  }

  // Stays -1 for TCP. atScaleSpeed never reads it then, since parse refuses --baud with --tcp.
  int out = -1;
  int terminal = -1;  // our own descriptor of the terminal side, kept in raw mode
  std::string path;
  TcpLineServer server;
  if (o.tcp) {
    if (const std::string problem = server.listen(*o.tcp); !problem.empty()) {
      std::cerr << "quorvel-sim: " << problem << "\n";
      return 1;
    }
    path = server.address();
  } else if (o.device.empty()) {
    // Opens the master side. grantpt and unlockpt must succeed before the terminal side named by
    // ptsname can be opened.
    out = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (out < 0 || ::grantpt(out) != 0 || ::unlockpt(out) != 0) {
      std::cerr << "quorvel-sim: no pseudo-terminal: " << std::strerror(errno) << "\n";
      return 1;
    }
    const char* name = ::ptsname(out);
    if (!name) return 1;
    path = name;
    // Holding the terminal side open keeps it raw for whoever opens it next,
    // and keeps the lines waiting for a reader that comes late.
    terminal = ::open(path.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (terminal >= 0) makeRaw(terminal);
  } else {
    path = o.device;
    // Opened write-only, created when missing and appended to, so a regular file collects the
    // lines. Nothing is read from it, so a device never answers requests.
    out = ::open(path.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC | O_CREAT | O_APPEND, 0644);
    if (out < 0) {
      std::cerr << "quorvel-sim: cannot open " << path << ": " << std::strerror(errno) << "\n";
      return 1;
    }
    // Only a terminal device is set raw.
    if (::isatty(out)) makeRaw(out);
  }

  if (!o.link.empty()) {
    struct stat st {};
    // Only an earlier symbolic link is removed. Any other file at that path makes symlink fail,
    // and the program exits with 1.
    if (::lstat(o.link.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) ::unlink(o.link.c_str());
    if (::symlink(path.c_str(), o.link.c_str()) != 0) {
      std::cerr << "quorvel-sim: cannot link " << o.link << ": " << std::strerror(errno) << "\n";
      return 1;
    }
  }
  // std::endl flushes, so a program reading standard output gets the path before any line is sent.
  std::cout << path << std::endl;
  const auto emit = [&](std::string_view bytes) {
    if (o.tcp)
      server.send(bytes);
    else
      send(out, bytes);
  };

  // A fixed seed repeats the noise, the garbage and the misread bytes.
  std::mt19937 random(o.seed ? *o.seed : std::random_device{}());
  Weights weights(o, random);
  const auto interval = std::chrono::milliseconds(o.intervalMs);
  // The pause between pieces of a split line is an eighth of the interval, kept within 1 and 20
  // ms: 200 ms gives 20 ms, and 40 ms gives 5 ms.
  const auto piecePause = std::clamp<std::chrono::nanoseconds>(
      interval / 8, std::chrono::milliseconds(1), std::chrono::milliseconds(20));
  auto next = std::chrono::steady_clock::now();
  std::size_t chunk = 0;
  bool finished = false;
  // A scale that answers only when asked: one frame per request read.
  const bool answering =
      o.format && !o.format->request.empty() && chunks.empty() && o.device.empty();
  // `pending` keeps bytes that may begin a request, and `owed` counts requests read but not yet
  // answered. Answering needs a format with a request and no replay; a device is opened
  // write-only, so it never answers.
  std::string pending;
  long long owed = 0;
  // `sent` counts lines written; with a count, the loop ends after that many.
  for (long long sent = 0; !stopRequested() && (o.count == 0 || sent < o.count); ++sent) {
    // Blocks until a request is owed. On the pseudo-terminal, requests read while the reader is at
    // another speed are dropped. Over TCP, the received bytes are checked every 20 ms.
    while (answering && owed == 0 && !stopRequested()) {
      if (!o.tcp) {
        owed += requestsRead(out, o.format->request, pending);
        if (!atScaleSpeed(o, out)) owed = 0;  // the scale heard no request
        continue;
      }
      pending += server.received();
      owed += takeRequests(o.format->request, pending);
      if (owed == 0) pause(std::chrono::milliseconds(20));
    }
    if (stopRequested()) break;
    // One frame per request: several requests read together are answered back to back without
    // waiting again.
    if (answering) --owed;
    std::string bytes;
    if (o.garbage) bytes += garbage(random);
    // Before the 10th, the 20th and every tenth line after that.
    if (o.overlong && sent % 10 == 9) bytes += overlongLine(o);
    if (!chunks.empty()) {
      // At the end of the replay, the program stops without --loop; with it, the first chunk comes
      // next.
      if (chunk == chunks.size()) {
        if (!o.loop) break;
        chunk = 0;
      }
      bytes += chunks[chunk++];
    } else {
      bytes += frame(o, weights.next());
    }
    // Misreading covers the whole output, garbage and overlong line included.
    if (!atScaleSpeed(o, out)) bytes = misread(bytes, random);
    if (o.split) {
      // About a third of the bytes go in each piece: 10 bytes are sent as 3, 3, 3 and 1.
      const std::size_t piece = std::max<std::size_t>(1, bytes.size() / 3);
      for (std::size_t at = 0; at < bytes.size() && !stopRequested(); at += piece) {
        if (at > 0) pause(piecePause);
        emit(std::string_view(bytes).substr(at, piece));
      }
    } else {
      emit(bytes);
    }
    // No sleep follows the last line.
    if (o.count != 0 && sent + 1 == o.count) break;
    // An answering scale is paced by requests, not by the interval.
    if (answering) continue;
    // Deadlines advance from the start time, so a slow write is made up for by a shorter sleep.
    next += interval;
    sleepUntil(next);
  }
  // An interrupt skips the wait for the reader below.
  finished = !stopRequested();

  // Closing the pseudo-terminal hangs up its reader and discards what it has
  // not read yet; give the reader time to take the last lines. The kernel
  // counts bytes as waiting only once it has moved them into the line
  // discipline, so "nothing waits" must hold twice, a moment apart.
  if (finished && terminal >= 0) {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    int quiet = 0;
    while (!stopRequested() && quiet < 2 && std::chrono::steady_clock::now() < deadline) {
      pause(std::chrono::milliseconds(50));
      int waiting = 0;
      // A failing ioctl ends the wait at once.
      if (::ioctl(terminal, FIONREAD, &waiting) != 0) break;
      quiet = waiting == 0 ? quiet + 1 : 0;
    }
  }

  if (!o.link.empty()) {
    // The buffer is two bytes longer than the path, so a longer target reads as longer and fails
    // the comparison instead of matching a truncated prefix. The link is removed only while it
    // still points at this line.
    std::vector<char> target(path.size() + 2);
    const ssize_t n = ::readlink(o.link.c_str(), target.data(), target.size());
    if (n >= 0 && std::string_view(target.data(), static_cast<std::size_t>(n)) == path)
      ::unlink(o.link.c_str());
  }
  if (terminal >= 0) ::close(terminal);
  if (out >= 0) ::close(out);
  return 0;
}

}  // namespace

// Interrupt watching starts before anything else so that every loop can see it. SIGPIPE is ignored
// so that writing to a peer that has gone returns an error instead of ending the program.
int main(int argc, char** argv) {
  quorvel::watchInterrupt();
  ::signal(SIGPIPE, SIG_IGN);

  Options o;
  if (const auto code = parse(argc, argv, o)) return *code;
  return run(o);
}
