#pragma once
// The command line and standard streams of the console tools (quorvel-ini,
// quorvel-scan), one implementation per system: arguments are Windows-1252
// bytes, and what is written to the standard streams reaches them byte for
// byte.
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>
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

// Writes UTF-8 text to `to` and flushes it. Windows: to a console as its
// characters (whatever the console's code page), elsewhere as the bytes.
void writeText(std::FILE* to, std::string_view utf8);

// From the first call on, Ctrl+C (and on Linux SIGTERM and a hang-up) no longer
// ends the program: interrupted() turns true instead, so that a tool can put
// back what it changed before it ends.
void watchInterrupt();
bool interrupted();

}  // namespace quorvel
