// quorvel-scan: which port a scale is on, at which speed and in which line
// format it speaks, and its raw bytes. Texts for the technician are in
// Portuguese, as the program's own.
#include <algorithm>
#include <charconv>
#include <chrono>
#include <cstdio>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"
#include "platform/port_router.hpp"
#include "platform/tcp_source.hpp"
#include "profile/configuration.hpp"
#include "profile/ini_lines.hpp"
#include "tools/console/console.hpp"
#include "tools/quorvel-scan/ports.hpp"
#include "tools/quorvel-scan/raw.hpp"
#include "tools/quorvel-scan/scan.hpp"

namespace {

using namespace quorvel;
using namespace quorvel::scan;
using quorvel::cp1252::toUtf8;

// The exit statuses it lists are the ones usage and runScan return: 2 for wrong usage, 1 for no
// result, 0 otherwise.
constexpr std::string_view kHelp =
    "Uso: quorvel-scan                      lista as portas seriais que o sistema vê\n"
    "     quorvel-scan PORTA [--todas]      descobre a velocidade e o formato da balança\n"
    "     quorvel-scan --bruto PORTA        mostra os bytes que chegam, como chegam\n"
    "\n"
    "PORTA: COMn (como o Quorvel a numera), o caminho de um dispositivo\n"
    "(/dev/ttyUSB0) ou tcp://HOST:PORTA (balança em rede).\n"
    "\n"
    "A busca ouve a porta em cada velocidade (9600, 4800, 2400, 19200, 1200,\n"
    "38400) e em cada ajuste de linha que um formato da tabela usa, envia os\n"
    "pedidos dos formatos que pedem (ENQ), e classifica os formatos (os da\n"
    "tabela e as seções [Marca.NOME] do quorvel.ini) pelos quadros que os bytes\n"
    "formam. Para no primeiro resultado claro e deixa a porta como a encontrou.\n"
    "\n"
    "Opções:\n"
    "  --todas            tenta todas as velocidades, mesmo depois de um resultado\n"
    "  --divisor N        divisor dos formatos que dividem (padrão: o do quorvel.ini)\n"
    "  --bruto            mostra os bytes: tempo, hexadecimal e texto, fins de\n"
    "                     quadro marcados, até Ctrl+C ou --segundos\n"
    "  --velocidade N     a busca ouve só esta velocidade; para --bruto, a velocidade\n"
    "                     (padrão: a do quorvel.ini, ou 9600)\n"
    "  --linha 8N1        bits de dados, paridade (N, E par, O ímpar) e bits de\n"
    "                     parada de --bruto (padrão: os do formato configurado)\n"
    "  --marca NOME       formato cujo fim de quadro --bruto marca\n"
    "  --segundos N       termina --bruto depois de N segundos\n"
    "  --gravar ARQUIVO   grava os bytes que chegam em ARQUIVO, no formato que\n"
    "                     quorvel-sim --replay reproduz (implica --bruto)\n"
    "  --ajuda            mostra este texto\n"
    "\n"
    "Saída: 0 balança encontrada (ou lista feita, ou bytes mostrados); 1 nenhum\n"
    "formato, porta em silêncio, ocupada ou que não abre; 2 uso errado.\n";

// Every piece of output goes through writeText, so it is flushed at once and, on a Windows
// console, shown as characters.
void out(std::string_view text) {
  writeText(stdout, text);
}

int usage(std::string_view problem) {
  writeText(stderr, "quorvel-scan: " + std::string(problem) +
                        "\nUse 'quorvel-scan --ajuda' para ver as opções.\n");
  return 2;
}

// Accepts only an optional minus sign followed by decimal digits and nothing else. "12" gives 12,
// while "", "12a", "+5" and any value too large for long give nullopt.
std::optional<long> wholeNumber(std::string_view s) {
  long v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (s.empty() || r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Looks up `key` in that one configuration section and returns `fallback` when the section or the
// key is missing.
std::string configValue(std::string_view config, std::string_view key, std::string_view fallback) {
  const auto v = findProfileValue(config, "Configura\xE7\xE3o", key);
  return v ? std::string(*v) : std::string(fallback);
}

// The entries COMn=VALUE of the first section [Portas].
std::vector<std::pair<unsigned, std::string>> portas(std::string_view config) {
  // A repeated COMn keeps its first value, and both "COM3" and "COM03" read as 3.
  std::vector<std::pair<unsigned, std::string>> found;
  ini::LineReader reader(config);
  int seen = 0;  // 1 inside the first [Portas], 2 after it
  // seen reaches 2 at the header after the first matching section, which ends the loop, so a later
  // [Portas] section is ignored.
  for (ini::Line line; reader.next(line) && seen < 2;) {
    const ini::Parsed p = ini::parse(reader.text(line));
    if (p.kind == ini::Kind::Header) {
      if (seen == 1)
        seen = 2;
      else if (sameProfileName(p.name, "Portas"))
        seen = 1;
      continue;
    }
    // Lines outside that section, comments and bare "COM" (fewer than 4 characters) are skipped.
    if (seen != 1 || p.kind != ini::Kind::Entry || p.name.size() < 4 ||
        !sameProfileName(p.name.substr(0, 3), "COM"))
      continue;
    const auto n = wholeNumber(p.name.substr(3));
    // Numbers outside 1 to 256, such as COM0 or COM300, skip the entry.
    if (!n || *n < 1 || *n > 256) continue;
    const auto already = [&](const auto& e) { return e.first == static_cast<unsigned>(*n); };
    if (std::none_of(found.begin(), found.end(), already))
      found.emplace_back(static_cast<unsigned>(*n), std::string(p.value));
  }
  return found;
}

// What the technician named: a COM number, a device or a network address.
struct Target {
  std::int32_t index = 0;  // the serial library's port
  unsigned com = 0;        // 0 when the name was no COM number
  std::string value;       // the device or address
  bool network = false;
  std::string name;  // as shown: "COM3 (/dev/ttyUSB0)"
};

constexpr std::int32_t kGivenPort = 255;  // a port index for a name given as a path

std::optional<Target> targetOf(std::string_view name,
                               const std::vector<std::pair<unsigned, std::string>>& portas) {
  Target t;
  // The size check sends bare "COM" to the branches below, where it is refused.
  if (name.size() > 3 && sameProfileName(name.substr(0, 3), "COM")) {
    const auto n = wholeNumber(name.substr(3));
    if (!n || *n < 1 || *n > 256) return std::nullopt;
    t.com = static_cast<unsigned>(*n);
    t.index = static_cast<std::int32_t>(*n - 1);
    t.value = deviceOf(t.com, portas);
    for (const auto& [k, v] : portas)
      if (k == t.com && isTcpAddress(v)) t.value = v;
    t.name = "COM" + std::to_string(t.com) + " (" + t.value + ")";
  } else if (isTcpAddress(name)) {
    if (!parseTcpAddress(name)) return std::nullopt;
    t.index = kGivenPort;
    t.value = name;
    t.name = t.value;
  } else {
#ifdef _WIN32
    return std::nullopt;
#else
    if (name.empty() || name.front() != '/') return std::nullopt;
    t.index = kGivenPort;
    t.value = name;
    t.name = t.value;
    // A path that [Portas] maps takes that COM number, so showIniLines needs no new [Portas] line;
    // if several numbers map it, the last one wins.
    for (const auto& [k, v] : portas)
      if (v == name) t.com = k;
#endif
  }
  t.network = isTcpAddress(t.value);
  return t;
}

std::unique_ptr<SerialLibrary> libraryFor(const Target& t) {
  // The target's index resolves to the target's value and every other port to configuredPort; the
  // same lookup feeds the serial layer and the TCP source.
  const auto values = [t](std::int32_t port) {
    return port == t.index ? t.value : configuredPort(port);
  };
  return std::make_unique<PortRouter>(values, serialLayer(values),
                                      std::make_unique<TcpSource>(values));
}

std::string lineText(const LineSettings& l) {
  // Indexed by parity clamped to 0..2 (none, odd, even), so a value below 0 shows as none and one
  // above 2 as even. Example: "8 bits, sem paridade, 1 bit de parada".
  static constexpr std::string_view kParity[] = {"sem paridade", "paridade ímpar", "paridade par"};
  return std::to_string(l.dataBits) + " bits, " + std::string(kParity[std::clamp(l.parity, 0, 2)]) +
         ", " + std::to_string(l.stopBits) +
         (l.stopBits == 1 ? " bit de parada" : " bits de parada");
}

// stable is shown whichever way it is known; the other flags are shown only when true. If no fact
// is known the text is empty, and runScan then adds no parentheses.
std::string statusText(const ScaleStatus& s) {
  std::vector<std::string> facts;
  if (s.stable) facts.push_back(*s.stable ? "estável" : "em movimento");
  if (s.negative.value_or(false)) facts.push_back("negativo");
  if (s.overload.value_or(false)) facts.push_back("sobrecarga");
  if (s.net.value_or(false)) facts.push_back("líquido");
  std::string text;
  for (const std::string& f : facts) text += (text.empty() ? "" : ", ") + f;
  return text;
}

// Two uppercase hex digits per byte, separated by spaces: bytes 0x02 0x41 give "02 41".
std::string hexOf(std::string_view bytes) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string text;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!text.empty()) text += ' ';
    text += kDigits[b >> 4];
    text += kDigits[b & 15];
  }
  return text;
}

