#pragma once
// What the capture knows after a run, and the list of listeners that hear it.
// After every run of the capture step, and after the open sequence and Save,
// the capture hands one CaptureFacts to each listener of its list in the order
// they were added, on the window's thread; adding a listener never removes
// another. A listener never delays a tick: what may wait on others (network
// clients, a broker) runs on a thread of its own and reads snapshots
// (scale/reading/hub.hpp). The hand-off file, which the tick itself must write,
// is the one that may wait, and only as long as the profile writes' bound.
#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "capture/state/state.hpp"

namespace quorvel {

// How the hand-off file fared, as its channel last found it: `lastHeld`, the
// last run at which the file held the weight (written, or found holding it);
// `ok` false while the last write failed, with the step that failed, the
// errno value and the file (UTF-8), as profile/ini.hpp's ProfileWriteError.
struct HandOffHealth {
  std::optional<std::chrono::steady_clock::time_point> lastHeld;
  bool ok = true;
  std::string step;
  int error = 0;
  std::string path;
};

// The texts are Windows-1252 bytes of the record and are valid only during the
// call that receives them: a listener copies what it keeps.
struct CaptureFacts {
  // A run of the capture step that got past its port check: the window has it
  // to show and the hand-off file its weight. False after the open sequence,
  // after Save, and for a tick while the port is closed.
  bool stepRan = false;
  bool portOpen = false;
  bool brandKnown = true;
  unsigned linesCompleted = 0;  // complete lines that this run took from the port
  std::string_view line;        // the last complete line
  Decimal weight;
  std::string_view brand;
  int port = 0;
  std::string_view computer;
  std::string_view folder;  // of the hand-off file
  ScaleStatus status;       // what the last complete frame said
  // The hand-off channel's health for the channels that serve it; null where
  // no hand-off channel runs.
  const HandOffHealth* handOff = nullptr;
};

using CaptureListener = std::function<void(const CaptureFacts& facts)>;

class CaptureListeners {
 public:
  // After those already added.
  void add(CaptureListener listener);
  void add(const CaptureListeners& others);
  // Each listener in the order added.
  void publish(const CaptureFacts& facts) const;
  std::size_t size() const { return listeners_.size(); }

 private:
  std::vector<CaptureListener> listeners_;
};

}  // namespace quorvel
