#pragma once
// quorvel-scan --bruto: the bytes of a port as they arrive, for a technician to
// see a frame no format reads yet, and --gravar: the same bytes kept in a file
// that quorvel-sim --replay sends again (the bytes as they came; the
// simulator sends one piece up to each CR per interval, and the interval the
// scale kept is printed with the command that replays it).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "platform/serial_library.hpp"
#include "platform/serial_ports.hpp"
#include "scale/line_format.hpp"

namespace quorvel::scan {

struct RawOptions {
  std::optional<std::int32_t> speed;
  std::optional<LineSettings> line;  // data bits, parity, stop bits
  std::string brand;                 // as given
  std::optional<LineFormat> format;  // whose frame ends are marked
  int seconds = 0;                   // 0: until interrupted()
  std::string record;                // the file for --gravar
};

// "8N1", "7E1", "7O2": data bits 5 to 8, parity N, E or O, stop bits 1 or 2.
std::optional<LineSettings> parseLine(std::string_view text);

// Rows of at most 16 bytes: the time in seconds, the bytes in hex, the same
// bytes as text ('.' for a byte that is not printable); a row ends after a
// frame's end byte, which is marked "<fim>". Example, 0.5 s after the start:
//      0.500  30 31 32 2E 35 30 0D          |012.50.|  <fim>
std::string rawRows(std::string_view bytes, double seconds,
                    const std::function<bool(unsigned char)>& endsFrame);

// The average time between frame ends in ms, as --interval of quorvel-sim;
// 200 when fewer than two frames ended.
long replayInterval(const std::vector<double>& frameEnds);

// What showRaw returns when the port could not be claimed (nothing was changed).
inline constexpr int kRawNotClaimed = 3;

// Claims `port`, sets it up (speed, line), prints the rows of what arrives
// until `seconds` pass or interrupted(), records them when asked, and releases
// the port. 0, 1 when the record file cannot be written, kRawNotClaimed.
int showRaw(SerialLibrary& serial, std::int32_t port, const std::string& name, bool network,
            const RawOptions& options, const std::function<void(std::string_view)>& out);

}  // namespace quorvel::scan
