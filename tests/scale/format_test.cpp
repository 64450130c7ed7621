// The line formats through the capture step: a table of frames per format,
// what the configuration may define, and what it may not.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <tuple>

#include "scale/capture_step.hpp"
#include "scale/line_format.hpp"
#include "scale/port.hpp"
#include "tests/scale/capture_fixture.hpp"
#include "tests/support/fakes.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using Fixture = test::CaptureFixture;
using test::RecordingWindow;
using test::ScriptedSerial;
using Fact = std::optional<bool>;
// Expected status fields are tri-state: kNone marks a fact the format does not report at all,
// which the tests keep apart from an explicit false.
constexpr Fact kNone = std::nullopt;

// Appends the byte that checkByteOf computes for the whole frame, so the frame passes the checksum
// of the formats that expect one.
std::string withCheck(std::string frame) {
  return frame + static_cast<char>(checkByteOf(frame));
}

// Appends the right check byte plus one, kept to 7 bits so 0x7F wraps to 0x00; for k3s, whose
// right byte is 0x45, this appends 0x46.
std::string withWrongCheck(std::string frame) {
  return frame + static_cast<char>((checkByteOf(frame) + 1) & 0x7F);
}

// One row of the frame table. The brand picks the format, the bytes are fed in a single run, and
// the remaining fields are what the capture state must hold afterwards.
struct FrameCase {
  const char* name;
  const char* brand;
  std::string bytes;  // what the scale sent before one run
  // Expected weight in thousandths of a unit; 0 also stands for no weight, as after a faulted
  // frame or an over-capacity one.
  std::int64_t thousandths;
  Fact stable, negative, overload, net;
  // The fault left by the last complete frame; None even when garbage or a bad frame came earlier
  // in the same run.
  FrameFault fault;
  // Passed to the fixture with the brand; only the on-demand weight row changes it, to 100.
  std::int32_t divisor = 10;
};

// Lets gtest print a failing row by its name instead of dumping its raw frame bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
  *os << c.name;
}

class Frames : public testing::TestWithParam<FrameCase> {};

// Each row builds a fresh fixture, so no weight, status or partial frame carries over from the row
// before.
TEST_P(Frames, GiveWeightStatusAndFault) {
  const FrameCase& c = GetParam();
  Fixture f(c.brand, c.divisor);
  f.run(c.bytes);
  EXPECT_EQ(f.s.V_PESO.thousandths(), c.thousandths);
  EXPECT_EQ(f.s.V_STATUS.stable, c.stable);
  EXPECT_EQ(f.s.V_STATUS.negative, c.negative);
  EXPECT_EQ(f.s.V_STATUS.overload, c.overload);
  EXPECT_EQ(f.s.V_STATUS.net, c.net);
  EXPECT_EQ(f.s.V_STATUS.fault, c.fault);
  // A frame fault shows only in V_STATUS.fault; V_ERRO stays 0 in every row, the faulted ones
  // included.
  EXPECT_EQ(f.s.V_ERRO, 0);
  // Only a weight that the scale sent, and only a positive one, is handed off.
  EXPECT_EQ(f.handOffIfAny().empty(), c.thousandths <= 0);
}

// STX, SWA (bit 5, decimals code), SWB (bit 5, net 0, negative 1, overload 2,
// motion 3), SWC, six weight digits, six tare digits, CR.
const std::string k3s =
    "\x02"
    "$  001250000000\r";  // 12.50, stable, gross
// SWB ')' sets bits 5, 0 and 3, so the frame is net and in motion; the tare digits 000100 leave
// the weight at 12.50.
const std::string k3sNetMotion =
    "\x02"
    "$) 001250000100\r";  // net, in motion
// SWA '"' is decimals code 2, so "000125" is 125 whole units, -125,000 thousandths once SWB '"'
// sets bit 1, negative.
const std::string k3sNegative =
    "\x02"
    "\"\" 000125000000\r";  // code 2: whole units; negative
// SWB '$' sets bit 2, overload, and the row expects a weight of 0 although the digits are all
// nines.
const std::string k3sOver =
    "\x02"
    "$$ 999999000000\r";  // over capacity
