#pragma once
// The section "Configuração" of the configuration file (profile/configuration):
// five entries read into and written from the capture state record.
#include <optional>
#include <string>

#include "capture/state/state.hpp"
#include "profile/configuration.hpp"

namespace quorvel {

// Five values in the order Pasta, Balança, Porta, Velocidade, Divisor; a missing
// file or entry gives "", "", 0, 0 and 10. Texts keep what fits their field;
// the port keeps the low 8 bits of its number (257 -> 1, -1 -> 255). Creates
// nothing and reports nothing.
void LER_CONFIGURACAO(CaptureState& s);

// Prepares the file for writing (prepareConfigurationForWriting), then five
// writes in the same order, every field on every call. Other sections and
// entries stay. A failed write is dropped.
void GRAVAR(const CaptureState& s);

// One message in Portuguese (Windows-1252) naming the file, when quorvel.ini
// holds sections but none "Configuração" (its five settings are then all
// defaults); nothing when the file is missing, cannot be read, or has it.
std::optional<std::string> configurationProblem();

}  // namespace quorvel
