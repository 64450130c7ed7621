#pragma once
// Finding what a scale speaks: which line format of the table (built-in rows and
// the sections [Marca.NAME] of quorvel.ini), at which speed and line settings.
//
// The scan claims one port of a SerialLibrary (the program's own layers, so a
// COM number, a [Portas] device and a tcp:// address are reached as the capture
// reaches them) and, for each speed in turn, for each line setting (parity,
// data bits, stop bits) that a format of the table uses, sets the line up,
// throws away what was waiting, sends the request bytes of the formats that
// ask at every tick, and listens. The bytes heard are read by each format of
// that line setting exactly as the capture step reads them (CAPTURA_PESO over
// the bytes), and the formats are ranked by the frames that held: complete,
// of the right length, with a right check byte and a weight that parses.
// A network port has no line: it is listened to once, by every format.
//
// Each listen is bounded in time (`listen`) and in work: at most `mostBytes`
// are kept and at most 64 KiB more read and dropped per tick, so a port that
// floods cannot hold the scan. The scan stops at the first clear answer
// (clear()) unless `everything` is set, and releases the port when done; the
// caller restores the settings it found (ports.hpp).
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/serial_library.hpp"
#include "platform/serial_ports.hpp"
#include "scale/line_format.hpp"

namespace quorvel::scan {

// The speeds tried, in this order: the common ones first.
inline const std::vector<std::int32_t> kSpeeds{9600, 4800, 2400, 19200, 1200, 38400};

// The formats the scan weighs, in the table's order: each built-in row (as a
// section [Marca.NAME] of the same name redefines it), then the formats that
// sections [Marca.NAME] of `configBytes` (quorvel.ini's content) add.
// `problems` gets the message of each section that cannot work, as the
// program gives it.
struct Formats {
  std::vector<LineFormat> rows;
  std::vector<std::string> problems;  // Windows-1252, as the program's messages
};
Formats scanFormats(std::string_view configBytes);

// How the bytes of one listen fit one format.
struct Fit {
  unsigned frames = 0;        // complete frames
  unsigned good = 0;          // of them, frames whose checks all held
  std::size_t explained = 0;  // bytes that good frames account for
  std::size_t heard = 0;      // bytes in all
  std::size_t span = 0;       // from the first frame's first byte to the last frame's end
  FrameReading reading;       // of the last good frame
  std::string text;           // its text
};
// Reads `bytes` as the capture step reads a port with `format` (divisor for the
// formats that divide).
Fit fitOf(const LineFormat& format, std::string_view bytes, std::int32_t divisor);

struct Candidate {
  LineFormat format;
  std::size_t order = 0;  // the row's place in the table
  LineSettings line;      // speed 0 for a network port
  Fit fit;
};

// Best first: by the share of the span of frames that good frames account for
// (the bytes before the first frame and after the last, where a listen began
// or ended within a frame, left out, so that listens compare), then by
// the number of good frames, then in the table's order (so that two formats
// with one frame shape, such as DIG and FIL, come in the table's order).
// Candidates without a good frame are left out.
std::vector<Candidate> ranked(std::vector<Candidate> all);

// A candidate that answers by itself: three good frames at least, nine in ten
// frames good, and nine in ten bytes of their span accounted for. The other
// line settings of the same speed are still heard, and the scan ends after
// that speed.
bool clear(const Candidate& c);

struct Options {
  std::vector<std::int32_t> speeds = kSpeeds;
  bool everything = false;
  bool network = false;  // the port is a tcp:// address: no speeds, no lines
  std::chrono::milliseconds listen{1500};
  std::chrono::milliseconds tick{100};
  std::size_t mostBytes = 16 * 1024;
  std::int32_t divisor = 10;
  std::function<bool()> stop;  // when set and true, the scan ends at the next tick
};

// One listen, for progress: before it (`bytes` 0, `done` false) and after.
struct Step {
  LineSettings line;
  bool done = false;
  std::size_t bytes = 0;
  std::int32_t setupError = 0;  // Func001's, when the line could not be set up
};

struct Result {
  std::int32_t claimError = 0;  // Func012's, when the port could not be claimed
  std::vector<Candidate> best;  // ranked
  std::size_t heard = 0;        // bytes heard in all listens
  std::string sample;           // the first bytes heard (up to 256), for showing
};

// Scans `port` of `serial` (claimed here and released before returning).
// `sleep` waits between ticks (the real clock in use; tests pass their own).
Result run(SerialLibrary& serial, std::int32_t port, const std::vector<LineFormat>& formats,
           const Options& options, const std::function<void(const Step&)>& progress,
           const std::function<void(std::chrono::milliseconds)>& sleep);

}  // namespace quorvel::scan
