/*
 * Builds the table of built-in line formats once and reads one frame's text against a format.
 * readFrame checks the exact length and the check byte first, then cuts the weight text out by
 * position or by the first regex group. It reads each status mark from a bit, a letter or a field
 * that replaces the weight, and parses the weight by the format's decimals rule. builtInFormats
 * keeps the rows in a function-local static, so the pointers that builtInFormat returns stay valid
 * for the life of the program. configuredFormat builds a row from the entries of the configuration
 * section that formatSection names.
 */
#include "scale/line_format.hpp"

#include <charconv>

#include "capture/state/text.hpp"
#include "profile/configuration.hpp"

namespace quorvel {
namespace {

// A mark that holds when bit `b` of the byte at `position` of the frame's text is set.
StatusMark bit(std::size_t position, std::uint8_t b) {
  StatusMark m;
  m.kind = StatusMark::Kind::Bit;
  m.position = position;
  m.bit = b;
  return m;
}

StatusMark letter(std::size_t position, char c) {
  StatusMark m;
  m.kind = StatusMark::Kind::Letter;
  m.position = position;
  m.letter = c;
  return m;
}

// A Field mark leaves `position` unused: holds compares the whole weight text with `text`.
StatusMark field(std::string text) {
  StatusMark m;
  m.kind = StatusMark::Kind::Field;
  m.field = std::move(text);
  return m;
}

// The four brands of the window's list, as they have always been read.
LineFormat brand(std::string_view name, std::int32_t firstSpeed, std::int32_t dataBits,
                 std::size_t length, std::size_t from, std::size_t count, bool divided) {
  LineFormat f;
  f.name = name;
  f.firstSpeed = firstSpeed;
  f.dataBits = dataBits;
  f.length = length;
  f.from = from;
  f.count = count;
  f.decimals = divided ? Decimals::Divisor : Decimals::Text;
  f.showsLength = divided;
  // A weight that starts at position 2 has its sign at position 1 ("-0005.67").
  if (from > 0) f.sign = from - 1;
  return f;
}

// The continuous protocol with three status bytes: STX, SWA, SWB, SWC, six
// weight digits, six tare digits where it sends them, CR, and a check byte
// where it sends one.
LineFormat threeStatusBytes(std::string_view name, bool tare, bool check) {
  LineFormat f;
  f.name = name;
  // Parity code 2 is even, with 7 data bits.
  f.parity = 2;
  f.dataBits = 7;
  f.start = kStx;
  f.end = '\r';
  f.check = check ? CheckByte::Sum7 : CheckByte::None;
  // 15 is three status bytes, six weight digits and six tare digits; without tare it is 9.
  f.length = tare ? 15 : 9;
  f.from = 3;
  f.count = 6;
  f.decimals = Decimals::StatusCode;
  // Byte 0 is SWA, whose bits 0-2 give the decimals code; the marks below read bits 0-3 of SWB at
  // position 1 (e.g. '(' 0x28 has bit 3 set: in motion).
  f.decimalsByte = 0;
  f.net = bit(1, 0);
  f.negative = bit(1, 1);
  f.overload = bit(1, 2);
  f.motion = bit(1, 3);
  return f;
}

// Answers ENQ with STX, five digits, ETX; "IIIII", "NNNNN" and "SSSSS" stand for
// a weight in motion, negative, over capacity.
LineFormat onDemand() {
  LineFormat f;
  f.name = "ENQ-STX";
  f.start = kStx;
  f.end = kEtx;
  f.length = 5;
  f.from = 0;
  f.count = 5;
  f.decimals = Decimals::Divisor;
  f.motion = field("IIIII");
  f.negative = field("NNNNN");
  f.overload = field("SSSSS");
  // ENQ is sent at every tick, and the five-character answer is the whole text.
  f.request = std::string(1, kEnq);
  return f;
}

// Continuous, stability as a letter ahead of the weight: E stable, I in motion.
LineFormat stabilityLetter(std::string_view name, bool stx) {
  LineFormat f;
  f.name = name;
  // With STX the frame ends at ETX and holds 8 characters, 7 of them weight from position 1;
  // without it CR ends a 9-character text with 8 weight characters.
  f.start = stx ? std::optional<char>(kStx) : std::nullopt;
  f.end = stx ? kEtx : '\r';
  f.length = stx ? 8 : 9;
  f.from = 1;
  f.count = stx ? 7 : 8;
  f.stable = letter(0, 'E');
  f.motion = letter(0, 'I');
  return f;
}

LineFormat plainText() {
  LineFormat f;
  f.name = "TEXTO";
  f.end = '\n';
  // Group 1 takes the optional sign, the digits and an optional fraction after a point or comma;
  // readFrame reads the weight from that group alone.
  f.pattern = R"(PESO:\s*([-+]?\s*[0-9]+(?:[.,][0-9]+)?)\s*kg)";
  // Compiled once when the table is built; a non-null `compiled` makes readFrame use the regex
  // instead of `from` and `count`.
  f.compiled = std::make_shared<const std::regex>(f.pattern, std::regex::ECMAScript);
  f.model = "PESO: {peso}kg";
  return f;
}

std::vector<LineFormat> makeBuiltIns() {
  // The first brand skips the first set-up (0), uses 7 data bits and divides by the divisor; the
  // other three are set up at 2400 first. The fourth starts its weight at 0, so it gets no sign
  // position.
  std::vector<LineFormat> rows{
      brand(kListedBrands[0], 0, 7, 7, 1, 6, true),
      brand(kListedBrands[1], 2400, 8, 8, 1, 7, false),
      brand(kListedBrands[2], 2400, 8, 8, 1, 7, false),
      brand(kListedBrands[3], 2400, 8, 6, 0, 6, false),
      threeStatusBytes("CONT-3S", true, false),
      threeStatusBytes("CONT-3S-CS", true, true),
      threeStatusBytes("CONT-3S-ST", false, false),
      threeStatusBytes("CONT-3S-ST-CS", false, true),
      onDemand(),
      stabilityLetter("CONT-EI", true),
      stabilityLetter("CONT-EI-CR", false),
      plainText(),
  };
  return rows;
}

// Whether the mark holds in `text`, or nothing when the format has no such mark.
std::optional<bool> holds(const StatusMark& m, std::string_view text, std::string_view weightText) {
  // A position past the text gives "unknown" (nullopt) rather than false, so a short frame leaves
  // the fact unset.
  switch (m.kind) {
    case StatusMark::Kind::None:
      return std::nullopt;
    case StatusMark::Kind::Bit:
      if (m.position >= text.size()) return std::nullopt;
      // The byte goes through unsigned char so that a byte above 127 is not sign-extended before
      // the shift.
      return ((static_cast<unsigned>(static_cast<unsigned char>(text[m.position])) >> m.bit) &
              1u) != 0;
    case StatusMark::Kind::Letter:
      if (m.position >= text.size()) return std::nullopt;
      return text[m.position] == m.letter;
    case StatusMark::Kind::Field:
      return weightText == m.field;
  }
  // Reached only for a kind value outside the enum.
  return std::nullopt;
}

// The digits of `text` (spaces aside, a sign ahead) with `places` decimals; a
// negative number of places multiplies ("0125", 2 -> 1.25; "0125", -1 -> 1250).
std::optional<Decimal> withPlaces(std::string_view text, int places) {
  std::string digits;
  bool negative = false;
  for (const char c : text) {
    if (c == ' ') continue;
    // A sign counts only before the first digit; a second '-' falls through to the digit check and
    // fails the parse.
    if ((c == '-' || c == '+') && digits.empty() && !negative) {
      negative = c == '-';
      continue;
    }
    // Any other character, a point or comma included, makes the text no number.
    if (c < '0' || c > '9') return std::nullopt;
    digits += c;
  }
  if (digits.empty()) return std::nullopt;
  if (places <= 0) {
    // Zero places appends nothing; -2 appends "00".
    digits.append(static_cast<std::size_t>(-places), '0');
  } else {
    const auto n = static_cast<std::size_t>(places);
    // Pads so that one digit stands before the point: "5" with 2 places becomes "005", then
    // "0.05".
    if (digits.size() <= n) digits.insert(0, n - digits.size() + 1, '0');
    digits.insert(digits.size() - n, 1, '.');
  }
  if (negative) digits.insert(0, 1, '-');
  return Decimal::tryParse(digits);
}

}  // namespace

const std::vector<LineFormat>& builtInFormats() {
  // Built on the first call; the language makes that initialisation happen once even across
  // threads.
  static const std::vector<LineFormat> rows = makeBuiltIns();
  return rows;
}

const LineFormat* builtInFormat(std::string_view name) {
  for (const LineFormat& f : builtInFormats())
    if (sameName(name, f.name)) return &f;
  return nullptr;
}

std::uint8_t checkByteOf(std::string_view bytes) {
  std::uint8_t sum = 0;
  for (const char c : bytes) sum = addToSum7(sum, static_cast<std::uint8_t>(c));
  // The byte that brings the 7-bit sum to 0: a sum of 0x30 gives 0x50, and 0x30 + 0x50 = 0x80,
  // which is 0 in 7 bits; a sum of 0 gives 0.
  return static_cast<std::uint8_t>((0x80u - sum) & 0x7Fu);
}

FrameReading readFrame(const LineFormat& f, std::string_view text, bool checkPassed,
                       std::int32_t divisor) {
  FrameReading r;
  // A length or check-byte fault returns at once with weight 0 and no status facts read.
  if (f.length != 0 && text.size() != f.length) {
    r.status.fault = FrameFault::Length;
    return r;
  }
  if (!checkPassed) {
    r.status.fault = FrameFault::CheckByte;
    return r;
  }
  std::string_view weightText;
  if (f.compiled) {
    std::match_results<std::string_view::const_iterator> m;
    // regex_search finds the pattern anywhere in the text; `m.size() < 2` rejects a pattern
    // without a capture group.
    if (!std::regex_search(text.begin(), text.end(), m, *f.compiled) || m.size() < 2) {
      r.status.fault = FrameFault::NotANumber;
      return r;
    }
    weightText =
        text.substr(static_cast<std::size_t>(m.position(1)), static_cast<std::size_t>(m.length(1)));
  } else if (f.from < text.size()) {
    // A count of 0 takes the rest of the text; substr also stops at the text's end when fewer than
    // `count` characters remain.
    weightText = text.substr(f.from, f.count == 0 ? std::string_view::npos : f.count);
  }

  r.status.negative = holds(f.negative, text, weightText);
  r.status.overload = holds(f.overload, text, weightText);
  r.status.net = holds(f.net, text, weightText);
  // A '-' at the sign position makes the weight negative even when the negative mark says
  // otherwise.
  if (f.sign && *f.sign < text.size())
    r.status.negative = r.status.negative.value_or(false) || text[*f.sign] == '-';
  const std::optional<bool> stable = holds(f.stable, text, weightText);
  const std::optional<bool> motion = holds(f.motion, text, weightText);
  if (stable == true || (!f.stable.defined() && motion == false))
    r.status.stable = true;
  else if (motion == true || (!f.motion.defined() && stable == false))
    r.status.stable = false;

  // A status in place of the weight field, and a weight over capacity, are no weight.
  for (const StatusMark* m : {&f.motion, &f.negative, &f.overload})
    if (m->kind == StatusMark::Kind::Field && weightText == m->field) return r;
  // Over capacity keeps the status facts and no fault, with weight 0.
  if (r.status.overload == true) return r;

  std::optional<Decimal> w;
  switch (f.decimals) {
    case Decimals::Text:
      w = Decimal::tryParse(weightText);
      break;
    case Decimals::Divisor:
      w = Decimal::tryParseDivided(weightText, divisor);
      break;
    case Decimals::Fixed:
      w = withPlaces(weightText, f.fixedDecimals);
      break;
    case Decimals::StatusCode:
      // A status byte past the text leaves `w` empty, which reports NotANumber.
      if (f.decimalsByte < text.size()) {
        // Code minus 2 gives the places: code 0 is -2 (x100), code 2 is 0, code 4 is 2, so SWA '$'
        // (0x24 & 7 = 4) with "001250" reads 12.50.
        const int code = static_cast<unsigned char>(text[f.decimalsByte]) & 0x07;
        w = withPlaces(weightText, code - 2);
      }
      break;
  }
  if (!w) {
    r.status.fault = FrameFault::NotANumber;
    return r;
  }
  // A negative fact from a bit, letter or sign flips a positive weight; a weight already negative
  // or zero is kept as parsed.
  r.weight = r.status.negative == true && *w > Decimal{}
                 ? Decimal::fromThousandths(-w->thousandths())
                 : *w;
  // With a sign position, a weight whose own text carried the minus also sets the negative fact.
  if (f.sign && r.weight < Decimal{}) r.status.negative = true;
  return r;
}

std::string formatSection(std::string_view name) {
  // Trailing spaces of the name are dropped: "DIG  " gives "Marca.DIG".
  return "Marca." + std::string(trimTrailingSpaces(name));
}

FormatDefinition configuredFormat(std::string_view name) {
  const ConfigurationSection section(formatSection(name));
  return formatFromEntries(name, [&](std::string_view key) { return section.value(key); });
}

}  // namespace quorvel
