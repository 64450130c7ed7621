/*
 * Holds the current reading snapshot behind a mutex and wakes waiters through one condition
 * variable. They wake on a new seq, a probe or stop. ReadingPublisher folds capture facts into the
 * next reading and publishes it as a snapshot.
 */
#include "web/hub.hpp"

#include <utility>

namespace quorvel::web {

std::shared_ptr<const Snapshot> makeSnapshot(Reading reading) {
  auto s = std::make_shared<Snapshot>();
  // The JSON is made before the reading is moved into the snapshot.
  s->json = toJson(reading);
  s->reading = std::move(reading);
  return s;
}

ReadingHub::ReadingHub(std::shared_ptr<const Snapshot> first) : current_(std::move(first)) {}

void ReadingHub::publish(std::shared_ptr<const Snapshot> next) {
  std::shared_ptr<const Snapshot> old;  // freed outside the lock
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // Only a change of seq wakes waiters; a snapshot with the same seq replaces the current one
    // silently.
    changed = next->reading.seq != current_->reading.seq;
    old = std::exchange(current_, std::move(next));
  }
  if (changed) changed_.notify_all();
}

std::shared_ptr<const Snapshot> ReadingHub::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

std::shared_ptr<const Snapshot> ReadingHub::waitForChange(
    std::uint64_t seq, std::uint64_t probes, std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mutex_);
  // Returns at the deadline too, with current_ unchanged, so callers compare seq and probes
  // themselves.
  changed_.wait_until(lock, deadline, [&] {
    return stopped_ || current_->reading.seq != seq || probes_ != probes;
  });
  return current_;
}

void ReadingHub::probe() {
  {
    std::lock_guard lock(mutex_);
    // Bumping the counter wakes every waiter whose `probes` argument is now stale, even with no
    // new reading.
    ++probes_;
  }
  changed_.notify_all();
}

std::uint64_t ReadingHub::probes() const {
  std::lock_guard lock(mutex_);
  return probes_;
}

void ReadingHub::stop() {
  {
    std::lock_guard lock(mutex_);
    stopped_ = true;
  }
  changed_.notify_all();
}

bool ReadingHub::stopped() const {
  std::lock_guard lock(mutex_);
  return stopped_;
}

ReadingPublisher::ReadingPublisher(ReadingHub& hub, std::chrono::milliseconds stableTime)
    : hub_(hub), stableTime_(stableTime), previous_(hub.current()->reading) {}

void ReadingPublisher::publish(const CaptureFacts& facts, Moment now) {
  // The reading is built from the previous one, seeded at construction from the hub's current
  // reading.
  previous_ = nextReading(previous_, facts, now, stableTime_);
  hub_.publish(makeSnapshot(previous_));
}

void ReadingPublisher::publish(const CaptureFacts& facts) {
  publish(facts, {std::chrono::steady_clock::now(), std::chrono::system_clock::now()});
}

}  // namespace quorvel::web
