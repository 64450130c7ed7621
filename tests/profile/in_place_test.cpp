// Writes in place, checked against readers that read while the writer writes:
// the file is memory, every call of the writer is recorded, and simulated
// readers read the file from start to end while the calls land byte by byte
// between their reads (as a page cache that does not order a read against a
// write lets them); some take the file's length first and read no further, as
// the Windows profile functions do. Whatever they read must give every reader
// the answers of the file before the write or of the file after it.
#include "profile/in_place.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "profile/ini_format.hpp"
#include "profile/profile_file.hpp"
#include "tests/profile/whole_lines.hpp"
#include "tests/support/scoped_calls.hpp"

namespace quorvel {
namespace {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

struct Call {
  bool cut;
  std::size_t at;  // the offset written, or the length cut to
  std::string bytes;
};

// The file, which may fail its n-th call before or after doing its work.
class MemoryFile final : public InPlaceFile {
 public:
  std::string bytes;
  std::vector<Call> calls;
  int failAt = 0;  // counted from 1; 0: none fails
  bool failAfterWork = false;
  int made = 0;
  bool struck = false;

  bool writeAt(std::uint64_t offset, std::string_view b) override {
    EXPECT_LE(offset, bytes.size()) << "a write past the end leaves a hole of zero bytes";
    return call([&] {
      const auto at = static_cast<std::size_t>(offset);
      // A failure before the work writes half of the bytes, as a full disk does.
      const std::string_view part = b.substr(0, struck && !failAfterWork ? b.size() / 2 : b.size());
      if (bytes.size() < at + part.size()) bytes.resize(at + part.size());
      bytes.replace(at, part.size(), part);
      calls.push_back({false, at, std::string(part)});
    });
  }
  bool cutTo(std::uint64_t size) override {
    return call([&] {
      if (struck && !failAfterWork) return;
      bytes.resize(std::min<std::size_t>(bytes.size(), size));
      calls.push_back({true, static_cast<std::size_t>(size), {}});
    });
  }
  bool flush() override {
    return call([] {});
  }
  unsigned long lastError() const override { return error_; }
  void setLastError(unsigned long error) override { error_ = error; }
  unsigned long busyError() const override { return 11; }
  unsigned long tooLargeError() const override { return 27; }

