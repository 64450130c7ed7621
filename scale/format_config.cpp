// A line format from the entries of a section [Marca.NAME]. Positions in the
// file count from 1, as a technician reads a frame; the table counts from 0.
#include <charconv>
#include <string>

#include "capture/state/ascii.hpp"
#include "capture/state/state.hpp"
#include "capture/state/text.hpp"
#include "scale/line_format.hpp"

namespace quorvel {
namespace {

// A frame's text, as the capture step keeps it.
constexpr std::size_t kMostText = Text::maxLengthFor(kLineCapacity);

using Entry = std::function<std::optional<std::string>(std::string_view)>;

// Every key the section may hold; a section with none of them defines nothing.
constexpr std::string_view kKeys[] = {
    "Paridade", "BitsDados", "BitsParada", "VelocidadeInicial",
    "Inicio",   "Fim",       "Tamanho",    "Peso",
    "Padrao",   "Modelo",    "Decimais",   "Verificacao",
    "Estavel",  "Movimento", "Negativo",   "Sobrecarga",
    "Liquido",  "Pedido",
};

// The first problem found in a section: the key it concerns and the message shown for it.
struct Failure {
  std::string key;
  std::string why;
};

// Takes the whole text or nothing: "12" gives 12, while "12a", " 12", "" and a number too big for
// long give nothing, since from_chars neither skips spaces nor allows trailing characters.
std::optional<long> wholeNumber(std::string_view s) {
  long v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v);
  if (r.ec != std::errc() || r.ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// A control byte by its name (STX, ETX, ENQ, CR, LF, SOH, ACK, NAK, EOT) or as
// 0xNN; else nothing.
std::optional<char> byteNamed(std::string_view s) {
  // Names are compared after lowering, so "STX", "Stx" and "stx" all give 0x02.
  static constexpr std::pair<std::string_view, char> kNames[] = {
      {"soh", 0x01}, {"stx", 0x02}, {"etx", 0x03}, {"eot", 0x04}, {"enq", 0x05},
      {"ack", 0x06}, {"lf", 0x0A},  {"cr", 0x0D},  {"nak", 0x15},
  };
  const std::string l = ascii::lowered(s);
  for (const auto& [n, b] : kNames)
    if (l == n) return b;
  // Exactly two hex digits after "0x" (or "0X", lowered): "0x05" gives 0x05, while "0x5" and
  // "0x005" give nothing.
  if (l.size() == 4 && l.starts_with("0x")) {
    unsigned v = 0;
    const auto r = std::from_chars(l.data() + 2, l.data() + 4, v, 16);
    if (r.ec == std::errc() && r.ptr == l.data() + 4) return static_cast<char>(v);
  }
  return std::nullopt;
}

// Wraps the entry lookup of one section, trims values, and keeps only the first failure, so the
// section reports a single problem naming the first bad key in reading order.
class Reader {
 public:
  Reader(const Entry& entry) : entry_(entry) {}

  // Only spaces are trimmed, at both ends; an absent key stays empty (nullopt), while a key
  // holding only spaces becomes an empty string, which callers treat apart from absence.
  std::optional<std::string> get(std::string_view key) {
    std::optional<std::string> v = entry_(key);
    if (v) {
      std::string_view t = *v;
      while (!t.empty() && t.front() == ' ') t.remove_prefix(1);
      while (!t.empty() && t.back() == ' ') t.remove_suffix(1);
      v = std::string(t);
    }
    return v;
  }
  bool failed() const { return failure_.has_value(); }
  // Later failures are ignored once one is held.
  void fail(std::string_view key, std::string why) {
    if (!failure_) failure_ = Failure{std::string(key), std::move(why)};
  }
  const Failure& failure() const { return *failure_; }

  // A whole number from `low` to `high`; `fallback` when absent.
  long number(std::string_view key, long fallback, long low, long high, std::string_view range) {
    const auto v = get(key);
    // Absent keys, and any key read after a failure, give the fallback without parsing.
    if (!v || failed()) return fallback;
    const auto n = wholeNumber(*v);
    // An out-of-range number still comes back (BitsDados=9 returns 9) with the failure recorded,
    // and the failure keeps the format from being made; text that is no number gives the fallback.
    if (!n || *n < low || *n > high) fail(key, "valor inv\xE1lido (" + std::string(range) + ")");
    return n.value_or(fallback);
  }

  // "P:bN", "P:L" or "=TEXTO".
  StatusMark mark(std::string_view key, std::size_t length) {
    StatusMark m;
    const auto v = get(key);
    if (!v || v->empty() || failed()) return m;
    const std::string_view s = *v;
    // A lone "=" is not a field: it falls through to the position form and fails for want of a
    // colon.
    if (s.front() == '=' && s.size() > 1) {
      m.kind = StatusMark::Kind::Field;
      m.field = s.substr(1);
      return m;
    }
    const auto colon = s.find(':');
    const auto position = colon == s.npos ? std::nullopt : wholeNumber(s.substr(0, colon));
    const std::string_view what = colon == s.npos ? "" : s.substr(colon + 1);
    if (!position || *position < 1 || *position > static_cast<long>(kMostText) || what.empty()) {
      fail(key,
           "valor inv\xE1lido (P:bN para o bit N do byte na posi\xE7\xE3o P, P:L para a "
           "letra L na posi\xE7\xE3o P, ou =TEXTO no lugar do peso)");
      return m;
    }
    // Positions in the file count from 1: "3:b2" gives position 2 and bit 2, "5:M" position 4 and
    // letter 'M'; "3:b" is one character, so it is the letter 'b'.
    m.position = static_cast<std::size_t>(*position - 1);
    if (what.size() == 2 && (what[0] == 'b' || what[0] == 'B') && what[1] >= '0' &&
        what[1] <= '7') {
      m.kind = StatusMark::Kind::Bit;
      m.bit = static_cast<std::uint8_t>(what[1] - '0');
    } else if (what.size() == 1) {
      m.kind = StatusMark::Kind::Letter;
      m.letter = what[0];
    } else {
      fail(key, "valor inv\xE1lido (P:bN, P:L ou =TEXTO)");
      return m;
    }
    // A length of 0 means no Tamanho, so no bound; with Tamanho=10, "11:b0" gives position 10,
    // which is not below 10, and fails.
    if (length != 0 && m.position >= length)
      fail(key, "posi\xE7\xE3o al\xE9m do tamanho (" + std::to_string(length) + ")");
    return m;
  }

 private:
  // A reference: the Entry passed to the constructor must outlive the Reader.
  const Entry& entry_;
  std::optional<Failure> failure_;
};

// Absent keys keep the defaults: parity unchanged, 8 data bits, 1 stop bit, and a first speed of
// 0, a value no present entry can give since its range starts at 1.
void readLine(Reader& in, LineFormat& f) {
  if (const auto v = in.get("Paridade")) {
    const std::string p = ascii::lowered(*v);
    if (p == "nenhuma")
      f.parity = 0;
    else if (p == "impar" || p == "\xEDmpar")
      f.parity = 1;
    else if (p == "par")
      f.parity = 2;
    else
      in.fail("Paridade", "valor inv\xE1lido (nenhuma, impar ou par)");
  }
  f.dataBits = static_cast<std::int32_t>(in.number("BitsDados", 8, 5, 8, "5 a 8"));
  f.stopBits = static_cast<std::int32_t>(in.number("BitsParada", 1, 1, 2, "1 ou 2"));
  f.firstSpeed = static_cast<std::int32_t>(
      in.number("VelocidadeInicial", 0, 1, 4'000'000, "uma velocidade em bits por segundo"));
}

// Inicio is optional and Fim required; a missing Fim returns at once, so no later key of the
// section is read.
void readFraming(Reader& in, LineFormat& f) {
  if (const auto v = in.get("Inicio"); v && !v->empty()) {
    f.start = byteNamed(*v);
    if (!f.start) in.fail("Inicio", "valor inv\xE1lido (STX, SOH ou 0xNN)");
  }
  const auto end = in.get("Fim");
  if (!end || end->empty()) {
    in.fail("Fim", "falta a chave (CR, LF ou ETX)");
    return;
  }
  const std::string e = ascii::lowered(*end);
  if (e == "cr")
    f.end = '\r';
  else if (e == "lf")
    f.end = '\n';
  else if (e == "etx")
    f.end = kEtx;
  else
    in.fail("Fim", "valor inv\xE1lido (CR, LF ou ETX)");
  // The capture loop tests the start byte before the end byte, so a byte serving as both would
  // always restart the frame and never end it.
  if (f.start && *f.start == f.end) in.fail("Inicio", "o mesmo byte que a chave Fim");
  // An empty value or "nenhuma" keeps the default check; only "soma7" selects Sum7.
  if (const auto v = in.get("Verificacao")) {
    const std::string c = ascii::lowered(*v);
    if (c == "soma7")
      f.check = CheckByte::Sum7;
    else if (c != "nenhuma" && !c.empty())
      in.fail("Verificacao", "valor inv\xE1lido (soma7 ou nenhuma)");
  }
  // Read before the weight and status keys, which check their positions against it; 0 when absent.
  f.length = static_cast<std::size_t>(
      in.number("Tamanho", 0, 1, kMostText, "1 a " + std::to_string(kMostText)));
}

void readWeight(Reader& in, LineFormat& f) {
  const auto positions = in.get("Peso");
  const auto pattern = in.get("Padrao");
  // Exactly one of Peso and Padrao must be given.
  if (positions && pattern) {
    in.fail("Padrao", "contradiz a chave Peso (use uma das duas)");
    return;
  }
  if (!positions && !pattern) {
    in.fail("Peso",
            "falta a chave (posi\xE7\xF5"
            "es, por exemplo 2-7, ou a chave Padrao)");
    return;
  }
  if (positions) {
    const std::string_view s = *positions;
    const auto dash = s.find('-');
    // "2-7" gives first 2 and last 7, so from 1 and count 6; "4" alone gives from 3 and count 1;
    // "7-2" fails because last is below first.
    const auto first = wholeNumber(s.substr(0, dash));
    const auto last = dash == s.npos ? first : wholeNumber(s.substr(dash + 1));
    if (!first || !last || *first < 1 || *last < *first || *last > static_cast<long>(kMostText)) {
      in.fail("Peso",
              "valor inv\xE1lido (posi\xE7\xF5"
              "es, por exemplo 2-7)");
      return;
    }
    // With Tamanho=6, "2-7" fails because position 7 lies past the frame.
    if (f.length != 0 && static_cast<std::size_t>(*last) > f.length) {
      in.fail("Peso",
              "posi\xE7\xF5"
              "es al\xE9m do tamanho (" +
                  std::to_string(f.length) + ")");
      return;
    }
    f.from = static_cast<std::size_t>(*first - 1);
    f.count = static_cast<std::size_t>(*last - *first + 1);
  } else {
    f.pattern = *pattern;
    try {
      auto re = std::make_shared<const std::regex>(f.pattern, std::regex::ECMAScript);
      // A pattern without a capture group is thrown as a regex error, so it and a pattern that
      // fails to compile share one message.
      if (re->mark_count() < 1) throw std::regex_error(std::regex_constants::error_paren);
      f.compiled = std::move(re);
    } catch (const std::regex_error&) {
      in.fail("Padrao", "padr\xE3o inv\xE1lido (um grupo entre par\xEAnteses marca o peso)");
      return;
    }
  }
  if (const auto m = in.get("Modelo")) f.model = *m;

  if (const auto v = in.get("Decimais")) {
    const std::string d = ascii::lowered(*v);
    if (d == "texto") {
      f.decimals = Decimals::Text;
    } else if (d == "divisor") {
      f.decimals = Decimals::Divisor;
    } else if (d.starts_with("status:")) {
      // The text after "status:" is the byte's position counted from 1: "status:3" gives
      // decimalsByte 2.
      const auto p = wholeNumber(std::string_view(d).substr(7));
      if (!p || *p < 1 || *p > static_cast<long>(kMostText)) {
        in.fail("Decimais", "valor inv\xE1lido (status:P, P a posi\xE7\xE3o do byte)");
      } else if (f.length != 0 && static_cast<std::size_t>(*p) > f.length) {
        in.fail("Decimais", "posi\xE7\xE3o al\xE9m do tamanho (" + std::to_string(f.length) + ")");
      }
      f.decimals = Decimals::StatusCode;
      f.decimalsByte = p ? static_cast<std::size_t>(*p - 1) : 0;
    } else if (const auto n = wholeNumber(d); n && *n >= 0 && *n <= 5) {
      f.decimals = Decimals::Fixed;
      f.fixedDecimals = static_cast<int>(*n);
    } else {
      in.fail("Decimais", "valor inv\xE1lido (texto, divisor, 0 a 5 ou status:P)");
    }
  }
}

void readStatus(Reader& in, LineFormat& f) {
  // Each mark is given the frame length so that its position can be checked against Tamanho.
  f.stable = in.mark("Estavel", f.length);
  f.motion = in.mark("Movimento", f.length);
  f.negative = in.mark("Negativo", f.length);
  f.overload = in.mark("Sobrecarga", f.length);
  f.net = in.mark("Liquido", f.length);
  if (const auto v = in.get("Pedido")) {
    std::string_view s = *v;
    // Tokens are split on single spaces, and the empty tokens that runs of spaces leave are
    // skipped: "ENQ  CR" gives the bytes 0x05 and 0x0D; reading stops at the first unknown token.
    while (!s.empty() && !in.failed()) {
      const auto space = s.find(' ');
      const std::string_view token = s.substr(0, space);
      s = space == s.npos ? std::string_view{} : s.substr(space + 1);
      if (token.empty()) continue;
      if (const auto b = byteNamed(token))
        f.request += *b;
      else
        in.fail("Pedido",
                "valor inv\xE1lido (bytes como ENQ, CR ou 0x05, separados por espa\xE7os)");
    }
  }
}

}  // namespace

FormatDefinition formatFromEntries(std::string_view name, const Entry& entry) {
  FormatDefinition d;
  // The entry is asked for every known key, and one holding any value, even an empty one, marks
  // the section present; a section with none leaves both format and problem unset.
  for (const std::string_view key : kKeys)
    if (entry(key)) d.present = true;
  if (!d.present) return d;
  Reader in(entry);
  LineFormat f;
  f.name = trimTrailingSpaces(name);
  // The parts run in order, each skipped once a failure is held, so framing sees the line settings
  // and status sees the length; on failure only the problem message comes back, with no format.
  readLine(in, f);
  if (!in.failed()) readFraming(in, f);
  if (!in.failed()) readWeight(in, f);
  if (!in.failed()) readStatus(in, f);
  if (in.failed()) {
    d.problem = "Se\xE7\xE3o [" + formatSection(name) + "], chave " + in.failure().key + ": " +
                in.failure().why + ".";
    return d;
  }
  d.format = std::move(f);
  return d;
}

}  // namespace quorvel
