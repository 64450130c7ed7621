#pragma once
// The clock of writes in place, moved on by a test so that a grace passes at
// once; the steady clock again when the test ends.
#include <chrono>

#include "profile/in_place.hpp"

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

 private:
  static std::chrono::steady_clock::duration& by() {
    static std::chrono::steady_clock::duration moved{};
    return moved;
  }
};

}  // namespace quorvel::test
