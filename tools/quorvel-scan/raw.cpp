/*
 * Prints the bytes that arrive at a port as timed rows of hex and text, and can record them raw to
 * a file. showRaw claims the port and sets it up, then every 50 ms drains up to 64 KiB. It stamps
 * each frame end byte with the tick's time, writes the chunk to the record file and prints it
 * through rawRows, which cuts the rows that row() formats. The frame end times then give
 * replayInterval its input for the replay command that is printed at the end. After a successful
 * claim, the port is released on every return path.
 */
#include "tools/quorvel-scan/raw.hpp"

#include <chrono>
#include <cstdio>
#include <fstream>
#include <thread>
#include <vector>

#include "tools/console/console.hpp"

namespace quorvel::scan {
namespace {

constexpr std::size_t kRow = 16;
constexpr std::size_t kMostPerTick = 64 * 1024;
constexpr std::chrono::milliseconds kTick{50};

// Pads the hex column to 48 characters, three for each of 16 bytes, so the text column lines up on
// short rows. The time is right-aligned in nine places, with milliseconds.
std::string row(std::string_view bytes, double seconds, bool ended) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  char time[32];
  std::snprintf(time, sizeof time, "%9.3f  ", seconds);
  std::string hex, text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    hex += kDigits[b >> 4];
    hex += kDigits[b & 15];
    hex += ' ';
    // Only printable ASCII shows as itself. Control bytes and bytes above 126 show as '.'.
    text += b >= 32 && b <= 126 ? c : '.';
  }
  hex.resize(kRow * 3, ' ');
  return time + hex + "|" + text + "|" + (ended ? "  <fim>" : "") + "\n";
}

}  // namespace

std::optional<LineSettings> parseLine(std::string_view t) {
  // Example: "7E1" gives dataBits 7, parity 2 and stopBits 1. "9N1", "8X1" and "8N" give nothing.
  if (t.size() != 3 || t[0] < '5' || t[0] > '8' || (t[2] != '1' && t[2] != '2'))
    return std::nullopt;
  LineSettings l;
  l.dataBits = t[0] - '0';
  l.stopBits = t[2] - '0';
  switch (t[1]) {
    case 'N':
    case 'n':
      l.parity = 0;
      break;
    case 'O':
    case 'o':
      l.parity = 1;
      break;
    case 'E':
    case 'e':
      l.parity = 2;
      break;
    default:
      return std::nullopt;
  }
  return l;
}

std::string rawRows(std::string_view bytes, double seconds,
                    const std::function<bool(unsigned char)>& endsFrame) {
  std::string rows;
  std::size_t begin = 0;
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    const bool ended = endsFrame(static_cast<unsigned char>(bytes[i]));
    // A row closes at a frame end byte or when it reaches 16 bytes. For example, 20 bytes with no
    // end byte make rows of 16 and 4, and the line after the loop prints the remainder.
    if (ended || i + 1 - begin == kRow) {
      rows += row(bytes.substr(begin, i + 1 - begin), seconds, ended);
      begin = i + 1;
    }
  }
  if (begin < bytes.size()) rows += row(bytes.substr(begin), seconds, false);
  return rows;
}

long replayInterval(const std::vector<double>& frameEnds) {
  if (frameEnds.size() < 2) return 200;
  // Example: ends at 1.0, 1.2 and 1.4 s give (1.4 - 1.0) / 2 = 0.2 s, so 200 ms. Every end in a
  // chunk carries that tick's time, so several ends in one tick pull the average down. The result
  // is never below 1.
  const double average = (frameEnds.back() - frameEnds.front()) / double(frameEnds.size() - 1);
  return std::max(1L, static_cast<long>(average * 1000 + 0.5));
}

