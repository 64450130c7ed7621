#pragma once
// The capture step, run on every timer tick: drains the bytes the scale has sent
// into lines, takes the weight from the last complete line by the rule of the
// brand V_BALANCA, redisplays the window and, while the weight is positive,
// writes "Ativo" and "Peso" into the section "Pesagem.<computer name>" of the
// hand-off file V_PASTA\quorvel.txt. A run that writes nothing tidies instead
// the old copies of sections that earlier writes in place moved, once their
// time is up (tidyProfileNamed). Does nothing while the port is closed.
//
// A run reads at most the bytes that the waiting-byte query reported when it
// began (at most 1 MiB; a count that is negative as a 32-bit number stands for
// that most), so a scale that sends faster than the run reads cannot hold it:
// what comes meanwhile waits for the next tick. It redisplays once, after the
// weight, however many lines it completed.
//
// A brand without a rule brings an "Aviso" message box on every run and sets
// V_ERRO to 1; the weight then keeps its last value. A failed hand-off write is
// not reported; the next run writes again.
#include <string_view>

#include "capture/state/state.hpp"
#include "platform/serial_library.hpp"
#include "platform/window_runtime.hpp"

namespace quorvel {

// Returns the number of lines that the run completed (only the last one is parsed).
unsigned CAPTURA_PESO(CaptureState& s, SerialLibrary& serial, WindowRuntime& window);

// Whether `brand` (trailing spaces aside, letter case exact) has a weight rule.
bool hasWeightRule(std::string_view brand);

}  // namespace quorvel
