#pragma once
// A run of the capture step heard, as in the program, by the window's display
// and then the hand-off channel.
#include "handoff/handoff.hpp"
#include "scale/capture_step.hpp"

namespace quorvel::test {

inline CaptureListeners withHandOff(WindowRuntime& window) {
  CaptureListeners listeners = stepChannels(window);
  listeners.add(handOffListener());
  return listeners;
}

}  // namespace quorvel::test