bool usedInPortas(unsigned n, const std::vector<std::pair<unsigned, std::string>>& portas) {
  return std::any_of(portas.begin(), portas.end(), [&](const auto& e) { return e.first == n; });
}

// Each local device that is present is opened and released once to tell whether it is free, busy
// or failing. Ports without a COM number also get a suggested [Portas] line.
int listPorts(const std::vector<std::pair<unsigned, std::string>>& portas) {
  out("Portas que o Quorvel pode usar:\n");
  std::vector<SystemPort> ports = systemPorts(portas);
  // [Portas] entries that systemPorts did not return are added with their configured value.
  for (const auto& [n, value] : portas)
    if (std::none_of(ports.begin(), ports.end(), [&](const SystemPort& p) { return p.com == n; }))
      ports.push_back(SystemPort{n, value});
  // com 0 sorts as 1000, after every smaller COM number; stable_sort keeps the order in which
  // ports were collected among equal keys.
  std::stable_sort(ports.begin(), ports.end(), [](const SystemPort& a, const SystemPort& b) {
    return (a.com == 0 ? 1000u : a.com) < (b.com == 0 ? 1000u : b.com);
  });
  if (ports.empty()) out("  nenhuma porta serial encontrada\n");
  unsigned freeCom = 1;
  for (const SystemPort& p : ports) {
    std::string state;
    if (isTcpAddress(p.device)) {
      state = "balança em rede ([Portas])";
    } else if (!deviceThere(p.device)) {
      state = "não encontrada";
    } else {
      // Ports without a COM number use kGivenPort, so libraryFor routes that index to the device.
      Target t{p.com != 0 ? static_cast<std::int32_t>(p.com - 1) : kGivenPort, p.com, p.device,
               false, p.device};
      const auto serial = libraryFor(t);
      // A 0 from Func012 reads as free and tcpErrors().busy as in use; any other code is shown as
      // it is. Func084 follows on the same index in every case.
      const std::int32_t e = resultCode(serial->Func012(t.index, 0));
      serial->Func084(t.index, 0);
      state = e == 0                  ? "livre"
              : e == tcpErrors().busy ? "em uso por outro programa"
                                      : "não abre (erro " + std::to_string(e) + ")";
    }
    std::string com = p.com != 0 ? "COM" + std::to_string(p.com) : "--";
    // Pads the columns to 6 and 36 characters; a longer text is kept whole and pushes the state to
    // the right.
    com.resize(std::max<std::size_t>(com.size(), 6), ' ');
    std::string device = p.device;
    device.resize(std::max<std::size_t>(device.size(), 36), ' ');
    out("  " + com + device + " " + state + "\n");
    if (p.com == 0) {
      while (usedInPortas(freeCom, portas)) ++freeCom;
      out("        para usá-la: [Portas] COM" + std::to_string(freeCom) + "=" + p.device + "\n");
      ++freeCom;
    }
  }
  out("\nPara descobrir o que a balança de uma porta fala: quorvel-scan COMn\n");
  return 0;
}

