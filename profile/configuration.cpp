/*
 * Turns the configuration file into Windows-1252 text and looks values up in it. configurationText
 * resolves the path and reads the bytes, then passes them through fromUtf8File. That function
 * returns converted text only for a file it judges to be UTF-8; in every other case the raw bytes
 * are used. ConfigurationSection keeps that text from its construction, so every value() searches
 * the same snapshot. prepareConfigurationForWriting hands the same fromUtf8File to
 * recodeProfileFile, so reading and rewriting judge a file's encoding by one rule.
 */
#include "profile/configuration.hpp"

#include <algorithm>
#include <limits>
#include <system_error>
#include <utility>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "profile/ini_format.hpp"
#include "profile/paths.hpp"
#include "profile/profile_file.hpp"

namespace quorvel {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// The bytes of a file read as UTF-8 text, in Windows-1252; nothing for a file
// of Windows-1252 bytes.
std::optional<std::string> fromUtf8File(std::string_view bytes) {
  // With a mark, the rest is examined: "\xEF\xBB\xBF[A]" gives "[A]".
  const bool marked = bytes.starts_with(kByteOrderMark);
  if (marked) bytes.remove_prefix(kByteOrderMark.size());
  const bool beyondAscii =
      std::any_of(bytes.begin(), bytes.end(), [](char c) { return (c & 0x80) != 0; });
  // Pure ASCII without a mark returns nothing, because the raw bytes already read the same.
  if (!beyondAscii) return marked ? std::optional<std::string>(bytes) : std::nullopt;
  // The conversion gives nothing when the bytes are not valid UTF-8.
  if (auto text = cp1252::fromUtf8Text(bytes)) return text;
  // A mark before bytes that are no UTF-8: what follows it is read as ever.
  return marked ? std::optional<std::string>(bytes) : std::nullopt;
}

}  // namespace

std::filesystem::path configurationPath() {
  return resolveProfileNameForReading(kConfigurationFile);
}

std::optional<std::string> configurationText() {
  const std::filesystem::path path = configurationPath();
  // An empty path means no file could be resolved for reading.
  if (path.empty()) return std::nullopt;
  std::optional<std::string> bytes = readProfileBytes(path);
  if (!bytes) return std::nullopt;
  std::optional<std::string> text = fromUtf8File(*bytes);
  return text ? std::move(text) : std::move(bytes);
}

ConfigurationSection::ConfigurationSection(std::string_view name)
    : name_(name), text_(configurationText()) {}

std::optional<std::string> ConfigurationSection::value(std::string_view key) const {
  if (!text_) return std::nullopt;
  const auto found = findProfileValue(*text_, name_, key);
  if (!found) return std::nullopt;
  return std::string(*found);
}

std::string ConfigurationSection::setting(std::string_view key,
                                          std::string_view defaultValue) const {
  std::optional<std::string> found = value(key);
  // Only the default is trimmed; a value found in the file is returned as the lookup gave it.
  return found ? std::move(*found) : std::string(trimTrailingSpaces(defaultValue));
}

std::string readSetting(std::string_view section, std::string_view key,
                        std::string_view defaultValue) {
  return ConfigurationSection(section).setting(key, defaultValue);
}

void prepareConfigurationForWriting() {
  std::error_code ignored;
  // Errors from making the folder and the result of the recode are both dropped.
  if (const std::filesystem::path folder = configDirectory(); !folder.empty())
    std::filesystem::create_directories(folder, ignored);
  if (const std::filesystem::path file = resolveProfileName(kConfigurationFile); !file.empty())
    (void)recodeProfileFile(file, fromUtf8File);
}

std::int32_t profileInteger(std::string_view text) {
  std::size_t i = 0;
  while (i < text.size() && (text[i] == ' ' || (text[i] >= '\t' && text[i] <= '\r'))) ++i;
  bool negative = false;
  // A lone sign with no digits after it leaves the magnitude at 0, so "-" gives 0.
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) negative = text[i++] == '-';
  constexpr std::int64_t kMax = std::numeric_limits<std::int32_t>::max();
  constexpr std::int64_t kMin = std::numeric_limits<std::int32_t>::min();
  std::int64_t magnitude = 0;
  for (; i < text.size() && text[i] >= '0' && text[i] <= '9'; ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    // Capping at kMax+1 stops the int64 from overflowing on long strings of digits. Negating
    // kMax+1 gives exactly kMin, so "-2147483648" returns INT32_MIN, while "99999999999" clamps to
    // 2147483647.
    if (magnitude > kMax + 1) magnitude = kMax + 1;  // enough to clamp either way
  }
  const std::int64_t n = negative ? -magnitude : magnitude;
  // Parsing stops at the first non-digit, so "-5x" gives -5.
  return static_cast<std::int32_t>(n > kMax ? kMax : n < kMin ? kMin : n);
}

}  // namespace quorvel
