// The configuration file through the real profile access, in a configuration
// folder of the test's own.
#include "profile/config.hpp"

#include <gtest/gtest.h>

#include <clocale>
#include <cstdint>
#include <limits>
#include <locale>
#include <string>

#include "capture/state/cp1252.hpp"
#include "profile/ini.hpp"
#include "tests/support/profile_fixtures.hpp"
#include "tests/support/system.hpp"
#include "tests/support/temp_dir.hpp"

namespace quorvel {
namespace {

using test::kConfigHeader;
using test::readFile;
using test::ScopedEnv;
using test::TempDir;
using test::writeFile;

// The literal is split because a hex escape takes every hex digit that follows it, and 'a' is one,
// so "\xE7a" would be a single out-of-range escape rather than two characters.
const std::string kBalanca =
    "Balan\xE7"
    "a";

// Members are built in declaration order: dir comes first, then configHome and the paths derived
// from it. Each test therefore reads and writes dir/quorvel/quorvel.ini, and the folder does not
// exist until a test creates it.
class Config : public testing::Test {
 protected:
  TempDir dir;
  test::ScopedConfigHome configHome{dir.path()};
  std::filesystem::path folder = dir / "quorvel";
  std::filesystem::path file = folder / "quorvel.ini";
  CaptureState s;

  // Writes the given bytes exactly, CRLF line ends included. The folder is made here rather than
  // in the fixture so that NoFileGivesDefaultsAndCreatesNothing can check that it is still absent.
  void givenFile(const std::string& bytes) {
    std::filesystem::create_directories(folder);
    writeFile(file, bytes);
  }
};

// Every field is set to a non-default value first, so the expectations prove that reading assigns
// the defaults rather than leaving old values. The divisor's default is 10, not 0.
TEST_F(Config, NoFileGivesDefaultsAndCreatesNothing) {
  s.V_PASTA = "old";
  s.V_BALANCA = "old";
  s.V_PORTA = 9;
  s.V_VELOCIDADE = 9;
  s.V_DIVISOR = 9;
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_PASTA, "");
  EXPECT_EQ(s.V_BALANCA, "");
  EXPECT_EQ(s.V_PORTA, 0);
  EXPECT_EQ(s.V_VELOCIDADE, 0);
  EXPECT_EQ(s.V_DIVISOR, 10);
  EXPECT_FALSE(std::filesystem::exists(folder));
}

TEST_F(Config, ReadsAllFiveInTheirKinds) {
  givenFile(kConfigHeader + "Pasta=C:\\Pesagem\r\n" + kBalanca +
            "=Precision\r\nPorta=3\r\nVelocidade=9600\r\nDivisor=100\r\n");
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_PASTA, "C:\\Pesagem");
  EXPECT_EQ(s.V_BALANCA, "Precision");
  EXPECT_EQ(s.V_PORTA, 3);
  EXPECT_EQ(s.V_VELOCIDADE, 9600);
  EXPECT_EQ(s.V_DIVISOR, 100);
}

TEST_F(Config, MissingDivisorGivesTen) {
  givenFile(kConfigHeader + "Porta=1\r\nVelocidade=2400\r\n");
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_VELOCIDADE, 2400);
  EXPECT_EQ(s.V_DIVISOR, 10);
}

// Only the low byte of the parsed number is kept. 257 is 256+1, giving 1; 300 is 256+44, giving
// 44; -1 has the low byte 0xFF, giving 255. Empty and non-numeric text parse as 0.
TEST_F(Config, PortKeepsLowEightBits) {
  const std::pair<const char*, int> cases[] = {{"257", 1},   {"256", 0}, {"300", 44}, {"-1", 255},
                                               {"255", 255}, {"", 0},    {"x", 0}};
  // The same file is rewritten and the same state reused on each pass, so each case must overwrite
  // the previous port.
  for (const auto& [text, port] : cases) {
    givenFile(kConfigHeader + "Porta=" + text + "\r\n");
    LER_CONFIGURACAO(s);
    EXPECT_EQ(s.V_PORTA, port) << text;
  }
}

