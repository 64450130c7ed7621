#include "scale/reading/hub.hpp"

#include <utility>

namespace quorvel {

std::shared_ptr<const Snapshot> makeSnapshot(Reading reading) {
  auto s = std::make_shared<Snapshot>();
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
    changed = next->reading.seq != current_->reading.seq;
    old = std::exchange(current_, std::move(next));
  }
  if (!changed) return;
  std::lock_guard lock(watchMutex_);
  if (changed_) changed_();
}

std::shared_ptr<const Snapshot> ReadingHub::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

void ReadingHub::watch(std::function<void()> changed) {
  std::lock_guard lock(watchMutex_);
  changed_ = std::move(changed);
}

ReadingPublisher::ReadingPublisher(ReadingHub& hub, std::chrono::milliseconds stableTime)
    : hub_(hub), stableTime_(stableTime), previous_(hub.current()->reading) {}

void ReadingPublisher::publish(const CaptureFacts& facts, Moment now) {
  previous_ = nextReading(previous_, facts, now, stableTime_);
  hub_.publish(makeSnapshot(previous_));
}

void ReadingPublisher::publish(const CaptureFacts& facts) {
  publish(facts, {std::chrono::steady_clock::now(), std::chrono::system_clock::now()});
}

}  // namespace quorvel
