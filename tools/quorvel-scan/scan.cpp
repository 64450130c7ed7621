/*
 * Finds which line format and line settings a port's bytes follow. scanFormats builds the format
 * list from the built-in formats and the Marca. sections of the configuration. run claims the port
 * and, for each speed and each distinct line setting of those formats, sets the port up, drops
 * stale bytes, sends each format's request and listens in ticks. Each tick it refits every
 * matching format to all the bytes heard so far. fitOf replays the bytes through HeardBytes and
 * NoWindow into the capture step, counting frames and how much of the bytes good frames account
 * for. ranked orders the fits, and clear decides when one is sure enough to stop.
 */
#include "tools/quorvel-scan/scan.hpp"

#include <algorithm>
#include <memory>
#include <utility>

#include "capture/state/state.hpp"
#include "profile/ini_format.hpp"
#include "profile/ini_lines.hpp"
#include "scale/capture_step.hpp"

namespace quorvel::scan {
namespace {

constexpr std::size_t kMostDroppedPerTick = 64 * 1024;
constexpr std::string_view kSectionPrefix = "Marca.";

// The bytes of one listen behind the serial library's calls, handed to the
// capture step one frame at a time: each query counts up to the next end byte
// (and the check byte after it), so that each run completes a frame at most
// and every frame is read, not only the last of a run.
class HeardBytes final : public SerialLibrary {
 public:
  // Holds a view and a reference, so the bytes and the format must outlive the object. fitOf keeps
  // both alive for its whole loop.
  HeardBytes(std::string_view bytes, const LineFormat& format) : bytes_(bytes), format_(format) {}

  std::int32_t Func012(std::int32_t, std::int32_t) override { return 0; }
  std::int32_t Func001(std::int32_t, std::int32_t, std::int32_t, std::int32_t,
                       std::int32_t) override {
    return 0;
  }
  std::int32_t Func084(std::int32_t, std::int32_t) override { return 0; }
  std::int32_t Func062(std::int32_t) override {
    if (at_ >= bytes_.size()) return 0;
    // Example: the bytes "12\r34\r" with end '\r' and no check byte answer 3 at offset 0, 3 again
    // at offset 3, and then 0. With a check byte, each answer takes one more byte, capped at the
    // end of the bytes.
    std::size_t end = bytes_.find(format_.end, at_);
    // When no end byte is left, the rest of the bytes is offered as one run.
    end = end == std::string_view::npos ? bytes_.size() : end + 1;
    if (format_.check != CheckByte::None) ++end;
    return static_cast<std::int32_t>(std::min<std::size_t>(end, bytes_.size()) - at_);
  }
  std::int32_t Func041(std::int32_t) override {
    if (at_ >= bytes_.size()) return -1;
    // The byte comes back as 0 to 255, so only -1 means none left.
    return static_cast<unsigned char>(bytes_[at_++]);
  }
  std::int32_t send(std::int32_t, std::string_view) override { return 0; }
  std::size_t at() const { return at_; }

