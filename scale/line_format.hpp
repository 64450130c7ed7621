#pragma once
// The line formats: how a scale sets up its line, frames what it sends, and
// where the weight and its status stand in a frame. One table of data (the
// built-in rows of builtInFormats, and a row that a section [Marca.NAME] of
// quorvel.ini defines) that the port set-up, the capture step, the window's brand list and
// the simulator read.
//
// A frame is read byte by byte. With a start byte, bytes before it belong to no
// frame and a start byte begins the frame afresh. The end byte ends it, once the
// frame holds a byte other than a space (an end byte before that is ignored);
// a check byte, where the format has one, is the byte after the end byte. Only
// printable bytes (32 to 126) enter the frame's text, at most 254 of them; the
// check byte covers every byte from the start byte (or the first byte of the
// frame) to the end byte.
//
// Positions count from 0 in the frame's text. Example, "CONT-3S-CS" with
// 12.50 kg in motion and a tare of 0:
//   STX '$' '(' ' ' "001250" "000000" CR chk
// SWA '$' (0x24): bits 0-2 are 4, two decimals; SWB '(' (0x28): bit 3, in
// motion; chk makes the 7-bit sum of the whole frame 0. The text is the 15
// bytes between STX and CR.
#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <regex>
#include <string>
#include <string_view>
#include <vector>

#include "capture/state/state.hpp"

namespace quorvel {

inline constexpr char kStx = 0x02;
inline constexpr char kEtx = 0x03;
inline constexpr char kEnq = 0x05;

// Where a fact of the scale's status is read.
struct StatusMark {
  enum class Kind : std::uint8_t { None, Bit, Letter, Field };
  Kind kind = Kind::None;
  std::size_t position = 0;  // Bit, Letter
  std::uint8_t bit = 0;      // Bit: set means the fact holds
  char letter = 0;           // Letter: this letter at the position means it holds
  std::string field;         // Field: the weight field reads exactly this

  bool defined() const { return kind != Kind::None; }
};

enum class Decimals : std::uint8_t {
  Text,        // the weight text carries its own point or comma
  Fixed,       // `fixedDecimals` places, the text has digits only
  Divisor,     // the number divided by the configured divisor (V_DIVISOR)
  StatusCode,  // bits 0-2 of the byte at `decimalsByte`: 0 x100, 1 x10, 2 none, 3-7: 1-5 places
};

enum class CheckByte : std::uint8_t {
  None,
  Sum7,  // the two's complement of the sum of bits 0-6 of every byte before it
};

struct LineFormat {
  std::string name;
  // Line: speed of a set-up made first (0: none), then parity (0 none, 1 odd,
  // 2 even), data bits and stop bits, at the configured speed.
  std::int32_t firstSpeed = 0;
  std::int32_t parity = 0;
  std::int32_t dataBits = 8;
  std::int32_t stopBits = 1;
  // Framing.
  std::optional<char> start;
  char end = '\r';
  CheckByte check = CheckByte::None;
  std::size_t length = 0;  // the text's exact length; 0: any
  // The weight: `count` characters from `from`, or the first group of `pattern`.
  std::size_t from = 0;
  std::size_t count = 0;
  std::string pattern;
  std::shared_ptr<const std::regex> compiled;  // of `pattern`
  std::string model;  // for the simulator: the frame's text with "{peso}" for the weight
  // The place of the weight's sign, where the frame sends it apart from the
  // weight: '-' there makes the weight negative. Where the format has one,
  // `negative` is told: a '-' there or a weight below zero.
  std::optional<std::size_t> sign;
  Decimals decimals = Decimals::Text;
  int fixedDecimals = 0;
  std::size_t decimalsByte = 0;
  StatusMark stable, motion, negative, overload, net;
  std::string request;       // sent to the scale at every tick
  bool showsLength = false;  // V_TAM shows the length of every frame
};

// The four brands that the window's list offers, in its order.
inline constexpr std::array<std::string_view, 4> kListedBrands{"Precision", "DIG", "FIL", "TOL"};

// The list's entries as one text: "Precision|DIG|FIL|TOL".
inline constexpr auto kListedBrandEntries = [] {
  std::array<char, 64> text{};
  std::size_t at = 0;
  for (std::size_t i = 0; i < kListedBrands.size(); ++i) {
    if (i > 0) text[at++] = '|';
    for (const char c : kListedBrands[i]) text[at++] = c;
  }
  return text;
}();

// Every built-in row, the four brands first.
const std::vector<LineFormat>& builtInFormats();

// The built-in row named `name` (letter case exact, trailing spaces aside).
const LineFormat* builtInFormat(std::string_view name);

// What one frame says. A frame that fails a check, a weight field that reads as
// a status (e.g. "IIIII") and a weight over capacity give the weight 0.
struct FrameReading {
  Decimal weight;
  ScaleStatus status;
};

// Reads the complete frame `text`; `checkPassed` says whether its check byte,
// where the format has one, was right.
FrameReading readFrame(const LineFormat& format, std::string_view text, bool checkPassed,
                       std::int32_t divisor);

// The 7-bit sum (CheckByte::Sum7), a byte at a time: bits 0-6 of every byte
// added, kept in 7 bits. A frame is right when the sum of all its bytes, its
// check byte among them, is 0.
constexpr std::uint8_t addToSum7(std::uint8_t sum, std::uint8_t byte) {
  return static_cast<std::uint8_t>((sum + byte) & 0x7Fu);
}
constexpr bool sum7Completes(std::uint8_t sum, std::uint8_t checkByte) {
  return addToSum7(sum, checkByte) == 0;
}

// The check byte of `bytes` by the 7-bit sum: the one that completes it.
std::uint8_t checkByteOf(std::string_view bytes);

// A row from the entries of a section [Marca.NAME]: `entry(key)` gives the
// value of the key, or nothing when it is absent. Nothing at all when the
// section has none of the keys; otherwise the row, or in `problem` one message
// in Portuguese (Windows-1252) that names the section and the key.
struct FormatDefinition {
  std::optional<LineFormat> format;
  std::string problem;
  bool present = false;
};
FormatDefinition formatFromEntries(
    std::string_view name,
    const std::function<std::optional<std::string>(std::string_view)>& entry);

// formatFromEntries on the section [Marca.NAME] of quorvel.ini.
FormatDefinition configuredFormat(std::string_view name);

// "Marca." + name, the section that defines the format `name`.
std::string formatSection(std::string_view name);

}  // namespace quorvel