// A target without a COM number gets the lowest number that [Portas] leaves free, plus a [Portas]
// line mapping it to the device or address. Velocidade is left out for network targets.
void showIniLines(const Candidate& best, const Target& t,
                  const std::vector<std::pair<unsigned, std::string>>& portas) {
  unsigned com = t.com;
  bool needsPortas = false;
  if (com == 0) {
    for (com = 1; usedInPortas(com, portas); ++com) {
    }
    needsPortas = true;
  }
  out("\nPara o quorvel.ini:\n  [Configuração]\n  Balança=" + toUtf8(best.format.name) +
      "\n  Porta=" + std::to_string(com) + "\n");
  if (!t.network) out("  Velocidade=" + std::to_string(best.line.speed) + "\n");
  if (needsPortas) out("  [Portas]\n  COM" + std::to_string(com) + "=" + t.value + "\n");
}

// Saves a local port's settings, runs the scan with a progress printer and a real sleep, and puts
// the settings back only after a successful claim. It then reports, in order: claim failure,
// vanished device, interruption, no result, and at the end the candidates and the suggested ini
// lines.
int runScan(const Target& t, const Options& options,
            const std::vector<std::pair<unsigned, std::string>>& portas,
            const std::vector<LineFormat>& formats) {
  out("Procurando a balança em " + t.name + "...\n");
  std::unique_ptr<KeptSettings> kept;
  if (!t.network) kept = keepSettings(t.value);
  const auto serial = libraryFor(t);
  // Called before listening (done false), where it prints the setting without a newline. Called
  // again afterwards, where it ends that line with the byte count or the setup error.
  const auto progress = [&](const Step& step) {
    std::string where =
        t.network ? "  rede"
                  : "  " + std::to_string(step.line.speed) + " bit/s, " + lineText(step.line);
    if (!step.done) {
      out(where + ": ouvindo...");
      return;
    }
    if (step.setupError != 0)
      out(" a porta não aceita este ajuste (erro " + std::to_string(step.setupError) + ")\n");
    else
      out(" " + std::to_string(step.bytes) + " bytes\n");
  };
  const Result r = run(*serial, t.index, formats, options, progress,
                       [](std::chrono::milliseconds d) { std::this_thread::sleep_for(d); });
  if (r.claimError == 0 && kept) kept->restore();
  if (r.claimError != 0) {
    // A busy port is reported only for a local device that is still present. For network targets,
    // a name that does not exist is told apart from a refused connection.
    if (!t.network && deviceThere(t.value) && r.claimError == tcpErrors().busy) {
      out(t.name + " está em uso por outro programa (erro " + std::to_string(r.claimError) +
          "): feche-o (o Quorvel, talvez) e tente de novo. A porta não foi tocada.\n");
    } else if (t.network && r.claimError == tcpErrors().notFound) {
      out(t.name + ": esse nome não existe na rede (erro " + std::to_string(r.claimError) +
          "): verifique o endereço.\n");
    } else if (t.network) {
      out(t.name + " não aceita a conexão (erro " + std::to_string(r.claimError) +
          "): verifique o endereço e se o servidor serial está ligado.\n");
    } else {
      out(t.name + " não existe ou não abre (erro " + std::to_string(r.claimError) +
          "). Veja as portas com: quorvel-scan\n");
    }
    return 1;
  }
  // Checked before interruption, because options.stop also ends the run when the device
  // disappears.
  if (!t.network && !deviceThere(t.value)) {
    out("O dispositivo " + t.value +
        " desapareceu durante a busca: reconecte-o e tente de novo.\n");
    return 1;
  }
  if (interrupted()) {
    out("Busca interrompida; a porta voltou a como estava.\n");
    return 1;
  }
  if (r.best.empty()) {
    // No bytes at all means silence. Otherwise the first 48 bytes are shown in hex, with a pointer
    // to --bruto on the same port.
    if (r.heard == 0) {
      out("A porta ficou em silêncio" + std::string(t.network ? "" : " em todas as velocidades") +
          ": nenhum byte chegou. Verifique o cabo, a porta e se a balança está ligada.\n");
    } else {
      out("Chegaram " + std::to_string(r.heard) +
          " bytes, mas nenhum formato da tabela os lê como quadros.\nPrimeiros bytes: " +
          hexOf(r.sample.substr(0, 48)) + "\nVeja-os como chegam com: quorvel-scan --bruto " +
          (t.com != 0 ? "COM" + std::to_string(t.com) : t.value) +
          "\ne descreva o quadro numa seção [Marca.NOME] (docs/scales.md).\n");
    }
    return 1;
  }
  out("\nMelhores candidatos:\n");
  // At most five candidates are shown, in the order run() returned them; the first one also gives
  // the ini lines.
  const std::size_t shown = std::min<std::size_t>(r.best.size(), 5);
  for (std::size_t i = 0; i < shown; ++i) {
    const Candidate& c = r.best[i];
    std::string line = "  " + std::to_string(i + 1) + ". " + toUtf8(c.format.name);
    if (!t.network)
      line += " a " + std::to_string(c.line.speed) + " bit/s (" + lineText(c.line) + ")";
    line += ": " + std::to_string(c.fit.good) + " de " + std::to_string(c.fit.frames) +
            " quadros válidos; peso " + c.fit.reading.weight.toShortestText();
    const std::string status = statusText(c.fit.reading.status);
    if (!status.empty()) line += " (" + status + ")";
    out(line + "; último quadro \"" + toUtf8(c.fit.text) + "\"\n");
  }
  // When the top two have equal good frames and equal explained counts, nothing in the bytes
  // separates them.
  if (r.best.size() > 1 && r.best[0].fit.good == r.best[1].fit.good &&
      r.best[0].fit.explained == r.best[1].fit.explained)
    out("  " + toUtf8(r.best[0].format.name) + " e " + toUtf8(r.best[1].format.name) +
        " leem estes quadros do mesmo modo: escolha pela marca do indicador.\n");
  showIniLines(r.best.front(), t, portas);
  return 0;
}

}  // namespace

