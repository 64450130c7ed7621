// One capture run whose positive weight has not changed, against one read of the
// same hand-off file: the run must not rewrite the file and should cost little
// more than that read. And one run against a backlog of lines that a flooding
// scale left waiting: its cost must grow with the bytes alone, with one
// redisplay and one hand-off write whatever the number of lines. Both again
// for every line format: a format's run must cost at most 1.2 times a "TOL"
// run, and a backlog of frames stays bounded per run in every format.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <stdexcept>
#include <string_view>

#include "profile/ini.hpp"
#include "scale/capture_step.hpp"
#include "scale/line_format.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/quorvel-sim/line_format.hpp"

namespace quorvel {
namespace {

class NullWindow : public test::RecordingWindow {
 public:
  using RecordingWindow::display;
  void display() override { ++displays; }
};

// A serial library with `backlog` waiting again at the start of every run.
class Backlog : public SerialLibrary {
 public:
  // Frames of `format` (weights 1, 2, 3...) up to `bytes`.
  Backlog(std::size_t bytes, const LineFormat& format) {
    sim::Play play;
    for (int weight = 1;; ++weight) {
      play.weight = Decimal::fromThousandths(std::int64_t{weight % 1000} * 1000);
      const std::string frame = sim::frameFor(format, play);
      if (bytes_.size() + frame.size() > bytes) break;
      bytes_ += frame;
    }
  }
  explicit Backlog(std::size_t bytes) {
    int weight = 0;
    while (bytes_.size() + 7 <= bytes) {
      char line[8];
      std::snprintf(line, sizeof line, "%06d\r", ++weight % 1'000'000);
      bytes_ += line;
    }
  }
  std::int32_t Func012(std::int32_t, std::int32_t) override { return 0; }
  std::int32_t Func001(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       std::int32_t) override {
    return 0;
  }
  std::int32_t Func084(std::int32_t, std::int32_t) override { return 0; }
  std::int32_t Func062(std::int32_t) override {
    at_ = 0;
    return static_cast<std::int32_t>(bytes_.size());
  }
  std::int32_t send(std::int32_t, std::string_view) override { return 0; }
  std::int32_t Func041(std::int32_t) override {
    if (at_ == bytes_.size()) return -1;
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  std::size_t size() const { return bytes_.size(); }
  std::string_view lastLine() const {
    return std::string_view(bytes_).substr(bytes_.size() - 7, 6);
  }

 private:
  std::string bytes_;
  std::size_t at_ = 0;
};

// A shared hand-off file of `workstations` sections; ours (WS0000) holds 12.5.
struct HandOff {
  test::TempDir dir;
  std::string file;
  explicit HandOff(int workstations) {
    std::string bytes;
    for (int i = 0; i < workstations; ++i) {
      char name[16];
      std::snprintf(name, sizeof name, "WS%04d", i);
      bytes += "[Pesagem." + std::string(name) + "]\r\nAtivo=1\r\nPeso=12.5\r\n";
    }
    test::writeFile(dir / "quorvel.txt", bytes);
    file = (dir.path() / "quorvel.txt").string();
  }
};

std::filesystem::file_time_type modified(const std::string& file) {
  std::error_code ec;
  return std::filesystem::last_write_time(file, ec);
}

void BM_CaptureRunUnchangedWeight(benchmark::State& state) {
  HandOff h(static_cast<int>(state.range(0)));
  CaptureState s;
  s.FLAG_ABERTA = 1;
  s.V_BALANCA = "TOL";
  s.V_NOME_CPD = "WS0000";
  s.V_PASTA = h.dir.path().string();
  s.V_BUFFER = "012.50";
  test::ScriptedSerial serial;
  NullWindow window;
  const auto before = modified(h.file);
  const CaptureListeners channels = quorvel::test::withHandOff(window);
  for (auto _ : state) CAPTURA_PESO(s, serial, window, channels);
  if (modified(h.file) != before) state.SkipWithError("the hand-off file was rewritten");
}

void BM_CaptureRunBacklog(benchmark::State& state) {
  test::TempDir dir;
  CaptureState s;
  s.FLAG_ABERTA = 1;
  s.V_BALANCA = "TOL";
  s.V_NOME_CPD = "WS0000";
  s.V_PASTA = dir.path().string();
  Backlog serial(static_cast<std::size_t>(state.range(0)));
  NullWindow window;
  const CaptureListeners channels = quorvel::test::withHandOff(window);
  for (auto _ : state) CAPTURA_PESO(s, serial, window, channels);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(serial.size()));
  state.counters["redisplays/run"] =
      static_cast<double>(window.displays) / static_cast<double>(state.iterations());
  if (s.V_BUFFER.view() != serial.lastLine()) state.SkipWithError("the last line was not taken");
}

// The formats that a run is measured with: "TOL", a format of the same frame
// from the configuration, and the built-in protocols.
struct MeasuredFormat {
  std::shared_ptr<const LineFormat> configured;
  const char* brand;
};

MeasuredFormat measured(std::int64_t index) {
  if (index == 1) {
    const auto entry = [](std::string_view key) -> std::optional<std::string> {
      if (key == "Fim") return "CR";
      if (key == "Tamanho") return "6";
      if (key == "Peso") return "1-6";
      if (key == "VelocidadeInicial") return "2400";
      return std::nullopt;
    };
    FormatDefinition d = formatFromEntries("Configurada", entry);
    return {std::make_shared<const LineFormat>(std::move(*d.format)), "Configurada"};
  }
  const auto& rows = builtInFormats();
  return {nullptr, index == 0 ? "TOL" : rows[static_cast<std::size_t>(index) + 2].name.c_str()};
}

void BM_CaptureRunFormat(benchmark::State& state) {
  HandOff h(32);
  const MeasuredFormat m = measured(state.range(0));
  CaptureState s;
  s.FLAG_ABERTA = 1;
  s.V_BALANCA = m.brand;
  s.FORMATO = m.configured;
  s.V_DIVISOR = 100;
  s.V_NOME_CPD = "WS0000";
  s.V_PASTA = h.dir.path().string();
  const LineFormat* format = lineFormatOf(s);
  sim::Play play;
  play.weight = Decimal::fromThousandths(12'500);
  play.divisor = 100;
  // The frame's text, as the capture keeps it.
  std::string text;
  for (const char c : sim::frameFor(*format, play)) {
    if (c == format->end) break;  // the check byte after it is no part of the text
    if (c >= 32 && c <= 126) text += c;
  }
  s.V_BUFFER = text;
  test::ScriptedSerial serial;
  NullWindow window;
  const auto before = modified(h.file);
  const CaptureListeners channels = quorvel::test::withHandOff(window);
  for (auto _ : state) CAPTURA_PESO(s, serial, window, channels);
  state.SetLabel(format->name);
  if (s.V_PESO != Decimal::fromThousandths(12'500)) state.SkipWithError("the weight was not read");
  if (modified(h.file) != before) state.SkipWithError("the hand-off file was rewritten");
}

void BM_CaptureRunBacklogFormat(benchmark::State& state) {
  test::TempDir dir;
  const MeasuredFormat m = measured(state.range(0));
  CaptureState s;
  s.FLAG_ABERTA = 1;
  s.V_BALANCA = m.brand;
  s.FORMATO = m.configured;
  s.V_NOME_CPD = "WS0000";
  s.V_PASTA = dir.path().string();
  Backlog serial(std::size_t{1} << 20, *lineFormatOf(s));
  NullWindow window;
  const CaptureListeners channels = quorvel::test::withHandOff(window);
  for (auto _ : state) CAPTURA_PESO(s, serial, window, channels);
  state.SetLabel(lineFormatOf(s)->name);
  state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(serial.size()));
  state.counters["redisplays/run"] =
      static_cast<double>(window.displays) / static_cast<double>(state.iterations());
}

void BM_ReadOneValue(benchmark::State& state) {
  HandOff h(static_cast<int>(state.range(0)));
  for (auto _ : state) benchmark::DoNotOptimize(LER_INI("Pesagem.WS0000", "Peso", "0", h.file));
}

BENCHMARK(BM_CaptureRunUnchangedWeight)->Arg(1)->Arg(32)->Arg(1000);
BENCHMARK(BM_CaptureRunBacklog)->Arg(64 << 10)->Arg(1 << 20)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CaptureRunFormat)->DenseRange(0, 9);
BENCHMARK(BM_CaptureRunBacklogFormat)->DenseRange(0, 9)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ReadOneValue)->Arg(1)->Arg(32)->Arg(1000);

}  // namespace
}  // namespace quorvel
