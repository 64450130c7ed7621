// What the window contract asks of a runtime to test it: build the window from
// its definition, run the toolkit's loop, read a control back as the user sees
// it and act as the user does. Each runtime's test executable defines
// makeWindowDriver(); the contract (window_contract_test.cpp) is compiled into
// each of them and holds every case that both runtimes must pass.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/window_definition.hpp"
#include "platform/window_runtime.hpp"

namespace quorvel {

// Modifiers of a key press, combined with |.
enum KeyModifier : unsigned { kNoModifier = 0, kCtrl = 1, kAlt = 2, kShift = 4 };
// Keys that press() takes besides the letters 'A' to 'Z'.
enum : char { kKeyDown = 1, kKeyTab = 2 };

// A message box as the user saw it.
struct MessageSeen {
  std::string caption, text;  // UTF-8
  std::optional<MessageIcon> icon;
};

class WindowDriver {
 public:
  virtual ~WindowDriver() = default;

  // The runtime's factory; failure() is its reason for the last null.
  virtual std::unique_ptr<WindowRuntime> build(const WindowDefinition& definition,
                                               std::span<const FieldRef> fields) = 0;
  virtual std::string failure() const = 0;

  // The rest acts on the window that build() returned last.
  // After open(): waits until the window shows and is active; false if it does not.
  virtual bool show() = 0;
  // Posts `code` to the window after `ms` of its loop.
  virtual void postLater(int code, int ms) = 0;
  // Runs the toolkit's loop for `ms` without taking events from the window.
  virtual void idle(int ms) = 0;
  // How long the toolkit needs to deliver typed keys.
  virtual int settleMs() const = 0;

  // A control's text (UTF-8), visibility, the control that has the focus (0: none).
  virtual std::string text(int control) = 0;
  virtual bool visible(int control) = 0;
  virtual bool frameVisible() = 0;
  virtual int focused() = 0;
  // The sheet's tabs by index.
  virtual int tabCount() = 0;
  virtual int chosenTab() = 0;
  virtual bool tabEnabled(int index) = 0;
  virtual void clickTab(int index) = 0;
  // A list's entries, its chosen entry (-1: none) and the rows it drops down.
  virtual std::vector<std::string> entries(int list) = 0;
  virtual int chosenEntry(int list) = 0;
  virtual int dropRows(int list) = 0;
  // An entry's background as 0xRRGGBB; the index of its first character in
  // sight; the pixels its text has; the widest digit in its font.
  virtual std::uint32_t background(int entry) = 0;
  virtual int firstShown(int entry) = 0;
  virtual int textRoom(int entry) = 0;
  virtual int widestDigit(int entry) = 0;

  // Keys typed into the control that has the focus (UTF-8).
  virtual void keys(std::string_view utf8) = 0;
  // A chord: `key` ('A'-'Z', kKeyDown, kKeyTab) with the modifiers.
  virtual void press(char key, unsigned modifiers) = 0;
  virtual void minimise() = 0;
  virtual void restore() = 0;
  // The frame's close box.
  virtual void closeBox() = 0;
  // After `ms`, reads and closes the message box that is open then; seen() tells what it showed.
  virtual void answerMessage(int ms) = 0;
  virtual MessageSeen seen() = 0;
};

// Defined once in each runtime's test executable.
std::unique_ptr<WindowDriver> makeWindowDriver();

}  // namespace quorvel
