// quorvel-scan on Linux: every format of the table played by the simulator on
// a real pseudo-terminal as a line of one speed (anything else arrives as bytes
// of no frame), frames written by the test for a [Marca.NAME] of its own,
// network scales on loopback, a silent, a flooding and a held port, the
// settings put back, and --bruto/--gravar replayed through the simulator into
// the capture.
#include "tools/quorvel-scan/scan.hpp"

#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "platform/port_router.hpp"
#include "platform/serial_port.hpp"
#include "platform/tcp_source.hpp"
#include "scale/capture_step.hpp"
#include "scale/port.hpp"
#include "tests/serial/loopback_server.hpp"
#include "tests/serial/pty.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/simulator.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/quorvel-scan/ports.hpp"
#include "tools/quorvel-scan/raw.hpp"
#include "tools/quorvel-sim/line_format.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program's layers with port 0 on `value` (a device or tcp://).
std::unique_ptr<SerialLibrary> libraryOn(const std::string& value) {
  const auto values = [value](std::int32_t port) { return port == 0 ? value : std::string(); };
  return std::make_unique<PortRouter>(values, scan::serialLayer(values),
                                      std::make_unique<TcpSource>(values));
}

scan::Options quick(std::int32_t divisor = 10) {
  scan::Options o;
  o.listen = 700ms;
  o.tick = 50ms;
  o.divisor = divisor;
  return o;
}

