#pragma once
// The hand-over point between the capture and the threads of the channels (the
// web server's, and any other's): one reading that every channel serves. The
// capture publishes an immutable snapshot after each of its runs (a pointer
// swap under a lock held for the swap only, so no reader can hold up the
// capture); readers take the current snapshot, and any number of them may ask
// to be told when its seq changes. Readers never see the capture state record.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "scale/reading/reading.hpp"

namespace quorvel {

struct Snapshot {
  Reading reading;
  std::string json;  // toJson(reading), rendered once
};

std::shared_ptr<const Snapshot> makeSnapshot(Reading reading);

class ReadingHub {
 public:
  class Watch;

  // Before the capture's first run the port is not open yet: that is the
  // reading, as of the hub's making.
  ReadingHub();
  explicit ReadingHub(std::shared_ptr<const Snapshot> first);
  ReadingHub(const ReadingHub&) = delete;
  ReadingHub& operator=(const ReadingHub&) = delete;

  // Replaces the current snapshot; calls every watcher, in the order they came,
  // when its seq differs.
  void publish(std::shared_ptr<const Snapshot> next);
  std::shared_ptr<const Snapshot> current() const;

  // `changed` is called on the publishing thread after each change of seq, so
  // it must only hand the news on (post it to its own thread), and never end a
  // Watch. The calls go on until the Watch returned ends (reset or destroyed):
  // once that returns, `changed` is not running and is not called again. The
  // hub must outlive its Watches.
  [[nodiscard]] Watch watch(std::function<void()> changed);

 private:
  void unwatch(std::uint64_t id);

  mutable std::mutex mutex_;
  std::shared_ptr<const Snapshot> current_;
  std::mutex watchMutex_;  // held while watchers run, so that ending a Watch waits for them
  std::vector<std::pair<std::uint64_t, std::function<void()>>> watchers_;
  std::uint64_t lastWatch_ = 0;
};

class ReadingHub::Watch {
 public:
  Watch() = default;
  Watch(Watch&& other) noexcept;
  Watch& operator=(Watch&& other) noexcept;
  ~Watch();
  void reset();

 private:
  friend class ReadingHub;
  Watch(ReadingHub& hub, std::uint64_t id) : hub_(&hub), id_(id) {}

  ReadingHub* hub_ = nullptr;
  std::uint64_t id_ = 0;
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
