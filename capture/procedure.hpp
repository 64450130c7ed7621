#pragma once
// The capture procedure: the program's one window procedure. MAIN builds the
// main window with nine fields of its capture state bound to it, runs the
// window's event loop until a close request, and returns. On opening it reads
// the computer name and the configuration (a file without the section
// "Configuração" brings one "Aviso" naming it) and opens the scale's port; every
// timer tick runs the capture step; Ctrl+K unlocks the configuration tab, whose
// Save writes the configuration and releases the port. Closing writes nothing
// and releases nothing. At the end of the session the close runs inside the
// window's notice, and then `sessionEnd`; MAIN returns afterwards if that does.
#include <cstdint>
#include <functional>

#include "capture/state/state.hpp"
#include "platform/serial_library.hpp"
#include "platform/window_runtime.hpp"
#include "scale/reading/facts.hpp"

namespace quorvel {

// What the procedure reaches outside itself.
struct Services {
  SerialLibrary& serial;
  WindowFactory& windows;
  // The computer-name query: fills `name` when it fits `size` (in: room including
  // the terminating zero; out: characters copied). Returns false otherwise.
  std::function<bool(Text& name, std::uint32_t& size)> GetComputerNameA;
  // What the program does after MAIN, run at once when the session ends and
  // the window has closed (WindowRuntime::atSessionEnd); it need not return.
  std::function<void()> sessionEnd = nullptr;
  // The program's output channels, the hand-off file first (shell/channels.hpp).
  // MAIN puts the capture step's own (the window's display) before them, and each hears the
  // facts of every run of the capture step, and of the open sequence and Save,
  // in the order added (scale/reading/facts.hpp).
  CaptureListeners listeners = {};
  // Optional. Called once at the end of the open sequence, for start-up messages
  // of the program's own.
  std::function<void(WindowRuntime& window)> opened = nullptr;
};

// Returns false, without running, when the window definition cannot be found or built.
bool MAIN(Services& services);

}  // namespace quorvel
