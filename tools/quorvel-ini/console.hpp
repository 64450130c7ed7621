#pragma once
// The command line and standard streams of quorvel-ini, one implementation per
// system: arguments are Windows-1252 bytes, and what is written to the
// standard streams reaches them byte for byte.
#include <optional>
#include <string>
#include <vector>

namespace quorvel {

// The arguments after the program name. Linux: the bytes as given. Windows:
// taken from the Unicode command line and converted to Windows-1252 whatever the
// system's code page, exactly: an argument with a character outside it (a
// fullwidth backslash, which best fit would turn into '\\') gives no arguments
// at all and `problem` says which; the standard streams are switched to
// binary, so that "\n" is not written as "\r\n".
std::optional<std::vector<std::string>> consoleArguments(int argc, char** argv,
                                                         std::string& problem);

}  // namespace quorvel
