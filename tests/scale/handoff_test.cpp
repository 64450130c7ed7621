// The hand-off channel: one write per change of weight, and how the file fared
// as the reading serves it.
#include "handoff/handoff.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <string>

#include "scale/reading/reading.hpp"
#include "tests/support/scoped_calls.hpp"
#include "tests/support/temp_dir.hpp"
#ifdef _WIN32
#include "profile/file_win32_calls.hpp"
#else
#include "profile/profile_system.hpp"
#endif

namespace quorvel {
namespace {

using test::TempDir;

// Files put in place of a name (a replacement, or a new file taking its name):
// what a reader on the file server sees change, and what each write costs it.
int placements = 0;

#ifdef _WIN32
struct CountPlacements {
  test::ScopedCalls<Win32FileCalls> restore{win32FileCalls()};
  CountPlacements() {
    placements = 0;
    win32FileCalls().moveFileEx = [](LPCWSTR from, LPCWSTR to, DWORD flags) {
      ++placements;
      return realWin32FileCalls().moveFileEx(from, to, flags);
    };
  }
};
#else
struct CountPlacements {
  test::ScopedCalls<ProfileSystem> restore{profileSystem()};
  CountPlacements() {
    placements = 0;
    profileSystem().rename = [](const char* from, const char* to) {
      ++placements;
      return realProfileSystem().rename(from, to);
    };
    profileSystem().renameNoReplace = [](const char* from, const char* to) {
      ++placements;
      return realProfileSystem().renameNoReplace(from, to);
    };
    profileSystem().link = [](const char* from, const char* to) {
      ++placements;
      return realProfileSystem().link(from, to);
    };
  }
};
#endif

CaptureFacts factsOf(const std::string& folder, Decimal weight) {
  CaptureFacts f;
  f.stepRan = true;
  f.portOpen = true;
  f.linesCompleted = 1;
  f.weight = weight;
  f.computer = "WS1";
  f.folder = folder;
  return f;
}

// Each change of weight costs one placement of the file, whatever the entries
// that change with it (two writes took two where "Ativo" changed too); a
// weight that stands still costs none. The bytes are those of the two writes.
TEST(HandOff, OneWritePerChangeOfWeight) {
  struct Case {
    const char* name;
    std::optional<std::string> before;  // none: no file yet
    std::int64_t thousandths;
    int placements;
    std::string after;
  };
  const std::string others = "[Pesagem.WS2]\r\nAtivo=1\r\nPeso=7\r\n";
  const Case cases[] = {
      {"no file yet", std::nullopt, 1500000, 1, "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=1500\r\n"},
      {"another workstation's file", others, 1500000, 1,
       others + "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=1500\r\n"},
      {"a reader took the weight and cleared Ativo", "[Pesagem.WS1]\r\nAtivo=0\r\nPeso=1200\r\n",
       1500000, 1, "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=1500\r\n"},
      {"a new weight", "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=1200\r\n", 123400, 1,
       "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=123.4\r\n"},
      {"the same weight", "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=1500\r\n", 1500000, 0,
       "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=1500\r\n"},
      {"a weight of 0", "[Pesagem.WS1]\r\nAtivo=0\r\nPeso=1500\r\n", 0, 0,
       "[Pesagem.WS1]\r\nAtivo=0\r\nPeso=1500\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    if (c.before) test::writeFile(dir / "quorvel.txt", *c.before);
    HandOffChannel channel;
    const CountPlacements count;
    channel.hear(factsOf(dir.path().string(), Decimal::fromThousandths(c.thousandths)));
    EXPECT_EQ(placements, c.placements);
    EXPECT_EQ(test::readFile(dir / "quorvel.txt"), c.after);
  }
}

std::string handOffJson(const HandOffChannel& channel, const CaptureFacts& facts) {
  CaptureFacts served = facts;
  served.handOff = &channel.health();
  const Moment now{std::chrono::steady_clock::now(), std::chrono::system_clock::now()};
  const std::string json = toJson(nextReading(Reading{}, served, now, std::chrono::seconds(1)));
  const std::size_t at = json.find(",\"handoff\":");
  return at == std::string::npos ? json : json.substr(at + 11, json.size() - at - 12);
}

// The folder of the hand-off file vanishes (a share gone) and comes back: the
// run that could not write says so, with the step, the error and the file,
// and the first run after it is back says the file holds the weight again.
TEST(HandOff, AVanishedFolderIsTheFailureOfItsRunAndItsReturnTheRecovery) {
  TempDir dir;
  const std::filesystem::path folder = dir / "pesagem";
  std::filesystem::create_directory(folder);
  HandOffChannel channel;
  const std::string text = folder.string();

  CaptureFacts facts = factsOf(text, Decimal::fromThousandths(1500000));
  channel.hear(facts);
  EXPECT_EQ(handOffJson(channel, facts), "{\"ok\":true,\"ageMs\":0,\"error\":null}");

  std::filesystem::remove_all(folder);
  facts = factsOf(text, Decimal::fromThousandths(2000000));
  channel.hear(facts);
  std::string path;  // as a JSON text
  for (const char8_t c : (folder / "quorvel.txt").u8string()) {
    if (c == u8'\\') path += '\\';
    path += static_cast<char>(c);
  }
  const std::string json = handOffJson(channel, facts);
  EXPECT_TRUE(json.starts_with("{\"ok\":false,\"ageMs\":")) << json;
  EXPECT_NE(json.find(",\"error\":{\"step\":\"open\",\"errno\":2,\"text\":\""), std::string::npos)
      << json;
  EXPECT_NE(json.find("\"path\":\"" + path + "\"}"), std::string::npos) << json;
  EXPECT_FALSE(channel.health().ok);

  std::filesystem::create_directory(folder);
  channel.hear(facts);
  EXPECT_EQ(handOffJson(channel, facts), "{\"ok\":true,\"ageMs\":0,\"error\":null}");
  EXPECT_EQ(test::readFile(folder / "quorvel.txt"), "[Pesagem.WS1]\r\nAtivo=1\r\nPeso=2000\r\n");
}

}  // namespace
}  // namespace quorvel
