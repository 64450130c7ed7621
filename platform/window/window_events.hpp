#pragma once
// What the window runtimes share, free of any toolkit: the queue of events that
// accept() hands out one at a time, and the commit of an entry's input to its
// bound field through its picture. The runtimes feed it what their toolkit
// reports and give it access to their entries (EntryEdits).
//
// Queue rules. Events wait in the order they came. A timer tick is dropped,
// never queued, while a message box is open or while a tick already waits, so
// the capture never runs inside itself and never catches up in a burst. Once
// the close-window event has been handed out, accept() ends the loop. At the
// end of the session the close request is queued and the finishing action runs
// at once (WindowRuntime::atSessionEnd); message boxes show no more from then.
//
// Commit rules. An entry's edit (an input entry that the user changed since its
// last display) is stored when the picture admits it, and the entry is shown
// again from its field; otherwise the field stays, a rejected event for the
// entry is queued and the commit reports false. An edit whose text is the one
// its field shows stores nothing, so a value wider than its picture (from the
// configuration file) stays as it is. A button press first commits every
// entry; one refusal drops the press. A key that a number entry cannot take,
// being full, drops the edit and is refused like input that the picture does
// not admit: a number cut short while it is typed ("1920" of 19200) is never
// stored. The definition and the fields must
// be buildable (definition_check.hpp) and outlive this.
#include <deque>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "platform/window/picture.hpp"
#include "platform/window_definition.hpp"
#include "platform/window_runtime.hpp"

namespace quorvel {

// The toolkit's entries, by control number.
class EntryEdits {
 public:
  virtual ~EntryEdits() = default;
  // Changed by the user since it was last shown from its field.
  virtual bool modified(int control) const = 0;
  virtual void clearModified(int control) = 0;
  // Its text in Windows-1252; nothing when it holds a character that cannot be.
  virtual std::optional<std::string> text(int control) const = 0;
  // Shows it again from its bound field.
  virtual void redisplay(int control) = 0;
};

class WindowEvents {
 public:
  // `wake` runs after every queued event, for a toolkit whose loop must be told.
  WindowEvents(const WindowDefinition& definition, std::span<const FieldRef> fields,
               EntryEdits& entries, std::function<void()> wake = {});

  // An entry's picture, a data control's bound field; null for other controls.
  const Picture* picture(int control) const;
  const FieldRef* bound(int control) const;

  // The window shows: the open-window event goes first.
  void open();
  // The window hides: input and ticks are no longer queued.
  void close();
  bool isOpen() const { return open_; }

  // Queues an event whatever the window's state (what the program posts, a refusal).
  void push(int event, int control = 0, int key = 0);
  // Queues what the user or the system did to the window; dropped unless it is open.
  void report(int event, int control = 0, int key = 0);
  void tick();
  bool isAlertKey(int keyCode) const;

  // Makes the next event current. `wait` runs the toolkit's loop until an event
  // is queued or the window closes, and returns false when the loop cannot go on.
  // False once the close-window event has been handed out, when the window is
  // not open and nothing waits, and when `wait` fails.
  bool accept(const std::function<bool()>& wait);
  int event() const { return event_; }
  int control() const { return control_; }
  int keyCode() const { return keyCode_; }

  // Runs `box`, a message box with its own loop, with ticks dropped meanwhile;
  // nothing at all once the session ends, since nobody is there to close it.
  void modal(const std::function<void()>& box);

  void atSessionEnd(std::function<void()> finish) { finish_ = std::move(finish); }
  // The session ends: queues a close request and runs the finishing action, once.
  void endSession();

  // The commit rules above; true when nothing was refused.
  bool commit(int control);
  // A key that the full entry `control` could not take (number entries only).
  void overflow(int control);
  bool commitAll();
  // A button was pressed: the pending edits are committed, then the press queued.
  void press(int button);
  // A list's entry `index` was chosen: its text goes to the list's field.
  // False for an index that is no entry.
  bool choose(int list, int index);

 private:
  struct Bound {
    const ControlDef* def;
    std::optional<Picture> picture;
    std::optional<FieldRef> field;
  };
  const Bound* find(int control) const;

  const WindowDefinition& definition_;
  std::vector<Bound> controls_;
  EntryEdits& entries_;
  std::function<void()> wake_;
  std::function<void()> finish_;

  struct Queued {
    int event, control, key;
  };
  std::deque<Queued> queue_;
  bool open_ = false;
  bool closeDelivered_ = false;
  bool modalOpen_ = false;
  bool timerQueued_ = false;
  bool ending_ = false;
  int event_ = 0, control_ = 0, keyCode_ = 0;
};

// A window runtime over the queue: what every runtime answers alike, from the
// queue and the definition. A runtime shows its controls (display(int)) and
// gives access to its entries; the rest is its toolkit's.
class QueuedWindow : public WindowRuntime, protected EntryEdits {
 public:
  int event() const final { return events_.event(); }
  int field() const final { return events_.control(); }
  int keyCode() const final { return events_.keyCode(); }
  void post(int event) final { events_.push(event); }
  void atSessionEnd(std::function<void()> finish) final { events_.atSessionEnd(std::move(finish)); }
  // Every control bound to a field.
  void display() final;
  void display(int control) override = 0;

 protected:
  QueuedWindow(const WindowDefinition& definition, std::span<const FieldRef> fields,
               std::function<void()> wake = {})
      : definition_(definition), events_(definition, fields, *this, std::move(wake)) {}
  void redisplay(int control) final { display(control); }

  const WindowDefinition& definition_;
  WindowEvents events_;
};

}  // namespace quorvel