// The expectations show what the fields hold: the first 254 bytes of the folder and the first 29
// of the brand. Saving writes those cut values, not the originals.
TEST_F(Config, OverlongTextsKeepWhatFitsAndSaveWritesThat) {
  const std::string folderText(300, 'p');
  const std::string brand(40, 'b');
  givenFile(kConfigHeader + "Pasta=" + folderText + "\r\n" + kBalanca + "=" + brand + "\r\n");
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_PASTA, folderText.substr(0, 254));
  EXPECT_EQ(s.V_BALANCA, brand.substr(0, 29));
  GRAVAR(s);
  EXPECT_EQ(LER_INI("Configura\xE7\xE3o", "Pasta", "", "quorvel.ini"), folderText.substr(0, 254));
  EXPECT_EQ(LER_INI("Configura\xE7\xE3o", kBalanca, "", "quorvel.ini"), brand.substr(0, 29));
}

// After the save, Porta=257 comes back as 1. The three keys missing from the section go after its
// last key, Divisor, and before the blank line that precedes [Outra]. The unknown key Extra, the
// leading comment and the other sections stay byte for byte, and a negative speed is written with
// its sign.
TEST_F(Config, SaveWritesAllFiveAndKeepsTheRest) {
  givenFile("; kept\r\n[Portas]\r\nCOM3=/dev/ttyUSB0\r\n" + kConfigHeader +
            "Extra=1\r\nPorta=257\r\nDivisor=10\r\n\r\n[Outra]\r\nx=y\r\n");
  LER_CONFIGURACAO(s);
  s.V_PASTA = "C:\\Pesagem";
  s.V_BALANCA = "DIG";
  s.V_VELOCIDADE = -1200;
  GRAVAR(s);
  EXPECT_EQ(readFile(file), "; kept\r\n[Portas]\r\nCOM3=/dev/ttyUSB0\r\n" + kConfigHeader +
                                "Extra=1\r\nPorta=1\r\nDivisor=10\r\nPasta=C:\\Pesagem\r\n" +
                                kBalanca + "=DIG\r\nVelocidade=-1200\r\n\r\n[Outra]\r\nx=y\r\n");
}

TEST_F(Config, SaveKeepsTheWebSection) {
  const std::string web =
      "[Web]\r\nPorta=8080\r\nOrigens=https://erp.example.com\r\nEstavel=700\r\n";
  givenFile(web + kConfigHeader + "Porta=1\r\n");
  LER_CONFIGURACAO(s);
  s.V_BALANCA = "TOL";
  GRAVAR(s);
  const std::string saved = readFile(file);
  EXPECT_EQ(saved.substr(0, web.size()), web);
  EXPECT_NE(saved.find(kBalanca + "=TOL\r\n"), std::string::npos);
}

TEST_F(Config, SaveKeepsTheFormatSections) {
  const std::string formats =
      "[Marca.Doca]\r\nInicio=STX\r\nFim=ETX\r\nPeso=2-8\r\n; a comment\r\n"
      "[Marca.TOL]\r\nFim=LF\r\nPadrao=kg ([0-9.]+)\r\n";
  givenFile(kConfigHeader + kBalanca + "=TOL\r\n" + formats);
  LER_CONFIGURACAO(s);
  s.V_BALANCA = "Doca";
  GRAVAR(s);
  const std::string saved = readFile(file);
  EXPECT_EQ(saved.substr(saved.size() - formats.size()), formats);
  EXPECT_NE(saved.find(kBalanca + "=Doca\r\n"), std::string::npos);
}

// This inner config home takes over from the fixture's for this test, and the save creates
// a/b/quorvel itself. With no file to edit, all five keys are written in a fixed order, with the
// empty strings and the zero speed written out rather than omitted.
TEST_F(Config, SaveCreatesTheMissingFolder) {
  test::ScopedConfigHome deeper{dir / "a" / "b"};
  s.V_PORTA = 2;
  s.V_DIVISOR = 1;
  GRAVAR(s);
  EXPECT_EQ(
      readFile(dir / "a" / "b" / "quorvel" / "quorvel.ini"),
      kConfigHeader + "Pasta=\r\n" + kBalanca + "=\r\nPorta=2\r\nVelocidade=0\r\nDivisor=1\r\n");
}

// What people's editors save: the same settings in Windows-1252, and in UTF-8
// with and without a byte-order mark, read alike, section and key names with
// accents included.
struct EncodingCase {
  const char* name;
  std::string bytes;
};