scan::Result scanOf(SerialLibrary& serial, const std::vector<LineFormat>& formats,
                    const scan::Options& options) {
  return scan::run(
      serial, 0, formats, options, [](const scan::Step&) {},
      [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
}

std::vector<std::string> namesOf(const scan::Result& r, std::size_t most) {
  std::vector<std::string> names;
  for (std::size_t i = 0; i < r.best.size() && i < most; ++i)
    names.push_back(r.best[i].format.name);
  return names;
}

// Writes what the line takes now, so that a writer never waits for a reader.
void writeSome(int fd, const std::string& bytes) {
  if (::write(fd, bytes.data(), bytes.size()) < 0) std::this_thread::sleep_for(1ms);
}

speed_t speedOf(int fd) {
  termios t{};
  ::tcgetattr(fd, &t);
  return ::cfgetispeed(&t);
}

// A scale of the test's own: writes `frame` to the pty every `period` until it
// goes out of scope, whatever speed the line is set to.
class RepeatingScale {
 public:
  RepeatingScale(Pty& pty, std::string frame, std::chrono::milliseconds period)
      : writer_([this, &pty, frame = std::move(frame), period] {
          while (!done_) {
            pty.write(frame);
            std::this_thread::sleep_for(period);
          }
        }) {}
  ~RepeatingScale() {
    done_ = true;
    writer_.join();
  }
  RepeatingScale(const RepeatingScale&) = delete;
  RepeatingScale& operator=(const RepeatingScale&) = delete;

 private:
  std::atomic<bool> done_{false};
  std::thread writer_;
};

struct Row {
  const char* format;
  std::int32_t speed;
  std::vector<std::string> extra;  // more simulator options
  const char* weight;
  std::vector<std::string> first;  // the names the scan must give first, in order
  std::int32_t divisor = 10;
};

// Every built-in row at a speed other than 9600, with the line settings of its
// row; DIG and FIL share one frame, so both are offered, in the table's order.
TEST(Scan, NamesEveryFormatOfTheTableAndItsSpeed) {
  const std::vector<Row> rows{
      {"Precision", 2400, {"--weight", "123.4"}, "123.4", {"Precision"}},
      {"DIG", 4800, {"--weight", "12.5"}, "12.5", {"DIG", "FIL"}},
      {"FIL", 19200, {"--weight", "0.25"}, "0.25", {"DIG", "FIL"}},
      {"TOL", 1200, {"--weight", "12.5"}, "12.5", {"TOL"}},
      {"CONT-3S", 4800, {"--weight", "-3.25", "--status", "net"}, "-3.25", {"CONT-3S"}},
      {"CONT-3S-CS", 2400, {"--weight", "7.5"}, "7.5", {"CONT-3S-CS", "CONT-3S"}},
      {"CONT-3S-ST", 19200, {"--weight", "1500"}, "1500", {"CONT-3S-ST"}},
      {"CONT-3S-ST-CS", 1200, {"--weight", "2.5"}, "2.5", {"CONT-3S-ST-CS", "CONT-3S-ST"}},
      {"ENQ-STX", 2400, {"--weight", "12.5", "--divisor", "100"}, "12.5", {"ENQ-STX"}, 100},
      {"CONT-EI", 4800, {"--weight", "12.5"}, "12.5", {"CONT-EI"}},
      {"CONT-EI-CR", 38400, {"--weight", "12.5"}, "12.5", {"CONT-EI-CR"}},
      {"TEXTO", 19200, {"--weight", "12.5"}, "12.5", {"TEXTO"}},
  };
  const std::vector<LineFormat>& formats = builtInFormats();
  std::vector<std::unique_ptr<Simulator>> sims;
  for (const Row& row : rows) {
    std::vector<std::string> args{"--brand", row.format, "--interval",
                                  "50",      "--baud",   std::to_string(row.speed)};
    args.insert(args.end(), row.extra.begin(), row.extra.end());
    sims.push_back(std::make_unique<Simulator>(args));
  }
  std::vector<scan::Result> results(rows.size());
  std::vector<std::thread> scans;
  for (std::size_t i = 0; i < rows.size(); ++i)
    scans.emplace_back([&, i] {
      const auto serial = libraryOn(sims[i]->path());
      results[i] = scanOf(*serial, formats, quick(rows[i].divisor));
    });
  for (std::thread& t : scans) t.join();

  for (std::size_t i = 0; i < rows.size(); ++i) {
    const Row& row = rows[i];
    const scan::Result& r = results[i];
    SCOPED_TRACE(row.format);
    ASSERT_EQ(r.claimError, 0);
    ASSERT_GE(r.best.size(), row.first.size());
    EXPECT_EQ(namesOf(r, row.first.size()), row.first);
    const scan::Candidate& best = r.best.front();
    EXPECT_EQ(best.line.speed, row.speed);
    const LineFormat* f = builtInFormat(row.format);
    EXPECT_EQ(best.line, (LineSettings{row.speed, f->parity, f->dataBits, f->stopBits}));
    EXPECT_EQ(best.fit.reading.weight, Decimal::parse(row.weight));
    EXPECT_TRUE(scan::clear(best));
  }
  // The status travels with the weight.
  EXPECT_EQ(results[4].best.front().fit.reading.status.net, true);
  EXPECT_EQ(results[4].best.front().fit.reading.status.negative, true);
}

// Frames written here for every row, a listen that began within a frame: the
// ranking alone, over every format whatever its line settings, puts the row
// first (DIG and FIL, one frame shape, in the table's order).
TEST(Scan, RanksFramesWrittenHereForEveryRowFirst) {
  const std::vector<LineFormat>& formats = builtInFormats();
  for (std::size_t row = 0; row < formats.size(); ++row) {
    const LineFormat& f = formats[row];
    SCOPED_TRACE(f.name);
    sim::Play play;
    play.weight = Decimal::parse("12.5");
    const std::string frame = sim::frameFor(f, play);
    std::string heard = frame.substr(frame.size() / 2);
    for (int n = 0; n < 10; ++n) heard += frame;
    std::vector<scan::Candidate> all;
    for (std::size_t i = 0; i < formats.size(); ++i)
      all.push_back(
          scan::Candidate{formats[i], i, LineSettings{}, scan::fitOf(formats[i], heard, 10)});
    const std::vector<scan::Candidate> best = scan::ranked(all);
    ASSERT_FALSE(best.empty());
    const std::string expected = f.name == "FIL" ? "DIG" : f.name;
    EXPECT_EQ(best.front().format.name, expected);
    EXPECT_EQ(best.front().fit.reading.weight, Decimal::parse("12.5"));
    EXPECT_TRUE(scan::clear(best.front()));
    if (f.name == "DIG" || f.name == "FIL") {
      ASSERT_GE(best.size(), 2u);
      EXPECT_EQ(best[1].format.name, "FIL");
    }
  }
}

// A format of the file's own, read from frames that the test writes itself;
// a section that cannot work is named as the program names it and left out.
TEST(Scan, ReadsAFormatOfTheFileFromFramesWrittenHere) {
  const std::string config =
      "[Configura\xE7\xE3o]\r\nBalan\xE7"
      "a=BALX\r\n"
      "[Marca.BALX]\r\nInicio=SOH\r\nFim=CR\r\nTamanho=9\r\nPeso=3-9\r\nDecimais=2\r\n"
      "Estavel=1:S\r\nMovimento=1:M\r\n"
      "[marca.ruim]\r\nFim=CR\r\nTamanho=4\r\nPeso=3-8\r\n";
  const scan::Formats formats = scan::scanFormats(config);
  ASSERT_EQ(formats.problems.size(), 1u);
  EXPECT_THAT(formats.problems.front(), ::testing::HasSubstr("[Marca.ruim], chave Peso"));
  ASSERT_EQ(formats.rows.back().name, "BALX");
  EXPECT_EQ(formats.rows.size(), builtInFormats().size() + 1);

  Pty pty;
  scan::Result r;
  {
    const RepeatingScale scale(pty, "\x01S 0001250\r", 40ms);
    const auto serial = libraryOn(pty.path());
    scan::Options o = quick();
    o.speeds = {9600};
    r = scanOf(*serial, formats.rows, o);
  }
  ASSERT_FALSE(r.best.empty());
  EXPECT_EQ(r.best.front().format.name, "BALX");
  EXPECT_EQ(r.best.front().fit.reading.weight, Decimal::parse("12.5"));
  EXPECT_EQ(r.best.front().fit.reading.status.stable, true);
}

// Frames of no format, a silent port and a flood: no candidate, and the work
// of each listen is bounded.
TEST(Scan, SaysSoWhenNothingFitsOrNothingComes) {
  const std::vector<LineFormat>& formats = builtInFormats();
  scan::Options o = quick();
  o.speeds = {9600, 4800};
  o.listen = 300ms;
  {
    Pty silent;
    const auto serial = libraryOn(silent.path());
    const scan::Result r = scanOf(*serial, formats, o);
    EXPECT_EQ(r.claimError, 0);
    EXPECT_EQ(r.heard, 0u);
    EXPECT_TRUE(r.best.empty());
  }
  {
    Pty flooding;
    std::atomic<bool> done{false};
    ::fcntl(flooding.master(), F_SETFL, ::fcntl(flooding.master(), F_GETFL) | O_NONBLOCK);
    std::thread flood([&] {
      const std::string bytes(4096, 'A');
      while (!done) writeSome(flooding.master(), bytes);
    });
    const auto serial = libraryOn(flooding.path());
    o.everything = true;
    const scan::Result r = scanOf(*serial, formats, o);
    done = true;
    flood.join();
    EXPECT_TRUE(r.best.empty());
    EXPECT_GT(r.heard, 0u);
    // Six listens (two speeds, three line settings), each keeping at most mostBytes.
    EXPECT_LE(r.heard, 6 * o.mostBytes);
    EXPECT_EQ(r.sample.substr(0, 4), "AAAA");
  }
}

// The port is left as it was found: the settings it had come back after the
// scan, and a port that another program holds is reported and not touched.
TEST(Scan, LeavesThePortAsItFoundItAndLeavesAHeldPortAlone) {
  Pty pty;
  const int terminal = ::open(pty.path().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  ASSERT_GE(terminal, 0);
  termios before{};
  ASSERT_EQ(::tcgetattr(terminal, &before), 0);
  ::cfsetspeed(&before, B1200);
  before.c_lflag |= ICANON;
  ASSERT_EQ(::tcsetattr(terminal, TCSANOW, &before), 0);
  ASSERT_EQ(::tcgetattr(terminal, &before), 0);

  scan::Options o = quick();
  o.speeds = {4800};
  o.listen = 200ms;
  auto kept = scan::keepSettings(pty.path());
  ASSERT_NE(kept, nullptr);
  {
    const auto serial = libraryOn(pty.path());
    EXPECT_EQ(scanOf(*serial, builtInFormats(), o).claimError, 0);
  }
  EXPECT_EQ(speedOf(terminal), B4800);  // what the scan left, until put back
  kept->restore();
  termios after{};
  ASSERT_EQ(::tcgetattr(terminal, &after), 0);
  EXPECT_EQ(::cfgetispeed(&after), B1200);
  EXPECT_EQ(after.c_lflag, before.c_lflag);
  EXPECT_EQ(after.c_cflag, before.c_cflag);

  // Another program holds the port: the claim fails and nothing is set.
  TermiosSerial holder([&](int) { return pty.path(); });
  ASSERT_EQ(holder.Func012(0, 1), 0);
  ASSERT_EQ(holder.Func001(0, 2400, 0, 8, 1), 0);
  {
    const auto serial = libraryOn(pty.path());
    const scan::Result r = scanOf(*serial, builtInFormats(), o);
    EXPECT_EQ(r.claimError, EBUSY);
    EXPECT_EQ(r.heard, 0u);
  }
  EXPECT_EQ(speedOf(terminal), B2400);
  holder.Func084(0, 1);
  ::close(terminal);
}

// A network scale: listened to once, read by every format; one that accepts
// and stays silent; one that refuses, which the scan does not go on trying.
TEST(Scan, FindsANetworkScaleAndTellsSilenceFromRefusal) {
  const std::vector<LineFormat>& formats = builtInFormats();
  scan::Options o = quick();
  o.network = true;
  {
    Simulator sim({"--brand", "CONT-EI-CR", "--weight", "12.5", "--interval", "50", "--tcp", "0"});
    const auto serial = libraryOn(sim.path());
    const scan::Result r = scanOf(*serial, formats, o);
    ASSERT_FALSE(r.best.empty());
    EXPECT_EQ(r.best.front().format.name, "CONT-EI-CR");
    EXPECT_EQ(r.best.front().line.speed, 0);
    EXPECT_EQ(r.best.front().fit.reading.weight, Decimal::parse("12.5"));
  }
  {
    Simulator sim({"--brand", "ENQ-STX", "--weight", "12.5", "--divisor", "100", "--tcp", "0"});
    const auto serial = libraryOn(sim.path());
    const scan::Result r = scanOf(*serial, formats, quick(100));
    ASSERT_FALSE(r.best.empty()) << "the request was not sent or not answered";
    EXPECT_EQ(r.best.front().format.name, "ENQ-STX");
  }
  {
    LoopbackServer silent;
    const auto serial = libraryOn(silent.address());
    const scan::Result r = scanOf(*serial, formats, o);
    EXPECT_EQ(r.claimError, 0);
    EXPECT_EQ(r.heard, 0u);
    EXPECT_TRUE(r.best.empty());
  }
  {
    std::string address;
    {
      LoopbackServer gone;
      address = gone.address();
    }
    const auto serial = libraryOn(address);
    const scan::Result r = scanOf(*serial, formats, o);
    EXPECT_EQ(r.claimError, ECONNREFUSED);
    EXPECT_FALSE(serial->keepsTrying(0));
  }
}

// The rows of --bruto: time, hex, text, a row ending after each frame end.
TEST(Scan, RawRowsShowTimeHexAndTextWithFrameEndsMarked) {
  const auto cr = [](unsigned char b) { return b == '\r'; };
  EXPECT_EQ(scan::rawRows("012.50\r01", 0.5, cr),
            "    0.500  30 31 32 2E 35 30 0D                            |012.50.|  <fim>\n"
            "    0.500  30 31                                           |01|\n");
  EXPECT_EQ(scan::rawRows(std::string(17, '\x02'), 12.25, cr),
            "   12.250  02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 02 |................|\n"
            "   12.250  02                                              |.|\n");
  EXPECT_EQ(scan::parseLine("7E1"), (LineSettings{0, 2, 7, 1}));
  EXPECT_EQ(scan::parseLine("8n2"), (LineSettings{0, 0, 8, 2}));
  for (const char* bad : {"", "9N1", "8X1", "8N3", "8N11"})
    EXPECT_EQ(scan::parseLine(bad), std::nullopt);
  EXPECT_EQ(scan::replayInterval({1.0, 1.1, 1.2}), 100);
  EXPECT_EQ(scan::replayInterval({1.0}), 200);
}

std::string runTool(const std::string& args) {
  std::string output;
  FILE* p = ::popen((std::string(QUORVEL_SCAN) + " " + args + " 2>&1").c_str(), "r");
  if (p == nullptr) return output;
  char buffer[4096];
  for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, p)) > 0;) output.append(buffer, n);
  ::pclose(p);
  return output;
}

