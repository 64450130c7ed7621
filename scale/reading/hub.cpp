/*
 * Holds the current snapshot behind one mutex and the watcher list behind another, so publish
 * swaps the pointer briefly and then runs the watchers only when seq changed. Watch is a move-only
 * handle whose end removes its id from the list. Watchers run while watchMutex_ is held, so
 * unwatch waits for a call in progress to finish. ReadingPublisher turns each CaptureFacts into
 * the next Reading, built from the previous one, and publishes its snapshot.
 */
#include "scale/reading/hub.hpp"

#include <utility>

namespace quorvel {

std::shared_ptr<const Snapshot> makeSnapshot(Reading reading) {
  auto s = std::make_shared<Snapshot>();
  // The JSON is rendered before the reading is moved into the snapshot.
  s->json = toJson(reading);
  s->reading = std::move(reading);
  return s;
}

namespace {

Reading closedAsOfNow() {
  Reading r;
  r.time = std::chrono::system_clock::now();
  return r;
}

}  // namespace

ReadingHub::ReadingHub() : ReadingHub(makeSnapshot(closedAsOfNow())) {}

ReadingHub::ReadingHub(std::shared_ptr<const Snapshot> first) : current_(std::move(first)) {}

void ReadingHub::publish(std::shared_ptr<const Snapshot> next) {
  std::shared_ptr<const Snapshot> old;  // freed outside the lock
  bool changed = false;
  {
    std::lock_guard lock(mutex_);
    // The new seq is compared with the snapshot it replaces, under the same lock as the swap.
    changed = next->reading.seq != current_->reading.seq;
    old = std::exchange(current_, std::move(next));
  }
  if (!changed) return;
  std::lock_guard lock(watchMutex_);
  for (const auto& watcher : watchers_) watcher.second();
}

std::shared_ptr<const Snapshot> ReadingHub::current() const {
  std::lock_guard lock(mutex_);
  return current_;
}

ReadingHub::Watch ReadingHub::watch(std::function<void()> changed) {
  std::lock_guard lock(watchMutex_);
  // The id counts up even for an empty callback, so that Watch's unwatch simply finds nothing to
  // remove.
  const std::uint64_t id = ++lastWatch_;
  if (changed) watchers_.emplace_back(id, std::move(changed));
  return Watch(*this, id);
}

void ReadingHub::unwatch(std::uint64_t id) {
  std::lock_guard lock(watchMutex_);
  std::erase_if(watchers_, [id](const auto& w) { return w.first == id; });
}

ReadingHub::Watch::Watch(Watch&& other) noexcept
    : hub_(std::exchange(other.hub_, nullptr)), id_(other.id_) {}

ReadingHub::Watch& ReadingHub::Watch::operator=(Watch&& other) noexcept {
  if (this != &other) {
    reset();
    hub_ = std::exchange(other.hub_, nullptr);
    id_ = other.id_;
  }
  return *this;
}

ReadingHub::Watch::~Watch() {
  reset();
}

void ReadingHub::Watch::reset() {
  // hub_ is cleared first, so a second reset or the destructor after a reset does nothing.
  if (hub_) std::exchange(hub_, nullptr)->unwatch(id_);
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
