#pragma once
// The capture step, run on every timer tick: drains the bytes the scale has sent
// into lines, takes the weight from the last complete line by the rule of the
// brand's line format (scale/line_format.hpp), and hands the run's facts to its
// listeners. The step's own one comes first: the window's display. The
// hand-off file and the other channels are listeners added after it
// (handoff/handoff.hpp, shell/channels.hpp). While the port is closed the
// step reads and shows nothing; its listeners still hear of the tick, with
// `stepRan` false.
//
// A run reads at most the bytes that the waiting-byte query reported when it
// began (at most 1 MiB; a count that is negative as a 32-bit number stands for
// that most), so a scale that sends faster than the run reads cannot hold it:
// what comes meanwhile waits for the next tick. It redisplays once, after the
// weight, however many lines it completed.
//
// After reading it sends the format's request bytes, if it has any, for the
// scale's answer to wait for the next run. What the frame says of the scale's
// status, and why it gave no weight, go to V_STATUS.
//
// A brand without a format brings an "Aviso" message box on every run, before
// the listeners hear of it, and sets V_ERRO to 1; the weight then keeps its
// last value.
#include <string_view>

#include "capture/state/state.hpp"
#include "platform/serial_library.hpp"
#include "platform/window_runtime.hpp"
#include "scale/reading/facts.hpp"

namespace quorvel {

// The step's own listener, which every list of the capture begins with: the
// window's display, on `stepRan` facts only.
CaptureListeners stepChannels(WindowRuntime& window);

// Returns the number of lines that the run completed (only the last one is
// parsed). `listeners` hear the run's facts; the three-argument form hands them
// to stepChannels(window) alone, which writes no hand-off file.
unsigned CAPTURA_PESO(CaptureState& s, SerialLibrary& serial, WindowRuntime& window,
                      const CaptureListeners& listeners);
unsigned CAPTURA_PESO(CaptureState& s, SerialLibrary& serial, WindowRuntime& window);

// What the record says now, for listeners outside a run (after the open
// sequence, after Save): `stepRan` false. Valid while `s` is unchanged.
CaptureFacts captureFacts(const CaptureState& s, unsigned linesCompleted);

// The format of the brand V_BALANCA: the one that FORMATO holds when it bears
// that name, else the built-in one (trailing spaces aside, letter case exact),
// else null.
const LineFormat* lineFormatOf(const CaptureState& s);

}  // namespace quorvel