// SWA '!' is code 1, tens, so "000125" is 1,250 units, 1,250,000 thousandths.
const std::string k3sTimes10 =
    "\x02"
    "!  000125000000\r";  // code 1: tens
// In k3s SWA '$' is code 4, two places, so "001250" reads 12.50; '%' here is code 5, so "012345"
// reads 12.345, 12,345 thousandths.
const std::string k3sThreePlaces =
    "\x02"
    "%  012345000000\r";  // code 5: 12.345

// In GarbageBetweenFrames the bytes before each STX are skipped and the later of two good frames
// decides, so its stable status replaces the net-in-motion one. In CheckByteAfterABadFrame the
// wrong check byte closes the first frame by place, and the second frame is still read whole. The
// over-capacity and on-demand status rows show status read while the weight stays 0.
INSTANTIATE_TEST_SUITE_P(
    Table, Frames,
    testing::Values(FrameCase{"TolHasNoStatus", "TOL", "001500\r", 1'500'000, kNone, kNone, kNone,
                              kNone, FrameFault::None},
                    FrameCase{"TolWrongLength", "TOL", "0015000\r", 0, kNone, kNone, kNone, kNone,
                              FrameFault::Length},
                    FrameCase{"TolNotANumber", "TOL", "0a1500\r", 0, kNone, kNone, kNone, kNone,
                              FrameFault::NotANumber},
                    // The three brands whose weight starts at position 2 send its sign at
                    // position 1: a '-' there is a weight below zero, and says so.
                    FrameCase{"DigMinusSign", "DIG", "-0005.67\r", -5'670, kNone, true, kNone,
                              kNone, FrameFault::None},
                    FrameCase{"DigPlusSign", "DIG", "+0005.67\r", 5'670, kNone, false, kNone, kNone,
                              FrameFault::None},
                    FrameCase{"FilMinusSign", "FIL", "-0012.50\r", -12'500, kNone, true, kNone,
                              kNone, FrameFault::None},
                    FrameCase{"FilBlankSignMinusInTheWeight", "FIL", " -012.50\r", -12'500, kNone,
                              true, kNone, kNone, FrameFault::None},
                    FrameCase{"FilMinusSignNotANumber", "FIL", "-00x2.50\r", 0, kNone, true, kNone,
                              kNone, FrameFault::NotANumber},
                    FrameCase{"PrecisionMinusSign", "Precision", "-001234\r", -123'400, kNone, true,
                              kNone, kNone, FrameFault::None},
                    FrameCase{"PrecisionMinusZero", "Precision", "-000000\r", 0, kNone, true, kNone,
                              kNone, FrameFault::None},
                    FrameCase{"PrecisionSignWrongLength", "Precision", "-0001234\r", 0, kNone,
                              kNone, kNone, kNone, FrameFault::Length},
                    FrameCase{"ThreeStatusStable", "CONT-3S", k3s, 12'500, true, false, false,
                              false, FrameFault::None},
                    FrameCase{"ThreeStatusNetInMotion", "CONT-3S", k3sNetMotion, 12'500, false,
                              false, false, true, FrameFault::None},
                    FrameCase{"ThreeStatusNegative", "CONT-3S", k3sNegative, -125'000, true, true,
                              false, false, FrameFault::None},
                    FrameCase{"ThreeStatusOverCapacityIsNoWeight", "CONT-3S", k3sOver, 0, true,
                              false, true, false, FrameFault::None},
                    FrameCase{"ThreeStatusTens", "CONT-3S", k3sTimes10, 1'250'000, true, false,
                              false, false, FrameFault::None},
                    FrameCase{"ThreeStatusThreePlaces", "CONT-3S", k3sThreePlaces, 12'345, true,
                              false, false, false, FrameFault::None},
                    FrameCase{"ThreeStatusShort", "CONT-3S",
                              "\x02"
                              "$  00125000000\r",
                              0, kNone, kNone, kNone, kNone, FrameFault::Length},
                    FrameCase{"ThreeStatusLong", "CONT-3S",
                              "\x02"
                              "$  0012500000000\r",
                              0, kNone, kNone, kNone, kNone, FrameFault::Length},
                    FrameCase{"ThreeStatusDigitsSpoilt", "CONT-3S",
                              "\x02"
                              "$  00x250000000\r",
                              0, true, false, false, false, FrameFault::NotANumber},
                    FrameCase{"ThreeStatusGarbageBetweenFrames", "CONT-3S",
                              "\x7F\x90junk\r" + k3sNetMotion + "noise\x05" + k3s, 12'500, true,
                              false, false, false, FrameFault::None},
                    FrameCase{"CheckByteRight", "CONT-3S-CS", withCheck(k3sNetMotion), 12'500,
                              false, false, false, true, FrameFault::None},
                    FrameCase{"CheckByteWrong", "CONT-3S-CS", withWrongCheck(k3s), 0, kNone, kNone,
                              kNone, kNone, FrameFault::CheckByte},
                    // The check byte may be any byte, CR and STX included: it is taken by place.
                    FrameCase{"CheckByteAfterABadFrame", "CONT-3S-CS",
                              withWrongCheck(k3s) + withCheck(k3s), 12'500, true, false, false,
                              false, FrameFault::None},
                    FrameCase{"NoTareWithCheckByte", "CONT-3S-ST-CS",
                              withCheck("\x02"
                                        "$  001250\r"),
                              12'500, true, false, false, false, FrameFault::None},
                    FrameCase{"NoTareGivenATare", "CONT-3S-ST", k3s, 0, kNone, kNone, kNone, kNone,
                              FrameFault::Length},
                    FrameCase{"OnDemandWeight", "ENQ-STX",
                              "\x02"
                              "01250\x03",
                              12'500, true, false, false, kNone, FrameFault::None, 100},
                    FrameCase{"OnDemandInMotion", "ENQ-STX",
                              "\x02"
                              "IIIII\x03",
                              0, false, false, false, kNone, FrameFault::None},
                    FrameCase{"OnDemandNegative", "ENQ-STX",
                              "\x02"
                              "NNNNN\x03",
                              0, true, true, false, kNone, FrameFault::None},
                    FrameCase{"OnDemandOverCapacity", "ENQ-STX",
                              "\x02"
                              "SSSSS\x03",
                              0, true, false, true, kNone, FrameFault::None},
                    FrameCase{"OnDemandShort", "ENQ-STX",
                              "\x02"
                              "0125\x03",
                              0, kNone, kNone, kNone, kNone, FrameFault::Length},
                    FrameCase{"LetterStable", "CONT-EI",
                              "\x02"
                              "E0012.50\x03",
                              12'500, true, kNone, kNone, kNone, FrameFault::None},
                    FrameCase{"LetterInMotion", "CONT-EI",
                              "\x02"
                              "I-012.50\x03",
                              -12'500, false, kNone, kNone, kNone, FrameFault::None},
                    FrameCase{"LetterNeither", "CONT-EI",
                              "\x02"
                              "X0012.50\x03",
                              12'500, kNone, kNone, kNone, kNone, FrameFault::None},
                    FrameCase{"LetterLineEndingCr", "CONT-EI-CR", "I+0012.50\r\n", 12'500, false,
                              kNone, kNone, kNone, FrameFault::None},
                    FrameCase{"PlainText", "TEXTO", "PESO: 5,10kg\r\n", 5'100, kNone, kNone, kNone,
                              kNone, FrameFault::None},
                    FrameCase{"PlainTextNegative", "TEXTO", "PESO:  -0,25 kg\r\n", -250, kNone,
                              kNone, kNone, kNone, FrameFault::None},
                    FrameCase{"PlainTextWithoutWeight", "TEXTO", "PESO: ---kg\r\n", 0, kNone, kNone,
                              kNone, kNone, FrameFault::NotANumber}),
    [](const auto& p) { return std::string(p.param.name); });

// The checked frame is 18 bytes: STX, three status bytes, twelve digits, CR and the check byte; it
// is fed four bytes per run.
TEST(FrameStream, AFrameSplitAcrossRunsIsReadWhole) {
  Fixture f("CONT-3S-CS");
  const std::string frame = withCheck(k3sNetMotion);
  // The runs carry bytes 0-3, 4-7, 8-11, 12-15 and 16-17; only the last one holds CR and the check
  // byte, so only it completes the frame.
  for (std::size_t at = 0; at < frame.size(); at += 4) {
    f.run(frame.substr(at, 4));
    // The final chunk is not checked here, since after it the frame is complete and the weight is
    // set.
    if (at + 4 < frame.size()) {
      EXPECT_EQ(f.s.V_PESO, Decimal{}) << "at " << at;
    }
  }
  EXPECT_EQ(f.s.V_PESO.thousandths(), 12'500);
  EXPECT_EQ(f.s.V_STATUS.net, true);
  // The check byte alone, in a run of its own, decides.
  f.run(withWrongCheck(k3s).substr(0, 17));
  EXPECT_EQ(f.s.V_PESO.thousandths(), 12'500);
  // The lone wrong check byte completes the frame, which sets CheckByte and clears the weight to
  // an empty Decimal.
  f.run(withWrongCheck(k3s).substr(17));
  EXPECT_EQ(f.s.V_STATUS.fault, FrameFault::CheckByte);
  EXPECT_EQ(f.s.V_PESO, Decimal{});
}

// Check bytes worked out by hand: 128 less the sum of bits 0-6 of every byte,
// in 7 bits; bit 7 of any byte, the check byte's too, does not count.
TEST(FrameStream, TheSevenBitSumOfKnownFrames) {
  struct Known {
    std::string frame;
    std::uint8_t check;
  };
  // Worked: "\2ABC\r" sums 2+65+66+67+13 = 213, and 128-213 = -85, which is 43 in 7 bits, 0x2B.
  // "\xC1\xFF" counts 0x41+0x7F = 192, giving 0x40. The empty frame and "\x7F\x01" (sum 128) both
  // give 0x00. k3s sums to 699, which is 59 in 7 bits, so its byte is 0x45.
  const Known known[] = {
      {k3s, 0x45},        {k3sNetMotion, 0x3B}, {"\2ABC\r", 0x2B},
      {"\xC1\xFF", 0x40}, {"", 0x00},           {"\x7F\x01", 0x00},
  };
  for (const Known& k : known) EXPECT_EQ(checkByteOf(k.frame), k.check) << k.frame;
  // 'E' is 0x45 and 0xC5 differs from it only in bit 7, so the frame must pass with either byte
  // appended.
  for (const std::string check : {"E", "\xC5"}) {
    Fixture f("CONT-3S-CS");
    f.run(k3s + check);
    EXPECT_EQ(f.s.V_STATUS.fault, FrameFault::None) << check;
    EXPECT_EQ(f.s.V_PESO.thousandths(), 12'500) << check;
  }
  // 'D' is 0x44, one below the right byte, so the frame must be refused with a CheckByte fault.
  Fixture f("CONT-3S-CS");
  f.run(k3s + "D");
  EXPECT_EQ(f.s.V_STATUS.fault, FrameFault::CheckByte);
}

// For each built-in format, offers one run far more input than it may read and checks that the
// reads stop at the cap.
TEST(FrameStream, AFloodIsReadAMebibyteARunInEveryFormat) {
  // The cap on byte reads per run: 1 << 20, 1,048,576.
  constexpr int kMost = 1 << 20;
  for (const LineFormat& format : builtInFormats()) {
    SCOPED_TRACE(format.name);
    Fixture f(format.name.c_str());
    std::string flood;
    while (flood.size() < 3u << 19) flood += std::string(1, format.end) + "\x02" + "0123456789";
    // The fake reports far more bytes waiting than the cap, so only the cap can end the run.
    f.serial.waitingResult = 0x7FFFFFFF;
    f.run(flood + flood);
    EXPECT_EQ(f.serial.byteReads, kMost);
    // However many frames the flood holds, the window is displayed once for the run.
    EXPECT_EQ(f.window.displays, 1);
  }
}

TEST(FrameStream, RequestBytesGoOutAfterEveryRun) {
  Fixture f("ENQ-STX");
  // A run with no bytes still sends a request, and the second run, which gets a frame, sends
  // another: two ENQ bytes in all.
  f.run();
  f.run(
      "\x02"
      "00042\x03");
  EXPECT_EQ(f.serial.sent, "\x05\x05");
  // A continuous format sends nothing at all, so its send count stays 0.
  Fixture tol("TOL");
  tol.run("001500\r");
  EXPECT_EQ(tol.serial.sends, 0);
}

// A format from the configuration, its line set-up and its frames.
struct ConfiguredFixture : Fixture {
  // Initialised after the Fixture base, so the temp dir already exists; it points the
  // configuration home there for the fixture's life, so ABRIR_COM reads the ini written below.
  test::ScopedConfigHome home{dir.path()};
  // Writes quorvel/quorvel.ini under the temp dir, then starts with the port closed at 4800 so
  // each test sees ABRIR_COM's full set-up calls.
  explicit ConfiguredFixture(const char* brand, const std::string& ini) : Fixture(brand) {
    std::filesystem::create_directories(dir / "quorvel");
    test::writeFile(dir / "quorvel" / "quorvel.ini", ini);
    s.FLAG_ABERTA = 0;
    s.V_PORTA = 2;
    s.V_VELOCIDADE = 4800;
  }
};

TEST(ConfiguredFormat, DefinesTheLineTheFrameAndTheStatus) {
  ConfiguredFixture f("Balanca da doca",
                      "[Marca.Balanca da doca]\r\nParidade=par\r\nBitsDados=7\r\n"
                      "VelocidadeInicial=2400\r\nInicio=STX\r\nFim=ETX\r\nTamanho=9\r\n"
                      "Peso=3-8\r\nDecimais=2\r\nEstavel=1:E\r\nMovimento=1:M\r\n"
                      "Negativo=2:-\r\nPedido=ENQ 0x50\r\n");
  ABRIR_COM(f.s, f.serial, f.window);
  // On failure the window log is printed, since any refusal of the definition would be reported
  // there.
  ASSERT_EQ(f.s.FLAG_ABERTA, 1) << testing::PrintToString(f.window.log);
  // The line is set up twice, first at VelocidadeInicial 2400 and then at the fixture's
  // V_VELOCIDADE 4800, both times with the section's parity and 7 data bits.
  EXPECT_EQ(f.serial.calls, (std::vector<std::string>{"Func012(1,4660)", "Func001(1,2400,2,7,1)",
                                                      "Func001(1,4800,2,7,1)"}));
  // Positions count from the byte after Inicio: 1 is 'E' for Estavel, 2 is '-' for Negativo, 3-8
  // are "001250", which Decimais 2 reads as 12.50, and 9 is 'X', filling Tamanho 9. The result is
  // -12,500.
  f.run(
      "\x02"
      "E-001250X\x03");
  EXPECT_EQ(f.s.V_PESO.thousandths(), -12'500);
  EXPECT_EQ(f.s.V_STATUS.stable, true);
  EXPECT_EQ(f.s.V_STATUS.negative, true);
  // The section has no Sobrecarga key, so overload stays unreported rather than false.
  EXPECT_EQ(f.s.V_STATUS.overload, kNone);
  // Pedido=ENQ 0x50 sends those two bytes, ENQ and then 'P', after the run.
  EXPECT_EQ(f.serial.sent, "\x05P");
}

TEST(ConfiguredFormat, FixedDecimalsTakeASignedNumberWithoutAPoint) {
  ConfiguredFixture f("Texto",
                      "[Marca.Texto]\r\nFim=LF\r\nPadrao=P=([-+]?[0-9.]+)\r\n"
                      "Decimais=3\r\n");
  ABRIR_COM(f.s, f.serial, f.window);
  ASSERT_EQ(f.s.FLAG_ABERTA, 1);
  // With Decimais=3, "-01250" is -1.250, so -1,250 thousandths, and "7" is 0.007, so 7; "1.250"
  // carries a point, so it is NotANumber with weight 0.
  for (const auto& [line, thousandths, fault] :
       {std::tuple{"P=-01250\n", -1'250, FrameFault::None},
        std::tuple{"P=7\n", 7, FrameFault::None},
        std::tuple{"P=1.250\n", 0, FrameFault::NotANumber}}) {
    f.run(line);
    EXPECT_EQ(f.s.V_PESO.thousandths(), thousandths) << line;
    EXPECT_EQ(f.s.V_STATUS.fault, fault) << line;
  }
}

TEST(ConfiguredFormat, ASectionOfABuiltInNameOverridesIt) {
  ConfiguredFixture f("TOL", "[Marca.TOL]\r\nFim=LF\r\nPadrao=kg ([0-9.]+)\r\n");
  ABRIR_COM(f.s, f.serial, f.window);
  ASSERT_EQ(f.s.FLAG_ABERTA, 1);
  // The section gives no parity or data bits, so the one set-up call shows the values used when
  // those keys are absent.
  EXPECT_EQ(f.serial.calls, (std::vector<std::string>{"Func012(1,4660)", "Func001(1,4800,0,8,1)"}));
  // With Fim=LF a CR no longer ends a frame, so "001500\rkg 7.5" is one line, and the pattern
  // takes 7.5, which is 7,500 thousandths.
  f.run("001500\rkg 7.5\n");
  EXPECT_EQ(f.s.V_PESO.thousandths(), 7'500);
  // Another brand in the field is read by its own row again.
  f.s.V_BALANCA = "DIG";
  // The DIG row reads "+0000250" as 250 units, 250,000 thousandths, untouched by the TOL section.
  f.run("+0000250\r");
  EXPECT_EQ(f.s.V_PESO.thousandths(), 250'000);
}

TEST(ConfiguredFormat, ADefinitionThatCannotWorkLeavesThePortAlone) {
  // Peso 2-7 ends past Tamanho 6, so the definition is refused before any serial call and the
  // error is shown with stop.
  ConfiguredFixture f("Doca", "[Marca.Doca]\r\nFim=CR\r\nTamanho=6\r\nPeso=2-7\r\n");
  ABRIR_COM(f.s, f.serial, f.window);
  EXPECT_TRUE(f.serial.calls.empty());
  EXPECT_EQ(f.window.log,
            (std::vector<std::string>{"message(Erro|Se\xE7\xE3o [Marca.Doca], chave Peso: "
                                      "posi\xE7\xF5"
                                      "es al\xE9m do tamanho (6).|stop)"}));
  // The port stays closed, V_ERRO is set to 1 and FORMATO is left empty.
  EXPECT_EQ(f.s.FLAG_ABERTA, 0);
  EXPECT_EQ(f.s.V_ERRO, 1);
  EXPECT_FALSE(f.s.FORMATO);
}

// An entry written without a value is read as given, not as if it were absent
// (an absent Tamanho is "any length").
TEST(ConfiguredFormat, AnEntryWithoutAValueIsNotAnAbsentOne) {
  // "Tamanho=" with nothing after it fails the 1 to 254 range and stops before the port is
  // touched.
  ConfiguredFixture f("Doca", "[Marca.Doca]\r\nFim=CR\r\nTamanho=\r\nPeso=1-6\r\n");
  ABRIR_COM(f.s, f.serial, f.window);
  EXPECT_TRUE(f.serial.calls.empty());
  EXPECT_EQ(f.window.log,
            (std::vector<std::string>{"message(Erro|Se\xE7\xE3o [Marca.Doca], chave "
                                      "Tamanho: valor inv\xE1lido (1 a 254).|stop)"}));
  // The same section with Tamanho left out is accepted: no message, and a format is set.
  ConfiguredFixture absent("Doca", "[Marca.Doca]\r\nFim=CR\r\nPeso=1-6\r\n");
  ABRIR_COM(absent.s, absent.serial, absent.window);
  EXPECT_TRUE(absent.window.log.empty());
  EXPECT_TRUE(absent.s.FORMATO);
}

TEST(ConfiguredFormat, AnUnknownNameKeepsItsOldBehaviour) {
  // The only section names another brand, so Doca gets no format from the configuration.
  ConfiguredFixture f("Doca", "[Marca.Outra]\r\nFim=CR\r\nPeso=1-6\r\n");
  ABRIR_COM(f.s, f.serial, f.window);
  // Claimed, not set up, no message: as for any brand without a format.
  EXPECT_EQ(f.serial.calls, (std::vector<std::string>{"Func012(1,4660)"}));
  EXPECT_TRUE(f.window.log.empty());
  // Without a format the port is not opened.
  EXPECT_EQ(f.s.FLAG_ABERTA, 0);
}

// One definition to check. The entries are the section's keys, and the message is the expected
// text after the "Se\xE7\xE3o [Marca.X], chave " prefix.
struct ProblemCase {
  const char* name;
  std::map<std::string, std::string> entries;
  const char* message;  // nullptr: the definition works
};

// Lets gtest print a failing row by its name rather than its entries.
void PrintTo(const ProblemCase& c, std::ostream* os) {
  *os << c.name;
}

class Definitions : public testing::TestWithParam<ProblemCase> {};

TEST_P(Definitions, NameTheSectionAndTheKey) {
  const ProblemCase& c = GetParam();
  // Entries reach formatFromEntries through a lookup that returns nullopt for a missing key and
  // the stored text otherwise, an empty one included.
  const FormatDefinition d =
      formatFromEntries("X", [&](std::string_view key) -> std::optional<std::string> {
        const auto it = c.entries.find(std::string(key));
        if (it == c.entries.end()) return std::nullopt;
        return it->second;
      });
  // present is expected in every row, the refused ones too, since the lookup always stands for a
  // section that was found.
  EXPECT_TRUE(d.present);
  // A refused definition carries its section and key in the problem text and has no format; an
  // accepted one has an empty problem and a format.
  if (c.message) {
    EXPECT_EQ(d.problem, std::string("Se\xE7\xE3o [Marca.X], chave ") + c.message);
    EXPECT_FALSE(d.format);
  } else {
    EXPECT_EQ(d.problem, "");
    EXPECT_TRUE(d.format);
  }
}

// The Everything row sets every key at once, status bits and an =OK text included, and must pass;
// each other row breaks a single key.
INSTANTIATE_TEST_SUITE_P(
    Table, Definitions,
    testing::Values(
        ProblemCase{"Smallest", {{"Fim", "CR"}, {"Peso", "1-6"}}, nullptr},
        ProblemCase{"Everything",
                    {{"Paridade", "impar"},
                     {"BitsDados", "7"},
                     {"BitsParada", "2"},
                     {"VelocidadeInicial", "2400"},
                     {"Inicio", "0x02"},
                     {"Fim", "etx"},
                     {"Tamanho", "15"},
                     {"Peso", "4-9"},
                     {"Decimais", "status:1"},
                     {"Verificacao", "soma7"},
                     {"Movimento", "2:b3"},
                     {"Sobrecarga", "2:b2"},
                     {"Negativo", "2:b1"},
                     {"Liquido", "2:b0"},
                     {"Estavel", "=OK"},
                     {"Pedido", "ENQ"}},
                    nullptr},
        ProblemCase{"NoEnd", {{"Peso", "1-6"}}, "Fim: falta a chave (CR, LF ou ETX)."},
        ProblemCase{
            "BadEnd", {{"Fim", "TAB"}, {"Peso", "1-6"}}, "Fim: valor inv\xE1lido (CR, LF ou ETX)."},
        ProblemCase{"NoWeight",
                    {{"Fim", "CR"}},
                    "Peso: falta a chave (posi\xE7\xF5"
                    "es, por exemplo 2-7, ou a chave Padrao)."},
        ProblemCase{"PositionsAndPattern",
                    {{"Fim", "CR"}, {"Peso", "1-6"}, {"Padrao", "(.*)"}},
                    "Padrao: contradiz a chave Peso (use uma das duas)."},
        ProblemCase{"PositionsBackwards",
                    {{"Fim", "CR"}, {"Peso", "7-2"}},
                    "Peso: valor inv\xE1lido (posi\xE7\xF5"
                    "es, por exemplo 2-7)."},
        ProblemCase{"PositionsPastTheLength",
                    {{"Fim", "CR"}, {"Tamanho", "6"}, {"Peso", "2-7"}},
                    "Peso: posi\xE7\xF5"
                    "es al\xE9m do tamanho (6)."},
        ProblemCase{"StatusPastTheLength",
                    {{"Fim", "CR"}, {"Tamanho", "6"}, {"Peso", "1-6"}, {"Movimento", "7:b3"}},
                    "Movimento: posi\xE7\xE3o al\xE9m do tamanho (6)."},
        ProblemCase{"PatternWithoutGroup",
                    {{"Fim", "CR"}, {"Padrao", "PESO [0-9]+"}},
                    "Padrao: padr\xE3o inv\xE1lido (um grupo entre par\xEAnteses marca o peso)."},
        ProblemCase{"PatternBroken",
                    {{"Fim", "CR"}, {"Padrao", "PESO ([0-9]+"}},
                    "Padrao: padr\xE3o inv\xE1lido (um grupo entre par\xEAnteses marca o peso)."},
        ProblemCase{"StartIsEnd",
                    {{"Inicio", "CR"}, {"Fim", "CR"}, {"Peso", "1-6"}},
                    "Inicio: o mesmo byte que a chave Fim."},
        ProblemCase{"DataBits",
                    {{"BitsDados", "9"}, {"Fim", "CR"}, {"Peso", "1-6"}},
                    "BitsDados: valor inv\xE1lido (5 a 8)."},
        ProblemCase{"Parity",
                    {{"Paridade", "marca"}, {"Fim", "CR"}, {"Peso", "1-6"}},
                    "Paridade: valor inv\xE1lido (nenhuma, impar ou par)."},
        ProblemCase{"Decimals",
                    {{"Fim", "CR"}, {"Peso", "1-6"}, {"Decimais", "7"}},
                    "Decimais: valor inv\xE1lido (texto, divisor, 0 a 5 ou status:P)."},
        ProblemCase{"CheckByte",
                    {{"Fim", "CR"}, {"Peso", "1-6"}, {"Verificacao", "crc"}},
                    "Verificacao: valor inv\xE1lido (soma7 ou nenhuma)."},
        ProblemCase{"Mark",
                    {{"Fim", "CR"}, {"Peso", "1-6"}, {"Negativo", "b1"}},
                    "Negativo: valor inv\xE1lido (P:bN para o bit N do byte na posi\xE7\xE3o P, "
                    "P:L para a letra L na posi\xE7\xE3o P, ou =TEXTO no lugar do peso)."},
        ProblemCase{"Request",
                    {{"Fim", "CR"}, {"Peso", "1-6"}, {"Pedido", "ENQ please"}},
                    "Pedido: valor inv\xE1lido (bytes como ENQ, CR ou 0x05, separados por "
                    "espa\xE7os)."}),
    [](const auto& p) { return std::string(p.param.name); });

// The window's list is the first four built-in formats, joined by '|', in the table's own order.
TEST(FormatTable, TheWindowListsTheFourBrandsOfTheTableInItsOrder) {
  // The string_view reads up to the first NUL, so the entries array must end right after the last
  // name.
  EXPECT_EQ(std::string_view(kListedBrandEntries.data()), "Precision|DIG|FIL|TOL");
  for (std::size_t i = 0; i < kListedBrands.size(); ++i)
    EXPECT_EQ(builtInFormats()[i].name, kListedBrands[i]);
  // Every name fits the brand field.
  for (const LineFormat& f : builtInFormats()) EXPECT_LE(f.name.size(), 29u) << f.name;
}

}  // namespace
}  // namespace quorvel
