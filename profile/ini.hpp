#pragma once
// Profile (INI) files, read and written by the rules of the Windows profile
// functions so that Windows software keeps reading what is written here.
//
// Bytes are Windows-1252 and pass through unchanged. Section and key arguments
// lose leading and trailing blanks (space, tab, vertical tab, Ctrl-Z), as the
// names in the file do; names match without regard to letter case
// (ASCII and the Windows-1252 accented letters). Nothing is cached: each call
// opens, reads or rewrites and lets go of the file.
//
// Reading: a missing, unreadable or non-regular file, a file over 16 MiB, a
// missing section or a missing entry gives the default less its trailing
// spaces. Reading never creates or changes a file.
//
// Writing edits the file as the Windows profile functions do: every byte other
// than the entry's line stays as it was. Writers of both systems take turns
// through one lock and replace the file atomically wherever that keeps every
// user's access. Else they write it in place, where a change of more than one
// byte moves the entry's section, leaving blank lines and sections named ""
// where it was, so that readers always find the old answers or the new ones;
// profile_file.hpp describes the protocol.
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "profile/ini_format.hpp"

namespace quorvel {

// Plain-path layer: `file` is used as it is.
std::string readProfileString(std::string_view section, std::string_view key,
                              std::string_view defaultValue, const std::filesystem::path& file);

// readProfileString that also tells why a file that is there could not be
// read: `error` is 0 when the file was read or is missing (ENOENT: a missing
// file is no error, its values are the defaults), else the errno value of the
// failure (EACCES, EISDIR, EIO...), and `value` is then the default.
struct ProfileRead {
  std::string value;
  int error = 0;
};
ProfileRead readProfileStringChecked(std::string_view section, std::string_view key,
                                     std::string_view defaultValue,
                                     const std::filesystem::path& file);

// Written: the file holds the new value. Unchanged: the entry already had that
// value (text after '=', trimmed, byte for byte); the file was not touched, not
// even its time stamp. Refused: the arguments would break the format (see
// whyRefused); nothing was done. Failed: missing folder, read-only file or
// folder, a file or a result over 16 MiB (EFBIG), an I/O error, the writers'
// lock held by another writer for over a quarter of a second (ETIMEDOUT), a
// link that leads nowhere (ENOENT) or that another user planted in a sticky
// folder (EACCES), on Windows a reader that keeps the file open without
// sharing writing (EACCES), a write in place that must wait for room or for
// the old copy of a moved section (EAGAIN, for four seconds at most); readers find the old
// answers, no temporary file is left, and errno holds the cause. A write in
// place whose flush fails turns the change back and fails; where even that
// fails, readers see the new value and the write counts as Written.
//
// The new file is flushed to the disk before it takes the old one's place, and
// keeps the old one's mode and, where this user may give it, its group (on
// Windows its attributes and a protected access list).
enum class WriteResult { Written, Unchanged, Refused, Failed };
WriteResult writeProfileString(std::string_view section, std::string_view key,
                               std::string_view value, const std::filesystem::path& file);

// Why a write of these arguments is refused, or nothing when it is not: a CR or
// LF anywhere, a key holding '=' or starting with ';' or '[', a section name
// holding ']'. Names are judged after losing their blanks, as they are written.
std::optional<std::string_view> whyRefused(std::string_view section, std::string_view key,
                                           std::string_view value);

// True when every entry of `entries` already holds its value in `section` of
// `file` (a Windows-style name, as for LER_INI), so that writing them would
// change nothing. One read, no lock: writers replace the file whole, so what is
// read is one consistent version. False when the file cannot be read.
bool profileHolds(std::string_view section, std::span<const ProfileEntry> entries,
                  std::string_view file);

// The system's two operations. `file` is a Windows-style name, resolved by
// resolveProfileNameForReading and resolveProfileName. Neither reports
// anything: a write that fails is dropped. A name whose place cannot be found
// (an empty resolved path) reads as the default and is not written.
std::string LER_INI(std::string_view section, std::string_view key, std::string_view defaultValue,
                    std::string_view file);
void ESCREVER_INI(std::string_view section, std::string_view key, std::string_view value,
                  std::string_view file);

// What a long-lived writer does at a tick with nothing to write: the old
// copies of sections that its writes in place moved (or that it found) are
// retired and blanked once their time is up, so that a grace after the last
// change each name has one section. No file access unless one is due; then
// one locked read and a few writes, within the wait of a write. Unchanged
// when nothing was due; the outcome is for tests.
WriteResult tidyProfileNamed(std::string_view file);

// ESCREVER_INI with its outcome: Failed also for a name whose place cannot be
// found.
WriteResult writeProfileNamed(std::string_view section, std::string_view key,
                              std::string_view value, std::string_view file);

// Which step of a failed write failed, on which file, with which error.
// `step`: "resolve" (the name leads to no place), "open" (opening the file
// or taking the writers' lock), "read", "create", "replace" (the new file in
// the old one's place) or "write-in-place"; `error` the errno value; `path`
// the file, in UTF-8.
struct ProfileWriteError {
  std::string_view step;
  int error = 0;
  std::string path;
};

// Every entry of `entries` in `section` of `file`, under one lock in one
// replacement (or one write in place where replacing is refused; there an
// entry whose line must move takes a move of its own), with the outcomes of
// writeProfileString: Refused when any entry is refused (nothing is written),
// Unchanged when every entry already holds its value (the file untouched).
// A later entry of the same key wins. On Failed, `failure` (when given) says
// which step failed.
WriteResult writeProfileEntries(std::string_view section, std::span<const ProfileEntry> entries,
                                const std::filesystem::path& file,
                                ProfileWriteError* failure = nullptr);
// The same for a Windows-style name, as for ESCREVER_INI; Failed for a name
// whose place cannot be found (step "resolve").
WriteResult writeProfileEntriesNamed(std::string_view section,
                                     std::span<const ProfileEntry> entries, std::string_view file,
                                     ProfileWriteError* failure = nullptr);

}  // namespace quorvel
