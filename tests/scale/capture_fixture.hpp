#pragma once
// The capture step on an open port: a scripted serial line, a recording
// window, and a hand-off folder of its own.
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>

#include "scale/capture_step.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::test {

constexpr std::uint32_t kNameLength = 11;  // what the computer-name query left in V_TAM

struct CaptureFixture {
  TempDir dir;
  CaptureState s;
  ScriptedSerial serial;
  RecordingWindow window;

  explicit CaptureFixture(const char* brand, std::int32_t divisor = 10) {
    s.FLAG_ABERTA = 1;
    s.COMPORT = 2;
    s.V_BALANCA = brand;
    s.V_DIVISOR = divisor;
    s.V_NOME_CPD = "WS1";
    s.V_TAM = kNameLength;
    s.V_PASTA = dir.path().string();
  }
  void run(std::string_view bytes = {}) {
    serial.feed(bytes);
    CAPTURA_PESO(s, serial, window, quorvel::test::withHandOff(window));
  }
  std::filesystem::path handOff() const { return dir / "quorvel.txt"; }
  std::string handOffBytes() const { return readFile(handOff()); }
  // The hand-off file's bytes; empty while there is none.
  std::string handOffIfAny() const {
    return std::filesystem::exists(handOff()) ? handOffBytes() : std::string();
  }
};

}  // namespace quorvel::test