int showRaw(SerialLibrary& serial, std::int32_t port, const std::string& name, bool network,
            const RawOptions& o, const std::function<void(std::string_view)>& out) {
  // Line settings come from --line first, then from the chosen format, then default to 8N1. The
  // speed defaults to 9600 whatever the source.
  LineSettings line = o.line.value_or(
      o.format ? LineSettings{0, o.format->parity, o.format->dataBits, o.format->stopBits}
               : LineSettings{0, 0, 8, 1});
  line.speed = o.speed.value_or(9600);
  if (const std::int32_t e = resultCode(serial.Func012(port, 0))) {
    // A network port that refused is held for its next attempt, so it is let go here.
    if (serial.keepsTrying(port)) serial.Func084(port, 0);
    out(name + " não abre (erro " + std::to_string(e) + ").\n");
    return kRawNotClaimed;
  }
  // A network port has no line settings to set.
  if (!network) {
    if (const std::int32_t e = resultCode(
            serial.Func001(port, line.speed, line.parity, line.dataBits, line.stopBits))) {
      serial.Func084(port, 0);
      out(name + " não aceita " + std::to_string(line.speed) + " bit/s com estes bits (erro " +
          std::to_string(e) + ").\n");
      return 1;
    }
  }
  std::ofstream record;
  if (!o.record.empty()) {
    record.open(o.record, std::ios::binary | std::ios::trunc);
    if (!record) {
      serial.Func084(port, 0);
      out("Não foi possível gravar em " + o.record + ".\n");
      return 1;
    }
  }
  const auto endsFrame = [&](unsigned char b) {
    if (o.format) return b == static_cast<unsigned char>(o.format->end);
    return b == '\r' || b == '\n' || b == 0x03;
  };
  // The parity value indexes "NOE", so 0, 1 and 2 print as N, O and E.
  out("Bytes de " + name +
      (network ? std::string()
               : " a " + std::to_string(line.speed) + " bit/s, " + std::to_string(line.dataBits) +
                     "NOE"[line.parity] + std::to_string(line.stopBits)) +
      (o.format ? ", fim de quadro de " + o.format->name : std::string()) +
      (o.seconds > 0 ? ", por " + std::to_string(o.seconds) + " s" : ", até Ctrl+C") + ":\n");
  out("    tempo  hexadecimal                                      |texto|\n");
  const auto start = std::chrono::steady_clock::now();
  std::size_t total = 0;
  std::vector<double> frameEnds;
  for (;;) {
    const double seconds =
        std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    // The time is taken once before reading, so every byte of a tick carries the same stamp. A
    // --seconds limit is checked once per tick.
    if (interrupted() || (o.seconds > 0 && seconds >= o.seconds)) break;
    std::string chunk;
    // At most 64 KiB is read per tick, so a fast stream cannot keep one tick reading forever. The
    // rest waits for the next tick.
    if (resultCode(serial.Func062(port)) != 0)
      for (std::int32_t b; chunk.size() < kMostPerTick && (b = serial.Func041(port)) >= 0;)
        chunk += static_cast<char>(b);
    if (!chunk.empty()) {
      total += chunk.size();
      for (const char c : chunk)
        if (endsFrame(static_cast<unsigned char>(c))) frameEnds.push_back(seconds);
      if (record) {
        record.write(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        // Flushing each chunk keeps everything received so far in the file, even if the program is
        // stopped before close.
        record.flush();
      }
      out(rawRows(chunk, seconds, endsFrame));
    }
    std::this_thread::sleep_for(kTick);
  }
  serial.Func084(port, 0);
  out(std::to_string(total) + " bytes, " + std::to_string(frameEnds.size()) + " fins de quadro.\n");
  if (record) {
    record.close();
    out("Gravados em " + o.record + ". Para reproduzir a balança:\n  quorvel-sim --replay " +
        o.record + " --interval " + std::to_string(replayInterval(frameEnds)) + " --loop\n");
    // A write that failed at any point leaves the stream failed, so the command is still printed
    // and 1 is returned.
    if (!record) return 1;
  }
  return 0;
}

}  // namespace quorvel::scan
