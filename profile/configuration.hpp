#pragma once
// The configuration file "quorvel.ini": its name, and its reading, here only.
// Each section's parser lives beside its owner and takes its section from
// here: [Configuração] (profile/config), [Web] (web/settings), [Portas]
// (platform/port_router), [Marca.NAME] (scale/line_format).
//
// The file is text that people edit: Windows-1252, as Quorvel writes it, or
// UTF-8, as most editors now save it. A file that starts with the UTF-8
// byte-order mark, or that holds a byte above 127 and is valid UTF-8
// throughout, is read as UTF-8 text: in Windows-1252, like every text inside,
// a character beyond that page reading as '?'. Any other file is read byte for
// byte. Sections and keys are then found as the profile functions find them.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace quorvel {

inline constexpr std::string_view kConfigurationFile = "quorvel.ini";

// The file that reads of the configuration reach (see resolveProfileNameForReading).
std::filesystem::path configurationPath();

// The file's text in Windows-1252; nothing when it is missing or cannot be read.
std::optional<std::string> configurationText();

// One section of the file as it was when it was read, read once.
class ConfigurationSection {
 public:
  // The file's section `name` as it is now.
  explicit ConfigurationSection(std::string_view name);

  // The value of `key`; nothing when the file, the section or the key is missing.
  std::optional<std::string> value(std::string_view key) const;

  // The value of `key`, as LER_INI(section, key, defaultValue, "quorvel.ini")
  // gives it: `defaultValue` without its trailing blanks when the key is missing.
  std::string setting(std::string_view key, std::string_view defaultValue) const;

 private:
  std::string name_;
  std::optional<std::string> text_;
};

// One value of the file: ConfigurationSection(section).setting(key, defaultValue).
std::string readSetting(std::string_view section, std::string_view key,
                        std::string_view defaultValue);

// Before Quorvel writes the file: creates the configuration folder when it is
// missing, and rewrites a file read as UTF-8 text whole in Windows-1252
// (without its byte-order mark), so that the file stays in one encoding.
void prepareConfigurationForWriting();

// Text to a 32-bit integer, as the profile functions read a number; never
// fails. Leading blanks are skipped, then an optional sign and decimal digits,
// up to the first other character. The empty text or one without digits gives
// 0; a number beyond 32 bits is clamped to INT32_MIN..INT32_MAX.
std::int32_t profileInteger(std::string_view text);

}  // namespace quorvel
