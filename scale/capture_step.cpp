#include "scale/capture_step.hpp"

#include <algorithm>
#include <string>

#include "scale/line_format.hpp"

namespace quorvel {
namespace {

constexpr std::size_t kMostBytesPerRun = std::size_t{1} << 20;

// Reads at most what was waiting when the run began, so that a scale sending
// faster than the run reads cannot hold the window's thread. Only the last frame
// completed counts, so a frame is moved, not copied, when it completes, and
// V_BUFFER takes the last one once at the end. Each format takes the loop
// without the tests of what it has not (the four brands: no start byte, no
// check byte), since a flood pays for them on every byte.
template <bool kStart, bool kCheck>
unsigned drainSerial(CaptureState& s, SerialLibrary& serial, std::size_t bound,
                     const LineFormat& format) {
  std::string line(s.STRLEITURA.view());
  std::string last;
  bool lineHasNonSpace = hasNonSpace(line);
  unsigned committed = 0;
  FrameProgress frame = s.QUADRO;
  const int start = format.start ? static_cast<unsigned char>(*format.start) : -1;
  const auto end = static_cast<std::uint8_t>(format.end);
  if (start < 0) frame.open = true;
  line.reserve(s.STRLEITURA.maxLength());
  last.reserve(s.STRLEITURA.maxLength());
  const auto commit = [&](bool checkPassed) {
    last.swap(line);
    line.clear();
    lineHasNonSpace = false;
    ++committed;
    frame.lastChecked = checkPassed;
    frame.sum = 0;
    frame.open = start < 0;
  };
  for (std::size_t n = 0; n < bound; ++n) {
    s.RETCODE = resultCode(serial.Func041(s.COMPORT));
    if (s.RETCODE < 0) break;
    s.RETCHR = static_cast<std::uint8_t>(s.RETCODE & 0xFF);
    if constexpr (kCheck) {
      if (frame.checkDue) {
        frame.checkDue = false;
        commit(sum7Completes(frame.sum, s.RETCHR));
        continue;
      }
    }
    if constexpr (kStart) {
      if (s.RETCHR == start) {  // a frame begins afresh
        line.clear();
        lineHasNonSpace = false;
        frame.open = true;
        frame.sum = addToSum7(0, s.RETCHR);
        continue;
      }
      if (!frame.open) continue;  // between frames
    }
    if constexpr (kCheck) frame.sum = addToSum7(frame.sum, s.RETCHR);
    if (s.RETCHR == end && lineHasNonSpace) {
      if (kCheck)
        frame.checkDue = true;
      else
        commit(true);
    } else if (s.RETCHR >= 32 && s.RETCHR <= 126) {
      if (line.size() < s.STRLEITURA.maxLength()) {  // a full line drops the byte
        line += static_cast<char>(s.RETCHR);
        lineHasNonSpace = lineHasNonSpace || s.RETCHR != ' ';
      }
    }
  }
  if (committed > 0) s.V_BUFFER = last;
  s.STRLEITURA = line;
  s.QUADRO = frame;
  return committed;
}

unsigned drainSerial(CaptureState& s, SerialLibrary& serial, std::int32_t waiting,
                     const LineFormat& format) {
  const std::size_t bound =
      waiting > 0 ? std::min<std::size_t>(static_cast<std::size_t>(waiting), kMostBytesPerRun)
                  : kMostBytesPerRun;
  const bool checked = format.check != CheckByte::None;
  if (format.start)
    return checked ? drainSerial<true, true>(s, serial, bound, format)
                   : drainSerial<true, false>(s, serial, bound, format);
  return checked ? drainSerial<false, true>(s, serial, bound, format)
                 : drainSerial<false, false>(s, serial, bound, format);
}

CaptureFacts factsOf(const CaptureState& s, unsigned linesCompleted, bool brandKnown,
                     bool stepRan) {
  CaptureFacts f;
  f.stepRan = stepRan;
  f.portOpen = s.FLAG_ABERTA != 0;
  f.brandKnown = brandKnown;
  f.linesCompleted = linesCompleted;
  f.line = s.V_BUFFER.view();
  f.weight = s.V_PESO;
  f.brand = s.V_BALANCA.view();
  f.port = s.V_PORTA;
  f.computer = s.V_NOME_CPD.view();
  f.folder = s.V_PASTA.view();
  f.status = s.V_STATUS;
  return f;
}

}  // namespace

const LineFormat* lineFormatOf(const CaptureState& s) {
  if (s.FORMATO && sameName(s.V_BALANCA.view(), s.FORMATO->name)) return s.FORMATO.get();
  return builtInFormat(s.V_BALANCA.view());
}

CaptureFacts captureFacts(const CaptureState& s, unsigned linesCompleted) {
  return factsOf(s, linesCompleted, lineFormatOf(s) != nullptr, false);
}

CaptureListeners stepChannels(WindowRuntime& window) {
  CaptureListeners channels;
  channels.add([&window](const CaptureFacts& f) {
    if (f.stepRan) window.display();
  });
  return channels;
}

unsigned CAPTURA_PESO(CaptureState& s, SerialLibrary& serial, WindowRuntime& window,
                      const CaptureListeners& listeners) {
  const LineFormat* format = lineFormatOf(s);
  if (s.FLAG_ABERTA == 0) {
    listeners.publish(factsOf(s, 0, format != nullptr, false));
    return 0;
  }
  const std::int32_t waiting = serial.Func062(s.COMPORT);
  // A brand without a format is read in the framing of the four brands.
  const unsigned lines =
      resultCode(waiting) != 0
          ? drainSerial(s, serial, waiting, format ? *format : builtInFormats().front())
          : 0;
  // Sent after the reading, so that the answer waits for the next run.
  if (format && !format->request.empty()) serial.send(s.COMPORT, format->request);

  if (format) {
    const std::string_view line = s.V_BUFFER.view();
    if (format->showsLength) s.V_TAM = static_cast<std::uint32_t>(line.size());
    const FrameReading r = readFrame(*format, line, s.QUADRO.lastChecked, s.V_DIVISOR);
    s.V_PESO = r.weight;
    s.V_STATUS = r.status;
  } else {
    window.message("Marca (" + std::string(s.V_BALANCA.view()) + ") desconhecida!", "Aviso",
                   MessageIcon::Exclamation);
    s.V_ERRO = 1;
  }

  listeners.publish(factsOf(s, lines, format != nullptr, true));
  return lines;
}

unsigned CAPTURA_PESO(CaptureState& s, SerialLibrary& serial, WindowRuntime& window) {
  return CAPTURA_PESO(s, serial, window, stepChannels(window));
}

}  // namespace quorvel
