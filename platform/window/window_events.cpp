/*
 * Holds one entry per definition control, in control order, that pairs it with its parsed picture
 * and its bound field, and keeps the queue of events that the runtime's loop drains through
 * accept(). Queueing of reported input and ticks starts with open() and stops with close(). push()
 * always queues and then wakes the toolkit. commit(), overflow() and press() turn an entry's text
 * into its field through the picture, or queue a rejected event instead.
 */
#include "platform/window/window_events.hpp"

#include <algorithm>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "platform/window/definition_check.hpp"

namespace quorvel {

WindowEvents::WindowEvents(const WindowDefinition& definition, std::span<const FieldRef> fields,
                           EntryEdits& entries, std::function<void()> wake)
    : definition_(definition), entries_(entries), wake_(std::move(wake)) {
  controls_.reserve(definition.controls.size());
  std::size_t nextField = 0;
  for (const ControlDef& d : definition.controls) {
    Bound b{&d, std::nullopt, std::nullopt};
    if (d.kind == ControlKind::Entry) b.picture = Picture::parse(d.picture);
    // Fields go out in order to data controls only; a data control past the end of `fields` keeps
    // no field.
    if (isDataControl(d.kind) && nextField < fields.size()) b.field = fields[nextField++];
    controls_.push_back(b);
  }
}

// Control numbers count from 1, so control 3 is controls_[2]; anything outside 1..size is no
// control.
const WindowEvents::Bound* WindowEvents::find(int control) const {
  if (control < 1 || control > static_cast<int>(controls_.size())) return nullptr;
  return &controls_[static_cast<std::size_t>(control) - 1];
}

const Picture* WindowEvents::picture(int control) const {
  const Bound* b = find(control);
  return b != nullptr && b->picture ? &*b->picture : nullptr;
}

const FieldRef* WindowEvents::bound(int control) const {
  const Bound* b = find(control);
  return b != nullptr && b->field ? &*b->field : nullptr;
}

void WindowEvents::open() {
  open_ = true;
  closeDelivered_ = false;
  push(event::OpenWindow);
}

void WindowEvents::close() {
  open_ = false;
}

void WindowEvents::push(int event, int control, int key) {
  // The flag holds further ticks back until accept() hands this timer event out.
  if (event == event::Timer) timerQueued_ = true;
  queue_.push_back({event, control, key});
  if (wake_) wake_();
}

void WindowEvents::report(int event, int control, int key) {
  if (open_) push(event, control, key);
}

void WindowEvents::tick() {
  if (!open_ || modalOpen_ || timerQueued_) return;
  push(event::Timer);
}

bool WindowEvents::isAlertKey(int keyCode) const {
  return keyCode != 0 &&
         std::ranges::find(definition_.alertKeys, keyCode) != definition_.alertKeys.end();
}

bool WindowEvents::accept(const std::function<bool()>& wait) {
  if (closeDelivered_) return false;
  // An empty queue with the window closed ends the wait at once rather than looping on `wait`.
  while (queue_.empty()) {
    if (!open_ || !wait()) return false;
  }
  const Queued next = queue_.front();
  queue_.pop_front();
  // Clearing the flag here is what lets tick() queue the next timer event.
  if (next.event == event::Timer) timerQueued_ = false;
  if (next.event == event::AlertKey) keyCode_ = next.key;
  if (next.event == event::CloseWindow) closeDelivered_ = true;
  event_ = next.event;
  control_ = next.control;
  return true;
}

void WindowEvents::modal(const std::function<void()>& box) {
  // After endSession() the box is never run, so nothing can block the finishing action.
  if (ending_) return;
  modalOpen_ = true;
  box();
  modalOpen_ = false;
}

void WindowEvents::endSession() {
  if (ending_) return;
  ending_ = true;
  push(event::CloseWindow);
  if (finish_) finish_();
}

bool WindowEvents::commit(int control) {
  const Bound* b = find(control);
  // A control that cannot hold an edit has nothing to refuse, so it counts as accepted.
  if (b == nullptr || b->def->kind != ControlKind::Entry || b->def->readOnly) return true;
  if (!entries_.modified(control)) return true;
  // The flag is cleared before the store, so a refused edit is not committed again until the user
  // changes it.
  entries_.clearModified(control);
  const std::optional<std::string> bytes = entries_.text(control);
  if (bytes && *bytes == b->picture->format(*b->field)) return true;
  if (!bytes || !b->picture->store(*bytes, *b->field)) {
    push(event::Rejected, control);
    return false;
  }
  // The entry shows the field again as the picture formats it.
  entries_.redisplay(control);
  return true;
}

void WindowEvents::overflow(int control) {
  const Bound* b = find(control);
  if (b == nullptr || b->def->kind != ControlKind::Entry || b->def->readOnly || !b->picture ||
      b->picture->kind != Picture::Kind::Number)
    return;
  // Clearing the modified flag drops the cut-short text, so a later commit never stores it.
  entries_.clearModified(control);
  push(event::Rejected, control);
}

bool WindowEvents::commitAll() {
  bool all = true;
  // There is no early stop: each refused entry queues its own rejected event.
  for (const Bound& b : controls_)
    if (b.def->kind == ControlKind::Entry && !commit(b.def->number)) all = false;
  return all;
}

// An access key presses the button without moving the focus, so a change still
// in its control is accepted here, before the press is handled.
void WindowEvents::press(int button) {
  if (!open_) return;
  if (commitAll()) push(event::Accepted, button);
}

bool WindowEvents::choose(int list, int index) {
  const Bound* b = find(list);
  if (b == nullptr || b->def->kind != ControlKind::List || index < 0) return false;
  std::string_view entries = b->def->entries;
  // Each pass skips one entry and its bar, so index 2 of "A|B|C" leaves "C"; an index past the
  // last entry finds no bar and gives false.
  for (int i = 0; i < index; ++i) {
    const std::size_t bar = entries.find('|');
    if (bar == std::string_view::npos) return false;
    entries.remove_prefix(bar + 1);
  }
  if (b->def->entries.empty()) return false;
  // Only the text up to the next bar is taken, and it must convert to Windows-1252 and go to a
  // Text field.
  const std::optional<std::string> entry = cp1252::fromUtf8(entries.substr(0, entries.find('|')));
  Text* const* text = std::get_if<Text*>(&*b->field);
  if (!entry || text == nullptr) return false;
  (*text)->assign(*entry);
  return true;
}

void QueuedWindow::display() {
  // Unbound controls such as prompts, tabs and buttons are left as they are.
  for (const ControlDef& d : definition_.controls)
    if (events_.bound(d.number) != nullptr) display(d.number);
}

}  // namespace quorvel
