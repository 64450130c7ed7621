// The serial contract, run against every line of the build (line_adapter.hpp).
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>

#include "tests/serial/line.hpp"
#include "tests/serial_contract/line_adapter.hpp"

namespace quorvel::test {
namespace {

using namespace std::chrono_literals;

class SerialContract : public ::testing::TestWithParam<LineKind> {
 protected:
  void SetUp() override { line = GetParam().make(); }

  // A claimed line set up for 9600 bits per second, 8 data bits, no parity.
  std::unique_ptr<SerialLibrary> claim() {
    auto serial = line->library();
    EXPECT_EQ(serial->Func012(p(), 4660), 0);
    EXPECT_TRUE(line->attached());
    EXPECT_EQ(serial->Func001(p(), 9600, 0, 8, 1), 0);
    return serial;
  }
  std::int32_t p() const { return line->port(); }

  std::unique_ptr<ContractLine> line;
};

TEST_P(SerialContract, RawBytesArriveUnchangedAndInOrder) {
  const auto serial = claim();
  EXPECT_EQ(serial->Func062(p()), 0);
  EXPECT_EQ(serial->Func041(p()), -1);
  EXPECT_EQ(serial->Func012(p(), 4660), line->busy());

  // Raw: CR stays CR, NUL and bytes above 127 pass unchanged.
  const std::string bytes("+001234\r\n\x02\x00\xff", 12);
  line->write(bytes);
  EXPECT_EQ(drain(*serial, p(), bytes.size()), bytes);
  EXPECT_EQ(serial->Func041(p()), -1);
  // Set up again, for 7 data bits, even parity and 2 stop bits at another
  // speed: it still reads.
  EXPECT_EQ(serial->Func001(p(), 2400, 2, 7, 2), 0);
  line->write("x\r");
  EXPECT_EQ(drain(*serial, p(), 2), "x\r");
}

TEST_P(SerialContract, RequestBytesAreSent) {
  const auto serial = claim();
  EXPECT_EQ(serial->send(p(), "\x05P"), 0);
  std::string got;
  EXPECT_TRUE(eventually([&] {
    got += line->received();
    return got.size() >= 2;
  }));
  EXPECT_EQ(got, "\x05P");
  // A port not claimed: the code that Func001 gives.
  const std::int32_t notClaimed = serial->Func001(p() + 1, 9600, 0, 8, 1);
  EXPECT_NE(notClaimed, 0);
  EXPECT_EQ(serial->send(p() + 1, "\x05"), notClaimed);
}

TEST_P(SerialContract, ReleaseFreesThePortForAnotherClaimant) {
  auto serial = claim();
  auto other = line->library();
  if (line->exclusive()) {
    EXPECT_EQ(other->Func012(p(), 1), line->busy());
  }

  EXPECT_EQ(serial->Func084(p(), 4660), 0);
  EXPECT_TRUE(line->freed());
  EXPECT_EQ(serial->Func062(p()), 0);
  EXPECT_EQ(serial->Func041(p()), -1);
  const std::int32_t notClaimed = serial->Func001(p(), 9600, 0, 8, 1);
  EXPECT_NE(notClaimed, 0);
  EXPECT_EQ(serial->send(p(), "\x05"), notClaimed);
  EXPECT_EQ(serial->Func084(p(), 4660), 0);  // released twice: left alone

  // Another claimant reads the line, and after it the first again.
  ASSERT_EQ(other->Func012(p(), 1), 0);
  ASSERT_TRUE(line->attached());
  ASSERT_EQ(other->Func001(p(), 9600, 0, 8, 1), 0);
  line->write("o\r");
  EXPECT_EQ(drain(*other, p(), 2), "o\r");
  EXPECT_EQ(other->Func084(p(), 1), 0);
  EXPECT_TRUE(line->freed());

  ASSERT_EQ(serial->Func012(p(), 4660), 0);
  ASSERT_TRUE(line->attached());
  ASSERT_EQ(serial->Func001(p(), 9600, 0, 8, 1), 0);
  line->write("s\r");
  EXPECT_EQ(drain(*serial, p(), 2), "s\r");
}

// The capture step asks how many bytes wait and takes that many: each counted
// byte is there, the low 16 bits of the count are never 0 while bytes wait, and
// taking them reads nothing more from the device.
TEST_P(SerialContract, ALargeBurstDrainsCompletely) {
  const auto serial = claim();
  std::string burst(100 * 1024, '\0');
  for (std::size_t i = 0; i < burst.size(); ++i) burst[i] = static_cast<char>(i * 7 % 251);
  std::thread writer([&] { line->write(burst); });

  std::string got;
  bool countedBytesWaited = true;
  bool readsPerByte = false;
  std::int32_t most = 0;
  eventually([&] {
    const std::int32_t waiting = serial->Func062(p());
    most = std::max(most, waiting);
    if (waiting > 0 && resultCode(waiting) == 0) countedBytesWaited = false;
    const std::optional<int> readsBefore = line->deviceReads();
    for (std::int32_t i = 0; i < waiting; ++i) {
      const std::int32_t b = serial->Func041(p());
      if (b < 0) countedBytesWaited = false;
      got += static_cast<char>(b);
    }
    if (line->deviceReads() != readsBefore) readsPerByte = true;
    return got.size() >= burst.size();
  });
  writer.join();
  EXPECT_TRUE(countedBytesWaited);
  EXPECT_FALSE(readsPerByte);
  EXPECT_LE(most, 65535);
  ASSERT_EQ(got.size(), burst.size());
  EXPECT_TRUE(got == burst);
  EXPECT_EQ(serial->Func041(p()), -1);
}

// A device that vanishes reads as nothing waiting, with no error, is looked
// for again with a growing pause (a quarter second first), and once back is
// read and reached again without a new claim.
TEST_P(SerialContract, AVanishedDeviceReadsAsNothingAndComesBackByItself) {
  const auto serial = claim();
  line->write("a\r");
  EXPECT_EQ(drain(*serial, p(), 2), "a\r");

  line->vanish();
  const std::optional<int> attemptsBefore = line->openAttempts();
  // Bytes read before it went may still be handed out; then nothing waits.
  ASSERT_TRUE(eventually([&] {
    for (std::int32_t b; (b = serial->Func041(p())) >= 0;) {
    }
    return resultCode(serial->Func062(p())) == 0 && serial->Func041(p()) == -1;
  }));
  const auto gone = std::chrono::steady_clock::now();
  for (int i = 0; i < 50; ++i) {
    EXPECT_EQ(resultCode(serial->Func062(p())), 0);
    EXPECT_EQ(serial->Func041(p()), -1);
    EXPECT_EQ(serial->send(p(), "\x05"), 0);
    std::this_thread::sleep_for(10ms);
  }
  if (attemptsBefore) {
    // Looked for again, but not at every call: at most once per pause of a
    // quarter second, a half, a second, ...
    const int looked = *line->openAttempts() - *attemptsBefore;
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                        std::chrono::steady_clock::now() - gone)
                        .count();
    EXPECT_GE(looked, 1);
    EXPECT_LE(looked, 1 + ms / 250);
  }

  line->comeBack();
  // Back by itself at one of the next calls: a request reaches the scale.
  std::string asked;
  ASSERT_TRUE(eventually([&] {
    serial->Func062(p());
    serial->send(p(), "?");
    asked += line->received();
    return asked.find('?') != std::string::npos;
  })) << asked;
  line->write("b\r");
  std::string got;
  EXPECT_TRUE(eventually([&] {
    if (resultCode(serial->Func062(p())) != 0)
      for (std::int32_t b; (b = serial->Func041(p())) >= 0;) got += static_cast<char>(b);
    return got.find("b\r") != std::string::npos;
  })) << got;
}

INSTANTIATE_TEST_SUITE_P(Layers, SerialContract, ::testing::ValuesIn(contractLines()),
                         [](const ::testing::TestParamInfo<LineKind>& kind) {
                           return kind.param.name;
                         });

}  // namespace
}  // namespace quorvel::test
