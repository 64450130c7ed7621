// A window built from the main window's definition by the runtime under test
// (window_driver.hpp), with the event loop's helpers that every window test uses.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <string_view>
#include <vector>

#include "capture/main_window.hpp"
#include "capture/state/state.hpp"
#include "tests/support/window_event.hpp"
#include "tests/window_contract/window_driver.hpp"

namespace quorvel {

inline const WindowDefinition& mainWindow() {
  return *findWindowDefinition(kProgramKey, kMainWindowName);
}

class WindowFixture : public testing::Test {
 protected:
  void SetUp() override {
    d = makeWindowDriver();
    runtime = d->build(mainWindow(), fields());
    ASSERT_NE(runtime, nullptr) << d->failure();
    w = runtime.get();
  }

  std::array<FieldRef, 9> fields() {
    return {&s.V_NOME_CPD, &s.V_BUFFER, &s.V_PESO,       &s.V_TAM,    &s.V_PASTA,
            &s.V_BALANCA,  &s.V_PORTA,  &s.V_VELOCIDADE, &s.V_DIVISOR};
  }

  // Opens the window, makes it active and takes the events that opening brings.
  void open() {
    w->open();
    ASSERT_TRUE(d->show());
    opening = drain(100);
    ASSERT_FALSE(opening.empty());
    EXPECT_EQ(opening.front(), (Event{event::OpenWindow, 0}));
  }

  // Every event delivered until `ms` have passed (0: only those waiting now),
  // with the toolkit's loop running meanwhile. A drain ends at a code of its
  // own, above kSentinel; the end marks of waits that ended early are skipped.
  std::vector<Event> drain(int ms = 0) {
    const int mark = nextMark++;
    if (ms == 0)
      w->post(mark);
    else
      d->postLater(mark, ms);
    std::vector<Event> out = std::move(pending);
    pending.clear();
    while (w->accept() && w->event() != mark)
      if (w->event() < kSentinel) out.push_back({w->event(), w->field()});
    return out;
  }

  // The first event with this code within `ms`, or {0, 0}; the events before it are gone.
  Event waitFor(int code, int ms = 2000) {
    const auto early = std::find_if(pending.begin(), pending.end(),
                                    [&](const Event& e) { return e.code == code; });
    if (early != pending.end()) {
      const Event found = *early;
      pending.erase(pending.begin(), early + 1);
      return found;
    }
    pending.clear();
    const int mark = nextMark++;
    d->postLater(mark, ms);
    while (w->accept() && w->event() != mark)
      if (w->event() == code) return {w->event(), w->field()};
    return {0, 0};
  }

  static bool has(const std::vector<Event>& events, Event e) {
    return std::find(events.begin(), events.end(), e) != events.end();
  }

  void unlockAndShowConfiguration() {
    w->enable(control::CONFIGURACAO);
    w->select(control::CONFIGURACAO);
    keep(drain());
  }

  // Types into an input control the way a user does: focus, then keys. What
  // the window delivers meanwhile waits for the next drain.
  void type(int control, std::string_view utf8) {
    w->select(control);
    keep(drain());
    d->keys(utf8);
    keep(drain(d->settleMs()));
  }
  void keep(const std::vector<Event>& events) {
    pending.insert(pending.end(), events.begin(), events.end());
  }

  CaptureState s;
  std::unique_ptr<WindowDriver> d;
  std::unique_ptr<WindowRuntime> runtime;
  WindowRuntime* w = nullptr;
  std::vector<Event> opening;  // the events that opening brought
  std::vector<Event> pending;  // delivered while typing, not yet drained
  static inline int nextMark = kSentinel + 1;
};

}  // namespace quorvel
