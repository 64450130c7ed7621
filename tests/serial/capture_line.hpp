#pragma once
// The port control and the capture step over a serial library, as the
// procedure runs them, for the end-to-end serial tests of both systems.
#include <cstdint>
#include <filesystem>
#include <string>

#include "scale/capture_step.hpp"
#include "scale/port.hpp"
#include "tests/serial/line.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"

namespace quorvel::test {

// Makes `s` a capture of `brand` from COM`port` at 9600 bits per second that
// writes the hand-off file into `folder` for the computer BALANCA1.
inline void captureOf(CaptureState& s, std::uint8_t port, const std::string& brand,
                      const std::filesystem::path& folder) {
  s.V_PORTA = port;
  s.V_VELOCIDADE = 9600;
  s.V_BALANCA = brand;
  s.V_PASTA = folder.string();
  s.V_NOME_CPD = "BALANCA1";
}

// Runs the capture step until `count` lines have come or 10 s passed; true
// when they came.
inline bool captureLines(CaptureState& s, SerialLibrary& serial, RecordingWindow& window,
                         unsigned count) {
  unsigned lines = 0;
  return eventually([&] {
    lines += CAPTURA_PESO(s, serial, window, quorvel::test::withHandOff(window));
    return lines >= count;
  });
}

}  // namespace quorvel::test
