/*
 * Converts between Windows-1252 bytes and UTF-8. toUtf8 maps each byte through codePoint and
 * encodes the result. decode reads one UTF-8 sequence at a time, maps its code point back with
 * byteFor, and gives nothing at the first malformed sequence. fromUtf8 and fromUtf8Text differ
 * only in the replacement they pass to decode.
 */
#include "cp1252.hpp"

#include <array>
#include <cstdint>

namespace quorvel::cp1252 {
namespace {

// Code points of the bytes 80 to 9F; the rest of the page is Latin-1.
constexpr std::array<char32_t, 32> kHigh{
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178};

// Bytes 80 to 9F index kHigh from 0; every other byte is its own code point, so A9 gives U+00A9.
char32_t codePoint(unsigned char b) {
  return (b >= 0x80 && b < 0xA0) ? kHigh[b - 0x80] : static_cast<char32_t>(b);
}

// Code points below 80 and from A0 to FF are their own byte; any other is searched for among the
// 32 entries of kHigh, and its index plus 80 is the byte.
std::optional<unsigned char> byteFor(char32_t cp) {
  if (cp < 0x80 || (cp >= 0xA0 && cp <= 0xFF)) return static_cast<unsigned char>(cp);
  for (std::size_t i = 0; i < kHigh.size(); ++i)
    if (kHigh[i] == cp) return static_cast<unsigned char>(0x80 + i);
  return std::nullopt;
}

// Writing only the one- to three-byte forms is enough here, because every code point that
// codePoint yields is below 0x10000.
void appendUtf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    // U+00E9 gives C3 A9: 0xC0 | (0xE9 >> 6) is C3, and 0x80 | (0xE9 & 0x3F) is A9.
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

std::string toUtf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (const char c : bytes) appendUtf8(out, codePoint(static_cast<unsigned char>(c)));
  return out;
}

namespace {

// `replacement` stands for a character beyond the page; without one, such a
// character gives nothing.
std::optional<std::string> decode(std::string_view utf8, std::optional<char> replacement) {
  std::string out;
  out.reserve(utf8.size());
  for (std::size_t i = 0; i < utf8.size();) {
    const auto lead = static_cast<unsigned char>(utf8[i]);
    int extra = 0;
    char32_t cp = 0;
    if (lead < 0x80) {
      cp = lead;
    } else if ((lead & 0xE0) == 0xC0) {
      extra = 1;
      cp = lead & 0x1F;
    } else if ((lead & 0xF0) == 0xE0) {
      extra = 2;
      cp = lead & 0x0F;
    } else if ((lead & 0xF8) == 0xF0) {
      extra = 3;  // beyond the page, but valid text
      cp = lead & 0x07;
    } else {
      return std::nullopt;
    }
    // A sequence whose continuation bytes would run past the end gives nothing; a lone C3 at the
    // end has i + 1 equal to the size.
    if (i + static_cast<std::size_t>(extra) >= utf8.size() && extra > 0) return std::nullopt;
    for (int k = 1; k <= extra; ++k) {
      const auto cont = static_cast<unsigned char>(utf8[i + static_cast<std::size_t>(k)]);
      if ((cont & 0xC0) != 0x80) return std::nullopt;
      // Each continuation byte adds six bits: C3 A9 gives (3 << 6) | 0x29, which is E9.
      cp = (cp << 6) | (cont & 0x3F);
    }
    // A character that byteFor cannot place becomes the replacement when there is one, and
    // otherwise fails the whole text.
    if (const auto b = byteFor(cp))
      out += static_cast<char>(*b);
    else if (replacement)
      out += *replacement;
    else
      return std::nullopt;
    i += 1 + static_cast<std::size_t>(extra);
  }
  return out;
}

}  // namespace

std::optional<std::string> fromUtf8(std::string_view utf8) {
  return decode(utf8, std::nullopt);
}

std::optional<std::string> fromUtf8Text(std::string_view utf8) {
  return decode(utf8, '?');
}

}  // namespace quorvel::cp1252
