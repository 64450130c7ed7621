#pragma once
// The configuration file "quorvel.ini": section "Configuração", five entries
// read into and written from the capture state record.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "capture/state/state.hpp"

namespace quorvel {

// The file "quorvel.ini" is text that people edit: Windows-1252, as Quorvel
// writes it, or UTF-8, as most editors now save it. A file that starts with
// the UTF-8 byte-order mark, or that holds a byte above 127 and is valid UTF-8
// throughout, is read as UTF-8 text: in Windows-1252, like every text inside,
// a character beyond that page reading as '?'. Any other file is read byte
// for byte, as always. [Configuração] then finds its section either way.

// Five reads in the order Pasta, Balança, Porta, Velocidade, Divisor; a missing
// file or entry gives "", "", 0, 0 and 10. Texts keep what fits their field;
// the port keeps the low 8 bits of its number (257 -> 1, -1 -> 255). Creates
// nothing and reports nothing.
void LER_CONFIGURACAO(CaptureState& s);

// Creates the configuration folder when it is missing, then five writes in the
// same order, every field on every call. Other sections and entries stay. A
// failed write is dropped. A file read as UTF-8 text is first rewritten whole
// in Windows-1252 (without its byte-order mark), so that the file stays in
// one encoding.
void GRAVAR(const CaptureState& s);

// A value of quorvel.ini, as LER_INI(section, key, defaultValue, "quorvel.ini")
// gives it from the file's text.
std::string readSetting(std::string_view section, std::string_view key,
                        std::string_view defaultValue);

// One message in Portuguese (Windows-1252) naming the file, when quorvel.ini
// holds sections but none "Configuração" (its five settings are then all
// defaults); nothing when the file is missing, cannot be read, or has it.
std::optional<std::string> configurationProblem();

// Text to a 32-bit integer; never fails. Leading blanks are skipped, then an
// optional sign and decimal digits, up to the first other character. The empty
// text or one without digits gives 0; a number beyond 32 bits is clamped to
// INT32_MIN..INT32_MAX.
std::int32_t profileInteger(std::string_view text);

}  // namespace quorvel