 private:
  std::string_view bytes_;
  const LineFormat& format_;
  std::size_t at_ = 0;
};

// The capture step shows nothing here and asks nothing of a window.
class NoWindow final : public WindowRuntime {
 public:
  void open() override {}
  void close() override {}
  bool accept() override { return false; }
  int event() const override { return 0; }
  int field() const override { return 0; }
  int keyCode() const override { return 0; }
  void enable(int) override {}
  void select(int) override {}
  void display() override {}
  void display(int) override {}
  void beep() override {}
  void post(int) override {}
  std::int32_t nativeHandle() const override { return 0; }
  void message(std::string_view, std::string_view, MessageIcon) override {}
  void atSessionEnd(std::function<void()>) override {}
};

bool sameLine(const LineFormat& f, const LineSettings& line) {
  return f.parity == line.parity && f.dataBits == line.dataBits && f.stopBits == line.stopBits;
}

// The line settings that the formats use, in the order they first appear.
std::vector<LineSettings> linesOf(const std::vector<LineFormat>& formats) {
  std::vector<LineSettings> lines;
  for (const LineFormat& f : formats) {
    // All entries have speed 0 because run fills in the speed per step, so two formats with the
    // same parity, data bits and stop bits give one entry.
    const LineSettings line{0, f.parity, f.dataBits, f.stopBits};
    if (std::find(lines.begin(), lines.end(), line) == lines.end()) lines.push_back(line);
  }
  return lines;
}

// Drops what waits, as much as one tick may read.
void dropWaiting(SerialLibrary& serial, std::int32_t port) {
  // The limit stops a stream that never ends from holding the step. Whatever is left gets read
  // during the first listen tick.
  for (std::size_t n = 0; n < kMostDroppedPerTick; ++n)
    if (serial.Func041(port) < 0) break;
}

}  // namespace

Formats scanFormats(std::string_view configBytes) {
  Formats out;
  std::vector<std::string> configured;
  ini::LineReader reader(configBytes);
  // Names are compared with sameProfileName, so two headers for the same brand give one name, kept
  // in the spelling of its first header.
  for (ini::Line line; reader.next(line);) {
    const ini::Parsed p = ini::parse(reader.text(line));
    if (p.kind != ini::Kind::Header || p.name.size() <= kSectionPrefix.size() ||
        !sameProfileName(p.name.substr(0, kSectionPrefix.size()), kSectionPrefix))
      continue;
    const std::string name(p.name.substr(kSectionPrefix.size()));
    if (std::none_of(configured.begin(), configured.end(),
                     [&](const std::string& n) { return sameProfileName(n, name); }))
      configured.push_back(name);
  }
  const auto definition = [&](std::string_view name) {
    return formatFromEntries(name, [&](std::string_view key) -> std::optional<std::string> {
      const auto v = findProfileValue(configBytes, formatSection(name), key);
      if (!v) return std::nullopt;
      return std::string(*v);
    });
  };
  std::vector<std::string> redefined;
  for (const LineFormat& row : builtInFormats()) {
    FormatDefinition d = definition(row.name);
    // A built-in whose name has its own section is taken from that section. If the section gives
    // no format, the built-in is dropped and the problem is reported.
    if (d.present) redefined.push_back(row.name);
    if (d.present && !d.format) {
      out.problems.push_back(d.problem);
      continue;
    }
    out.rows.push_back(d.format ? std::move(*d.format) : row);
  }
  // Configured brands follow all built-ins, in the order their sections first appear. Those that
  // redefined a built-in were handled above.
  for (const std::string& name : configured) {
    if (std::any_of(redefined.begin(), redefined.end(),
                    [&](const std::string& n) { return sameProfileName(n, name); }))
      continue;
    FormatDefinition d = definition(name);
    if (d.format)
      out.rows.push_back(std::move(*d.format));
    else if (d.present)
      out.problems.push_back(d.problem);
  }
  return out;
}

Fit fitOf(const LineFormat& format, std::string_view bytes, std::int32_t divisor) {
  Fit fit;
  fit.heard = bytes.size();
  CaptureState s;
  s.V_BALANCA = format.name;
  s.FORMATO = std::make_shared<const LineFormat>(format);
  // A name longer than the brand field holds is not the format's any more.
  if (lineFormatOf(s) != s.FORMATO.get()) return fit;
  s.FLAG_ABERTA = 1;
  s.V_DIVISOR = divisor;
  HeardBytes line(bytes, format);
  NoWindow window;
  const CaptureListeners none;
  // These are the bytes around a frame's text: the start byte when the format has one, the end
  // byte, and the check byte when there is one. For example, a start and an end byte with no check
  // byte give 2.
  const std::size_t around =
      (format.start ? 1u : 0u) + 1u + (format.check != CheckByte::None ? 1u : 0u);
  std::size_t spanStart = 0;
  // Each pass offers the capture step one frame at most. The loop ends once every byte has been
  // read.
  while (line.Func062(0) != 0) {
    if (CAPTURA_PESO(s, line, window, none) == 0) continue;
    // The span starts where the first completed frame is judged to begin: its text and framing
    // bytes counted back from the read position, clamped at 0.
    if (fit.frames == 0)
      spanStart = line.at() - std::min(line.at(), s.V_BUFFER.view().size() + around);
    // The span runs to the end of the latest frame, so bytes before the first frame do not count
    // against a format.
    fit.span = line.at() - spanStart;
    ++fit.frames;
    // A faulty frame counts in frames but adds nothing to good or explained.
    if (s.V_STATUS.fault != FrameFault::None) continue;
    ++fit.good;
    fit.text = s.V_BUFFER.view();
    fit.reading = FrameReading{s.V_PESO, s.V_STATUS};
    // Capping at span keeps explained/span at one or below. For example, two good frames of 6 text
    // bytes with around 2 explain 16 bytes.
    fit.explained = std::min(fit.span, fit.explained + fit.text.size() + around);
  }
  return fit;
}

std::vector<Candidate> ranked(std::vector<Candidate> all) {
  // A format with no good frame is not a candidate at all.
  std::erase_if(all, [](const Candidate& c) { return c.fit.good == 0; });
  std::stable_sort(all.begin(), all.end(), [](const Candidate& a, const Candidate& b) {
    // explained / span, compared without division
    const auto share = [](const Candidate& x, const Candidate& y) {
      return static_cast<unsigned long long>(x.fit.explained) * y.fit.span;
    };
    // Compares a.explained*b.span with b.explained*a.span. For example, 90 of 100 against 40 of 50
    // gives 4500 against 4000, so the first ranks higher. Ties go to more good frames, then to the
    // earlier format.
    if (share(a, b) != share(b, a)) return share(a, b) > share(b, a);
    if (a.fit.good != b.fit.good) return a.fit.good > b.fit.good;
    return a.order < b.order;
  });
  return all;
}

bool clear(const Candidate& c) {
  const Fit& f = c.fit;
  // Sure enough means at least 3 good frames, at least 90% of frames good and at least 90% of the
  // span explained. For example, 9 good of 10 frames passes and 8 of 10 does not.
  return f.good >= 3 && f.good * 10 >= f.frames * 9 && f.explained * 10 >= f.span * 9;
}

Result run(SerialLibrary& serial, std::int32_t port, const std::vector<LineFormat>& formats,
           const Options& options, const std::function<void(const Step&)>& progress,
           const std::function<void(std::chrono::milliseconds)>& sleep) {
  Result result;
  // A nonzero claim result is returned as the claim error, with nothing else done.
  result.claimError = resultCode(serial.Func012(port, 0));
  if (result.claimError != 0) {
    // A network port that refused is held for its next attempt: let it go.
    if (serial.keepsTrying(port)) serial.Func084(port, 0);
    return result;
  }
  // A network port has no line settings or speed, so one step with empty settings and speed 0
  // listens for every format.
  const std::vector<LineSettings> lines =
      options.network ? std::vector<LineSettings>{LineSettings{}} : linesOf(formats);
  const std::vector<std::int32_t> speeds =
      options.network ? std::vector<std::int32_t>{0} : options.speeds;
  std::vector<Candidate> all;
  bool answered = false;
  for (const std::int32_t speed : speeds) {
    for (LineSettings line : lines) {
      line.speed = speed;
      std::vector<std::size_t> here;
      std::vector<std::string> requests;
      for (std::size_t i = 0; i < formats.size(); ++i) {
        // Only formats with this step's parity, data bits and stop bits are tried. A request
        // shared by several formats is sent once per tick.
        if (!options.network && !sameLine(formats[i], line)) continue;
        here.push_back(i);
        const std::string& r = formats[i].request;
        if (!r.empty() && std::find(requests.begin(), requests.end(), r) == requests.end())
          requests.push_back(r);
      }
      Step step{line, false, 0, 0};
      // progress hears each step twice: before setup with done false, and after with done true and
      // either the setup error or the byte count.
      progress(step);
      if (!options.network) {
        step.setupError =
            resultCode(serial.Func001(port, line.speed, line.parity, line.dataBits, line.stopBits));
        if (step.setupError != 0) {
          step.done = true;
          progress(step);
          continue;
        }
      }
      // What came at the settings before belongs to no frame of these.
      if (resultCode(serial.Func062(port)) != 0) dropWaiting(serial, port);

      std::string heard;
      std::vector<Fit> fits(here.size());
      bool clearHere = false;
      const auto stopped = [&] { return options.stop && options.stop(); };
      // Listening ends when options.listen has passed in ticks, when a format fits clearly (unless
      // everything was asked for), or when stop() says so.
      for (auto waited = std::chrono::milliseconds{0};
           waited < options.listen && !clearHere && !stopped(); waited += options.tick) {
        for (const std::string& r : requests) serial.send(port, r);
        sleep(options.tick);
        const std::int32_t waiting = serial.Func062(port);
        if (resultCode(waiting) == 0) continue;
        const std::size_t before = heard.size();
        // Reads up to 64 KiB past mostBytes but keeps only the first mostBytes, so the port is
        // drained while heard stays bounded.
        for (std::size_t n = 0; n < kMostDroppedPerTick + options.mostBytes; ++n) {
          const std::int32_t b = serial.Func041(port);
          if (b < 0) break;
          if (heard.size() < options.mostBytes) heard += static_cast<char>(b);
        }
        // Fitting runs only when new bytes were kept. fitOf starts again from the first byte each
        // time, so a frame split across ticks is read whole.
        if (heard.size() == before) continue;
        for (std::size_t k = 0; k < here.size(); ++k) {
          fits[k] = fitOf(formats[here[k]], heard, options.divisor);
          // The temporary candidate carries only the fit, which is all that clear() looks at.
          clearHere = clearHere || (!options.everything && clear(Candidate{{}, 0, line, fits[k]}));
        }
      }
      for (std::size_t k = 0; k < here.size(); ++k) {
        if (fits[k].good == 0) continue;
        all.push_back(Candidate{formats[here[k]], here[k], line, fits[k]});
        answered = answered || clear(all.back());
      }
      // The sample keeps the first 256 bytes heard over all steps together.
      if (result.sample.size() < 256) result.sample += heard.substr(0, 256 - result.sample.size());
      result.heard += heard.size();
      step.done = true;
      step.bytes = heard.size();
      progress(step);
      if (stopped()) break;
    }
    // A clear answer at one speed skips the remaining speeds unless every combination was asked
    // for. A stop ends the scan at once.
    if ((answered && !options.everything) || (options.stop && options.stop())) break;
  }
  // The port is released on every path after a successful claim, before the candidates are ranked.
  serial.Func084(port, 0);
  result.best = ranked(std::move(all));
  return result;
}

}  // namespace quorvel::scan
