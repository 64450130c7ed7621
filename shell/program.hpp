#pragma once
// The program body around the capture procedure: the full-window-drag setting
// is switched off while the procedure runs, and back on afterwards only if it
// was on at start. On Linux the setting does not exist and the steps fall away.
#include <cstdint>
#include <functional>

#include "platform/host.hpp"

namespace quorvel {

// The actions and the flags of the drag-setting calls: SPI_GETDRAGFULLWINDOWS,
// SPI_SETDRAGFULLWINDOWS, and SPIF_UPDATEINIFILE | SPIF_SENDCHANGE (the new
// value goes to the user's profile and every top-level window hears of it).
// Names of their own: <windows.h> defines the Windows names as macros.
inline constexpr std::uint32_t kGetDragFullWindows = 38;
inline constexpr std::uint32_t kSetDragFullWindows = 37;
inline constexpr std::uint32_t kUpdateProfileAndAnnounce = 3;

// The drag setting found at start, and the parameter slot of the two changes.
struct DragSettings {
  std::int32_t LCURRENTFDSETTING = 0;
  std::int32_t LADJFDSETTING = 0;
};

// Runs `body` once between the drag-setting steps; returns the values it used.
// The program passes SystemDesktopSettings, tests a fake. `body` is handed the
// closing step for a path that ends the process from inside it (the end of the
// session): run early, the step does not run again when `body` returns.
DragSettings runProgramBody(
    DesktopSettings& desktop,
    const std::function<void(const std::function<void()>& closingStep)>& body);
DragSettings runProgramBody(DesktopSettings& desktop, const std::function<void()>& body);

}  // namespace quorvel
