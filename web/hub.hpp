#pragma once
// The hand-over point between the capture and the server's threads. The capture
// publishes an immutable snapshot after each of its runs (a pointer swap under a
// lock held for the swap only, so no reader can hold up the capture); readers
// take the current snapshot, or wait for one with a higher seq. Readers never see
// the capture state record.
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>

#include "web/reading.hpp"

namespace quorvel::web {

struct Snapshot {
  Reading reading;
  std::string json;  // toJson(reading), rendered once
};

std::shared_ptr<const Snapshot> makeSnapshot(Reading reading);

class ReadingHub {
 public:
  explicit ReadingHub(std::shared_ptr<const Snapshot> first);

  // Replaces the current snapshot; wakes the waiters when its seq differs.
  void publish(std::shared_ptr<const Snapshot> next);
  std::shared_ptr<const Snapshot> current() const;

  // Returns the current snapshot as soon as its seq differs from `seq`, or the
  // probe count from `probes`, or at `deadline`, or at once after stop(); the
  // caller compares.
  std::shared_ptr<const Snapshot> waitForChange(std::uint64_t seq, std::uint64_t probes,
                                                std::chrono::steady_clock::time_point deadline);

  // Wakes every waiter to check that its client is still there.
  void probe();
  std::uint64_t probes() const;

  // Wakes every waiter, now and later, for good.
  void stop();
  bool stopped() const;

 private:
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::shared_ptr<const Snapshot> current_;
  std::uint64_t probes_ = 0;
  bool stopped_ = false;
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

}  // namespace quorvel::web