 private:
  template <class Work>
  bool call(Work work) {
    struck = ++made == failAt;
    work();
    if (!struck) return true;
    error_ = 5;
    return false;
  }
  unsigned long error_ = 0;
};

// What a last-wins reader (PHP's rules) or a reader that takes a header only
// where the line ends with ']' finds in `seen` that it finds in neither
// `before` nor `after`: a value that was not written to that section, or a
// section that both files have missed. Empty where there is none.
std::string otherReadersMiss(const std::string& seen, const std::string& before,
                             const std::string& after) {
  // What was written to a section: what this reader or the Windows rules
  // find there before or after (a write may show a section to a reader that
  // could not read the people's header before).
  const test::Sections windowsOld = test::firstWins(before);
  const test::Sections windowsNew = test::firstWins(after);
  const auto written = [](const test::Sections& file, const std::string& name,
                          const std::string& key, const std::string& value) {
    const auto s = file.find(name);
    return s != file.end() && s->second.count(key) != 0 && s->second.at(key) == value;
  };
  const auto check = [&](const char* reader, const test::Sections& got, const test::Sections& old,
                         const test::Sections& fresh) -> std::string {
    for (const auto& [name, entries] : got) {
      if (name.empty()) continue;
      for (const auto& [key, value] : entries) {
        if (!written(old, name, key, value) && !written(fresh, name, key, value) &&
            !written(windowsOld, name, key, value) && !written(windowsNew, name, key, value))
          return std::string(reader) + " read [" + name + "] " + key + "=" + value;
      }
    }
    for (const auto& [name, entries] : old)
      if (!name.empty() && fresh.count(name) && !got.count(name))
        return std::string(reader) + " missed [" + name + "]";
    return {};
  };
  std::string miss = check("a last-wins reader", test::lastWins(seen, true),
                           test::lastWins(before, true), test::lastWins(after, true));
  if (miss.empty())
    miss = check("a reader of headers that end with ']'", test::endingWithBracket(seen),
                 test::endingWithBracket(before), test::endingWithBracket(after));
  return miss;
}

// Readers that start at random moments of the writer's calls and read a few
// bytes at a time while the calls go on landing one byte at a time, half of
// them only up to the length the file had when they started. Each one's bytes
// must give the answers of `before` or of `after`. The calls are those of one
// write: a reader takes less time than the grace between writes.
void expectNoReaderSeesAMixture(const std::string& start, const std::vector<Call>& calls,
                                const std::string& before, const std::string& after, unsigned seed,
                                int readers = 400) {
  struct Event {
    bool cut;
    std::size_t at;
    char byte;
  };
  std::vector<Event> events;
  for (const Call& c : calls) {
    if (c.cut) {
      events.push_back({true, c.at, 0});
    } else {
      for (std::size_t i = 0; i < c.bytes.size(); ++i)
        events.push_back({false, c.at + i, c.bytes[i]});
    }
  }
  const auto apply = [](std::string& image, const Event& e) {
    if (e.cut) {
      image.resize(std::min(image.size(), e.at));
    } else {
      if (image.size() <= e.at) image.resize(e.at + 1);
      image[e.at] = e.byte;
    }
  };
  const std::string old = test::readerView(before);
  const std::string fresh = test::readerView(after);
  std::mt19937 random(seed);
  for (int r = 0; r < readers; ++r) {
    std::string image = start;
    std::size_t next = random() % (events.size() + 1);
    for (std::size_t e = 0; e < next; ++e) apply(image, events[e]);
    std::string seen;
    const std::size_t chunk = 1 + random() % 24;
    const std::size_t pace = random() % 12;
    const std::size_t length = random() % 2 == 0 ? image.size() : SIZE_MAX;
    while (seen.size() < std::min(length, image.size())) {
      seen += image.substr(seen.size(), std::min(chunk, length - seen.size()));
      for (std::size_t n = random() % (pace + 1); n > 0 && next < events.size(); --n)
        apply(image, events[next++]);
    }
    const std::string view = test::readerView(seen);
    const std::string other = otherReadersMiss(seen, before, after);
    if (!other.empty()) {
      ADD_FAILURE() << other << "\nit read:\n"
                    << seen << "\nbefore:\n"
                    << before << "\nafter:\n"
                    << after;
      return;
    }
    if (view != old && view != fresh) {
      std::string made;
      for (const Call& c : calls)
        made += (c.cut ? "cut to " : "at ") + std::to_string(c.at) + ": " + c.bytes + "\n";
      ADD_FAILURE() << "a reader saw neither file:\n"
                    << view << "\nbefore:\n"
                    << old << "\nafter:\n"
                    << fresh << "\nit read:\n"
                    << seen << "\nfrom:\n"
                    << start << "\nwhile the writer wrote:\n"
                    << made;
      return;
    }
  }
}

struct WriteCase {
  const char* name;
  const char* file;
  const char* section;
  const char* key;
  const char* value;
};
void PrintTo(const WriteCase& c, std::ostream* os) {
  *os << c.name;
}

constexpr const char* kTwo = "; hand-off\r\n[A]\r\nPeso=1\r\nAtivo=1\r\n[B]\r\nPeso=22\r\n";

const WriteCase kWrites[] = {
    {"LastSectionLonger", kTwo, "B", "Peso", "333"},
    {"FirstSectionLonger", kTwo, "A", "Peso", "4444"},
    {"FirstSectionShorter", kTwo, "B", "Peso", ""},
    {"SectionNamedOtherwiseCased", kTwo, " a ", "peso", "55"},
    {"NewKey", kTwo, "A", "Tara", "0.5"},
    {"NewSection", kTwo, "C", "Peso", "7"},
    {"NewFile", "", "C", "Peso", "7"},
    {"NoFinalLineEnd", "[A]\r\nPeso=1\r\n[B]\r\nPeso=2", "B", "Peso", "10"},
    {"LoneLineEnds", "[A]\nPeso=1\n[B]\rPeso=2\r", "A", "Peso", "10"},
    {"HeaderWithBlanksAndComments",
     "  [ A ] ; balança 1\r\n; tara\r\nPeso=1\r\nx\r\n\r\n[B]\r\nPeso=2\r\n", "A", "Peso", "10"},
    {"EntriesBeforeTheFirstSection", "Peso=5\r\n[A]\r\nPeso=1\r\n", "A", "Peso", "10"},
    {"RoomInBlankLines", "[A]\r\nPeso=1\r\n                              \r\n[B]\r\nPeso=2\r\n",
     "A", "Peso", "10"},
    {"OneByte", kTwo, "B", "Peso", "23"},
    // The name runs to the end of the line: the moved header's mark must not
    // join it.
    {"HeaderWithoutItsBracket", "[A\r\nPeso=1\r\n[B]\r\nPeso=2\r\n", "A", "Peso", "10"},
};

class InPlace : public testing::TestWithParam<WriteCase> {};

// Writes `c` as a caller that writes again a while later does: a write that
// waits for room must change nothing that readers see, and the next write
// lands once every reader sees the room. The calls left in `file` are those
// of the last write; `start` is the file before it.
WriteResult writeAsCaller(MemoryFile& file, const WriteCase& c, const std::string& key,
                          Clock::time_point now, std::string& start) {
  start = file.bytes;
  file.calls.clear();
  const WriteResult r = writeInPlace(file, start, c.section, c.key, c.value, key, now);
  if (r != WriteResult::Failed || file.lastError() != file.busyError()) return r;
  EXPECT_EQ(test::readerView(file.bytes), test::readerView(c.file)) << file.bytes;
  expectNoReaderSeesAMixture(start, file.calls, c.file, c.file, 3, 100);
  start = file.bytes;
  file.calls.clear();
  return writeInPlace(file, start, c.section, c.key, c.value, key, now + kRetiredCopyGrace);
}

TEST_P(InPlace, ReadersSeeTheOldFileOrTheNewOne) {
  const WriteCase& c = GetParam();
  MemoryFile file;
  file.bytes = c.file;
  const std::string after = editProfile(c.file, c.section, c.key, c.value).value();
  std::string start;
  EXPECT_EQ(writeAsCaller(file, c, c.name, Clock::now(), start), WriteResult::Written);
  EXPECT_EQ(test::readerView(file.bytes), test::readerView(after)) << file.bytes;
  expectNoReaderSeesAMixture(start, file.calls, c.file, after, 1);
}

// A failure at each call, before or after the call did its work: the write
// fails with the file as readers knew it, or counts as done with the new one;
// readers see nothing else meanwhile, and a later write lands.
TEST_P(InPlace, AFailureAtAnyCallLeavesTheOldFileOrTheNewOne) {
  const WriteCase& c = GetParam();
  const std::string after = editProfile(c.file, c.section, c.key, c.value).value();
  for (const bool afterWork : {false, true}) {
    for (int failAt = 1;; ++failAt) {
      MemoryFile file;
      file.bytes = c.file;
      file.failAt = failAt;
      file.failAfterWork = afterWork;
      const std::string key =
          std::string(c.name) + std::to_string(failAt) + (afterWork ? "a" : "b");
      const Clock::time_point now = Clock::now();
      std::string start;
      const WriteResult r = writeAsCaller(file, c, key, now, start);
      const std::string at = "call " + std::to_string(failAt) + (afterWork ? " after" : " before");
      if (file.made < failAt) {
        EXPECT_EQ(r, WriteResult::Written) << at;
        EXPECT_GT(failAt, 2);
        break;
      }
      ASSERT_NE(r, WriteResult::Unchanged) << at;
      if (r == WriteResult::Failed) {
        EXPECT_EQ(file.lastError(), 5u) << at;
      }
      EXPECT_EQ(test::readerView(file.bytes),
                test::readerView(r == WriteResult::Failed ? c.file : after))
          << at << "\n"
          << file.bytes;
      expectNoReaderSeesAMixture(start, file.calls, c.file, after, static_cast<unsigned>(failAt),
                                 100);

      // A copy that readers may have taken for the section keeps the next
      // writes of the section waiting, for a while at most.
      file.failAt = 0;
      if (r == WriteResult::Failed) {
        EXPECT_EQ(writeAsCaller(file, c, key, now + 2 * kRetiredCopyGrace, start),
                  WriteResult::Written)
            << at;
      }
      EXPECT_EQ(test::readerView(file.bytes), test::readerView(after)) << at;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Profile, InPlace, testing::ValuesIn(kWrites),
                         [](const auto& p) { return std::string(p.param.name); });

// A write of Peso that must wait: it fails with busyError, and readers find
// the answers they had. The file as it left it.
std::string expectWaits(MemoryFile& file, const std::string& start, const char* section,
                        const char* value, const char* fileKey, Clock::time_point now) {
  file.bytes = start;
  EXPECT_EQ(writeInPlace(file, start, section, "Peso", value, fileKey, now), WriteResult::Failed);
  EXPECT_EQ(file.lastError(), file.busyError());
  EXPECT_EQ(test::readerView(file.bytes), test::readerView(start));
  file.calls.clear();
  return file.bytes;
}

// A second section of the name, which no reader reads, may be a hidden copy
// that another writer left a moment ago: the write waits until it has been
// retired, then lands, and readers never see a mixture.
TEST(InPlaceSecondSection, IsRetiredBeforeTheSectionMovesPastIt) {
  const std::string start = "[A]\r\nPeso=1\r\n[B]\r\nPeso=2\r\n[a]\r\nPeso=9\r\n";
  const std::string after = editProfile(start, "A", "Peso", "10").value();
  MemoryFile file;
  const Clock::time_point now = Clock::now();
  const std::string waited = expectWaits(file, start, "A", "10", "second", now);
  EXPECT_EQ(writeInPlace(file, waited, "A", "Peso", "10", "second", now + kRetiredCopyGrace),
            WriteResult::Written);
  EXPECT_EQ(test::readerView(file.bytes), test::readerView(after)) << file.bytes;
  EXPECT_NE(file.bytes.find("[]]\r\nPeso=9"), std::string::npos) << file.bytes;
  expectNoReaderSeesAMixture(waited, file.calls, waited, after, 7);
}

// Second sections of a name that carry the same mark (a file put together
// from copied lines, in the new forms or an earlier version's) are each a
// hidden copy of their own: all retire a grace after they were found, and
// the write lands then, not a grace later for each.
TEST(InPlaceSecondSection, ThoseThatShareAMarkRetireTogether) {
  for (const char* mark : {"\r\n;~00000000000d\r\n", " ;~00000000000d\r\n"}) {
    const std::string start = std::string("[A]\r\nPeso=1\r\n[A]") + mark +
                              "Peso=3\r\n[B]\r\nPeso=2\r\n" + "[A]" + mark + "Peso=4\r\n[A]" +
                              mark + "Peso=5\r\n";
    MemoryFile file;
    const Clock::time_point now = Clock::now();
    const std::string waited = expectWaits(file, start, "A", "10", "shared mark", now);
    EXPECT_EQ(writeInPlace(file, waited, "A", "Peso", "10", "shared mark", now + kRetiredCopyGrace),
              WriteResult::Written)
        << file.bytes;
    EXPECT_EQ(test::readerView(file.bytes),
              test::readerView(editProfile(start, "A", "Peso", "10").value()))
        << file.bytes;
  }
}

// Old copies that a file holds: retired ones ("[]" and the rest of a name)
// and sections after the first of their name.
int oldCopies(const std::string& bytes) {
  int copies = 0;
  std::vector<std::string> names;
  for (const std::string_view line : test::trimmedLines(bytes)) {
    if (line.empty() || line.front() != '[' || test::protocolLine(line)) continue;
    const std::string name = foldedProfileName(test::headerName(line));
    if (name.empty() || std::find(names.begin(), names.end(), name) != names.end()) ++copies;
    names.push_back(name);
  }
  return copies;
}

// Every writer tidies the old copies that others left once their stamps say
// that their grace is up, at its first look at the file, a one-shot writer
// too: no process needs to have known them. A stamp of another host's clock
// (or another boot's) is never compared: such copies wait a grace from when
// the writer first found them.
TEST(InPlaceTidy, EveryWriterTidiesOldCopiesWhoseStampsSayTheirTimeIsUp) {
  MemoryFile first;
  first.bytes = "[A]\r\nPeso=1\r\n[B]\r\nPeso=2\r\n";
  Clock::time_point now = Clock::now();
  // One writer moves A again and again, and is gone.
  for (const char* value : {"10", "100", "1000", "10000"}) {
    std::string start = first.bytes;
    WriteResult r = writeInPlace(first, start, "A", "Peso", value, "gone", now);
    if (r == WriteResult::Failed) {
      now += kRetiredCopyGrace;
      start = first.bytes;
      r = writeInPlace(first, start, "A", "Peso", value, "gone", now);
    }
    ASSERT_EQ(r, WriteResult::Written) << value;
    now += std::chrono::milliseconds(100);
  }
  const int left = oldCopies(first.bytes);
  ASSERT_GE(left, 2) << first.bytes;
  const std::string after = editProfile(first.bytes, "B", "Peso", "3").value();
  const auto writeB = [&](const char* who, Clock::time_point at) {
    MemoryFile file;
    file.bytes = first.bytes;
    EXPECT_EQ(writeInPlace(file, first.bytes, "B", "Peso", "3", who, at), WriteResult::Written);
    EXPECT_EQ(test::readerView(file.bytes), test::readerView(after)) << file.bytes;
    expectNoReaderSeesAMixture(first.bytes, file.calls, first.bytes, after, 11);
    return file.bytes;
  };
  // Within the grace of the copies, nothing is tidied.
  EXPECT_EQ(oldCopies(writeB("early", now)), left);
  // Past it, a writer that never saw the file tidies those of its host's
  // clock: each one retired, or blanked where it was retired already.
  const Clock::time_point late = now + kRetiredCopyGrace + std::chrono::seconds(1);
  const std::string tidied = writeB("fresh", late);
  EXPECT_LT(oldCopies(tidied), left) << tidied;
  // Another host's stamps say nothing to this writer.
  {
    test::ScopedCalls<InPlaceCalls> restore{inPlaceCalls()};
    inPlaceCalls().clockTag = [] { return std::uint32_t{0x5eed5eed}; };
    EXPECT_EQ(writeB("stranger", late), editProfile(first.bytes, "B", "Peso", "3").value());
  }
}

// A hidden copy that one writer knows, and another retires meanwhile: a
// reader may have read its header just before that byte turned, so it stays
// whole for a grace from its new stamp, not from when the first writer found
// it hidden.
TEST(InPlaceTidy, ACopyRetiredByAnotherWriterKeepsItsGrace) {
  test::ScopedCalls<InPlaceCalls> restore{inPlaceCalls()};
  inPlaceCalls().clockTag = [] { return std::uint32_t{0xabcd}; };
  const Clock::time_point t0{std::chrono::milliseconds(1000000)};
  const std::string stamp = " 0000abcd.0000000f4240";  // t0 on this clock
  MemoryFile file;
  file.bytes = "[A]\r\n;~00000000000a" + stamp +
               "\r\nPeso=2\r\n[B]\r\nPeso=1\r\n[A]\r\n;~00000000000b" + stamp + "\r\nPeso=1\r\n";
  const auto write = [&](const char* who, const char* value, Clock::time_point at) {
    const std::string start = file.bytes;
    ASSERT_EQ(writeInPlace(file, start, "B", "Peso", value, who, at), WriteResult::Written);
  };
  write("knows", "2", t0);  // finds the hidden copy
  write("retires", "3", t0 + kRetiredCopyGrace + std::chrono::milliseconds(100));
  ASSERT_NE(file.bytes.find("[]]\r\n;~00000000000b"), std::string::npos) << file.bytes;
  std::string start = file.bytes;
  EXPECT_NE(
      tidyInPlace(file, start, "knows", t0 + kRetiredCopyGrace + std::chrono::milliseconds(200)),
      WriteResult::Failed);
  EXPECT_NE(file.bytes.find("Peso=1"), std::string::npos) << "blanked within its grace\n"
                                                          << file.bytes;
  start = file.bytes;
  EXPECT_EQ(tidyInPlace(file, start, "knows", t0 + 3 * kRetiredCopyGrace), WriteResult::Written);
  EXPECT_EQ(file.bytes.find("Peso=1"), std::string::npos) << file.bytes;
}

// A file that an earlier version wrote in place: marks after the ']' of its
// headers, room after "[]", a retired copy and a hidden one. A write reads it
// as the Windows rules do, turns its forms into the new ones, and a grace
// later every reader reads it: strict ones and those that take a header only
// where the line ends with ']'.
TEST(InPlaceEarlierFiles, AreReadRightAndTurnedIntoTheNewFormsAsTheyAreWritten) {
  const std::string earlier =
      "; hand-off\r\n"
      "[Pesagem.WS0] ;~00000000000a\r\nPeso=5\r\n"
      "[] ;~00000000000b                                                  \r\n"
      "                                                                    \r\n"
      "[]esagem.WS1] ;~00000000000c\r\nPeso=6\r\n"
      "[Pesagem.WS1] ;~00000000000d\r\nPeso=7\r\n"
      "[Pesagem.WS0] ;~00000000000e\r\nPeso=4\r\n"
      "[]\t;~00000000000f                                                 \r\n"
      "                                                                    \r\n";
  MemoryFile file;
  file.bytes = earlier;
  Clock::time_point now = Clock::now();
  std::string model = earlier;
  for (const char* value : {"8", "80", "800"}) {
    const std::string after = editProfile(model, "Pesagem.WS1", "Peso", value).value();
    std::string start = file.bytes;
    file.calls.clear();
    WriteResult r = writeInPlace(file, start, "Pesagem.WS1", "Peso", value, "earlier", now);
    if (r == WriteResult::Failed && file.lastError() == file.busyError()) {
      now += kRetiredCopyGrace;
      start = file.bytes;
      file.calls.clear();
      r = writeInPlace(file, start, "Pesagem.WS1", "Peso", value, "earlier", now);
    }
    ASSERT_EQ(r, WriteResult::Written) << value;
    expectNoReaderSeesAMixture(start, file.calls, model, after, 5);
    EXPECT_EQ(test::readerView(file.bytes), test::readerView(after)) << file.bytes;
    model = after;
    now += kRetiredCopyGrace;
  }
  for (int tick = 0; tick < 3; ++tick) {
    now += kRetiredCopyGrace;
    const std::string start = file.bytes;
    ASSERT_NE(tidyInPlace(file, start, "earlier", now), WriteResult::Failed);
  }
  EXPECT_TRUE(test::plain(file.bytes)) << file.bytes;
  EXPECT_EQ(file.bytes.find("] ;~"), std::string::npos) << file.bytes;
  const test::Sections read = test::endingWithBracket(file.bytes);
  EXPECT_EQ(read.at("pesagem.ws0").at("peso"), "5") << file.bytes;
  EXPECT_EQ(read.at("pesagem.ws1").at("peso"), "800") << file.bytes;
}

// A hidden copy of an earlier version's form retires with its mark after the
// ']', which the next write blanks: the copy keeps the grace that began when
// it retired, and is blanked a grace after that, not a grace after its mark
// went.
TEST(InPlaceEarlierFiles, AHiddenCopyKeepsItsGraceWhenItsMarkGoes) {
  MemoryFile file;
  file.bytes = "[A]\r\nPeso=1\r\n[B]\r\nPeso=2\r\n[A] ;~00000000000d\r\nPeso=9\r\n";
  const Clock::time_point now = Clock::now();
  std::string start = file.bytes;
  ASSERT_EQ(writeInPlace(file, start, "B", "Peso", "3", "earlier hidden", now),
            WriteResult::Written);
  start = file.bytes;
  ASSERT_EQ(tidyInPlace(file, start, "earlier hidden", now + kRetiredCopyGrace),
            WriteResult::Written);
  ASSERT_NE(file.bytes.find("[]] ;~00000000000d\r\nPeso=9"), std::string::npos) << file.bytes;
  start = file.bytes;
  ASSERT_EQ(tidyInPlace(file, start, "earlier hidden", now + 2 * kRetiredCopyGrace),
            WriteResult::Written);
  EXPECT_EQ(file.bytes.find("Peso=9"), std::string::npos) << file.bytes;
  EXPECT_EQ(file.bytes.find(";~"), std::string::npos) << file.bytes;
}

// Young room whose digits an earlier ripe fence carries too (a file put
// together from copied lines) still ripens a grace after it was found, and
// the write that waits for it lands then.
TEST(InPlaceRoomAtTheEnd, RipensWhereARipeFenceHasItsDigits) {
  std::string start = "[A]\r\nPeso=1\r\n[]r00000000000b]\r\n\r\n[]y00000000000b]\r\n";
  for (int line = 0; line < 40; ++line) start += std::string(78, ' ') + "\r\n";
  MemoryFile file;
  const Clock::time_point now = Clock::now();
  const std::string waited = expectWaits(file, start, "A", "12345", "same digits", now);
  EXPECT_EQ(
      writeInPlace(file, waited, "A", "Peso", "12345", "same digits", now + kRetiredCopyGrace),
      WriteResult::Written)
      << file.bytes;
}

// A reader that took the file's length before room was added at the end
// reads no further: a copy there would not be found by it. The room serves
// only once such a reader has finished, a grace later, and the copy then
// lies within the length that every reader took.
TEST(InPlaceRoomAtTheEnd, ServesOnlyAGraceAfterItWasAdded) {
  const std::string start = kTwo;
  const std::string after = editProfile(start, "B", "Peso", "333").value();
  MemoryFile file;
  const Clock::time_point now = Clock::now();
  const std::string room = expectWaits(file, start, "B", "333", "young", now);
  EXPECT_GT(room.size(), start.size());
  for (const Clock::duration soon :
       {Clock::duration::zero(), Clock::duration(kRetiredCopyGrace / 2)}) {
    EXPECT_EQ(writeInPlace(file, room, "B", "Peso", "333", "young", now + soon + 1ms),
              WriteResult::Failed);
    EXPECT_EQ(file.bytes, room) << "a second write adds no room of its own";
  }
  file.calls.clear();
  EXPECT_EQ(writeInPlace(file, room, "B", "Peso", "333", "young", now + kRetiredCopyGrace),
            WriteResult::Written);
  EXPECT_EQ(test::readerView(file.bytes), test::readerView(after));
  EXPECT_EQ(file.bytes.size(), room.size());
  expectNoReaderSeesAMixture(room, file.calls, start, after, 9);
}

// Writes of three workstations, one every 100 ms: every reader of every write
// sees the old file or the new one, old copies give their room to later ones
// so that the file stops growing, writes wait for room only at the start, and
// once the writes pause only the sections are left amid room.
TEST(InPlaceDay, OldCopiesAreBlankedAndTheirRoomServesLaterWrites) {
  const std::string start =
      "; hand-off\r\n[Pesagem.WS0]\r\nAtivo=1\r\nPeso=0\r\n[Pesagem.WS1]\r\nAtivo=1\r\nPeso=0\r\n"
      "[Pesagem.WS2]\r\nAtivo=1\r\nPeso=0\r\n";
  MemoryFile file;
  file.bytes = start;
  std::string model = start;  // the same writes, replacing the file
  Clock::time_point now = Clock::now();
  constexpr auto kInterval = 100ms;
  const std::size_t writesInGrace = kRetiredCopyGrace / kInterval;
  const std::size_t largestSection =
      std::string(
          "[Pesagem.WS0]\r\n;~0123456789ab 01234567.0123456789ab\r\nAtivo=1\r\n"
          "Peso=-000000\r\n")
          .size();
  std::size_t largest = 0;
  for (int n = 1; n <= 1000; ++n) {
    const std::string section = "Pesagem.WS" + std::to_string(n % 3);
    // Values of changing length, and now and then a one-byte change.
    const std::string value = n % 5 == 0 ? "-" + std::to_string(n * 97 % 100000)
                                         : std::to_string(n % 7 == 0 ? 7 : n * 31 % 10000);
    const auto edited = editProfile(model, section, "Peso", value);
    if (!edited) continue;
    file.calls.clear();
    const std::string before = file.bytes;
    const WriteResult r = writeInPlace(file, before, section, "Peso", value, "day", now);
    now += kInterval;
    if (r == WriteResult::Failed && file.lastError() == file.busyError()) {
      // Room added at the end serves a grace later: writes wait for it only
      // while the file gains the room that the copies of two graces take.
      EXPECT_LT(n, 100) << file.bytes;
      expectNoReaderSeesAMixture(before, file.calls, before, before, static_cast<unsigned>(n), 60);
      continue;
    }
    ASSERT_EQ(r, WriteResult::Written) << n;
    expectNoReaderSeesAMixture(before, file.calls, before, *edited, static_cast<unsigned>(n), 60);
    model = *edited;
    ASSERT_EQ(test::readerView(file.bytes), test::readerView(model)) << n << "\n" << file.bytes;
    largest = std::max(largest, file.bytes.size());
  }
  // An old copy stays for up to two spells of grace; room for a number of
  // copies lets a section move back to the start, and room for as many more
  // may be added at the end before that ripens; each copy takes a few bytes
  // more in room (a fence after it: "[]r", 12 digits, "]", a line end).
  EXPECT_LE(largest,
            start.size() + (2 * writesInGrace + 2 * kCopiesToMoveBack + 3) * (largestSection + 18));

  // Pauses, each followed by a write: every old copy is retired, then
  // blanked; only the three sections are left, amid room.
  for (const char* ativo : {"0", "1"}) {
    now += kRetiredCopyGrace;
    const std::string before = file.bytes;
    ASSERT_EQ(writeInPlace(file, before, "Pesagem.WS1", "Ativo", ativo, "day", now),
              WriteResult::Written);
    model = editProfile(model, "Pesagem.WS1", "Ativo", ativo).value();
    EXPECT_EQ(test::readerView(file.bytes), test::readerView(model));
  }
  std::vector<std::string_view> text;
  for (const std::string_view line : test::trimmedLines(file.bytes))
    if (!line.empty() && !test::protocolLine(line)) text.push_back(line);
  std::vector<std::string_view> sections;
  for (const std::string_view line : test::trimmedLines(model))
    if (!line.empty()) sections.push_back(line);
  std::sort(text.begin(), text.end());
  std::sort(sections.begin(), sections.end());
  EXPECT_EQ(text, sections) << file.bytes;
  // Every reader reads it: a strict one too, and one that takes a header only
  // where the line ends with ']'.
  EXPECT_TRUE(test::plain(file.bytes)) << file.bytes;
  EXPECT_EQ(test::endingWithBracket(file.bytes), test::endingWithBracket(model));
  std::printf("largest file %zu bytes, at the end %zu (start %zu)\n", largest, file.bytes.size(),
              start.size());
}

// A workstation whose values repeat (0, 12.5, 0, 12.5) moves its section
// twice a second, so that copies with the same bytes come back to the same
// room; other workstations write only now and then, each remembering what it
// found before its idle time. A reader that read the busy section's header
// just before a move and pauses (less than a grace) before it reads on finds
// the section's entries all the same: no copy is taken for an earlier one,
// and no grace is cut short.
TEST(InPlaceGrace, IsNeverCutShortByACopyThatCameBack) {
  MemoryFile file;
  file.bytes = "[A]\r\nPeso=0\r\n[B]\r\nPeso=1\r\n";
  Clock::time_point now = Clock::now();
  constexpr auto kTick = 500ms;
  int pauses = 0;
  std::string beforeMove;  // the file before the busy section's last move
  std::size_t header = 0;  // where a reader of it has read to: the section's header line
  for (int n = 1; n <= 400; ++n, now += kTick) {
    const std::string value = n % 2 == 0 ? "0" : "12.5";
    std::string before = file.bytes;
    // The busy section moves in room; a write that waits for room is made
    // again at the next tick.
    if (writeInPlace(file, before, "A", "Peso", value, "busy", now) == WriteResult::Written &&
        file.bytes != before) {
      beforeMove = before;
      const std::size_t at = test::readerView(before).find("[A]");
      ASSERT_NE(at, std::string::npos);
      for (const std::string_view line : test::trimmedLines(before)) {
        if (line == "[A]") {
          header = static_cast<std::size_t>(line.data() - before.data()) + line.size();
          break;
        }
      }
    }
    // Seven idle workstations, each waking every 7 s, a moment after a move.
    if (n % 2 != 0 || beforeMove.empty()) continue;
    const std::string idle = std::to_string(n % 3 == 0 ? n : n * 1000);
    const std::string who = "idle" + std::to_string(n % 14);
    before = file.bytes;
    const WriteResult r = writeInPlace(file, before, "B", "Peso", idle, who, now + 100ms);
    ASSERT_NE(r, WriteResult::Refused);
    // The pausing reader: the file before the move up to the section's
    // header, the rest as it is now.
    const std::string read = beforeMove.substr(0, header) + file.bytes.substr(header);
    const auto peso = findProfileValue(read, "A", "Peso");
    ++pauses;
    EXPECT_TRUE(peso == "0" || peso == "12.5")
        << "write " << n << ": the section lost its entries under a pausing reader\n"
        << read;
  }
  EXPECT_GT(pauses, 10);
}

// A file just under the size limit, where no room can be added at the end:
// a section that must move waits for room, or fails (too large) where no
// old copy will give room; it never rewrites the file whole under readers.
// Room that the file already holds still serves.
TEST(InPlaceNearTheLimit, AWriteThatCannotAddRoomFailsAndLeavesTheFile) {
  const std::string sections = "[A]\r\nPeso=1\r\n[B]\r\nPeso=2\r\n";
  const std::string room = "[] ;~0123456789ab\r\n" + profileBlanks(400);
  const auto filled = [](std::string head) {
    head += "; ";
    head.append(kMaxProfileBytes - 40 - head.size(), 'x');
    return head + "\r\n";
  };
  const Clock::time_point now = Clock::now();
  {
    MemoryFile file;
    file.bytes = filled(sections);
    const std::string start = file.bytes;
    EXPECT_EQ(writeInPlace(file, start, "A", "Peso", "1000", "limit", now), WriteResult::Failed);
    EXPECT_EQ(file.lastError(), file.tooLargeError());
    EXPECT_EQ(file.bytes, start);
  }
  {
    MemoryFile file;
    file.bytes = filled(sections + room);
    const std::string start = file.bytes;
    EXPECT_EQ(writeInPlace(file, start, "A", "Peso", "1000", "limit2", now), WriteResult::Written);
    EXPECT_EQ(findProfileValue(file.bytes, "A", "Peso"), "1000");
    EXPECT_EQ(findProfileValue(file.bytes, "B", "Peso"), "2");
    EXPECT_EQ(file.bytes.size(), start.size());
    for (const Call& c : file.calls) EXPECT_LT(c.bytes.size(), 200u) << "at " << c.at;
  }
}

// A replacement leaves out what writes in place left, told by its mark or
// its form, and keeps every other byte: a section that people named "", a
// second section of a name that people wrote, comments and blank lines. Young
// room that a writer in place may wait for stays, ripe: the new file has no
// reader that took a length short of it.
TEST(Replacement, LeavesOutWhatWritesInPlaceLeftAndKeepsTheRest) {
  const std::string people =
      "; hand-off\r\n\r\n[]\r\nnota=sem nome\r\n[A]\r\nPeso=1\r\n; fim de A\r\n[a]\r\nPeso=9\r\n";
  const std::string protocol =
      "[]r00000000000a]\r\n      \r\n"                   // room
      "[]]\r\n;~00000000000b\r\nPeso=7\r\n"              // a retired copy
      "[]esagem.X]\r\nPeso=6\r\n"                        // one retired before marks
      "[B]\r\n;~00000000000c\r\nPeso=2\r\n    \r\n"      // a copy: the section B
      "[B]\r\n;~00000000000d\r\nPeso=1\r\n"              // a hidden copy
      "[]y00000000000e]                \r\n       \r\n"  // young room
      // What earlier versions wrote: marks after the ']', room after "[]".
      "[] ;~00000000000f\r\n   \r\n"
      "[]] ;~000000000010\r\nPeso=5\r\n"
      "[C] ;~000000000011\r\nPeso=3\r\n"
      "[C] ;~000000000012\r\nPeso=4\r\n"
      "[]\t;~000000000013     \r\n  \r\n";
  const Clock::time_point now = Clock::now();
  const std::string sections = "[B]\r\nPeso=2\r\n";
  const std::string kept = people + sections + "[]r00000000000e]                \r\n       \r\n" +
                           "[C]\r\nPeso=3\r\n" + "[]r000000000013]     \r\n  \r\n";
  EXPECT_EQ(tidyForReplacement(people + protocol, "replacement", now), kept);
  EXPECT_EQ(tidyForReplacement(people + protocol, "replacement", now + kRetiredCopyGrace), kept);
  // Known for two graces, the young room goes too; then a file of plain
  // sections is plain again.
  EXPECT_EQ(tidyForReplacement(people + protocol, "replacement", now + 2 * kRetiredCopyGrace),
            people + sections + "[C]\r\nPeso=3\r\n");
  EXPECT_TRUE(test::plain(tidyForReplacement("; x\r\n[A]\r\nPeso=1\r\n" + protocol, "replacement",
                                             now + 2 * kRetiredCopyGrace)));
}

// Two fences of the same digits (a file put together from copied lines), the
// first with people's entries under it: each fence's room is its own, and
// what lies between them stays.
TEST(Replacement, KeepsWhatLiesBetweenTwoFencesOfTheSameDigits) {
  const std::string start =
      "[]r00000000000b]\r\nnota=pessoas\r\n[B]\r\nPeso=2\r\n[]r00000000000b]\r\n    \r\n";
  EXPECT_EQ(tidyForReplacement(start, "two fences", Clock::now()),
            "[]r00000000000b]\r\nnota=pessoas\r\n[B]\r\nPeso=2\r\n");
}

}  // namespace
}  // namespace quorvel
