#pragma once
// The hand-over point between the capture and a thread of a channel's own (the
// web server's). The capture publishes an immutable snapshot after each of its
// runs (a pointer swap under a lock held for the swap only, so no reader can
// hold up the capture); readers take the current snapshot, and may ask to be
// told when its seq changes. Readers never see the capture state record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "scale/reading/reading.hpp"

namespace quorvel {

struct Snapshot {
  Reading reading;
  std::string json;  // toJson(reading), rendered once
};

std::shared_ptr<const Snapshot> makeSnapshot(Reading reading);

class ReadingHub {
 public:
  explicit ReadingHub(std::shared_ptr<const Snapshot> first);

  // Replaces the current snapshot; calls the watcher when its seq differs.
  void publish(std::shared_ptr<const Snapshot> next);
  std::shared_ptr<const Snapshot> current() const;

  // `changed` is called on the publishing thread after each change of seq, so
  // it must only hand the news on (post it to its own thread). An empty
  // function stops the calls: once watch returns, no earlier watcher runs.
  void watch(std::function<void()> changed);

 private:
  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> current_;
  std::mutex watchMutex_;  // held while the watcher runs, so that watch({}) waits for it
  std::function<void()> changed_;
};

// The capture's side: keeps the previous reading and publishes the next one.
class ReadingPublisher {
 public:
  ReadingPublisher(ReadingHub& hub, std::chrono::milliseconds stableTime);
  void publish(const CaptureFacts& facts, Moment now);
  void publish(const CaptureFacts& facts);  // at the present moment

 private:
  ReadingHub& hub_;
  std::chrono::milliseconds stableTime_;
  Reading previous_;
};

}  // namespace quorvel
