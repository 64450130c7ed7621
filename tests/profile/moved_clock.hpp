#pragma once
// The clock of writes in place, moved on by a test so that a grace passes at
// once; the steady clock again when the test ends.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string_view>

#include "profile/in_place.hpp"
#include "profile/ini.hpp"

namespace quorvel::test {

class MovedClock {
 public:
  MovedClock() {
    by() = {};
    inPlaceClock() = [] { return std::chrono::steady_clock::now() + by(); };
  }
  ~MovedClock() { inPlaceClock() = &std::chrono::steady_clock::now; }
  MovedClock(const MovedClock&) = delete;
  MovedClock& operator=(const MovedClock&) = delete;

  void pass(std::chrono::steady_clock::duration d) { by() += d; }

  // A write as the capture step makes it, tick after tick: one that waits
  // (EAGAIN) for room or for an old copy is made again a grace later, twice
  // at most.
  WriteResult write(std::string_view section, std::string_view key, std::string_view value,
                    const std::filesystem::path& file) {
    WriteResult r = writeProfileString(section, key, value, file);
    for (int again = 0; again < 2 && r == WriteResult::Failed && errno == EAGAIN; ++again) {
      pass(kRetiredCopyGrace);
      r = writeProfileString(section, key, value, file);
    }
    return r;
  }

 private:
  static std::chrono::steady_clock::duration& by() {
    static std::chrono::steady_clock::duration moved{};
    return moved;
  }
};

}  // namespace quorvel::test
