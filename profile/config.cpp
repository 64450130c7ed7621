/*
 * Binds five fields of the capture state record to one section of the configuration file.
 * LER_CONFIGURACAO builds one ConfigurationSection, so all five values come from a single snapshot
 * of the file. GRAVAR prepares the file first, then writes every field with ESCREVER_INI.
 * configurationProblem scans the raw text for section headers by itself, apart from the ini
 * lookup, so that it can tell an empty or sectionless file from one that lacks this section.
 */
#include "profile/config.hpp"

#include <charconv>
#include <cstdint>
#include <string>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "profile/ini.hpp"
#include "profile/ini_format.hpp"

namespace quorvel {
namespace {

// Windows-1252 bytes: existing files spell these names so.
constexpr std::string_view kSection = "Configura\xE7\xE3o";
constexpr std::string_view kPasta = "Pasta";
constexpr std::string_view kBalanca =
    "Balan\xE7"
    "a";
constexpr std::string_view kPorta = "Porta";
constexpr std::string_view kVelocidade = "Velocidade";
constexpr std::string_view kDivisor = "Divisor";

// The 24-byte buffer is large enough for any int64: INT64_MIN takes 19 digits plus a sign, so
// to_chars cannot fail here.
std::string decimalText(std::int64_t n) {
  // to_chars ignores the locale, so the digits are the same everywhere.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  return std::string(buffer, r.ptr);
}

// Whether the text names a section "Configuração", and whether it has any.
struct Sections {
  bool any = false;
  bool configuration = false;
};

// Splitting at either CR or LF makes a CRLF pair yield an empty line between them, which the '['
// test skips. A header with no ']' takes the rest of its line as the name, because find gives npos
// and substr then keeps everything.
Sections sectionsOf(std::string_view text) {
  Sections found;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = trimProfileBlanks(text.substr(0, end));
    // A last line with no line break consumes the rest of the text and ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
    if (!line.starts_with('[')) continue;
    line.remove_prefix(1);
    found.any = true;
    if (sameProfileName(trimProfileBlanks(line.substr(0, line.find(']'))), kSection))
      found.configuration = true;
  }
  return found;
}

}  // namespace

std::optional<std::string> configurationProblem() {
  const std::optional<std::string> text = configurationText();
  if (!text) return std::nullopt;
  const Sections sections = sectionsOf(*text);
  // A text with no header at all, such as an empty file or one holding only keys, is not reported.
  if (!sections.any || sections.configuration) return std::nullopt;
  const std::u8string path = configurationPath().u8string();
  // The path's UTF-8 bytes are converted to Windows-1252 for the message; if they cannot be
  // converted, value_or keeps them unchanged.
  const std::string_view utf8(reinterpret_cast<const char*>(path.data()), path.size());
  return "O arquivo de configura\xE7\xE3o " +
         cp1252::fromUtf8Text(utf8).value_or(std::string(utf8)) + " n\xE3o tem a se\xE7\xE3o [" +
         std::string(kSection) + "].";
}

void LER_CONFIGURACAO(CaptureState& s) {
  const ConfigurationSection section(kSection);
  // A missing key parses the default text instead, so an absent Divisor gives
  // profileInteger("10"), which is 10.
  const auto integer = [&](std::string_view key, std::string_view defaultText) {
    return profileInteger(section.setting(key, defaultText));
  };
  s.V_PASTA = section.setting(kPasta, "");
  s.V_BALANCA = section.setting(kBalanca, "");
  // The port field is a byte: it keeps the low 8 bits of the number.
  s.V_PORTA = static_cast<std::uint8_t>(static_cast<std::uint32_t>(integer(kPorta, "0")) & 0xFFu);
  s.V_VELOCIDADE = integer(kVelocidade, "0");
  s.V_DIVISOR = integer(kDivisor, "10");
}

void GRAVAR(const CaptureState& s) {
  // This must come before the writes, so that a UTF-8 file is rewritten in Windows-1252 before the
  // Windows-1252 values are added to it.
  prepareConfigurationForWriting();
  ESCREVER_INI(kSection, kPasta, s.V_PASTA.view(), kConfigurationFile);
  ESCREVER_INI(kSection, kBalanca, s.V_BALANCA.view(), kConfigurationFile);
  // The uint8_t port is converted to int64 here, so it is written as digits (for example "3") and
  // not as a raw byte.
  ESCREVER_INI(kSection, kPorta, decimalText(s.V_PORTA), kConfigurationFile);
  ESCREVER_INI(kSection, kVelocidade, decimalText(s.V_VELOCIDADE), kConfigurationFile);
  ESCREVER_INI(kSection, kDivisor, decimalText(s.V_DIVISOR), kConfigurationFile);
}

}  // namespace quorvel