// --gravar keeps what a scale sent; quorvel-sim --replay plays it again, and
// the capture reads the same weights from it.
TEST(Scan, ARecordingReplaysThroughTheSimulatorWithTheSameWeights) {
  TempDir dir;
  const fs::path file = dir / "balanca.bin";
  std::string shown;
  {
    Simulator sim({"--brand", "CONT-3S-CS", "--weight", "-3.25", "--status", "net", "--interval",
                   "50", "--baud", "4800"});
    shown = runTool("--gravar " + file.string() + " --segundos 1 --velocidade 4800 --linha 7E1 " +
                    sim.path());
  }
  EXPECT_THAT(shown, ::testing::HasSubstr("|.$#0000325000000|"));
  EXPECT_THAT(shown, ::testing::HasSubstr("<fim>"));
  EXPECT_THAT(shown,
              ::testing::HasSubstr("quorvel-sim --replay " + file.string() + " --interval "));
  ASSERT_GT(fs::file_size(file), 36u);

  Simulator replay({"--replay", file.string(), "--interval", "20", "--loop"});
  TermiosSerial serial([&](int) { return replay.path(); });
  RecordingWindow window;
  CaptureState s;
  s.V_PORTA = 1;
  s.V_BALANCA = "CONT-3S-CS";
  s.V_VELOCIDADE = 4800;
  ABRIR_COM(s, serial, window);
  ASSERT_EQ(s.FLAG_ABERTA, 1);
  const CaptureListeners none;
  ASSERT_TRUE(eventually([&] {
    CAPTURA_PESO(s, serial, window, none);
    return s.V_PESO == Decimal::parse("-3.25");
  }));
  EXPECT_EQ(s.V_STATUS.net, true);
  EXPECT_EQ(s.V_STATUS.fault, FrameFault::None);
  FECHAR_COM(s, serial);
}

