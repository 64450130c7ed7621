#pragma once
// Port control: claiming and initialising the scale's serial port, and releasing it.
#include "capture/state/state.hpp"
#include "platform/serial_library.hpp"
#include "platform/window_runtime.hpp"

namespace quorvel {

// Reads the format that a section [Marca.V_BALANCA] of quorvel.ini defines into
// FORMATO; a definition that cannot work is shown in an "Erro" message box that
// names the section and the key, V_ERRO becomes 1 and the port is not touched.
// Then claims port V_PORTA for the window and sets its line up by the format;
// FLAG_ABERTA becomes 1 on success. Does nothing while the port is open, no port
// is configured (0) or an earlier failure stands (V_ERRO non-zero). A failure is
// shown in an "Erro" message box with the library's code, then V_ERRO becomes 1;
// a claim that failed while the library keeps trying (keepsTrying: a network
// scale that refused) is shown the same way, once, and the opening goes on.
// A brand without a format leaves the port claimed but not open.
void ABRIR_COM(CaptureState& s, SerialLibrary& serial, WindowRuntime& window);

// Releases the port when it is open; otherwise does nothing.
void FECHAR_COM(CaptureState& s, SerialLibrary& serial);

}  // namespace quorvel
