// quorvel-ini: profile values from the command line, by the same rules as the
// program itself.
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "profile/in_place.hpp"
#include "profile/ini.hpp"
#include "profile/paths.hpp"
#include "profile/profile_file.hpp"
#include "tools/console/console.hpp"

namespace {

constexpr std::string_view kHelp =
    "Usage: quorvel-ini get SECTION KEY DEFAULT FILE\n"
    "       quorvel-ini set SECTION KEY VALUE FILE\n"
    "       quorvel-ini set SECTION KEY=VALUE [KEY=VALUE...] FILE\n"
    "\n"
    "Reads one value, or writes values of one section, of a profile (INI) file,\n"
    "the format of the Quorvel configuration file and hand-off file.\n"
    "\n"
    "  get  prints the value followed by a newline; a missing file, section or\n"
    "       entry prints DEFAULT (less its trailing spaces). A file that is there\n"
    "       but cannot be read (no permission, a folder) prints DEFAULT too, and\n"
    "       the reason goes to standard error with exit status 1.\n"
    "  set  writes the value in place: every other line of the file stays as it\n"
    "       was. The file is created in an existing folder when missing. Where\n"
    "       the file can only be changed, not replaced, a moved section may wait\n"
    "       a few seconds for room that every reader sees, and the tool stays a\n"
    "       few seconds more to tidy the section's old copy once no reader can\n"
    "       still be reading it.\n"
    "       With KEY=VALUE pairs (the key ends at the first '='), every value is\n"
    "       written in one write, as the capture writes Ativo and Peso: readers\n"
    "       see all of them change at once. One refused pair refuses them all\n"
    "       and nothing is written; pairs that hold their values already leave\n"
    "       the file untouched.\n"
    "\n"
    "FILE is a plain path, used as given.\n"
    "Section and key names match regardless of letter case.\n"
    "\n"
    "Encoding: names and values are Windows-1252 bytes, passed through unchanged.\n"
    "The configuration section and key spelled with accents must be given as\n"
    "Windows-1252 bytes, not UTF-8, for example in bash:\n"
    "  quorvel-ini get $'Configura\\xe7\\xe3o' $'Balan\\xe7a' '' ~/.config/quorvel/quorvel.ini\n"
    "\n"
    "Exit status:\n"
    "  0  success: the value or, for a missing file, section or entry, DEFAULT\n"
    "     was printed; the value was written or was already there\n"
    "  1  get: the file is there but cannot be read (DEFAULT was printed);\n"
    "     set: the write was refused or failed; the reason is on standard error\n"
    "  2  wrong usage, or (Windows) an argument with a character that\n"
    "     Windows-1252 cannot hold: nothing is read or written\n";

void say(std::FILE* to, std::string_view text) {
  std::fwrite(text.data(), 1, text.size(), to);
}

int usage(std::string_view problem) {
  say(stderr, "quorvel-ini: ");
  say(stderr, problem);
  say(stderr, "\nTry 'quorvel-ini --help'.\n");
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  std::string problem;
  const std::optional<std::vector<std::string>> arguments =
      quorvel::consoleArguments(argc, argv, problem);
  if (!arguments) return usage(problem);
  const std::vector<std::string>& args = *arguments;
  if (args.size() == 1 && (args[0] == "--help" || args[0] == "-h")) {
    say(stdout, kHelp);
    return 0;
  }
  if (args.empty()) return usage("missing command (get or set)");
  const std::string_view command = args[0];
  if (command != "get" && command != "set")
    return usage("unknown command: " + std::string(command));
  // set SECTION KEY=VALUE... FILE: every argument between the section and the
  // file is a pair. A key never holds '=', so "set S a=b v F" stays the single
  // form, which refuses that key.
  std::vector<quorvel::ProfileEntry> pairs;
  if (command == "set" && args.size() >= 4) {
    for (std::size_t i = 2; i + 1 < args.size(); ++i) {
      const std::string_view pair = args[i];
      const std::size_t equals = pair.find('=');
      if (equals == std::string_view::npos) {
        pairs.clear();
        break;
      }
      pairs.push_back({pair.substr(0, equals), pair.substr(equals + 1)});
    }
  }
  if (pairs.empty() && args.size() != 5)
    return usage(std::string(command) + " takes four arguments");

  const std::string_view section = args[1];
  const std::string_view key = args[2];
  const std::string_view text = pairs.empty() ? std::string_view(args[3]) : std::string_view();
  const std::string_view file = args.back();
  const std::filesystem::path path = quorvel::nativeProfilePath(file);
  if (command == "get") {
    const quorvel::ProfileRead read = quorvel::readProfileStringChecked(section, key, text, path);
    say(stdout, read.value + "\n");
    if (std::fflush(stdout) != 0) return 1;
    if (read.error != 0) {
      say(stderr, "quorvel-ini: cannot read ");
      say(stderr, file);
      say(stderr, ": ");
      say(stderr, std::strerror(read.error));
      say(stderr, "\n");
      return 1;
    }
    return 0;
  }

  // A write in place may have to wait (EAGAIN) for room that every reader
  // sees, or for an old copy of the section to retire, for a few seconds at
  // most: the tool waits as the capture does, tick after tick.
  const auto write = [&] {
    return pairs.empty() ? quorvel::writeProfileString(section, key, text, path)
                         : quorvel::writeProfileEntries(section, pairs, path);
  };
  quorvel::WriteResult result = write();
  const auto giveUp = std::chrono::steady_clock::now() + 3 * quorvel::kRetiredCopyGrace;
  while (result == quorvel::WriteResult::Failed && errno == EAGAIN &&
         std::chrono::steady_clock::now() < giveUp) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    result = write();
  }
  // A write in place leaves the old copy of a moved section for readers that
  // may still read it: the tool stays until its time is up and tidies it, as
  // the capture does at its ticks, so that a grace after the last write the
  // file has one section of each name for every reader.
  const auto tidyBy = std::chrono::steady_clock::now() + 3 * quorvel::kRetiredCopyGrace;
  while (result == quorvel::WriteResult::Written &&
         quorvel::inPlaceTidyPendingAnywhere(quorvel::inPlaceCalls().now()) &&
         std::chrono::steady_clock::now() < tidyBy) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (quorvel::tidyProfileFile(path) == quorvel::WriteResult::Failed && errno != EAGAIN) break;
  }
  switch (result) {
    case quorvel::WriteResult::Written:
    case quorvel::WriteResult::Unchanged:
      return 0;
    case quorvel::WriteResult::Refused:
      say(stderr, "quorvel-ini: write refused: ");
      say(stderr,
          [&] {
            if (pairs.empty()) return quorvel::whyRefused(section, key, text);
            for (const quorvel::ProfileEntry& p : pairs)
              if (const auto why = quorvel::whyRefused(section, p.key, p.value)) return why;
            return std::optional<std::string_view>();
          }()
              .value_or("invalid arguments"));
      say(stderr, "\n");
      return 1;
    case quorvel::WriteResult::Failed: {
      const int error = errno;
      say(stderr, "quorvel-ini: cannot write ");
      say(stderr, file);
      say(stderr, ": ");
      say(stderr, std::strerror(error));
      say(stderr, "\n");
      return 1;
    }
  }
  return 1;
}
