/*
 * Unit tests for the capture state's parts: the initial CaptureState and its Text limits, Text
 * truncation, name comparison, Decimal parsing and division into thousandths, text formatting
 * independent of locale, Windows-1252/UTF-8 conversion and ASCII-only case changes. Values are
 * compared as integer thousandths, so 12.5 is 12'500. The table-driven suites name each generated
 * test after its case's name field, and PrintTo prints only that name when a case fails.
 */
#include <gtest/gtest.h>

#include <charconv>
#include <clocale>
#include <limits>

#include "capture/state/ascii.hpp"
#include "capture/state/cp1252.hpp"
#include "capture/state/state.hpp"

namespace quorvel {
namespace {

// Everything in a fresh state is zero or empty except the divisor; maxLength is how many bytes
// each Text field can keep.
TEST(CaptureState, StartsEmptyWithDivisorTen) {
  const CaptureState s;
  EXPECT_EQ(s.V_DIVISOR, 10);
  EXPECT_EQ(s.V_TAM, 0u);
  EXPECT_EQ(s.V_PESO, Decimal{});
  EXPECT_EQ(s.RETCODE, 0);
  EXPECT_EQ(s.FLAG_ABERTA, 0);
  EXPECT_EQ(s.V_PORTA, 0);
  EXPECT_EQ(s.V_VELOCIDADE, 0);
  EXPECT_EQ(s.WINDOWOPENED + s.WINDOWINITIALIZED + s.V_ERRO + s.WHANDLE, 0);
  for (const Text* t : {&s.V_NOME_CPD, &s.STRLEITURA, &s.V_BUFFER, &s.V_PASTA, &s.V_BALANCA})
    EXPECT_TRUE(t->empty());
  EXPECT_EQ(s.V_NOME_CPD.maxLength(), 50u);
  EXPECT_EQ(s.V_BUFFER.maxLength(), 254u);
  EXPECT_EQ(s.V_PASTA.maxLength(), 254u);
  EXPECT_EQ(s.V_BALANCA.maxLength(), 29u);
}

// A longer assignment keeps the first capacity-1 bytes: Text(30) given 41 bytes keeps 29 'x' and
// drops the 'y'. An embedded NUL ends the text, so "ab\0cd" becomes "ab", and append returns false
// once full, so Text(3) takes two characters.
TEST(Text, KeepsFirstBytesUpToCapacityLessOne) {
  Text t(30);
  t = std::string(40, 'x') + "y";
  EXPECT_EQ(t.view(), std::string(29, 'x'));
  t = std::string_view("ab\0cd", 5);
  EXPECT_EQ(t.view(), "ab");
  t = "Balan\xE7" "a";  // bytes pass through unchanged
  EXPECT_EQ(t.view(), "Balan\xE7" "a");

  Text small(3);
  EXPECT_TRUE(small.append('1'));
  EXPECT_TRUE(small.append('2'));
  EXPECT_FALSE(small.append('3'));
  EXPECT_EQ(small.view(), "12");
}

// Only trailing spaces are ignored; case and leading spaces count, and a blank name equals the
// empty one.
TEST(Text, NamesCompareExactlyButForTrailingSpaces) {
  EXPECT_TRUE(sameName("TOL   ", "TOL"));
  EXPECT_FALSE(sameName("tol", "TOL"));
  EXPECT_FALSE(sameName(" TOL", "TOL"));
  EXPECT_TRUE(sameName("   ", ""));
}

// One row of the parse table: the generated test's name, the input text and the expected value in
// thousandths.
struct ParseCase {
  const char* name;
  const char* text;
  std::int64_t thousandths;
};

// gtest calls this to print a parameter, so a failure shows the case name rather than the struct's
// raw bytes.
void PrintTo(const ParseCase& c, std::ostream* os) {
  *os << c.name;
}

class DecimalParse : public testing::TestWithParam<ParseCase> {};

TEST_P(DecimalParse, GivesExactThousandths) {
  EXPECT_EQ(Decimal::parse(GetParam().text).thousandths(), GetParam().thousandths)
      << '"' << GetParam().text << '"';
}

// Worked rows: "-0012,5" takes the comma as the decimal mark and gives -12'500, and "0.0005" and
// "-0.0005" round the half away from zero to 1 and -1. Malformed text gives 0, and so does a value
// past 15 digits: "1000000000000" has 13 whole digits, and "999999999999.9995" rounds above
// 999999999999.999.
INSTANTIATE_TEST_SUITE_P(
    Table, DecimalParse,
    testing::Values(
        ParseCase{"Digits", "001234", 1'234'000}, ParseCase{"LeadingSpaces", "  12.5", 12'500},
        ParseCase{"SpacesBetweenDigits", "1 2 3", 123'000},
        ParseCase{"SignAndDecimalComma", "-0012,5", -12'500}, ParseCase{"PlusSign", "+7", 7'000},
        ParseCase{"NoWholePart", ".5", 500}, ParseCase{"NoDecimals", "3.", 3'000},
        ParseCase{"FourthDecimalFiveRoundsUp", "0.0005", 1},
        ParseCase{"BelowHalfRoundsDown", "0.0004999", 0},
        ParseCase{"NegativeRoundsAwayFromZero", "-0.0005", -1},
        ParseCase{"FifteenDigits", "999999999999.999", 999'999'999'999'999},
        // no number: 0
        ParseCase{"Empty", "", 0}, ParseCase{"Blank", "   ", 0}, ParseCase{"SignAlone", "-", 0},
        ParseCase{"MarkAlone", ".", 0}, ParseCase{"Letter", "12a", 0},
        ParseCase{"TwoMarks", "1.2.3", 0}, ParseCase{"TrailingSign", "1-", 0},
        ParseCase{"TwoSigns", "--1", 0}, ParseCase{"Exponent", "1e3", 0},
        ParseCase{"ThirteenWholeDigits", "1000000000000", 0},
        ParseCase{"RoundsPastFifteenDigits", "999999999999.9995", 0},
        ParseCase{"ControlCharacter", "\00212", 0}),
    [](const auto& p) { return std::string(p.param.name); });

// One row of the division table: text, divisor, and the expected quotient in thousandths.
struct QuotientCase {
  const char* name;
  const char* text;
  std::int32_t divisor;
  std::int64_t thousandths;
};

void PrintTo(const QuotientCase& c, std::ostream* os) {
  *os << c.name;
}

class DecimalQuotient : public testing::TestWithParam<QuotientCase> {};

// The quotient comes from the exact text with a single rounding: "1.2345"/10 is 0.12345, giving
// 123, whereas rounding the text first to 1.235 would give 0.1235 and 124.
TEST_P(DecimalQuotient, DividesTheExactNumberAndRoundsOnce) {
  const QuotientCase& c = GetParam();
  EXPECT_EQ(Decimal::parseDivided(c.text, c.divisor).thousandths(), c.thousandths)
      << '"' << c.text << "\" / " << c.divisor;
}

// "1"/3 gives 333 and "2"/3 gives 667; halves go away from zero with the divisor's sign counted,
// so "0.001"/2 gives 1 and "0.001"/-2 gives -1. 999999999999.999 divided by -2147483648 is about
// -465.6613, giving -465'661. A zero divisor, text beyond the parse range or no number gives 0.
INSTANTIATE_TEST_SUITE_P(
    Table, DecimalQuotient,
    testing::Values(QuotientCase{"Reading", "001234", 10, 123'400},
                    QuotientCase{"ByOne", "001500", 1, 1'500'000},
                    QuotientCase{"Thirds", "1", 3, 333}, QuotientCase{"TwoThirds", "2", 3, 667},
                    // The text keeps all its decimals until the one rounding.
                    QuotientCase{"FourDecimals", "1.2345", 10, 123},
                    QuotientCase{"FourDecimalsAboveHalf", "1.2355", 10, 124},
                    QuotientCase{"ExactHalfRoundsUp", "1.235", 10, 124},
                    QuotientCase{"ExactHalfNegative", "-1.235", 10, -124},
                    QuotientCase{"HalfOfTheLastPlace", "0.001", 2, 1},
                    QuotientCase{"NegativeHalf", "-0.001", 2, -1},
                    QuotientCase{"NegativeDivisor", "0.001", -2, -1},
                    QuotientCase{"ManyDecimalsJustAboveHalf", "0.00150000001", 3, 1},
                    QuotientCase{"ManyDecimalsJustBelowHalf", "0.00149999999", 3, 0},
                    QuotientCase{"FifteenDigitsByTheLeastDivisor", "999999999999.999",
                                 std::numeric_limits<std::int32_t>::min(), -465'661},
                    QuotientCase{"TooLargeToDivide", "1000000000000", 1000, 0},
                    QuotientCase{"DivisorZero", "5", 0, 0},
                    QuotientCase{"NoNumber", "abc", 10, 0}),
    [](const auto& p) { return std::string(p.param.name); });

TEST(Decimal, WritesTextInEveryLocale) {
  std::setlocale(LC_ALL,
                 "pt_BR.UTF-8");  // decimal comma where installed; the texts must not change
  struct Case {
    std::int64_t t;
    const char* fixed;
    const char* shortest;
  };
  for (const Case& c :
       {Case{123'400, "123.400", "123.4"}, Case{1'500'000, "1500.000", "1500"},
        Case{-12'500, "-12.500", "-12.5"}, Case{1, "0.001", "0.001"}, Case{0, "0.000", "0"},
        Case{Decimal::kMaxThousandths, "999999999999.999", "999999999999.999"}}) {
    const auto v = Decimal::fromThousandths(c.t);
    EXPECT_EQ(v.toString(), c.fixed);
    EXPECT_EQ(v.toShortestText(), c.shortest);
    const std::string text = v.toShortestText();
    double back = 0;
    std::from_chars(text.data(), text.data() + text.size(), back);
    EXPECT_EQ(back, v.toDouble());
  }
  // The mark passed as an argument is the only way shown to get a comma.
  EXPECT_EQ(Decimal::fromThousandths(12'500).toString(','), "12,500");
  std::setlocale(LC_ALL, "C");
}

// Bytes 1 to 255 must survive UTF-8 and back unchanged; fromUtf8 gives nullopt for a character
// outside the page, a four-byte sequence or a sequence cut short.
TEST(Cp1252, RoundTripsEveryByteAndRefusesWhatItCannotHold) {
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  EXPECT_EQ(cp1252::fromUtf8(cp1252::toUtf8(all)), all);
  EXPECT_EQ(cp1252::toUtf8("Configura\xE7\xE3o"), "Configuração");
  EXPECT_EQ(cp1252::fromUtf8("Balança"),
            "Balan\xE7"
            "a");
  EXPECT_EQ(cp1252::fromUtf8("€"), "\x80");
  EXPECT_EQ(cp1252::fromUtf8("Ω"), std::nullopt);     // not in the page
  EXPECT_EQ(cp1252::fromUtf8("😀"), std::nullopt);     // four-byte sequence
  EXPECT_EQ(cp1252::fromUtf8("\xC3"), std::nullopt);  // cut sequence
  EXPECT_EQ(cp1252::fromUtf8("\xE2\x82"), std::nullopt);
}

// Only the 26 ASCII letters change case: the neighbours of A-Z and a-z, and
// every byte from 0x80 up (Windows-1252 letters with accents among them), stay.
TEST(AsciiCase, ChangesOnlyTheAsciiLetters) {
  // A byte with its expected lower and upper forms.
  struct Case {
    char in, lower, upper;
  };
  // '@', '[', '`' and '{' sit just outside A-Z and a-z, so a range off by one would change them;
  // 0xC0/0xE0 differ by 0x20 like ASCII letters but must stay as they are.
  const Case cases[] = {
      {'A', 'a', 'A'},          {'Z', 'z', 'Z'},          {'a', 'a', 'A'},
      {'z', 'z', 'Z'},          {'@', '@', '@'},          {'[', '[', '['},
      {'`', '`', '`'},          {'{', '{', '{'},          {'0', '0', '0'},
      {'\0', '\0', '\0'},       {'\xC0', '\xC0', '\xC0'}, {'\xE0', '\xE0', '\xE0'},
      {'\xC1', '\xC1', '\xC1'}, {'\xFA', '\xFA', '\xFA'}, {'\x8A', '\x8A', '\x8A'},
      {'\xFF', '\xFF', '\xFF'},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ascii::lower(c.in), c.lower) << int(static_cast<unsigned char>(c.in));
    EXPECT_EQ(ascii::upper(c.in), c.upper) << int(static_cast<unsigned char>(c.in));
  }
  // Every byte from 0x80 up is passed as an unsigned value and must come back as the same value.
  for (unsigned b = 0x80; b <= 0xFF; ++b) {
    EXPECT_EQ(ascii::lower(b), b);
    EXPECT_EQ(ascii::upper(b), b);
  }
  // The wide-character overloads follow the same rule, so U+00C0 and U+0130 are unchanged.
  EXPECT_EQ(ascii::lower(L'\u00C0'), L'\u00C0');
  EXPECT_EQ(ascii::lower(L'\u0130'), L'\u0130');  // Turkish capital I with a dot
  EXPECT_EQ(ascii::lowered("Balan\xC7"
                           "A.EXE"),
            "balan\xC7"
            "a.exe");
  EXPECT_EQ(ascii::raised("cpd-\xE7"
                          "a.local"),
            "CPD-\xE7"
            "A.LOCAL");
}

// Equal only if the lengths match and every position is equal after ASCII letters are folded; 0x20
// apart is not enough for non-letters.
TEST(AsciiCase, SameIgnoringCaseMatchesLettersOnly) {
  EXPECT_TRUE(ascii::sameIgnoringCase("LocalHost", "localhost"));
  EXPECT_TRUE(ascii::sameIgnoringCase(L"QUORVEL.exe", L"quorvel.EXE"));
  EXPECT_TRUE(ascii::sameIgnoringCase("", ""));
  EXPECT_FALSE(ascii::sameIgnoringCase("localhost", "localhos"));
  EXPECT_FALSE(ascii::sameIgnoringCase("@[", "`{"));      // 0x20 apart, yet no letters
  EXPECT_FALSE(ascii::sameIgnoringCase("\xC0", "\xE0"));  // Windows-1252 capital and small A grave
  EXPECT_FALSE(ascii::sameIgnoringCase(L"\u00C9", L"\u00E9"));
}

}  // namespace
}  // namespace quorvel
