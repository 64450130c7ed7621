// The simulator's lines, alone and end to end: simulator -> pseudo-terminal ->
// serial layer -> capture step -> hand-off file.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "platform/serial_port.hpp"
#include "pty.hpp"
#include "scale/capture_step.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/handoff_capture.hpp"
#include "tests/support/simulator.hpp"
#include "tests/support/temp_dir.hpp"
#include "tools/quorvel-sim/line_format.hpp"

namespace quorvel::test {
namespace {

namespace fs = std::filesystem;
using sim::Brand;
using sim::formatLine;
using sim::LineFormat;

// Unwraps the result of sim::parseWeight, so a text that it refuses throws
// std::bad_optional_access; the tables below only pass texts that parse.
Decimal weight(std::string_view text) {
  return sim::parseWeight(text).value();
}

// Each row gives a format, a weight text and the exact line expected. The two trailing format
// fields add "\r\n" and a leading STX, as the last three rows show. Precision with 10 writes the
// weight times ten in six digits: "12.35" becomes 123.5 and rounds to 124, and "100000" becomes
// 1000000, which is clamped to +999999. TOL with "999.995" rounds to 1000.00, which no longer fits
// with two decimals, so "001000" is written.
TEST(SimulatorLine, FollowsTheFormatOfEachBrand) {
  struct Case {
    LineFormat format;
    const char* weight;
    std::string line;
  };
  const Case cases[] = {
      {{Brand::Precision, 10}, "123.4", "+001234\r"},
      {{Brand::Precision, 1}, "1500", "+001500\r"},
      {{Brand::Precision, 10}, "12.35", "+000124\r"},  // half away from zero
      {{Brand::Precision, 100}, "0.004", "+000000\r"},
      {{Brand::Precision, 10}, "-1.5", "-000015\r"},
      {{Brand::Precision, 10}, "100000", "+999999\r"},
      {{Brand::Precision, 1000}, "999999999999", "+999999\r"},
      {{Brand::Precision, 0}, "12", "+000000\r"},
      {{Brand::DIG}, "12.5", "+0012.50\r"},
      {{Brand::DIG}, "1500", "+1500.00\r"},
      {{Brand::DIG}, "12345", "+0012345\r"},
      {{Brand::DIG}, "99999999", "+9999999\r"},
      {{Brand::FIL}, "0", "+0000.00\r"},
      {{Brand::FIL}, "0.005", "+0000.01\r"},
      {{Brand::FIL}, "-7.25", "-0007.25\r"},
      {{Brand::TOL}, "12.5", "012.50\r"},
      {{Brand::TOL}, "1500", "001500\r"},
      {{Brand::TOL}, "999.994", "999.99\r"},
      {{Brand::TOL}, "999.995", "001000\r"},
      {{Brand::TOL}, "1234567", "999999\r"},
      {{Brand::TOL}, "-12.5", "-12.50\r"},
      {{Brand::TOL, 10, true, true},
       "12.5",
       "\x02"
       "012.50\r\n"},
      {{Brand::DIG, 10, true, false}, "1", "+0001.00\r\n"},
      {{Brand::Precision, 10, false, true}, "1", "\x02+000010\r"},
  };
  // The brand is streamed as its integer, together with the weight text, so that a failing row can
  // be identified.
  for (const Case& c : cases)
    EXPECT_EQ(formatLine(c.format, weight(c.weight)), c.line)
        << static_cast<int>(c.format.brand) << " " << c.weight;
}

// A point and a comma both work as the decimal mark. A weight is kept in thousandths, so "0.0004"
// becomes 0 and a thirteen-digit text is refused. brandNamed matches case by case: "tol" is not a
// brand.
TEST(SimulatorLine, ReadsWeightsTheSameInEveryLocale) {
  struct Case {
    const char* text;
    std::optional<std::int64_t> thousandths;
  };
  const Case cases[] = {
      {"12.5", 12500},
      {"12,5", 12500},
      {"-3", -3000},
      {"+.5", 500},
      {"1.", 1000},
      {"0.0004", 0},
      {"999999999999", 999'999'999'999'000},
      {"9999999999999", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {"abc", std::nullopt},
      {"1.2.3", std::nullopt},
      {"1 2", std::nullopt},
      {"1e3", std::nullopt},
  };
  for (const Case& c : cases) {
    const auto w = sim::parseWeight(c.text);
    EXPECT_EQ(w.has_value(), c.thousandths.has_value()) << c.text;
    // Values are compared only when both sides have one; a mismatch in presence has already failed
    // on the line above.
    if (w && c.thousandths) {
      EXPECT_EQ(w->thousandths(), *c.thousandths) << c.text;
    }
  }
  EXPECT_EQ(sim::brandNamed("TOL"), Brand::TOL);
  EXPECT_EQ(sim::brandNamed("tol"), std::nullopt);
}

using test::Simulator;

// Joins n copies of s; a count of zero or less gives an empty string.
std::string repeated(const std::string& s, int n) {
  std::string out;
  while (n-- > 0) out += s;
  return out;
}

TEST(SimulatorEndToEnd, EachBrandReachesTheHandOffFile) {
  struct Case {
    const char* brand;
    std::vector<std::string> options;
    std::int32_t dataBits;
    std::string line;
    const char* peso;
  };
  const Case cases[] = {
      {"Precision", {"--weight", "123,4", "--link"}, 7, "+001234\r", "123.4"},
      {"DIG", {"--weight", "1500", "--stx", "--crlf"}, 8, "\x02+1500.00\r\n", "1500"},
      {"FIL", {"--weight", "0.25", "--split"}, 8, "+0000.25\r", "0.25"},
      {"TOL", {"--weight", "12.5"}, 8, "012.50\r", "12.5"},
      // Bytes between lines and overlong lines do not disturb the capture.
      {"TOL", {"--weight", "7.5", "--garbage", "--overlong", "--seed", "3"}, 8, "", "7.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.brand);
    TempDir dir;
    std::vector<std::string> args{"--brand", c.brand, "--interval", "20"};
    args.insert(args.end(), c.options.begin(), c.options.end());
    // Only a row whose last option is "--link" gets the link path appended, so that path becomes
    // the argument of --link.
    const bool linked = c.options.back() == "--link";
    if (linked) args.push_back((dir / "scale").string());
    Simulator sim(args);
    ASSERT_FALSE(sim.path().empty());
    // A linked row opens the link; any other row opens the path that the simulator reports.
    const std::string device = linked ? (dir / "scale").string() : sim.path();

    TermiosSerial serial([&](int) { return device; });
    ASSERT_EQ(serial.Func012(0, RecordingWindow::kHandle), 0);
    // With 8 data bits, Func001 first runs at 2400 with its result unchecked, so the checked call
    // at 9600 replaces an earlier setting.
    if (c.dataBits == 8) serial.Func001(0, 2400, 0, 8, 1);
    ASSERT_EQ(serial.Func001(0, 9600, 0, c.dataBits, 1), 0);
    // The garbage row has no fixed line and is checked only through the capture.
    if (!c.line.empty()) {
      // Expects three whole lines back to back; TOL's "012.50\r" is 7 bytes, so 21 bytes are
      // compared.
      EXPECT_EQ(drain(serial, 0, 3 * c.line.size()).substr(0, 3 * c.line.size()),
                repeated(c.line, 3));
    }

    // The state is set by hand because ABRIR_COM is not called here; FLAG_ABERTA and COMPORT point
    // the capture at the port configured above.
    CaptureState s;
    s.COMPORT = 0;
    s.FLAG_ABERTA = 1;
    s.V_BALANCA = c.brand;
    s.V_PASTA = dir.path().string();
    s.V_NOME_CPD = "BALANCA1";
    RecordingWindow window;
    // Long enough for an overlong line (before every tenth) to pass through.
    int runs = 0;
    ASSERT_TRUE(eventually([&] {
      CAPTURA_PESO(s, serial, window, quorvel::test::withHandOff(window));
      // runs is incremented before the weight is tested, so every pass counts toward the 150.
      return ++runs >= 150 && s.V_PESO > Decimal();
    }));
    EXPECT_EQ(s.V_PESO, weight(c.peso));
    EXPECT_EQ(readFile(dir / "quorvel.txt"),
              std::string("[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=") + c.peso + "\r\n");

    // A stop status of 0 means the simulator ended cleanly; a linked run must also have removed
    // its link.
    EXPECT_EQ(sim.stop(), 0);
    if (linked) {
      EXPECT_FALSE(fs::is_symlink(dir / "scale"));
    }
  }
}

// --ramp 1:2:0.5 with --count 4 yields 1.00, 1.50, 2.00, then 1.00 again: four 7-byte lines, 28
// bytes. All four arrive even though the port is opened after the simulator starts.
TEST(SimulatorEndToEnd, CountedLinesWaitForTheirReader) {
  Simulator sim({"--brand", "TOL", "--ramp", "1:2:0.5", "--count", "4", "--interval", "1"});
  ASSERT_FALSE(sim.path().empty());
  TermiosSerial serial([&](int) { return sim.path(); });
  ASSERT_EQ(serial.Func012(0, 0), 0);
  ASSERT_EQ(serial.Func001(0, 9600, 0, 8, 1), 0);
  EXPECT_EQ(drain(serial, 0, 28), "001.00\r001.50\r002.00\r001.00\r");
  EXPECT_EQ(sim.stop(), 0);
}

TEST(SimulatorEndToEnd, ReplaysARecordingAsItIs) {
  TempDir dir;
  // The explicit length of 25 keeps the bytes after the embedded NUL, which the plain C-string
  // constructor would drop.
  const std::string recording("\x02+001234\r\n\xff\x00junk\r+000007", 25);
  writeFile(dir / "scale.bin", recording);
  Simulator sim({"--replay", (dir / "scale.bin").string(), "--interval", "1"});
  ASSERT_FALSE(sim.path().empty());
  TermiosSerial serial([&](int) { return sim.path(); });
  ASSERT_EQ(serial.Func012(0, 0), 0);
  ASSERT_EQ(serial.Func001(0, 9600, 0, 8, 1), 0);
  // A replay must come back byte for byte, stray bytes included.
  EXPECT_EQ(drain(serial, 0, recording.size()), recording);
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
}  // namespace quorvel::test