// Lets test names and failure messages show the case name instead of the file's bytes.
void PrintTo(const EncodingCase& c, std::ostream* os) {
  *os << c.name;
}

// "[Configuração]", "Balança" and "/srv/Balança" spelt by `c` ('ç'), `a` ('ã').
std::string settingsSpelt(std::string_view c, std::string_view a, std::string_view comment) {
  // The views are copied into strings so they can be joined with +; `c` appears four times and `a`
  // once.
  const std::string cedilla(c), tilde(a);
  return "; " + std::string(comment) + "\r\n[Portas]\r\nCOM3=/dev/serial/by-id/Balan" + cedilla +
         "a\r\n[Configura" + cedilla + tilde + "o]\r\nPasta=/srv/Balan" + cedilla + "a\r\nBalan" +
         cedilla + "a=DIG\r\nPorta=3\r\nVelocidade=19200\r\nDivisor=100\r\n";
}

// The comment carries a three-byte UTF-8 character that Windows-1252 has no place for;
// SaveTurnsAUtf8FileIntoWindows1252 expects it to be saved as '?'.
const std::string kUtf8Text = settingsSpelt("\xC3\xA7", "\xC3\xA3", "peso \xE2\x86\x92 ERP");
const std::string kWindowsText = settingsSpelt("\xE7", "\xE3", "peso -> ERP");

class Encodings : public Config, public testing::WithParamInterface<EncodingCase> {};

// In every encoding, the values read come out as Windows-1252 bytes. That includes a key from
// another section, read through readSetting. The accented section name is found, so
// configurationProblem reports nothing.
TEST_P(Encodings, ReadAlike) {
  givenFile(GetParam().bytes);
  LER_CONFIGURACAO(s);
  EXPECT_EQ(s.V_PASTA,
            "/srv/Balan\xE7"
            "a");
  EXPECT_EQ(s.V_BALANCA, "DIG");
  EXPECT_EQ(s.V_PORTA, 3);
  EXPECT_EQ(s.V_VELOCIDADE, 19200);
  EXPECT_EQ(s.V_DIVISOR, 100);
  EXPECT_EQ(readSetting("Portas", "COM3", ""),
            "/dev/serial/by-id/Balan\xE7"
            "a");
  EXPECT_EQ(configurationProblem(), std::nullopt);
}

INSTANTIATE_TEST_SUITE_P(
    Files, Encodings,
    testing::Values(EncodingCase{"Windows1252", kWindowsText}, EncodingCase{"Utf8", kUtf8Text},
                    EncodingCase{"Utf8WithByteOrderMark", "\xEF\xBB\xBF" + kUtf8Text}),
    [](const auto& p) { return std::string(p.param.name); });

// Gravar writes Windows-1252, as the file has always been: a UTF-8 file
// becomes one in Windows-1252 whole, every other section and comment kept (a
// character beyond the page as '?'), and reads back the same.
TEST_F(Config, SaveTurnsAUtf8FileIntoWindows1252) {
  // The expected bytes after the save carry no byte-order mark, so a file read with one is written
  // back without it.
  for (const std::string& bytes : {kUtf8Text, "\xEF\xBB\xBF" + kUtf8Text}) {
    givenFile(bytes);
    LER_CONFIGURACAO(s);
    GRAVAR(s);
    EXPECT_EQ(readFile(file), settingsSpelt("\xE7", "\xE3", "peso ? ERP"));
    CaptureState again;
    LER_CONFIGURACAO(again);
    // Reading the saved file into a fresh state must give the same folder that was read from the
    // UTF-8 file.
    EXPECT_EQ(again.V_PASTA.view(), s.V_PASTA.view());
    EXPECT_EQ(again.V_VELOCIDADE, 19200);
    EXPECT_EQ(readSetting("Portas", "COM3", ""),
              "/dev/serial/by-id/Balan\xE7"
              "a");
  }
}

// A file already in Windows-1252, with values that have not changed, is saved byte for byte as it
// was.
TEST_F(Config, SaveLeavesAWindows1252FileInItsBytes) {
  givenFile(kWindowsText);
  LER_CONFIGURACAO(s);
  GRAVAR(s);
  EXPECT_EQ(readFile(file), kWindowsText);
}

