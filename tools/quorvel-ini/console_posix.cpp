/*
 * Linux: the arguments after the program name, exactly as given.
 */
#include "tools/quorvel-ini/console.hpp"

namespace quorvel {

std::optional<std::vector<std::string>> consoleArguments(int argc, char** argv, std::string&) {
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

}  // namespace quorvel
