// Every built-in protocol, and one from the configuration, end to end: the
// simulator on a pseudo-terminal -> the termios layer (requests written back)
// -> the port set-up and the capture step -> the weight, the status and the
// hand-off file.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "platform/serial_port.hpp"
#include "pty.hpp"
#include "tests/serial/capture_line.hpp"
#include "tests/support/simulator.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel::test {
namespace {

using Fact = std::optional<bool>;

// One row of the parameterised test: simulator brand and extra options, the divisor given to both
// sides, the expected weight in thousandths, the four status facts (nullopt where the protocol is
// expected to report nothing about that fact) and the expected frame fault.
struct Case {
  const char* brand;
  std::vector<std::string> options;
  std::int32_t divisor;
  std::int64_t thousandths;
  Fact stable, negative, overload, net;
  FrameFault fault;
};

// gtest prints this for a failing row; the options are added because several rows share a brand.
void PrintTo(const Case& c, std::ostream* os) {
  *os << c.brand;
  for (const auto& o : c.options) *os << ' ' << o;
}

class Protocol : public testing::TestWithParam<Case> {};

TEST_P(Protocol, ReachesTheReadingAndTheHandOffFile) {
  const Case& c = GetParam();
  // The temporary folder serves both as configuration home and as the capture folder, so the
  // hand-off file is looked for inside it.
  TempDir dir;
  ScopedConfigHome home(dir.path());
  // The same divisor reaches the simulator here and the capture state below, so both sides scale
  // the weight alike.
  std::vector<std::string> args{"--brand", c.brand,     "--interval",
                                "20",      "--divisor", std::to_string(c.divisor)};
  args.insert(args.end(), c.options.begin(), c.options.end());
  Simulator sim(args);
  // An empty path means the simulator did not come up, and the test stops before a serial layer is
  // built with no device.
  ASSERT_FALSE(sim.path().empty());

  // The device map ignores the port number: every port resolves to the simulator's terminal.
  TermiosSerial serial([&](int) { return sim.path(); });
  CaptureState s;
  captureOf(s, 1, c.brand, dir.path());
  // Set after captureOf, so the row's divisor is the one in force whatever captureOf put there.
  s.V_DIVISOR = c.divisor;
  RecordingWindow window;
  ABRIR_COM(s, serial, window);
  // On failure the window's log is printed to show why the port did not open.
  ASSERT_EQ(s.FLAG_ABERTA, 1) << testing::PrintToString(window.log);
  // Past a first frame that may have come in part.
  ASSERT_TRUE(captureLines(s, serial, window, 3));
  // The raw buffer is printed on a mismatch so the frame behind the weight can be seen.
  EXPECT_EQ(s.V_PESO.thousandths(), c.thousandths) << s.V_BUFFER.view();
  EXPECT_EQ(s.V_STATUS.stable, c.stable);
  EXPECT_EQ(s.V_STATUS.negative, c.negative);
  EXPECT_EQ(s.V_STATUS.overload, c.overload);
  EXPECT_EQ(s.V_STATUS.net, c.net);
  EXPECT_EQ(s.V_STATUS.fault, c.fault);
  const auto handOff = dir / "quorvel.txt";
  // A hand-off file is expected only for a positive weight; rows with a zero weight (faults,
  // overload, motion) or a negative one must leave no file behind.
  if (c.thousandths > 0) {
    EXPECT_EQ(readFile(handOff),
              "[Pesagem.BALANCA1]\r\nAtivo=1\r\nPeso=" + s.V_PESO.toShortestText() + "\r\n");
  } else {
    EXPECT_FALSE(std::filesystem::exists(handOff));
  }
  FECHAR_COM(s, serial);
  // The simulator's exit status is expected to be 0.
  EXPECT_EQ(sim.stop(), 0);
}

// kNone rows assert that the protocol leaves that fact unset, not that it is false.
constexpr Fact kNone = std::nullopt;

// ENQ-STX rows expect 0 thousandths for a weight in motion or below zero while still reporting the
// sign, unlike DIG and Precision, which keep the negative value.
INSTANTIATE_TEST_SUITE_P(
    BuiltIn, Protocol,
    testing::Values(
        Case{"CONT-3S",
             {"--weight", "12.5", "--status", "net"},
             10,
             12'500,
             true,
             false,
             false,
             true,
             FrameFault::None},
        Case{"CONT-3S",
             {"--weight", "-3.25", "--status", "motion"},
             10,
             -3'250,
             false,
             true,
             false,
             false,
             FrameFault::None},
        Case{"CONT-3S-CS",
             {"--weight", "1500", "--split"},
             10,
             1'500'000,
             true,
             false,
             false,
             false,
             FrameFault::None},
        Case{"CONT-3S-CS",
             {"--weight", "12.5", "--bad", "check"},
             10,
             0,
             kNone,
             kNone,
             kNone,
             kNone,
             FrameFault::CheckByte},
        Case{"CONT-3S-ST",
             {"--weight", "7", "--status", "overload"},
             10,
             0,
             true,
             false,
             true,
             false,
             FrameFault::None},
        Case{"CONT-3S-ST-CS",
             {"--weight", "0.75", "--garbage", "--seed", "5"},
             10,
             750,
             true,
             false,
             false,
             false,
             FrameFault::None},
        // Answers only the ENQ that the capture step sends after each run.
        Case{"ENQ-STX",
             {"--weight", "12.5"},
             100,
             12'500,
             true,
             false,
             false,
             kNone,
             FrameFault::None},
        Case{"ENQ-STX",
             {"--weight", "12.5", "--status", "motion"},
             100,
             0,
             false,
             false,
             false,
             kNone,
             FrameFault::None},
        Case{"ENQ-STX", {"--weight", "-1"}, 100, 0, true, true, false, kNone, FrameFault::None},
        // The sign at position 1 ("-0005.67"): below zero, and nothing handed off.
        Case{"DIG", {"--weight", "-5.67"}, 10, -5'670, kNone, true, kNone, kNone, FrameFault::None},
        Case{"Precision",
             {"--weight", "-12.3"},
             10,
             -12'300,
             kNone,
             true,
             kNone,
             kNone,
             FrameFault::None},
        Case{"CONT-EI",
             {"--weight", "2.5", "--status", "motion"},
             10,
             2'500,
             false,
             kNone,
             kNone,
             kNone,
             FrameFault::None},
        Case{"CONT-EI-CR",
             {"--weight", "40", "--crlf"},
             10,
             40'000,
             true,
             kNone,
             kNone,
             kNone,
             FrameFault::None},
        Case{"CONT-EI-CR",
             {"--weight", "40", "--bad", "length"},
             10,
             0,
             kNone,
             kNone,
             kNone,
             kNone,
             FrameFault::Length},
        Case{"TEXTO", {"--weight", "5.1"}, 10, 5'100, kNone, kNone, kNone, kNone, FrameFault::None},
        Case{"TEXTO",
             {"--weight", "5.1", "--bad", "number"},
             10,
             0,
             kNone,
             kNone,
             kNone,
             kNone,
             FrameFault::NotANumber}));

// The simulator takes the section from the same file as the program.
TEST(ConfiguredProtocol, ReachesTheReading) {
  TempDir dir;
  ScopedConfigHome home(dir.path());
  std::filesystem::create_directories(dir / "quorvel");
  const auto ini = dir / "quorvel" / "quorvel.ini";
  // The section name after "Marca." is the brand that both the simulator and captureOf are given.
  writeFile(ini,
            "[Marca.Doca]\r\nInicio=STX\r\nFim=CR\r\nTamanho=8\r\nPeso=2-8\r\n"
            "Decimais=2\r\nMovimento=1:M\r\nEstavel=1:E\r\nVerificacao=soma7\r\n");
  // The simulator is pointed at the same file through --ini, so both sides read one definition.
  Simulator sim({"--brand", "Doca", "--ini", ini.string(), "--weight", "3.5", "--status", "motion",
                 "--interval", "20"});
  ASSERT_FALSE(sim.path().empty());
  TermiosSerial serial([&](int) { return sim.path(); });
  CaptureState s;
  captureOf(s, 1, "Doca", dir.path());
  RecordingWindow window;
  ABRIR_COM(s, serial, window);
  ASSERT_EQ(s.FLAG_ABERTA, 1) << testing::PrintToString(window.log);
  ASSERT_TRUE(captureLines(s, serial, window, 3));
  // A 3.5 weight is expected as 3'500 thousandths, and the motion status as stable false with no
  // fault.
  EXPECT_EQ(s.V_PESO.thousandths(), 3'500) << s.V_BUFFER.view();
  EXPECT_EQ(s.V_STATUS.stable, false);
  EXPECT_EQ(s.V_STATUS.fault, FrameFault::None);
  FECHAR_COM(s, serial);
  EXPECT_EQ(sim.stop(), 0);
}

}  // namespace
}  // namespace quorvel::test
