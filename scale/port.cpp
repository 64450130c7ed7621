#include "scale/port.hpp"

#include <memory>
#include <string>

#include "scale/capture_step.hpp"
#include "scale/line_format.hpp"

namespace quorvel {
namespace {

std::string portFailure(std::int32_t code, unsigned port, std::string_view middle,
                        std::string_view step) {
  std::string text = "Erro (" + std::to_string(code) + ")";
  text += middle;
  text += std::to_string(port);
  text += step;
  return text;
}

}  // namespace

void ABRIR_COM(CaptureState& s, SerialLibrary& serial, WindowRuntime& window) {
  if (s.FLAG_ABERTA != 0 || s.V_PORTA == 0 || s.V_ERRO != 0) return;
  // A format defined in the configuration is read before the port is touched:
  // one that cannot work leaves it alone.
  s.FORMATO.reset();
  FormatDefinition defined = configuredFormat(s.V_BALANCA.view());
  if (defined.present && !defined.format) {
    window.message(defined.problem, "Erro", MessageIcon::Stop);
    s.V_ERRO = 1;
    return;
  }
  if (defined.format) s.FORMATO = std::make_shared<const LineFormat>(std::move(*defined.format));

  s.COMPORT = static_cast<std::uint8_t>(s.V_PORTA - 1);
  s.WHANDLE = window.nativeHandle();

  s.V_ERRO = resultCode(serial.Func012(s.COMPORT, s.WHANDLE));
  if (s.V_ERRO != 0) {
    window.message(portFailure(s.V_ERRO, s.V_PORTA, " ao iniciar  porta COM", ": (SETPORT)."),
                   "Erro", MessageIcon::Stop);
    s.V_ERRO = 1;
    // A network scale that refused is told once and read once it answers.
    if (!serial.keepsTrying(s.COMPORT)) return;
    s.V_ERRO = 0;
  }

  const LineFormat* f = lineFormatOf(s);
  if (f == nullptr) return;
  // Some scales are first set to another speed (2400 bit/s for three of the
  // four brands); only the set-up at the configured speed counts.
  if (f->firstSpeed != 0)
    s.V_ERRO =
        resultCode(serial.Func001(s.COMPORT, f->firstSpeed, f->parity, f->dataBits, f->stopBits));
  s.V_ERRO =
      resultCode(serial.Func001(s.COMPORT, s.V_VELOCIDADE, f->parity, f->dataBits, f->stopBits));

  if (s.V_ERRO == 0) {
    s.FLAG_ABERTA = 1;
    s.QUADRO = FrameProgress{};
    s.V_STATUS = ScaleStatus{};
    return;
  }
  window.message(portFailure(s.V_ERRO, s.V_PORTA, " ao iniciar porta COM", ": (INITPORT)."), "Erro",
                 MessageIcon::Stop);
  serial.Func084(s.COMPORT, s.WHANDLE);
  s.V_ERRO = 1;
}

void FECHAR_COM(CaptureState& s, SerialLibrary& serial) {
  if (s.FLAG_ABERTA == 0) return;
  serial.Func084(s.COMPORT, s.WHANDLE);
  s.FLAG_ABERTA = 0;
}

}  // namespace quorvel
