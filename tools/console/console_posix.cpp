/*
 * Linux side of the console layer: arguments are copied as given, text is written unchanged, and
 * after watchInterrupt, SIGINT, SIGTERM and SIGHUP only set a flag that interrupted() reads.
 */
#include <signal.h>

#include "tools/console/console.hpp"

namespace quorvel {
namespace {

volatile sig_atomic_t stopAsked = 0;

void onStop(int) {
  stopAsked = 1;
}

}  // namespace

std::optional<std::vector<std::string>> consoleArguments(int argc, char** argv, std::string&) {
  // With argc 0 the range is empty rather than starting past the end of argv.
  return std::vector<std::string>(argv + (argc > 0 ? 1 : 0), argv + argc);
}

void writeText(std::FILE* to, std::string_view utf8) {
  std::fwrite(utf8.data(), 1, utf8.size(), to);
  std::fflush(to);
}

void watchInterrupt() {
  struct sigaction sa {};
  sa.sa_handler = onStop;
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, nullptr);
  ::sigaction(SIGTERM, &sa, nullptr);
  ::sigaction(SIGHUP, &sa, nullptr);
}

bool interrupted() {
  return stopAsked != 0;
}

}  // namespace quorvel
