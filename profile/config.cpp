#include "profile/config.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <limits>
#include <string>
#include <system_error>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "profile/ini.hpp"
#include "profile/ini_format.hpp"
#include "profile/paths.hpp"
#include "profile/profile_file.hpp"

namespace quorvel {
namespace {

// Windows-1252 bytes: existing files spell these names so.
constexpr std::string_view kSection = "Configura\xE7\xE3o";
constexpr std::string_view kFile = "quorvel.ini";
constexpr std::string_view kPasta = "Pasta";
constexpr std::string_view kBalanca =
    "Balan\xE7"
    "a";
constexpr std::string_view kPorta = "Porta";
constexpr std::string_view kVelocidade = "Velocidade";
constexpr std::string_view kDivisor = "Divisor";

std::string decimalText(std::int64_t n) {
  // to_chars ignores the locale, so the digits are the same everywhere.
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  return std::string(buffer, r.ptr);
}

std::int32_t readInteger(std::string_view key, std::string_view defaultText) {
  return profileInteger(readSetting(kSection, key, defaultText));
}

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes of a file read as UTF-8 text, in Windows-1252; nothing for a file
// of Windows-1252 bytes.
std::optional<std::string> fromUtf8File(std::string_view bytes) {
  const bool marked = bytes.starts_with(kByteOrderMark);
  if (marked) bytes.remove_prefix(kByteOrderMark.size());
  const bool beyondAscii =
      std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
  if (!beyondAscii) return marked ? std::optional<std::string>(bytes) : std::nullopt;
  if (auto text = cp1252::fromUtf8Text(bytes)) return text;
  // A mark before bytes that are no UTF-8: what follows it is read as ever.
  return marked ? std::optional<std::string>(bytes) : std::nullopt;
}

// The file's text, in Windows-1252.
std::string configurationText(std::string_view bytes) {
  std::optional<std::string> text = fromUtf8File(bytes);
  return text ? std::move(*text) : std::string(bytes);
}

std::optional<std::string> configurationBytes() {
  const std::filesystem::path path = resolveProfileNameForReading(kFile);
  if (path.empty()) return std::nullopt;
  return readProfileBytes(path);
}

// Whether the text names a section "Configuração", and whether it has any.
struct Sections {
  bool any = false;
  bool configuration = false;
};

Sections sectionsOf(std::string_view text) {
  Sections found;
  while (!text.empty()) {
    const std::size_t end = text.find_first_of("\r\n");
    std::string_view line = trimProfileBlanks(text.substr(0, end));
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

std::int32_t profileInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kMax + 1) magnitude = kMax + 1;  // enough to clamp either way
  }
  const std::int64_t n = negative ? -magnitude : magnitude;
  return static_cast<std::int32_t>(n > kMax ? kMax : n < kMin ? kMin : n);
}

std::string readSetting(std::string_view section, std::string_view key,
                        std::string_view defaultValue) {
  if (const std::optional<std::string> bytes = configurationBytes()) {
    const std::string text = configurationText(*bytes);
    if (const auto value = findProfileValue(text, section, key)) return std::string(*value);
  }
  return std::string(trimTrailingSpaces(defaultValue));
}

std::optional<std::string> configurationProblem() {
  const std::optional<std::string> bytes = configurationBytes();
  if (!bytes) return std::nullopt;
  const Sections sections = sectionsOf(configurationText(*bytes));
  if (!sections.any || sections.configuration) return std::nullopt;
  const std::u8string path = resolveProfileNameForReading(kFile).u8string();
  const std::string_view utf8(reinterpret_cast<const char*>(path.data()), path.size());
  return "O arquivo de configura\xE7\xE3o " +
         cp1252::fromUtf8Text(utf8).value_or(std::string(utf8)) + " n\xE3o tem a se\xE7\xE3o [" +
         std::string(kSection) + "].";
}

void LER_CONFIGURACAO(CaptureState& s) {
  s.V_PASTA = readSetting(kSection, kPasta, "");
  s.V_BALANCA = readSetting(kSection, kBalanca, "");
  // The port field is a byte: it keeps the low 8 bits of the number.
  s.V_PORTA =
      static_cast<std::uint8_t>(static_cast<std::uint32_t>(readInteger(kPorta, "0")) & 0xFFu);
  s.V_VELOCIDADE = readInteger(kVelocidade, "0");
  s.V_DIVISOR = readInteger(kDivisor, "10");
}

void GRAVAR(const CaptureState& s) {
  std::error_code ignored;
  if (const std::filesystem::path folder = configDirectory(); !folder.empty())
    std::filesystem::create_directories(folder, ignored);
  if (const std::filesystem::path file = resolveProfileName(kFile); !file.empty())
    (void)recodeProfileFile(file, fromUtf8File);
  ESCREVER_INI(kSection, kPasta, s.V_PASTA.view(), kFile);
  ESCREVER_INI(kSection, kBalanca, s.V_BALANCA.view(), kFile);
  ESCREVER_INI(kSection, kPorta, decimalText(s.V_PORTA), kFile);
  ESCREVER_INI(kSection, kVelocidade, decimalText(s.V_VELOCIDADE), kFile);
  ESCREVER_INI(kSection, kDivisor, decimalText(s.V_DIVISOR), kFile);
}

}  // namespace quorvel