// The tool's own answers: the lines for quorvel.ini, an unknown port name.
TEST(Scan, TheToolPrintsTheLinesForTheConfiguration) {
  TempDir dir;
  Simulator sim({"--brand", "TOL", "--weight", "12.5", "--interval", "50", "--baud", "4800"});
  const std::string env = "XDG_CONFIG_HOME=" + dir.path().string() + " ";
  const std::string shown = runTool("--ajuda >/dev/null; " + env + QUORVEL_SCAN + " " + sim.path());
  EXPECT_THAT(shown,
              ::testing::HasSubstr("1. TOL a 4800 bit/s (8 bits, sem paridade, 1 bit de parada)"));
  EXPECT_THAT(shown, ::testing::HasSubstr("peso 12.5"));
  EXPECT_THAT(
      shown,
      ::testing::HasSubstr(
          "  Balança=TOL\n  Porta=1\n  Velocidade=4800\n  [Portas]\n  COM1=" + sim.path() + "\n"));
  EXPECT_THAT(runTool("COMX"), ::testing::HasSubstr("porta desconhecida: 'COMX'"));

  // Bytes that no format reads: said so, shown, and --bruto suggested.
  Pty pty;
  std::string unread;
  {
    const RepeatingScale scale(pty, "HELLO WORLD\r\n", 20ms);
    unread = runTool("--velocidade 9600 " + pty.path());
  }
  EXPECT_THAT(unread, ::testing::HasSubstr("mas nenhum formato da tabela os lê"));
  EXPECT_THAT(unread, ::testing::HasSubstr("48 45 4C 4C 4F 20 57 4F 52 4C 44 0D 0A"));
  EXPECT_THAT(unread, ::testing::HasSubstr("quorvel-scan --bruto " + pty.path()));
}