// The settings that cannot be found bring one message that names the file.
TEST_F(Config, AFileWithoutTheConfigurationSectionIsNamed) {
  EXPECT_EQ(configurationProblem(), std::nullopt);  // no file: the defaults, as ever
  // [Configuracao] without accents is a different section, so this file lacks the one the settings
  // are read from.
  givenFile("[Portas]\r\nCOM1=/dev/ttyUSB0\r\n[Configuracao]\r\nPorta=1\r\n");
  const std::optional<std::string> problem = configurationProblem();
  ASSERT_TRUE(problem);
  // The file by its full name, in the folder the settings are read from.
  const std::u8string folderName = dir.path().u8string();
  // The message is in Windows-1252, so the expected folder text is the UTF-8 path converted the
  // same way.
  const std::string folderText =
      cp1252::fromUtf8Text(std::string(folderName.begin(), folderName.end())).value();
  EXPECT_TRUE(problem->starts_with("O arquivo de configura\xE7\xE3o " + folderText)) << *problem;
  EXPECT_TRUE(problem->ends_with("quorvel.ini n\xE3o tem a se\xE7\xE3o [Configura\xE7\xE3o]."))
      << *problem;
  // None of these counts as a problem: an empty file, a comment-only file, the section name in
  // capitals (accented capitals included), or the section placed after another one.
  for (const char* bytes : {"", "; nothing but a comment\r\n", "[CONFIGURA\xC7\xC3O]\r\n",
                            "[Web]\r\nPorta=8080\r\n[Configura\xE7\xE3o]\r\n"}) {
    givenFile(bytes);
    EXPECT_EQ(configurationProblem(), std::nullopt) << bytes;
  }
}

TEST_F(Config, NumbersAreTheSameInABrazilianLocale) {
  // The name is copied because the string that setlocale returns may be overwritten by its next
  // call.
  const std::string oldC = std::setlocale(LC_ALL, nullptr);
  if (std::setlocale(LC_ALL, "pt_BR.UTF-8") == nullptr) GTEST_SKIP() << "pt_BR.UTF-8 not installed";
  const std::locale oldGlobal = std::locale::global(std::locale("pt_BR.UTF-8"));
  s.V_VELOCIDADE = 1000000;
  // Written as a subtraction because the literal 2147483648 does not fit in an int, so negating it
  // would give a long.
  s.V_DIVISOR = -2147483647 - 1;
  GRAVAR(s);
  CaptureState back;
  LER_CONFIGURACAO(back);
  // Both locales are restored right after the save and the read-back, so only those two calls run
  // under pt_BR. The expectations below show that neither call uses a thousands separator.
  std::locale::global(oldGlobal);
  std::setlocale(LC_ALL, oldC.c_str());
  EXPECT_EQ(LER_INI("Configura\xE7\xE3o", "Velocidade", "", "quorvel.ini"), "1000000");
  EXPECT_EQ(LER_INI("Configura\xE7\xE3o", "Divisor", "", "quorvel.ini"), "-2147483648");
  EXPECT_EQ(back.V_VELOCIDADE, 1000000);
  EXPECT_EQ(back.V_DIVISOR, std::numeric_limits<std::int32_t>::min());
}

// From these cases: leading spaces and tabs are skipped, and an optional sign must be followed
// directly by digits. Digits are read up to the first non-digit, so "1.9" gives 1, and input with
// no digits gives 0. Values past either end of int32 saturate instead of wrapping, so 2147483648
// gives the maximum.
TEST(ProfileInteger, Conversions) {
  constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
  const std::pair<const char*, std::int32_t> cases[] = {
      {"2400", 2400},
      {"", 0},
      {"-12", -12},
      {"+7", 7},
      {" \t 5", 5},
      {"12abc", 12},
      {"1.9", 1},
      {"abc", 0},
      {"-", 0},
      {"+", 0},
      {"- 5", 0},
      {"2147483647", kMax},
      {"2147483648", kMax},
      {"-2147483648", kMin},
      {"-2147483649", kMin},
      {"99999999999999999999999", kMax},
      {"-99999999999999999999999", kMin},
      {"007", 7},
  };
  // The input text is streamed into the failure message so that a failing case names itself.
  for (const auto& [text, value] : cases) EXPECT_EQ(profileInteger(text), value) << text;
}

}  // namespace
}  // namespace quorvel
