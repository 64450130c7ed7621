#pragma once
// When a serial device that vanished is looked for again: a quarter second
// after it vanished, then after each failed attempt twice the pause before, up
// to ten seconds; a device found and lost again starts afresh. A port that is
// gone for the day then costs six attempts a minute, and a port whose opening
// blocks for seconds (some virtual ports do) is not tried on every tick.
// The clock is the caller's, so that tests move it by hand.
#include <algorithm>
#include <chrono>

namespace quorvel {

class ReopenBackoff {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  static constexpr std::chrono::milliseconds kFirstPause{250};
  static constexpr std::chrono::milliseconds kLongestPause{10000};

  // The device vanished at `now`.
  void lost(TimePoint now) {
    pause_ = kFirstPause;
    next_ = now + pause_;
  }
  bool due(TimePoint now) const { return now >= next_; }
  // The attempt made when due failed; `now` is when that became known.
  void failed(TimePoint now) {
    pause_ = std::min(pause_ * 2, std::chrono::milliseconds(kLongestPause));
    next_ = now + pause_;
  }

 private:
  std::chrono::milliseconds pause_ = kFirstPause;
  TimePoint next_{};
};

}  // namespace quorvel