// Options may come in any order, and an error in an argument stops before any later --ajuda is
// reached. With no port the tool lists ports; otherwise it scans, or with --bruto or --gravar it
// shows raw bytes.
int main(int argc, char** argv) {
  std::string problem;
  const auto args = consoleArguments(argc, argv, problem);
  if (!args) return usage(problem);
  // Installed before any port is touched, so Ctrl+C sets the flag that options.stop reads instead
  // of ending the process with the port changed.
  watchInterrupt();

  std::optional<std::string> port;
  Options options;
  RawOptions raw;
  bool rawAsked = false;
  std::optional<std::int32_t> divisor;
  for (std::size_t i = 0; i < args->size(); ++i) {
    const std::string_view a = (*args)[i];
    // Takes the next argument as this option's value by advancing i; at the end of the list it
    // gives nullopt.
    const auto value = [&]() -> std::optional<std::string_view> {
      if (i + 1 >= args->size()) return std::nullopt;
      return (*args)[++i];
    };
    if (a == "--ajuda" || a == "--help" || a == "-h") {
      out(kHelp);
      return 0;
    }
    if (a == "--todas") {
      options.everything = true;
    } else if (a == "--bruto") {
      rawAsked = true;
    } else if (a == "--divisor" || a == "--velocidade" || a == "--linha" || a == "--marca" ||
               a == "--segundos" || a == "--gravar") {
      const auto v = value();
      if (!v) return usage(std::string(a) + " precisa de um valor");
      const std::string bad =
          "valor inválido para " + std::string(a) + ": '" + std::string(*v) + "'";
      if (a == "--divisor") {
        const auto n = wholeNumber(*v);
        if (!n || *n < 1 || *n > 1'000'000) return usage(bad);
        divisor = static_cast<std::int32_t>(*n);
      } else if (a == "--velocidade") {
        const auto n = wholeNumber(*v);
        if (!n || *n < 50 || *n > 4'000'000) return usage(bad);
        raw.speed = static_cast<std::int32_t>(*n);
      } else if (a == "--linha") {
        const auto line = parseLine(*v);
        if (!line) return usage(bad);
        raw.line = *line;
      } else if (a == "--marca") {
        raw.brand = *v;
      } else if (a == "--segundos") {
        const auto n = wholeNumber(*v);
        if (!n || *n < 1 || *n > 86'400) return usage(bad);
        raw.seconds = static_cast<int>(*n);
      } else {
        raw.record = *v;
        rawAsked = true;
      }
    } else if (!a.empty() && a.front() == '-' && a.rfind("--", 0) == 0) {
      return usage("opção desconhecida: '" + std::string(a) + "'");
    } else if (!port) {
      port = a;
    } else {
      return usage("uma porta só: '" + std::string(a) + "' a mais");
    }
  }

  // As the program reads it: a file saved as UTF-8 is read as that text.
  const std::string config = configurationText().value_or(std::string());
  // Missing configuration reads as empty text, leaving [Portas] empty and the defaults below in
  // force.
  const auto mapped = portas(config);
  if (!port) {
    // --bruto, or --gravar which sets it, without a port is a usage error rather than a listing.
    if (rawAsked) return usage("--bruto precisa de uma porta");
    return listPorts(mapped);
  }
  const auto target = targetOf(*port, mapped);
  if (!target)
    return usage("porta desconhecida: '" + toUtf8(*port) +
                 "'. Use COMn, o caminho de um dispositivo ou tcp://HOST:PORTA.");

  // Formats that the configuration describes wrongly are reported on stderr and left out; the scan
  // goes on with the rest.
  const Formats formats = scanFormats(config);
  for (const std::string& p : formats.problems)
    writeText(stderr, "Aviso: " + toUtf8(p) + " (formato deixado de fora)\n");
  // --divisor wins; otherwise the configuration's Divisor is used, and 10 when that is absent or
  // not a whole number.
  options.divisor = divisor.value_or(
      static_cast<std::int32_t>(wholeNumber(configValue(config, "Divisor", "10")).value_or(10)));
  options.network = target->network;
  // Captures copies of the target's fields. A network target stops only on Ctrl+C, a local device
  // also when deviceGoneNow reports it gone.
  options.stop = [network = target->network, device = target->value] {
    return interrupted() || (!network && deviceGoneNow(device));
  };
  // --velocidade narrows the scan to that one speed; in raw mode it is the speed used.
  if (raw.speed) options.speeds = {*raw.speed};
  if (!rawAsked) return runScan(*target, options, mapped, formats.rows);

  // The raw speed falls back to the configuration's Velocidade, then to 9600; a configured 0 or
  // negative value also ends up as 9600.
  if (!raw.speed)
    raw.speed = static_cast<std::int32_t>(
        wholeNumber(configValue(config, "Velocidade", "9600")).value_or(9600));
  if (*raw.speed <= 0) raw.speed = 9600;
  // Without --marca the name comes from the configuration, and is empty when that key is absent.
  const std::string brand = raw.brand.empty() ? configValue(config,
                                                            "Balan\xE7"
                                                            "a",
                                                            "")
                                              : raw.brand;
  // The last row whose name matches by sameName is used.
  for (const LineFormat& f : formats.rows)
    if (sameName(f.name, brand)) raw.format = f;
  // Only a --marca name that matches no row is an error; a configured name that matches nothing
  // leaves raw.format empty.
  if (!raw.brand.empty() && !raw.format)
    return usage("formato desconhecido: '" + toUtf8(raw.brand) + "'");
  std::unique_ptr<KeptSettings> kept;
  if (!target->network) kept = keepSettings(target->value);
  const auto serial = libraryFor(*target);
  const int code = showRaw(*serial, target->index, target->name, target->network, raw, out);
  // Settings saved before showRaw are put back unless it returns kRawNotClaimed, which becomes
  // exit status 1; any other code is returned as it is.
  if (kept && code != kRawNotClaimed) kept->restore();
  return code == kRawNotClaimed ? 1 : code;
}
