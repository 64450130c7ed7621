/*
 * Builds the bytes a simulated scale sends for one row of the line-format table. frameFor asks
 * textFor for the text, then wraps it in the row's start, end and check bytes and applies any
 * spoiling the play asks for. textFor either fills the row's model, for pattern formats, or lays
 * out a fixed-width text: zeros, blanked status bytes, the weight field in the row's decimals, the
 * sign, any status text sent in place of the weight, and finally the status marks. formatLine
 * reuses frameFor for the four named brands, and parseWeight checks a typed weight before
 * Decimal::parse reads it.
 */
#include "tools/quorvel-sim/line_format.hpp"

#include <cstdlib>

namespace quorvel::sim {

namespace {

// Left-pads with '0' up to `width`; every caller first checks that the text is no wider than
// `width`.
std::string padded(std::string text, std::size_t width) {
  text.insert(0, width - text.size(), '0');
  return text;
}

// The magnitude in `width` characters: two decimals when they fit, else whole
// units, else all nines.
std::string weightField(std::int64_t thousandths, std::size_t width) {
  // Rounds to hundredths, half up, then tries "units.cents". 12500 thousandths in width 6 give
  // 1250, then "12.50", sent as "012.50". 1500000 give "1500.00", seven characters, so the
  // whole-unit branch sends "001500".
  const std::int64_t hundredths = (thousandths + 5) / 10;
  std::string cents = std::to_string(hundredths % 100);
  if (cents.size() < 2) cents.insert(0, 1, '0');
  const std::string twoDecimals = std::to_string(hundredths / 100) + "." + cents;
  if (twoDecimals.size() <= width) return padded(twoDecimals, width);
  const std::string whole = std::to_string((thousandths + 500) / 1000);
  if (whole.size() <= width) return padded(whole, width);
  return std::string(width, '9');
}

// The magnitude times `scale` over 1000, rounded, in `width` digits.
std::string scaledDigits(std::int64_t thousandths, std::int64_t scale, std::size_t width) {
  if (scale < 1) return std::string(width, '0');
  // `largest` is the greatest value that `width` digits hold, 999999 for width 6. It stops at
  // fifteen nines so that the multiplications below stay within 64 bits.
  std::int64_t largest = 0;
  for (std::size_t i = 0; i < width && largest < 100'000'000'000'000; ++i)
    largest = largest * 10 + 9;
  // Beyond this the reading exceeds the field for every scale.
  if (thousandths > largest * 1000) return std::string(width, '9');
  // A scale above a million, or a product that would pass 2^62, cannot be computed here, so the
  // field saturates instead.
  if (scale > 1'000'000 || thousandths > (std::int64_t{1} << 62) / scale)
    return std::string(width, '9');
  // Rounds half up: 123400 thousandths with scale 10 give (1234000 + 500) / 1000 = 1234, sent as
  // "001234".
  const std::int64_t raw = (thousandths * scale + 500) / 1000;
  return raw > largest ? std::string(width, '9') : padded(std::to_string(raw), width);
}

// Ten to the n; zero or a negative n gives 1.
std::int64_t powerOfTen(int n) {
  std::int64_t p = 1;
  while (n-- > 0) p *= 10;
  return p;
}

// Positions beyond the text are ignored. A bit mark sets or clears its bit in the byte already
// there. A letter mark writes its letter only while the fact holds, leaving the blank that textFor
// put there. Other kinds are handled by textFor.
void setMark(std::string& text, const StatusMark& m, bool holds) {
  if (m.position >= text.size()) return;
  char& c = text[m.position];
  if (m.kind == StatusMark::Kind::Bit) {
    const auto b = static_cast<char>(1 << m.bit);
    c = holds ? static_cast<char>(c | b) : static_cast<char>(c & ~b);
  } else if (m.kind == StatusMark::Kind::Letter && holds) {
    c = m.letter;
  }
}

// The weight as the pattern formats write it, with two decimals after a comma: -12500 thousandths
// give "-12,50".
std::string withComma(std::int64_t thousandths) {
  const std::int64_t hundredths = (std::llabs(thousandths) + 5) / 10;
  std::string cents = std::to_string(hundredths % 100);
  if (cents.size() < 2) cents.insert(0, 1, '0');
  return (thousandths < 0 ? "-" : "") + std::to_string(hundredths / 100) + "," + cents;
}

std::string textFor(const quorvel::LineFormat& f, const Play& p) {
  const bool negative = p.weight.thousandths() < 0;
  const std::int64_t magnitude = std::llabs(p.weight.thousandths());
  // Only the first "{peso}" of the model is replaced; a model without one is sent as it stands.
  if (!f.model.empty()) {
    std::string text = f.model;
    const auto at = text.find("{peso}");
    const std::string weight =
        p.bad == Play::Bad::Number ? "x,yz" : withComma(p.weight.thousandths());
    if (at != std::string::npos) text.replace(at, 6, weight);
    return text;
  }

  // Without a set length, the text runs to the end of the weight field.
  std::size_t size = f.length != 0 ? f.length : f.from + f.count;
  std::string text(size, '0');
  // Status bytes carry bit 5, as the continuous protocols send them.
  for (const StatusMark* m : {&f.stable, &f.motion, &f.negative, &f.overload, &f.net})
    if (m->kind == StatusMark::Kind::Bit && m->position < size) text[m->position] = 0x20;
  if (f.decimals == Decimals::StatusCode && f.decimalsByte < size) text[f.decimalsByte] = 0x20;
  for (const StatusMark* m : {&f.stable, &f.motion, &f.negative})
    if (m->kind == StatusMark::Kind::Letter && m->position < size) text[m->position] = ' ';

  // The sign goes to the negative mark when there is one. Otherwise it goes to the byte before the
  // field, unless the field starts the text or a stable or motion mark sits on that byte.
  // Otherwise, for a negative weight only, it goes into the field, which then gives one digit to
  // the '-'.
  const bool signMarked = f.negative.defined();
  const bool signBefore = !signMarked && f.from > 0 && [&] {
    for (const StatusMark* m : {&f.stable, &f.motion})
      if (m->defined() && m->position == f.from - 1) return false;
    return true;
  }();
  const bool signInside = negative && !signMarked && !signBefore;
  const std::size_t width = f.count - (signInside ? 1 : 0);
  std::string field;
  switch (f.decimals) {
    case Decimals::Text:
      field = weightField(magnitude, width);
      break;
    case Decimals::Divisor:
      field = scaledDigits(magnitude, p.divisor, width);
      break;
    case Decimals::Fixed:
      field = scaledDigits(magnitude, powerOfTen(f.fixedDecimals), width);
      break;
    // Two decimals, with the low three bits of the decimals byte set to 4 and its other bits kept.
    case Decimals::StatusCode:
      field = scaledDigits(magnitude, 100, width);
      if (f.decimalsByte < size)
        text[f.decimalsByte] = static_cast<char>((text[f.decimalsByte] & ~7) | 4);
      break;
  }
  if (signInside) field.insert(0, 1, '-');
  if (signBefore) text[f.from - 1] = negative ? '-' : '+';

  // A status that the format sends in place of the weight, the strongest first.
  const std::pair<const StatusMark*, bool> inPlace[] = {
      {&f.overload, p.overload}, {&f.negative, negative}, {&f.motion, p.motion}};
  // Overload outranks negative, which outranks motion; only marks of the Field kind replace the
  // weight.
  for (const auto& [m, holds] : inPlace)
    if (m->kind == StatusMark::Kind::Field && holds) {
      field = m->field;
      break;
    }
  if (p.bad == Play::Bad::Number) field.assign(field.size(), 'x');
  // Pads an in-place text shorter than the field with spaces, or cuts a longer one, so the text
  // keeps its size.
  field.resize(f.count, ' ');
  text.replace(f.from, f.count, field);

  setMark(text, f.negative, negative);
  setMark(text, f.overload, p.overload);
  setMark(text, f.net, p.net);
  setMark(text, f.motion, p.motion);
  // Stable holds whenever the frame does not report motion.
  setMark(text, f.stable, !p.motion);
  return text;
}

}  // namespace

std::string frameFor(const quorvel::LineFormat& f, const Play& p) {
  std::string text = textFor(f, p);
  // The extra '0' goes inside the text, ahead of the end byte, so the frame is one character too
  // long yet still ends as a frame does.
  if (p.bad == Play::Bad::Length) text += '0';
  std::string frame;
  if (f.start) frame += *f.start;
  frame += text;
  frame += f.end;
  if (f.check == CheckByte::Sum7) {
    // The check byte covers start, text and end; the spoilt one is one more, kept to seven bits.
    std::uint8_t c = checkByteOf(frame);
    if (p.bad == Play::Bad::CheckByte) c = static_cast<std::uint8_t>((c + 1) & 0x7F);
    frame += static_cast<char>(c);
  }
  return frame;
}

std::optional<Brand> brandNamed(std::string_view name) {
  if (name == "Precision") return Brand::Precision;
  if (name == "DIG") return Brand::DIG;
  if (name == "FIL") return Brand::FIL;
  if (name == "TOL") return Brand::TOL;
  return std::nullopt;
}

std::string formatLine(const LineFormat& format, Decimal weight) {
  // The brand's enum value indexes the built-in table, so the table's first rows must follow
  // Brand's order. The divisor matters only to a row with Divisor decimals.
  const quorvel::LineFormat& row = builtInFormats()[static_cast<std::size_t>(format.brand)];
  Play play;
  play.weight = weight;
  play.divisor = format.divisor;
  std::string line = (format.stx ? "\x02" : "") + frameFor(row, play);
  if (format.crlf) line += '\n';
  return line;
}

std::optional<Decimal> parseWeight(std::string_view text) {
  std::size_t i = 0;
  // At most one leading sign.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
  bool digit = false;
  bool mark = false;
  std::size_t wholeDigits = 0;  // significant digits before the mark
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c >= '0' && c <= '9') {
      digit = true;
      // Leading zeros are not counted: "0012.5" has two whole digits, so the limit of twelve
      // applies however the number is padded.
      if (!mark && (wholeDigits > 0 || c != '0')) ++wholeDigits;
    } else if ((c == '.' || c == ',') && !mark) {
      mark = true;
    } else {
      return std::nullopt;
    }
  }
  // A sign or mark with no digit, such as "+" or ",", is refused.
  if (!digit || wholeDigits > 12) return std::nullopt;
  const Decimal d = Decimal::parse(text);
  // The parser answers 0 when rounding carries the value beyond 15 digits.
  if (wholeDigits > 0 && d.thousandths() == 0) return std::nullopt;
  return d;
}

}  // namespace quorvel::sim
