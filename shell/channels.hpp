#pragma once
// The program's output channels beyond the one that the capture procedure
// always has (the window's display): first the hand-off file
// (handoff/handoff.hpp), a listener added to Services::listeners before the
// others, so that every later channel serves what it last found; then those
// that serve one reading: the hub below, fed by one publisher that hears
// every run of the capture (a listener added after those already there,
// while any channel runs), so that every channel gives the same snapshots,
// seq, stability and hand-off health. Each channel is started in the
// constructor by one line, with the hub (which it watches and reads on a
// thread of its own) or with a listener of its own; it lives here for as
// long as the program runs MAIN. A channel that cannot start says why once
// the window has opened, after every start-up message added before it
// (through Services::opened), and the capture runs on without it. Both
// systems' programs attach them through this one constructor.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "capture/procedure.hpp"
#include "handoff/handoff.hpp"
#include "scale/reading/hub.hpp"

namespace quorvel {

class Channels {
 public:
  explicit Channels(Services& services);
  ~Channels();  // stops the channels, the last started first

  Channels(const Channels&) = delete;
  Channels& operator=(const Channels&) = delete;

 private:
  // Keeps the channel that `start` gives; when it gives none, the message it
  // left in its argument (if any) is shown once the window has opened.
  template <class Start>
  void keep(Start start);

  Services& services_;
  HandOffChannel handOff_;
  ReadingHub hub_;
  std::optional<ReadingPublisher> publisher_;
  std::vector<std::shared_ptr<void>> running_;
};

}  // namespace quorvel