// The list of ports: [Portas] entries with their COM numbers, whether another
// program holds them; a device that vanishes during a scan is told, not taken
// for a silent scale.
TEST(Scan, ListsThePortsAndTellsAVanishedDevice) {
  TempDir dir;
  Pty free, held;
  fs::create_directories(dir / "quorvel");
  writeFile(dir / "quorvel" / "quorvel.ini", "[Portas]\r\nCOM4=" + free.path() + "\r\nCOM5=" +
                                                 held.path() + "\r\nCOM6=tcp://127.0.0.1:4001\r\n");
  TermiosSerial holder([&](int) { return held.path(); });
  ASSERT_EQ(holder.Func012(0, 1), 0);
  const std::string env = "XDG_CONFIG_HOME=" + dir.path().string() + " ";
  const std::string listed = runTool("--ajuda >/dev/null; " + env + QUORVEL_SCAN);
  EXPECT_THAT(listed, ::testing::ContainsRegex("COM4 +" + free.path() + " +livre"));
  EXPECT_THAT(listed,
              ::testing::ContainsRegex("COM5 +" + held.path() + " +em uso por outro programa"));
  EXPECT_THAT(listed, ::testing::ContainsRegex("COM6 +tcp://127.0.0.1:4001 +balança em rede"));
  const std::string refused = runTool("--ajuda >/dev/null; " + env + QUORVEL_SCAN + " COM5");
  EXPECT_THAT(refused, ::testing::HasSubstr("está em uso por outro programa"));
  holder.Func084(0, 1);

  const fs::path link = dir / "usb0";
  std::string shown;
  {
    Simulator sim({"--brand", "TOL", "--weight", "12.5", "--interval", "50", "--baud", "1200",
                   "--link", link.string()});
    std::thread scan([&] { shown = runTool(link.string()); });
    std::this_thread::sleep_for(2s);
    sim.stop();  // the adapter is pulled out: its link goes with it
    scan.join();
  }
  EXPECT_THAT(shown, ::testing::HasSubstr("desapareceu durante a busca"));
}

}  // namespace
}  // namespace quorvel::test
