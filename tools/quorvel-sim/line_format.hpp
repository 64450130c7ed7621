#pragma once
// The frames a scale sends, as the simulator writes them, for every row of the
// line-format table (scale/line_format.hpp).
//
// The weight goes into the format's weight field: with the format's decimals
// ("Divisor": the raw reading, weight x divisor; "StatusCode": two places, the
// status byte saying so; fixed places; or, for a weight text, two decimals when
// they fit the field, "0012.50", else whole units, "001500"). A weight that
// does not fit is sent as the field's largest value (all nines); a divisor
// below 1 sends the raw reading 0. The sign goes to the format's negative mark,
// else to the place just before the field ('+' or '-'), else into the field.
// Status facts go to the format's marks; a fact that the format marks by a text
// in place of the weight ("IIIII") replaces the weight. A format with a pattern
// is written by its model, "{peso}" standing for the weight with a comma.
//
// The four brands' lines, for example: "Precision" "+001234" (123.4, divisor
// 10), "DIG" and "FIL" "+0012.50", "TOL" "012.50"; each ends with CR.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/state/decimal.hpp"
#include "scale/line_format.hpp"

namespace quorvel::sim {

enum class Brand { Precision, DIG, FIL, TOL };

// The brand of that exact name (case-sensitive), else nothing.
std::optional<Brand> brandNamed(std::string_view name);

struct LineFormat {
  Brand brand = Brand::TOL;
  std::int32_t divisor = 10;  // of "Precision"
  bool crlf = false;
  bool stx = false;
};

// What one frame says, and how it is spoilt on demand.
struct Play {
  enum class Bad { None, CheckByte, Length, Number };
  Decimal weight;
  bool motion = false;
  bool overload = false;
  bool net = false;
  Bad bad = Bad::None;
  std::int32_t divisor = 10;
};

// One whole frame: start byte, text, end byte, check byte.
std::string frameFor(const quorvel::LineFormat& format, const Play& play);

// A line of one of the four brands, with CR LF for `crlf` and STX ahead for `stx`.
std::string formatLine(const LineFormat& format, Decimal weight);

// A weight as typed in an option, the same in every locale: an optional sign,
// digits and at most one '.' or ','. Anything else, or a value beyond 15 digits
// (12 before the mark), gives nothing.
std::optional<Decimal> parseWeight(std::string_view text);

}  // namespace quorvel::sim
