/*
 * Keeps the listeners in a vector and calls each one in the order added; add skips an empty
 * listener and appends every listener of another list.
 */
#include "scale/reading/facts.hpp"

#include <utility>

namespace quorvel {

void CaptureListeners::add(CaptureListener listener) {
  if (listener) listeners_.push_back(std::move(listener));
}

void CaptureListeners::add(const CaptureListeners& others) {
  listeners_.insert(listeners_.end(), others.listeners_.begin(), others.listeners_.end());
}

void CaptureListeners::publish(const CaptureFacts& facts) const {
  for (const CaptureListener& listener : listeners_) listener(facts);
}

}  // namespace quorvel
