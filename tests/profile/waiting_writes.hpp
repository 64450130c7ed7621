#pragma once
// Writes that wait, as the capture's ticks do, for room or for an old copy
// that a write in place needs (EAGAIN): in real time, or on the clock of
// writes in place moved on by a test so that a grace passes at once.
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <span>
#include <string_view>
#include <thread>

#include "profile/in_place.hpp"
#include "profile/ini.hpp"
#include "tests/support/scoped_calls.hpp"

namespace quorvel::test {

// A write made again while it fails, as the capture makes it at the next
// tick: a moment later where it waits (EAGAIN), at once where the writers'
// lock was held past its wait. False when it has not landed within three
// graces.
inline bool writeUntilItLands(std::string_view section, std::string_view key,
                              std::string_view value, const std::filesystem::path& file) {
  const auto giveUp = std::chrono::steady_clock::now() + 3 * kRetiredCopyGrace;
  while (writeProfileString(section, key, value, file) == WriteResult::Failed) {
    if (std::chrono::steady_clock::now() >= giveUp) return false;
    if (errno == EAGAIN) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

// The clock of writes in place, moved on so that a grace passes at once; the
// steady clock again when the test ends.
class MovedClock {
 public:
  MovedClock() {
    by() = {};
    inPlaceCalls().now = [] { return std::chrono::steady_clock::now() + by(); };
  }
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
  // The same for several entries in one write, each of which may wait.
  WriteResult write(std::string_view section, std::span<const ProfileEntry> entries,
                    const std::filesystem::path& file) {
    WriteResult r = writeProfileEntries(section, entries, file);
    for (std::size_t again = 0;
         again < 2 * entries.size() && r == WriteResult::Failed && errno == EAGAIN; ++again) {
      pass(kRetiredCopyGrace);
      r = writeProfileEntries(section, entries, file);
    }
    return r;
  }

 private:
  ScopedCalls<InPlaceCalls> restore_{inPlaceCalls()};
  static std::chrono::steady_clock::duration& by() {
    static std::chrono::steady_clock::duration moved{};
    return moved;
  }
};

}  // namespace quorvel::test
