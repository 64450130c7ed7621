/*
 * Derives each served Reading from the previous one and the latest CaptureFacts, and renders a
 * Reading as one JSON object. nextReading carries the last line's time forward and fills the
 * weight fields only once some line has arrived. It picks the state in a fixed order of priority,
 * tracks how long the weight has stayed the same to judge stability, and raises seq only when a
 * served field changed. Hand-off health, where present, is copied with its age and the text of its
 * errno.
 */
#include "scale/reading/reading.hpp"

#include <charconv>
#include <cstdio>
#include <cstring>

#include "capture/state/cp1252.hpp"
#include "capture/state/text.hpp"

namespace quorvel {
namespace {

using std::chrono::milliseconds;

// Ages are compared only on presence, and time and sameWeightSince not at all, so an age that
// merely grows does not raise seq.
bool sameServedFields(const Reading& a, const Reading& b) {
  return a.weight == b.weight && a.text == b.text && a.line == b.line && a.stable == b.stable &&
         a.negative == b.negative && a.overload == b.overload && a.net == b.net &&
         a.fault == b.fault && a.state == b.state && a.brand == b.brand && a.port == b.port &&
         a.computer == b.computer && a.ageMs.has_value() == b.ageMs.has_value() &&
         a.handOff.has_value() == b.handOff.has_value() &&
         (!a.handOff ||
          (a.handOff->ok == b.handOff->ok && a.handOff->step == b.handOff->step &&
           a.handOff->error == b.handOff->error && a.handOff->path == b.handOff->path &&
           a.handOff->ageMs.has_value() == b.handOff->ageMs.has_value()));
}

void appendEscaped(std::string& out, std::string_view utf8) {
  out += '"';
  for (std::size_t i = 0; i < utf8.size(); ++i) {
    const auto c = static_cast<unsigned char>(utf8[i]);
    // C1 controls, which the five undefined Windows-1252 bytes become, are
    // escaped like C0 ones so that the text stays readable in any viewer.
    const bool c1 = c == 0xC2 && i + 1 < utf8.size() &&
                    static_cast<unsigned char>(utf8[i + 1]) >= 0x80 &&
                    static_cast<unsigned char>(utf8[i + 1]) <= 0x9F;
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20 || c == 0x7F || c1) {
      const unsigned code = c1 ? static_cast<unsigned char>(utf8[++i]) : c;
      char buffer[8];
      std::snprintf(buffer, sizeof buffer, "\\u%04x", code);
      out += buffer;
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '"';
}

void appendInteger(std::string& out, std::int64_t n) {
  char buffer[24];
  const auto r = std::to_chars(buffer, buffer + sizeof buffer, n);
  // 24 bytes hold any int64 in decimal, sign included, so to_chars cannot run out of room.
  out.append(buffer, r.ptr);
}

void appendInteger(std::string& out, const std::optional<std::int64_t>& n) {
  if (n)
    appendInteger(out, *n);
  else
    out += "null";
}

}  // namespace

Reading nextReading(const Reading& previous, const CaptureFacts& facts, Moment now,
                    milliseconds stableTime) {
  Reading r;
  r.brand = cp1252::toUtf8(trimTrailingSpaces(facts.brand));
  r.computer = cp1252::toUtf8(trimTrailingSpaces(facts.computer));
  r.port = facts.port;
  r.time = now.utc;
  r.lastLineAt = previous.lastLineAt;
  // Without a new line this run the earlier line's time stays, so the last weight keeps being
  // served while its age grows.
  if (facts.linesCompleted > 0) r.lastLineAt = now.steady;

  // Before any line has ever arrived, weight, text, line, age, the status facts and fault keep
  // their defaults.
  if (r.lastLineAt) {
    r.weight = facts.weight;
    r.text = facts.weight.toShortestText();
    r.line = cp1252::toUtf8(facts.line);
    r.ageMs = std::chrono::duration_cast<milliseconds>(now.steady - *r.lastLineAt).count();
    r.negative = facts.status.negative;
    r.overload = facts.status.overload;
    r.net = facts.status.net;
    r.fault = faultName(facts.status.fault);
  }

  // The first condition that holds wins: unknown brand, then a closed port, then no line yet, then
  // the last line older than kStaleAfter.
  if (!facts.brandKnown)
    r.state = ReadingState::unknownBrand;
  else if (!facts.portOpen)
    r.state = ReadingState::closed;
  else if (!r.lastLineAt)
    r.state = ReadingState::waiting;
  else if (now.steady - *r.lastLineAt > kStaleAfter)
    r.state = ReadingState::stale;
  else
    r.state = ReadingState::ok;

  // The stable time runs from the first line of the present weight, and only
  // while every moment since has been "ok".
  if (r.state != ReadingState::ok) {
    r.sameWeightSince.reset();
  } else if (!previous.sameWeightSince || previous.weight != r.weight) {
    // A new weight, or the first ok moment, starts the run at the time of its line.
    r.sameWeightSince = *r.lastLineAt;
  } else {
    r.sameWeightSince = previous.sameWeightSince;
  }
  // A fault or a state other than ok is never stable; otherwise the frame's own stability wins.
  // Failing that, with a stableTime of 2000 ms the weight becomes stable once it has stayed the
  // same for 2000 ms.
  if (r.state != ReadingState::ok || r.fault)
    r.stable = false;
  else if (facts.status.stable)
    r.stable = *facts.status.stable;
  else
    r.stable = r.sameWeightSince && now.steady - *r.sameWeightSince >= stableTime;

  if (facts.handOff) {
    const HandOffHealth& h = *facts.handOff;
    Reading::HandOff& o = r.handOff.emplace();
    o.ok = h.ok;
    if (h.lastHeld)
      o.ageMs = std::chrono::duration_cast<milliseconds>(now.steady - *h.lastHeld).count();
    if (!h.ok) {
      o.step = h.step;
      o.error = h.error;
      // The errno value is turned into its text here, when the reading is made.
      o.errorText = std::strerror(h.error);
      o.path = h.path;
    }
  }

  // Each change in what is served raises seq by exactly one.
  r.seq = sameServedFields(previous, r) ? previous.seq : previous.seq + 1;
  return r;
}

std::string_view stateName(ReadingState state) {
  switch (state) {
    case ReadingState::waiting:
      return "waiting";
    case ReadingState::ok:
      return "ok";
    case ReadingState::stale:
      return "stale";
    case ReadingState::closed:
      return "closed";
    case ReadingState::unknownBrand:
      return "unknown-brand";
  }
  // Reached only for a value outside the enum.
  return "closed";
}

std::optional<std::string_view> faultName(FrameFault fault) {
  switch (fault) {
    case FrameFault::None:
      return std::nullopt;
    case FrameFault::Length:
      return "length";
    case FrameFault::CheckByte:
      return "check-byte";
    case FrameFault::NotANumber:
      return "not-a-number";
  }
  return std::nullopt;
}

std::string isoUtc(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ms = floor<milliseconds>(t);
  const auto day = floor<days>(ms);
  const year_month_day ymd{day};
  // The time of day is what remains after whole days, giving "YYYY-MM-DDTHH:MM:SS.mmmZ".
  const hh_mm_ss<milliseconds> clock{ms - day};
  char buffer[40];
  std::snprintf(
      buffer, sizeof buffer, "%04d-%02u-%02uT%02d:%02d:%02d.%03dZ", static_cast<int>(ymd.year()),
      static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
      static_cast<int>(clock.hours().count()), static_cast<int>(clock.minutes().count()),
      static_cast<int>(clock.seconds().count()), static_cast<int>(clock.subseconds().count()));
  return buffer;
}

std::string toJson(const Reading& r) {
  std::string out;
  out.reserve(256 + r.line.size() * 2);
  out += "{\"weight\":";
  // The weight goes out as a bare JSON number from its text, and stays null until a line has set
  // it.
  out += r.weight ? r.text : "null";
  out += ",\"text\":";
  appendEscaped(out, r.text);
  out += ",\"line\":";
  appendEscaped(out, r.line);
  out += ",\"stable\":";
  out += r.stable ? "true" : "false";
  for (const auto& [name, fact] :
       {std::pair{",\"negative\":", r.negative}, std::pair{",\"overload\":", r.overload},
        std::pair{",\"net\":", r.net}}) {
    out += name;
    // Null where the frame does not report the fact.
    out += !fact ? "null" : *fact ? "true" : "false";
  }
  out += ",\"fault\":";
  if (r.fault)
    appendEscaped(out, *r.fault);
  else
    out += "null";
  out += ",\"ageMs\":";
  appendInteger(out, r.ageMs);
  out += ",\"state\":";
  appendEscaped(out, stateName(r.state));
  out += ",\"brand\":";
  appendEscaped(out, r.brand);
  out += ",\"port\":";
  appendInteger(out, r.port);
  out += ",\"computer\":";
  appendEscaped(out, r.computer);
  out += ",\"seq\":";
  appendInteger(out, static_cast<std::int64_t>(r.seq));
  out += ",\"time\":";
  appendEscaped(out, isoUtc(r.time));
  // The handoff object appears only where a hand-off channel reported its health; its error stays
  // null while ok.
  if (r.handOff) {
    const Reading::HandOff& h = *r.handOff;
    out += h.ok ? ",\"handoff\":{\"ok\":true" : ",\"handoff\":{\"ok\":false";
    out += ",\"ageMs\":";
    appendInteger(out, h.ageMs);
    out += ",\"error\":";
    if (h.ok) {
      out += "null";
    } else {
      out += "{\"step\":";
      appendEscaped(out, h.step);
      out += ",\"errno\":";
      appendInteger(out, h.error);
      out += ",\"text\":";
      appendEscaped(out, h.errorText);
      out += ",\"path\":";
      appendEscaped(out, h.path);
      out += '}';
    }
    out += '}';
  }
  out += '}';
  return out;
}

}  // namespace quorvel
