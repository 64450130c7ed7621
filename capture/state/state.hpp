#pragma once
// The capture state record: everything the capture procedure works on. Exactly
// one instance lives from the procedure's start to its return; every routine
// works on it by reference, and the window keeps references to nine of its
// fields, so it is neither copied nor moved.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>

#include "decimal.hpp"
#include "text.hpp"

namespace quorvel {

class WindowRuntime;
struct LineFormat;

// Why the last frame gave no weight of its own: its length, its check byte, or
// a weight field that is no number.
enum class FrameFault : std::uint8_t { None, Length, CheckByte, NotANumber };

// What the last frame said of the scale; empty where its format cannot tell.
struct ScaleStatus {
  std::optional<bool> stable, negative, overload, net;
  FrameFault fault = FrameFault::None;
};

// The frame being read, across ticks: whether its start byte has come (always
// so for a format without one), whether its check byte is due, the sum its
// check byte must complete, and whether the last complete frame's check byte
// was right.
struct FrameProgress {
  bool open = true;
  bool checkDue = false;
  std::uint8_t sum = 0;
  bool lastChecked = true;
};

// The capacity of the record's line fields, STRLEITURA and V_BUFFER: a frame's
// text holds at most Text::maxLengthFor(kLineCapacity) bytes.
inline constexpr std::size_t kLineCapacity = 255;

struct CaptureState {
  CaptureState() = default;
  CaptureState(const CaptureState&) = delete;
  CaptureState& operator=(const CaptureState&) = delete;

  // Divides the raw number of every format whose decimals come from the divisor
  // ("Precision", ENQ-STX, a [Marca.NAME] with Decimais=divisor).
  std::int32_t V_DIVISOR = 10;
  std::uint32_t V_TAM = 0;         // name length after the query, then the line length
  Text V_NOME_CPD{51};             // computer name; names the hand-off section
  Decimal V_PESO;                  // current weight
  Text STRLEITURA{kLineCapacity};  // line being assembled
  Text V_BUFFER{kLineCapacity};    // last complete line
  std::int16_t RETCODE = 0;        // last read result
  std::uint8_t RETCHR = 0;         // its low byte
  std::uint8_t COMPORT = 0;        // zero-based port index, V_PORTA - 1
  std::int32_t WHANDLE = 0;        // window handle the port was claimed with
  std::int32_t V_ERRO = 0;         // failure status; non-zero stops the port opening
  std::uint8_t FLAG_ABERTA = 0;    // 1 while the port is claimed and initialised
  Text V_PASTA{255};               // hand-off folder
  Text V_BALANCA{30};              // scale brand
  std::uint8_t V_PORTA = 0;        // COM port number, 0 for none
  std::int32_t V_VELOCIDADE = 0;   // line speed in bits per second
  std::int32_t WINDOWOPENED = 0;
  std::int32_t WINDOWINITIALIZED = 0;
  WindowRuntime* QUICKWINDOW = nullptr;  // the main window; owned by the procedure

  // The format that a section [Marca.NAME] of quorvel.ini defines for V_BALANCA,
  // read when the port opens; null when the brand is a built-in one.
  std::shared_ptr<const LineFormat> FORMATO;
  FrameProgress QUADRO;
  ScaleStatus V_STATUS;
};

}  // namespace quorvel
