/*
 * Ties the in-memory profile format to files and to Windows-style names. Every writer first passes
 * its arguments through whyRefused, then hands them to the file layer: writeProfileValue,
 * writeProfileValues or tidyProfileFile. Readers load the bytes once, look the entry up with
 * findProfileValue, and fall back to the default less its trailing spaces. The entry points taking
 * a `file` name resolve it to a path first, and an empty path stands for a place that cannot be
 * found. Nothing is kept between calls.
 */
#include "profile/ini.hpp"

#include <cerrno>

#include "capture/state/text.hpp"
#include "profile/ini_format.hpp"
#include "profile/paths.hpp"
#include "profile/profile_file.hpp"

namespace quorvel {

std::optional<std::string_view> whyRefused(std::string_view section, std::string_view key,
                                           std::string_view value) {
  constexpr std::string_view kLineEnds = "\r\n";
  // Names are judged as they will be written, after trimming: a key " ;x" becomes ";x" and is
  // refused. The value is not trimmed, because only its line ends matter here.
  section = trimProfileBlanks(section);
  key = trimProfileBlanks(key);
  if (section.find_first_of(kLineEnds) != std::string_view::npos)
    return "the section name holds a line end";
  if (key.find_first_of(kLineEnds) != std::string_view::npos) return "the key holds a line end";
  if (value.find_first_of(kLineEnds) != std::string_view::npos) return "the value holds a line end";
  // parse cuts a header's name at its first ']', so the section "a]b" would read back as "a".
  if (section.find(']') != std::string_view::npos) return "the section name holds ']'";
  // A line splits at its first '=', so the key "a=b" with the value "c" would read back as the key
  // "a" holding "b=c".
  if (key.find('=') != std::string_view::npos) return "the key holds '='";
  if (key.starts_with(';')) return "the key starts with ';' (a comment)";
  if (key.starts_with('[')) return "the key starts with '[' (a section header)";
  return std::nullopt;
}

ProfileRead readProfileStringChecked(std::string_view section, std::string_view key,
                                     std::string_view defaultValue,
                                     const std::filesystem::path& file) {
  // Cleared so that a failed read that sets no errno can still be told apart below and reported as
  // EIO.
  errno = 0;
  const std::optional<std::string> bytes = readProfileBytes(file);
  ProfileRead read;
  if (!bytes && errno != ENOENT) read.error = errno != 0 ? errno : EIO;
  // The default is used even when error is set, so `value` is always usable.
  const auto value = bytes ? findProfileValue(*bytes, section, key) : std::nullopt;
  // The found view points into `bytes`, which ends with this call, so it is copied out.
  read.value = value ? std::string(*value) : std::string(trimTrailingSpaces(defaultValue));
  return read;
}

std::string readProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, const std::filesystem::path& file) {
  return readProfileStringChecked(section, key, defaultValue, file).value;
}

bool profileHolds(std::string_view section, std::span<const ProfileEntry> entries,
                  std::string_view file) {
  // The writers' resolution is used, not the reading one, so the check concerns the file a write
  // would touch.
  const std::filesystem::path path = resolveProfileName(file);
  if (path.empty()) return false;
  const std::optional<std::string> bytes = readProfileBytes(path);
  if (!bytes) return false;
  // editProfile returns content only when the entry would change, so any content means "not held".
  // A refused entry also counts as not held, since it cannot be written. Each entry is checked
  // against the unedited bytes.
  for (const ProfileEntry& e : entries)
    if (whyRefused(section, e.key, e.value) || editProfile(*bytes, section, e.key, e.value))
      return false;
  return true;
}

WriteResult writeProfileString(std::string_view section, std::string_view key,
                               std::string_view value, const std::filesystem::path& file) {
  // Checked before the file layer is reached, so nothing is opened or locked for arguments that
  // would break the format.
  if (whyRefused(section, key, value)) return WriteResult::Refused;
  return writeProfileValue(section, key, value, file);
}

std::string LER_INI(std::string_view section, std::string_view key, std::string_view defaultValue,
                    std::string_view file) {
  const std::filesystem::path path = resolveProfileNameForReading(file);
  // An empty path is a place that cannot be found: never a file in whatever
  // folder the process runs in.
  if (path.empty()) return std::string(trimTrailingSpaces(defaultValue));
  return readProfileString(section, key, defaultValue, path);
}

WriteResult writeProfileNamed(std::string_view section, std::string_view key,
                              std::string_view value, std::string_view file) {
  const std::filesystem::path path = resolveProfileName(file);
  return path.empty() ? WriteResult::Failed : writeProfileString(section, key, value, path);
}

WriteResult tidyProfileNamed(std::string_view file) {
  const std::filesystem::path path = resolveProfileName(file);
  return path.empty() ? WriteResult::Failed : tidyProfileFile(path);
}

WriteResult writeProfileEntries(std::string_view section, std::span<const ProfileEntry> entries,
                                const std::filesystem::path& file, ProfileWriteError* failure) {
  // The whole batch is judged before anything is written, so one refused entry leaves the file
  // untouched.
  for (const ProfileEntry& e : entries)
    if (whyRefused(section, e.key, e.value)) return WriteResult::Refused;
  return writeProfileValues(section, entries, file, failure);
}

WriteResult writeProfileEntriesNamed(std::string_view section,
                                     std::span<const ProfileEntry> entries, std::string_view file,
                                     ProfileWriteError* failure) {
  const std::filesystem::path path = resolveProfileName(file);
  if (!path.empty()) return writeProfileEntries(section, entries, path, failure);
  // Leaves the cause in errno, as the other failures do; `failure` records the name as given,
  // since there is no path.
  errno = ENOENT;
  if (failure) *failure = {"resolve", ENOENT, std::string(file)};
  return WriteResult::Failed;
}

// The outcome is dropped on purpose; callers wanting it use writeProfileNamed.
void ESCREVER_INI(std::string_view section, std::string_view key, std::string_view value,
                  std::string_view file) {
  (void)writeProfileNamed(section, key, value, file);
}

}  // namespace quorvel
