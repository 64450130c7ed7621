/*
 * Brackets one run of the program body with the full-window-drag steps. The closing step may run
 * early from inside the body, or after the body returns, and it runs only once.
 */
#include "shell/program.hpp"

namespace quorvel {

DragSettings runProgramBody(
    DesktopSettings& desktop,
    const std::function<void(const std::function<void()>& closingStep)>& body) {
  DragSettings d;
  desktop.SystemParametersInfoA(kGetDragFullWindows, 0, &d.LCURRENTFDSETTING, 0);
  // The setting is only switched off if the value read at start is 1. LADJFDSETTING is the
  // parameter slot of this call.
  if (d.LCURRENTFDSETTING == 1)
    desktop.SystemParametersInfoA(kSetDragFullWindows, 0, &d.LADJFDSETTING,
                                  kUpdateProfileAndAnnounce);
  bool closed = false;
  const std::function<void()> closingStep = [&] {
    if (closed) return;
    closed = true;
    // Decided on the value found at start, whatever happened to the setting since.
    if (d.LCURRENTFDSETTING == 1)
      desktop.SystemParametersInfoA(kSetDragFullWindows, 1, &d.LADJFDSETTING,
                                    kUpdateProfileAndAnnounce);
  };
  body(closingStep);
  closingStep();
  return d;
}

DragSettings runProgramBody(DesktopSettings& desktop, const std::function<void()>& body) {
  // Adapts a body that has no use for the closing step; the step then runs only after the body
  // returns.
  return runProgramBody(desktop, [&](const std::function<void()>&) { body(); });
}

}  // namespace quorvel
